/*
 * Streams video over a real WebRTC connection between two network namespaces and checks what the C
 * read calls give back. The sender is a separate process on one side; the receiving peer runs in a
 * step on the other, and the SDP passes between them as messages on the sender's pipes. A test
 * waits for the offer, has the peer driver answer it, then reads either a frame handle, which it
 * must release, or a copy of the BGRA bytes. Both ways of reading draw on the same newest frame,
 * so taking it one way leaves nothing for the other until the next frame arrives.
 */
#include "bridge/vl_webrtc.h"

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/peer.hpp"
#include "tests/bridge/rtc_harness.hpp"
#include "tests/bridge/test_codecs.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace velvane::testing;

// Waits for the newest frame through read_video.
bool wait_video(PeerDriver& driver, RtcVideoFrame* frame) {
    // Events are drained on each round, so they keep reaching the driver's log while no frame is
    // there. After a true return the caller owns the frame and must release it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (vl_rtc_read_video(driver.peer(), frame) == 0) return true;
        driver.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Copies the frame as tightly packed BGRA: 320x240 needs 1280 bytes a row and 307200 in all. The
// frame is not released here. A failed read records a test failure, and the zeroed buffer is still
// returned.
std::vector<std::uint8_t> frame_pixels(const RtcVideoFrame& frame) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(frame.width) * frame.height * 4);
    EXPECT_EQ(frame.read_bgra(frame.handle, pixels.data(),
                              static_cast<std::uint32_t>(frame.width) * 4),
              0);
    return pixels;
}

TEST(BridgeReceive, BuiltInDecoderHandsOutI420FramesWithTheSendersColour) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        // Without a host table both calls give 1. The tests that install a table see 3 on the
        // receiver side, or 1 again while HEVC is switched off.
        EXPECT_EQ(vl_rtc_receiver_codecs(), 1);
        EXPECT_EQ(vl_rtc_sender_codecs(), 1);
        auto sender = start_sender(net, {"--codec", "h264", "--color", "0xff0000", "--size",
                                         "320x240"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        auto driver = std::make_unique<PeerDriver>();
        // The answer already contains the peer's candidates, so this one message is all the sender
        // needs to connect.
        sender->send("answer", driver->answer_offer(offer->data));

        RtcVideoFrame frame{};
        ASSERT_TRUE(wait_video(*driver, &frame)) << "no frame arrived";
        EXPECT_NE(frame.handle, nullptr);
        // Frames from the built-in decoder live in memory, so device and texture stay null and the
        // pixels come only through read_bgra.
        EXPECT_EQ(frame.device, nullptr);
        EXPECT_EQ(frame.texture, nullptr);
        EXPECT_EQ(frame.width, 320);
        EXPECT_EQ(frame.height, 240);
        EXPECT_GT(frame.timestamp, 0);
        frame.lock(frame.handle);  // nothing to lock without a texture
        frame.unlock(frame.handle);
        auto pixels = frame_pixels(frame);
        // The middle of the picture, byte offset (120 * 320 + 160) * 4 = 154240. The match is
        // approximate because the colour went through a lossy codec.
        EXPECT_TRUE(near_colour(pixel(pixels, 320, 160, 120), 255, 0, 0));
        // A row needs 1280 bytes, so a stride of 1279 is refused, as is a null destination.
        // Neither refusal uses up the handle, which still has to be released.
        EXPECT_EQ(frame.read_bgra(frame.handle, pixels.data(), 320 * 4 - 1), -1);
        EXPECT_EQ(frame.read_bgra(frame.handle, nullptr, 320 * 4), -1);
        frame.release(frame.handle);

        // With the sender gone the newest frame is the last one.
        sender.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        RtcVideoFrame last{};
        // One more frame may have arrived before the sender stopped. Taking and releasing it makes
        // sure that the next read finds nothing.
        if (vl_rtc_read_video(driver->peer(), &last) == 0) last.release(last.handle);
        EXPECT_EQ(vl_rtc_read_video(driver->peer(), &last), 1);
        RtcFrameInfo info{};
        // A waiting frame would give 2 for this empty buffer. The 1 shows that read_video took the
        // frame away from this call too.
        EXPECT_EQ(vl_rtc_read_bgra(driver->peer(), nullptr, 0, &info), 1);
    });
}

