/*
 * Runs players from make_mpv_player against the real libmpv with small fixture files and reads the
 * outcome back through status(), audio_tracks() and media_info(). libmpv works on its own threads,
 * so a test usually calls load() and then polls with wait_for_status until the state settles. The
 * state goes from "idle" through "loading" to "playing", and from there to "paused", "ended",
 * "stopped" or "error". Hooks supply options, a reader, the raw handle or failing commands. What
 * they capture by reference is declared before the player, so it outlives it.
 */
#include "player/mpv_player.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>

#include <future>
#include <mpv/client.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using testing::player_fixture;
using testing::PlayerFixture;
using testing::wait_for_status;

MediaRequest local_request(const std::filesystem::path& path, std::string mime = "video/mp4") {
    MediaRequest request;
    request.mediaId = "m1";
    request.playId = "p1";
    request.mimeType = std::move(mime);
    // A local path is played directly, without a reader; stream_request fills url instead, which
    // sends the load through the stream.
    request.localPath = path.string();
    return request;
}

// Peer-style request: read through a "vlp" stream over the local file.
MediaRequest stream_request(const std::filesystem::path& path, std::string ids = "1") {
    MediaRequest request;
    request.mediaId = "media-" + ids;
    request.playId = "play-" + ids;
    request.mimeType = "video/mp4";
    // The file reader of the tests takes this url as a plain path, so no server is needed.
    request.url = path.string();
    return request;
}

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    // Empty means that nothing was thrown, so the helper serves both for expected messages and for
    // loads that must succeed.
    return "";
}

// ao=null: these cases are about the player, not the sound device.
MpvPlayerHooks quiet() {
    MpvPlayerHooks hooks;
    hooks.extra_options = {{"ao", "null"}};
    return hooks;
}

MpvPlayerHooks with_reader(MediaReaderFactory factory) {
    auto hooks = quiet();
    hooks.reader_factory = std::move(factory);
    return hooks;
}

MpvPlayerHooks with_handle(std::atomic<mpv_handle*>& handle, MpvPlayerHooks hooks = quiet()) {
    // The handle still belongs to the player; tests borrow it to ask libmpv directly. The atomic
    // is captured by reference and must live as long as the player.
    hooks.on_initialized = [&handle](void* h) { handle = static_cast<mpv_handle*>(h); };
    return hooks;
}

TEST(MpvPlayer, NeverInitialisedReportsIdleDefaults) {
    for (const bool preview : {false, true}) {
        auto player = make_mpv_player({}, preview);
        const auto status = player->status();
        EXPECT_EQ(status.state, "idle");
        EXPECT_EQ(status.mediaId, "");
        EXPECT_EQ(status.playId, "");
        EXPECT_EQ(status.positionMs, 0u);
        EXPECT_EQ(status.durationMs, 0u);
        // A preview player starts silent, a normal one at full volume.
        EXPECT_EQ(status.volume, preview ? 0.0 : 1.0);
        EXPECT_EQ(player->media_info().width, 0);
        EXPECT_TRUE(player->audio_tracks().empty());
        player->stop();  // nothing to stop yet
        EXPECT_EQ(player->status().state, "idle");
    }
}

TEST(MpvPlayer, RefusedRequestsLeaveTheStatusUntouched) {
    auto player = make_mpv_player({}, false);
    MediaRequest request;
    request.mediaId = "m";
    EXPECT_EQ(error_of([&] { player->load(request); }), "Media identifiers are required");
    // Each identifier is left out in turn, so a check of only one of them would be caught.
    request.mediaId.clear();
    request.playId = "p";
    EXPECT_EQ(error_of([&] { player->load(request); }), "Media identifiers are required");
    EXPECT_EQ(player->status().state, "idle");
    // "p" was in the refused request; an empty playId proves that the ids are taken over only
    // after the checks.
    EXPECT_EQ(player->status().playId, "");
}

