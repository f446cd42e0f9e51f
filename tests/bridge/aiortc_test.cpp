/*
 * Runs the receiving peer in side B of a namespace pair against a Python aiortc child in side A.
 * The child's offer goes through PeerDriver, the answer goes back, and then one decoded picture
 * and five data channel messages are checked. The steps depend on each other: media can flow only
 * after the answer is sent, and the messages are sent only once the channel is open on both ends.
 */
#include "bridge/vl_webrtc.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace velvane::testing;

std::string script() {
    const char* source = std::getenv("VL_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/bridge/aiortc_sender.py";
}

// aiortc bundles its video and data sections; as it writes the offer, each
// carries ICE credentials of its own.
TEST(BridgeAiortc, VideoAndDataChannelFromAnIndependentSender) {
    VL_REQUIRE_ROOT();
    struct Case {
        const char* credentials;
        bool distinct;  // the offer's sections carry different ice-ufrag values
    };
    const Case cases[] = {{"per-section", true}, {"shared", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials);
        RtcNetns net;
        run_in_b(net, [&] {
            FramedChild sender(net.pair.command(
                NetnsPair::A, {debian_python3(), script(), "ff00ff", c.credentials}));
            auto offer = sender.wait_for("offer", std::chrono::seconds(30));
            ASSERT_TRUE(offer) << "aiortc gave no offer";
            // Collects each whole ufrag line up to its carriage return; the search resumes at + 1
            // so that it doesn't find the same line again.
            std::vector<std::string> ufrags;
            for (std::size_t at = offer->data.find("a=ice-ufrag:"); at != std::string::npos;
                 at = offer->data.find("a=ice-ufrag:", at + 1)) {
                ufrags.push_back(offer->data.substr(at, offer->data.find('\r', at) - at));
            }
            // Checks that the offer really has the shape this case is about, since otherwise both
            // cases could run on the same kind of offer.
            ASSERT_EQ(ufrags.size(), 2u) << offer->data;
            ASSERT_EQ(ufrags[0] != ufrags[1], c.distinct) << offer->data;
            ASSERT_NE(offer->data.find("a=group:BUNDLE 0 1"), std::string::npos) << offer->data;
            PeerDriver driver;
            const std::string answer = driver.answer_offer(offer->data);
            ASSERT_FALSE(answer.empty());
            // aiortc moves both sections onto the first one's transport.
            EXPECT_NE(answer.find("a=group:BUNDLE 0 1"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("m=application 0 "), std::string::npos) << answer;
            sender.send("answer", answer);
            RtcFrameInfo info{};
            const auto picture = driver.wait_bgra(&info, std::chrono::seconds(30));
            ASSERT_TRUE(picture) << "no frame from aiortc";
            EXPECT_EQ(info.width, 320);
            EXPECT_TRUE(near_colour(pixel(*picture, info.width, 100, 100), 255, 0, 255));

            ASSERT_TRUE(sender.wait_for("open", std::chrono::seconds(20)));
            // The channel event may have come in while the picture was awaited, so the events
            // already collected are searched before waiting for a new one.
            bool adopted = false;
            for (const auto& e : driver.events())
                adopted = adopted || e.type == VL_RTC_EVENT_AUDIO_CHANNEL;
            ASSERT_TRUE(adopted || driver.wait_type(VL_RTC_EVENT_AUDIO_CHANNEL));
            for (int i = 1; i <= 5; ++i) sender.send("send", "0 64 " + std::to_string(i));
            // The loop below ends at the first read that returns nonzero, so all five messages
            // need time to arrive first.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            std::vector<std::int64_t> counters;
            std::vector<std::uint8_t> buffer(65536);
            int size = 0;
            while (vl_rtc_read_audio(driver.peer(), buffer.data(), 65536, &size) == 0) {
                EXPECT_EQ(size, 64);
                std::int64_t value = 0;
                // The counter is big-endian in bytes 4 to 11: seven zero bytes and then 3 give 3,
                // for the message requested with "0 64 3".
                for (int b = 4; b < 12; ++b) value = (value << 8) | buffer[b];
                counters.push_back(value);
            }
            EXPECT_EQ(counters, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
        });
    }
}

}  // namespace
