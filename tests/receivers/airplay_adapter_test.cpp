/*
 * Feeds the AirPlay adapter hand-made events and checks what it then asks of its receiver, player
 * and mirror. A test places events in the recording receiver, polls the adapter, and reads the
 * outcome from the call log, the doubles' own records and the status JSON. The doubles share one
 * log, so the order of calls across backends can be compared too. Each event carries a generation
 * that ties it to a session; a test raises the number to begin a new one, as events of an older
 * generation are ignored.
 */
#include "receivers/airplay_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cast_settings.hpp"
#include "tests/receivers/recording_doubles.hpp"

namespace velvane {
namespace {

using testing::CallLog;

// A kind 0 event with only its first parameter set. Going by the tests below, code 8 carries the
// volume in hundredths of a decibel, 10 opens a session, 3 stops it and 9 ends it with the
// overflow error.
AirPlayEvent control(std::uint64_t generation, std::int32_t code, std::int32_t p0 = 0) {
    AirPlayEvent event;
    event.kind = 0;
    event.code = code;
    event.params[0] = p0;
    event.generation = generation;
    return event;
}

// A kind 3 event. Operation 0 loads a URL, 1 seeks, 2 sets the rate and 4 shows a photo. The value
// of a load is a start position in seconds, or a share of the duration when `fraction` is set.
AirPlayEvent media(std::uint64_t generation, std::int32_t operation, std::string text = {},
                   double value = 0.0, bool fraction = false) {
    AirPlayEvent event;
    event.kind = 3;
    event.code = operation;
    event.generation = generation;
    event.text = std::move(text);
    event.value = value;
    event.flag = fraction;
    return event;
}

// A kind 1 event whose bytes are a four-byte H.264 start code and the header byte of a key frame
// slice.
AirPlayEvent video(std::uint64_t generation) {
    AirPlayEvent event;
    event.kind = 1;
    event.params[0] = 1;
    event.generation = generation;
    event.bytes = {0, 0, 0, 1, 0x65};
    return event;
}

// Starts the adapter with a fixed offer (1920x1080, 30 fps, name "Screen") that the settings and
// rename tests measure changes against; the directory "/data" decides which photo paths pass. The
// log is cleared afterwards, so tests see only their own calls. The adapter is declared last
// because its initializer uses the doubles above it.
class AirPlayAdapterTest : public ::testing::Test {
protected:
    AirPlayAdapterTest() {
        AirPlayConfig config;
        config.name = "Screen";
        config.deviceId = "0123";
        config.directory = "/data";
        config.width = 1920;
        config.height = 1080;
        config.maxFps = 30;
        adapter.start(config);
        log.clear();
    }
    // Replaces the receiver's pending events instead of adding to them, and returns the change
    // events of this one poll.
    Json poll_with(std::vector<AirPlayEvent> events) {
        receiver->events = std::move(events);
        return adapter.poll();
    }
    Json status() { return adapter.status(); }

