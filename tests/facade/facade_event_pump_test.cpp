/*
 * Feeds scripted transport records to Application::poll and checks the events handed out, the
 * controllers called and the disconnects requested. Connected and disconnected records move the
 * session, messages of the current session go on to the controllers, and events from the services
 * follow the transport records in the result. EventPump covers the receiving role with doubles for
 * its receivers; SenderPump covers the sending role, where acks and playback reports answer
 * earlier commands. Logs are cleared just before the step under test, so that calls made during
 * start-up do not count.
 */
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/facade/facade_fixture.hpp"
#include "tests/fakes/airplay_receiver_double.hpp"
#include "tests/fakes/cast_sender_double.hpp"
#include "tests/fakes/dlna_receiver_double.hpp"
#include "tests/fakes/mirror_playback_double.hpp"
#include "tests/fakes/test_clock.hpp"

namespace velvane::testing {
namespace {

using desktop::Application;

// A filter for the call log, not an expected order. A new step of attaching or closing a session
// must be added here, or link_steps drops it and the order tests do not notice it.
const char* const kLinkSteps[] = {"AirPlayAdapter::release",
                                  "DlnaAdapter::release",
                                  "CastReceiver::stop",
                                  "PlaybackController::reset",
                                  "RemoteStorageTasks::cancel_all",
                                  "FileExchange::on_disconnected",
                                  "MediaPublisher::unpublish_all",
                                  "MediaPublisher::set_session",
                                  "FileExchange::set_session",
                                  "RemoteStorageTasks::set_session",
                                  "PlaybackController::attach",
                                  "ControlTransport::call:disconnect"};

// Keeps the order of the call log and any repeats, so comparing the result with a list checks both
// sequence and count. An entry must equal a step exactly; one with a longer suffix is left out.
std::vector<std::string> link_steps() {
    std::vector<std::string> steps;
    for (const auto& entry : call_log()) {
        for (const char* step : kLinkSteps) {
            if (entry == step) steps.push_back(entry);
        }
    }
    return steps;
}

class EventPump : public FacadeTest {
protected:
    // Builds and starts a receiving application with a double for every optional receiver. The
    // cast receiver and the player come from the fixture, so a test can change their state after
    // the start; the other three are reachable only through their logs and service controls.
    std::unique_ptr<Application> make_full() {
        auto options = receiver_options();
        options.cast_receiver = cast;
        options.player = player;
        options.mirror = std::make_shared<MirrorPlaybackDouble>();
        options.airplay = std::make_shared<AirPlayReceiverDouble>();
        options.dlna = std::make_shared<DlnaReceiverDouble>();
        auto app = std::make_unique<Application>(1, std::move(options));
        app->start();
        return app;
    }
};

TEST_F(EventPump, ConnectedAttachesTheSessionInOrder) {
    auto app = make_full();
    clear_call_log();
    transport_script().pushed.push_back(connected_record());
    const Json events = app->poll();
    // The first seven steps clear away what an earlier link may have left, and the last four hand
    // out the new session. The clearing runs even though no link existed before, and it must come
    // first, or it would undo the new session.
    EXPECT_EQ(link_steps(),
              (std::vector<std::string>{
                  "AirPlayAdapter::release", "DlnaAdapter::release", "CastReceiver::stop",
                  "PlaybackController::reset", "RemoteStorageTasks::cancel_all",
                  "FileExchange::on_disconnected", "MediaPublisher::unpublish_all",
                  "MediaPublisher::set_session", "FileExchange::set_session",
                  "RemoteStorageTasks::set_session", "PlaybackController::attach"}));
    EXPECT_EQ(events.at(0), connected_record());
    const Json session = app->status().at("session");
    EXPECT_EQ(session.at("sessionId"), "s1");
    EXPECT_EQ(session.at("peerId"), "peer-1");
    EXPECT_EQ(session.at("attached"), true);
    // No core event ("session.attached") ever reaches the interface.
    for (const auto& event : events) {
        // rfind with position 0 returns 0 only when the type begins with "session.", so any other
        // result means the event may be shown.
        EXPECT_NE(event.at("type").get<std::string>().rfind("session.", 0), 0u);
    }

    // A disconnect of another link and a message of another session pass
    // through without touching the controllers.
    clear_call_log();
    const Json other_disconnect = disconnected_record("c0", "s0");
    // The session id s0 differs from the attached s1, which is enough to keep the message from the
    // controllers.
    const Json other_message =
        message_record(command_body(command_packet("PLAY", {}, "x")), "c1", "s0");
    transport_script().pushed = {other_disconnect, other_message};
    const Json passed = app->poll();
    EXPECT_EQ(passed.at(0), other_disconnect);
    EXPECT_EQ(passed.at(1), other_message);
    EXPECT_TRUE(service_control("FileExchange").calls_of("on_message").empty());
    EXPECT_EQ(link_steps(), std::vector<std::string>{});
    EXPECT_EQ(app->status().at("session").at("attached"), true);

    // The current link's disconnect closes the session.
    clear_call_log();
    transport_script().pushed = {disconnected_record()};
    app->poll();
    // Closing is shorter than attaching: AirPlay and DLNA are not released here, and no disconnect
    // is requested for a link that the transport has already reported as gone.
    EXPECT_EQ(link_steps(), (std::vector<std::string>{
                                "CastReceiver::stop", "PlaybackController::reset",
                                "RemoteStorageTasks::cancel_all", "FileExchange::on_disconnected",
                                "MediaPublisher::unpublish_all"}));
    EXPECT_EQ(app->status().at("session").at("attached"), false);
}

TEST_F(EventPump, BadBodiesDisconnectAndAreStillHandedOut) {
    auto app = make_full();
    connect(*app);
    // Three bodies break the rules within the current session: a missing kind, a kind of 33
    // characters and an array in place of an object. The fourth is just as malformed but belongs
    // to c9 and s9.
    const Json no_kind = message_record(Json{{"packet", Json::object()}});
    const Json long_kind = message_record(Json{{"kind", std::string(33, 'k')}});
    const Json not_object = message_record(Json::array({1, 2}));
    const Json other_not_object = message_record("text", "c9", "s9");
    transport_script().pushed = {no_kind, long_kind, not_object, other_not_object};
    const Json events = app->poll();
    // More events may follow the four records, so only a minimum is asserted, and it guards the
    // indexed reads below.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.at(0), no_kind);
    EXPECT_EQ(events.at(1), long_kind);
    EXPECT_EQ(events.at(2), not_object);
    EXPECT_EQ(events.at(3), other_not_object);
    // One disconnect for each bad body of the current session. The malformed text of the other
    // session is passed on without being judged.
    EXPECT_EQ(transport_calls("disconnect"), 3);
}

TEST_F(EventPump, StorageIsRedactedOnlyInTheCopyHandedOut) {
    auto app = make_full();
    connect(*app);
    const Json storage = {{"protocol", "smb"}, {"host", "nas"}, {"password", "secret"}};
    const Json packet =
        command_packet("LOAD_REMOTE", {{"storage", storage}, {"path", "/a.mp4"}}, "rs1");
    // This command belongs to session s7, so no controller handles it, yet its storage must be
    // hidden in the events as well.
    const Json other_session = message_record(
        command_body(command_packet("LOAD_REMOTE", {{"storage", storage}}, "rs2")), "c1", "s7");
    // An ack has no packet, and its storage key sits at the top level; the body must come out
    // unchanged.
    const Json ack = message_record(Json{{"kind", "ack"}, {"storage", storage}});
    transport_script().pushed = {message_record(command_body(packet)), other_session, ack};
    const Json events = app->poll();
    EXPECT_EQ(events.at(0).at("data").at("body").at("packet").at("payload").at("storage"),
              Json({{"redacted", true}}));
    EXPECT_EQ(events.at(0).at("data").at("body").at("packet").at("payload").at("path"), "/a.mp4");
    EXPECT_EQ(events.at(1).at("data").at("body").at("packet").at("payload").at("storage"),
              Json({{"redacted", true}}));
    EXPECT_EQ(events.at(2), ack);
    // FileExchange gets the command and the ack, but not the s7 message. It sees the storage with
    // its password, so redaction must work on a copy and not on the record passed to the
    // controllers.
    const auto seen = service_control("FileExchange").calls_of("on_message");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].at("packet").at("payload").at("storage"), storage);
    EXPECT_EQ(service_control("RemoteStorageTasks").calls_of("on_message").at(0),
              command_body(packet));
}

