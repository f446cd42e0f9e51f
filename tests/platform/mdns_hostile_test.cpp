/*
 * Floods a running mDNS responder and browser with hostile traffic, and checks that it stays
 * responsive, bounded and correct. The platform runs in namespace A, while PeerSocket sends
 * crafted datagrams from B and collects the multicast responses. What the platform reports arrives
 * through callbacks that fill an Inbox, on which the test waits with a time limit. Helpers build
 * the registration, the peer's announcements and the floods. In each test the Inbox is declared
 * before the platform and so outlives it, which matters because the callbacks hold a pointer to
 * the Inbox.
 */
#include "platform/mdns/mdns_platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"
#include "platform/dns/dns_message.hpp"

// Hostile datagrams sent from namespace B (192.0.2.2) to a real MdnsPlatform
// in namespace A (192.0.2.1) over the pair's veth.

namespace velvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velvane::testing::NetnsPair;

const char* kType = "_velvane._tcp.local";

MdnsInterface interface_a(const NetnsPair& pair) {
    MdnsInterface i;
    i.index = ::if_nametoindex(pair.interface_name(NetnsPair::A).c_str());
    i.address = {192, 0, 2, 1};
    i.netmask = {255, 255, 255, 0};
    return i;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A UDP socket on port 5353 inside namespace B, bound to `address` (any when
// empty), member of the mDNS group on B's veth. Made by a thread that entered
// B, so the platform's socket in A never shares it.
class PeerSocket {
public:
    PeerSocket(const NetnsPair& pair, const std::string& address = {}) {
        // setns moves only the calling thread, so a short-lived thread enters B and the test's own
        // thread stays in A. A socket belongs to the namespace it was created in, so fd_ can be
        // used from A afterwards. The join also keeps the captured references valid for as long as
        // the thread runs.
        std::thread maker([&] {
            const std::string path = "/run/netns/" + pair.name(NetnsPair::B);
            const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(ns, 0);
            ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
            ::close(ns);
            const auto index = ::if_nametoindex(pair.interface_name(NetnsPair::B).c_str());
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Set before bind, so that two sockets in B can share port 5353, as the listener and
            // the stranger do in the last test.
            const int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(5353);
            // The bound address becomes the source address of what is sent, which is how a peer
            // can pose as an off-link sender.
            if (!address.empty()) a.sin_addr.s_addr = inet_addr(address.c_str());
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ip_mreqn group{};
            group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
            group.imr_ifindex = static_cast<int>(index);
            // A socket bound to a unicast address would not be handed datagrams sent to the group,
            // so only the wildcard socket joins it.
            if (address.empty()) {
                EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group),
                          0);
            }
            EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group), 0);
            // Asks for 4 MiB, so that answers can queue up while the test is busy sending. The
            // kernel may grant less.
            const int big = 4 << 20;
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        });
        maker.join();
    }
    ~PeerSocket() { ::close(fd_); }

    void send(const std::vector<std::uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        to.sin_addr.s_addr = inet_addr("224.0.0.251");
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void send(const dns::Message& m) {
        auto bytes = dns::write_message(m, {9000, true});
        ASSERT_TRUE(bytes);
        send(*bytes);
    }

    // Every DNS response that arrives within the wait.
    std::vector<dns::Message> responses(std::chrono::milliseconds wait) {
        std::vector<dns::Message> out;
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
            std::uint8_t buffer[9000];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            auto m = dns::parse_message(
                std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            if (m && m->is_response()) out.push_back(std::move(*m));
        }
    }

private:
    int fd_ = -1;
};