    CallLog log;
    int takeovers = 0;
    std::shared_ptr<testing::RecordingAirPlayReceiver> receiver =
        std::make_shared<testing::RecordingAirPlayReceiver>(log);
    std::shared_ptr<testing::RecordingPlayer> player =
        std::make_shared<testing::RecordingPlayer>(log);
    std::shared_ptr<testing::RecordingMirror> mirror =
        std::make_shared<testing::RecordingMirror>(log);
    AirPlayAdapter adapter{receiver, player, mirror, [this] { ++takeovers; }};
};

TEST(AirPlayAdapterConstruction, EveryBackendIsRequired) {
    CallLog log;
    auto receiver = std::make_shared<testing::RecordingAirPlayReceiver>(log);
    auto player = std::make_shared<testing::RecordingPlayer>(log);
    auto mirror = std::make_shared<testing::RecordingMirror>(log);
    // Leaves out one backend per pass. The message speaks of player and mirror, but a missing
    // receiver must give it as well.
    for (int missing = 0; missing < 3; ++missing) {
        try {
            AirPlayAdapter adapter(missing == 0 ? nullptr : receiver,
                                   missing == 1 ? nullptr : player, missing == 2 ? nullptr : mirror,
                                   [] {});
            FAIL() << "constructed without backend " << missing;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "AirPlay requires player and mirror backends");
        }
    }
}

TEST_F(AirPlayAdapterTest, SenderVolumeBecomesAClampedLinearGain) {
    struct Case {
        std::int32_t hundredths_db;
        double gain;
    };
    // The gain is 10^(dB/20), held between -30 dB and 0 dB. So -600 is -6 dB, or 10^-0.3 =
    // 0.501187, while -4500 rises to the floor of 10^-1.5, about 0.0316, and 300 falls to 1.0.
    // Only -14400 is silence; -14399 already gives the floor.
    const double floor = std::pow(10.0, -1.5);
    const std::vector<Case> cases{{-14400, 0.0},    {-14399, floor}, {-4500, floor}, {-3000, floor},
                                  {-600, 0.501187}, {0, 1.0},        {300, 1.0}};
    for (const auto& c : cases) {
        poll_with({control(1, 8, c.hundredths_db)});
        ASSERT_FALSE(mirror->gains.empty());
        EXPECT_NEAR(mirror->gains.back(), c.gain, 1e-6) << c.hundredths_db;
        EXPECT_NEAR(status().at("volume").get<double>(), c.gain, 1e-6);
    }
    EXPECT_TRUE(player->volumes.empty()) << "no URL media is active";
}

TEST_F(AirPlayAdapterTest, StartPositionWaitsForThePlayer) {
    struct Case {
        double value;
        bool fraction;
        std::uint64_t duration;
        std::string seek;
    };
    // The seeks are in milliseconds: 0.25 of 200000 is 50000, and 30 seconds are 30000. A fraction
    // of 4.0 is cut to 1, which gives the full 200000.
    const std::vector<Case> cases{{0.25, true, 200000, "player.seek 50000"},
                                  {30.0, false, 200000, "player.seek 30000"},
                                  {4.0, true, 200000, "player.seek 200000"}};
    std::uint64_t generation = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        log.clear();
        poll_with({media(generation, 0, "https://media.example/a.mp4", c.value, c.fraction)});
        const std::string id = "airplay-" + std::to_string(generation);
        ASSERT_FALSE(player->loaded.empty());
        EXPECT_EQ(player->loaded.back().mediaId, id);
        EXPECT_TRUE(player->loaded.back().external);
        EXPECT_EQ(player->loaded.back().url, "https://media.example/a.mp4");
        // Loading, and (for a fraction) playing without a duration yet: no seek.
        player->current = PlayerStatus{id, id, "loading", 0, 0, 1.0};
        adapter.poll();
        player->current = PlayerStatus{id, id, "playing", 0, 0, 1.0};
        adapter.poll();
        // A position in seconds can be sought as soon as the item plays. A fraction has to wait,
        // since there is no duration yet to multiply it by.
        const bool seeked_early = std::find(log.begin(), log.end(), c.seek) != log.end();
        EXPECT_EQ(seeked_early, !c.fraction);
        player->current = PlayerStatus{id, id, "playing", 0, c.duration, 1.0};
        adapter.poll();
        // A second poll with the same player status: the start position must be used up by the
        // first seek, or playback would keep jumping back.
        adapter.poll();
        EXPECT_EQ(std::count(log.begin(), log.end(), c.seek), 1);
        EXPECT_EQ(status().at("kind"), "media");
        ++generation;
    }
}