TEST_F(EventPump, ResultOrder) {
    auto app = make_full();
    connect(*app);
    // A queued value answers one call, which is why the second poll at the end of this test
    // returns nothing.
    service_control("PlaybackController").queued["poll"] = {
        Json::array({{{"type", "playback.changed"}, {"data", {{"from", "executor"}}}}})};
    service_control("AirPlayAdapter").queued["poll"] = {
        Json::array({{{"type", "airplay.changed"}, {"data", Json::object()}}})};
    service_control("DlnaAdapter").queued["poll"] = {
        Json::array({{{"type", "dlna.changed"}, {"data", Json::object()}}})};
    service_control("RemoteStorageTasks").queued["take_events"] = {
        Json::array({{{"type", "storage.batch"}, {"data", Json::object()}}})};
    service_control("FileExchange").queued["take_events"] = {
        Json::array({{{"type", "file.status"}, {"data", Json::object()}}})};
    // Discovery has to be running before the poll, or its queued event would not be collected.
    app->refresh_discovery();
    service_control("Discovery").queued["poll"] = {
        Json::array({{{"type", "devices.changed"}, {"data", Json::array()}}})};
    cast->current.state = "connecting";  // a new cast status
    const Json pairing = {
        {"type", "transport.pairing"},
        {"data", {{"connectionId", "c2"}, {"peerId", "p2"}, {"name", "N"}, {"code", "1234"}}}};
    // The transport record is set up last but must come out first: the order of the result is
    // fixed by poll, not by the order in which things happened here.
    transport_script().pushed = {pairing};
    const Json events = app->poll();
    std::vector<std::string> types;
    for (const auto& event : events) types.push_back(event.at("type"));
    EXPECT_EQ(types, (std::vector<std::string>{"transport.pairing", "playback.changed",
                                               "airplay.changed", "dlna.changed", "cast.changed",
                                               "storage.batch", "file.status", "devices.changed"}));
    // The core's queue was drained with a limit of 64 and nothing of it shows.
    EXPECT_EQ(app->poll(), Json::array());
}

