/*
 * Registers, browses and resolves services over real multicast sockets inside throwaway network
 * namespaces and checks what arrives on both ends. The counterpart is either a zeroconf script run
 * as a child process, which prints JSON lines, or a raw UDP socket that writes and parses DNS
 * messages itself. Platform completions are stored in an Inbox under its mutex, and the test
 * thread waits on its condition variable before reading them. Test bodies run inside the namespace
 * as a callable whose status must be 0 for the outer test to pass.
 */
#include "platform/mdns/mdns_platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"
#include "platform/dns/dns_message.hpp"

// Every step that creates an MdnsPlatform runs inside a namespace pair made
// by the test: our side in A (192.0.2.1), python3-zeroconf in B (192.0.2.2).

namespace velvane::platform {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using velvane::testing::NetnsPair;
using velvane::testing::Process;

// Has no trailing dot, the form our own calls and DNS messages use. The zeroconf script is handed
// the same name with a dot appended, so the two spellings must not be mixed.
const char* kType = "_velvane._tcp.local";

// Falls back to the current directory when VL_SOURCE_DIR is unset, so the tests must then be
// started from the source root.
std::string peer_script() {
    const char* root = std::getenv("VL_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/peers/zeroconf_peer.py";
}

// if_nametoindex searches the network namespace of the calling thread and gives 0 for a name it
// does not find, so call this from inside run_in for side A.
MdnsInterface interface_a(const NetnsPair& pair) {
    MdnsInterface i;
    i.index = ::if_nametoindex(pair.interface_name(NetnsPair::A).c_str());
    i.address = {192, 0, 2, 1};
    i.netmask = {255, 255, 255, 0};
    return i;
}

// The fixed arguments come first and the test's own are appended. The process has only been
// started on return, so a test that depends on its service or browse must first wait for its
// "ready" line.
std::unique_ptr<Process> start_peer(const NetnsPair& pair, std::vector<std::string> args) {
    std::vector<std::string> argv = {velvane::testing::debian_python3(), peer_script(), "--address",
                                     "192.0.2.2"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(velvane::testing::ProcessOptions{
        pair.command(NetnsPair::B, argv), {}, std::filesystem::temp_directory_path(), "zeroconf"});
    return p;
}

// The first JSON line of the peer that satisfies `match`, within the wait.
std::optional<Json> wait_json(Process& p, const std::function<bool(const Json&)>& match,
                              std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Scans before looking at the clock, so even a zero wait gets one pass.
    do {
        // Each pass starts again at the front of lines(), so an event still listed there counts
        // even if it was printed before this call. Two calls with the same filter can therefore
        // return the same line.
        for (const auto& line : p.lines()) {
            if (line.empty() || line[0] != '{') continue;
            // The last argument turns exceptions off: a line that does not parse yields a
            // discarded value and is passed over, and the next pass tries it again.
            auto j = Json::parse(line, nullptr, false);
            if (!j.is_discarded() && match(j)) return j;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// Captures copies because the lambda outlives the arguments. A missing name reads as "", and
// find("") succeeds at 0, so {"event":"unregistered"} matches event_is("unregistered"). The
// value() calls need a JSON object, which the '{' check in wait_json ensures.
auto event_is(const std::string& event, const std::string& name_part = "") {
    return [event, name_part](const Json& j) {
        return j.value("event", "") == event &&
               j.value("name", "").find(name_part) != std::string::npos;
    };
}

// Completions collected for the test thread.
struct Inbox {
    // Guards the vectors below. The callbacks append while holding it, and wait() runs its
    // predicate while holding it.
    std::mutex mutex;
    std::condition_variable changed;
    // Takes the completions of start_register and of start_deregister, so a registration followed
    // by its withdrawal leaves two entries.
    std::vector<std::pair<std::uint32_t, std::optional<DnsSdHandle>>> registered;
    // Holds the records of all browse completions in one flat list, while browse_statuses gets one
    // entry per completion. The two do not line up by index, and a completion without records
    // still leaves its status.
    std::vector<DnsSdBrowseRecord> browsed;
    std::vector<std::uint32_t> browse_statuses;
    std::vector<std::pair<std::uint32_t, std::optional<DnsSdResolved>>> resolved;

    // The returned callback keeps a plain pointer to this Inbox, so the Inbox must live until the
    // last completion has run. The same holds for on_browse and on_resolve.
    RegisterCallback on_register() {
        return [this](std::uint32_t s, std::optional<DnsSdHandle> h) {
            std::lock_guard lock(mutex);
            registered.emplace_back(s, h);
            changed.notify_all();
        };
    }
    BrowseCallback on_browse() {
        return [this](std::uint32_t s, std::vector<DnsSdBrowseRecord> r) {
            std::lock_guard lock(mutex);
            browse_statuses.push_back(s);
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
    // Tests the predicate before sleeping, so a completion that came earlier is not missed, and
    // returns false once the limit passes. The predicate runs with the mutex held and must not
    // call wait() or browsed_with(), which would lock it a second time.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(*this); });
    }
    // TTL 0 marks a removal: a record with TTL 4500 matches removed == false, one with TTL 0
    // matches removed == true. Records stay in the list, so an instance that has since gone still
    // matches as seen.
    bool browsed_with(const std::string& part, bool removed) {
        return wait([&](Inbox& in) {
            return std::any_of(in.browsed.begin(), in.browsed.end(),
                               [&](const DnsSdBrowseRecord& r) {
                                   return r.instance_name.find(part) != std::string::npos &&
                                          (r.ttl == 0) == removed;
                               });
        });
    }
};

// Builds the full instance name from the label, so "ok" becomes "ok._velvane._tcp.local". Host
// name and address are the same for each registration, which means that two platforms in one test
// announce the same host.
DnsSdRegistration registration(const std::string& label, std::uint16_t port) {
    DnsSdRegistration r;
    r.instance_name = label + "." + kType;
    r.host_name = "vlhost.local";
    r.ipv4 = {192, 0, 2, 1};
    r.port = port;
    // The order matters: the zeroconf test compares the received TXT data byte for byte with
    // hex_txt of this list.
    r.txt = {{"id", "abcdef0123"},
             {"name", "Living room"},
             {"probe", "40001"},
             {"role", "dst"},
             {"v", "1"}};
    return r;
}

// Writes the TXT data as it travels in DNS: one length byte, then "key=value", for each entry in
// turn. For {"v","1"} the item is "v=1", 3 bytes long, which gives "03763d31".
std::string hex_txt(const DnsSdTxt& txt) {
    std::string out;
    // Room for two hex digits and the terminator, enough for one byte. The longest item in
    // registration(), "name=Living room", has 16 bytes and gets the length "10".
    char buf[3];
    for (const auto& [k, v] : txt) {
        const std::string item = k + "=" + v;
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(item.size()));
        out += buf;
        // Unsigned on purpose: a plain char of 0x80 or more could be negative and would print as
        // more than two digits.
        for (unsigned char c : item) {
            std::snprintf(buf, sizeof buf, "%02x", c);
            out += buf;
        }
    }
    return out;
}

// Follows one registration as another implementation sees it: announced, read back, withdrawn. The
// peer browses and reports ready before our platform exists, so neither the announcement nor the
// goodbye can come before it listens.
TEST(MdnsInterop, ZeroconfResolvesOurRegistrationAndSeesItsWithdrawal) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    // A failed ASSERT returns from this lambda and not from the TEST, so the check of status after
    // it is what judges the body.
    const int status = pair.run_in(NetnsPair::A, [&] {
        auto zc = start_peer(pair, {"--browse", std::string(kType) + "."});
        ASSERT_TRUE(zc->wait_for_line("\"ready\""));
        Inbox inbox;
        MdnsPlatform platform(interface_a(pair));
        ASSERT_EQ(platform.setup_status(), 0u);
        const auto reg = registration("Velvane-abcdef01-0a1b2c3d", 49628);
        // The call returns just pending and a handle. The outcome comes later through the
        // callback, which must carry the same handle so that a caller can match the two.
        auto started = platform.start_register(reg, interface_a(pair).index, inbox.on_register());
        ASSERT_EQ(started.status, kDnsSdPending);
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return !in.registered.empty(); }));
        ASSERT_EQ(inbox.registered[0].first, 0u);
        ASSERT_EQ(inbox.registered[0].second, started.handle);

        auto added = wait_json(*zc, event_is("added", "Velvane-abcdef01-0a1b2c3d"));
        ASSERT_TRUE(added) << zc->output();
        EXPECT_EQ((*added)["name"], "Velvane-abcdef01-0a1b2c3d._velvane._tcp.local.");
        EXPECT_EQ((*added)["port"], 49628);
        EXPECT_EQ((*added)["addresses"], Json::array({"192.0.2.1"}));
        EXPECT_EQ((*added)["txt_hex"], hex_txt(reg.txt)) << "TXT byte for byte, in order";

        // Withdrawal: zeroconf reports the removal promptly.
        ASSERT_EQ(platform.start_deregister(started.handle, inbox.on_register()), kDnsSdPending);
        // The withdrawal reports into the same list, so the second entry is its completion.
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return in.registered.size() == 2; }));
        // The 2 s limit is what tests promptness. A PTR lives for 4500 s, so a peer that merely
        // let it expire would report far too late.
        EXPECT_TRUE(wait_json(*zc, event_is("removed", "Velvane-abcdef01"), 2s)) << zc->output();
        // Cancelling a finished or unknown operation is harmless.
        platform.cancel(started.handle);
        platform.cancel(987654);
    });
    EXPECT_EQ(status, 0);
}

