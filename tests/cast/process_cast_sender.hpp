#pragma once
// The sending facade's capture back-end for the facade-level cast tests: a
// real cast_sender process per cast instead of a screen capture. start()
// runs cast_sender in its framed mode with the source the facade built (the
// sending facade's own "identity.pem", the receiver's pin from the session
// record, the session's local address), waits for its "PORT" line and
// returns that port, so the receiver connects to a real TLS server pinned to
// the real session fingerprint.
//
// stop() never blocks (the facade calls it under its lock on the thread that
// also polls the receiving facade): it only marks the cast stopped. The
// process stays until the receiver closes the connection and cast_sender
// ends on its own, until the next start(), or until this object goes; it is
// stopped by pid then.
//
// status() derives the state from cast_sender's progress lines: "connecting"
// until the receiver's choice, then "receiving"; "error" when cast_sender
// reports a failure or ends with a non-zero status; "stopped" after stop().
//
// Threads: the facade's thread; Process reads the output on its own thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cast/cast_types.hpp"
#include "cast/cast_sender.hpp"
#include "core/options.hpp"
#include "tests/support/harness.hpp"

namespace velvane::cast_testing {

class ProcessCastSender final : public desktop::CastSender {
public:
    // `extra`: further cast_sender switches (frame count, size, faults).
    explicit ProcessCastSender(std::filesystem::path program, std::vector<std::string> extra = {})
        : program_(std::move(program)), extra_(std::move(extra)) {}

    // Replaces the further switches for the next start().
    void set_extra(std::vector<std::string> extra) {
        std::lock_guard lock(mutex_);
        extra_ = std::move(extra);
    }

    bool supports(const std::string& mode) override { return mode == "media"; }

    std::uint16_t start(const CastSource& source, const std::string& local_host) override {
        std::lock_guard lock(mutex_);
        process_.reset();
        stopped_ = false;
        sources_.push_back(source);
        std::vector<std::string> argv = {program_.string(),
                                         "--identity",
                                         source.identityFile.string(),
                                         "--peer-pin",
                                         source.fingerprint,
                                         "--host",
                                         local_host,
                                         "--mode",
                                         source.settings.audio_only ? "audio" : "media",
                                         "--height",
                                         std::to_string(source.settings.height),
                                         "--width",
                                         std::to_string(source.settings.height * 16 / 9),
                                         "--fps",
                                         std::to_string(source.settings.fps),
                                         "--codec",
                                         source.settings.codec == 2 ? "2" : "1",
                                         "--bitrate",
                                         std::to_string(source.settings.bitrate)};
        argv.insert(argv.end(), extra_.begin(), extra_.end());
        process_ = std::make_unique<testing::Process>(
            testing::ProcessOptions{argv, {}, std::nullopt, "cast_sender"});
        if (!process_->wait_for_line("PORT ", std::chrono::seconds(60))) {
            const std::string output = process_->output();
            process_.reset();
            throw std::runtime_error("cast_sender did not start: " + output);
        }
        for (const std::string& line : process_->lines()) {
            if (line.rfind("PORT ", 0) == 0)
                port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        }
        stream_id_ = source.streamId;
        return port_;
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        ++stops_;
        stopped_ = true;
    }

    CastStatus status() override {
        std::lock_guard lock(mutex_);
        CastStatus status;
        status.mode = "media";
        status.streamId = stream_id_;
        status.audioState = "disabled";
        if (!process_) {
            status.state = stopped_ ? "stopped" : "idle";
            return status;
        }
        if (stopped_) {
            status.state = "stopped";
            return status;
        }
        status.state = "connecting";
        for (const std::string& line : process_->lines()) {
            if (line.rfind("CHOICE ", 0) == 0) status.state = "receiving";
            if (line.rfind("FAILED", 0) == 0 || line == "PIN MISMATCH" ||
                line == "HANDSHAKE FAILED" || line == "ACCEPT FAILED") {
                status.state = "error";
                status.error = line;
            }
        }
        return status;
    }

    // The current cast's process; null before the first start.
    testing::Process* process() {
        std::lock_guard lock(mutex_);
        return process_.get();
    }
    bool saw(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!process_) return false;
        for (const std::string& line : process_->lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<CastSource> sources() {
        std::lock_guard lock(mutex_);
        return sources_;
    }
    int stops() {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    std::uint16_t port() {
        std::lock_guard lock(mutex_);
        return port_;
    }

private:
    std::mutex mutex_;  // guards everything below
    std::filesystem::path program_;
    std::vector<std::string> extra_;
    std::unique_ptr<testing::Process> process_;
    std::vector<CastSource> sources_;
    std::string stream_id_;
    std::uint16_t port_ = 0;
    int stops_ = 0;
    bool stopped_ = false;
};

}  // namespace velvane::cast_testing
