#pragma once
// What the receiver tests share: P-256 identities made with openssl at test
// time, the test sender cast_sender started as a process, a cast source that
// points at it, a PcmOutput that takes every frame at once, bounded waits and
// the frame counter the sender draws into its pictures.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cast/cast_types.hpp"
#include "cast/audio/pcm_output.hpp"
#include "tests/cast/cast_identity.hpp"
#include "tests/support/harness.hpp"

namespace velvane::cast_testing {

using namespace std::chrono_literals;

// The receiver's and the sender's identity, made once per test binary.
struct Identities {
    testing::TempDir dir;
    Identity receiver = make_identity(dir, "receiver");
    Identity sender = make_identity(dir, "sender");
};

inline Identities& identities() {
    static Identities* shared = new Identities();
    return *shared;
}

// cast_sender with the sender identity, pinning the receiver's, on 127.0.0.1
// at a port of the system's choice.
class Sender {
public:
    explicit Sender(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {VL_CAST_SENDER, "--identity",
                                         identities().sender.pem.string(), "--peer-pin",
                                         identities().receiver.fingerprint};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<testing::Process>(
            testing::ProcessOptions{argv, {}, {}, "cast_sender"});
        if (!process_->wait_for_line("PORT ", 60s)) {
            throw std::runtime_error("cast_sender did not start: " + process_->output());
        }
        for (const std::string& line : process_->lines()) {
            const auto at = line.find("PORT ");
            if (at != std::string::npos) {
                port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 5)));
            }
        }
    }
    std::uint16_t port() const { return port_; }
    testing::Process& process() { return *process_; }
    bool saw(const std::string& text) const {
        for (const std::string& line : process_->lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::unique_ptr<testing::Process> process_;
    std::uint16_t port_ = 0;
};

// A media-mode source for the sender; receive settings 1080p30, H.264 only.
inline CastSource source_for(std::uint16_t port, const std::string& mode = "media") {
    CastSource source;
    source.mode = mode;
    source.streamId = "stream-1";
    source.sessionId = "session-1";
    source.remoteHost = "127.0.0.1";
    source.fingerprint = identities().sender.fingerprint;
    source.identityFile = identities().receiver.pem;
    source.port = port;
    source.settings.height = 1080;
    source.settings.fps = 30;
    source.settings.codec = 1;
    return source;
}

// Takes every frame offered at once.
class TakingOutput final : public PcmOutput {
public:
    std::uint32_t write(const std::int16_t*, std::uint32_t count) override { return count; }
};

inline PcmOutputFactory taking_output() {
    return [] { return std::make_unique<TakingOutput>(); };
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return testing::wait_until(done, limit, 5ms);
}

// Waits until the receiver's state is one of `states` (bounded).
inline bool wait_for_state(CastReceiver& receiver, const std::vector<std::string>& states,
                           std::chrono::milliseconds limit = 30s) {
    return wait_until(
        [&] {
            const std::string state = receiver.status().state;
            for (const auto& s : states) {
                if (s == state) return true;
            }
            return false;
        },
        limit);
}

// The counter the sender draws into a picture: 32 blocks of 16x16 in the
// top rows, dark for a set bit, most significant bit first. nullopt when the
// frame cannot be read.
inline std::optional<std::uint32_t> frame_counter(const CastFrame& frame) {
    if (!frame.storage || frame.width < 32 * 16 || frame.height < 16) return std::nullopt;
    const std::uint32_t stride = frame.width * 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * frame.height);
    if (!frame.storage->read_bgra(pixels.data(), stride)) return std::nullopt;
    std::uint32_t value = 0;
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        const std::uint8_t* p = pixels.data() + 8 * stride + (bit * 16 + 8) * 4;
        const int luma = (p[0] + p[1] + p[2]) / 3;
        value = (value << 1) | (luma < 128 ? 1U : 0U);
    }
    return value;
}

}  // namespace velvane::cast_testing