TEST(MpvPlayer, ExternalUrlsNeedOneOfFourSchemesAndAnAuthority) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // Accepted URLs name a closed loopback port: nothing leaves the host.
    const std::string closed = "127.0.0.1:" + std::to_string(testing::free_tcp_port());
    // Named strings, because the table below keeps only c_str() pointers into them.
    const std::string rtsp = "rtsp://" + closed + "/x";
    const std::string http = "http://" + closed + "/x";
    const std::string rtmp = "rtmp://" + closed;
    const Case cases[] = {
        {"HTTP://127.0.0.1/x", false},
        {"ftp://127.0.0.1/x", false},
        {"http", false},
        {"http:", false},
        {"https", false},
        {"http://", false},
        {"http:///x", false},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {rtsp.c_str(), true},
        {http.c_str(), true},
        {rtmp.c_str(), true},
    };
    auto player = make_mpv_player({}, false, quiet());
    for (const auto& c : cases) {
        MediaRequest request;
        request.mediaId = "m";
        request.playId = "p";
        request.url = c.url;
        request.external = true;
        const auto error = error_of([&] { player->load(request); });
        if (c.accepted) {
            EXPECT_EQ(error, "") << c.url;
            EXPECT_EQ(player->status().playId, "p") << c.url;
            // Nothing listens on the port, so the load may already have failed by now. "loading"
            // and "error" both show that it was accepted, hence only "idle" is excluded.
            EXPECT_NE(player->status().state, "idle") << c.url;
        } else {
            EXPECT_EQ(error, "Unsupported external media protocol") << c.url;
        }
    }
    player->stop();
}

TEST(MpvPlayer, VideoPlaysToItsEndWithoutASoundDevice) {
    // The real audio output: on a machine without sound the null fallback
    // must still let the video end as "ended".
    auto player = make_mpv_player({}, false);
    player->load(local_request(player_fixture(PlayerFixture::Clip3s)));
    EXPECT_EQ(player->status().state, "loading");
    EXPECT_EQ(player->status().mediaId, "m1");
    // Waits for the state to leave "loading" instead of reaching "playing", so a failure shows up
    // at once under its own name and not as a timeout.
    const auto playing = wait_for_status(*player, [](auto& s) { return s.state != "loading"; });
    EXPECT_EQ(playing.state, "playing");
    const auto ended = wait_for_status(*player, [](auto& s) { return s.state != "playing"; });
    ASSERT_EQ(ended.state, "ended");
    EXPECT_NEAR(static_cast<double>(ended.durationMs), 3000.0, 150.0);
    // At the end the position equals the duration exactly, although the duration itself is only
    // near 3000 ms.
    EXPECT_EQ(ended.positionMs, ended.durationMs);
}

TEST(MpvPlayer, StillImageFollowsItsOwnClock) {
    auto player = make_mpv_player({}, false, quiet());
    auto request = local_request(player_fixture(PlayerFixture::Still), "image/png");
    request.imageDurationMs = 1500;
    player->load(request);
    // The duration comes from the request, so it is known before the image has loaded.
    EXPECT_EQ(player->status().durationMs, 1500u);
    auto status = wait_for_status(*player, [](auto& s) { return s.state == "playing"; });
    ASSERT_EQ(status.state, "playing");
    status = wait_for_status(*player, [](auto& s) { return s.positionMs >= 200; });
    EXPECT_GE(status.positionMs, 200u);
    EXPECT_EQ(status.durationMs, 1500u);

    player->pause();
    // Two readings 150 ms apart must be equal: the image's clock has to stand still while paused,
    // and play() then continues it to the end.
    const auto held = player->status().positionMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(player->status().positionMs, held);
    EXPECT_EQ(player->status().state, "paused");

    player->play();
    status = wait_for_status(*player, [](auto& s) { return s.state == "ended"; });
    ASSERT_EQ(status.state, "ended");
    // Exact, not near: the clock must stop at the requested duration however late the poll sees
    // it.
    EXPECT_EQ(status.positionMs, 1500u);
}

