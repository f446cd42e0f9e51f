#pragma once
// Peers for the tests of the "vlp" stream over the pinned reader:
// - PinnedMediaServer: the media service's own HttpsServer and MediaStore on
//   127.0.0.1 (port chosen by the system) with a throw-away self-signed P-256
//   identity made by the openssl tool in a temporary folder;
// - ScriptedMediaServer: tests/peers/faulty_media_server.py with that
//   identity, for the misbehaving cases ("stall": answers HEAD, never the
//   body of a range GET).
// Both are stopped when the object goes (the script by its pid).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/https_server.hpp"
#include "media/media_store.hpp"
#include "player/player.hpp"
#include "tests/support/harness.hpp"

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

// A certificate and key in one PEM file.
struct TestIdentity {
    TestIdentity() {
        const auto key = dir / "key.pem";
        const auto cert = dir / "cert.pem";
        const auto result =
            run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                         "/CN=velvane-test", "-keyout", key.string(), "-out", cert.string()});
        if (result.status != 0) throw std::runtime_error("openssl: " + result.output);
        pem = read_file(cert) + read_file(key);
        file = dir / "identity.pem";
        write_file(file, pem);
        fingerprint = pem_fingerprint(pem);
    }
    TempDir dir;
    std::string pem;
    std::filesystem::path file;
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

class ScriptedMediaServer {
public:
    ScriptedMediaServer(const std::string& mode, std::uint64_t size, const TestIdentity& identity)
        : process_(ProcessOptions{
              {debian_python3(),
               std::string(std::getenv("VL_SOURCE_DIR")) + "/tests/peers/faulty_media_server.py",
               mode, std::to_string(size), identity.file.string()},
              {},
              {},
              "scripted-" + mode}) {
        if (!process_.wait_for_line("PORT ")) throw std::runtime_error("scripted server silent");
        for (const auto& line : process_.lines()) {
            if (line.starts_with("PORT ")) {
                port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
            }
        }
    }
    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(port_) +
               "/media/0123456789abcdef0123456789abcdef?token=" + std::string(64, 'a');
    }
    // Waits (bounded) for a request line starting with `text`, e.g. "REQUEST GET".
    bool wait_for(const std::string& text) { return process_.wait_for_line(text); }

private:
    Process process_;
    std::uint16_t port_ = 0;
};

}  // namespace velvane::testing