// Collects what the callbacks report. The mutex guards the three lists, and each callback appends
// under it and then wakes the waiter. Nothing is ever removed, so tests count entries from the
// start: the second resolve is awaited as a size of 2.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DnsSdBrowseRecord> browsed;
    std::vector<std::pair<std::uint32_t, std::optional<DnsSdResolved>>> resolved;
    std::vector<std::uint32_t> registered;

    // Serves registration and withdrawal alike, so a test that does both sees two entries.
    RegisterCallback on_register() {
        return [this](std::uint32_t s, std::optional<DnsSdHandle>) {
            std::lock_guard lock(mutex);
            registered.push_back(s);
            changed.notify_all();
        };
    }
    BrowseCallback on_browse() {
        return [this](std::uint32_t, std::vector<DnsSdBrowseRecord> r) {
            std::lock_guard lock(mutex);
            browsed.insert(browsed.end(), r.begin(), r.end());
            changed.notify_all();
        };
    }
    ResolveCallback on_resolve() {
        return [this](std::uint32_t s, std::optional<DnsSdResolved> r) {
            std::lock_guard lock(mutex);
            resolved.emplace_back(s, std::move(r));
            changed.notify_all();
        };
    }
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(*this); });
    }
    // Finds the oldest record whose instance name contains the given part. A TTL of 0 means the
    // instance is gone, so removed selects between the records that end an instance and those that
    // show it. Labels must differ within a test, because older entries stay in the list.
    std::optional<DnsSdBrowseRecord> browsed_named(const std::string& part, bool removed,
                                                   std::chrono::milliseconds limit = 10s) {
        std::optional<DnsSdBrowseRecord> found;
        wait(
            [&](Inbox& in) {
                for (const auto& r : in.browsed) {
                    if (r.instance_name.find(part) != std::string::npos &&
                        (r.ttl == 0) == removed) {
                        found = r;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
};

DnsSdRegistration registration(const std::string& label) {
    DnsSdRegistration r;
    r.instance_name = label + "." + kType;
    r.host_name = "vlhost.local";
    r.ipv4 = {192, 0, 2, 1};
    r.port = 49628;
    r.txt = {{"id", "abcdef0123"}, {"v", "1"}};
    return r;
}

dns::Message response(std::vector<dns::Record> answers) {
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = std::move(answers);
    return m;
}

// What a peer announces for one instance at 192.0.2.2.
dns::Message announcement(const std::string& label, std::uint16_t port, std::uint32_t ptr_ttl) {
    const std::string instance = label + "." + kType;
    const std::string host = label + "-host.local";
    return response({
        {kType, dns::kTypePtr, dns::kClassIn, false, ptr_ttl, dns::PtrData{instance}},
        {instance, dns::kTypeSrv, dns::kClassIn, true, 120, dns::SrvData{0, 0, port, host}},
        {instance, dns::kTypeTxt, dns::kClassIn, true, 4500, dns::TxtData{{"v=1"}}},
        {host, dns::kTypeA, dns::kClassIn, true, 120, dns::AData{{192, 0, 2, 2}}},
    });
}

// 550 distinct A records of one name, every one with the cache-flush bit:
// about 8.8 KB.
std::vector<std::uint8_t> cache_flush_flood() {
    std::vector<dns::Record> records;
    for (int i = 0; i < 550; ++i) {
        records.push_back({"flood.local", dns::kTypeA, dns::kClassIn, true, 120,
                           dns::AData{{10, 1, static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i & 0xff)}}});
    }
    auto bytes = dns::write_message(response(std::move(records)), {9000, true});
    EXPECT_TRUE(bytes);
    EXPECT_GT(bytes->size(), 8000u);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// PTR records of `count` distinct made-up instances, 200 per datagram.
void send_ptr_flood(PeerSocket& peer, int first, int count) {
    for (int base = first; base < first + count; base += 200) {
        std::vector<dns::Record> records;
        for (int i = base; i < std::min(base + 200, first + count); ++i) {
            // Uses the largest TTL there is, so the records do not make room by expiring during
            // the test.
            records.push_back({kType, dns::kTypePtr, dns::kClassIn, false, 0xFFFFFFFFu,
                               dns::PtrData{"flood-" + std::to_string(i) + "." + kType}});
        }
        peer.send(response(std::move(records)));
        std::this_thread::sleep_for(2ms);
    }
}

dns::Message ptr_query() {
    dns::Message q;
    q.questions.push_back({kType, dns::kTypePtr, dns::kClassIn, false});
    return q;
}

// Responses that answer our PTR with the instance (announcements carry no
// additional records, answers to a PTR query do).
int answers_for(const std::vector<dns::Message>& responses, const std::string& instance) {
    int n = 0;
    for (const auto& m : responses) {
        if (m.additionals.empty()) continue;
        for (const auto& r : m.answers) {
            if (r.type == dns::kTypePtr &&
                dns::names_equal(std::get<dns::PtrData>(r.data).target, instance)) {
                ++n;
                break;
            }
        }
    }
    return n;
}

template <class Step>
void in_pair(Step step) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    EXPECT_EQ(pair.run_in(NetnsPair::A, [&] { step(pair); }), 0);
}

// Measures four things under load: a resolve with its cancel, the answer to a PTR query, the
// withdrawal and the destruction. The limits of 2 seconds are loose on purpose of telling a stall
// from normal delay, not of measuring speed.
TEST(MdnsHostile, CacheFlushFloodLeavesCallsQueriesAndTeardownFast) {
    in_pair([](const NetnsPair& pair) {
        const auto iface = interface_a(pair);
        PeerSocket peer(pair);
        Inbox inbox;
        auto platform = std::make_unique<MdnsPlatform>(iface);
        const auto reg = registration("Velvane-hostile-00000001");
        const auto started = platform->start_register(reg, iface.index, inbox.on_register());
        ASSERT_EQ(started.status, kDnsSdPending);
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return !in.registered.empty(); }));
        ASSERT_TRUE(platform->start_browse(kType, iface.index, inbox.on_browse()).status ==
                    kDnsSdPending);
        std::this_thread::sleep_for(1200ms);  // past the announcements

        const auto flood = cache_flush_flood();
        std::atomic<bool> flooding{true};
        std::thread sender([&] {
            const auto until = Clock::now() + 5s;
            // The next send is reckoned from the schedule and not from the current time, so a slow
            // send does not lower the rate. Over five seconds this makes about 500 datagrams of
            // 550 records.
            auto next = Clock::now();
            while (Clock::now() < until && flooding) {
                peer.send(flood);
                next += 10ms;  // 100 per second
                std::this_thread::sleep_until(next);
            }
            flooding = false;
        });
        // Gives the flood a head start, so that the calls below are timed with the load already
        // present.
        std::this_thread::sleep_for(1s);

        auto t = Clock::now();
        const auto resolve = platform->start_resolve("nobody." + std::string(kType), iface.index,
                                                     inbox.on_resolve());
        platform->cancel(resolve.handle);
        const double call_ms = ms_since(t);

        // The sender's own socket sees our answer to its query.
        peer.responses(0ms);
        t = Clock::now();
        peer.send(ptr_query());
        // Stays at -1 when no answer comes within 3 seconds, hence the check for at least 0
        // further down. Each pass listens for 100 ms before counting, so the figure is only that
        // fine.
        double answer_ms = -1;
        while (ms_since(t) < 3000 && answer_ms < 0) {
            if (answers_for(peer.responses(100ms), reg.instance_name) > 0) answer_ms = ms_since(t);
        }

        t = Clock::now();
        ASSERT_EQ(platform->start_deregister(started.handle, inbox.on_register()), kDnsSdPending);
        // The first entry came from the registration, so the second one is the withdrawal.
        const bool withdrawn = inbox.wait([](Inbox& in) { return in.registered.size() == 2; }, 5s);
        const double deregister_ms = ms_since(t);

        t = Clock::now();
        // Destroyed before the sender is joined, so that teardown is timed while datagrams can
        // still be coming in.
        platform.reset();
        const double destroy_ms = ms_since(t);
        sender.join();
        std::printf("cache-flush flood: call %.0f ms, PTR answer %.0f ms, withdrawal %.0f ms, "
                    "destruction %.0f ms\n",
                    call_ms, answer_ms, deregister_ms, destroy_ms);
        EXPECT_LT(call_ms, 2000);
        EXPECT_GE(answer_ms, 0) << "a PTR query during the flood is answered";
        EXPECT_LT(answer_ms, 2000);
        EXPECT_TRUE(withdrawn);
        EXPECT_LT(deregister_ms, 2000);
        EXPECT_LT(destroy_ms, 2000);
    });
}