// The roles are swapped: zeroconf owns the service, and our side browses for it, resolves it, sees
// it leave and cancels.
TEST(MdnsInterop, OurBrowseAndResolveReportZeroconfsInstance) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [&] {
        auto zc = start_peer(pair, {"--register", "zc-one", "--port", "4711", "--txt", "id=zc1",
                                    "--txt", "name=Zero conf", "--txt", "v=1", "--txt", "flag"});
        ASSERT_TRUE(zc->wait_for_line("\"ready\""));
        Inbox inbox;
        MdnsPlatform platform(interface_a(pair));
        const auto index = interface_a(pair).index;
        EXPECT_EQ(platform.start_browse(kType, index + 1, inbox.on_browse()).status,
                  kDnsSdInvalidParameter)
            << "bound to its interface";
        const auto browse = platform.start_browse(kType, index, inbox.on_browse());
        ASSERT_EQ(browse.status, kDnsSdPending);
        ASSERT_TRUE(inbox.browsed_with("zc-one", false));
        EXPECT_EQ(inbox.browsed[0].instance_name, "zc-one._velvane._tcp.local");

        const auto resolve =
            platform.start_resolve("zc-one._velvane._tcp.local", index, inbox.on_resolve());
        ASSERT_EQ(resolve.status, kDnsSdPending);
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return !in.resolved.empty(); }));
        ASSERT_EQ(inbox.resolved[0].first, 0u);
        // The status of 0 is checked first because a failed resolve carries no value. The
        // reference points into the vector and is used just up to the next resolve, whose entry
        // may make the vector move its contents.
        const auto& r = *inbox.resolved[0].second;
        EXPECT_EQ(r.port, 4711);
        EXPECT_EQ(r.ipv4, (std::array<std::uint8_t, 4>{192, 0, 2, 2}));
        EXPECT_EQ(r.interface_index, index);
        // The order is kept, and the argument "flag", which has no "=", comes back as a key with
        // an empty value.
        EXPECT_EQ(r.txt,
                  (DnsSdTxt{{"id", "zc1"}, {"name", "Zero conf"}, {"v", "1"}, {"flag", ""}}));

        // A resolve of a name nobody answers ends with the time-out.
        platform.start_resolve("nobody._velvane._tcp.local", index, inbox.on_resolve());
        // The resolver's own time-out has to end within these 10 s. Its completion is the second
        // entry, after the successful resolve.
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return in.resolved.size() == 2; }, 10s));
        EXPECT_EQ(inbox.resolved[1].first, kDnsSdTimeout);
        EXPECT_FALSE(inbox.resolved[1].second);

        // zeroconf's goodbye reaches our browse as TTL 0.
        ::kill(zc->pid(), SIGUSR1);
        // SIGUSR1 makes the script withdraw its service. Waiting for its confirmation first tells
        // a peer that did not withdraw from a browse that missed the goodbye.
        ASSERT_TRUE(wait_json(*zc, event_is("unregistered")));
        EXPECT_TRUE(inbox.browsed_with("zc-one", true));

        // After cancel, exactly one more completion: 1223.
        platform.cancel(browse.handle);
        // There is no wait here, so cancel must have delivered the final completion by the time it
        // returns. The lock is taken by hand because the vector is read outside wait().
        std::lock_guard lock(inbox.mutex);
        EXPECT_EQ(inbox.browse_statuses.back(), kDnsSdCancelled);
    });
    EXPECT_EQ(status, 0);
}

