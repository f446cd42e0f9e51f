/*
 * Answers mDNS queries for two services over IPv4 and multicasts their announcements and goodbyes.
 * A datagram comes from the receive thread or the offline entry point, is filtered by source, and
 * its questions are collected into a set of wanted records; those not sent in the last second are
 * multicast, and the full set may also go straight back to the querier. Announcements share the
 * rate limit and packet building, while goodbyes build their own record list. One mutex guards the
 * state, so the helpers expect their caller to hold it. Services have to be set before an
 * announcement carries them, and a goodbye must come before the stop.
 */
#include "airplay/discovery/mdnsd_internal.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "platform/dns/dns_message.hpp"

namespace {

namespace dns = velvane::dns;

constexpr uint16_t kMdnsPort = 5353;
constexpr const char *kGroup = "224.0.0.251";
constexpr const char *kEnumeration = "_services._dns-sd._udp.local";
constexpr uint32_t kAnswerTtl = 4500;
constexpr uint32_t kHostTtl = 120;  // SRV and A
constexpr std::size_t kPacketLimit = 1500;
constexpr std::size_t kCombinedLimit = 1200;  // both services in one packet up to this
constexpr std::size_t kReceiveSize = 1500;
// Upper bound on how long the thread sleeps before it looks at `running` again, should the wake-up
// through the eventfd fail.
constexpr int kPollMs = 250;
constexpr int kReceiveBatch = 64;  // datagrams per wake-up; the lock is taken per datagram
constexpr int64_t kRepeatMs = 1000;  // a record is multicast at most once a second
// Half of the minimum, so that subtracting it from a clock value cannot overflow: at now = 5000
// the difference is 5000 + 2^62, far above kRepeatMs, and the record counts as due.
constexpr int64_t kNever = INT64_MIN / 2;
// Adapters whose description names a virtual switch or a guest network.
constexpr std::string_view kVirtualWords[] = {"Hyper-V", "Virtual", "WSL", "vEthernet"};

// Indexes last_multicast. The first two also index Wanted::service, so kAirplay and kRaop must
// stay 0 and 1, and kUnits must stay the number of entries before it.
enum Unit { kAirplay = 0, kRaop = 1, kAddress = 2, kUnits = 3 };

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool is_zero(const std::array<uint8_t, 4> &a) { return a == std::array<uint8_t, 4>{}; }

}  // namespace

struct mdnsd_s {
    // Immutable after mdnsd_new.
    std::string host;

    std::mutex lock;
    // Guarded by `lock`.
    mdnsd_service airplay{};
    mdnsd_service raop{};
    std::array<uint8_t, 4> address{};
    std::array<uint8_t, 4> netmask{};
    int fd = -1;
    int wake_fd = -1;
    // Also true in offline mode, where there is neither a thread nor a socket.
    bool running = false;
    bool offline = false;
    mdnsd_sink sink;
    std::thread thread;
    // Clock time of the last multicast per Unit; kNever lets the next one out at once.
    int64_t last_multicast[kUnits] = {kNever, kNever, kNever};
    // Set before start; read under `lock`.
    std::function<int64_t()> clock;
};

