/*
 * Tests discovery with a real UDP probe socket but with records, status and time supplied by the
 * test. Harness passes hooks that plug in a fake DNS-SD service and a clock moved by hand, and
 * Peer sockets play the remote devices. The usual path is to queue a record, poll so that a probe
 * goes out, answer it from a Peer, and poll again to read the reply. The order of queueing, moving
 * the clock and polling decides the result, so steps can't be swapped freely.
 */
#include "transport/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace velvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The DNS-SD side, fed by the test: records in, status out.
struct Feed {
    // Records wait here until the next instances() call takes them all.
    std::vector<DnsSdInstance> pending;
    std::uint32_t status = 0;
    // Filled in by the factory hook while the discovery object is being built; probe_port()
    // depends on it.
    DnsSdConfig config;
    // Set by the service's destructor. The flag can still be read afterwards because the Feed is
    // shared and outlives the service.
    bool destroyed = false;
};

class FakeService final : public DnsSdService {
public:
    explicit FakeService(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
    ~FakeService() override { feed_->destroyed = true; }
    // The exchange leaves the queue empty, so a record is delivered once. A poll with nothing
    // newly added sees no news, not a removal.
    std::vector<DnsSdInstance> instances() override { return std::exchange(feed_->pending, {}); }
    std::uint32_t status() const override { return feed_->status; }

private:
    std::shared_ptr<Feed> feed_;
};

// A UDP socket standing in for the remote device's probe socket.
class Peer {
public:
    explicit Peer(const char* address = "127.0.0.1", std::uint16_t port = 0, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        // sockaddr_storage is large enough for both families; len then carries the size of the one
        // in use, which bind needs.
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address, &a->sin_addr);
            len = sizeof *a;
        }
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << address << ":" << port;
        // Reads the port back from the kernel, since a requested port of 0 says nothing about the
        // one chosen.
        sockaddr_storage bound{};
        socklen_t bound_len = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        v6_ = v6;
    }
    ~Peer() { ::close(fd_); }

    std::uint16_t port() const { return port_; }

    // Next datagram within the wait, or nullopt.
    std::optional<std::string> receive(std::chrono::milliseconds wait = 2000ms) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout and a failed poll both give nullopt, so callers can't tell them apart.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        char buffer[600];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        // Remembered only after a successful read, so a timeout leaves the previous sender in
        // place for reply().
        last_from_ = from;
        last_len_ = len;
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    std::optional<std::string> receive_now() { return receive(0ms); }

    // Sends to any port, whether or not something was received before. Without an address it goes
    // to the loopback of the socket's own family.
    void send_to(const std::string& text, std::uint16_t port, const char* address = nullptr) {
        sockaddr_storage ss{};
        socklen_t len;
        if (v6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address ? address : "::1", &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address ? address : "127.0.0.1", &a->sin_addr);
            len = sizeof *a;
        }
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
    // Answers whoever sent the last datagram read, so a receive() must have succeeded first.
    void reply(const std::string& text) {
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&last_from_),
                 last_len_);
    }

    // Answers one probe as a device with this id and control port would.
    bool answer(const std::string& id, std::uint16_t control_port) {
        auto probe = receive();
        // A probe is 36 bytes: the 4 of "VL1 " and a nonce of 32 hex digits. substr(4) keeps the
        // nonce, so id "peer-id" and port 4000 give "VL1 peer-id 4000 " followed by that nonce.
        if (!probe || probe->size() != 36) return false;
        reply("VL1 " + id + " " + std::to_string(control_port) + " " + probe->substr(4));
        return true;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool v6_ = false;
    sockaddr_storage last_from_{};
    socklen_t last_len_ = 0;
};

struct Harness {
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();
    // Starts an hour past the clock's zero point, so a default time_point lies clearly in the
    // past. Tests move it by assignment.
    Clock::time_point now = Clock::time_point{} + 1h;
    // Declared last and so destroyed first, while the clock value its hook reads still exists.
    std::unique_ptr<Discovery> discovery;