// Two platforms bind the mDNS port on the same interface in A while zeroconf runs in B, and each
// party has to see the others' services.
TEST(MdnsInterop, TwoPlatformsAndZeroconfShareThePort) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [&] {
        auto zc = start_peer(pair, {"--register", "zc-two", "--port", "4712", "--txt", "v=1",
                                    "--browse", std::string(kType) + "."});
        ASSERT_TRUE(zc->wait_for_line("\"ready\""));
        const auto iface = interface_a(pair);
        Inbox first_inbox, second_inbox;
        MdnsPlatform first(iface), second(iface);
        ASSERT_EQ(first.setup_status(), 0u);
        ASSERT_EQ(second.setup_status(), 0u);
        // The instance names differ but the host name is the same, so both responders hold an
        // address record for vlhost.local without that counting as a conflict.
        auto r1 = registration("Velvane-first-00000001", 5001);
        auto r2 = registration("Velvane-second-00000002", 5002);
        ASSERT_EQ(first.start_register(r1, iface.index, first_inbox.on_register()).status,
                  kDnsSdPending);
        ASSERT_EQ(second.start_register(r2, iface.index, second_inbox.on_register()).status,
                  kDnsSdPending);
        ASSERT_EQ(first.start_browse(kType, iface.index, first_inbox.on_browse()).status,
                  kDnsSdPending);
        ASSERT_EQ(second.start_browse(kType, iface.index, second_inbox.on_browse()).status,
                  kDnsSdPending);
        // Six checks: both browsers must find the peer's service and both local ones, their own
        // included. The peer alone would not show that two platforms on one host hear each other.
        for (Inbox* inbox : {&first_inbox, &second_inbox}) {
            for (const char* name : {"zc-two", "Velvane-first", "Velvane-second"}) {
                EXPECT_TRUE(inbox->browsed_with(name, false)) << name;
            }
        }
        EXPECT_TRUE(wait_json(*zc, event_is("added", "Velvane-first"))) << zc->output();
        EXPECT_TRUE(wait_json(*zc, event_is("added", "Velvane-second"))) << zc->output();
    });
    EXPECT_EQ(status, 0);
}

