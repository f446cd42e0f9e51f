/*
 * Answers offers from sender children in side A, some with the data section rewritten on the way,
 * and judges the outcome by what follows the answer. Where the answer has to be applied, the test
 * sends it back and waits for a picture in the sender's colour. Where it must stay unapplied, the
 * signalling calls are made one by one and the sign is that gathering doesn't complete. The
 * rewriting happens between the sender and the peer, so the sender never sees the changed offer.
 */
#include "bridge/vl_webrtc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

// An answer that refuses a section other than the video is applied all the
// same: the peer gathers, connects and shows the sender's picture. Only a
// refused video section leaves the answer unapplied.

namespace {

using namespace velvane::testing;

// Hands each line to `change` without its CRLF and puts the ending back. An empty result drops the
// line, and a result with a CRLF inside turns one line into several. A last line without an ending
// gains one: for "a\r\nb" the second round sets end to 4 and at to 6, which is past the size and
// ends the loop.
std::string replace_lines(const std::string& sdp,
                          const std::function<std::string(const std::string&)>& change) {
    std::string out;
    std::size_t at = 0;
    while (at < sdp.size()) {
        std::size_t end = sdp.find("\r\n", at);
        if (end == std::string::npos) end = sdp.size();
        const std::string changed = change(sdp.substr(at, end - at));
        if (!changed.empty()) out += changed + "\r\n";
        at = end + 2;
    }
    return out;
}

// The data channel section as older senders write it.
std::string older_sctp_form(const std::string& offer) {
    return replace_lines(offer, [](const std::string& line) -> std::string {
        if (line.rfind("m=application ", 0) == 0) {
            // The prefix "m=application " is 14 characters long, so the search starts at the port
            // and finds the space after it. "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"
            // keeps "m=application 9" and gets the older protocol and port number, with the
            // sctpmap attribute as a line of its own.
            return line.substr(0, line.find(' ', 14)) + " DTLS/SCTP 5000\r\na=sctpmap:5000 "
                                                         "webrtc-datachannel 65535";
        }
        // In the older form the SCTP port stands in the m= line, so the newer attribute is removed
        // by returning an empty line.
        if (line.rfind("a=sctp-port:", 0) == 0) return {};
        return line;
    });
}

// A data section in a protocol no WebRTC stack speaks.
std::string unknown_data_protocol(const std::string& offer) {
    return replace_lines(offer, [](const std::string& line) -> std::string {
        if (line.rfind("m=application ", 0) == 0) {
            // Keeps the port, so the section is still offered as active and only its format is
            // unknown.
            return line.substr(0, line.find(' ', 14)) + " UDP/DTLS/SCTP x-vl-unknown";
        }
        return line;
    });
}

// One way of changing the offer; `munge` gets the whole SDP text and returns what the peer is
// given, while `name` labels failures and the printed line.
struct Case {
    const char* name;
    std::function<std::string(const std::string&)> munge;
};

TEST(BridgeAnswerRejected, RefusedDataSectionStillPlaysTheVideo) {
    VL_REQUIRE_ROOT();
    const Case cases[] = {
        {"older DTLS/SCTP 5000 form", older_sctp_form},
        {"unknown data protocol", unknown_data_protocol},
    };
    RtcNetns net;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_in_b(net, [&] {
            auto sender = start_sender(net, {"--codec", "h264", "--color", "0x00ff00", "--channels",
                                             "vlp-aac-v1"});
            auto offer = sender->wait_for("offer");
            ASSERT_TRUE(offer);
            PeerDriver driver;
            const std::string answer = driver.answer_offer(c.munge(offer->data));
            ASSERT_FALSE(answer.empty()) << "the answer was not applied";
            // Port 0 in an m= line marks a refused section, so this checks that the video was
            // accepted.
            EXPECT_EQ(answer.find("m=video 0 "), std::string::npos) << answer;
            // A refused section still keeps its m= line in an answer, so this line has to be there
            // either way; the port in the printed text shows which it was.
            const auto data = answer.find("m=application ");
            ASSERT_NE(data, std::string::npos) << answer;
            std::printf("%s: answered with %s\n", c.name,
                        answer.substr(data, answer.find('\r', data) - data).c_str());
            sender->send("answer", answer);
            RtcFrameInfo info{};
            const auto picture = driver.wait_bgra(&info);
            ASSERT_TRUE(picture) << "no frame";
            // The colour is compared loosely because H.264 is lossy: 0x00ff00 comes back only
            // close to 0, 255, 0.
            EXPECT_TRUE(near_colour(pixel(*picture, info.width, 10, 10), 0, 255, 0));
        });
    }
}

// The same against aiortc, an independent stack, which writes its data
// channel section in the older form: the bridge speaks it. (aiortc itself
// cannot take an answer that refuses its data section.)
TEST(BridgeAnswerRejected, AiortcSenderWithTheOlderDataSectionPlays) {
    VL_REQUIRE_ROOT();
    const char* source = std::getenv("VL_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/tests/bridge/aiortc_sender.py";
    // The offer is passed on unchanged, since aiortc's own text already has the form under test,
    // which the check on "DTLS/SCTP 5000" confirms.
    const Case cases[] = {
        {"aiortc as written", [](const std::string& offer) { return offer; }},
    };
    RtcNetns net;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_in_b(net, [&] {
            FramedChild sender(
                net.pair.command(NetnsPair::A, {debian_python3(), script, "00ff00"}));
            auto offer = sender.wait_for("offer", std::chrono::seconds(30));
            ASSERT_TRUE(offer) << "aiortc gave no offer";
            EXPECT_NE(offer->data.find("DTLS/SCTP 5000"), std::string::npos)
                << "aiortc writes the older form";
            PeerDriver driver;
            const std::string answer = driver.answer_offer(c.munge(offer->data));
            ASSERT_FALSE(answer.empty()) << "the answer was not applied";
            const auto data = answer.find("m=application ");
            ASSERT_NE(data, std::string::npos) << answer;
            std::printf("%s: answered with %s\n", c.name,
                        answer.substr(data, answer.find('\r', data) - data).c_str());
            sender.send("answer", answer);
            RtcFrameInfo info{};
            const auto picture = driver.wait_bgra(&info, std::chrono::seconds(30));
            ASSERT_TRUE(picture) << "no frame from aiortc";
            EXPECT_TRUE(near_colour(pixel(*picture, info.width, 100, 100), 0, 255, 0));
        });
    }
}

TEST(BridgeAnswerRejected, RefusedVideoLeavesTheAnswerUnapplied) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        auto sender = start_sender(net, {"--codec", "vp8", "--channels", "vlp-aac-v1"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        PeerDriver driver;
        ASSERT_EQ(vl_rtc_set_remote_sdp(driver.peer(), "offer", offer->data.c_str()), 0);
        // The offer has to be in place before an answer can be created from it, so the event is
        // awaited first.
        ASSERT_TRUE(driver.wait_type(VL_RTC_EVENT_REMOTE_SDP));
        ASSERT_EQ(vl_rtc_create_answer(driver.peer()), 0);
        const auto answer = driver.wait_type(VL_RTC_EVENT_LOCAL_SDP);
        ASSERT_TRUE(answer);
        EXPECT_NE(std::string(answer->text).find("m=video 0 "), std::string::npos)
            << answer->text;
        // Gathering starts only once a local description is applied, so its not completing within
        // two seconds shows that the answer was handed out as text but not applied.
        EXPECT_FALSE(driver.wait_gathering_complete(0, std::chrono::seconds(2)))
            << "an answer without video is not applied";
    });
}

}  // namespace