TEST_F(AirPlayAdapterTest, RefusedMediaEndsInErrorAndStopsWhatPlayed) {
    struct Case {
        AirPlayEvent event;
        std::string error;
    };
    const std::vector<Case> cases{
        {media(2, 0, "ftp://media.example/a.mp4"), "Unsupported AirPlay media URL"},
        {media(3, 0, "http://" + std::string(8186, 'a')), "Unsupported AirPlay media URL"},
        {media(4, 0, "https://media.example/a.mp4", -1.0), "Invalid AirPlay position"},
        {media(5, 0, "https://media.example/a.mp4", NAN), "Invalid AirPlay position"},
        {media(6, 4, "/elsewhere/photo.jpg"), "Invalid AirPlay photo path"},
        {media(7, 4, "/data/airplay/../photo.jpg"), "Invalid AirPlay photo path"},
        {control(8, 9), "Unsupported AirPlay stream or receiver overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Starts good media in the same generation first, so that the refusal has something to
        // stop.
        poll_with({media(c.event.generation, 0, "https://media.example/ok.mp4")});
        ASSERT_EQ(status().at("kind"), "media");
        log.clear();
        const std::size_t loads = player->loaded.size();
        poll_with({c.event});
        EXPECT_EQ(status().at("state"), "error");
        EXPECT_EQ(status().at("error"), c.error);
        // A photo is refused after the old media was reset, so it stops twice.
        const bool photo = c.event.kind == 3 && c.event.code == 4;
        EXPECT_EQ(std::count(log.begin(), log.end(), "player.stop"), photo ? 2 : 1);
        EXPECT_EQ(status().at("kind"), "none");
        // The refused item must not have reached the player at all.
        EXPECT_EQ(player->loaded.size(), loads);
    }
    // An 8192-byte URL is the longest accepted.
    poll_with({media(9, 0, "http://" + std::string(8185, 'a'))});
    EXPECT_EQ(status().at("state"), "loading");
}

TEST_F(AirPlayAdapterTest, InvalidUtf8TextIsAnError) {
    // The byte 0xFF occurs in no valid UTF-8 text. The error has to come before the load, so the
    // player sees nothing.
    poll_with({media(1, 0, "https://media.example/\xff.mp4")});
    EXPECT_EQ(status().at("state"), "error");
    EXPECT_TRUE(player->loaded.empty());
}

TEST_F(AirPlayAdapterTest, PhotosInTheAirPlayFolderShowForAnHour) {
    poll_with({media(1, 4, "/data/airplay/shot.png")});
    ASSERT_EQ(player->loaded.size(), 1u);
    EXPECT_EQ(player->loaded[0].localPath, "/data/airplay/shot.png");
    EXPECT_EQ(player->loaded[0].mimeType, "image/png");
    EXPECT_EQ(player->loaded[0].imageDurationMs, 3600000u);
    // Apart from the generation, only the file extension differs from the first event, and it
    // alone changes the MIME type.
    poll_with({media(2, 4, "/data/airplay/shot.jpeg")});
    EXPECT_EQ(player->loaded[1].mimeType, "image/jpeg");
    EXPECT_EQ(status().at("mimeType"), "image/jpeg");
    EXPECT_EQ(takeovers, 2) << "each item resets the adapter and takes the player again";
}

TEST_F(AirPlayAdapterTest, SeekAndRateNeedActiveMedia) {
    // With no media active, both events are dropped without a backend call.
    poll_with({media(1, 1, {}, 10.0), media(1, 2, {}, 0.0)});
    EXPECT_TRUE(log.empty());
    poll_with({media(1, 0, "https://media.example/a.mp4")});
    log.clear();
    // The seek value is in seconds, so 10.0 becomes 10000 ms. Rate 0 pauses and rate 1 plays.
    poll_with({media(1, 1, {}, 10.0), media(1, 2, {}, 0.0), media(1, 2, {}, 1.0)});
    EXPECT_EQ(log, (CallLog{"player.seek 10000", "player.pause", "player.play"}));
    poll_with({media(1, 1, {}, 86400001.0)});
    EXPECT_EQ(status().at("error"), "Invalid AirPlay seek");
}

TEST_F(AirPlayAdapterTest, MirroredVideoTakesOverFromUrlMedia) {
    poll_with({media(1, 0, "https://media.example/a.mp4")});
    log.clear();
    poll_with({video(1)});
    // The order matters: the player is stopped before the mirror gets its first unit.
    EXPECT_EQ(log, (CallLog{"player.stop", "mirror.push video 1"}));
    EXPECT_EQ(status().at("kind"), "mirror");
    EXPECT_EQ(status().at("state"), "playing");
    EXPECT_EQ(adapter.mirror_status().mode, "airplay");
    EXPECT_EQ(adapter.mirror_status().streamId, "airplay-1");
    // The failure is set in the mirror's own status, not sent as an event, so the adapter has to
    // look at that status when it polls.
    mirror->current.audioError = "audio failed";
    adapter.poll();
    EXPECT_EQ(status().at("state"), "error");
    EXPECT_EQ(status().at("error"), "audio failed");
}

TEST_F(AirPlayAdapterTest, GenerationsAreFollowedAndReleaseForgetsThem) {
    poll_with({control(5, 10), video(5)});
    log.clear();
    poll_with({video(4)});
    EXPECT_TRUE(log.empty()) << "an older session's event is ignored";
    adapter.release();
    EXPECT_EQ(log, (CallLog{"mirror.stop", "receiver.stop", "receiver.start"}));
    EXPECT_EQ(status().at("generation"), 0);
    log.clear();
    // Generation 4 was too old a moment ago. After the release the adapter is back at 0, so the
    // same event now counts as a new session.
    poll_with({video(4)});
    EXPECT_EQ(log, (CallLog{"mirror.push video 1"}));
    log.clear();
    adapter.release();
    adapter.release();
    EXPECT_EQ(std::count(log.begin(), log.end(), "receiver.start"), 1)
        << "a second release without a session does nothing";
}

TEST_F(AirPlayAdapterTest, ChangesAreReportedOnceAndTheReceiverHearsEveryPoll) {
    const Json first = poll_with({video(1)});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].at("type"), "airplay.changed");
    EXPECT_EQ(first[0].at("data"), status());
    // Nothing has changed since the last poll, so no event comes back, yet the receiver still gets
    // its second update.
    EXPECT_EQ(adapter.poll(), Json::array());
    EXPECT_EQ(receiver->updates.size(), 2u);
    // Each update names the generation it belongs to, which lets a receiver tell a status of an
    // ended session from a current one.
    EXPECT_EQ(receiver->updates.back().first, 1u);
    EXPECT_EQ(receiver->updates.back().second.state, 1.0) << "playing";
    EXPECT_EQ(receiver->updates.back().second.rate, 1.0);
}