namespace {

// Used in both directions: as the request for send_answers and as its report of what was handed
// over for sending.
struct Wanted {
    bool service[2] = {false, false};  // kAirplay, kRaop
    bool address = false;
    bool any() const { return service[0] || service[1] || address; }
};

// Any unit but kAirplay yields the raop slot, so kAddress must not be passed here.
const mdnsd_service &service_of(const mdnsd_s &m, int unit) {
    return unit == kAirplay ? m.airplay : m.raop;
}

int64_t now_ms(const mdnsd_s &m) { return m.clock ? m.clock() : steady_ms(); }

// Splits the length-prefixed bytes into strings. An item that would run past the end stops the
// walk and the items before it are kept: with length 6 and bytes 3 "a=1" 5 "b", the first item
// moves pos to 4, then 4 + 1 + 5 = 10 exceeds 6 and the loop ends.
std::vector<std::string> txt_items(const mdnsd_service &s) {
    std::vector<std::string> items;
    const int length = s.txt_length < 0 ? 0 : std::min(s.txt_length, int{MDNSD_TXT_SIZE});
    int pos = 0;
    while (pos < length) {
        const int n = s.txt[pos];
        if (pos + 1 + n > length) break;
        items.emplace_back(reinterpret_cast<const char *>(s.txt + pos + 1), n);
        pos += 1 + n;
    }
    return items;
}

void add_service_records(const mdnsd_s &m, const mdnsd_service &s, uint32_t ttl,
                         std::vector<dns::Record> &out) {
    // A goodbye's TTL 0 must reach the SRV record as well; kHostTtl applies just to live records.
    const uint32_t host_ttl = ttl == 0 ? 0 : kHostTtl;
    // The two PTR records go without the cache-flush bit because other hosts answer for the same
    // names; the instance's SRV and TXT belong to this responder alone.
    out.push_back({kEnumeration, dns::kTypePtr, dns::kClassIn, false, ttl, dns::PtrData{s.type}});
    out.push_back({s.type, dns::kTypePtr, dns::kClassIn, false, ttl, dns::PtrData{s.instance}});
    out.push_back({s.instance, dns::kTypeSrv, dns::kClassIn, true, host_ttl,
                   dns::SrvData{0, 0, s.port, m.host}});
    out.push_back({s.instance, dns::kTypeTxt, dns::kClassIn, true, ttl, dns::TxtData{txt_items(s)}});
}

// Returns whether a record was appended, so that without an address the A record is neither
// reported as sent nor rate-limited.
bool add_address_record(const mdnsd_s &m, uint32_t ttl, std::vector<dns::Record> &out) {
    if (is_zero(m.address)) return false;
    out.push_back({m.host, dns::kTypeA, dns::kClassIn, true, ttl == 0 ? 0 : kHostTtl,
                   dns::AData{m.address}});
    return true;
}

// The legacy query whose ID and questions a unicast reply echoes, if any.
struct Echo {
    uint16_t id = 0;
    const std::vector<dns::Question> *questions = nullptr;
};

std::optional<std::vector<uint8_t>> encode(std::vector<dns::Record> records, const Echo &echo) {
    // Nothing to say means no packet, for instance when just the A record is wanted and no
    // interface was chosen.
    if (records.empty()) return std::nullopt;
    dns::Message message;
    message.id = echo.id;
    message.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    message.answers = std::move(records);
    const dns::WriteOptions options{kPacketLimit, false};
    if (echo.questions != nullptr) {
        message.questions = *echo.questions;
        // Tries with the echoed questions first. If the codec yields nothing within kPacketLimit,
        // the questions are dropped and the answers are written alone, still under the query's ID.
        if (auto bytes = dns::write_message(message, options)) return bytes;
        message.questions.clear();  // the answers matter more than the echo
    }
    return dns::write_message(message, options);
}

// Runs with the lock held, so a sink must not call back into a function that takes the same
// non-recursive mutex, or it deadlocks.
void send_packet(mdnsd_s &m, const std::vector<uint8_t> &bytes, const sockaddr_in &to) {
    if (m.offline) {
        if (m.sink) m.sink(bytes, to);
        return;
    }
    if (m.fd < 0) return;
    // Never blocks; a full buffer or an unreachable peer loses this packet only.
    (void)::sendto(m.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

sockaddr_in group_address() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    return to;
}

// Builds and sends the answer packets for what is wanted (only published
// services count); returns what went out.
Wanted send_answers(mdnsd_s &m, Wanted want, uint32_t ttl, const sockaddr_in &to,
                    const Echo &echo) {
    Wanted sent;
    for (int unit : {kAirplay, kRaop}) {
        // An unpublished service is dropped here, which lets mdnsd_announce simply ask for
        // everything.
        want.service[unit] = want.service[unit] && service_of(m, unit).published != 0;
    }
    // Sends one packet of these records unless it exceeds `limit`; false
    // when it was not sent.
    auto packet = [&](std::initializer_list<int> units, bool with_address, std::size_t limit) {
        std::vector<dns::Record> records;
        for (int unit : units) add_service_records(m, service_of(m, unit), ttl, records);
        const bool address = with_address && add_address_record(m, ttl, records);
        const auto bytes = encode(std::move(records), echo);
        // Leaves `sent` untouched on failure, so the caller can retry with fewer records without
        // having claimed any as sent.
        if (!bytes || bytes->size() > limit) return false;
        send_packet(m, *bytes, to);
        for (int unit : units) sent.service[unit] = true;
        sent.address = sent.address || address;
        return true;
    };
    if (want.service[kAirplay] && want.service[kRaop]) {
        // The A record is repeated in both packets of a split, so each service can be resolved
        // from its own packet. A combined 1300 bytes exceeds 1200 and is split, though it would
        // fit kPacketLimit.
        if (!packet({kAirplay, kRaop}, want.address, kCombinedLimit)) {
            // Too large for one packet: one per service.
            packet({kAirplay}, want.address, kPacketLimit);
            packet({kRaop}, want.address, kPacketLimit);
        }
    } else if (want.service[kAirplay] || want.service[kRaop]) {
        packet({want.service[kAirplay] ? kAirplay : kRaop}, want.address, kPacketLimit);
    } else if (want.address) {
        packet({}, true, kPacketLimit);
    }
    return sent;
}

// The records not multicast within the last second.
Wanted rate_limited(const mdnsd_s &m, Wanted want, int64_t now) {
    for (int unit : {kAirplay, kRaop}) {
        // With a last multicast at 5000, a query at 5999 is held back (999 ms) and one at 6000
        // passes.
        want.service[unit] = want.service[unit] && now - m.last_multicast[unit] >= kRepeatMs;
    }
    want.address = want.address && now - m.last_multicast[kAddress] >= kRepeatMs;
    return want;
}

// Takes what was sent rather than what was asked for, so a record left out of a packet is not
// blocked for the next second.
void note_multicast(mdnsd_s &m, const Wanted &sent, int64_t now) {
    for (int unit : {kAirplay, kRaop}) {
        if (sent.service[unit]) m.last_multicast[unit] = now;
    }
    if (sent.address) m.last_multicast[kAddress] = now;
}

// Decides whether a new record may bypass the rate limit. The strcmp calls need terminated names,
// which mdnsd_set_services ensures beforehand. The lengths are already known to be equal when
// memcmp runs, so clamping one covers both, and bytes past the length do not count as a change.
bool same_service(const mdnsd_service &a, const mdnsd_service &b) {
    return std::strcmp(a.type, b.type) == 0 && std::strcmp(a.instance, b.instance) == 0 &&
           a.port == b.port && a.txt_length == b.txt_length && a.published == b.published &&
           std::memcmp(a.txt, b.txt, static_cast<size_t>(std::clamp(a.txt_length, 0, 512))) == 0;
}

bool is_loopback(const sockaddr_in &source) {
    return (ntohl(source.sin_addr.s_addr) >> 24) == 127;
}

bool on_subnet(const mdnsd_s &m, const sockaddr_in &source) {
    if (is_zero(m.address)) return false;  // no chosen interface, no subnet
    uint32_t mask = 0, own = 0;
    std::memcpy(&mask, m.netmask.data(), 4);
    std::memcpy(&own, m.address.data(), 4);
    return (source.sin_addr.s_addr & mask) == (own & mask);
}

// Under the lock.
void handle_locked(mdnsd_s &m, std::span<const uint8_t> bytes, const sockaddr_in &source) {
    // The size test has to come before the read of byte 2. Twelve bytes is the DNS header, and the
    // top bit of byte 2 marks a response, so other responders' answers and this one's own
    // looped-back packets are dropped before parsing.
    if (!m.running || bytes.size() < 12 || (bytes[2] & 0x80) != 0) return;
    if (source.sin_family != AF_INET || (!on_subnet(m, source) && !is_loopback(source))) return;
    const auto query = dns::parse_message(bytes);
    if (!query || query->is_response()) return;

    Wanted want;
    bool unicast = false;
    for (const auto &q : query->questions) {
        const bool any = q.type == dns::kTypeAny;
        bool matched = false;
        // Enumeration asks which service types exist, so on its own it does not request the A
        // record.
        if (dns::names_equal(q.name, kEnumeration) && (any || q.type == dns::kTypePtr)) {
            for (int unit : {kAirplay, kRaop}) {
                if (service_of(m, unit).published) {
                    want.service[unit] = true;
                    matched = true;
                }
            }
        }
        for (int unit : {kAirplay, kRaop}) {
            const mdnsd_service &s = service_of(m, unit);
            if (!s.published) continue;
            const bool by_type = dns::names_equal(q.name, s.type) && (any || q.type == dns::kTypePtr);
            const bool by_instance =
                dns::names_equal(q.name, s.instance) &&
                (any || q.type == dns::kTypeTxt || q.type == dns::kTypeSrv);
            if (by_type || by_instance) {
                want.service[unit] = true;
                want.address = true;
                matched = true;
            }
        }
        if (dns::names_equal(q.name, m.host) &&
            (any || q.type == dns::kTypeA || q.type == dns::kTypeAaaa)) {
            want.address = true;
            matched = true;
        }
        // The unicast flag counts only on a question that matched something here; on an unrelated
        // question in the same packet it has no effect.
        unicast = unicast || (matched && q.unicast_response);
    }
    if (!want.any()) return;

    const int64_t now = now_ms(m);
    // Only the multicast copy is limited. The direct reply below uses the full `want`, so a
    // querier that asks 200 ms after another one still gets its answer, and that reply does not
    // touch the multicast times.
    const Wanted multicast = rate_limited(m, want, now);
    if (multicast.any()) {
        note_multicast(m, send_answers(m, multicast, kAnswerTtl, group_address(), Echo{}), now);
    }
    const bool legacy = ntohs(source.sin_port) != kMdnsPort;
    if (unicast || legacy) {
        // The echo points into `query`, which outlives the call.
        const Echo echo = legacy ? Echo{query->id, &query->questions} : Echo{};
        send_answers(m, want, kAnswerTtl, source, echo);
    }
}

// The descriptors are passed by value because mdnsd_stop sets the members to -1 before it joins
// this thread.
void receive_loop(mdnsd_s *m, int fd, int wake_fd) {
    std::vector<uint8_t> buffer(kReceiveSize);
    for (;;) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, kPollMs);
        // An interrupted poll leaves both revents at 0, so it falls through to the `running` check
        // and then polls again.
        if (n < 0 && errno != EINTR) return;
        if ((fds[0].revents & POLLIN) != 0) return;
        {
            std::lock_guard guard(m->lock);
            if (!m->running) return;
        }
        // POLLERR also leads to recvmsg, which fetches and clears the pending socket error;
        // skipping it would make poll return at once again and again.
        if (n <= 0 || (fds[1].revents & (POLLIN | POLLERR)) == 0) continue;
        // The batch is bounded so that a steady flood cannot keep the loop away from poll, where
        // the wake descriptor is checked.
        for (int i = 0; i < kReceiveBatch; ++i) {
            sockaddr_in source{};
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_name = &source;
            msg.msg_namelen = sizeof source;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t size = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (size < 0) {
                if (errno == EINTR) continue;
                break;  // drained, or an error the next poll reports again
            }
            if ((msg.msg_flags & MSG_TRUNC) != 0) continue;  // over 1500 bytes: ignored
            // The lock was free since the last check, so a stop may have happened in between and
            // `running` is read again.
            std::lock_guard guard(m->lock);
            if (!m->running) return;
            try {
                handle_locked(*m, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(size)),
                              source);
            } catch (...) {
                // Out of memory while answering: this datagram goes unanswered.
            }
        }
    }
}

