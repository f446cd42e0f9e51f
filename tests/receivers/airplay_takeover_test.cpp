/*
 * Plays AirPlay sessions into a receiving facade and checks who holds the player afterwards. The
 * fake glue entries keep the callbacks that the real adapter hands over; a test calls them as the
 * server would, polls, and reads the outcome from the facade's status. A nonzero generation there
 * means a live session, and the counts of creates and destroys show whether the receiver was
 * restarted. These counts live in one global that outlasts each test, so it has to be cleared
 * before a facade starts.
 */
#include "receivers/airplay_receiver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cast_settings.hpp"
#include "facade/application.hpp"
#include "receivers/airplay_glue.hpp"
#include "receivers/airplay_receiver_options.hpp"
#include "receivers/dlna_receiver.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/fakes/cast_receiver_double.hpp"
#include "tests/fakes/cast_sender_double.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/fakes/mirror_playback_double.hpp"
#include "tests/fakes/player_double.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

// The take-over rules at facade level: one receiving facade with both real
// adapters, the real AirPlay receiver over a glue that runs no server (the
// test plays the server's threads through the receiver's callbacks) and a
// DLNA renderer double whose commands the test queues.
struct Glue {
    // Also the source of the port number, so each create is told apart by the port it reports.
    int creates = 0;
    int destroys = 0;
    std::uint32_t max_fps = 0;
    // Belongs to the latest create. A restart overwrites it, so calls through this member reach
    // the current receiver without the test fetching anything anew.
    AirPlayCallbacks server;
} glue;
// Only its address is used, as a non-null handle; nothing reads it as a glue object.
int glue_token;

AirPlayGlue* capture(const char*, const std::uint8_t*, const char*, std::uint32_t,
                     std::uint32_t, std::uint32_t max_fps, int,
                     const AirPlayCallbacks* callbacks) {
    ++glue.creates;
    glue.max_fps = max_fps;
    // Copies the table, so the test can call it long after this function has returned.
    glue.server = *callbacks;
    return reinterpret_cast<AirPlayGlue*>(&glue_token);
}
void release(AirPlayGlue*) { ++glue.destroys; }
// 7001 after the first create, 7002 after the second: a port in the status names the create it
// came from.
std::uint16_t port(AirPlayGlue*) { return static_cast<std::uint16_t>(7000 + glue.creates); }

class QueuedDlna : public DlnaReceiver {
public:
    std::uint16_t start(const std::string&, const std::string&) override { return 8000; }
    void stop() override {}
    void reset() override {}
    // Empties the queue under the lock, so each command is handed out once.
    std::vector<DlnaCommand> take_commands() override {
        std::lock_guard lock(mutex);
        return std::exchange(commands, {});
    }
    void update(std::uint64_t, const std::string&, std::int64_t, std::int64_t, int) override {}

    // Guards commands, which a test fills while the facade may be taking from it.
    std::mutex mutex;
    std::vector<DlnaCommand> commands;
};

class AirPlayTakeover : public ::testing::Test {
protected:
    void SetUp() override {
        // The counts must start at zero here, or the port below would not be 7001.
        glue = Glue{};
        testing::clear_call_log();
        AirPlayGlueEntries entries;
        entries.create = capture;
        entries.destroy = release;
        entries.port = port;
        desktop::Options options = testing::loopback_options(dir.path() / "data", "Screen");
        options.player = player;
        options.cast_receiver = cast;
        options.dlna = dlna;
        options.airplay = make_airplay_receiver(entries);
        options.mirror = mirror;
        // The starting offer. OnlyAnOfferChangeRestartsTheReceiver repeats these two values to
        // show that equal ones restart nothing.
        options.cast.height = 1080;
        options.cast.fps = 60;
        app = std::make_unique<desktop::Application>(1, std::move(options));
        const Json started = app->start();
        EXPECT_EQ(started.at("airplayPort"), 7001);
        ASSERT_EQ(glue.creates, 1);
    }
    // Runs even when an ASSERT in SetUp failed, hence the test for a null app.
    void TearDown() override {
        if (app) app->stop();
        app.reset();
    }

