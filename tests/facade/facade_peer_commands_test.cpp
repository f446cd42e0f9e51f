/*
 * Drives the commands a connected peer sends to a receiving Application and checks the answer, the
 * side effects and the acks. The first tests bypass the transport: run builds a packet, passes it
 * to the handler held by the file exchange fake and turns the result into "true", "false" or
 * "throws". AcksThroughThePoll takes the full path instead, from pushed transport records through
 * poll to the sent ack bodies. Cast commands need a session, so tests connect first unless refusal
 * is the point. The order of receiver and player calls is read from the shared call log, which
 * must be cleared before the step under test.
 */
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/facade/facade_fixture.hpp"
#include "tests/fakes/airplay_receiver_double.hpp"
#include "tests/fakes/dlna_receiver_double.hpp"
#include "tests/fakes/mirror_playback_double.hpp"

namespace velvane::testing {
namespace {

using desktop::Application;

// Builds a CAST_START payload with a fixed port. Fields in extra are merged last, so they add to
// the basic four or replace them: an extra mediaVersion would win over the version argument.
Json cast_start(const std::string& stream, const std::string& mode, int version,
                const Json& extra = Json::object()) {
    Json payload{{"streamId", stream}, {"mode", mode}, {"mediaVersion", version}, {"port", 5004}};
    payload.update(extra);
    return payload;
}

Json load_payload() {
    return Json{{"mediaId", "m1"},
                {"playId", "p1"},
                {"url", "https://127.0.0.2:9000/media/m1"},
                {"mimeType", "video/mp4"}};
}

// Fixture with a started receiver that has a fake for each playback back-end. SetUp leaves it
// without a session, so a test that needs one calls connect(*app) itself.
class PeerCommands : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        auto options = receiver_options();
        options.cast_receiver = cast;
        options.player = player;
        options.mirror = std::make_shared<MirrorPlaybackDouble>();
        options.airplay = std::make_shared<AirPlayReceiverDouble>();
        options.dlna = std::make_shared<DlnaReceiverDouble>();
        // The URL is recorded before the answer is given, so a refused open still shows up in
        // opened. Table relies on this when it expects two entries.
        options.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return open_answer;
        };
        // Role 1 is the receiving side; the sending tests construct Application with 0. The
        // options are moved in, so they can't be changed for this app afterwards.
        app = std::make_unique<Application>(1, std::move(options));
        app->start();
    }

    // The handler's answer, or "throws".
    std::string run(const std::string& type, const Json& payload) {
        // Each call gets a fresh request id, r1, r2 and so on, so no command can pass for a repeat
        // of an earlier one. AcksThroughThePoll covers a real repeat.
        const Json packet = command_packet(type, payload, "r" + std::to_string(++counter));
        try {
            // The packet goes through the file exchange's handler, not through app, which lets
            // AbsentReceiversRefuse reuse this helper for its own Application. Catching the
            // exception here keeps refusal and malformed input apart: the first is "false", the
            // second "throws".
            return file_exchange_handler()(packet) ? "true" : "false";
        } catch (const std::exception&) {
            return "throws";
        }
    }

    std::unique_ptr<Application> app;
    int counter = 0;
};

TEST_F(PeerCommands, RefusedWithoutSessionBeforeAnyRead) {
    // No session yet: cast commands answer false even with a broken payload.
    EXPECT_EQ(run("CAST_START", Json::object()), "false");
    // With a session the same empty payload throws, as the row "cast stop without stream id" in
    // Table shows. Getting false here proves that the session check comes before the payload is
    // read.
    EXPECT_EQ(run("CAST_STOP", Json::object()), "false");
    EXPECT_TRUE(cast->started.empty());
}

