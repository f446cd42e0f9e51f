#pragma once
// Test helper: the independent python control peer (tests/peers/
// control_peer.py) with its own P-256 certificate made by the openssl tool.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {

class PeerCertificate {
public:
    PeerCertificate() {
        const auto made =
            run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key().string(),
                         "-out", cert().string(), "-subj", "/CN=python-peer", "-days", "2"});
        EXPECT_EQ(made.status, 0) << made.output;
        const auto digest = run_command(
            {"sh", "-c",
             "openssl x509 -in '" + cert().string() + "' -outform DER | sha256sum | cut -c1-64"});
        fingerprint_ = digest.output.substr(0, 64);
    }
    std::filesystem::path cert() const { return dir_ / "peer-cert.pem"; }
    std::filesystem::path key() const { return dir_ / "peer-key.pem"; }
    const std::string& fingerprint() const { return fingerprint_; }

private:
    TempDir dir_;
    std::string fingerprint_;
};

inline std::string peer_script() {
    const char* source = std::getenv("VL_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/peers/control_peer.py";
}

class PythonPeer {
public:
    PythonPeer(const PeerCertificate& certificate, std::uint16_t port,
               std::vector<std::string> extra = {}, const std::string& host = "127.0.0.1") {
        std::vector<std::string> argv{debian_python3(), peer_script(),
                                      "--host",         host,
                                      "--port",         std::to_string(port),
                                      "--cert",         certificate.cert().string(),
                                      "--key",          certificate.key().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<Process>(ProcessOptions{argv, {}, {}, "control_peer"});
    }

    // The first printed record with this "event", waiting up to `timeout`.
    std::optional<Json> event(const std::string& name,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const std::string needle = "\"event\": \"" + name + "\"";
        if (!process_->wait_for_line(needle, timeout)) {
            return std::nullopt;
        }
        for (const auto& line : process_->lines()) {
            if (line.find(needle) != std::string::npos) {
                try {
                    return Json::parse(line);
                } catch (const std::exception&) {
                }
            }
        }
        return std::nullopt;
    }

    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> found;
        const std::string needle = "\"event\": \"" + name + "\"";
        for (const auto& line : process_->lines()) {
            if (line.find(needle) != std::string::npos) {
                found.push_back(Json::parse(line));
            }
        }
        return found;
    }

    Process& process() { return *process_; }

private:
    std::unique_ptr<Process> process_;
};

}  // namespace velvane::testing
