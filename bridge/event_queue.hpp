#pragma once
// RtcEventQueue: the peer's bounded queue of fixed-size event records.
//
// Shared (std::shared_ptr) between the peer and every asynchronous
// completion that may outlive it; a late push into an orphaned queue is
// harmless. push may run on any thread, poll on the host's thread; the one
// mutex is held only while records are copied.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "bridge/vl_webrtc.h"

namespace velvane::bridge {

class RtcEventQueue {
public:
    static constexpr std::size_t kMaxPending = 256;
    static constexpr const char* kOverflowText = "Signaling queue overflow; recreate peer";
    static constexpr const char* kCapacityText = "Event exceeds C ABI capacity";

    RtcEventQueue() = default;
    RtcEventQueue(const RtcEventQueue&) = delete;
    RtcEventQueue& operator=(const RtcEventQueue&) = delete;

    // Appends one record. A full queue drops the event and raises the
    // overflow flag; a text over 65535 or a mid over 255 bytes becomes an
    // error record with the capacity text (the value is kept).
    void push(int type, std::string_view text = {}, std::string_view mid = {}, int value = 0);

    // Waits for a push in progress: a webrtcbin callback may still be
    // pushing on its own thread while the peer that owns the queue goes.
    ~RtcEventQueue();

    // Fills *out (all 65804 bytes): the overflow record first when the flag
    // is set, else the oldest pending record. Returns 0, or 1 with *out
    // untouched when nothing is pending.
    int poll(RtcEvent* out);

    std::size_t pending() const;

private:
    mutable std::mutex mutex_;  // guards records_, overflow_
    std::deque<std::unique_ptr<RtcEvent>> records_;
    bool overflow_ = false;
};

}  // namespace velvane::bridge
