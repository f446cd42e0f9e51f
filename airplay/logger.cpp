#include "airplay/logger.h"

#include <cstdio>
#include <mutex>
#include <new>

// Lock order: level_lock and sink_lock are never held together.
struct airlog_s {
    std::mutex level_lock;  // guards level
    std::mutex sink_lock;   // guards sink and context, held while the sink runs
    int level = AIRLOG_WARNING;
    void *context = nullptr;
    airlog_sink sink = nullptr;
};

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

void airlog_write(airlog *log, int level, const char *format, ...) {
    if (log == nullptr || format == nullptr || level > airlog_level(log)) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    const int full = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (full < 0) {
        return;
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
