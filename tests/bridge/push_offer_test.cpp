#include "bridge/vl_webrtc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bridge/peer.hpp"
#include "tests/bridge/test_codecs.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

// Kept apart from the other push tests: the step runs in a forked child,
// which must not inherit a started GStreamer from the parent.
namespace velvane {
namespace {

RtcPeer* make_peer(bool send_video) {
    RtcConfig config{};
    config.size = VL_RTC_CONFIG_SIZE;
    config.send_video = send_video ? 1 : 0;
    RtcPeer* peer = nullptr;
    char error[256] = {};
    EXPECT_EQ(vl_rtc_create(&config, &peer, error, sizeof error), 0) << error;
    return peer;
}

// How long an offer may take: webrtcbin makes it on its own thread, which a
// sanitizer build on a loaded machine kept waiting for over four seconds.
constexpr std::chrono::seconds kOfferWait{20};

struct PeerHandle {
    RtcPeer* peer;
    explicit PeerHandle(bool send_video) : peer(make_peer(send_video)) {}
    ~PeerHandle() { vl_rtc_destroy(peer); }
};

// Opening the audio channel: once, and only before the offer. The offer
// gathers candidates, so this runs in a namespace of its own.
TEST(BridgePush, AudioChannelOpensOnceBeforeTheOffer) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(testing::run_in_new_netns([] {
                  PeerHandle twice(true);
                  ASSERT_NE(twice.peer, nullptr);
                  EXPECT_EQ(vl_rtc_enable_audio(twice.peer), 0);
                  EXPECT_EQ(vl_rtc_enable_audio(twice.peer), -1);

                  PeerHandle late(true);
                  ASSERT_NE(late.peer, nullptr);
                  ASSERT_EQ(vl_rtc_create_offer(late.peer), 0);
                  auto event = std::make_unique<RtcEvent>();
                  bool offered = false;
                  const auto deadline = std::chrono::steady_clock::now() + kOfferWait;
                  while (!offered && std::chrono::steady_clock::now() < deadline) {
                      event->size = VL_RTC_EVENT_SIZE;
                      if (vl_rtc_poll_event(late.peer, event.get()) == 0) {
                          offered = event->type == VL_RTC_EVENT_LOCAL_SDP;
                          if (offered) {
                              const std::string sdp = event->text;
                              EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
                              EXPECT_NE(sdp.find("H264/90000"), std::string::npos) << sdp;
                              EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
                              EXPECT_NE(sdp.find("nack pli"), std::string::npos) << sdp;
                              // The profile the encoders are opened with
                              // (constrained baseline), beside the mode.
                              const auto fmtp = sdp.find("a=fmtp:96 ");
                              ASSERT_NE(fmtp, std::string::npos) << sdp;
                              const std::string line =
                                  sdp.substr(fmtp, sdp.find("\r\n", fmtp) - fmtp);
                              EXPECT_NE(line.find("packetization-mode=1"), std::string::npos)
                                  << line;
                              EXPECT_NE(line.find("profile-level-id=42e01f"), std::string::npos)
                                  << line;
                              // The track "screen" of the stream "screen",
                              // on its SSRC.
                              const bool msid =
                                  sdp.find("a=msid:screen screen\r\n") != std::string::npos ||
                                  (sdp.find("a=ssrc:") != std::string::npos &&
                                   sdp.find(" msid:screen screen\r\n") != std::string::npos);
                              EXPECT_TRUE(msid) << sdp;
                          }
                      } else {
                          std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      }
                  }
                  ASSERT_TRUE(offered);
                  EXPECT_EQ(vl_rtc_enable_audio(late.peer), -1);
                  // The codec stays what was offered.
                  EXPECT_EQ(vl_rtc_set_video_codec(late.peer, 1), 0);
              }),
              0);
}

// The test table with an H.265 encoder listed (nothing is encoded here).
CodecTable table_with_hevc_encoder() {
    CodecTable table = *test_codec_table();
    table.vl_hevc_encoder_available = [] { return 1; };
    return table;
}

// The offer of the next poll that brings one.
std::string wait_offer(RtcPeer* peer) {
    auto event = std::make_unique<RtcEvent>();
    const auto deadline = std::chrono::steady_clock::now() + kOfferWait;
    while (std::chrono::steady_clock::now() < deadline) {
        event->size = VL_RTC_EVENT_SIZE;
        if (vl_rtc_poll_event(peer, event.get()) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (event->type == VL_RTC_EVENT_LOCAL_SDP) {
            return event->text;
        }
    }
    return {};
}

// The codec is fixed once the offer is asked for, also in the moment before
// its description is set: a change then is refused, and the chain sends
// what the offer names. Several rounds, as the description is set a little
// later on webrtcbin's own thread.
TEST(BridgePush, CodecIsFixedFromTheOfferOn) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(testing::run_in_new_netns([] {
                  const CodecTable table = table_with_hevc_encoder();
                  ASSERT_EQ(vl_rtc_set_codecs(&table), 0);
                  ASSERT_EQ(vl_rtc_sender_codecs(), 3);
                  for (int round = 0; round < 5; ++round) {
                      SCOPED_TRACE("round " + std::to_string(round));
                      PeerHandle sender(true);
                      ASSERT_NE(sender.peer, nullptr);
                      // Before the offer the codec may change both ways.
                      ASSERT_EQ(vl_rtc_set_video_codec(sender.peer, 2), 0);
                      ASSERT_EQ(vl_rtc_set_video_codec(sender.peer, 1), 0);
                      ASSERT_EQ(vl_rtc_create_offer(sender.peer), 0);
                      EXPECT_EQ(vl_rtc_set_video_codec(sender.peer, 2), -1);
                      EXPECT_EQ(vl_rtc_set_video_codec(sender.peer, 1), 0) << "the codec in use";
                      const std::string sdp = wait_offer(sender.peer);
                      ASSERT_FALSE(sdp.empty());
                      EXPECT_NE(sdp.find("H264/90000"), std::string::npos) << sdp;
                      EXPECT_EQ(sdp.find("H265"), std::string::npos) << sdp;
                      EXPECT_EQ(sender.peer->sender()->codec(), 1);
                      EXPECT_EQ(vl_rtc_set_video_codec(sender.peer, 2), -1);
                  }
                  // And the other way round: an H.265 offer stays H.265.
                  PeerHandle hevc(true);
                  ASSERT_NE(hevc.peer, nullptr);
                  ASSERT_EQ(vl_rtc_set_video_codec(hevc.peer, 2), 0);
                  ASSERT_EQ(vl_rtc_create_offer(hevc.peer), 0);
                  EXPECT_EQ(vl_rtc_set_video_codec(hevc.peer, 1), -1);
                  const std::string sdp = wait_offer(hevc.peer);
                  EXPECT_NE(sdp.find("H265/90000"), std::string::npos) << sdp;
                  EXPECT_EQ(hevc.peer->sender()->codec(), 2);
              }),
              0);
}

}  // namespace
}  // namespace velvane