TEST(BridgeReceive, HandedOutFrameOutlivesThePeer) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        auto sender = start_sender(net, {"--codec", "h264", "--color", "0x00ff00", "--size",
                                         "320x240"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        auto driver = std::make_unique<PeerDriver>();
        sender->send("answer", driver->answer_offer(offer->data));
        RtcFrameInfo info{};
        // This read uses up a frame, so wait_video below needs a later one. It has to come before
        // the sender is stopped.
        ASSERT_TRUE(driver->wait_bgra(&info));
        // Freeze the stream, then work on its newest frame.
        RtcVideoFrame frame{};
        ASSERT_TRUE(wait_video(*driver, &frame));
        sender.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        RtcVideoFrame last{};
        const bool newer = vl_rtc_read_video(driver->peer(), &last) == 0;
        // Releasing the newer frame must leave the one taken earlier intact, because each hand-out
        // has its own release.
        if (newer) last.release(last.handle);
        driver.reset();  // the peer is gone; the frame handed out stays
        auto pixels = frame_pixels(frame);
        EXPECT_TRUE(near_colour(pixel(pixels, 320, 10, 10), 0, 255, 0));
        // The hand-out itself counts as one reference. addref makes it two, and the two releases
        // bring it to none, after which the handle must not be used.
        frame.addref(frame.handle);
        frame.release(frame.handle);
        frame.release(frame.handle);
    });
}

TEST(BridgeReceive, ShortBufferGivesTwoAndTheFrameStays) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        auto sender = start_sender(net, {"--codec", "h264", "--color", "0x0000ff", "--size",
                                         "320x240"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        PeerDriver driver;
        sender->send("answer", driver.answer_offer(offer->data));
        // Wait for a decoded frame without reading it: a short buffer only
        // reports the size and leaves the frame where it is.
        RtcFrameInfo probe{};
        // The read gives 1 while there is no frame, 2 when a frame waits but the buffer is too
        // small, and 0 once it has been copied out. Starting at 1 makes the loop probe at least
        // once.
        int rc = 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rc != 2 && std::chrono::steady_clock::now() < deadline) {
            driver.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rc = vl_rtc_read_bgra(driver.peer(), nullptr, 0, &probe);
        }
        ASSERT_EQ(rc, 2);
        sender.reset();  // no new frames from here on
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Nothing read it since: the newest frame is still there.
        rc = vl_rtc_read_bgra(driver.peer(), nullptr, 0, &probe);
        ASSERT_EQ(rc, 2);
        EXPECT_EQ(probe.width, 320);
        EXPECT_EQ(probe.height, 240);
        // 320 * 240 * 4 = 307200 bytes, which is also the smallest buffer that the calls below may
        // pass.
        EXPECT_EQ(probe.size, static_cast<std::int64_t>(320) * 240 * 4);
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(probe.size));
        // One byte short, 307199, still counts as too small and leaves the frame in place. The
        // exact size copies it and uses it up, so the last read gives 1.
        EXPECT_EQ(vl_rtc_read_bgra(driver.peer(), pixels.data(), pixels.size() - 1, &probe), 2);
        EXPECT_EQ(vl_rtc_read_bgra(driver.peer(), pixels.data(), pixels.size(), &probe), 0);
        EXPECT_TRUE(near_colour(pixel(pixels, 320, 300, 200), 0, 0, 255));
        EXPECT_EQ(vl_rtc_read_bgra(driver.peer(), pixels.data(), pixels.size(), &probe), 1);
    });
}

TEST(BridgeReceive, H265OnlyOfferIsRefusedWithoutHostDecoder) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        auto sender = start_sender(net, {"--codec", "h265"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        // Makes sure that H.265 really was offered; otherwise the refusal below would prove
        // nothing.
        ASSERT_NE(offer->data.find("H265/90000"), std::string::npos);
        PeerDriver driver;
        // The answer is only inspected and not sent, so the steps run by hand, without the wait
        // for gathering that answer_offer adds.
        ASSERT_EQ(vl_rtc_set_remote_sdp(driver.peer(), "offer", offer->data.c_str()), 0);
        ASSERT_TRUE(driver.wait_type(VL_RTC_EVENT_REMOTE_SDP));
        ASSERT_EQ(vl_rtc_create_answer(driver.peer()), 0);
        const auto answer = driver.wait_type(VL_RTC_EVENT_LOCAL_SDP);
        ASSERT_TRUE(answer);
        // In SDP, port 0 on a media line means that the section is rejected. The answer itself
        // still succeeds.
        EXPECT_NE(std::string(answer->text).find("m=video 0 "), std::string::npos)
            << answer->text;
    });
}

