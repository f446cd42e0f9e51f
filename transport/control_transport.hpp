#pragma once
// ControlTransport: the one authenticated TLS WebSocket control link between
// this device and its paired peer, with pairing, the device identity and the
// trusted peers. Created by the core on "transport.start" (std::make_shared,
// held only by the core) and destroyed on "transport.stop".
//
// Threads: the object owns one io thread. `call` may be made from any thread
// except that io thread; it posts the operation there and waits for it. The
// destructor stops the io context and joins the thread; it must not run on the
// io thread.
//
// Errors: the constructor throws (Error, or the TLS layer's system error for
// an unreadable certificate or key) and leaves no thread running. `call`
// rethrows what the operation threw: mostly Error, also the JSON library's
// errors for arguments of the wrong JSON type.

#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {

class ControlTransport {
public:
    // configuration: the core's device record {"role", "channel", "deviceId",
    // "name"}; directory: the identity folder (UTF-8), which must exist.
    ControlTransport(const Json& configuration, const std::string& directory);
    ~ControlTransport();
    ControlTransport(const ControlTransport&) = delete;
    ControlTransport& operator=(const ControlTransport&) = delete;

    // operation: "rename", "listen", "connect", "confirm", "send",
    // "disconnect", "stop", "forget", "peers", "status" or "poll" (the name
    // without the "transport." prefix); any other name, the empty one
    // included, fails with ("UNKNOWN_OPERATION", "Unknown transport operation").
    Json call(const std::string& operation, const Json& arguments);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