    explicit Harness(std::string role = "src", std::uint16_t control_port = 5000,
                     bool files = false) {
        Json device = {{"deviceId", "self-id"}, {"name", "Self"}, {"role", role}};
        // The factory hook holds its own reference to the feed, but the clock hook captures this,
        // so a Harness must stay where it was built.
        discovery = make_discovery(device, control_port, files,
                                   DiscoveryHooks{[feed = feed](const DnsSdConfig& c) {
                                                      feed->config = c;
                                                      return std::make_unique<FakeService>(feed);
                                                  },
                                                  [this] { return now; }});
    }

    // The probe port is chosen inside the discovery object; its TXT data is where the test learns
    // it. It is filled in even for a role that doesn't announce.
    std::uint16_t probe_port() const {
        return static_cast<std::uint16_t>(std::stoi(feed->config.txt.at("probe")));
    }

    void add(DnsSdInstance record) { feed->pending.push_back(std::move(record)); }
    // Datagrams the test sent just before are given a moment to arrive on
    // loopback; the injected clock does not move.
    Json poll() {
        std::this_thread::sleep_for(10ms);
        return discovery->poll();
    }
};

// Builds a record that passes every check, for tests to spoil one field at a time. Port 4000 is
// the control port that a reply must repeat; the probe port travels separately in the TXT data.
DnsSdInstance record(std::uint16_t probe_port, std::string instance = "Velvane-peer-1",
                     std::string host = "127.0.0.1", std::string id = "peer-id") {
    DnsSdInstance r;
    r.name = instance + "._velvane._tcp.local";
    r.host = std::move(host);
    r.port = 4000;
    r.txt = {{"id", std::move(id)},
             {"name", "Peer"},
             {"probe", std::to_string(probe_port)},
             {"role", "dst"},
             {"v", "1"}};
    return r;
}

// The defaults match record(), so a test spells out only what it changed.
Json entry(const std::string& id, const std::string& host, std::uint16_t port = 4000,
           const std::string& name = "Peer") {
    return {{"deviceId", id}, {"name", name}, {"host", host}, {"port", port}, {"role", "dst"}};
}

// The event carries the whole new list, not a difference: an empty list means the last device has
// gone.
Json changed(Json list) { return Json::array({{{"type", "devices.changed"}, {"data", list}}}); }

// The plain src row expects role "dst" in its TXT data although it doesn't announce: the data is
// filled in either way and names the role of the receiving side. Only the files channel both
// announces and browses.
TEST(Discovery, AnnouncementRecordsFollowTheRoles) {
    struct Case {
        std::string role;
        bool files;
        std::string type, announced;
        bool announce, browse;
    } cases[] = {
        {"dst", false, "_velvane._tcp", "dst", true, false},
        {"src", false, "_velvane._tcp", "dst", false, true},
        {"src", true, "_vlfiles._tcp", "src", true, true},
    };
    for (const auto& c : cases) {
        Harness h(c.role, 5000, c.files);
        const auto& config = h.feed->config;
        EXPECT_EQ(config.service_type, c.type);
        EXPECT_EQ(config.announce, c.announce);
        EXPECT_EQ(config.browse, c.browse);
        EXPECT_EQ(config.port, 5000);
        EXPECT_EQ(config.txt,
                  (std::map<std::string, std::string>{{"id", "self-id"},
                                                      {"name", "Self"},
                                                      {"probe", std::to_string(h.probe_port())},
                                                      {"role", c.announced},
                                                      {"v", "1"}}));
        // The name is the device id plus 8 more characters. Those must differ between objects, as
        // the two with the same id show below.
        EXPECT_TRUE(config.instance_name.starts_with("Velvane-self-id-"));
        EXPECT_EQ(config.instance_name.size(), std::string("Velvane-self-id-").size() + 8);
        EXPECT_EQ(h.poll(), Json::array()) << "nothing changed: no event";
    }
    Harness a, b;
    EXPECT_NE(a.feed->config.instance_name, b.feed->config.instance_name);
    // A name of the wrong type and a missing role must both fail at creation, not at a later poll.
    Json bad_record = {{"deviceId", "x"}, {"name", 5}, {"role", "dst"}};
    EXPECT_THROW(make_discovery(bad_record, 1, false), Json::exception);
    EXPECT_THROW(make_discovery(Json{{"deviceId", "x"}, {"name", "n"}}, 1, false), Json::exception);
}