TEST(MpvPlayer, AudioTracksAreListedAndSelected) {
    auto player = make_mpv_player({}, false, quiet());
    player->load(local_request(player_fixture(PlayerFixture::TwoTracks), "video/x-matroska"));
    EXPECT_TRUE(player->audio_tracks().empty());  // still loading
    // Refused because nothing is loaded yet; the same call succeeds at the end of the test.
    EXPECT_FALSE(player->select_audio_track(std::nullopt));
    ASSERT_EQ(wait_for_status(*player, [](auto& s) { return s.state == "playing"; }).state,
              "playing");
    // Holds the short clip in place, so it cannot end while the tracks are examined.
    player->pause();
    const auto tracks = player->audio_tracks();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].id, "0:1");
    EXPECT_EQ(tracks[0].title, "Main");
    EXPECT_EQ(tracks[0].language, "eng");
    EXPECT_EQ(tracks[0].codec, "aac");
    EXPECT_EQ(tracks[0].channels, 1);
    EXPECT_TRUE(tracks[0].selected);
    EXPECT_EQ(tracks[1].id, "0:2");
    EXPECT_EQ(tracks[1].title, "Commentary");
    EXPECT_FALSE(tracks[1].selected);

    EXPECT_TRUE(player->select_audio_track("0:2"));
    // Well formed, but there is no such track. The next call names an existing track without the
    // "0:" part and is refused too.
    EXPECT_FALSE(player->select_audio_track("0:3"));
    EXPECT_FALSE(player->select_audio_track("2"));
    const auto after = player->audio_tracks();
    ASSERT_EQ(after.size(), 2u);
    // The second track is still selected after the two refusals, so a refused choice changes
    // nothing.
    EXPECT_TRUE(after[1].selected);
    EXPECT_TRUE(player->select_audio_track(std::nullopt));
}

TEST(MpvPlayer, MediaInfoDescribesTheLoadedVideo) {
    auto player = make_mpv_player({}, false, quiet());
    player->load(local_request(player_fixture(PlayerFixture::Dated)));
    ASSERT_EQ(wait_for_status(*player, [](auto& s) { return s.state == "playing"; }).state,
              "playing");
    player->pause();
    // "playing" can be reported before libmpv has read the video parameters.
    auto info = player->media_info();
    // At most 250 rounds of 20 ms, about 5 s. A width of 0 means that the parameters are not there
    // yet.
    for (int i = 0; i < 250 && info.width == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        info = player->media_info();
    }
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_NEAR(info.fps, 25.0, 0.01);
    EXPECT_EQ(info.videoFormat, "h264");
    // rfind with position 0 tests for a prefix, so whatever follows the seconds is left open.
    EXPECT_EQ(info.creationDate.rfind("2024-03-05T10:11:12", 0), 0u) << info.creationDate;
}