TEST(MdnsHostile, ExtremeTtlsAreCutOrEndTheRecord) {
    struct Case {
        const char* label;
        std::uint32_t ttl;
        std::uint32_t browsed_at_most;  // 0: reported as gone
    };
    // The two largest values have the top bit set and would be negative as signed 32-bit numbers.
    // All TTLs above 4500 must be reported as 4500 or less, and 120 must not be raised.
    const Case cases[] = {
        {"ttl-max", 0xFFFFFFFFu, 4500},
        {"ttl-large", 0x80000000u, 4500},
        {"ttl-day", 86400, 4500},
        {"ttl-plain", 120, 120},
    };
    in_pair([&](const NetnsPair& pair) {
        const auto iface = interface_a(pair);
        PeerSocket peer(pair);
        Inbox inbox;
        MdnsPlatform platform(iface);
        ASSERT_EQ(platform.start_browse(kType, iface.index, inbox.on_browse()).status,
                  kDnsSdPending);
        for (const auto& c : cases) {
            peer.send(announcement(c.label, 1000, c.ttl));
            auto seen = inbox.browsed_named(c.label, false);
            ASSERT_TRUE(seen) << c.label;
            EXPECT_LE(seen->ttl, c.browsed_at_most) << c.label;
            EXPECT_GT(seen->ttl, 0u) << c.label;
        }
        // Let the timers run over the cut records (refresh schedule).
        std::this_thread::sleep_for(1500ms);
        // TTL 0 ends each of them.
        for (const auto& c : cases) {
            peer.send(announcement(c.label, 1000, 0));
            EXPECT_TRUE(inbox.browsed_named(c.label, true)) << c.label;
        }
    });
}

