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

#include <chrono>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {

// Label of the TLS keying-material export from which both devices derive the
// four-digit pairing code. Both ends must use the same 31 ASCII characters; a
// peer with another label still pairs but shows a different code.
inline constexpr char kPairingLabel[] = "EXPORTER-velvane-pairing-code-1";
static_assert(sizeof(kPairingLabel) == 32, "the pairing label has 31 characters");

// Timings of the link; the defaults are the product's. Tests shorten them.
struct TransportTimings {
    // A stranger (a device whose certificate is not trusted) takes the one
    // pending slot only this long after a stranger last took or left it; a
    // trusted device is never held back by it.
    std::chrono::nanoseconds accept_interval = std::chrono::seconds(2);
    // Begin timeout of an accepted link: covers TCP, TLS, the upgrade and the
    // peer's hello.
    std::chrono::milliseconds accepted_begin = std::chrono::milliseconds(15000);
    // Deadline for the users to confirm the pairing code.
    std::chrono::milliseconds pairing = std::chrono::seconds(120);
    // WebSocket upgrade timeout, and the idle time after which a silent peer
    // is dropped (a ping goes out after half of it).
    std::chrono::milliseconds ws_handshake = std::chrono::seconds(15);
    std::chrono::milliseconds ws_idle = std::chrono::seconds(30);
};

struct ControlTransportTestAccess;

class ControlTransport {
public:
    // configuration: the core's device record {"role", "channel", "deviceId",
    // "name"}; directory: the identity folder (UTF-8), which must exist.
    //
    // The constructor reads "deviceId" (at most 128 bytes), "name" (at most
    // 250) and "role" (at most 16) at once, so a record without them fails
    // here with the reader's Error rather than on a later link.
    ControlTransport(const Json& configuration, const std::string& directory);
    ControlTransport(const Json& configuration, const std::string& directory,
                     const TransportTimings& timings);
    ~ControlTransport();
    ControlTransport(const ControlTransport&) = delete;
    ControlTransport& operator=(const ControlTransport&) = delete;

    // operation: "rename", "listen", "connect", "confirm", "send",
    // "disconnect", "stop", "forget", "peers", "status" or "poll" (the name
    // without the "transport." prefix); any other name, the empty one
    // included, fails with ("UNKNOWN_OPERATION", "Unknown transport operation").
    Json call(const std::string& operation, const Json& arguments);

    //
    // When the io thread has ended (it never should), every call fails at
    // once with ("INTERNAL_ERROR", "Control transport is not running"); a
    // call made on the io thread itself fails with ("INTERNAL_ERROR",
    // "Control transport called from its own thread") instead of waiting for
    // itself.

private:
    friend struct ControlTransportTestAccess;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