// Runs all rows in order against one connected app, so fake settings and casts carry over from row
// to row. Moving or inserting a row can change what later ones see.
TEST_F(PeerCommands, Table) {
    connect(*app);
    struct Row {
        const char* name;
        // Runs just before its own row, not when the table is built. Its changes stay in force:
        // open_answer remains false, and the playback refusal set for "load refused" still holds
        // for "load invalid", which throws regardless.
        std::function<void()> before;
        std::string type;
        Json payload;
        std::string expected;
    };
    const Json https = {{"url", "https://example.invalid/page"}};
    // The accepted version depends on the mode: media needs exactly 3, so 2 and 1 are refused,
    // while webrtc takes 1. An unacceptable version or mode gives false, but a field that is
    // missing or of the wrong type throws.
    const Row rows[] = {
        {"open url", [] {}, "OPEN_URL", https, "true"},
        {"open url refused by handler", [this] { open_answer = false; }, "OPEN_URL", https,
         "false"},
        {"open url not http", [] {}, "OPEN_URL", {{"url", "file:///etc/passwd"}}, "throws"},
        {"file remote", [] {}, "FILE_REMOTE", Json::object(), "true"},
        {"probe smb", [] {}, "STORAGE_PROBE", {{"protocol", "smb"}}, "true"},
        {"probe webdav", [] {}, "STORAGE_PROBE", {{"protocol", "webdav"}}, "true"},
        {"probe upper case", [] {}, "STORAGE_PROBE", {{"protocol", "SMB"}}, "false"},
        {"probe other", [] {}, "STORAGE_PROBE", {{"protocol", "nfs"}}, "false"},
        {"probe without protocol", [] {}, "STORAGE_PROBE", Json::object(), "throws"},
        {"media v3", [] {}, "CAST_START", cast_start("a", "media", 3), "true"},
        {"media v2", [] {}, "CAST_START", cast_start("b", "media", 2), "false"},
        {"media v1", [] {}, "CAST_START",
         cast_start("c", "media", 1,
                    {{"codec", "h264"}, {"width", 1280}, {"height", 720}, {"fps", 30}}),
         "false"},
        {"webrtc v1", [] {}, "CAST_START", cast_start("d", "webrtc", 1), "true"},
        {"unsupported mode", [this] { cast->modes = {"webrtc"}; }, "CAST_START",
         cast_start("e", "media", 3), "false"},
        {"audio only without version",
         [this] {
             // Restores webrtc and media after the previous row narrowed the list. The refusal in
             // this row can then come only from the missing audioVersion, not from an unsupported
             // mode.
             cast->modes = {"media", "webrtc"};
         },
         "CAST_START", cast_start("f", "webrtc", 1, {{"audioOnly", true}}), "false"},
        {"audio only version 1", [] {}, "CAST_START",
         cast_start("g", "webrtc", 1, {{"audioOnly", true}, {"audioVersion", 1}}), "true"},
        // Versions are integers: neither 1.9 nor true passes for 1.
        {"audio only version 1.9", [] {}, "CAST_START",
         cast_start("h", "webrtc", 1, {{"audioOnly", true}, {"audioVersion", 1.9}}), "throws"},
        {"audio only version true", [] {}, "CAST_START",
         cast_start("i", "webrtc", 1, {{"audioOnly", true}, {"audioVersion", true}}), "throws"},
        {"media version 3.5", [] {}, "CAST_START",
         Json{{"streamId", "j"}, {"mode", "media"}, {"mediaVersion", 3.5}, {"port", 5004}},
         "throws"},
        {"cast stop of another stream", [] {}, "CAST_STOP", {{"streamId", "other"}}, "true"},
        {"cast stop without stream id", [] {}, "CAST_STOP", Json::object(), "throws"},
        {"play", [] {}, "PLAY", Json::object(), "true"},
        {"load", [] {}, "LOAD", load_payload(), "true"},
        {"load refused", [] { service_control("PlaybackController").results["execute"] = false; },
         "LOAD", load_payload(), "false"},
        {"load invalid", [] {}, "LOAD", {{"mediaId", "m"}}, "throws"},
    };
    for (const auto& row : rows) {
        row.before();
        EXPECT_EQ(run(row.type, row.payload), row.expected) << row.name;
    }
    // The two entries are the accepted open and the one the callback refused. The file URL threw
    // before the callback was reached, so it left no entry.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/page",
                                                "https://example.invalid/page"}));
    // A numeric type is a JSON type error, answered false by the file exchange.
    Json numeric = command_packet("PLAY", Json::object(), "rn");
    numeric["type"] = 7;
    // The handler is called directly because run would reduce the exception to "throws" and lose
    // its type.
    EXPECT_THROW(file_exchange_handler()(numeric), Json::type_error);
}

