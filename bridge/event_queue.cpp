/*
 * Turns events into fixed-size records and hands them out oldest first across threads. A push
 * builds its record before taking the mutex, then either queues it or, at 256 waiting, only raises
 * the overflow flag. A poll reports that flag ahead of the queued records and clears it, so the
 * next poll resumes with the oldest one.
 */
#include "bridge/event_queue.hpp"

#include <cstring>

namespace velvane::bridge {

namespace {

void fill(RtcEvent& record, int type, std::string_view text, std::string_view mid, int value) {
    std::memset(&record, 0, sizeof record);
    record.size = VL_RTC_EVENT_SIZE;
    record.type = type;
    record.value = value;
    if (!mid.empty()) std::memcpy(record.mid, mid.data(), mid.size());
    if (!text.empty()) std::memcpy(record.text, text.data(), text.size());
}

}  // namespace

RtcEventQueue::~RtcEventQueue() { std::lock_guard lock(mutex_); }

void RtcEventQueue::push(int type, std::string_view text, std::string_view mid, int value) {
    // Built outside the lock: a record is 64 KiB.
    auto record = std::make_unique<RtcEvent>();
    // Refusing a length equal to the capacity leaves one zeroed byte after the text, so both
    // strings stay terminated.
    if (text.size() >= VL_RTC_EVENT_TEXT_CAPACITY || mid.size() >= VL_RTC_EVENT_MID_CAPACITY) {
        fill(*record, VL_RTC_EVENT_ERROR, kCapacityText, {}, value);
    } else {
        fill(*record, type, text, mid, value);
    }
    std::lock_guard lock(mutex_);
    if (records_.size() >= kMaxPending) {
        overflow_ = true;
        return;
    }
    records_.push_back(std::move(record));
}

int RtcEventQueue::poll(RtcEvent* out) {
    std::unique_ptr<RtcEvent> record;
    {
        std::lock_guard lock(mutex_);
        if (overflow_) {
            overflow_ = false;
            fill(*out, VL_RTC_EVENT_ERROR, kOverflowText, {}, 0);
            return 0;
        }
        if (records_.empty()) return 1;
        record = std::move(records_.front());
        records_.pop_front();
    }
    // The record already belongs to this call, so the large copy holds up no push.
    std::memcpy(out, record.get(), sizeof *out);
    return 0;
}

std::size_t RtcEventQueue::pending() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace velvane::bridge
