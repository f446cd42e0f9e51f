#pragma once
// Discovery: announces this device on the local network as a DNS-SD service
// (receiving role or files channel) or browses for peers (sending role on the
// cast channel), and confirms candidates with UDP probe datagrams.
//
// Threads: no lock of its own; every call comes from the facade's thread
// under the facade's lock. Only the DNS-SD layer runs code on other threads,
// and it only records results there. Nothing here blocks on the network.
//
// Errors: make_discovery throws (Error or a system error) when the object
// cannot be built; devices and poll do not throw for network conditions.

#include <cstdint>
#include <memory>

#include "core/json.hpp"

namespace velvane {

class Discovery {
public:
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // A copy of the verified device list: an array of {"deviceId", "name",
    // "host", "port", "role"}; empty when nothing is confirmed.
    Json devices() const;

    // One pass of work; returns the events of this pass: {"type":
    // "devices.changed", "data": devices()} when the list changed, then
    // {"type": "discovery.error", "data": {"code": n}} when the status code
    // changed; an empty array otherwise.
    Json poll();

    struct Impl;

private:
    friend std::unique_ptr<Discovery> make_discovery(const Json&, std::uint16_t, bool);
    explicit Discovery(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// device: {"deviceId", "name", "role", ...}; control_port: the bound control
// port; files_channel: the files-channel flag. Creates and starts the
// instance; the caller is its sole owner.
std::unique_ptr<Discovery> make_discovery(const Json& device, std::uint16_t control_port,
                                          bool files_channel);

}  // namespace velvane