// Checks where each part of the CastSource comes from: stream, mode and port from the command,
// host, fingerprint and session id from the connection, and picture settings from the application.
TEST_F(PeerCommands, CastSourceFields) {
    connect(*app);
    desktop::CastSettings settings;
    settings.height = 720;
    settings.fps = 60;
    settings.codec = 2;
    // Must come before CAST_START, since the source handed to the receiver carries the settings in
    // force at that moment.
    app->set_cast_settings(settings);
    ASSERT_EQ(run("CAST_START",
                  cast_start("stream-1", "webrtc", 1, {{"audioOnly", true}, {"audioVersion", 1}})),
              "true");
    ASSERT_EQ(cast->started.size(), 1u);
    const CastSource& source = cast->started[0];
    EXPECT_EQ(source.mode, "webrtc");
    EXPECT_EQ(source.streamId, "stream-1");
    EXPECT_EQ(source.sessionId, "s1");
    EXPECT_EQ(source.remoteHost, "127.0.0.2");
    EXPECT_EQ(source.fingerprint, kFingerprint);
    EXPECT_EQ(source.identityFile, temp.path() / "data" / "identity" / "identity.pem");
    EXPECT_EQ(source.port, 5004);
    EXPECT_EQ(source.settings.height, 720u);
    EXPECT_EQ(source.settings.fps, 60u);
    EXPECT_EQ(source.settings.codec, 2u);
    // The stored settings did not ask for this; it comes from audioOnly in the payload, which is
    // laid over them for this cast.
    EXPECT_TRUE(source.settings.audio_only);
    EXPECT_EQ(app->status().at("cast").at("streamId"), "stream-1");
}

// Reduces the call log to the steps that take over or give up playback, keeping their order. Other
// calls are dropped, so unrelated logging doesn't disturb the exact comparisons.
std::vector<std::string> cast_steps() {
    std::vector<std::string> steps;
    for (const auto& entry : call_log()) {
        // Start entries end in the stream id, as in "CastReceiver::start:two", so they are matched
        // by prefix; the rest must match in full.
        if (entry == "AirPlayAdapter::release" || entry == "DlnaAdapter::release" ||
            entry == "CastReceiver::stop" || entry == "PlaybackController::reset" ||
            entry == "PlaybackController::attach" || entry.rfind("CastReceiver::start", 0) == 0 ||
            entry == "PlaybackController::execute") {
            steps.push_back(entry);
        }
    }
    return steps;
}

// Follows one receiver through a replaced cast, a late stop, refused playback and accepted
// playback. Each stage depends on the cast state left by the one before.
TEST_F(PeerCommands, CastStartDuringAnotherCastAndStops) {
    connect(*app);
    ASSERT_EQ(run("CAST_START", cast_start("one", "media", 3)), "true");
    clear_call_log();
    ASSERT_EQ(run("CAST_START", cast_start("two", "webrtc", 1)), "true");
    // Everything that might hold the output is released before the new cast attaches, and the
    // receiver starts last. The old cast is stopped even though its mode differs from the new one.
    EXPECT_EQ(cast_steps(),
              (std::vector<std::string>{"AirPlayAdapter::release", "DlnaAdapter::release",
                                        "CastReceiver::stop", "PlaybackController::reset",
                                        "PlaybackController::attach", "CastReceiver::start:two"}));
    clear_call_log();
    // Stream "one" has already been replaced by "two". A late stop for it is accepted, but it must
    // not end the newer cast, so no step is logged.
    EXPECT_EQ(run("CAST_STOP", {{"streamId", "one"}}), "true");
    EXPECT_EQ(cast_steps(), std::vector<std::string>{});
    EXPECT_EQ(cast->current.state, "connecting");

    // A refused LOAD released AirPlay and DLNA but keeps the cast.
    service_control("PlaybackController").results["execute"] = false;
    clear_call_log();
    EXPECT_EQ(run("LOAD", load_payload()), "false");
    EXPECT_EQ(cast_steps(),
              (std::vector<std::string>{"AirPlayAdapter::release", "DlnaAdapter::release",
                                        "PlaybackController::execute"}));
    // A refused PLAY releases nothing.
    clear_call_log();
    EXPECT_EQ(run("PLAY", Json::object()), "false");
    EXPECT_EQ(cast_steps(), std::vector<std::string>{"PlaybackController::execute"});
    // An accepted LOAD ends the cast.
    service_control("PlaybackController").results["execute"] = true;
    clear_call_log();
    // OPEN_STREAM takes the same steps as LOAD. The cast is stopped only after execute has
    // accepted the item; that order is what lets a refused LOAD leave the running cast alone.
    EXPECT_EQ(run("OPEN_STREAM", {{"url", "https://example.invalid/live"}, {"playId", "p2"}}),
              "true");
    EXPECT_EQ(cast_steps(),
              (std::vector<std::string>{"AirPlayAdapter::release", "DlnaAdapter::release",
                                        "PlaybackController::execute", "CastReceiver::stop"}));
    // The stream is gone: its own CAST_STOP no longer stops anything.
    clear_call_log();
    EXPECT_EQ(run("CAST_STOP", {{"streamId", "two"}}), "true");
    EXPECT_EQ(cast_steps(), std::vector<std::string>{});
}