TEST(MdnsInterop, LegacyQueriesGetUnicastRepliesOnlyOnLink) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    auto extra = velvane::testing::run_command({"ip", "-n", pair.name(NetnsPair::B), "addr", "add",
                                                "198.51.100.2/24", "dev",
                                                pair.interface_name(NetnsPair::B)});
    ASSERT_EQ(extra.status, 0) << extra.output;
    const int status = pair.run_in(NetnsPair::A, [&] {
        const auto iface = interface_a(pair);
        Inbox inbox;
        MdnsPlatform platform(iface);
        const auto reg = registration("Velvane-legacy-00000003", 5003);
        ASSERT_EQ(platform.start_register(reg, iface.index, inbox.on_register()).status,
                  kDnsSdPending);
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return !in.registered.empty(); }));

        auto on_link = start_peer(
            pair, {"--legacy-query", reg.instance_name, "--source", "192.0.2.2", "--qtype", "SRV"});
        // Accepts a timeout as well as a reply, so a missing answer ends the wait at once and
        // fails on the event name, not after the full 10 s.
        auto reply = wait_json(*on_link, [](const Json& j) {
            return j.value("event", "") == "reply" || j.value("event", "") == "timeout";
        });
        ASSERT_TRUE(reply) << on_link->output();
        ASSERT_EQ((*reply)["event"], "reply");
        // A legacy querier works like a plain DNS client: it recognises its reply by the repeated
        // ID and question, so both must be copied from the query.
        EXPECT_EQ((*reply)["id"], (*reply)["query_id"]);
        EXPECT_EQ((*reply)["question"], reg.instance_name);
        EXPECT_GE((*reply)["answers"].get<int>(), 1);
        EXPECT_EQ((*reply)["from"], "192.0.2.1");

        auto off_link = start_peer(pair, {"--legacy-query", reg.instance_name, "--source",
                                          "198.51.100.2", "--qtype", "SRV"});
        auto none = wait_json(*off_link, [](const Json& j) {
            return j.value("event", "") == "reply" || j.value("event", "") == "timeout";
        });
        ASSERT_TRUE(none) << off_link->output();
        // Waiting for an explicit timeout event shows that the script ran and sent its query.
        // Silence alone could also mean that it failed to start.
        EXPECT_EQ((*none)["event"], "timeout");
    });
    EXPECT_EQ(status, 0);
}