// Each case spoils one field of a valid record. The limits are tested on both sides: 250 bytes of
// name pass and 251 don't, 128 bytes of id pass and 129 don't.
TEST(Discovery, RecordValidation) {
    struct Case {
        const char* what;
        std::function<void(DnsSdInstance&)> change;
        bool accepted;
    } cases[] = {
        {"valid", [](DnsSdInstance&) {}, true},
        {"own id", [](DnsSdInstance& r) { r.txt["id"] = "self-id"; }, false},
        {"v 2", [](DnsSdInstance& r) { r.txt["v"] = "2"; }, false},
        {"role src", [](DnsSdInstance& r) { r.txt["role"] = "src"; }, false},
        {"no id", [](DnsSdInstance& r) { r.txt.erase("id"); }, false},
        {"no name", [](DnsSdInstance& r) { r.txt.erase("name"); }, false},
        {"no probe", [](DnsSdInstance& r) { r.txt.erase("probe"); }, false},
        {"no v", [](DnsSdInstance& r) { r.txt.erase("v"); }, false},
        {"no role", [](DnsSdInstance& r) { r.txt.erase("role"); }, false},
        {"name 251 bytes", [](DnsSdInstance& r) { r.txt["name"] = std::string(251, 'n'); }, false},
        {"name 250 bytes", [](DnsSdInstance& r) { r.txt["name"] = std::string(250, 'n'); }, true},
        {"id 129 bytes", [](DnsSdInstance& r) { r.txt["id"] = std::string(129, 'i'); }, false},
        {"id 128 bytes", [](DnsSdInstance& r) { r.txt["id"] = std::string(128, 'i'); }, true},
        {"port 0", [](DnsSdInstance& r) { r.port = 0; }, false},
        {"probe +port", [](DnsSdInstance& r) { r.txt["probe"] = "+" + r.txt["probe"]; }, false},
        {"host 224.0.0.251", [](DnsSdInstance& r) { r.host = "224.0.0.251"; }, false},
        {"host ff02::fb", [](DnsSdInstance& r) { r.host = "ff02::fb"; }, false},
        {"host 0.0.0.0", [](DnsSdInstance& r) { r.host = "0.0.0.0"; }, false},
        {"host name", [](DnsSdInstance& r) { r.host = "localhost"; }, false},
    };
    for (const auto& c : cases) {
        Harness h;
        Peer peer, control;
        auto r = record(peer.port(), "Velvane-case");
        c.change(r);
        h.add(r);
        // A valid record is queued behind the tested one. Once its probe has arrived, the poll has
        // dealt with both, so a missing probe means refusal rather than delay and receive_now()
        // needn't wait.
        h.add(record(control.port(), "Velvane-control", "127.0.0.1", "control-id"));
        h.poll();
        ASSERT_TRUE(control.receive()) << c.what << ": the control record is probed";
        auto probe = peer.receive_now();
        EXPECT_EQ(probe.has_value(), c.accepted) << c.what;
        if (probe) {
            // Takes the id from the record because a case may have changed it, as the 128-byte one
            // does; a fixed "peer-id" would not match.
            peer.reply("VL1 " + r.txt["id"] + " 4000 " + probe->substr(4));
            h.poll();
            EXPECT_EQ(h.discovery->devices().size(), 1u) << c.what;
        }
    }
    // Probe ports that cannot be valid are refused whatever listens.
    for (const char* probe : {"0", "65536", "123456", "+80", "", "8a"}) {
        Harness h;
        Peer control;
        auto r = record(1, "Velvane-case");
        // No socket can be bound for these texts, so a missing probe can't be observed directly.
        // The test instead checks that the control device alone gets listed. 65536 is one above
        // the largest port, and "8a" starts like a number but doesn't end as one.
        r.txt["probe"] = probe;
        h.add(r);
        h.add(record(control.port(), "Velvane-control", "127.0.0.1", "control-id"));
        h.poll();
        ASSERT_TRUE(control.answer("control-id", 4000));
        h.poll();
        EXPECT_EQ(h.discovery->devices(), Json::array({entry("control-id", "127.0.0.1")})) << probe;
    }
}

