// The player under a comma-decimal numeric locale, as a QApplication may set
// one from the environment.
#include "player/mpv_player.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <clocale>
#include <cstdlib>

#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

class CommaLocale : public ::testing::Test {
protected:
    // Builds the locale once for the whole suite. localedef writes to a directory named after this
    // process id, and a rename then publishes it, so a second test process does not find
    // half-written files under the final name. If that process was faster, the rename fails into
    // `ignored` and its copy serves both.
    static void SetUpTestSuite() {
        const char* build = std::getenv("VL_BUILD_DIR");
        const auto dir =
            std::filesystem::path(build != nullptr ? build : ".") / "fixtures" / "locales";
        std::filesystem::create_directories(dir);
        const auto target = dir / "de_DE.UTF-8";
        if (!std::filesystem::exists(target / "LC_NUMERIC")) {
            const auto tmp = dir / ("de_DE.UTF-8." + std::to_string(::getpid()));
            const auto result =
                testing::run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", tmp.string()});
            std::error_code ignored;
            if (std::filesystem::exists(tmp / "LC_NUMERIC")) {
                std::filesystem::rename(tmp, target, ignored);
            }
            std::filesystem::remove_all(tmp, ignored);
        }
        ::setenv("LOCPATH", dir.c_str(), 1);
    }

    // Skips where the locale cannot be had. The probe itself switches the process, so "C" goes
    // back before the test body, which changes the locale only at the point it wants to examine.
    void SetUp() override {
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
            GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
        }
        std::setlocale(LC_NUMERIC, "C");
    }

    // The locale belongs to the whole process and would leak into later tests. TearDown also runs
    // after a failed ASSERT.
    void TearDown() override { std::setlocale(LC_NUMERIC, "C"); }

    static MpvPlayerHooks quiet() {
        MpvPlayerHooks hooks;
        hooks.extra_options = {{"ao", "null"}};
        return hooks;
    }

    static MediaRequest clip() {
        MediaRequest request;
        request.mediaId = "m";
        request.playId = "p";
        request.mimeType = "video/mp4";
        request.localPath = testing::player_fixture(testing::PlayerFixture::Clip3s).string();
        return request;
    }
};

TEST_F(CommaLocale, FailedPrewarmRethrowsAndTheNextLoadRetries) {
    auto player = make_mpv_player({}, false, quiet());
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // libmpv refuses to create a handle unless LC_NUMERIC is "C". prewarm() does not throw here;
    // the failure surfaces in load().
    player->prewarm();
    std::string error;
    try {
        player->load(clip());
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "Cannot create libmpv player");
    EXPECT_EQ(player->status().state, "idle");

    // The same player object is used again, so an earlier failure must not stick.
    std::setlocale(LC_NUMERIC, "C");
    player->load(clip());
    EXPECT_EQ(testing::wait_for_status(*player, [](auto& s) { return s.state == "playing"; }).state,
              "playing");
}

TEST_F(CommaLocale, SeekTextDoesNotFollowTheLocale) {
    auto player = make_mpv_player({}, false, quiet());
    player->load(clip());
    ASSERT_EQ(testing::wait_for_status(*player, [](auto& s) { return s.state == "playing"; }).state,
              "playing");
    player->pause();
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // 1500 ms is 1.5 s, which locale-aware formatting would write as "1,5".
    player->seek(1500);
    const auto status =
        testing::wait_for_status(*player, [](auto& s) { return s.positionMs >= 1400; });
    EXPECT_NEAR(static_cast<double>(status.positionMs), 1500.0, 100.0);
}

}  // namespace
}  // namespace velvane
