/*
 * Runs the bridge's C calls through an offer and answer exchange with a test sender and checks the
 * SDP, the candidates and the events that come back. The sender's offer goes into a peer, the
 * peer's answer arrives as an event and is sent back, and both ends then connect. The SDP helpers
 * cut a description into its media sections, so that a check on video cannot be met by a line of
 * another section. The bad input test needs no sender, since its calls fail on the peer alone.
 */
#include "bridge/vl_webrtc.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace velvane::testing;

// Counts "m=" lines to find the section with the given index, from 0, and returns its lines with
// their line ends. Lines before the first "m=" belong to index -1, so they never show up in
// section 0. An index past the last section gives an empty string.
std::string section(const std::string& sdp, int index) {
    int current = -1;
    std::string out;
    std::size_t i = 0;
    while (i < sdp.size()) {
        std::size_t end = sdp.find('\n', i);
        // A last line without a newline ends at the last character. With size 10 and i at 6, end
        // is 9, the line is 4 long and i becomes 10, which ends the loop.
        if (end == std::string::npos) end = sdp.size() - 1;
        const std::string line = sdp.substr(i, end - i + 1);
        if (line.rfind("m=", 0) == 0) ++current;
        if (current == index) out += line;
        i = end + 1;
    }
    return out;
}

// Empty when the section is absent or has no mid. The value stops at either line end character, so
// CRLF leaves no stray '\r': in "a=mid:video0\r\n" the '\r' is at 12, and 12 - 0 - 6 takes the six
// characters "video0".
std::string mid_of(const std::string& sdp, int index) {
    const std::string s = section(sdp, index);
    const auto at = s.find("a=mid:");
    if (at == std::string::npos) return {};
    const auto end = s.find_first_of("\r\n", at);
    return s.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(BridgeSignalling, CompleteOfferIsAnsweredAndConnects) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        // The answer's video section is checked for this same profile-level-id further down.
        auto sender = start_sender(net, {"--codec", "h264", "--plid", "42e01f"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer) << "sender gave no offer";
        // This offer already holds its candidates, so the test makes no vl_rtc_add_ice call.
        ASSERT_TRUE(contains(offer->data, "a=candidate:"));
        PeerDriver driver;
        ASSERT_EQ(vl_rtc_set_remote_sdp(driver.peer(), "offer", offer->data.c_str()), 0);
        // Waiting for either outcome makes a refused offer fail at once with its error text, not
        // by running out of time.
        const auto applied = driver.wait_event([](const RtcEvent& e) {
            return e.type == VL_RTC_EVENT_REMOTE_SDP || e.type == VL_RTC_EVENT_ERROR;
        });
        ASSERT_TRUE(applied);
        ASSERT_EQ(applied->type, VL_RTC_EVENT_REMOTE_SDP) << applied->text;
        // A return of 0 only means that the request was taken; the answer itself comes as a
        // LOCAL_SDP event.
        ASSERT_EQ(vl_rtc_create_answer(driver.peer()), 0);
        const auto answer = driver.wait_type(VL_RTC_EVENT_LOCAL_SDP);
        ASSERT_TRUE(answer);
        // For a LOCAL_SDP event the mid field carries the kind of description, not a media id.
        EXPECT_STREQ(answer->mid, "answer");
        const std::string sdp = answer->text;
        EXPECT_FALSE(contains(sdp, "a=candidate:")) << "the created answer has no candidates";
        // An answer must keep one section for each section of the offer, even for media it
        // refuses.
        EXPECT_EQ(section_count(sdp), section_count(offer->data));
        const std::string video = section(sdp, 0);
        // Port 9 is the usual filler when the real addresses come from ICE. A port of 0 would mean
        // that the video was refused.
        EXPECT_TRUE(contains(video, "m=video 9 ")) << sdp;
        EXPECT_TRUE(contains(video, "a=recvonly")) << sdp;
        EXPECT_TRUE(contains(video, "H264/90000")) << sdp;
        EXPECT_TRUE(contains(video, "packetization-mode=1")) << sdp;
        EXPECT_TRUE(contains(video, "profile-level-id=42e01f")) << sdp;
        EXPECT_TRUE(contains(sdp, "a=group:BUNDLE")) << sdp;
        // With "active" the answering peer is the one that starts the DTLS handshake.
        EXPECT_TRUE(contains(sdp, "a=setup:active")) << sdp;
        EXPECT_TRUE(contains(sdp, "UDP/DTLS/SCTP webrtc-datachannel")) << sdp;
        EXPECT_TRUE(contains(sdp, "a=sctp-port:")) << sdp;

        // The events are read only after gathering has ended, otherwise the candidate list could
        // be cut short.
        ASSERT_TRUE(driver.wait_gathering_complete());
        std::vector<std::pair<int, std::string>> candidates;
        std::vector<int> gathering;
        for (const auto& e : driver.events()) {
            if (e.type == VL_RTC_EVENT_ICE_CANDIDATE) {
                // With BUNDLE the sections share one transport, so each candidate is expected on
                // section 0 and with that section's mid.
                EXPECT_EQ(e.value, 0);
                EXPECT_EQ(std::string(e.mid), mid_of(sdp, 0));
                // rfind from position 0 matches at the start only, so the text must come without
                // an "a=" in front.
                EXPECT_EQ(std::string(e.text).rfind("candidate:", 0), 0u) << e.text;
                candidates.emplace_back(e.value, e.text);
            }
            if (e.type == VL_RTC_EVENT_GATHERING) gathering.push_back(e.value);
        }
        EXPECT_FALSE(candidates.empty());
        // The exact list also fails on a repeated or reversed gathering state.
        EXPECT_EQ(gathering, (std::vector<int>{1, 2}));

        // The answer was created without candidates, so the gathered ones have to travel with it
        // here.
        sender->send("answer", with_candidates(sdp, candidates));
        const auto connected = driver.wait_event(
            [](const RtcEvent& e) { return e.type == VL_RTC_EVENT_CONNECTION && e.value == 2; });
        ASSERT_TRUE(connected) << "peer did not connect";
        std::vector<int> states;
        for (const auto& e : driver.events()) {
            if (e.type == VL_RTC_EVENT_CONNECTION) states.push_back(e.value);
        }
        // The newest state must still be 2, so a drop recorded after the connection fails the
        // test.
        EXPECT_EQ(states.back(), 2);
        EXPECT_TRUE(sender->wait_for("connected"));
    });
}

