/*
 * Constructing a ServedMedia creates the identity, starts the server and records the port it got.
 * After that, add puts bytes in a file, registers it with the shared store and grants access for
 * an hour. The path it returns goes through url to become a full request address. Tests can also
 * reach the store and server directly, since both are public members.
 */
#pragma once
// Our HTTPS media server as a real peer: an identity made in a temporary
// folder, a real MediaStore and an HttpsServer on 127.0.0.1, port 0.

#include <memory>
#include <random>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "media/https_server.hpp"
#include "media/media_store.hpp"
#include "tests/support/harness.hpp"
#include "transport/identity.hpp"

namespace velvane::testing {

// PEM_read_bio_X509 passes over blocks of other kinds until it finds a certificate, so a PEM that
// also holds a private key works here. The BIO reads straight from the string's buffer and is
// freed before the certificate is used.
inline std::string fingerprint_of_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::string fingerprint = certificate_fingerprint(cert);
    X509_free(cert);
    return fingerprint;
}

// The same length and seed give the same bytes on each run, so a failing test can be repeated.
inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
    std::mt19937_64 rng(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    return bytes;
}

inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

struct ServedMedia {
    explicit ServedMedia(HttpsServer::Timings timings = {}, const std::string& bind = "127.0.0.1")
        : identity(make_identity()), fingerprint(fingerprint_of_pem(identity_pem())) {
        server = std::make_unique<HttpsServer>(store, std::move(timings));
        // The same PEM text is passed twice because it holds both certificate and key. Port 0 lets
        // the system choose, so the returned number must be kept for url.
        port = server->start(bind, 0, identity_pem(), identity_pem());
    }

    DeviceIdentity make_identity() {
        std::filesystem::create_directories(dir / "identity");
        return load_or_create_identity((dir / "identity").string());
    }

    std::filesystem::path identity_file() const { return dir / "identity" / "identity.pem"; }
    std::string identity_pem() const { return read_file(identity_file()); }

    // Writes the bytes to a file, registers and grants it; returns the path
    // with its token.
    std::string add(const std::string& bytes, const std::string& mime = "video/mp4") {
        // The counter gives every added item its own file, so a later add does not overwrite bytes
        // that an earlier source still serves.
        const auto file = dir / ("item" + std::to_string(count++));
        write_file(file, bytes);
        return add_file(file, mime);
    }

    std::string add_file(const std::filesystem::path& file, const std::string& mime = "video/mp4") {
        const Json item = store->register_media(make_file_source(file.string()), mime, "item");
        last_id = item.at("mediaId").get<std::string>();
        const Json grant = store->grant(last_id, "session", 3600, MediaStore::Clock::now());
        last_token = grant.at("token").get<std::string>();
        return grant.at("path").get<std::string>();
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port) + path;
    }

    // Members are built in this order: the identity is written under dir, and the fingerprint is
    // then read from that file. Destruction runs backwards, so the server goes before the store
    // and the folder.
    TempDir dir;
    DeviceIdentity identity;
    std::string fingerprint;
    std::shared_ptr<MediaStore> store = std::make_shared<MediaStore>();
    std::unique_ptr<HttpsServer> server;
    std::uint16_t port = 0;
    std::string last_id;
    std::string last_token;
    int count = 0;
};

}  // namespace velvane::testing