// The socket of the responder, or the negated errno of the step that failed.
int open_socket(const std::array<uint8_t, 4> &address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    auto fail = [fd]() {
        // Saved before close, which may overwrite errno. The fallback keeps the result negative,
        // as the caller tells failure from a descriptor by its sign.
        const int error = errno != 0 ? errno : EINVAL;
        ::close(fd);
        return -error;
    };
    const int one = 1, zero = 0, ttl = 255;
    in_addr local{};
    std::memcpy(&local, address.data(), 4);
    // SO_REUSEADDR has to be set before bind, or binding fails while another socket holds the
    // port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) {
        return fail();
    }
    // Without a chosen address the kernel picks the outgoing interface.
    if (!is_zero(address) &&
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
        return fail();
    }
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = htons(kMdnsPort);
    bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&bind_to), sizeof bind_to) != 0) {
        return fail();
    }
    ip_mreqn group{};
    ::inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
    bool joined = false;
    if (!is_zero(address)) {
        group.imr_address = local;
        joined = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
    // Also reached when joining on the chosen address failed, so that alone does not fail the
    // start.
    if (!joined) {
        group.imr_address.s_addr = htonl(INADDR_ANY);
        joined = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
    if (!joined) {
        // Without routes the kernel finds no interface for "any": take loopback,
        // so at least this computer's own queriers reach the responder.
        group.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
        joined = group.imr_ifindex != 0 &&
                 ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
    if (!joined) return fail();
    // Only the groups joined here: avahi-daemon's memberships on other
    // interfaces must not feed this socket.
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    return fd;
}

}  // namespace

std::optional<mdnsd_interface> mdnsd_choose_interface(
    const std::vector<velvane::Ipv4Adapter> &adapters) {
    // Pointers into `adapters` are sorted instead of copies; equal indexes keep their listing
    // order.
    std::vector<const velvane::Ipv4Adapter *> ordered;
    for (const auto &a : adapters) ordered.push_back(&a);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](auto *x, auto *y) { return x->index < y->index; });
    for (const auto *a : ordered) {
        if (!a->up || a->loopback || !a->has_gateway) continue;
        bool virtual_name = false;
        for (auto word : kVirtualWords) {
            // Matches anywhere in the name and is case-sensitive.
            virtual_name = virtual_name || a->name.find(word) != std::string::npos;
        }
        if (virtual_name) continue;
        for (const auto &address : a->addresses) {
            // An adapter whose addresses are all zero yields nothing here, and the search moves on
            // to the next adapter.
            if (!is_zero(address.address)) return mdnsd_interface{address.address, address.netmask};
        }
    }
    return std::nullopt;
}

