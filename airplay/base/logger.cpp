#include "airplay/base/logger.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>

namespace {

constexpr int kDefaultRepeatWindowMs = 60000;

// One kind of message (its format string) in the repeat table.
struct Repeat {
    const char *format = nullptr;  // null: a free slot
    int64_t window_start_ms = 0;   // when the last line of this kind was written
    int64_t seen_ms = 0;           // the last time one came, written or not
    unsigned left_out = 0;         // since the last one written
};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Lock order: level_lock, repeat_lock and sink_lock are never held together.
struct airlog_s {
    std::mutex level_lock;  // guards level
    std::mutex repeat_lock;  // guards repeat_window_ms and repeats
    std::mutex sink_lock;   // guards sink and context, held while the sink runs
    int level = AIRLOG_WARNING;
    int repeat_window_ms = kDefaultRepeatWindowMs;
    std::array<Repeat, 64> repeats{};
    void *context = nullptr;
    airlog_sink sink = nullptr;
};

namespace {

// Whether a line of this kind is written now; `left_out` gets the count of
// those of its kind not written since the last one.
bool admit(airlog *log, const char *format, unsigned *left_out) {
    *left_out = 0;
    std::lock_guard lock(log->repeat_lock);
    if (log->repeat_window_ms <= 0) {
        return true;
    }
    const int64_t now = steady_ms();
    Repeat *slot = nullptr;
    Repeat *oldest = &log->repeats[0];
    for (Repeat &repeat : log->repeats) {
        if (repeat.format == format) {
            slot = &repeat;
            break;
        }
        if (repeat.format == nullptr) {
            if (oldest->format != nullptr) oldest = &repeat;
        } else if (oldest->format != nullptr && repeat.seen_ms < oldest->seen_ms) {
            oldest = &repeat;
        }
    }
    if (slot == nullptr) {
        *oldest = Repeat{format, now, now, 0};
        return true;
    }
    slot->seen_ms = now;
    if (now - slot->window_start_ms < log->repeat_window_ms) {
        ++slot->left_out;
        return false;
    }
    *left_out = slot->left_out;
    slot->left_out = 0;
    slot->window_start_ms = now;
    return true;
}

}  // namespace

extern "C" {

airlog *airlog_new(void) { return new (std::nothrow) airlog_s; }

void airlog_free(airlog *log) { delete log; }

void airlog_set_level(airlog *log, int level) {
    if (log != nullptr) {
        std::lock_guard lock(log->level_lock);
        log->level = level;
    }
}

int airlog_level(airlog *log) {
    if (log == nullptr) {
        return 0;
    }
    std::lock_guard lock(log->level_lock);
    return log->level;
}

void airlog_set_sink(airlog *log, airlog_sink sink, void *context) {
    if (log != nullptr) {
        std::lock_guard lock(log->sink_lock);
        log->sink = sink;
        log->context = context;
    }
}

void airlog_set_repeat_window(airlog *log, int milliseconds) {
    if (log != nullptr) {
        std::lock_guard lock(log->repeat_lock);
        log->repeat_window_ms = milliseconds;
        log->repeats = {};
    }
}

void airlog_write(airlog *log, int level, const char *format, ...) {
    if (log == nullptr || format == nullptr) {
        return;
    }
    const int configured = airlog_level(log);
    if (level > configured) {
        return;
    }
    unsigned left_out = 0;
    if (level <= AIRLOG_WARNING && configured < AIRLOG_DEBUG && !admit(log, format, &left_out)) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    int full = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (full < 0) {
        return;
    }
    if (left_out > 0 && full < 4095) {
        // The count goes on the line itself, so that a sink that keeps only
        // some lines (errors) still sees it.
        const int more = std::snprintf(text + full, sizeof text - static_cast<size_t>(full),
                                       " (%u more like this left out)", left_out);
        if (more > 0) {
            full += more;
            if (full > 4095) full = 4095;
        }
    }
    char note[96] = "";
    const bool truncated = full > 4095;
    if (truncated) {
        std::snprintf(note, sizeof note, "---logger message is truncated from %d to %d chars---\n",
                      full, 4095);
    }
    try {
        std::lock_guard lock(log->sink_lock);
        if (log->sink != nullptr) {
            log->sink(log->context, level, text);
            if (truncated) {
                log->sink(log->context, level, note);
            }
        }
    } catch (...) {
        // A sink must not throw; if it does, the message is lost, not the thread.
    }
}

}  // extern "C"
