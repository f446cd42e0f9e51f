#include "bridge/vl_webrtc.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace velvane::testing;

// The counter the sender writes into each packet header's timestamp.
std::int64_t counter_of(const std::vector<std::uint8_t>& packet) {
    std::int64_t value = 0;
    for (int i = 4; i < 12; ++i) value = (value << 8) | packet[i];
    return value;
}

std::vector<std::vector<std::uint8_t>> read_all(RtcPeer* peer) {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> buffer(65536);
    int size = 0;
    while (vl_rtc_read_audio(peer, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                             &size) == 0) {
        packets.emplace_back(buffer.begin(), buffer.begin() + size);
    }
    return packets;
}

// Data sent on an unordered channel in the namespace pair arrives well
// inside this pause; nothing is asserted about how long it takes.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(800)); }

TEST(BridgeAudio, AdoptedChannelQueuesPacketsWithinItsLimits) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        auto sender = start_sender(net, {"--codec", "h264", "--channels",
                                         "vlp-aac-v1,vlp-aac-v1,ctl"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        PeerDriver driver;
        sender->send("answer", driver.answer_offer(offer->data));
        const auto adopted = driver.wait_type(VL_RTC_EVENT_AUDIO_CHANNEL);
        ASSERT_TRUE(adopted) << "no audio channel event";
        EXPECT_EQ(adopted->value, 1) << "the channel is open when it is adopted";

        // The second audio channel to arrive and the other label are closed
        // at once; which audio channel arrives first is up to the network.
        auto first_closed = sender->wait_for("closed");
        auto second_closed = sender->wait_for("closed");
        ASSERT_TRUE(first_closed && second_closed);
        std::set<std::string> closed = {first_closed->data, second_closed->data};
        EXPECT_EQ(closed.count("2"), 1u) << "the ctl channel stayed open";
        const std::string adopted_index = closed.count("0") ? "1" : "0";
        EXPECT_EQ(closed.count(adopted_index), 0u);
        ASSERT_TRUE(sender->wait_for("open"));
        const std::string on = adopted_index + " ";

        // 13 packets before the first read: the first one is dropped.
        for (int i = 1; i <= 13; ++i) {
            sender->send("send", on + "100 " + std::to_string(i));
        }
        settle();
        auto packets = read_all(driver.peer());
        ASSERT_EQ(packets.size(), 12u);
        std::vector<std::int64_t> counters;
        for (const auto& p : packets) {
            EXPECT_EQ(p.size(), 100u);
            counters.push_back(counter_of(p));
        }
        std::sort(counters.begin(), counters.end());  // the channel is unordered
        for (int i = 0; i < 12; ++i) EXPECT_EQ(counters[i], i + 2);

        // Sizes outside 16 to 65536 and text messages are ignored.
        sender->send("send", on + "15 20");
        sender->send("send", on + "65537 21");
        sender->send("text", on + "a text message that is not audio");
        sender->send("send", on + "16 22");
        settle();
        // A null buffer with a capacity is a bad argument, as for
        // read_bgra: nothing is done, the packet stays.
        int size = 77;
        EXPECT_EQ(vl_rtc_read_audio(driver.peer(), nullptr, 16, &size), -2);
        EXPECT_EQ(size, 77);
        EXPECT_EQ(vl_rtc_read_audio(driver.peer(), nullptr, 0, &size), 2);
        EXPECT_EQ(size, 16);
        std::vector<std::uint8_t> small(8);
        EXPECT_EQ(vl_rtc_read_audio(driver.peer(), small.data(), 8, &size), 2);
        EXPECT_EQ(size, 16);
        packets = read_all(driver.peer());
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].size(), 16u);
        EXPECT_EQ(counter_of(packets[0]), 22);
        EXPECT_EQ(vl_rtc_read_audio(driver.peer(), nullptr, 0, &size), 1);
        EXPECT_EQ(size, 0);

        driver.drain();
        int audio_events = 0;
        for (const auto& e : driver.events()) audio_events += e.type == VL_RTC_EVENT_AUDIO_CHANNEL;
        EXPECT_EQ(audio_events, 1) << "closed channels must not report";
    });
}

}  // namespace