void mdnsd_start_offline(mdnsd *m, const mdnsd_interface &interface, mdnsd_sink sink) {
    if (m == nullptr) return;
    // Called before taking the lock, since mdnsd_stop locks it too. A real responder is thereby
    // shut down first.
    mdnsd_stop(m);
    std::lock_guard guard(m->lock);
    m->offline = true;
    m->sink = std::move(sink);
    m->address = interface.address;
    m->netmask = interface.netmask;
    for (auto &t : m->last_multicast) t = kNever;
    m->running = true;
}

void mdnsd_handle_datagram(mdnsd *m, std::span<const uint8_t> bytes, const sockaddr_in &source) {
    if (m == nullptr) return;
    if (bytes.size() > kReceiveSize) return;  // as the thread drops a truncated datagram
    try {
        std::lock_guard guard(m->lock);
        handle_locked(*m, bytes, source);
    } catch (...) {
    }
}

void mdnsd_set_clock(mdnsd *m, std::function<int64_t()> clock) {
    if (m == nullptr) return;
    std::lock_guard guard(m->lock);
    // The clock is later called with the lock held, so it must not call back into the responder.
    m->clock = std::move(clock);
}

std::array<uint8_t, 4> mdnsd_address(mdnsd *m) {
    if (m == nullptr) return {};
    std::lock_guard guard(m->lock);
    return m->address;
}

