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
// Hostile input: received TTLs are cut to 75 minutes; the cache holds at most
// 2048 records and evicts (expired first, then those closest to expiry,
// never the records of an instance being resolved or resolved in the last
// two minutes); each datagram costs time proportional to its size, and one
// receive pass holds the lock for at most 64 datagrams or about 20 ms. The
// responder answers only queries whose source is on the interface's subnet,
// multicasts answers after 20 to 120 ms, aggregated, and never multicasts a
// record twice within one second; legacy and unicast-response questions also
// get a direct reply.
//
// Threads: one worker thread runs every timer, receive and completion; the
// members may be called from any thread. Completions run without the
// platform's lock held. A cancel() from another thread waits until a
// completion of that operation already running has returned, so no
// completion of it follows the cancellation's. The destructor sends the
// goodbyes still due, completes what is outstanding with kDnsSdCancelled,
// and stops the worker within about 250 ms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

    // For tests and fuzzing. An offline platform opens no socket and starts
    // no thread: it sends nothing, and feed() is its only input.
    struct OfflineTag {};
    MdnsPlatform(const MdnsInterface& interface, OfflineTag);
    // Records in the cache now.
    std::size_t cached_records() const;
    // Handles one datagram as if it had arrived on the interface from
    // source:port, then runs the timers once; completions run on the
    // calling thread before it returns.
    void feed(std::span<const std::uint8_t> datagram, std::array<std::uint8_t, 4> source,
              std::uint16_t port);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane::platform