// A request must be "VL1 " and exactly 32 lower-case hex digits; 31 or 33 digits, capitals or
// another version get silence. So does a valid request when the control port is 0, as there is
// nothing to connect to.
TEST(Discovery, ProbeRequestsAreAnsweredExactly) {
    struct Case {
        std::string request;
        std::uint16_t control_port;
        bool answered;
    } cases[] = {
        {"VL1 0123456789abcdef0123456789abcdef", 5000, true},
        {"VL1 0123456789ABCDEF0123456789ABCDEF", 5000, false},
        {"VL1 0123456789abcdef0123456789abcde", 5000, false},
        {"VL1 0123456789abcdef0123456789abcdef0", 5000, false},
        {"VL2 0123456789abcdef0123456789abcdef", 5000, false},
        {"VL1 0123456789abcdef0123456789abcdef", 0, false},
    };
    for (const auto& c : cases) {
        Harness h("dst", c.control_port);
        Peer peer;
        peer.send_to(c.request, h.probe_port());
        peer.send_to(c.request, h.probe_port(), nullptr);
        h.poll();
        // A refused request needs no wait: an answer would have been sent during the poll that has
        // just returned.
        auto answer = peer.receive(c.answered ? 2000ms : 0ms);
        if (c.answered) {
            ASSERT_TRUE(answer) << c.request;
            EXPECT_EQ(*answer, "VL1 self-id 5000 " + c.request.substr(4));
        } else {
            EXPECT_FALSE(answer) << c.request;
        }
    }
}

// A reply counts only if it comes from the probed address and port and its text matches in full:
// id and control port as in the record, the nonce of this probe, and nothing after it.
TEST(Discovery, RepliesMustMatchSourceAndText) {
    struct Case {
        const char* what;
        int sender;        // 0: the probed socket, 1: another port, 2: another address, same port
        std::string text;  // "%" stands for the nonce
        bool verified;
    } cases[] = {
        {"exact", 0, "VL1 peer-id 4000 %", true},
        {"other source port", 1, "VL1 peer-id 4000 %", false},
        {"other source address", 2, "VL1 peer-id 4000 %", false},
        {"other port number", 0, "VL1 peer-id 4001 %", false},
        {"other device id", 0, "VL1 peer-ix 4000 %", false},
        {"trailing byte", 0, "VL1 peer-id 4000 % ", false},
        {"wrong nonce", 0, "VL1 peer-id 4000 00000000000000000000000000000000", false},
    };
    for (const auto& c : cases) {
        Harness h;
        Peer peer;
        Peer other;
        // Same port number on another loopback address, so this sender differs from the probed one
        // in address alone.
        Peer other_address("127.0.0.2", peer.port());
        h.add(record(peer.port()));
        h.poll();
        auto probe = peer.receive();
        ASSERT_TRUE(probe);
        std::string text = c.text;
        // The "wrong nonce" row has no "%" and keeps its zeros; the other rows get the real nonce
        // and so fail, if they do, for another reason.
        if (auto at = text.find('%'); at != std::string::npos)
            text.replace(at, 1, probe->substr(4));
        Peer& sender = c.sender == 0 ? peer : (c.sender == 1 ? other : other_address);
        sender.send_to(text, h.probe_port());
        // 100 ms is well inside the 1.5 s deadline, so a rejected reply is not simply a late one.
        h.now += 100ms;
        const Json events = h.poll();
        if (c.verified) {
            EXPECT_EQ(events, changed(Json::array({entry("peer-id", "127.0.0.1")}))) << c.what;
        } else {
            EXPECT_EQ(events, Json::array()) << c.what;
        }
    }
}

