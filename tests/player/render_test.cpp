/*
 * Checks how video frames are sized, rendered and handed to a sink. Pure arithmetic tests cover
 * the size and stride rules; the others play a real red and blue clip through a player whose sink
 * records what arrives. The sink shares its record with the test under a mutex, and the test must
 * keep calling status() while it waits, since that is what lets frames through. The recorder is
 * declared before the player in each test, so it is destroyed after it and the sink's pointer to
 * it stays valid.
 */
#include "player/mpv_player.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "player/frames/playback_frames.hpp"
#include "tests/player/player_fixtures.hpp"

namespace velvane {
namespace {

using testing::player_fixture;
using testing::PlayerFixture;
using testing::wait_for_status;

TEST(RenderSize, FollowsTheViewThePixelCountAndTheSideLimit) {
    struct Case {
        std::int64_t w, h;
        int rotation, vw, vh;
        RenderSize expected;
    };
    // The expected size is that of the unturned picture. For 1920x1080 turned by 90 degrees the
    // shown picture is 1080x1920, which fits that view exactly, so the result stays 1920x1080.
    // Without the turn the same view gives a scale of 1080 / 1920 = 0.5625 and a height of 607.5.
    const Case cases[] = {
        {3840, 2160, 0, 1920, 1080, {1920, 1080}},   // bounded by the view
        {3840, 2160, 0, 4096, 4096, {3840, 2160}},   // no resize yet
        {7680, 4320, 0, 4096, 4096, {3840, 2160}},   // pixel-count limit, scale 0.5
        {6000, 1000, 0, 4096, 4096, {4096, 683}},    // side limit; 682.67 rounds up
        {1920, 1080, 90, 1080, 1920, {1920, 1080}},  // the view turns with the picture
        {1920, 1080, 270, 1080, 1920, {1920, 1080}},
        {1920, 1080, 0, 1080, 1920, {1080, 608}},  // 607.5 rounds half away from zero
        {1280, 720, 0, 2560, 1440, {1280, 720}},   // never enlarged
        {100000, 1, 0, 4096, 4096, {4096, 1}},     // a side never drops below 1
        {0, 720, 0, 4096, 4096, {0, 0}},
        {1280, 0, 0, 4096, 4096, {0, 0}},
    };
    for (const auto& c : cases) {
        const auto size = compute_render_size(c.w, c.h, c.rotation, c.vw, c.vh);
        EXPECT_EQ(size.width, c.expected.width)
            << c.w << "x" << c.h << " in " << c.vw << "x" << c.vh << " turned " << c.rotation;
        EXPECT_EQ(size.height, c.expected.height)
            << c.w << "x" << c.h << " in " << c.vw << "x" << c.vh << " turned " << c.rotation;
    }
}

// A row takes four bytes per pixel: 1001 pixels need 4004 bytes, and the next multiple of 64 is
// 4032. At 16 pixels the 64 bytes fit exactly and nothing is added, while 17 pixels need 68 and go
// to 128.
TEST(RenderSize, StrideIsRoundedUpToSixtyFourBytes) {
    EXPECT_EQ(render_stride(1001), 4032u);
    EXPECT_EQ(render_stride(16), 64u);
    EXPECT_EQ(render_stride(17), 128u);
    EXPECT_EQ(render_stride(1920), 7680u);
    EXPECT_EQ(render_stride(1), 64u);
}

// Keeps a copy of the first frames the sink is given.
struct CapturedFrames {
    // Guards the pixels, the dimensions and the count, which the sink writes while the test may be
    // reading them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<unsigned char> pixels;
    int width = 0, height = 0, stride = 0, rotation = 0, count = 0;
    // Atomic because the sink changes it before taking the mutex.
    std::atomic<int> throws_left{0};

    FrameSink sink() {
        return [this](const unsigned char* p, int w, int h, int s, int r) {
            // fetch_sub returns the old value: starting from 1, the first call sees 1 and throws,
            // the second sees 0 and goes on. A throwing call leaves before the count is raised, so
            // lost frames are not counted.
            if (throws_left.fetch_sub(1) > 0) {
                throw std::bad_alloc();
            }
            std::lock_guard lock(mutex);
            // Just the first frame is stored, so the pixels and dimensions always belong together;
            // later frames merely raise the count.
            if (count++ == 0) {
                pixels.assign(p, p + static_cast<std::size_t>(s) * h);
                width = w;
                height = h;
                stride = s;
                rotation = r;
            }
            arrived.notify_all();
        };
    }

    // The player digests libmpv's events (which open the first-frame gate)
    // only in status(), as the program's poll does.
    bool wait_for(Player& player, int frames) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Called without the mutex held, so the sink is free to store a frame in the meantime.
            player.status();
            std::unique_lock lock(mutex);
            // The predicate is tested under the lock before waiting, so a frame that came earlier
            // is not missed. The 20 ms limit returns control to status() even when nothing
            // arrives.
            if (arrived.wait_for(lock, std::chrono::milliseconds(20),
                                 [&] { return count >= frames; })) {
                return true;
            }
        }
        return false;
    }

    // (blue, green, red) at x, y
    std::array<int, 3> bgr(int x, int y) {
        // In a 1280x720 frame with stride 5120, pixel (320, 360) starts at 360 * 5120 + 320 * 4 =
        // 1844480. The caller should hold the mutex and have a first frame.
        const unsigned char* p = pixels.data() + static_cast<std::size_t>(y) * stride + x * 4;
        return {p[0], p[1], p[2]};
    }
};

