#pragma once
/* The library's own mDNS responder for "_raop._tcp" and "_airplay._tcp"
 * (IPv4 only), for the advertisement (dnssd.cpp) and tests. It does not use
 * the system's DNS-SD service.
 *
 * Socket: UDP 0.0.0.0:5353 with SO_REUSEADDR and never SO_REUSEPORT, so it
 * shares the port with avahi-daemon and the program's own discovery (every
 * socket on the port gets every multicast datagram); multicast TTL 255,
 * loopback on, the multicast interface set to the chosen address; the group
 * 224.0.0.251 is joined on the chosen address, else on any interface, else
 * on the loopback interface (a computer without routes cannot join on "any").
 * Only the groups this socket joined are delivered to it.
 *
 * Interface: the first adapter of list_ipv4_adapters (index order) that is
 * up, not loopback, has a gateway, a name containing none of "Hyper-V",
 * "Virtual", "WSL" and "vEthernet", and an address other than 0.0.0.0; its
 * first such address goes into the A record and its subnet decides who is
 * answered. With none the address is 0: no A record is sent, and only
 * loopback sources are answered.
 *
 * Answers (plain labels, ID 0, flags 0x8400, cache-flush class 0x8001 on SRV,
 * TXT and A; TTL 4500, SRV and A 120):
 * - "_services._dns-sd._udp.local" PTR/ANY: every published service;
 * - a service type PTR/ANY, or an instance name ANY/TXT/SRV: that service
 *   and the A record; the host name ANY/A/AAAA: the A record alone.
 * Hostile input: a datagram from a source that is neither on the chosen
 * subnet nor on loopback gets no answer at all. A record is multicast at
 * most once per second (announcements included; a goodbye always goes out
 * and lets the next announcement through), so a query flood cannot make the
 * responder an amplifier. A unicast copy goes to the querier when a question
 * asked for one or the query came from a port other than 5353; such a
 * legacy query gets its ID and questions echoed. Each datagram is handled
 * under the lock in bounded time (at most 1500 bytes parsed, at most four
 * packets sent, never blocking), and the lock is released between
 * datagrams, so registration, withdrawal and stop never wait long.
 *
 * Ownership: mdnsd_new gives a stopped responder; mdnsd_free stops it and
 * frees it (null accepted). Threads: every function may be called from any
 * thread; the responder runs one thread of its own while started. The lock
 * guards the records, the address, the socket and the rate-limit times.
 * mdnsd_stop wakes the thread (eventfd), joins it outside the lock and only
 * then closes the socket. Nothing throws across these functions. */
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MDNSD_NAME_SIZE = 256, MDNSD_TXT_SIZE = 512 };

/* One service as handed to the responder. The instance name is the codec's
 * name text: the instance label with "." and "\" escaped ("\." and "\\"),
 * then the service type. */
typedef struct {
    char type[MDNSD_NAME_SIZE];     /* "_raop._tcp.local" or "_airplay._tcp.local" */
    char instance[MDNSD_NAME_SIZE];
    uint16_t port;
    uint8_t txt[MDNSD_TXT_SIZE];    /* length-prefixed items */
    int txt_length;
    int published;
} mdnsd_service;

typedef struct mdnsd_s mdnsd;

/* Null when the host name is null, empty or does not fit 255 characters, or
 * when memory runs out. */
mdnsd *mdnsd_new(const char *host_name);
void mdnsd_free(mdnsd *responder);
/* 0 (also when already running), the negated errno of a socket step, or -1
 * when the wake descriptor or the thread cannot be made. */
int mdnsd_start(mdnsd *responder);
/* Repeatable; port 5353 is released when it returns. */
void mdnsd_stop(mdnsd *responder);
/* Copies both records (null: unpublished). A record whose contents changed
 * may be announced again at once. */
void mdnsd_set_services(mdnsd *responder, const mdnsd_service *airplay, const mdnsd_service *raop);
/* One multicast packet with the published services and the A record, TTL
 * `ttl`; records multicast within the last second are left out. */
void mdnsd_announce(mdnsd *responder, uint32_t ttl);
/* The service's records with TTL 0, without the A record. */
void mdnsd_goodbye(mdnsd *responder, const mdnsd_service *service);

#ifdef __cplusplus
}

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/ipv4_interfaces.hpp"

/* Internal seams for tests and the fuzzer. */
struct mdnsd_interface {
    std::array<uint8_t, 4> address{};
    std::array<uint8_t, 4> netmask{};
};

/* The interface rule over a listing; nullopt when no adapter qualifies. */
std::optional<mdnsd_interface> mdnsd_choose_interface(
    const std::vector<velvane::Ipv4Adapter> &adapters);

/* Where packets go instead of the socket: bytes and destination. */
using mdnsd_sink = std::function<void(std::span<const uint8_t>, const sockaddr_in &)>;

/* Makes a responder that never opens a socket: it behaves as started on
 * `interface` and hands every packet to `sink` (on the calling thread). */
void mdnsd_start_offline(mdnsd *responder, const mdnsd_interface &interface, mdnsd_sink sink);

/* One received datagram from `source`, handled as the thread would (one
 * over 1500 bytes is ignored). Any thread; takes the lock. */
void mdnsd_handle_datagram(mdnsd *responder, std::span<const uint8_t> bytes,
                           const sockaddr_in &source);

/* Replaces the monotonic millisecond clock of the once-per-second rule (the
 * real one when empty). Set it before the responder starts. */
void mdnsd_set_clock(mdnsd *responder, std::function<int64_t()> now_ms);

/* The address chosen at start (0 when none), and whether the thread runs. */
std::array<uint8_t, 4> mdnsd_address(mdnsd *responder);
bool mdnsd_running(mdnsd *responder);

#endif