// A raw querier on port 5353 in namespace B (192.0.2.2); its socket is made
// by a thread that entered B, so the platform's socket in A cannot take its
// unicast replies. It tells multicast from unicast replies by their
// destination.
class Querier {
public:
    // setns moves just the calling thread, and a socket stays in the namespace it was made in. The
    // helper thread can therefore end after setup, while the test thread remains in A and still
    // sends and receives in B through fd_.
    explicit Querier(const NetnsPair& pair) {
        std::thread maker([&] {
            const std::string path = "/run/netns/" + pair.name(NetnsPair::B);
            const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(ns, 0);
            // Has to come before the index lookup and socket(), since both use the namespace the
            // thread is in at that moment.
            ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
            ::close(ns);
            const auto index = ::if_nametoindex(pair.interface_name(NetnsPair::B).c_str());
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Used for both options: SO_REUSEADDR allows sharing port 5353, and IP_PKTINFO makes
            // recvmsg deliver the destination address, without which answer() could not tell
            // unicast from multicast.
            const int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // The source port matters: a query from 5353 counts as coming from a full mDNS peer,
            // whereas one from another port would be handled as a legacy query and answered by
            // unicast.
            a.sin_port = htons(5353);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            // Names the interface by index for joining and for sending, so neither depends on the
            // routes in B.
            ip_mreqn group{};
            group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
            group.imr_ifindex = static_cast<int>(index);
            EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
            EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group), 0);
        });
        // Joining here makes sure that fd_ is set before the constructor returns.
        maker.join();
    }
    ~Querier() { ::close(fd_); }

    // Sends any message to the mDNS group, not just queries: the cache test uses it for
    // unsolicited announcements and goodbyes.
    void send(const dns::Message& query) {
        auto bytes = dns::write_message(query, {});
        ASSERT_TRUE(bytes);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        to.sin_addr.s_addr = inet_addr("224.0.0.251");
        ::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    struct Reply {
        dns::Message message;
        bool unicast = false;
    };
    // The next response that answers a query (it has additional records;
    // announcements carry everything as answers), within the wait.
    std::optional<Reply> answer(std::chrono::milliseconds wait) {
        // One deadline covers the whole call. Packets that are skipped below use up time without
        // extending it.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            std::uint8_t buffer[9000];
            // Aligned because the CMSG macros read it as cmsghdr structures, and sized for the one
            // in_pktinfo that the socket asks for.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            iovec iov{buffer, sizeof buffer};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, 0);
            if (n <= 0) continue;
            bool unicast = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    unicast = !IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
                }
            }
            auto m = dns::parse_message(
                std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
            // Our own multicast queries can loop back to this socket, and is_response() drops
            // them. The check for additionals drops announcements.
            if (!m || !m->is_response() || m->additionals.empty()) continue;
            return Reply{std::move(*m), unicast};
        }
    }

private:
    int fd_ = -1;
};

