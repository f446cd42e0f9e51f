/*
 * Runs a real sender five times against a fresh receiving peer and checks that three packets sent
 * at channel open can all be read back. Each round answers the sender's offer, waits for its open
 * report, then polls the peer's audio queue for up to three seconds and compares the counters in
 * the packets.
 */
#include "bridge/vl_webrtc.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

// The sender writes AAC on "vlp-aac-v1" from the moment the channel opens:
// the channel's first packets reach the audio queue too.

namespace {

using namespace velvane::testing;

TEST(BridgeAudioFirst, PacketsSentAsTheChannelOpensAreReceived) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        run_in_b(net, [&] {
            auto sender = start_sender(
                net, {"--codec", "h264", "--channels", "vlp-aac-v1", "--send-on-open", "3"});
            auto offer = sender->wait_for("offer");
            ASSERT_TRUE(offer);
            PeerDriver driver;
            sender->send("answer", driver.answer_offer(offer->data));
            ASSERT_TRUE(sender->wait_for("open"));
            std::vector<std::int64_t> counters;
            std::vector<std::uint8_t> buffer(65536);
            wait_until(
                [&] {
                    int size = 0;
                    // A result of 0 means one packet was copied out; any other result ends this
                    // drain and leaves the rest to the next poll.
                    while (vl_rtc_read_audio(driver.peer(), buffer.data(), 65536, &size) == 0) {
                        std::int64_t value = 0;
                        // The counter is big-endian in bytes 4 to 11: ending in 1, 2 it reads as 1
                        // * 256 + 2 = 258.
                        for (int b = 4; b < 12; ++b) value = (value << 8) | buffer[b];
                        counters.push_back(value);
                    }
                    return counters.size() >= 3;
                },
                std::chrono::seconds(3));
            // Arrival order is not guaranteed, so only the set of counters is compared; a lost or
            // doubled packet still fails.
            std::sort(counters.begin(), counters.end());
            EXPECT_EQ(counters, (std::vector<std::int64_t>{1, 2, 3}));
        });
    }
}

}  // namespace