TEST_F(PeerCommands, AbsentReceiversRefuse) {
    auto options = receiver_options();
    // A separate directory keeps this second application's data apart from that of the one SetUp
    // has already started.
    options.directory = temp.path() / "bare";
    Application bare(1, options);
    bare.start();
    // The session only comes into being when poll reads the pushed record. Without it, the cast
    // refusals below would prove nothing about absent receivers.
    transport_script().pushed.push_back(connected_record());
    bare.poll();
    EXPECT_EQ(run("CAST_START", cast_start("a", "media", 3)), "false");
    // Table answers true for a stop that names an unknown stream. Here the receiver itself is
    // absent, so the same kind of command is refused.
    EXPECT_EQ(run("CAST_STOP", {{"streamId", "a"}}), "false");
    EXPECT_EQ(run("LOAD", load_payload()), "false");
    EXPECT_EQ(run("PLAY", Json::object()), "false");
    EXPECT_EQ(run("OPEN_URL", {{"url", "https://example.invalid/"}}), "false");
    EXPECT_EQ(run("FILE_REMOTE", Json::object()), "true");
}

// Sends five commands in one poll and checks that each gets its own ack, in arrival order and with
// its own request id.
TEST_F(PeerCommands, AcksThroughThePoll) {
    connect(*app);
    // An object as the result sets the answer by command type: PAUSE is refused, while PLAY is
    // still accepted.
    service_control("PlaybackController").results["execute"] = Json{{"PAUSE", false}};
    transport_script().calls.clear();
    const Json packets[] = {
        command_packet("PLAY", Json::object(), "q1"),
        command_packet("PAUSE", Json::object(), "q2"),
        command_packet("CAST_START", cast_start("z", "media", 2), "q3"),
        command_packet("FILE_OFFER",
                       {{"transferId", "t"},
                        {"name", "a.txt"},
                        {"size", 1},
                        {"mediaId", "m"},
                        {"url", "https://127.0.0.2:1/m"},
                        {"mimeType", "text/plain"}},
                       "q4"),
        command_packet("PLAY", Json::object(), "q1"),  // a repeat
    };
    for (const auto& packet : packets) {
        transport_script().pushed.push_back(message_record(command_body(packet)));
    }
    app->poll();
    const auto acks = sent_bodies();
    ASSERT_EQ(acks.size(), 5u);
    // PLAY succeeds, PAUSE is refused by the player script, media version 2 is too old, and the
    // file offer is refused. The repeated q1 is acknowledged again with the same answer as the
    // first time.
    const bool expected[] = {true, false, false, false, true};
    for (std::size_t i = 0; i < acks.size(); ++i) {
        EXPECT_EQ(acks[i], Json({{"kind", "ack"},
                                 {"sessionId", "s1"},
                                 {"requestId", packets[i].at("requestId")},
                                 {"ok", expected[i]}}))
            << i;
    }
    for (const auto& [op, args] : transport_script().calls) {
        if (op == "send") {
            EXPECT_EQ(args.at("connectionId"), "c1");
        }
    }
    // Refusing commands must not cost the peer its connection.
    EXPECT_EQ(transport_calls("disconnect"), 0);
}

}  // namespace
}  // namespace velvane::testing