// Checks a reply record by record with a hand-made query, then known-answer suppression, then a
// question that asks for unicast. The same PTR query is reused so that just the known answer
// differs between the steps.
TEST(MdnsResponder, AnswersWithAdditionalsHonoursKnownAnswersAndUnicastQuestions) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [&] {
        const auto iface = interface_a(pair);
        Querier querier(pair);
        Inbox inbox;
        MdnsPlatform platform(iface);
        const auto reg = registration("Velvane-resp-00000004", 5004);
        ASSERT_EQ(platform.start_register(reg, iface.index, inbox.on_register()).status,
                  kDnsSdPending);
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return !in.registered.empty(); }));

        dns::Message ptr_query;
        // The last field asks for a unicast reply. It is false here, so the answer must come by
        // multicast, and true in the SRV question further down.
        ptr_query.questions.push_back({kType, dns::kTypePtr, dns::kClassIn, false});
        querier.send(ptr_query);
        auto reply = querier.answer(3s);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->unicast);
        ASSERT_EQ(reply->message.answers.size(), 1u);
        const auto& ptr = reply->message.answers[0];
        EXPECT_EQ(ptr.type, dns::kTypePtr);
        EXPECT_EQ(ptr.ttl, 4500u);
        EXPECT_FALSE(ptr.cache_flush);
        EXPECT_EQ(std::get<dns::PtrData>(ptr.data).target, reg.instance_name);
        // Keyed by type, so a size of 3 means three different types, which the checks below take
        // to be SRV, TXT and A. Two records of one type would count once.
        std::map<std::uint16_t, dns::Record> extra;
        for (const auto& r : reply->message.additionals) extra[r.type] = r;
        ASSERT_EQ(extra.size(), 3u);
        EXPECT_EQ(std::get<dns::SrvData>(extra[dns::kTypeSrv].data),
                  (dns::SrvData{0, 0, 5004, "vlhost.local"}));
        EXPECT_TRUE(extra[dns::kTypeSrv].cache_flush);
        EXPECT_EQ(extra[dns::kTypeSrv].ttl, 120u);
        EXPECT_TRUE(extra[dns::kTypeTxt].cache_flush);
        EXPECT_EQ(std::get<dns::AData>(extra[dns::kTypeA].data).address, reg.ipv4);
        EXPECT_FALSE(extra[dns::kTypeA].cache_flush) << "the host name may be shared";

        // The querier already holds the PTR with more than half its TTL left.
        dns::Message known = ptr_query;
        known.answers.push_back(ptr);
        querier.send(known);
        // answer() skips announcements, so a late one cannot pass for a repeated answer here.
        EXPECT_FALSE(querier.answer(500ms)) << "a known answer is not repeated";
        // Half of the 4500 s TTL is 2250 s. The copy sent before claimed the full 4500 and
        // silenced the responder; 2000 is below half, so the record is due again.
        known.answers[0].ttl = 2000;
        querier.send(known);
        EXPECT_TRUE(querier.answer(3s)) << "less than half its TTL left: answered";

        // A question asking for a unicast reply gets one (and the multicast).
        dns::Message qu;
        qu.questions.push_back({reg.instance_name, dns::kTypeSrv, dns::kClassIn, true});
        querier.send(qu);
        bool got_unicast = false;
        // The unicast and the multicast copy may arrive in either order, so up to two replies are
        // read and the loop stops at the first unicast one.
        for (int i = 0; i < 2 && !got_unicast; ++i) {
            auto r = querier.answer(3s);
            ASSERT_TRUE(r);
            got_unicast = r->unicast;
            EXPECT_EQ(r->message.answers.at(0).type, dns::kTypeSrv);
        }
        EXPECT_TRUE(got_unicast);
    });
    EXPECT_EQ(status, 0);
}

