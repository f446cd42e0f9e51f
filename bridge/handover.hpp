#pragma once
// Hand-over marks for ThreadSanitizer. GLib orders the threads of GStreamer
// with futexes and atomics of its own, which the sanitizer cannot see: an
// object made on one thread and handed to webrtcbin's thread through a
// promise or a signal looks unsynchronised to it. `handed_over` on the
// giving side and `taken_over` on the taking side state that order; in
// other builds they are empty.

#if defined(__SANITIZE_THREAD__)
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

#include <atomic>

namespace velvane::bridge {

// What an owner sets up before its pipeline may call back (the members its
// callbacks read) is made visible to GStreamer's threads by one release
// store; each callback starts with the matching acquire load. GStreamer's
// threads come from GLib's pool, which hands them over with futexes of its
// own, so without this the sanitizer sees no order between the owner's
// construction and a callback on a pooled thread, and neither does the
// language: GLib's order is a fact of its implementation only.
class Publication {
public:
    // Once, on the thread that set the members up, before the first
    // callback can run on another thread.
    void publish() noexcept { published_.store(true, std::memory_order_release); }
    // True once published; the members are then safe to read.
    bool observe() const noexcept { return published_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> published_{false};
};

inline void handed_over([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(object));
#endif
}

inline void taken_over([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(object));
#endif
}

// First in a callback that GStreamer runs on one of its own threads: the
// owner's published set-up is taken over at the start, the callback's end is
// handed over under `owner`, and whoever stops the pipeline (setting it to
// NULL returns only once those threads have left every callback) takes it
// over there.
class StreamingCallback {
public:
    StreamingCallback(const void* owner, const Publication& setup) : owner_(owner) {
        setup.observe();
    }
    ~StreamingCallback() { handed_over(owner_); }
    StreamingCallback(const StreamingCallback&) = delete;
    StreamingCallback& operator=(const StreamingCallback&) = delete;

private:
    const void* owner_;
};

}  // namespace velvane::bridge