TEST(Discovery, DeadlinesMissesAndReprobes) {
    Harness h;
    Peer peer;
    const auto t0 = h.now;
    h.add(record(peer.port()));
    h.poll();
    ASSERT_TRUE(peer.receive());

    // No reply: still outstanding just before 1.5 s, missed at 1.5 s, probed
    // again 3 s later.
    h.now = t0 + 1499ms;
    h.poll();
    h.now = t0 + 1500ms;
    h.poll();
    EXPECT_FALSE(peer.receive_now()) << "no probe while one is outstanding or right after a miss";
    h.now = t0 + 4499ms;
    h.poll();
    EXPECT_FALSE(peer.receive_now());
    // 1500 ms until the miss plus 3000 ms until the retry.
    h.now = t0 + 4500ms;
    h.poll();
    auto probe = peer.receive();
    ASSERT_TRUE(probe);

    // A reply read at t1 lists the device; the next probe is due at t1 + 5 s.
    peer.reply("VL1 peer-id 4000 " + probe->substr(4));
    // The probe left at t0 + 4500 ms, so this reply is read 500 ms into its 1.5 s. The next
    // interval counts from the reading, not from the sending.
    h.now = t0 + 5000ms;
    const auto t1 = h.now;
    EXPECT_EQ(h.poll(), changed(Json::array({entry("peer-id", "127.0.0.1")})));
    h.now = t1 + 4999ms;
    EXPECT_EQ(h.poll(), Json::array());
    EXPECT_FALSE(peer.receive_now());
    h.now = t1 + 5000ms;
    EXPECT_EQ(h.poll(), Json::array()) << "still listed while re-probing";
    probe = peer.receive();
    ASSERT_TRUE(probe);

    // A reply read in the poll that would notice the deadline still counts.
    peer.reply("VL1 peer-id 4000 " + probe->substr(4));
    // The probe left at t1 + 5000 ms, so this is exactly its deadline. The poll must read waiting
    // datagrams before it checks deadlines, or the device would be dropped here.
    h.now = t1 + 6500ms;
    EXPECT_EQ(h.poll(), Json::array());
    EXPECT_EQ(h.discovery->devices().size(), 1u);

    // The next probe goes unanswered: dropped at its deadline.
    h.now = t1 + 11500ms;
    h.poll();
    ASSERT_TRUE(peer.receive());
    h.now = t1 + 13000ms;
    EXPECT_EQ(h.poll(), changed(Json::array()));

    // A removed record ends the candidate: no more probes.
    h.add(DnsSdInstance{record(peer.port()).name, "", 0, {}, true});
    h.now = t1 + 20000ms;
    h.poll();
    EXPECT_FALSE(peer.receive(50ms));
}

TEST(Discovery, NameAndProbePortChanges) {
    Harness h;
    Peer peer, moved;
    h.add(record(peer.port()));
    h.poll();
    ASSERT_TRUE(peer.answer("peer-id", 4000));
    h.poll();
    ASSERT_EQ(h.discovery->devices(), Json::array({entry("peer-id", "127.0.0.1")}));

    // Same instance, host and probe port, only another name: the device stays verified and the new
    // name shows in the very next poll.
    auto renamed = record(peer.port());
    renamed.txt["name"] = "Kitchen";
    h.add(renamed);
    EXPECT_EQ(h.poll(), changed(Json::array({entry("peer-id", "127.0.0.1", 4000, "Kitchen")})));
    EXPECT_FALSE(peer.receive_now()) << "a name change sends no probe";

    // The earlier reply proved only the old port, so the device must be verified again. The poll
    // that drops it also probes the new port, which is why moved can answer straight away.
    h.add(record(moved.port()));
    EXPECT_EQ(h.poll(), changed(Json::array())) << "a new probe port drops the device";
    ASSERT_TRUE(moved.answer("peer-id", 4000));
    EXPECT_EQ(h.poll(), changed(Json::array({entry("peer-id", "127.0.0.1")})));
}

// One poll handles at most 64 datagrams, which bounds the time it takes; the 65th waits in the
// socket buffer for the next poll.
TEST(Discovery, SixtyFiveDatagramsTakeTwoPolls) {
    Harness h("dst", 5000);
    Peer peer;
    for (int i = 0; i < 65; ++i) {
        char nonce[33];
        // "%032x" gives exactly the 32 lower-case hex digits a request needs, and the buffer has
        // one more byte for the terminator.
        std::snprintf(nonce, sizeof nonce, "%032x", i);
        peer.send_to(std::string("VL1 ") + nonce, h.probe_port());
    }
    // The first wait is long to allow for a slow start; after that, 200 ms of silence ends the
    // count.
    auto count = [&peer] {
        int n = 0;
        while (peer.receive(n == 0 ? 2000ms : 200ms)) ++n;
        return n;
    };
    h.poll();
    EXPECT_EQ(count(), 64);
    h.poll();
    EXPECT_EQ(count(), 1);
}

