/*
 * Tests what a sending Application puts on the wire and how it cleans up when something fails.
 * Control commands become packets that stay pending until an ack or a disconnect settles them.
 * Media casts publish an item first and then send LOAD, so a failed send or a refusal has to
 * withdraw the item. Screen casts start the capture back-end first and then announce it with
 * CAST_START. The tests read sent bodies from the transport script, push acks or disconnects into
 * it, and call poll to have them processed.
 */
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include "files/file_exchange.hpp"
#include "tests/facade/facade_fixture.hpp"
#include "tests/fakes/cast_sender_double.hpp"

namespace velvane::testing {
namespace {

using desktop::Application;

Json load(const std::string& play_id = "play-1") {
    return Json{{"mediaId", "m1"},
                {"playId", play_id},
                {"url", "https://127.0.0.1:9000/media/m1"},
                {"mimeType", "video/mp4"}};
}

// Works only while the sent bodies are commands: a body without a packet, such as an ack, would
// make at() throw.
std::vector<std::string> sent_types() {
    std::vector<std::string> types;
    for (const auto& body : sent_bodies()) types.push_back(body.at("packet").at("type"));
    return types;
}

// The tests here send at once, without calling start or connect, because the base fixture provides
// an app that already has a session. NotConnected has to take that session away.
class SendingRole : public SendingFacadeTest {
protected:
    std::string publish_count() {
        return std::to_string(service_control("MediaPublisher").calls_of("publish").size());
    }

};

TEST_F(SendingRole, PendingLimit) {
    // No ack is polled, so all commands stay pending: 31 PLAY plus one LOAD make 32, the limit.
    // The next PLAY is number 33 and fails with BUSY.
    for (int i = 0; i < 31; ++i) app->control("PLAY", Json::object());
    EXPECT_EQ(outcome_of([&] { app->control("LOAD", load()); }), "ok");
    const auto sent = sent_bodies().size();
    EXPECT_EQ(sent, 32u);
    EXPECT_EQ(outcome_of([&] { app->control("PLAY", Json::object()); }),
              "BUSY: Too many pending control commands");
    // The count is unchanged, so the limit is checked before anything goes to the transport.
    EXPECT_EQ(sent_bodies().size(), sent);
}

TEST_F(SendingRole, RoutineChecks) {
    Json no_play = load();
    // This LOAD fails for want of playId, yet it accounts for the one cancel counted below: the
    // remote batch is cancelled before the payload is checked. The three calls after it are
    // rejected without cancelling.
    no_play.erase("playId");
    EXPECT_EQ(outcome_of([&] { app->control("LOAD", no_play); }),
              "INVALID_ARGUMENT: Expected string: playId");
    EXPECT_EQ(outcome_of([&] { app->control("LOAD_REMOTE", Json::object()); }),
              "INVALID_ARGUMENT: Use the remote storage task interface");
    EXPECT_EQ(outcome_of([&] { app->control("FILE_OFFER", Json::object()); }),
              "INVALID_ARGUMENT: Use the file task interface");
    EXPECT_EQ(outcome_of([&] { app->control("FILE_CANCEL", Json::object()); }),
              "INVALID_ARGUMENT: Use the file task interface");
    EXPECT_TRUE(sent_bodies().empty());
    // LOAD, OPEN_STREAM, STOP and OPEN_URL cancel the remote batch first.
    EXPECT_EQ(service_control("RemoteStorageTasks").calls_of("cancel").size(), 1u);
    // The packet goes out as a command body on the current connection.
    const auto id = app->control("PLAY", Json::object());
    const auto& [op, args] = transport_script().calls.back();
    EXPECT_EQ(op, "send");
    EXPECT_EQ(args.at("connectionId"), "c1");
    EXPECT_EQ(args.at("body").at("kind"), "command");
    EXPECT_EQ(args.at("body").at("packet").at("requestId"), id);
    EXPECT_EQ(args.at("body").at("packet").at("sessionId"), "s1");
    // A failed send leaves no entry behind.
    transport_script().errors.emplace("send",
                                      Error("NOT_CONNECTED", "No authenticated connection"));
    EXPECT_EQ(outcome_of([&] { app->control("PLAY", Json::object()); }),
              "NOT_CONNECTED: No authenticated connection");
    transport_script().errors.clear();
    transport_script().pushed = {disconnected_record()};
    // A disconnect completes whatever is still pending. Only the first PLAY is reported, which
    // shows that the one whose send failed was removed from the pending list.
    const auto completed = of_type(app->poll(), "control.completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].at("data").at("requestId"), id);
}

TEST_F(SendingRole, LoadDuringScreenCastStopsItFirst) {
    app->start_screen_cast("webrtc", desktop::CastSettings{});
    const std::string stream = capture->started.at(0).streamId;
    transport_script().calls.clear();
    // Starting a cast may itself call stop on the back-end, so the test compares with a count
    // taken here rather than with a fixed number.
    const int stops = capture->stops;
    app->control("LOAD", load());
    EXPECT_EQ(sent_types(), (std::vector<std::string>{"CAST_STOP", "LOAD"}));
    EXPECT_EQ(sent_bodies()[0].at("packet").at("payload"), Json({{"streamId", stream}}));
    EXPECT_EQ(capture->stops, stops + 1);
    transport_script().calls.clear();
    // LOAD has already ended the cast and told the peer, so stopping again must not send a second
    // CAST_STOP.
    app->stop_screen_cast();
    EXPECT_TRUE(sent_bodies().empty());
}

TEST_F(SendingRole, AcknowledgedStopWithdrawsThePublishedItem) {
    const TransferSource item{"/videos/a.mp4", "video/mp4", false};
    std::string play_id;
    // Publishes the file and sends a LOAD for it. The new play id is written through the pointer,
    // so the caller can match later playback reports to this item.
    const auto load_id = app->cast_media(item, 5000, &play_id);
    EXPECT_EQ(play_id.size(), 32u);
    EXPECT_EQ(sent_bodies().at(0).at("packet").at("payload").at("playId"), play_id);
    EXPECT_EQ(sent_bodies().at(0).at("packet").at("payload").at("imageDurationMs"), 5000);
    const auto stop_id = app->control("STOP", Json::object());
    // Only STOP is acknowledged; the LOAD is still pending. The item is withdrawn all the same,
    // since the peer has confirmed that it no longer plays.
    transport_script().pushed = {message_record(
        Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", stop_id}, {"ok", true}})};
    app->poll();
    EXPECT_EQ(service_control("MediaPublisher").calls_of("unpublish"),
              std::vector<Json>{"media-1"});
    (void)load_id;
}

TEST_F(SendingRole, RefusedLoadWithdrawsItsItem) {
    const TransferSource item{"/videos/a.mp4", "video/mp4", false};
    const auto load_id = app->cast_media(item, 1000);
    // A negative ack for the LOAD is enough to withdraw the item; no STOP is needed.
    transport_script().pushed = {message_record(
        Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", load_id}, {"ok", false}})};
    app->poll();
    EXPECT_EQ(service_control("MediaPublisher").calls_of("unpublish"),
              std::vector<Json>{"media-1"});
}

TEST_F(SendingRole, CastMediaChecks) {
    struct Row {
        std::uint32_t duration;
        std::string mime;
        bool text;
        std::string expected;
    };
    const std::string invalid = "INVALID_ARGUMENT: Invalid cast media metadata";
    // The duration must lie within 1000 to 3600000 inclusive, so 999 and 3600001 fail. The MIME
    // type is compared case-sensitively, so "Audio/ogg" fails where "audio/ogg" passes. A text
    // item is refused even when its type is video/mp4.
    const Row rows[] = {
        {999, "image/png", false, invalid},  {1000, "image/png", false, "ok"},
        {3600000, "image/png", false, "ok"}, {3600001, "image/png", false, invalid},
        {5000, "Audio/ogg", false, invalid}, {5000, "audio/ogg", false, "ok"},
        {5000, "text/plain", true, invalid}, {5000, "video/mp4", true, invalid},
    };
    for (const auto& row : rows) {
        const TransferSource item{"/media/x", row.mime, row.text};
        EXPECT_EQ(outcome_of([&] { app->cast_media(item, row.duration); }), row.expected)
            << row.duration << " " << row.mime;
    }
    // Three rows were accepted, so three publishes show that the refused ones were stopped before
    // publishing.
    EXPECT_EQ(publish_count(), "3");
    // Sending fails after publishing: the item is withdrawn again.
    transport_script().errors.emplace("send",
                                      Error("NOT_CONNECTED", "No authenticated connection"));
    // Drops the withdrawals of earlier rows from the log, but the ids count on: after three
    // publishes this item is media-4. Checking the last entry leaves room for older items
    // withdrawn during the same call.
    service_control("MediaPublisher").calls.clear();
    EXPECT_EQ(outcome_of([&] {
                  app->cast_media({"/media/y", "video/mp4", false}, 5000);
              }),
              "NOT_CONNECTED: No authenticated connection");
    const auto unpublished = service_control("MediaPublisher").calls_of("unpublish");
    ASSERT_FALSE(unpublished.empty());
    EXPECT_EQ(unpublished.back(), "media-4");
}

TEST_F(SendingRole, ScreenCasts) {
    desktop::CastSettings settings;
    settings.audio_only = true;
    const auto first = app->start_screen_cast("media", settings);
    ASSERT_EQ(capture->started.size(), 1u);
    const CastSource source = capture->started[0];
    EXPECT_EQ(source.mode, "media");
    EXPECT_EQ(source.sessionId, "s1");
    EXPECT_EQ(source.remoteHost, "127.0.0.2");
    EXPECT_EQ(source.fingerprint, kFingerprint);
    EXPECT_EQ(source.identityFile, temp.path() / "data" / "identity" / "identity.pem");
    // The source has no port yet, but the CAST_START payload below carries 45000. The port is
    // known only once the back-end has started, which is why the command is sent after that.
    EXPECT_EQ(source.port, 0);
    EXPECT_EQ(capture->local_hosts.at(0), "127.0.0.1");
    Json payload = sent_bodies().at(0).at("packet").at("payload");
    EXPECT_EQ(payload, Json({{"streamId", source.streamId},
                             {"mode", "media"},
                             {"mediaVersion", 3},
                             {"port", 45000},
                             {"audioOnly", true},
                             {"audioVersion", 1}}));
    transport_script().calls.clear();
    // A new cast replaces the running one: the peer first gets a stop with the old stream id, then
    // a start with a new one.
    app->start_screen_cast("webrtc", desktop::CastSettings{});
    EXPECT_EQ(sent_types(), (std::vector<std::string>{"CAST_STOP", "CAST_START"}));
    EXPECT_EQ(sent_bodies()[0].at("packet").at("payload").at("streamId"), source.streamId);
    const std::string second = sent_bodies()[1].at("packet").at("payload").at("streamId");
    EXPECT_NE(second, source.streamId);
    EXPECT_EQ(second.size(), 32u);
    EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sent_bodies()[1].at("packet").at("payload").at("mediaVersion"), 1);

    // A failing back-end runs the cast reset and sends nothing.
    capture->start_error = Error("CAPTURE_FAILED", "No screen");
    transport_script().calls.clear();
    clear_call_log();
    EXPECT_EQ(outcome_of([&] { app->start_screen_cast("webrtc", desktop::CastSettings{}); }),
              "CAPTURE_FAILED: No screen");
    // The CAST_STOP belongs to the cast that was still running. No CAST_START follows, because the
    // back-end failed before there was anything to announce.
    EXPECT_EQ(sent_types(), std::vector<std::string>{"CAST_STOP"});
    // One stop ends the running cast before the new attempt; the reset after the failure adds the
    // second.
    EXPECT_EQ(call_log("CastSender::stop").size(), 2u);
    transport_script().calls.clear();
    app->stop_screen_cast();
    EXPECT_TRUE(sent_bodies().empty());

    capture->modes = {"media"};
    EXPECT_EQ(outcome_of([&] { app->start_screen_cast("webrtc", desktop::CastSettings{}); }),
              "UNSUPPORTED: Screen cast mode is unavailable");
    desktop::CastSettings invalid;
    invalid.capture_backend = "DXGI";
    // Uses media because it is the only mode left in the list, so the mode check can't hide the
    // settings error. Backend names are case-sensitive, and this outcome has no error code before
    // its text.
    EXPECT_EQ(outcome_of([&] { app->start_screen_cast("media", invalid); }),
              "Invalid capture backend");
    (void)first;
}

TEST_F(SendingRole, NotConnected) {
    transport_script().pushed = {disconnected_record()};
    // The session ends only when poll reads the record. The app is still started, so the calls
    // below fail for lack of a session and for no other reason.
    app->poll();
    EXPECT_EQ(outcome_of([&] { app->control("PLAY", Json::object()); }),
              "NOT_CONNECTED: Playback requires an authenticated session");
    EXPECT_EQ(outcome_of([&] {
                  app->cast_media({"/a.mp4", "video/mp4", false}, 5000);
              }),
              "NOT_CONNECTED: Media casting requires an authenticated session");
    EXPECT_EQ(outcome_of([&] { app->start_screen_cast("media", desktop::CastSettings{}); }),
              "NOT_CONNECTED: Screen casting requires an authenticated session");
}

class ReceivingRoleSends : public FacadeTest {};

TEST_F(ReceivingRoleSends, EveryCallFailsWithWrongRole) {
    auto app = make_receiver();
    app->start();
    connect(*app);
    transport_script().calls.clear();
    EXPECT_EQ(outcome_of([&] { app->control("PLAY", Json::object()); }),
              "WRONG_ROLE: Playback commands require a cast sender");
    EXPECT_EQ(outcome_of([&] {
                  app->cast_media({"/a.mp4", "video/mp4", false}, 5000);
              }),
              "WRONG_ROLE: Media casting requires a cast sender");
    EXPECT_EQ(outcome_of([&] { app->start_screen_cast("media", desktop::CastSettings{}); }),
              "WRONG_ROLE: Screen casting requires a cast sender");
    const int stops = cast->stops;
    // The exception among these calls: on a receiver it raises no role error but stops the cast
    // receiver, and nothing is sent to the peer.
    app->stop_screen_cast();
    EXPECT_EQ(cast->stops, stops + 1);
    EXPECT_TRUE(sent_bodies().empty());
    // No capture back-end in a sender: unavailable.
    auto options = receiver_options();
    options.directory = temp.path() / "sender";
    Application sender(0, options);
    sender.start();
    // Connected on purpose, so that the missing back-end is what gets reported and not
    // NOT_CONNECTED.
    connect(sender);
    EXPECT_EQ(outcome_of([&] { sender.start_screen_cast("media", desktop::CastSettings{}); }),
              "UNSUPPORTED: Screen cast mode is unavailable");
}

}  // namespace
}  // namespace velvane::testing