TEST(MpvPlayer, VolumeIsCheckedAndAppliedAtInitialisation) {
    std::atomic<mpv_handle*> handle{nullptr};
    auto player = make_mpv_player({}, false, with_handle(handle));
    // The first value is barely over the limit. NaN compares false with everything, so a test for
    // "below 0 or above 1" would let it through.
    for (const double bad :
         {1.0000001, -0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(error_of([&] { player->set_volume(bad); }), "Invalid volume");
    }
    EXPECT_EQ(player->status().volume, 1.0);
    player->set_volume(0.0);
    player->set_volume(1.0);
    player->set_volume(0.5);
    EXPECT_EQ(player->status().volume, 0.5);
    // Setting a volume must not start libmpv; the value is only remembered until the load below.
    EXPECT_EQ(handle.load(), nullptr);

    player->load(local_request(player_fixture(PlayerFixture::Clip3s)));
    // load() initialises libmpv before it returns, so the handle can be read at once without
    // polling.
    ASSERT_NE(handle.load(), nullptr);
    double volume = 0;
    ASSERT_GE(mpv_get_property(handle, "volume", MPV_FORMAT_DOUBLE, &volume), 0);
    // The player's range of 0 to 1 maps to libmpv's percentage, so 0.5 becomes 50 and, below, 0.25
    // becomes 25.
    EXPECT_EQ(volume, 50.0);
    player->set_volume(0.25);
    ASSERT_GE(mpv_get_property(handle, "volume", MPV_FORMAT_DOUBLE, &volume), 0);
    EXPECT_EQ(volume, 25.0);
    EXPECT_EQ(error_of([&] { player->set_volume(2.0); }), "Invalid volume");
    EXPECT_EQ(player->status().volume, 0.25);
}

TEST(MpvPlayer, FailingLoadfileLeavesErrorWithTheNewIds) {
    std::atomic<bool> fail{true};
    auto hooks = quiet();
    hooks.command_filter = [&](const std::vector<std::string>& args) {
        // A negative result makes the player treat the command as failed; 0 lets it go ahead. Only
        // loadfile is hit, so initialisation and other commands run normally.
        return fail && args.at(0) == "loadfile" ? MPV_ERROR_COMMAND : 0;
    };
    auto player = make_mpv_player({}, false, hooks);
    auto request = local_request(player_fixture(PlayerFixture::Clip3s));
    request.mediaId = "new-media";
    request.playId = "new-play";
    const auto error = error_of([&] { player->load(request); });
    EXPECT_EQ(error,
              std::string("Player operation failed: ") + mpv_error_string(MPV_ERROR_COMMAND));
    auto status = player->status();
    EXPECT_EQ(status.state, "error");
    // The failed load keeps its own ids, so a caller can tell which request the error belongs to.
    EXPECT_EQ(status.mediaId, "new-media");
    EXPECT_EQ(status.playId, "new-play");
    // Leaves time for late libmpv events, which must not replace the error.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(player->status().state, "error");

    fail = false;
    player->load(request);
    EXPECT_EQ(wait_for_status(*player, [](auto& s) { return s.state == "playing"; }).state,
              "playing");
}

TEST(MpvPlayer, StopIgnoresTheLateEndOfFile) {
    auto player = make_mpv_player({}, false, quiet());
    player->load(local_request(player_fixture(PlayerFixture::Clip3s)));
    ASSERT_EQ(wait_for_status(*player, [](auto& s) { return s.state == "playing"; }).state,
              "playing");
    player->stop();
    // No waiting: stop() sets the state itself and does not depend on an event from libmpv.
    EXPECT_EQ(player->status().state, "stopped");
    // The end of file that the stop causes arrives after it; it is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(player->status().state, "stopped");
    }
    // Stopping keeps the ids of the last item.
    EXPECT_EQ(player->status().mediaId, "m1");
}

TEST(MpvPlayer, PeerMediaPlaysThroughTheStreamTable) {
    auto player = make_mpv_player({}, false, with_reader(testing::file_reader_factory()));
    player->load(stream_request(player_fixture(PlayerFixture::Clip3s)));
    auto status = wait_for_status(*player, [](auto& s) { return s.state != "loading"; });
    ASSERT_EQ(status.state, "playing");
    player->seek(1500);
    player->pause();
    // The player is paused, so the position stays at the seek target and the check cannot miss it
    // by polling late.
    status = wait_for_status(*player, [](auto& s) { return s.positionMs >= 1400; });
    EXPECT_NEAR(static_cast<double>(status.positionMs), 1500.0, 100.0);
    player->play();
    status = wait_for_status(*player, [](auto& s) { return s.state != "playing"; });
    EXPECT_EQ(status.state, "ended");

    // A missing item fails the open, and that is reported as "error".
    player->load(stream_request("/nonexistent/clip.mp4", "2"));
    // load() returned without throwing: the open happens later, inside libmpv, so its failure can
    // only be seen in the status.
    status = wait_for_status(*player,
                             [](auto& s) { return s.state != "loading" && s.state != "playing"; });
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(status.playId, "play-2");
}

TEST(MpvPlayer, WithoutAReaderPeerMediaFails) {
    auto player = make_mpv_player({}, false, quiet());
    player->load(stream_request(player_fixture(PlayerFixture::Clip3s)));
    // Without a reader factory the load is still accepted, and the failure arrives through the
    // status.
    const auto status = wait_for_status(*player, [](auto& s) { return s.state != "loading"; });
    EXPECT_EQ(status.state, "error");
}