// Here the offer comes without candidates, and the sender's candidates reach the peer one by one
// through vl_rtc_add_ice.
TEST(BridgeSignalling, TrickledCandidatesAreAdded) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        auto sender = start_sender(net, {"--codec", "h264", "--trickle"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        EXPECT_FALSE(contains(offer->data, "a=candidate:"));
        PeerDriver driver;
        // The offer must be applied before candidates are added, because a peer without a remote
        // description refuses them.
        const std::string answer = driver.answer_offer(offer->data);
        ASSERT_FALSE(answer.empty());
        ASSERT_TRUE(sender->wait_for("candidate"));  // at least one
        // The wait above ends with the first candidate; the pause gives others time to arrive
        // before they are collected.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto candidates = sender->take_all("candidate");
        for (const auto& m : candidates) {
            // A message is the section index, a space and the candidate, which has spaces of its
            // own. Only the first space splits: "0 candidate:1 1 UDP" gives index 0 and
            // "candidate:1 1 UDP".
            const auto space = m.data.find(' ');
            const int index = std::stoi(m.data.substr(0, space));
            const std::string text = m.data.substr(space + 1);
            EXPECT_EQ(vl_rtc_add_ice(driver.peer(), mid_of(offer->data, index).c_str(), index,
                                     text.c_str()),
                      0)
                << text;
        }
        sender->send("answer", answer);
        ASSERT_TRUE(driver.wait_event(
            [](const RtcEvent& e) { return e.type == VL_RTC_EVENT_CONNECTION && e.value == 2; }));
        for (const auto& e : driver.events()) {
            EXPECT_NE(e.type, VL_RTC_EVENT_ERROR) << e.text;
        }
    });
}

// No negotiation reaches the network here: every call fails before ICE.
TEST(BridgeSignalling, BadInputIsRefusedWithAnErrorEvent) {
    PeerDriver driver;
    const std::string garbage = "this is not SDP at all: secret-token-123";
    EXPECT_EQ(vl_rtc_set_remote_sdp(driver.peer(), "offer", garbage.c_str()), -1);
    auto error = driver.wait_type(VL_RTC_EVENT_ERROR, std::chrono::seconds(1));
    ASSERT_TRUE(error);
    // The error must not repeat its input, since a real SDP carries ICE passwords that would end
    // up in logs.
    EXPECT_FALSE(contains(error->text, "secret-token-123"));
    EXPECT_FALSE(std::string(error->text).empty());

    // These are proper session lines, but without any "m=" section there is nothing to negotiate.
    const std::string no_media = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    EXPECT_EQ(vl_rtc_set_remote_sdp(driver.peer(), "answer", no_media.c_str()), -1);
    EXPECT_TRUE(driver.wait_type(VL_RTC_EVENT_ERROR, std::chrono::seconds(1)));

    EXPECT_EQ(vl_rtc_add_ice(driver.peer(), "0", 0, "candidate:garbage"), -1);
    EXPECT_TRUE(driver.wait_type(VL_RTC_EVENT_ERROR, std::chrono::seconds(1)));
    // Well-formed, but there is no remote description to add it to.
    EXPECT_EQ(vl_rtc_add_ice(driver.peer(), "0", 0, "candidate:1 1 UDP 1 192.0.2.1 9 typ host"),
              -1);
    EXPECT_TRUE(driver.wait_type(VL_RTC_EVENT_ERROR, std::chrono::seconds(1)));

    // Unlike the calls above, this one returns 0 and reports the failure later as an event, so
    // callers cannot rely on the return value alone.
    EXPECT_EQ(vl_rtc_create_answer(driver.peer()), 0);
    const auto late = driver.wait_type(VL_RTC_EVENT_ERROR, std::chrono::seconds(5));
    ASSERT_TRUE(late);
    EXPECT_FALSE(std::string(late->text).empty());
}

