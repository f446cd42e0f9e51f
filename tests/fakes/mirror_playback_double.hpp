/*
 * Replaces mirror playback with a status and a frame that the test sets. Stream input, pause and
 * volume are ignored, and stop is logged but leaves the status as it was.
 */
#pragma once
// A mirror playback double: logs "MirrorPlayback::<op>", answers a settable
// status and frame.
#include <mutex>

#include "receivers/mirror_playback.hpp"
#include "tests/fakes/cast_receiver_double.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane::testing {

class MirrorPlaybackDouble : public MirrorPlayback {
public:
    void push(bool, unsigned, std::vector<std::uint8_t>, std::int64_t) override {}
    void reset_stream(bool) override {}
    void set_paused(bool) override {}
    void set_volume(double) override {}
    void stop() override { log_call("MirrorPlayback::stop"); }
    CastStatus status() override {
        std::lock_guard lock(mutex);
        return current;
    }
    CastFrame take_frame() override {
        std::lock_guard lock(mutex);
        // Each frame is handed out once. The member is assigned afresh because a moved-from value
        // need not be empty.
        CastFrame out = std::move(frame);
        frame = CastFrame{};
        return out;
    }

    // Guards current and frame; a test that changes them while another thread reads must hold it.
    std::mutex mutex;
    CastStatus current = idle_status();
    CastFrame frame;
};

}  // namespace velvane::testing
