/*
 * Plays the receiving side by moving one stored status to "connecting" on start and "stopped" on
 * stop, with no media work behind it. Any further state has to be written into the public fields
 * by the test. The methods share one mutex, so a test that touches those fields while another
 * thread uses the double must hold it too.
 */
#pragma once
// A cast receiver double: logs "CastReceiver::<op>", keeps the sources it was
// started with, answers a settable status and frame.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cast/cast_types.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane::testing {

inline CastStatus idle_status() {
    CastStatus status;
    status.state = "idle";
    status.audioState = "disabled";
    return status;
}

class CastReceiverDouble : public CastReceiver {
public:
    bool supports(const std::string& mode) override {
        std::lock_guard lock(mutex);
        return modes.count(mode) != 0;
    }
    void start(const CastSource& source) override {
        // Logged before taking the mutex, so the log's own lock is never nested inside this one.
        log_call("CastReceiver::start:" + source.streamId);
        std::lock_guard lock(mutex);
        started.push_back(source);
        current.state = "connecting";
        current.streamId = source.streamId;
        current.mode = source.mode;
    }
    void stop() override {
        log_call("CastReceiver::stop");
        std::lock_guard lock(mutex);
        ++stops;
        current.state = "stopped";
        // Thrown last, so a failing stop is still counted and leaves the state "stopped".
        if (stop_error) throw *stop_error;
    }
    CastStatus status() override {
        std::lock_guard lock(mutex);
        return current;
    }
    CastFrame take_frame() override {
        std::lock_guard lock(mutex);
        CastFrame out = std::move(frame);
        // A moved-from frame has no dependable content. Assigning a fresh one means a second take
        // without a new frame returns a default CastFrame.
        frame = CastFrame{};
        return out;
    }

    std::mutex mutex;
    std::set<std::string> modes{"media", "webrtc"};
    std::vector<CastSource> started;
    int stops = 0;
    std::optional<Error> stop_error;  // thrown by stop() after it stopped
    CastStatus current = idle_status();
    CastFrame frame;
};

}  // namespace velvane::testing