TEST(MpvPlayer, OnlyTheCurrentStreamKeyOpens) {
    std::mutex mutex;
    std::vector<std::string> opened;
    auto factory = testing::file_reader_factory();
    // Notes which item is opened and then hands over to the file reader. libmpv opens streams on a
    // thread of its own, hence the mutex around the list.
    auto recording = [&](const MediaRequest& request, CancelFlag cancel) {
        {
            std::lock_guard lock(mutex);
            opened.push_back(request.playId);
        }
        return factory(request, std::move(cancel));
    };
    std::atomic<mpv_handle*> handle{nullptr};
    auto player = make_mpv_player({}, false, with_handle(handle, with_reader(recording)));
    const auto clip = player_fixture(PlayerFixture::Clip3s);
    player->load(stream_request(clip, "1"));
    // Follows without waiting, so the first load is replaced at an early stage.
    player->load(stream_request(clip, "2"));
    ASSERT_EQ(wait_for_status(*player, [](auto& s) { return s.state == "playing"; }).state,
              "playing");
    EXPECT_EQ(player->status().playId, "play-2");
    // libmpv may have begun opening the first item before the second load
    // replaced it; what matters is that its key no longer opens from here on.
    {
        std::lock_guard lock(mutex);
        opened.clear();
    }
    // "vlp://1" belongs to the first load and no longer opens.
    const char* args[] = {"loadfile", "vlp://1", "replace", nullptr};
    // Goes to libmpv directly and past the player, whose current key therefore remains that of the
    // second load.
    ASSERT_GE(mpv_command(handle, args), 0);
    // Whether the replaced entry's end or the refused open is seen first
    // depends on libmpv's event timing; either way nothing plays and the old
    // key's reader was never opened.
    const auto status = wait_for_status(*player, [](auto& s) { return s.state != "playing"; });
    EXPECT_TRUE(status.state == "error" || status.state == "stopped") << status.state;
    std::lock_guard lock(mutex);
    // An empty list is fine too; an entry for "play-1" would mean that the old key still opened a
    // reader.
    for (const auto& id : opened) {
        EXPECT_EQ(id, "play-2");
    }
}

TEST(MpvPlayer, DestroyingDuringAStalledReadReturns) {
    auto stall = std::make_shared<std::atomic<bool>>(true);
    auto player = make_mpv_player({}, false, with_reader(testing::file_reader_factory(stall)));
    player->load(stream_request(player_fixture(PlayerFixture::Clip3s)));
    // Lets libmpv reach the stalled read before the player is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(player->status().state, "loading");
    // The stall never ends by itself: only the destructor's cancel frees the
    // read. It runs on a thread of its own so that a hang fails here, within
    // a bound, instead of at the ctest timeout.
    auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> done = destroyed->get_future();
    // The thread owns the player, so the destructor runs there. The promise is shared so that it
    // stays valid for the thread even if this function has given up waiting.
    std::thread destroyer([owned = std::move(player), destroyed]() mutable {
        owned.reset();
        destroyed->set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the destructor did not return within 10 s of a stalled read";
        // A thread that is still joinable would terminate the program in its destructor. _Exit
        // then leaves without running destructors or exit handlers, which might block on the stuck
        // player, and as it need not flush stdio, that is done first.
        destroyer.detach();
        std::fflush(nullptr);
        std::_Exit(1);
    }
    destroyer.join();
    EXPECT_TRUE(stall->load()) << "the read was freed by the cancel, not by the stall ending";
}

TEST(MpvPlayer, PrewarmThenLoadPlays) {
    auto player = make_mpv_player({}, false, quiet());
    player->prewarm();
    // The second call comes right after the first and may meet it unfinished; it must do no harm,
    // and the load that follows must play as usual.
    player->prewarm();
    player->load(local_request(player_fixture(PlayerFixture::Clip3s)));
    EXPECT_EQ(wait_for_status(*player, [](auto& s) { return s.state == "playing"; }).state,
              "playing");
}

}  // namespace
}  // namespace velvane
