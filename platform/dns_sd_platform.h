#pragma once
// DnsSdPlatform: the operations through which the DNS-SD service announces,
// browses and resolves instances on one network interface. The status values
// keep their system names; every operation is bound to the interface index
// given when it starts.
//
// Contract every implementation keeps:
// 1. A start call returns at once: kDnsSdPending when accepted, any other
//    value when refused. Nothing is ever reported for a refused call.
// 2. Completions run later on the platform's own thread, possibly during a
//    cancel() made by another thread. Callers hold no lock of theirs while
//    they start or cancel; the platform never runs a callback while holding
//    its own lock.
// 3. Register and deregister each complete once (a socket failure after a
//    successful registration may report kDnsSdNetworkFailure once more).
// 4. Browse completes many times; a TTL of 0 means the instance went away.
// 5. Resolve completes exactly once, with an instance or an error status.
// 6. After cancel(), an operation that has not finished completes exactly
//    once more, with kDnsSdCancelled. Cancelling a finished operation or an
//    unknown handle is harmless.
// 7. What a completion hands over is moved into the callback; the receiver
//    owns it.
//
// Threads: every member may be called from any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velvane::platform {

inline constexpr std::uint32_t kDnsSdSuccess = 0;
inline constexpr std::uint32_t kDnsSdInvalidData = 13;
inline constexpr std::uint32_t kDnsSdInvalidParameter = 87;
inline constexpr std::uint32_t kDnsSdCancelled = 1223;
inline constexpr std::uint32_t kDnsSdTimeout = 1460;
inline constexpr std::uint32_t kDnsSdPending = 9506;
// Socket statuses: set-up failed because the address is in use, set-up
// failed otherwise, and the socket failed after start.
inline constexpr std::uint32_t kDnsSdAddressInUse = 10048;
inline constexpr std::uint32_t kDnsSdSocketFailure = 10022;
inline constexpr std::uint32_t kDnsSdNetworkFailure = 10050;

using DnsSdHandle = std::uint64_t;  // 0 is never a valid handle
using DnsSdTxt = std::vector<std::pair<std::string, std::string>>;

struct DnsSdRegistration {
    std::string instance_name;  // full name: "<label>.<type>.local"
    std::string host_name;      // "<host>.local"
    std::array<std::uint8_t, 4> ipv4{};
    std::uint16_t port = 0;
    DnsSdTxt txt;  // announced in this order
};

struct DnsSdBrowseRecord {
    std::string instance_name;
    std::uint32_t ttl = 0;  // 0: the instance went away
};

struct DnsSdResolved {
    std::string instance_name;
    std::optional<std::array<std::uint8_t, 4>> ipv4;
    std::optional<std::array<std::uint8_t, 16>> ipv6;
    std::uint16_t port = 0;
    DnsSdTxt txt;  // in record order
    std::uint32_t interface_index = 0;
};

struct DnsSdStart {
    std::uint32_t status = kDnsSdPending;
    DnsSdHandle handle = 0;
};

// Register and deregister: (status, the registered handle or none).
using RegisterCallback = std::function<void(std::uint32_t, std::optional<DnsSdHandle>)>;
using BrowseCallback = std::function<void(std::uint32_t, std::vector<DnsSdBrowseRecord>)>;
using ResolveCallback = std::function<void(std::uint32_t, std::optional<DnsSdResolved>)>;

class DnsSdPlatform {
public:
    virtual ~DnsSdPlatform() = default;

    virtual DnsSdStart start_register(DnsSdRegistration registration, std::uint32_t interface_index,
                                      RegisterCallback done) = 0;
    // Withdraws a registration that completed with its handle.
    virtual std::uint32_t start_deregister(DnsSdHandle registered, RegisterCallback done) = 0;
    virtual DnsSdStart start_browse(std::string query_name, std::uint32_t interface_index,
                                    BrowseCallback done) = 0;
    virtual DnsSdStart start_resolve(std::string instance_name, std::uint32_t interface_index,
                                     ResolveCallback done) = 0;
    virtual void cancel(DnsSdHandle handle) = 0;
};

}  // namespace velvane::platform
