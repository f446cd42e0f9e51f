#pragma once
// MdnsPlatform: DnsSdPlatform over the program's own multicast DNS (RFC 6762
// and 6763), IPv4 only, on one network interface.
//
// One UDP socket bound to 0.0.0.0:5353 with SO_REUSEADDR (never
// SO_REUSEPORT), so it shares the port with other responders of the machine
// and of this process; datagrams that arrived on another interface are
// dropped (IP_PKTINFO). When the socket cannot be set up, every start answers
// kDnsSdAddressInUse or kDnsSdSocketFailure.
//
// Responder: each registration publishes PTR, the service-enumeration PTR,
// SRV and TXT (cache-flush), and the host's A record (without cache-flush,
// never withdrawn, because another responder of the machine may own the host
// name). Announced twice, 1 s apart; the registration completes when the
// first announcement went out. There is no probing phase.
// Querier: browse and resolve over a cache of every response record.
//
// Threads: one worker thread runs every timer, receive and completion; the
// members may be called from any thread. Completions run without the
// platform's lock held. A cancel() from another thread waits until a
// completion of that operation already running has returned, so no
// completion of it follows the cancellation's. The destructor sends the
// goodbyes still due, completes what is outstanding with kDnsSdCancelled,
// and stops the worker within about 250 ms.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/dns_sd_platform.h"

namespace velvane::platform {

struct MdnsInterface {
    std::uint32_t index = 0;
    std::array<std::uint8_t, 4> address{};
    std::array<std::uint8_t, 4> netmask{};
};

class MdnsPlatform final : public DnsSdPlatform {
public:
    explicit MdnsPlatform(const MdnsInterface& interface);
    ~MdnsPlatform() override;
    MdnsPlatform(const MdnsPlatform&) = delete;
    MdnsPlatform& operator=(const MdnsPlatform&) = delete;

    // 0 when the socket is ready; else the status every start answers.
    std::uint32_t setup_status() const;

    DnsSdStart start_register(DnsSdRegistration registration, std::uint32_t interface_index,
                              RegisterCallback done) override;
    std::uint32_t start_deregister(DnsSdHandle registered, RegisterCallback done) override;
    DnsSdStart start_browse(std::string query_name, std::uint32_t interface_index,
                            BrowseCallback done) override;
    DnsSdStart start_resolve(std::string instance_name, std::uint32_t interface_index,
                             ResolveCallback done) override;
    void cancel(DnsSdHandle handle) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane::platform