TEST(Discovery, AtMost128Candidates) {
    Harness h;
    Peer peer;
    // Names run from Velvane-1000 to Velvane-1128, one more than fits. All share one probe port,
    // so a single socket can count the probes.
    for (int i = 0; i < 129; ++i) {
        h.add(record(peer.port(), "Velvane-" + std::to_string(1000 + i)));
    }
    h.poll();
    int probes = 0;
    while (peer.receive(probes == 0 ? 2000ms : 200ms)) ++probes;
    EXPECT_EQ(probes, 128);
    h.add(record(peer.port(), "Velvane-1128"));  // still full: ignored
    h.poll();
    EXPECT_FALSE(peer.receive(50ms));
    // The removal is queued ahead of the new record, so the slot is free by the time Velvane-1128
    // is considered in the same poll.
    h.add(DnsSdInstance{record(peer.port(), "Velvane-1000").name, "", 0, {}, true});
    h.add(record(peer.port(), "Velvane-1128"));
    h.poll();
    EXPECT_TRUE(peer.receive());
}

TEST(Discovery, OneEntryPerDeviceIpv4First) {
    Harness h;
    Peer v4;
    // Both records belong to one instance and announce the same probe port, so the IPv6 socket
    // must take the number the IPv4 one was given.
    Peer v6("::1", v4.port(), true);
    h.add(record(v4.port(), "Velvane-a", "127.0.0.1"));
    h.add(record(v4.port(), "Velvane-a", "::1"));
    h.poll();
    // Each address is a candidate of its own and is probed separately. Both get verified, so the
    // single entry below comes from merging by device id.
    ASSERT_TRUE(v4.answer("peer-id", 4000));
    ASSERT_TRUE(v6.answer("peer-id", 4000));
    h.poll();
    EXPECT_EQ(h.discovery->devices(), Json::array({entry("peer-id", "127.0.0.1")}));

    // IPv6 only: that host.
    Harness six;
    Peer only("::1", 0, true);
    six.add(record(only.port(), "Velvane-a", "::1"));
    six.poll();
    ASSERT_TRUE(only.answer("peer-id", 4000));
    six.poll();
    EXPECT_EQ(six.discovery->devices(), Json::array({entry("peer-id", "::1")}));

    // Two instances of one device (old and new label): one entry, the last
    // IPv4 candidate in key order.
    Harness two;
    Peer old_socket, new_socket;
    auto old_record = record(old_socket.port(), "Velvane-a-old");
    auto new_record = record(new_socket.port(), "Velvane-b-new");
    // Different control ports show which candidate won. Velvane-b-new sorts after Velvane-a-old,
    // so 4001 is expected, and each socket has to reply with the port from its own record.
    new_record.port = 4001;
    two.add(old_record);
    two.add(new_record);
    two.poll();
    ASSERT_TRUE(old_socket.answer("peer-id", 4000));
    ASSERT_TRUE(new_socket.answer("peer-id", 4001));
    two.poll();
    EXPECT_EQ(two.discovery->devices(), Json::array({entry("peer-id", "127.0.0.1", 4001)}));
}

TEST(Discovery, EventOrderAndOneErrorPerStatusChange) {
    Harness h;
    Peer peer;
    h.add(record(peer.port()));
    h.poll();
    ASSERT_TRUE(peer.answer("peer-id", 4000));
    // The reply and the new status are both waiting for the same poll, which must report the
    // device change before the error.
    h.feed->status = 10050;
    const Json events = h.poll();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "devices.changed");
    EXPECT_EQ(events[1], (Json{{"type", "discovery.error"}, {"data", {{"code", 10050}}}}));
    EXPECT_EQ(h.poll(), Json::array()) << "no repeat while the status stays";
    // A different code counts as a change even without passing through 0 first.
    h.feed->status = 1460;
    EXPECT_EQ(h.poll(), Json::array({{{"type", "discovery.error"}, {"data", {{"code", 1460}}}}}));

    auto feed = h.feed;
    // Destroying the discovery object must take the service from the factory with it; the flag in
    // the feed shows that it did.
    h.discovery.reset();
    EXPECT_TRUE(feed->destroyed);
}

}  // namespace
}  // namespace velvane