// Sends 10000 made-up instances of the browsed type, then one real announcement. The cache must
// hold at most 2048 records and still take in the newcomer. A second flood with new names then
// tests whether an instance that was resolved keeps its place.
TEST(MdnsHostile, TenThousandRecordsKeepTheCacheBoundedAndARealInstanceVisible) {
    in_pair([](const NetnsPair& pair) {
        const auto iface = interface_a(pair);
        PeerSocket peer(pair);
        Inbox inbox;
        MdnsPlatform platform(iface);
        ASSERT_EQ(platform.start_browse(kType, iface.index, inbox.on_browse()).status,
                  kDnsSdPending);
        send_ptr_flood(peer, 0, 10000);
        std::this_thread::sleep_for(500ms);
        const auto after_flood = platform.cached_records();
        std::printf("cache after 10000 records: %zu\n", after_flood);
        EXPECT_LE(after_flood, 2048u);

        peer.send(announcement("real-one", 4242, 4500));
        ASSERT_TRUE(inbox.browsed_named("real-one", false)) << "a flood does not blind a browse";
        const std::string instance = std::string("real-one.") + kType;
        platform.start_resolve(instance, iface.index, inbox.on_resolve());
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return !in.resolved.empty(); }));
        ASSERT_EQ(inbox.resolved[0].first, kDnsSdSuccess);
        // 4242 is the port in the SRV record of the announcement, so this shows that the answer
        // came from the real peer's data.
        EXPECT_EQ(inbox.resolved[0].second->port, 4242);

        // More flood after the resolve: the resolved instance stays.
        send_ptr_flood(peer, 10000, 10000);
        std::this_thread::sleep_for(500ms);
        EXPECT_LE(platform.cached_records(), 2048u);
        platform.start_resolve(instance, iface.index, inbox.on_resolve());
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return in.resolved.size() == 2; }));
        EXPECT_EQ(inbox.resolved[1].first, kDnsSdSuccess);
        // With a limit of zero this looks through what has been reported so far. An eviction would
        // show up as a record with TTL 0.
        EXPECT_FALSE(inbox.browsed_named("real-one", true, 0ms)) << "not evicted";
    });
}

// Does not use in_pair, because B needs its second address before the step starts. One socket
// sends from that off-link address, while the other listens and later sends from the link's own
// subnet.
TEST(MdnsHostile, QueriesFromOffLinkGetNoAnswerAndOnLinkOnesAreRateLimited) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    auto extra = velvane::testing::run_command({"ip", "-n", pair.name(NetnsPair::B), "addr", "add",
                                                "198.51.100.2/24", "dev",
                                                pair.interface_name(NetnsPair::B)});
    ASSERT_EQ(extra.status, 0) << extra.output;
    EXPECT_EQ(pair.run_in(NetnsPair::A,
                          [&] {
                              const auto iface = interface_a(pair);
                              PeerSocket listener(pair);
                              PeerSocket stranger(pair, "198.51.100.2");
                              Inbox inbox;
                              MdnsPlatform platform(iface);
                              const auto reg = registration("Velvane-amplify-00000002");
                              ASSERT_EQ(platform
                                            .start_register(reg, iface.index,
                                                            inbox.on_register())
                                            .status,
                                        kDnsSdPending);
                              ASSERT_TRUE(inbox.wait(
                                  [](Inbox& in) { return !in.registered.empty(); }));
                              std::this_thread::sleep_for(1500ms);  // past the announcements
                              (void)listener.responses(0ms);

                              const auto query = dns::write_message(ptr_query(), {9000, true});
                              ASSERT_TRUE(query);
                              for (int i = 0; i < 1000; ++i) stranger.send(*query);
                              // A count of 0 could also mean a deaf listener. The on-link half
                              // rules that out, since the same socket must hear at least one
                              // answer there.
                              const int off_link =
                                  answers_for(listener.responses(1500ms), reg.instance_name);

                              const auto start = Clock::now();
                              for (int i = 0; i < 1000; ++i) {
                                  listener.send(*query);
                                  // Paces the queries to one per millisecond against a fixed
                                  // start, so the last is sent about 999 ms in.
                                  std::this_thread::sleep_until(start + i * 1ms);
                              }
                              // Listens until 1200 ms after the start, roughly 200 ms past the
                              // last query. One answer per second leaves room for two in that
                              // window, for example at 0 and at 1000 ms, which is where the upper
                              // limit comes from.
                              const auto rest = std::chrono::duration_cast<
                                  std::chrono::milliseconds>(start + 1200ms - Clock::now());
                              const int on_link =
                                  answers_for(listener.responses(rest), reg.instance_name);
                              std::printf("answers: %d to 1000 off-link queries, %d to 1000 "
                                          "on-link queries in 1 s\n",
                                          off_link, on_link);
                              EXPECT_EQ(off_link, 0);
                              EXPECT_GE(on_link, 1) << "still answered";
                              EXPECT_LE(on_link, 2) << "at most once per record and second";
                          }),
              0);
}

}  // namespace
}  // namespace velvane::platform