// With the host's table the frames come from its decoder entries. The table
// is installed inside the forked side only, so the other tests keep the
// built-in path.
TEST(BridgeReceive, HostTableDecodesH264IntoNativeFrames) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        // The table goes in before the peer is created, so that the peer's decoder can come from
        // it.
        ASSERT_EQ(vl_rtc_set_codecs(test_codec_table()), 0);
        EXPECT_EQ(vl_rtc_receiver_codecs(), 3);
        auto sender = start_sender(net, {"--codec", "h264", "--color", "0xffff00", "--size",
                                         "320x240"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        auto driver = std::make_unique<PeerDriver>();
        sender->send("answer", driver->answer_offer(offer->data));
        RtcFrameInfo info{};
        const auto picture = driver->wait_bgra(&info);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(near_colour(pixel(*picture, 320, 20, 200), 255, 255, 0));
        // The colour alone would look the same with either decoder. The name shows that the host's
        // one made the picture, and it is read after the first frame, when a decoder is sure to be
        // running.
        EXPECT_STREQ(driver->peer()->decoder_name(), "FFmpeg software");

        RtcVideoFrame frame{};
        ASSERT_TRUE(wait_video(*driver, &frame));
        EXPECT_EQ(frame.device, nullptr);
        EXPECT_EQ(frame.texture, nullptr);
        EXPECT_EQ(frame.width, 320);
        // A failing host read-back gives -1 and keeps the frame.
        test_codecs_fail_read_bgra(1);
        RtcFrameInfo probe{};
        std::vector<std::uint8_t> pixels(320 * 240 * 4);
        int rc = 1;
        // wait_video may have just taken the newest frame, so up to 200 rounds of 10 ms, about two
        // seconds, are allowed for the next one. Any result other than 1 ends the loop.
        for (int i = 0; i < 200 && rc == 1; ++i) {
            rc = vl_rtc_read_bgra(driver->peer(), pixels.data(), pixels.size(), &probe);
            if (rc == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(rc, -1);
        test_codecs_fail_read_bgra(0);
        // The stream is still running, so this may copy a newer frame than the one whose read-back
        // failed. Either way a frame must be waiting.
        EXPECT_EQ(vl_rtc_read_bgra(driver->peer(), pixels.data(), pixels.size(), &probe), 0);

        sender.reset();
        driver.reset();
        EXPECT_GE(test_codecs_live_frames(), 1) << "the handed-out frame holds its host frame";
        auto after = frame_pixels(frame);
        EXPECT_TRUE(near_colour(pixel(after, 320, 160, 120), 255, 255, 0));
        frame.release(frame.handle);
        // The peer went first and the last handle was just released, so a count above zero would
        // mean that a host frame was leaked.
        EXPECT_EQ(test_codecs_live_frames(), 0);
    });
}

TEST(BridgeReceive, HostTableDecodesH265) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        ASSERT_EQ(vl_rtc_set_codecs(test_codec_table()), 0);
        // Switching HEVC off and on changes the result without installing the table again. It has
        // to be on again before the peer negotiates.
        test_codecs_enable_hevc(0);
        EXPECT_EQ(vl_rtc_receiver_codecs(), 1);
        test_codecs_enable_hevc(1);
        EXPECT_EQ(vl_rtc_receiver_codecs(), 3);
        auto sender = start_sender(net, {"--codec", "h265", "--color", "0x00ffff"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        PeerDriver driver;
        const std::string answer = driver.answer_offer(offer->data);
        EXPECT_NE(answer.find("H265/90000"), std::string::npos) << answer;
        // The codec name alone is not enough, since a rejected section can still list it. The port
        // must not be 0 either.
        EXPECT_EQ(answer.find("m=video 0 "), std::string::npos) << answer;
        sender->send("answer", answer);
        RtcFrameInfo info{};
        const auto picture = driver.wait_bgra(&info);
        ASSERT_TRUE(picture) << "no H.265 frame arrived";
        // No size was passed to the sender, so the middle of the picture is worked out from the
        // reported width and height.
        EXPECT_TRUE(near_colour(pixel(*picture, info.width, info.width / 2, info.height / 2), 0,
                                255, 255));
    });
}

TEST(BridgeReceive, DecoderErrorsRequestAKeyframe) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    run_in_b(net, [&] {
        ASSERT_EQ(vl_rtc_set_codecs(test_codec_table()), 0);
        // Ten seconds between the sender's own keyframes.
        auto sender = start_sender(net, {"--codec", "h264", "--keyint", "300", "--pattern",
                                         "ball"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        PeerDriver driver;
        sender->send("answer", driver.answer_offer(offer->data));
        RtcFrameInfo info{};
        ASSERT_TRUE(driver.wait_bgra(&info));
        // Clears the requests left from the start of the stream, so that the wait below can only
        // be met by a new one.
        sender->take_all("keyunit");
        // Read before the errors are set off, so that only a keyframe arriving after this point
        // can raise the count.
        const int keyframes = test_codecs_keyframes();
        test_codecs_drop_next(5);
        // Five seconds is half the sender's own keyframe interval.
        EXPECT_TRUE(sender->wait_for("keyunit", std::chrono::seconds(5)))
            << "no keyframe request reached the sender";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (test_codecs_keyframes() <= keyframes &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GT(test_codecs_keyframes(), keyframes) << "no new keyframe arrived";
        // A new keyframe must also have ended the decoder's wait, otherwise the picture would stay
        // frozen.
        EXPECT_EQ(test_codecs_awaiting_keyframe(), 0);
    });
}

}  // namespace