TEST_F(EventPump, OwnDeviceIdIsRefusedWithoutLosingOtherRecords) {
    auto app = make_full();
    // Read from the running application, so that the connected record names this very device as
    // its peer.
    const std::string own = app->identity().at("deviceId");
    const Json self = connected_record("c5", "s5", own);
    const Json pairing = {
        {"type", "transport.pairing"},
        {"data", {{"connectionId", "c6"}, {"peerId", "p6"}, {"name", "N"}, {"code", "4321"}}}};
    // The pairing record follows the refused one in the same batch, which shows that the refusal
    // does not end the processing of the rest.
    transport_script().pushed = {self, pairing};
    const Json events = app->poll();
    EXPECT_EQ(events.at(0), self);
    EXPECT_EQ(events.at(1), pairing);
    EXPECT_EQ(transport_calls("disconnect"), 1);
    EXPECT_EQ(app->status().at("session").at("attached"), false);
    // Messages of that link are not handed to the controllers.
    transport_script().pushed = {message_record(Json{{"kind", "ack"}}, "c5", "s5")};
    // Session s5 was not attached, so its message is treated like that of any foreign session.
    app->poll();
    EXPECT_TRUE(service_control("FileExchange").calls_of("on_message").empty());
}

TEST_F(EventPump, FailureIsThrownAfterThePollAndItsRecordsKept) {
    auto app = make_full();
    // Without a running discovery there would be no discovery poll to fail.
    app->refresh_discovery();
    service_control("Discovery").errors.emplace("poll", Error("DISCOVERY_FAILED", "Broken"));
    const Json pairing = {
        {"type", "transport.pairing"},
        {"data", {{"connectionId", "c2"}, {"peerId", "p2"}, {"name", "N"}, {"code", "1234"}}}};
    transport_script().pushed = {pairing, connected_record()};
    // The error surfaces only after the rest of the pass is done; an early throw would lose the
    // two records already taken from the transport.
    EXPECT_EQ(outcome_of([&] { app->poll(); }), "DISCOVERY_FAILED: Broken");
    // Cleared so that the polls below can succeed.
    service_control("Discovery").errors.clear();
    // The session was attached all the same.
    EXPECT_EQ(app->status().at("session").at("attached"), true);
    const int polls = transport_calls("poll");
    const Json kept = app->poll();
    // The kept result is returned without asking the transport again, so the count of polls stays
    // the same.
    EXPECT_EQ(transport_calls("poll"), polls);
    std::vector<std::string> types;
    for (const auto& event : kept) types.push_back(event.at("type"));
    // The kept result also holds the cast status collected in the failed pass, not just the
    // transport records.
    EXPECT_EQ(types, (std::vector<std::string>{"transport.pairing", "transport.connected",
                                               "cast.changed"}));
    EXPECT_EQ(app->poll(), Json::array());
    // A kept result is handed out once; after that, poll goes back to the transport.
    EXPECT_EQ(transport_calls("poll"), polls + 1);

    // A failing transport poll throws at once.
    transport_script().errors.emplace("poll", Error("INVALID_STATE", "Transport is not started"));
    EXPECT_EQ(outcome_of([&] { app->poll(); }), "INVALID_STATE: Transport is not started");
}