    // A mirrored session as the server reports it: new owner, format, one
    // access unit.
    void mirror_session() {
        // Its five bytes are the length passed to on_media below.
        const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
        glue.server.on_event(glue.server.context, 10, 0, 0, 0);
        glue.server.on_event(glue.server.context, 1, 1, 1920, 1080);
        glue.server.on_media(glue.server.context, 1, unit, 5, 1000, 1);
        // Lets the facade handle what the callbacks reported before the caller looks at its
        // status.
        app->poll();
    }
    Json airplay_status() { return app->status().at("airplay"); }
    // Counts whole entries that match exactly, since the last clear_call_log().
    int calls(const std::string& entry) {
        const auto log = testing::call_log();
        return static_cast<int>(std::count(log.begin(), log.end(), entry));
    }

    testing::TempDir dir;
    std::shared_ptr<testing::PlayerDouble> player = std::make_shared<testing::PlayerDouble>();
    std::shared_ptr<testing::CastReceiverDouble> cast =
        std::make_shared<testing::CastReceiverDouble>();
    std::shared_ptr<QueuedDlna> dlna = std::make_shared<QueuedDlna>();
    std::shared_ptr<testing::MirrorPlaybackDouble> mirror =
        std::make_shared<testing::MirrorPlaybackDouble>();
    std::unique_ptr<desktop::Application> app;
};

TEST_F(AirPlayTakeover, MirroredMediaTakesThePlayerFromEveryoneElse) {
    // Drops whatever start() logged, so the counts of 1 below belong to the take-over alone.
    testing::clear_call_log();
    mirror_session();
    EXPECT_EQ(calls("CastReceiver::stop"), 1);
    EXPECT_EQ(calls("PlaybackController::reset"), 1);
    EXPECT_EQ(airplay_status().at("kind"), "mirror");
    EXPECT_NE(airplay_status().at("generation"), 0);
}

TEST_F(AirPlayTakeover, ADlnaPlayReleasesAirPlayAndRestartsTheReceiver) {
    mirror_session();
    // Without a live session first, the generation of 0 expected below would prove nothing.
    ASSERT_NE(airplay_status().at("generation"), 0);
    {
        // take_commands() locks this same non-recursive mutex, so the block has to end before
        // poll().
        std::lock_guard lock(dlna->mutex);
        DlnaCommand uri;
        uri.type = "SET_URI";
        uri.uri = "http://127.0.0.1:1/clip.mp4";
        uri.generation = 1;
        DlnaCommand play;
        play.type = "PLAY";
        // Same generation as the SET_URI, so the PLAY refers to that URI.
        play.generation = 1;
        dlna->commands = {uri, play};
    }
    app->poll();
    EXPECT_EQ(airplay_status().at("generation"), 0);
    // One destroy and a second create make a restart, and the port follows as 7000 + 2.
    EXPECT_EQ(glue.destroys, 1);
    EXPECT_EQ(glue.creates, 2);
    EXPECT_EQ(app->status().at("airplay").at("port"), 7002);
}

TEST_F(AirPlayTakeover, OnlyAnOfferChangeRestartsTheReceiver) {
    desktop::CastSettings settings;
    settings.height = 1080;
    settings.fps = 60;
    // Height and fps equal those of SetUp, so setting a bitrate beside them must not lead to
    // another create.
    settings.bitrate = 20000000;
    app->set_cast_settings(settings);
    EXPECT_EQ(glue.creates, 1);
    // The frame rate is part of what the glue is created with, so going from 60 to 30 needs a new
    // one, which receives 30 as max_fps.
    settings.fps = 30;
    app->set_cast_settings(settings);
    EXPECT_EQ(glue.creates, 2);
    EXPECT_EQ(glue.max_fps, 30u);
    EXPECT_EQ(glue.destroys, 1);
}

