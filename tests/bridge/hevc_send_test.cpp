#include "bridge/video_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/peer.hpp"
#include "bridge/vl_webrtc.h"
#include "cast/codec_table.hpp"
#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

// H.265 from one bridge peer to another, both in one side of a namespace
// pair, with the program's codec table (x265 sends, FFmpeg decodes): the
// pictures x265's frame threads hold back still arrive when the screen
// stops changing, and small pictures are sent at all.

namespace {

using namespace velvane::testing;

// The counter in 32 blocks of 16x16 in the top rows (black = 1) over a
// grey picture whose level moves with it.
void draw(std::vector<std::uint8_t>& bgra, int w, int h, std::int64_t n) {
    std::memset(bgra.data(), static_cast<int>(60 + (n * 23) % 120),
                static_cast<std::size_t>(w) * h * 4);
    if (w < 512 || h < 16) return;
    for (int bit = 0; bit < 32; ++bit) {
        const bool set = ((static_cast<std::uint64_t>(n) >> (31 - bit)) & 1U) != 0;
        for (int y = 0; y < 16; ++y) {
            std::memset(&bgra[(static_cast<std::size_t>(y) * w + bit * 16) * 4], set ? 0 : 255,
                        64);
        }
    }
}

long long counter_of(const std::vector<std::uint8_t>& bgra, int w, int h) {
    if (w < 512 || h < 16) return -1;
    long long value = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const Bgra p = pixel(bgra, w, bit * 16 + 8, 8);
        const int luma = (p.r + p.g + p.b) / 3;
        if (luma > 80 && luma < 170) return -1;
        value = (value << 1) | (luma < 128 ? 1 : 0);
    }
    return value;
}

// The sender's offer answered by the receiving peer; false on a failure.
bool connect(PeerDriver& sender, PeerDriver& receiver) {
    if (vl_rtc_create_offer(sender.peer()) != 0) return false;
    const auto offer = sender.wait_type(VL_RTC_EVENT_LOCAL_SDP);
    if (!offer) return false;
    if (!sender.wait_gathering_complete()) return false;
    const std::string answer =
        receiver.answer_offer(with_candidates(offer->text, sender.local_candidates()));
    if (answer.empty()) return false;
    if (vl_rtc_set_remote_sdp(sender.peer(), "answer", answer.c_str()) != 0) return false;
    return sender
        .wait_event([](const RtcEvent& e) {
            return e.type == VL_RTC_EVENT_CONNECTION && e.value == 2;
        })
        .has_value();
}

// Pictures read from the receiver until `done` says so or the time is up.
struct Seen {
    int width = 0;
    int height = 0;
    long long counter = -1;
    int pictures = 0;
};

Seen watch(RtcPeer* receiver, std::chrono::milliseconds limit,
           const std::function<bool(const Seen&)>& done) {
    Seen seen;
    std::vector<std::uint8_t> buffer;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !done(seen)) {
        RtcFrameInfo info{};
        int rc = vl_rtc_read_bgra(receiver, nullptr, 0, &info);
        if (rc == 2) {
            buffer.resize(static_cast<std::size_t>(info.size));
            rc = vl_rtc_read_bgra(receiver, buffer.data(), buffer.size(), &info);
        }
        if (rc == 0) {
            ++seen.pictures;
            seen.width = info.width;
            seen.height = info.height;
            seen.counter = counter_of(buffer, info.width, info.height);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return seen;
}

class HevcSend : public ::testing::Test {
protected:
    void SetUp() override {
        VL_REQUIRE_ROOT();
    }
};

// A change-driven capture: a few changes at uneven moments, then a still
// screen. The last change is what the receiver shows, soon.
TEST_F(HevcSend, TheLastOfAFewChangesArrives) {
    // libnice leaves loopback out: both peers use side B's interface.
    RtcNetns net;
    EXPECT_EQ(net.pair.run_in(NetnsPair::B, [] {
                  velvane::register_codecs();
                  ASSERT_EQ(vl_rtc_sender_codecs() & 2, 2);
                  RtcConfig send{};
                  send.size = VL_RTC_CONFIG_SIZE;
                  send.send_video = 1;
                  PeerDriver sender(&send);
                  PeerDriver receiver;
                  ASSERT_EQ(vl_rtc_set_video_codec(sender.peer(), 2), 0);
                  ASSERT_TRUE(connect(sender, receiver));
                  const int w = 640;
                  const int h = 480;
                  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
                  const int gaps_ms[] = {0, 40, 90, 15, 70, 25};
                  const auto start = std::chrono::steady_clock::now();
                  std::int64_t n = 0;
                  for (const int gap : gaps_ms) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
                      ++n;
                      draw(bgra, w, h, n);
                      const auto t = std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
                      ASSERT_EQ(vl_rtc_push_bgra(sender.peer(), bgra.data(), bgra.size(), w, h,
                                                 w * 4, t),
                                0);
                  }
                  const Seen seen = watch(receiver.peer(), std::chrono::seconds(3),
                                          [n](const Seen& s) { return s.counter == n; });
                  EXPECT_EQ(seen.counter, n) << seen.pictures << " pictures read";
                  EXPECT_EQ(seen.width, w);
                  EXPECT_EQ(seen.height, h);
                  EXPECT_EQ(sender.peer()->encoder_name(), "x265 HEVC Main");
              }),
              0);
}

// Pictures below x265's usual coding-tree size, and odd ones, are sent.
TEST_F(HevcSend, SmallAndOddPicturesArrive) {
    struct Case {
        int width, height;
        int arrives_width, arrives_height;
    };
    const Case cases[] = {{24, 24, 24, 24}, {801, 601, 800, 600}, {9, 7, 16, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        RtcNetns net;
        EXPECT_EQ(net.pair.run_in(NetnsPair::B, [&] {
                      velvane::register_codecs();
                      RtcConfig send{};
                      send.size = VL_RTC_CONFIG_SIZE;
                      send.send_video = 1;
                      PeerDriver sender(&send);
                      PeerDriver receiver;
                      ASSERT_EQ(vl_rtc_set_video_codec(sender.peer(), 2), 0);
                      ASSERT_TRUE(connect(sender, receiver));
                      std::vector<std::uint8_t> bgra(static_cast<std::size_t>(c.width) *
                                                     c.height * 4);
                      // The receiver keeps only its newest picture: it is
                      // read while the pictures come.
                      Seen seen;
                      std::thread reader([&] {
                          seen = watch(receiver.peer(), std::chrono::seconds(10),
                                       [](const Seen& s) { return s.pictures >= 10; });
                      });
                      // A picture is pushed once the encoder is at most two
                      // behind, so a machine too busy for x265 in real time
                      // makes the test longer instead of the encoder drop
                      // what the receiver should see.
                      auto next = std::chrono::steady_clock::now();
                      for (int n = 0; n < 30; ++n) {
                          sender.wait_encoder(static_cast<std::uint64_t>(n));
                          draw(bgra, c.width, c.height, n);
                          ASSERT_EQ(vl_rtc_push_bgra(sender.peer(), bgra.data(), bgra.size(),
                                                     c.width, c.height, c.width * 4,
                                                     static_cast<std::int64_t>(n) * 33333),
                                    0);
                          next += std::chrono::microseconds(33333);
                          std::this_thread::sleep_until(next);
                      }
                      reader.join();
                      EXPECT_GE(seen.pictures, 10);
                      EXPECT_EQ(seen.width, c.arrives_width);
                      EXPECT_EQ(seen.height, c.arrives_height);
                  }),
                  0);
    }
}

}  // namespace
