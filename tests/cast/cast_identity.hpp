#pragma once
// P-256 identities for the cast tests, made with openssl at test time: the
// PEM file the cast channel loads (certificate, then key) and the SHA-256
// fingerprint of its certificate that the other side pins.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/harness.hpp"

namespace velvane::cast_testing {

struct Identity {
    std::filesystem::path pem;  // certificate, then key
    std::string fingerprint;
};

inline std::string fingerprint_of_file(const std::filesystem::path& certificate) {
    FILE* file = std::fopen(certificate.c_str(), "r");
    if (file == nullptr) throw std::runtime_error("no certificate");
    X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (x509 == nullptr) throw std::runtime_error("unreadable certificate");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(x509, EVP_sha256(), md, &length);
    X509_free(x509);
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        text += hex;
    }
    return text;
}

inline Identity make_identity(const testing::TempDir& dir, const std::string& name) {
    const auto key = dir / (name + ".key");
    const auto certificate = dir / (name + ".crt");
    const auto result =
        testing::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", key.string(), "-out",
                              certificate.string(), "-subj", "/CN=" + name, "-days", "2"});
    if (result.status != 0) throw std::runtime_error("openssl req failed: " + result.output);
    Identity identity{dir / (name + ".pem"), fingerprint_of_file(certificate)};
    testing::write_file(identity.pem, testing::read_file(certificate) + testing::read_file(key));
    return identity;
}

}  // namespace velvane::cast_testing