// A paired sender connecting, and later its stream and its screen cast,
// each release AirPlay: the receiver is restarted with no session
// (generation 0) on a new port.
TEST(AirPlayTakeoverPaired, ALinkAStreamAndACastOfThePeerReleaseAirPlay) {
    // No fixture here, so the global is cleared by hand.
    glue = Glue{};
    testing::TempDir dir;
    // Declared after dir, and so destroyed before the directory its facades were given.
    testing::FacadePair pair(dir.path());
    AirPlayGlueEntries entries;
    entries.create = capture;
    entries.destroy = release;
    entries.port = port;
    // dst plays the receiver and src the sender. The doubles go into the options before
    // start_both(), which starts the facades with them.
    pair.dst.options.player = std::make_shared<testing::PlayerDouble>();
    pair.dst.options.airplay = make_airplay_receiver(entries);
    pair.dst.options.mirror = std::make_shared<testing::MirrorPlaybackDouble>();
    auto cast = std::make_shared<testing::CastReceiverDouble>();
    pair.dst.options.cast_receiver = cast;
    pair.src.options.capture = std::make_shared<testing::CastSenderDouble>();
    pair.start_both();
    // Only dst was given the capturing entries, so this one create is its own.
    ASSERT_EQ(glue.creates, 1);
    const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
    glue.server.on_event(glue.server.context, 10, 0, 0, 0);
    // No format event this time: a new owner and one unit are enough for a nonzero generation.
    glue.server.on_media(glue.server.context, 1, unit, 5, 1000, 1);
    pair.poll_all();
    ASSERT_NE(pair.dst.app->status().at("airplay").at("generation"), 0);

    // Pairing alone has to release AirPlay, before any stream or cast is asked for.
    const auto link = pair.pair();
    ASSERT_FALSE(link.dst.is_null());
    EXPECT_EQ(pair.dst.app->status().at("airplay").at("generation"), 0);
    EXPECT_EQ(glue.destroys, 1);
    EXPECT_EQ(glue.creates, 2);
    EXPECT_EQ(pair.dst.app->status().at("airplay").at("port"), 7002);

    // A new AirPlay session, then the peer's stream: AirPlay is released
    // again before the stream is played.
    glue.server.on_event(glue.server.context, 10, 0, 0, 0);
    // These are the callbacks of the second create, which capture() stored during the restart.
    glue.server.on_media(glue.server.context, 1, unit, 5, 2000, 1);
    pair.poll_all();
    ASSERT_NE(pair.dst.app->status().at("airplay").at("generation"), 0);
    pair.src.app->control("OPEN_STREAM",
                          Json{{"playId", "stream-1"}, {"url", "http://127.0.0.1:9/a.mp4"}});
    // The command has to travel from src to dst, so its effect is awaited rather than read at
    // once.
    EXPECT_TRUE(pair.wait_until(
        [&] { return pair.dst.app->status().at("airplay").at("generation") == 0; },
        "AirPlay released by the peer's stream"));
    EXPECT_EQ(glue.destroys, 2);
    EXPECT_EQ(glue.creates, 3);

    // And a screen cast of the peer.
    glue.server.on_event(glue.server.context, 10, 0, 0, 0);
    glue.server.on_media(glue.server.context, 1, unit, 5, 3000, 1);
    pair.poll_all();
    ASSERT_NE(pair.dst.app->status().at("airplay").at("generation"), 0);
    desktop::CastSettings settings;
    pair.src.app->start_screen_cast("media", settings);
    // Waits for the cast and not for AirPlay. Generation 0 right afterwards then shows that the
    // release did not lag behind the start of the cast.
    EXPECT_TRUE(pair.wait_until([&] { return !cast->started.empty(); }, "the cast started"));
    EXPECT_EQ(pair.dst.app->status().at("airplay").at("generation"), 0);
    EXPECT_EQ(glue.destroys, 3);
    EXPECT_EQ(glue.creates, 4);
    pair.src.destroy();
    pair.dst.destroy();
}

}  // namespace
}  // namespace velvane
