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

namespace velvane::bridge {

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
// callback's end is handed over under `owner`, and whoever stops the
// pipeline (setting it to NULL returns only once those threads have left
// every callback) takes it over there.
class StreamingCallback {
public:
    explicit StreamingCallback(const void* owner) : owner_(owner) {}
    ~StreamingCallback() { handed_over(owner_); }
    StreamingCallback(const StreamingCallback&) = delete;
    StreamingCallback& operator=(const StreamingCallback&) = delete;

private:
    const void* owner_;
};

}  // namespace velvane::bridge
