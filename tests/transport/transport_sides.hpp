#pragma once
// Test helper: one ControlTransport with its own identity folder, and the
// events it raised so far. Waits are bounded and poll every 10 ms.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "tests/support/harness.hpp"
#include "transport/control_transport.hpp"
#include "transport/identity.hpp"

namespace velvane::testing {

inline TransportTimings quick_timings() {
    TransportTimings timings;
    timings.accept_interval = std::chrono::milliseconds(0);
    return timings;
}

class Side {
public:
    Side(std::string role, std::string device_id, std::string channel = "cast",
         TransportTimings timings = quick_timings())
        : timings_(timings) {
        config_ = Json{{"role", std::move(role)},
                       {"deviceId", device_id},
                       {"name", "Name of " + device_id},
                       {"channel", std::move(channel)}};
        start();
    }

    void start() {
        transport_ = std::make_unique<ControlTransport>(config_, dir_.path().string(), timings_);
    }
    void stop() { transport_.reset(); }
    void restart() {
        stop();
        start();
    }

    ControlTransport& transport() { return *transport_; }
    Json call(const std::string& operation, const Json& arguments = Json::object()) {
        return transport_->call(operation, arguments);
    }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::string id() const { return config_["deviceId"].get<std::string>(); }
    Json& config() { return config_; }
    TransportTimings& timings() { return timings_; }

    void drain() {
        for (;;) {
            const Json batch = call("poll");
            for (const auto& event : batch) {
                seen_.push_back(event);
            }
            if (batch.size() < 64) {
                return;
            }
        }
    }

    // The next not yet returned event of `type`, waiting up to `timeout`.
    std::optional<Json> next(const std::string& type,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            drain();
            for (std::size_t i = 0; i < seen_.size(); ++i) {
                if (!taken_.count(i) && seen_[i]["type"] == type) {
                    taken_.insert(i);
                    return seen_[i]["data"];
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The reason of the next "transport.disconnected", or "none".
    std::string next_reason(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto event = next("transport.disconnected", timeout);
        return event ? (*event)["reason"].get<std::string>() : "none";
    }

    std::size_t count(const std::string& type) {
        drain();
        std::size_t n = 0;
        for (const auto& event : seen_) {
            n += event["type"] == type ? 1 : 0;
        }
        return n;
    }

    std::string phase() { return call("status")["phase"].get<std::string>(); }

private:
    TempDir dir_;
    Json config_;
    TransportTimings timings_;
    std::unique_ptr<ControlTransport> transport_;
    std::vector<Json> seen_;
    std::set<std::size_t> taken_;
};

// The fingerprint of a side's own identity, from its "identity.pem".
inline std::string identity_fingerprint(const std::filesystem::path& dir) {
    const std::string pem = read_file(dir / "identity.pem");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    return certificate_fingerprint(cert.get());
}

}  // namespace velvane::testing