// One sender codec option and whether the answer should take the video.
struct CodecCase {
    const char* codec;
    bool accepted;
};

TEST(BridgeSignalling, VideoCodecsOutsideTheListAreNotAnswered) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    // Both offers list VP8. The first must list H264 as well, since its answer is expected to pick
    // that.
    const CodecCase cases[] = {{"vp8-first", true}, {"vp8", false}};
    for (const auto& c : cases) {
        run_in_b(net, [&] {
            auto sender = start_sender(net, {"--codec", c.codec});
            auto offer = sender->wait_for("offer");
            ASSERT_TRUE(offer) << c.codec;
            EXPECT_TRUE(contains(offer->data, "VP8/90000")) << c.codec;
            PeerDriver driver;
            ASSERT_EQ(vl_rtc_set_remote_sdp(driver.peer(), "offer", offer->data.c_str()), 0);
            ASSERT_TRUE(driver.wait_type(VL_RTC_EVENT_REMOTE_SDP));
            ASSERT_EQ(vl_rtc_create_answer(driver.peer()), 0);
            const auto answer = driver.wait_event([](const RtcEvent& e) {
                return e.type == VL_RTC_EVENT_LOCAL_SDP || e.type == VL_RTC_EVENT_ERROR;
            });
            ASSERT_TRUE(answer) << c.codec;
            // Refused video still gives a normal answer and not an error.
            ASSERT_EQ(answer->type, VL_RTC_EVENT_LOCAL_SDP) << answer->text;
            const std::string video = section(answer->text, 0);
            if (c.accepted) {
                EXPECT_TRUE(contains(video, "H264/90000")) << answer->text;
                EXPECT_FALSE(contains(video, "VP8/90000")) << answer->text;
                EXPECT_FALSE(contains(video, "m=video 0 ")) << answer->text;
            } else {
                // Port 0 is how SDP refuses a section while keeping its place in the answer.
                EXPECT_TRUE(contains(video, "m=video 0 ")) << answer->text;
            }
        });
    }
}

TEST(BridgeSignalling, DestroyingOnePeerLeavesTheOtherReceiving) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        // The two colours tell the streams apart: green for the first, blue for the second.
        auto first_sender = start_sender(net, {"--codec", "h264", "--color", "0x00ff00"});
        auto second_sender = start_sender(net, {"--codec", "h264", "--color", "0x0000ff"});
        auto first_offer = first_sender->wait_for("offer");
        auto second_offer = second_sender->wait_for("offer");
        ASSERT_TRUE(first_offer && second_offer);
        // Held by pointer so that it can be destroyed while the second peer lives on.
        auto first = std::make_unique<PeerDriver>();
        PeerDriver second;
        first_sender->send("answer", first->answer_offer(first_offer->data));
        second_sender->send("answer", second.answer_offer(second_offer->data));
        RtcFrameInfo info{};
        // Both peers must have delivered a picture before the first goes, so that the destroy
        // happens in the middle of two running streams.
        ASSERT_TRUE(first->wait_bgra(&info));
        ASSERT_TRUE(second.wait_bgra(&info));
        first.reset();
        // Frames keep coming on the second peer: two fresh ones in a row.
        for (int i = 0; i < 2; ++i) {
            const auto picture = second.wait_bgra(&info);
            ASSERT_TRUE(picture);
            // The centre pixel must be the second sender's blue; a picture from the first stream
            // would be green and fail.
            EXPECT_TRUE(near_colour(pixel(*picture, info.width, info.width / 2, info.height / 2),
                                    0, 0, 255));
        }
    });
}

}  // namespace