TEST_F(EventPump, StopDiscardsAKeptResult) {
    auto app = make_full();
    app->refresh_discovery();
    service_control("Discovery").errors.emplace("poll", Error("DISCOVERY_FAILED", "Broken"));
    transport_script().pushed = {connected_record()};
    // This failed poll leaves a kept result that contains the connected record.
    EXPECT_THROW(app->poll(), Error);
    app->stop();
    app->start();
    service_control("Discovery").errors.clear();
    // After the restart, the record of the earlier run must not appear, since its link ended with
    // the stop.
    EXPECT_TRUE(of_type(app->poll(), "transport.connected").empty());
}

// The sending role's side of the pump.
class SenderPump : public SendingFacadeTest {
protected:
    // The base set-up has to run first because it provides the application. The poll then uses up
    // the first cast status, so that later cast.changed events mean a real change, and the call
    // list is emptied so that counts start at zero.
    void SetUp() override {
        SendingFacadeTest::SetUp();
        app->poll();  // the first cast status
        transport_script().calls.clear();
    }

    // The ok value is JSON and not bool, so that a test can also send an ack of the wrong type.
    Json ack(const std::string& request_id, const Json& ok) {
        return message_record(
            Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", request_id}, {"ok", ok}});
    }
};

TEST_F(SenderPump, AcksCompleteCommands) {
    const auto play = app->control("PLAY", Json::object());
    const auto pause = app->control("PAUSE", Json::object());
    // The ack for an unknown request must yield no event and no disconnect; the count of 1 further
    // down belongs to the malformed ack alone.
    transport_script().pushed = {ack(play, true), ack("unknown", true)};
    Json events = app->poll();
    const auto completed = of_type(events, "control.completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].at("data"),
              Json({{"requestId", play}, {"command", "PLAY"}, {"accepted", true}}));
    // A text in place of a boolean drops the link and does not complete the command: PAUSE is
    // still pending when the link is replaced.
    transport_script().pushed = {ack(pause, "yes")};
    app->poll();
    EXPECT_EQ(transport_calls("disconnect"), 1);
    // Replaced link: the pending PAUSE completes after the transport records.
    transport_script().pushed = {connected_record("c2", "s2")};
    events = app->poll();
    EXPECT_EQ(events.at(0).at("type"), "transport.connected");
    // A command that was not accepted carries a reason, while the accepted PLAY above has no such
    // key.
    EXPECT_EQ(events.at(1).at("data"), Json({{"requestId", pause},
                                             {"command", "PAUSE"},
                                             {"accepted", false},
                                             {"reason", "REPLACED"}}));
    const auto stop = app->control("STOP", Json::object());
    transport_script().pushed = {disconnected_record("c2", "s2")};
    events = app->poll();
    EXPECT_EQ(events.at(1).at("data").at("requestId"), stop);
    EXPECT_EQ(events.at(1).at("data").at("reason"), "DISCONNECTED");
}

TEST_F(SenderPump, TimeoutExactlyAtTheDeadline) {
    // Must exist before the command is sent, so that the deadline is reckoned on the test clock.
    ScopedTestClock clock;
    const auto play = app->control("PLAY", Json::object());
    // One nanosecond short of ten seconds the command is still pending; the next step lands
    // exactly on the deadline, which already counts as expired.
    clock.advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
    EXPECT_TRUE(of_type(app->poll(), "control.completed").empty());
    clock.advance(std::chrono::nanoseconds(1));
    const auto completed = of_type(app->poll(), "control.completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].at("data"), Json({{"requestId", play},
                                             {"command", "PLAY"},
                                             {"accepted", false},
                                             {"reason", "TIMEOUT"}}));
    // The timeout removes the pending command, so it is reported once.
    EXPECT_TRUE(of_type(app->poll(), "control.completed").empty());
}