TEST_F(AirPlayAdapterTest, SettingsRestartTheReceiverOnlyWhenTheOfferChanges) {
    desktop::CastSettings settings;
    settings.height = 1080;
    settings.fps = 30;
    settings.codec = 1;
    adapter.apply_settings(settings);
    EXPECT_TRUE(log.empty()) << "1920, 30 fps, no HEVC: as started";
    // The width follows from the height at 16:9, so 720 lines give 1280. Codec 2 turns HEVC on,
    // while codec 1 above left it off.
    settings.height = 720;
    settings.fps = 60;
    settings.codec = 2;
    adapter.apply_settings(settings);
    EXPECT_EQ(log, (CallLog{"mirror.stop", "receiver.stop", "receiver.start"}));
    const AirPlayConfig& config = receiver->configs.back();
    EXPECT_EQ(config.width, 1280u);
    EXPECT_EQ(config.height, 720u);
    EXPECT_EQ(config.maxFps, 60u);
    EXPECT_TRUE(config.hevc);
    EXPECT_EQ(config.name, "Screen");
    receiver->start_error = "AirPlay receiver unavailable";
    // The frame rate has to change here: with the same offer there would be no restart, and the
    // prepared start error would not show.
    settings.fps = 30;
    adapter.apply_settings(settings);
    EXPECT_EQ(status().at("state"), "error");
    EXPECT_EQ(status().at("error"), "AirPlay receiver unavailable");
    EXPECT_EQ(status().at("port"), 0);
}

TEST_F(AirPlayAdapterTest, StopEventsAndControlCodes) {
    poll_with(
        {video(1), control(1, 2), control(1, 4), control(1, 6), control(1, 7), control(1, 1)});
    // The whole log is compared, so an extra call or a changed order fails. Five controls lead to
    // only four calls after the push, which means one of them reaches no backend.
    EXPECT_EQ(log,
              (CallLog{"mirror.push video 1", "mirror.reset_stream audio",
                       "mirror.reset_stream video", "mirror.paused true", "mirror.paused false"}));
    log.clear();
    poll_with({control(1, 3)});
    EXPECT_EQ(log, (CallLog{"mirror.stop"}));
    EXPECT_EQ(status().at("state"), "stopped");
    EXPECT_EQ(status().at("kind"), "none");
}

}  // namespace
// A rename restarts the receiver under the new name (its services are
// registered again); the same name does nothing; a failed restart is the
// adapter's error state, not an exception.
TEST_F(AirPlayAdapterTest, RenameRestartsTheReceiverUnderTheNewName) {
    // "Screen" is the name the fixture started with.
    adapter.rename("Screen");
    EXPECT_TRUE(log.empty());
    adapter.rename("Kitchen");
    // The first config is from the fixture's start, as clearing the log leaves the recorded
    // configs in place. The rename adds the second and keeps the other settings, such as the
    // width.
    ASSERT_EQ(receiver->configs.size(), 2u);
    EXPECT_EQ(receiver->configs.back().name, "Kitchen");
    EXPECT_EQ(receiver->configs.back().width, 1920u);
    EXPECT_NE(std::find(log.begin(), log.end(), "receiver.stop"), log.end());
    EXPECT_EQ(log.back(), "receiver.start");
    receiver->start_error = "bind failed";
    EXPECT_NO_THROW(adapter.rename("Hall"));
    EXPECT_EQ(status().at("state"), "error");
    EXPECT_EQ(status().at("port"), 0);
}

}  // namespace velvane
