/*
 * Checks the JSON object that Application::status builds, in its stopped, receiving and sending
 * forms. The tests set up the fakes, start an app and compare members, including their JSON number
 * types. The cast member has several possible sources, and CastSourceOrder fixes which one wins.
 * Fakes are shared between applications, so state set for one remains until reset_fakes or a new
 * value replaces it.
 */
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include "tests/facade/facade_fixture.hpp"
#include "tests/fakes/airplay_receiver_double.hpp"
#include "tests/fakes/cast_sender_double.hpp"
#include "tests/fakes/mirror_playback_double.hpp"

namespace velvane::testing {
namespace {

using desktop::Application;

// Gives the members values that differ from each other, so that two swapped in the conversion to
// JSON would be noticed. The fraction in decodedFps would also expose a cut to an integer.
CastStatus distinct_status() {
    CastStatus s;
    s.state = "receiving";
    s.mode = "webrtc";
    s.streamId = "stream-x";
    s.error = "err";
    s.width = 1;
    s.height = 2;
    s.codec = 3;
    s.frames = 4;
    s.bytes = 5;
    s.fps = 6;
    s.bitrate = 7;
    s.targetId = "target";
    s.decoderBackend = "decoder";
    s.captureBackend = "capture";
    s.captureFallbackReason = "fallback";
    s.captureFpsLimit = 8;
    s.audioOnly = true;
    s.audioState = "audio";
    s.audioError = "audio-err";
    s.audioPackets = 9;
    s.audioFrames = 10;
    s.audioNonSilentFrames = 11;
    s.decodedFps = 12.5;
    return s;
}

class Status : public FacadeTest {};

TEST_F(Status, StoppedAndStartedShapes) {
    auto app = make_receiver(false);
    EXPECT_EQ(app->status(), Json({{"phase", "stopped"}, {"port", 0}}));
    app->start();
    const Json status = app->status();
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    // The list is exact, so a new status member has to be added here. There is no playback entry,
    // because make_receiver(false) is used; PlaybackMember covers the variant that has one.
    EXPECT_EQ(keys, (std::vector<std::string>{"airplay", "cast", "connectionId", "dlna", "peerId",
                                              "phase", "port", "session", "sessionId"}));
    EXPECT_EQ(status.at("phase"), "idle");
    EXPECT_EQ(status.at("peerId"), "");
    EXPECT_EQ(status.at("port"), 47001);
    EXPECT_TRUE(status.at("port").is_number_unsigned());
    EXPECT_EQ(status.at("airplay"), Json({{"state", "unavailable"}}));
    EXPECT_EQ(status.at("dlna"), Json({{"state", "unavailable"}}));
    EXPECT_EQ(status.at("session").at("attached"), false);
    EXPECT_EQ(status.at("cast").at("state"), "idle");
    app->stop();
    EXPECT_EQ(app->status(), Json({{"phase", "stopped"}, {"port", 0}}));

    // A failing core operation gives no partial object.
    app->start();
    transport_script().errors.emplace("status", Error("INVALID_STATE", "Transport is not started"));
    EXPECT_EQ(outcome_of([&] { app->status(); }), "INVALID_STATE: Transport is not started");
}

TEST_F(Status, CastMembersAndTypes) {
    cast->current = distinct_status();
    auto app = make_receiver(false);
    app->start();
    const Json c = app->status().at("cast");
    // The checks below cover all 23 members: 10 strings, 11 unsigned numbers, decodedFps and
    // audioOnly. A member added to the cast status must be added to them too.
    EXPECT_EQ(c.size(), 23u);
    const Json strings = {{"state", "receiving"},        {"mode", "webrtc"},
                          {"streamId", "stream-x"},      {"error", "err"},
                          {"targetId", "target"},        {"decoderBackend", "decoder"},
                          {"captureBackend", "capture"}, {"captureFallbackReason", "fallback"},
                          {"audioState", "audio"},       {"audioError", "audio-err"}};
    for (const auto& [key, value] : strings.items()) EXPECT_EQ(c.at(key), value) << key;
    const std::pair<const char*, int> numbers[] = {{"width", 1},
                                                   {"height", 2},
                                                   {"codec", 3},
                                                   {"frames", 4},
                                                   {"bytes", 5},
                                                   {"fps", 6},
                                                   {"bitrate", 7},
                                                   {"captureFpsLimit", 8},
                                                   {"audioPackets", 9},
                                                   {"audioFrames", 10},
                                                   {"audioNonSilentFrames", 11}};
    for (const auto& [key, value] : numbers) {
        EXPECT_EQ(c.at(key), value) << key;
        // JSON equality treats 1, 1u and 1.0 as the same value, so the type needs a check of its
        // own.
        EXPECT_TRUE(c.at(key).is_number_unsigned()) << key;
    }
    EXPECT_TRUE(c.at("decodedFps").is_number_float());
    EXPECT_EQ(c.at("decodedFps"), 12.5);
    EXPECT_EQ(c.at("audioOnly"), true);
}

// Goes through the sources in order of preference: an AirPlay mirror, then the cast receiver, then
// an idle default, and finally "unavailable".
TEST_F(Status, CastSourceOrder) {
    auto mirror = std::make_shared<MirrorPlaybackDouble>();
    mirror->current.state = "mirroring";
    cast->current.state = "receiving";
    {
        // Each case has its own block, so its app is destroyed before reset_fakes clears the state
        // it uses.
        auto options = receiver_options();
        options.cast_receiver = cast;
        options.player = player;
        options.mirror = mirror;
        options.airplay = std::make_shared<AirPlayReceiverDouble>();
        Application app(1, options);
        app.start();
        // The mirror already reports "mirroring", but the AirPlay adapter doesn't yet say that its
        // session is a mirror, so the cast receiver is shown.
        EXPECT_EQ(app.status().at("cast").at("state"), "receiving");
        service_control("AirPlayAdapter").results["kind"] = "mirror";
        const Json c = app.status().at("cast");
        EXPECT_EQ(c.at("state"), "mirroring");
        EXPECT_EQ(c.at("mode"), "airplay");
        EXPECT_EQ(c.at("streamId"), "airplay-1");
        EXPECT_EQ(app.status().at("airplay").at("kind"), "mirror");
    }
    reset_fakes();
    {
        auto options = receiver_options();
        options.player = player;
        options.mirror = mirror;
        options.airplay = std::make_shared<AirPlayReceiverDouble>();
        Application app(1, options);
        app.start();
        const Json c = app.status().at("cast");
        // With a player but no cast receiver, the member keeps its full set of 23 fields in an
        // idle state. The mirror object still says "mirroring", which doesn't count without an
        // AirPlay session of that kind.
        EXPECT_EQ(c.at("state"), "idle");
        EXPECT_EQ(c.at("audioState"), "disabled");
        EXPECT_EQ(c.at("mode"), "");
        EXPECT_EQ(c.size(), 23u);
    }
    reset_fakes();
    {
        Application app(1, receiver_options());
        app.start();
        // With neither receiver nor player, the member shrinks to the state alone, so readers
        // can't count on the other fields being there.
        EXPECT_EQ(app.status().at("cast"), Json({{"state", "unavailable"}}));
    }
}

TEST_F(Status, PlaybackMember) {
    player->current.mediaId = "m1";
    player->current.playId = "p1";
    player->current.state = "paused";
    // The last two values of each track are left out of the status, which passes on only id,
    // title, language and selected.
    player->tracks = {{"0:1", "Main", "en", true, "aac", 2},
                      {"0:2", "Other", "de", false, "ac3", 6}};
    auto app = make_receiver();
    app->start();
    EXPECT_EQ(
        app->status().at("playback"),
        Json({{"mediaId", "m1"},
              {"playId", "p1"},
              {"state", "paused"},
              {"audioTracks",
               {{{"id", "0:1"}, {"title", "Main"}, {"language", "en"}, {"selected", true}},
                {{"id", "0:2"}, {"title", "Other"}, {"language", "de"}, {"selected", false}}}}}));
    player->tracks.clear();
    // Without tracks the member stays an empty array; it is neither dropped nor null.
    EXPECT_EQ(app->status().at("playback").at("audioTracks"), Json::array());

    auto options = receiver_options();
    options.directory = temp.path() / "sender";
    // The sender gets a player too, so the missing playback member below is due to its role and
    // not to a missing player. Its idle cast state comes with the capture back-end.
    options.player = player;
    options.capture = std::make_shared<CastSenderDouble>();
    Application sender(0, options);
    sender.start();
    const Json status = sender.status();
    EXPECT_FALSE(status.contains("playback"));
    EXPECT_EQ(status.at("cast").at("state"), "idle");
}

}  // namespace
}  // namespace velvane::testing