bool mdnsd_running(mdnsd *m) {
    if (m == nullptr) return false;
    std::lock_guard guard(m->lock);
    return m->running;
}

extern "C" {

mdnsd *mdnsd_new(const char *host_name) {
    if (host_name == nullptr || host_name[0] == '\0' ||
        std::strlen(host_name) >= MDNSD_NAME_SIZE) {
        return nullptr;
    }
    try {
        auto *m = new mdnsd_s;
        m->host = host_name;
        return m;
    } catch (...) {
        return nullptr;
    }
}

void mdnsd_free(mdnsd *m) {
    if (m == nullptr) return;
    // Has to come first: destroying a std::thread that is still joinable terminates the program.
    mdnsd_stop(m);
    delete m;
}

int mdnsd_start(mdnsd *m) {
    if (m == nullptr) return -1;
    try {
        // Held for the whole start, so two concurrent calls cannot both open a socket; the second
        // one finds `running` set and returns 0.
        std::lock_guard guard(m->lock);
        if (m->running) return 0;
        std::optional<mdnsd_interface> chosen;
        try {
            chosen = mdnsd_choose_interface(velvane::list_ipv4_adapters());
        } catch (const std::runtime_error &) {
            // No listing: no interface, as on a computer without a network.
        }
        m->address = chosen ? chosen->address : std::array<uint8_t, 4>{};
        m->netmask = chosen ? chosen->netmask : std::array<uint8_t, 4>{};
        // Follows the choice of interface because the multicast interface and the group membership
        // depend on the address.
        const int fd = open_socket(m->address);
        if (fd < 0) return fd;
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            ::close(fd);
            return -1;
        }
        m->fd = fd;
        m->wake_fd = wake_fd;
        m->offline = false;
        for (auto &t : m->last_multicast) t = kNever;
        // Set before the thread is created, because receive_loop ends as soon as it reads false.
        m->running = true;
        try {
            m->thread = std::thread(receive_loop, m, fd, wake_fd);
        } catch (...) {
            // Undoes the state set above, so a later start begins afresh and send_packet finds no
            // closed descriptor.
            m->running = false;
            m->fd = m->wake_fd = -1;
            ::close(fd);
            ::close(wake_fd);
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

void mdnsd_stop(mdnsd *m) {
    if (m == nullptr) return;
    int fd = -1, wake_fd = -1;
    std::thread thread;
    {
        std::lock_guard guard(m->lock);
        if (!m->running) return;
        m->running = false;
        // Moves the descriptors out so that from here on the members read -1, while the locals
        // keep them open until the thread has ended.
        std::swap(fd, m->fd);
        std::swap(wake_fd, m->wake_fd);
        // Joined further down, outside the lock: the thread takes the lock itself, and joining
        // while holding it would deadlock.
        thread.swap(m->thread);
        m->sink = nullptr;
    }
    // Linux does not wake a poll on a descriptor another thread closes, and
    // the number may be reused at once: wake, join, and only then close.
    if (wake_fd >= 0) {
        // An eventfd accepts only 8-byte writes, hence the uint64_t.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
}

void mdnsd_set_services(mdnsd *m, const mdnsd_service *airplay, const mdnsd_service *raop) {
    if (m == nullptr) return;
    std::lock_guard guard(m->lock);
    auto take = [m](mdnsd_service &slot, const mdnsd_service *given, int unit) {
        // Starts zeroed, so a null argument leaves an empty record with `published` 0.
        mdnsd_service next{};
        if (given != nullptr) {
            next = *given;
            next.type[MDNSD_NAME_SIZE - 1] = '\0';
            next.instance[MDNSD_NAME_SIZE - 1] = '\0';
        }
        // An unchanged record keeps its time, so setting the same services again does not allow a
        // second multicast within the second. The address time is not reset by either service.
        if (!same_service(next, slot)) m->last_multicast[unit] = kNever;
        slot = next;
    };
    take(m->airplay, airplay, kAirplay);
    take(m->raop, raop, kRaop);
}

void mdnsd_announce(mdnsd *m, uint32_t ttl) {
    if (m == nullptr) return;
    try {
        std::lock_guard guard(m->lock);
        if (!m->running) return;
        const int64_t now = now_ms(*m);
        Wanted want;
        want.service[kAirplay] = want.service[kRaop] = want.address = true;
        const Wanted sent = send_answers(*m, rate_limited(*m, want, now), ttl, group_address(), {});
        // A TTL of 0 is not noted, so a live announcement right after it is not held back.
        if (ttl != 0) note_multicast(*m, sent, now);
    } catch (...) {
    }
}

void mdnsd_goodbye(mdnsd *m, const mdnsd_service *service) {
    if (m == nullptr || service == nullptr) return;
    try {
        std::lock_guard guard(m->lock);
        if (!m->running) return;
        // Works from the caller's copy and ignores its `published` flag, so the goodbye can still
        // be sent after the slot has been cleared.
        mdnsd_service s = *service;
        s.type[MDNSD_NAME_SIZE - 1] = '\0';
        s.instance[MDNSD_NAME_SIZE - 1] = '\0';
        std::vector<dns::Record> records;
        add_service_records(*m, s, 0, records);
        if (auto bytes = encode(std::move(records), Echo{})) send_packet(*m, *bytes, group_address());
        for (int unit : {kAirplay, kRaop}) {
            // A slot already cleared has an empty type and does not match, but mdnsd_set_services
            // reset its time when the record changed.
            if (dns::names_equal(service_of(*m, unit).type, s.type)) {
                m->last_multicast[unit] = kNever;
            }
        }
    } catch (...) {
    }
}

}  // extern "C"
