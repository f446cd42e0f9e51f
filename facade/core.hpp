#pragma once
// Core: the in-process engine behind the desktop facade. One entry, handle(),
// takes a JSON request text {"requestId", "op", "args"} and returns a compact
// JSON response text {"data", "ok": true, "requestId"} or {"error": {"code",
// "message"}, "ok": false, "requestId"}.
//
// The core owns the device record, the session with the peer, the chunked
// file receiver, the one active file download, the device registry, the media
// catalog, the sending role's HTTPS media server, the control transport and a
// queue of at most 256 events ("session.attached", "session.closed",
// "control.request", "playback.changed"), drained with "events.poll".
//
// Threads: handle() may be called from any thread. Parsing and the envelope
// checks run outside the core's mutex; each operation, the building of its
// response and its serialisation run with the mutex held, so operations never
// overlap. The mutex is not recursive: nothing called from an operation may
// call back into handle(). "transport." operations block, with the mutex
// held, until the transport's io thread has run them.
//
// Errors: the constructor throws velvane::Error ("INVALID_ARGUMENT" with the
// readers' messages, "Role must be src or dst", "Invalid channel or role")
// and leaves no core. handle() does not throw for velvane::Error, JSON library
// errors (answered "INVALID_JSON") or other std::exception (answered
// "INTERNAL_ERROR" with one warning line "Velvane operation failed" on
// spdlog's default logger). It logs nothing else: requests carry keys,
// passwords and access tokens.

#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {

class Core {
public:
    // Most events that may wait in the queue.
    static constexpr std::size_t kEventCapacity = 256;

    // configuration: {"role" (<= 16, "src" or "dst"), "channel" (optional,
    // "cast" or "files"; "files" only with role "src"), "deviceId" (<= 128),
    // "name" (<= 256), ...}; kept whole as the device record.
    explicit Core(const Json& configuration);
    // Releases the download, the transport and the media server in that
    // order (joining their threads), then everything else. Never throws.
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    std::string handle(const std::string& request);

private:
    // Runs one operation; called only by handle() with the mutex held.
    Json dispatch(const std::string& op, const Json& args);
    // ("EVENT_QUEUE_FULL", "Poll events before submitting more operations")
    // while 256 or more events wait.
    void check_event_capacity() const;
    void push_event(const std::string& type, const Json& data);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
