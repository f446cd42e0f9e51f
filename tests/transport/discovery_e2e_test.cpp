/*
 * Runs pairs of discovery objects over real multicast DNS and checks what devices() lists as peers
 * appear, leave, fall silent or find the port taken. Each body runs through NetnsPair::run_in, and
 * the status it returns is expected to be 0. The objects are driven by poll() from one thread, so
 * poll_until names exactly the objects that should stay alive during a wait.
 */
#include "transport/discovery.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

// Two of our own Discovery objects, each with its own multicast DNS
// platform, in one process inside namespace A of a pair (192.0.2.1).

namespace velvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NetnsPair;

Json device(const std::string& id, const std::string& name, const std::string& role) {
    return {{"deviceId", id}, {"name", name}, {"role", role}};
}

// Polls every object every 50 ms until `done` holds or the wait ends.
bool poll_until(const std::vector<Discovery*>& objects, const std::function<bool()>& done,
                std::chrono::milliseconds wait) {
    // The condition is tested after a round of polls and before the deadline, so even a zero wait
    // gets one round, and success in the last round still counts.
    const auto deadline = Clock::now() + wait;
    for (;;) {
        for (auto* d : objects) d->poll();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// What the sender should hold for the receiver: port is the control port passed to make_discovery,
// host the address inside the namespace. Comparison is exact, so an extra field would fail it too.
const Json kDstEntry = {{"deviceId", "dst-device-0001"},
                        {"name", "Screen"},
                        {"host", "192.0.2.1"},
                        {"port", 49628},
                        {"role", "dst"}};

TEST(DiscoveryE2e, SenderListsReceiverAndDropsItOnGoodbye) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [] {
        auto dst = make_discovery(device("dst-device-0001", "Screen", "dst"), 49628, false);
        // Port 0 is enough here: a plain sender browses without announcing, so it has no control
        // port to offer.
        auto src = make_discovery(device("src-device-0002", "Laptop", "src"), 0, false);
        ASSERT_TRUE(poll_until(
            {dst.get(), src.get()}, [&] { return src->devices() == Json::array({kDstEntry}); }, 8s))
            << src->devices().dump();
        EXPECT_EQ(dst->devices(), Json::array()) << "the receiving role lists nothing";

        const auto before = Clock::now();
        // Only src is polled from here on. Without a goodbye the entry would usually outlast the
        // 1500 ms wait below, because the next probe is due 5 s after the last reply and counts as
        // missed 1.5 s later.
        dst.reset();
        EXPECT_LT(Clock::now() - before, 500ms) << "destroying with the real platform";
        EXPECT_TRUE(poll_until(
            {src.get()}, [&] { return src->devices().empty(); }, 1500ms));

        const auto before_src = Clock::now();
        src.reset();
        EXPECT_LT(Clock::now() - before_src, 500ms);
    });
    EXPECT_EQ(status, 0);
}

// The 7500 ms wait covers the worst case: a reply read just before polling of dst stops, 5 s until
// the next probe and 1.5 s until it is missed make 6.5 s, which leaves 1 s to spare.
TEST(DiscoveryE2e, ReceiverThatStopsAnsweringDropsOut) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [] {
        auto dst = make_discovery(device("dst-device-0001", "Screen", "dst"), 49628, false);
        auto src = make_discovery(device("src-device-0002", "Laptop", "src"), 0, false);
        ASSERT_TRUE(poll_until(
            {dst.get(), src.get()}, [&] { return src->devices() == Json::array({kDstEntry}); },
            8s));
        // dst is still announced but no longer polled, so it answers no probe.
        EXPECT_TRUE(poll_until(
            {src.get()}, [&] { return src->devices().empty(); }, 7500ms));
    });
    EXPECT_EQ(status, 0);
}

TEST(DiscoveryE2e, TwoFilesChannelObjectsListEachOther) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [] {
        // With the files flag set, both objects announce and browse under the same role.
        auto one = make_discovery(device("files-one-0001", "One", "src"), 40001, true);
        auto two = make_discovery(device("files-two-0002", "Two", "src"), 40002, true);
        const Json one_entry = {{"deviceId", "files-one-0001"},
                                {"name", "One"},
                                {"host", "192.0.2.1"},
                                {"port", 40001},
                                {"role", "src"}};
        const Json two_entry = {{"deviceId", "files-two-0002"},
                                {"name", "Two"},
                                {"host", "192.0.2.1"},
                                {"port", 40002},
                                {"role", "src"}};
        EXPECT_TRUE(poll_until(
            {one.get(), two.get()},
            [&] {
                // Both directions must hold in the same round. The one-element lists also fail if
                // an object lists itself.
                return one->devices() == Json::array({two_entry}) &&
                       two->devices() == Json::array({one_entry});
            },
            8s))
            << one->devices().dump() << " / " << two->devices().dump();
    });
    EXPECT_EQ(status, 0);
}

TEST(DiscoveryE2e, PlatformSocketTroubleIsReportedOnce) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const int status = pair.run_in(NetnsPair::A, [] {
        // A socket on 5353 without SO_REUSEADDR keeps the platform out.
        const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed address is the wildcard, so the blocker holds the port on every local IPv4
        // address. It has to be bound before dst is made.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5353);
        ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        auto dst = make_discovery(device("dst-device-0001", "Screen", "dst"), 49628, false);
        // The first poll turns the platform's status into an event; the second finds the status
        // unchanged and stays quiet.
        EXPECT_EQ(dst->poll(),
                  Json::array({{{"type", "discovery.error"}, {"data", {{"code", 10048}}}}}));
        EXPECT_EQ(dst->poll(), Json::array());
        // The blocker is closed only after dst is gone, so the port never becomes free while dst
        // could still take it.
        dst.reset();
        ::close(blocker);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velvane