// Feeds the platform unsolicited records from a raw peer that does not answer queries, so what a
// resolve returns has to come from the records already received.
TEST(MdnsQuerier, CacheFlushReplacesOlderRecordsAndGoodbyesEndTheInstance) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [&] {
        const auto iface = interface_a(pair);
        Querier peer(pair);  // answers from 192.0.2.2:5353, unsolicited
        Inbox inbox;
        MdnsPlatform platform(iface);
        ASSERT_EQ(platform.start_browse(kType, iface.index, inbox.on_browse()).status,
                  kDnsSdPending);
        const std::string instance = std::string("raw-peer.") + kType;
        // Sends a complete service in one message. A ptr_ttl of 0 turns just the PTR into a
        // goodbye; SRV, TXT and address keep their normal lifetimes.
        auto announce = [&](std::uint16_t port, std::uint32_t ptr_ttl) {
            dns::Message m;
            m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
            // The boolean is the cache-flush bit. It is off for the PTR, because many instances
            // share the type name, and on for the records that belong to this peer alone.
            m.answers = {
                {kType, dns::kTypePtr, dns::kClassIn, false, ptr_ttl, dns::PtrData{instance}},
                {instance, dns::kTypeSrv, dns::kClassIn, true, 120,
                 dns::SrvData{0, 0, port, "rawpeer.local"}},
                {instance, dns::kTypeTxt, dns::kClassIn, true, 4500, dns::TxtData{{"v=1"}}},
                {"rawpeer.local", dns::kTypeA, dns::kClassIn, true, 120,
                 dns::AData{{192, 0, 2, 2}}},
            };
            peer.send(m);
        };
        announce(1111, 4500);
        ASSERT_TRUE(inbox.browsed_with("raw-peer", false));
        announce(2222, 4500);  // SRV with the cache-flush bit: replaces port 1111
        // A changed SRV leads to no new browse record, as the count at the end shows, so there is
        // nothing to wait for. The pause gives the platform time to take the message in.
        std::this_thread::sleep_for(200ms);
        platform.start_resolve(instance, iface.index, inbox.on_resolve());
        ASSERT_TRUE(inbox.wait([](Inbox& in) { return !in.resolved.empty(); }));
        ASSERT_EQ(inbox.resolved[0].first, 0u);
        EXPECT_EQ(inbox.resolved[0].second->port, 2222);
        EXPECT_EQ(inbox.resolved[0].second->ipv4, (std::array<std::uint8_t, 4>{192, 0, 2, 2}));

        announce(2222, 0);  // goodbye of the PTR
        EXPECT_TRUE(inbox.browsed_with("raw-peer", true));
        // Taken after browsed_with() has returned, since that call locks the same mutex.
        std::lock_guard lock(inbox.mutex);
        EXPECT_EQ(std::count_if(inbox.browsed.begin(), inbox.browsed.end(),
                                [](const DnsSdBrowseRecord& r) { return r.ttl != 0; }),
                  1)
            << "each instance is reported once while it stays";
    });
    EXPECT_EQ(status, 0);
}

// Uses fresh namespaces, so port 5353 is free whatever runs on the host. The first half refuses
// registrations too large to encode, the second starts with the port already taken.
TEST(MdnsPlatformSetup, RefusesEncodingsThatCannotBeSentAndReportsPortInUse) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
                  MdnsInterface lo{::if_nametoindex("lo"), {127, 0, 0, 1}, {255, 0, 0, 0}};
                  MdnsPlatform platform(lo);
                  ASSERT_EQ(platform.setup_status(), 0u);
                  Inbox inbox;
                  // A DNS label holds at most 63 bytes, so 64 is one too many.
                  auto long_label = registration(std::string(64, 'x'), 1);
                  EXPECT_EQ(
                      platform.start_register(long_label, lo.index, inbox.on_register()).status,
                      kDnsSdInvalidParameter);
                  auto long_txt = registration("ok", 1);
                  // "k=" plus 254 bytes makes 256, one more than a TXT length byte can express.
                  long_txt.txt.emplace_back("k", std::string(254, 'v'));
                  EXPECT_EQ(platform.start_register(long_txt, lo.index, inbox.on_register()).status,
                            kDnsSdInvalidParameter);
                  auto too_big = registration("ok", 1);
                  // Each entry is fine alone: "k0=" plus 200 bytes and the length byte take 204.
                  // Eight of them are 1632 bytes, and the five standard entries add 56, so it is
                  // the total of 1688 that gets refused.
                  for (int i = 0; i < 8; ++i)
                      too_big.txt.emplace_back("k" + std::to_string(i), std::string(200, 'v'));
                  EXPECT_EQ(platform.start_register(too_big, lo.index, inbox.on_register()).status,
                            kDnsSdInvalidParameter);
              }));
    // A socket on 5353 without SO_REUSEADDR keeps ours out.
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
                  const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
                  sockaddr_in a{};
                  a.sin_family = AF_INET;
                  a.sin_port = htons(5353);
                  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                  MdnsInterface lo{::if_nametoindex("lo"), {127, 0, 0, 1}, {255, 0, 0, 0}};
                  MdnsPlatform platform(lo);
                  // A failed setup does not throw. The platform keeps the reason as its status and
                  // returns it from later start calls, as the browse below shows.
                  EXPECT_EQ(platform.setup_status(), kDnsSdAddressInUse);
                  Inbox inbox;
                  EXPECT_EQ(platform.start_browse(kType, lo.index, inbox.on_browse()).status,
                            kDnsSdAddressInUse);
                  ::close(blocker);
              }));
}

}  // namespace
}  // namespace velvane::platform
