#pragma once
// Discovery: announces this device on the local network as a DNS-SD service
// (receiving role or files channel) or browses for peers (sending role on the
// cast channel), and confirms candidates with UDP probe datagrams. A browsed
// instance is listed only after it answered a probe from the very address and
// port that DNS-SD gave, and only while it keeps answering.
//
// Threads: no lock of its own; every call comes from the facade's thread
// under the facade's lock. Only the DNS-SD layer runs code on other threads,
// and it only records results there. Nothing here blocks on the network.
//
// Errors: make_discovery throws when the object cannot be built, leaving
// nothing open or registered: std::system_error for the IPv4 probe socket
// ("open", "bind", "non_blocking"), std::runtime_error with the DNS-SD
// service's messages, Error from random_hex, and the JSON library's error
// when the device record lacks "role" or "deviceId" or "name" is not a
// string. poll throws only when random_hex fails; network trouble is dropped
// or reported as a discovery.error event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/json.hpp"
#include "transport/dns_sd.hpp"

namespace velvane {

class Discovery {
public:
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // A copy of the verified device list: an array of {"deviceId", "name",
    // "host", "port", "role"}, ordered by device id; empty when nothing is
    // confirmed.
    Json devices() const;

    // One pass of work; returns the events of this pass: {"type":
    // "devices.changed", "data": devices()} when the list changed, then
    // {"type": "discovery.error", "data": {"code": n}} when the status code
    // changed; an empty array otherwise.
    Json poll();

    struct Impl;

private:
    friend struct DiscoveryFactory;
    explicit Discovery(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// device: {"deviceId", "name", "role", ...}; control_port: the bound control
// port (0 when not listening: no probe replies then); files_channel: the
// files-channel flag. Creates and starts the instance; the caller is its sole
// owner.
std::unique_ptr<Discovery> make_discovery(const Json& device, std::uint16_t control_port,
                                          bool files_channel);

// The same with the DNS-SD service and the steady clock supplied, for tests.
struct DiscoveryHooks {
    std::function<std::unique_ptr<DnsSdService>(const DnsSdConfig&)> dns_sd;
    std::function<std::chrono::steady_clock::time_point()> clock;
};
std::unique_ptr<Discovery> make_discovery(const Json& device, std::uint16_t control_port,
                                          bool files_channel, DiscoveryHooks hooks);

}  // namespace velvane