MpvPlayerHooks quiet() {
    MpvPlayerHooks hooks;
    // mpv's null audio output lets the tests run on machines with no sound device.
    hooks.extra_options = {{"ao", "null"}};
    return hooks;
}

MediaRequest request_for(PlayerFixture fixture) {
    MediaRequest request;
    request.mediaId = "m";
    request.playId = "p";
    request.mimeType = "video/mp4";
    // The clip is given as localPath and url stays empty, so these tests need no reader factory.
    request.localPath = player_fixture(fixture).string();
    return request;
}

// The limits leave room for the small colour errors of H.264 coding and the conversion from
// yuv420p to RGB.
void expect_red(const std::array<int, 3>& bgr) {
    EXPECT_LT(bgr[0], 40);
    EXPECT_LT(bgr[1], 40);
    EXPECT_GT(bgr[2], 215);
}

void expect_blue(const std::array<int, 3>& bgr) {
    EXPECT_GT(bgr[0], 215);
    EXPECT_LT(bgr[1], 40);
    EXPECT_LT(bgr[2], 40);
}

TEST(RenderThread, SplitClipReachesTheSinkAtItsSize) {
    CapturedFrames frames;
    auto player = make_mpv_player(frames.sink(), false, quiet());
    player->load(request_for(PlayerFixture::Split));
    ASSERT_TRUE(frames.wait_for(*player, 1));
    // Declared after the player, so the lock is released before the player is destroyed and a sink
    // call in progress is not left blocked.
    std::lock_guard lock(frames.mutex);
    EXPECT_EQ(frames.width, 1280);
    EXPECT_EQ(frames.height, 720);
    EXPECT_EQ(frames.stride, 5120);
    EXPECT_EQ(frames.rotation, 0);
    // x = 320 and x = 960 are the middles of the two halves, far from the blurred edge at 640.
    expect_red(frames.bgr(320, 360));
    expect_blue(frames.bgr(960, 360));
}

TEST(RenderThread, ResizeBoundsTheRenderedFrame) {
    CapturedFrames frames;
    auto player = make_mpv_player(frames.sink(), false, quiet());
    // A zero side must not replace the view size. The valid resize comes before load(), so even
    // the first frame is bounded by it: 1280x720 halves to 640x360, and the sample points halve
    // too.
    player->resize(0, 100);  // ignored
    player->resize(640, 360);
    player->load(request_for(PlayerFixture::Split));
    ASSERT_TRUE(frames.wait_for(*player, 1));
    std::lock_guard lock(frames.mutex);
    EXPECT_EQ(frames.width, 640);
    EXPECT_EQ(frames.height, 360);
    expect_red(frames.bgr(160, 180));
    expect_blue(frames.bgr(480, 180));
}

TEST(RenderThread, AFrameWithRotationIsTurnedClockwiseByTheFrameHolder) {
    CapturedFrames frames;
    auto player = make_mpv_player(frames.sink(), false, quiet());
    player->load(request_for(PlayerFixture::Split));
    ASSERT_TRUE(frames.wait_for(*player, 1));
    std::lock_guard lock(frames.mutex);
    // The clip itself has no rotation; the captured pixels are handed over again with 90. Source
    // pixel (x, y) moves to (719 - y, x), so (360, 320) in the result comes from (320, 359) in the
    // red half.
    vlui::PlaybackFrames holder;
    holder.deliver(frames.pixels.data(), frames.width, frames.height, frames.stride, 90);
    QImage image;
    ASSERT_TRUE(holder.take(image, false));
    ASSERT_EQ(image.width(), 720);
    ASSERT_EQ(image.height(), 1280);
    // Clockwise: the left (red) half ends up on top.
    EXPECT_GT(qRed(image.pixel(360, 320)), 215);
    EXPECT_LT(qBlue(image.pixel(360, 320)), 40);
    EXPECT_GT(qBlue(image.pixel(360, 960)), 215);
    EXPECT_LT(qRed(image.pixel(360, 960)), 40);
}

TEST(RenderThread, ASinkThatThrowsLosesOnlyThatFrame) {
    CapturedFrames frames;
    frames.throws_left = 1;
    auto player = make_mpv_player(frames.sink(), false, quiet());
    player->load(request_for(PlayerFixture::Split));
    // Since the thrown frame is not counted, three counted frames mean at least four sink calls,
    // which shows that rendering went on after the exception.
    EXPECT_TRUE(frames.wait_for(*player, 3));
    const auto status = wait_for_status(*player, [](auto& s) { return s.state == "ended"; });
    EXPECT_EQ(status.state, "ended");
}

TEST(RenderThread, NothingReachesTheSinkAfterStop) {
    CapturedFrames frames;
    auto player = make_mpv_player(frames.sink(), false, quiet());
    player->load(request_for(PlayerFixture::Split));
    ASSERT_TRUE(frames.wait_for(*player, 1));
    player->stop();
    int after_stop = 0;
    {
        std::lock_guard lock(frames.mutex);
        after_stop = frames.count;
    }
    // At 30 frames per second this pause spans about nine frames, so a player that kept rendering
    // would clearly exceed the one extra frame allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(frames.mutex);
    // At most the pass already running when the gate closed.
    EXPECT_LE(frames.count, after_stop + 1);
}

}  // namespace
}  // namespace velvane