TEST_F(SenderPump, PlaybackReports) {
    desktop::CastSettings settings;
    // Makes play-1 the current play, against which the playId of the reports is matched.
    const auto request = app->control(
        "OPEN_STREAM", Json{{"url", "https://example.invalid/live"}, {"playId", "play-1"}});
    (void)request;
    auto report = [](const Json& state) {
        return message_record(Json{{"kind", "playback"}, {"sessionId", "s1"}, {"state", state}});
    };
    const Json good = {{"mediaId", "play-1"}, {"playId", "play-1"}, {"state", "playing"},
                       {"volume", 0.5},       {"positionMs", 10},   {"durationMs", 20}};
    // A report for another play is dropped quietly, as a late one from an earlier stream would be;
    // it adds nothing to the disconnect count below.
    Json other = good;
    other["playId"] = "play-0";
    transport_script().pushed = {report(good), report(other)};
    const auto changed = of_type(app->poll(), "playback.changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].at("data"), Json({{"sessionId", "s1"},
                                           {"mediaId", "play-1"},
                                           {"playId", "play-1"},
                                           {"state", "playing"},
                                           {"positionMs", 10},
                                           {"durationMs", 20},
                                           {"volume", 0.5}}));
    EXPECT_TRUE(changed[0].at("data").at("volume").is_number_float());
    Json bad = good;
    // A volume of 1.5 makes the report invalid, and that costs the link instead of being clamped.
    bad["volume"] = 1.5;
    transport_script().pushed = {report(bad)};
    app->poll();
    EXPECT_EQ(transport_calls("disconnect"), 1);
    // Starts again from the valid report, so that the state is the only fault; the disconnect
    // count is cumulative and reaches 2.
    bad = good;
    bad["state"] = "dancing";
    transport_script().pushed = {report(bad)};
    app->poll();
    EXPECT_EQ(transport_calls("disconnect"), 2);
}

TEST_F(SenderPump, CastChangedOnlyOnChangeAndCastErrorStops) {
    EXPECT_TRUE(of_type(app->poll(), "cast.changed").empty());
    // A changed frame count alone makes the status differ from the last one reported.
    capture->current.frames = 5;
    EXPECT_EQ(of_type(app->poll(), "cast.changed").size(), 1u);
    EXPECT_TRUE(of_type(app->poll(), "cast.changed").empty());

    const auto start = app->start_screen_cast("webrtc", desktop::CastSettings{});
    // Taken from what the capture double was started with, to compare with the id in the CAST_STOP
    // packet.
    const std::string stream = capture->started.at(0).streamId;
    capture->current.state = "error";
    // Drops the packets sent while starting, so that sent_bodies shows just what the error causes.
    transport_script().calls.clear();
    const Json events = app->poll();
    EXPECT_EQ(of_type(events, "cast.changed").size(), 1u);
    const auto bodies = sent_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].at("packet").at("type"), "CAST_STOP");
    EXPECT_EQ(bodies[0].at("packet").at("payload"), Json({{"streamId", stream}}));
    // reset_cast cleared the last status: the same status is reported again.
    EXPECT_EQ(of_type(app->poll(), "cast.changed").size(), 1u);
    // No further CAST_STOP: the stream is gone.
    EXPECT_EQ(sent_bodies().size(), 1u);
    (void)start;
}

TEST_F(SenderPump, RefusedScreenCastEndsTheCast) {
    const auto start = app->start_screen_cast("media", desktop::CastSettings{});
    // The peer answers the start request with false, which must stop the local capture without any
    // call from the interface.
    transport_script().pushed = {ack(start, false)};
    clear_call_log();
    app->poll();
    EXPECT_EQ(call_log("CastSender::stop").size(), 1u);
    // Emptied so that anything found afterwards was sent by stop_screen_cast itself.
    transport_script().calls.clear();
    app->stop_screen_cast();
    EXPECT_TRUE(sent_bodies().empty());  // no stream is current any more
}

}  // namespace
}  // namespace velvane::testing
