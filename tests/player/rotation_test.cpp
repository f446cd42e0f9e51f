// Rotated clips on the real player: the rotation the clip's metadata asks
// for reaches the frame sink (libmpv renders the frame as stored),
// media_info reports the upright size, and the frames the panel takes from
// the hand-off are upright.
#include "player/mpv_player.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <mutex>
#include <vector>

#include "player/frames/playback_frames.hpp"
#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using testing::PlayerFixture;

bool reddish(QRgb pixel) { return qRed(pixel) > 200 && qBlue(pixel) < 60; }
bool bluish(QRgb pixel) { return qBlue(pixel) > 200 && qRed(pixel) < 60; }

// The clockwise turn that shows a clip upright, as ffprobe reads its display
// matrix (ffprobe gives the counter-clockwise angle).
int clockwise_rotation(const std::filesystem::path& clip) {
    const auto result = testing::run_command(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream_side_data=rotation", "-of", "default=noprint_wrappers=1:nokey=1", clip.string()});
    EXPECT_EQ(result.status, 0) << result.output;
    const int counter_clockwise = result.output.empty() ? 0 : std::stoi(result.output);
    return ((-counter_clockwise % 360) + 360) % 360;
}

TEST(PlayerRotation, RotatedClipsShowUpright) {
    struct Row {
        PlayerFixture fixture;
        int rotation;  // clockwise
    };
    const std::vector<Row> rows = {
        {PlayerFixture::Split, 0},
        {PlayerFixture::SplitRotated, clockwise_rotation(testing::player_fixture(
                                          PlayerFixture::SplitRotated))},
        {PlayerFixture::SplitRotated270, clockwise_rotation(testing::player_fixture(
                                             PlayerFixture::SplitRotated270))},
    };
    // Both quarter turns are covered.
    EXPECT_EQ(rows[1].rotation + rows[2].rotation, 360);
    EXPECT_EQ(rows[1].rotation % 180, 90);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rotation);
        // The stored clip is red on the left and blue on the right; a
        // clockwise quarter turn brings the left side to the top.
        const bool red_on_top = row.rotation == 90;
        vlui::PlaybackFrames frames;
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
        int rotation = -1;
        MpvPlayerHooks hooks;
        hooks.extra_options = {{"ao", "null"}};
        auto player = make_mpv_player(
            [&](const unsigned char* p, int w, int h, int s, int r) {
                frames.deliver(p, w, h, s, r);
                std::lock_guard lock(mutex);
                ++count;
                rotation = r;
                arrived.notify_all();
            },
            false, hooks);
        MediaRequest request;
        request.mediaId = "m";
        request.playId = "p";
        request.mimeType = "video/mp4";
        request.localPath = testing::player_fixture(row.fixture).string();
        player->load(request);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool got = false;
        while (!got && std::chrono::steady_clock::now() < deadline) {
            player->status();
            std::unique_lock lock(mutex);
            got = arrived.wait_for(lock, std::chrono::milliseconds(20), [&] { return count >= 2; });
        }
        ASSERT_TRUE(got);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(rotation, row.rotation);
        }
        const MediaInfo info = player->media_info();
        const bool portrait = row.rotation % 180 == 90;
        EXPECT_EQ(info.width, portrait ? 720 : 1280);
        EXPECT_EQ(info.height, portrait ? 1280 : 720);

        QImage image;
        ASSERT_TRUE(frames.take(image, false));
        ASSERT_EQ(image.width(), info.width);
        ASSERT_EQ(image.height(), info.height);
        if (!portrait) {
            EXPECT_TRUE(reddish(image.pixel(image.width() / 4, image.height() / 2)));
            EXPECT_TRUE(bluish(image.pixel(3 * image.width() / 4, image.height() / 2)));
        } else {
            const QRgb top = image.pixel(image.width() / 2, image.height() / 4);
            const QRgb bottom = image.pixel(image.width() / 2, 3 * image.height() / 4);
            EXPECT_TRUE(red_on_top ? reddish(top) : bluish(top));
            EXPECT_TRUE(red_on_top ? bluish(bottom) : reddish(bottom));
        }
        player->stop();
    }
}

}  // namespace
}  // namespace velvane
