#pragma once
// A peer of the "vlp" stream over the pinned reader, for the player tests
// and the player benchmark: the media service's own HttpsServer and
// MediaStore on 127.0.0.1 (port chosen by the system) with a throw-away
// self-signed P-256 identity made in memory. The misbehaving peer that runs
// with such an identity is in tests/player/scripted_media_server.hpp.
//
// Header-only and free of the test harness, so the benchmark shares it.
// Errors: std::runtime_error when OpenSSL cannot make the identity.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "media/https_server.hpp"
#include "media/media_store.hpp"
#include "player/player.hpp"

namespace velvane::testing {

// SHA-256 of the first certificate in `pem`, as 64 lower-case hex digits.
inline std::string pem_fingerprint(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) throw std::runtime_error("test identity has no certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    X509_free(cert);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A self-signed certificate ("CN=velvane-test", valid for two days) and its
// P-256 key in one PEM text; a new key every time.
struct TestIdentity {
    TestIdentity() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        BIO* out = BIO_new(BIO_s_mem());
        std::uint32_t serial = 0;
        bool ok = key != nullptr && cert != nullptr && out != nullptr &&
                  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1;
        if (ok) {
            X509_NAME* name = X509_get_subject_name(cert);
            ok = X509_set_version(cert, 2) == 1 &&
                 ASN1_INTEGER_set(X509_get_serialNumber(cert), (serial >> 1) + 1) == 1 &&
                 X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
                 X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600) != nullptr &&
                 X509_set_pubkey(cert, key) == 1 &&
                 X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char*>("velvane-test"),
                                            -1, -1, 0) == 1 &&
                 X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0 &&
                 PEM_write_bio_X509(out, cert) == 1 &&
                 PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        }
        if (ok) {
            char* data = nullptr;
            const long size = BIO_get_mem_data(out, &data);
            pem.assign(data, static_cast<std::size_t>(size));
        }
        BIO_free(out);
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) throw std::runtime_error("cannot make the test identity");
        fingerprint = pem_fingerprint(pem);
    }
    std::string pem;
    std::string fingerprint;
};

struct PinnedMediaServer {
    PinnedMediaServer() {
        server = std::make_unique<HttpsServer>(store);
        port = server->start("127.0.0.1", 0, identity.pem, identity.pem);
    }

    // Publishes the file and returns its URL with a fresh token.
    std::string publish(const std::filesystem::path& file, const std::string& mime = "video/mp4") {
        const Json item = store->register_media(make_file_source(file.string()), mime, "item");
        const Json grant = store->grant(item.at("mediaId").get<std::string>(), "session", 3600,
                                        MediaStore::Clock::now());
        return "https://127.0.0.1:" + std::to_string(port) + grant.at("path").get<std::string>();
    }

    // A peer media request for `url`, pinned to this server's identity.
    MediaRequest request(const std::string& url, const std::string& ids = "1") const {
        MediaRequest request;
        request.mediaId = "media-" + ids;
        request.playId = "play-" + ids;
        request.mimeType = "video/mp4";
        request.url = url;
        request.remoteHost = "127.0.0.1";
        request.fingerprint = identity.fingerprint;
        return request;
    }

    TestIdentity identity;
    std::shared_ptr<MediaStore> store = std::make_shared<MediaStore>();
    std::unique_ptr<HttpsServer> server;
    std::uint16_t port = 0;
};

}  // namespace velvane::testing
