/*
 * Drives control sessions through the request interface of Core and, in one place, through Session
 * itself. In the paired tests a sending core builds a packet, the packet travels as text to a
 * receiving core, and the test then looks at the answer, the queued events or the playback record.
 * The receiver logs accepted requests and remembers the current media id for as long as the
 * session lasts, so the order of calls within a test matters. A core has to be attached before it
 * takes requests, packets or player reports.
 */
#include "core/session.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "facade/core.hpp"
#include "tests/facade/core_client.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane {
namespace {

using testing::call;
using testing::config;
using testing::ok;
using testing::outcome;

// A src core and a dst core attached to the same session, each naming the other as its peer.
// GoogleTest makes a new fixture for each test, so the request log, media id and queued events
// start afresh.
class CorePair : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_fakes();
        ok(sender, "session.attach", {{"peerId", "receiver-device"}, {"sessionId", "S1"}});
        ok(receiver, "session.attach", {{"peerId", "sender-device"}, {"sessionId", "S1"}});
        // Removes whatever attaching may have queued, so that tests can count events from their
        // own first packet.
        drain();
    }

    // A packet built by the sending core.
    Json build(const std::string& type, const Json& payload) {
        // ok hands back the data part of a successful answer, while deliver and report return the
        // whole answer, so their callers read "data" themselves and can also look at a refusal.
        return ok(sender, "session.request", {{"type", type}, {"payload", payload}});
    }

    // Carries a packet to the receiving core as text.
    Json deliver(const Json& packet) {
        const std::string text = testing::request_text("session.receive", {{"packet", packet}});
        return Json::parse(receiver.handle(text));
    }

    // Polling removes the events it returns, at most 64 a call; a test that queues more has to
    // poll repeatedly.
    Json drain() { return ok(receiver, "events.poll", {{"limit", 64}}); }

    // The volume is a Json value so that a row can pass a whole number or a text as well as a
    // fraction.
    Json report(const std::string& media_id, int position = 0, int duration = 0, Json volume = 0.5,
                const std::string& state = "playing") {
        return call(receiver, "playback.update",
                    {{"sessionId", "S1"},
                     {"state", state},
                     {"mediaId", media_id},
                     {"positionMs", position},
                     {"durationMs", duration},
                     {"volume", volume}});
    }

    Core sender{config("src", "cast", "sender-device")};
    Core receiver{config("dst", "cast", "receiver-device")};
};

// A payload that LOAD accepts; the URL has to be HTTPS. Only the media id varies, which is what
// later reports are matched against.
Json load_payload(const std::string& media_id) {
    return {
        {"mediaId", media_id}, {"url", "https://192.0.2.1:9/media/x"}, {"mimeType", "video/mp4"}};
}

TEST_F(CorePair, FirstReceiptQueuesOneEventAndRepeatIsIgnored) {
    const Json packet = build("PLAY", Json::object());
    ASSERT_EQ(packet.size(), 5u);
    EXPECT_EQ(packet.at("requestId").get<std::string>().size(), 32u);
    EXPECT_EQ(packet.at("sessionId"), "S1");

    EXPECT_EQ(deliver(packet).at("data"), (Json{{"accepted", true}}));
    const Json events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"type", "control.request"}, {"data", packet}}));

    EXPECT_EQ(deliver(packet).at("data"), (Json{{"accepted", false}}));
    EXPECT_TRUE(drain().empty());

    // The request id stays the same while the content differs, so the receiver has to compare
    // content and not just ids to tell a conflict from a repeat.
    Json changed = packet;
    changed["ignored"] = 1;
    EXPECT_EQ(outcome(deliver(changed)),
              "REQUEST_CONFLICT: Request ID was reused with different content");
    // The first packet stays recorded.
    EXPECT_EQ(deliver(packet).at("data"), (Json{{"accepted", false}}));
}

TEST_F(CorePair, CreatedPacketsHaveFreshIds) {
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.insert(build("STOP", Json::object()).at("requestId"));
    EXPECT_EQ(ids.size(), 20u);
    for (const auto& id : ids) {
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
}

TEST_F(CorePair, SessionHoldsAtMost1024Requests) {
    Json first;
    for (int i = 0; i < 1024; ++i) {
        const Json packet = build("PAUSE", Json::object());
        if (i == 0) first = packet;
        ASSERT_EQ(deliver(packet).at("data").at("accepted"), true) << i;
        // Polls after packets 64, 128 and so on up to 1024, a full batch each time, so that only
        // the request log fills up and not the event queue.
        if (i % 64 == 63) drain();
    }
    drain();
    EXPECT_EQ(outcome(deliver(build("PAUSE", Json::object()))),
              "LIMIT_EXCEEDED: Session request limit reached; establish a new session");
    // A known id is still answered as a repeat when the log is full: the lookup comes before the
    // limit.
    EXPECT_EQ(deliver(first).at("data").at("accepted"), false);
    // A new session starts a new log.
    ok(receiver, "session.close");
    // The session id is S1 again, so the old packet still belongs to the session and does not fail
    // as stale.
    ok(receiver, "session.attach", {{"peerId", "sender-device"}, {"sessionId", "S1"}});
    EXPECT_EQ(deliver(first).at("data").at("accepted"), true);
}

TEST_F(CorePair, StaleSessionComesAfterThePacketCheck) {
    Json foreign = build("PLAY", Json::object());
    foreign["sessionId"] = "S2";
    EXPECT_EQ(outcome(deliver(foreign)), "STALE_SESSION: Command belongs to another session");
    // Now both the session and the type are wrong, and the error for the type wins.
    foreign["type"] = "JUMP";
    EXPECT_EQ(outcome(deliver(foreign)), "UNKNOWN_COMMAND: Unsupported control command");
    EXPECT_TRUE(drain().empty());
}

TEST_F(CorePair, MediaIdFollowsAcceptedLoadsOnly) {
    EXPECT_EQ(outcome(report("m1")), "STALE_MEDIA: Player event belongs to another media item");
    // A fresh playback record has an empty media id, so an empty id needs its own check; a
    // comparison alone would let it match.
    EXPECT_EQ(outcome(report("")), "INVALID_ARGUMENT: Invalid string: mediaId");

    ASSERT_EQ(deliver(build("LOAD", load_payload("m1"))).at("data").at("accepted"), true);
    // A refused LOAD leaves the media id alone.
    Json refused = build("LOAD", load_payload("m2"));
    refused["payload"]["url"] = "http://x/y";
    EXPECT_EQ(outcome(deliver(refused)), "INVALID_ARGUMENT: LOAD requires an HTTPS URL");
    EXPECT_EQ(outcome(report("m1")), "ok");
    EXPECT_EQ(outcome(report("m2")), "STALE_MEDIA: Player event belongs to another media item");

    const Json stream =
        build("OPEN_STREAM", {{"url", "rtsp://cam.local/live"}, {"playId", "play-7"}});
    ASSERT_EQ(deliver(stream).at("data").at("accepted"), true);
    // OPEN_STREAM makes its playId the current media id, so reports for m1 are stale from here on.
    EXPECT_EQ(outcome(report("m1")), "STALE_MEDIA: Player event belongs to another media item");
    const Json status = report("play-7", 5, 10, 1);
    ASSERT_EQ(outcome(status), "ok");
    EXPECT_EQ(status.at("data").at("playback").at("mediaId"), "play-7");
}

TEST_F(CorePair, PlayerReportRules) {
    deliver(build("LOAD", load_payload("m1")));
    drain();
    // A duration of 0 sets no bound, so position 123456 passes with it. Otherwise the position may
    // equal the duration but not exceed it, as 10 of 10 and 11 of 10 show.
    struct Row {
        int position, duration;
        Json volume;
        std::string state, expected;
    } rows[] = {
        {123456, 0, 0.5, "playing", "ok"},
        {10, 10, 0, "paused", "ok"},
        {11, 10, 0.5, "playing", "INVALID_ARGUMENT: Playback position exceeds duration"},
        {0, 0, 1.2, "playing", "INVALID_ARGUMENT: Volume must be between zero and one"},
        {0, 0, "loud", "playing", "INVALID_ARGUMENT: Expected numeric volume"},
        {0, 0, 0.5, "rewinding", "INVALID_ARGUMENT: Unknown playback state"},
        {0, 0, 0.5, "ended", "ok"},
        {0, 0, 0.5, "idle", "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state + " " + std::to_string(row.position));
        EXPECT_EQ(outcome(report("m1", row.position, row.duration, row.volume, row.state)),
                  row.expected);
    }
    // A refused report leaves the last accepted one in place.
    EXPECT_EQ(ok(receiver, "session.status").at("playback").at("state"), "idle");

    // A missing volume is reported as INVALID_JSON, unlike a volume of the wrong type, which has
    // its own message.
    const Json no_volume = call(receiver, "playback.update",
                                {{"sessionId", "S1"},
                                 {"state", "idle"},
                                 {"mediaId", "m1"},
                                 {"positionMs", 0},
                                 {"durationMs", 0}});
    EXPECT_EQ(outcome(no_volume), "INVALID_JSON: Malformed JSON or invalid field type");
    // The session is checked first, so the other members can be left out here.
    const Json foreign = call(receiver, "playback.update", {{"sessionId", "S9"}});
    EXPECT_EQ(outcome(foreign), "STALE_SESSION: Player event belongs to another session");

    // The playback record is a copy of the whole report.
    const Json extra = call(receiver, "playback.update",
                            {{"sessionId", "S1"},
                             {"state", "playing"},
                             {"mediaId", "m1"},
                             {"positionMs", 1},
                             {"durationMs", 2},
                             {"volume", 1},
                             {"playId", "p"}});
    EXPECT_EQ(extra.at("data").at("playback").at("playId"), "p");
    const Json events = drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("type"), "playback.changed");
    EXPECT_EQ(events.back().at("data"), extra.at("data"));
}

TEST_F(CorePair, SenderRefusesReceivedPacketsAndReports) {
    const Json packet = build("PLAY", Json::object());
    const std::string text = testing::request_text("session.receive", {{"packet", packet}});
    EXPECT_EQ(outcome(Json::parse(sender.handle(text))),
              "WRONG_ROLE: Only a receiver consumes control requests");
    // The session is checked before the role: the same call on a sender gives STALE_SESSION for a
    // foreign session and WRONG_ROLE for its own.
    EXPECT_EQ(outcome(sender, "playback.update", {{"sessionId", "S9"}}),
              "STALE_SESSION: Player event belongs to another session");
    EXPECT_EQ(outcome(sender, "playback.update", {{"sessionId", "S1"}}),
              "WRONG_ROLE: Only a receiver reports player state");
    EXPECT_EQ(outcome(receiver, "session.request", {{"type", "PLAY"}, {"payload", Json::object()}}),
              "WRONG_ROLE: Only a sender creates control requests");
    EXPECT_EQ(outcome(sender, "session.request", {{"type", "PLAY"}}),
              "INVALID_JSON: Malformed JSON or invalid field type");
    EXPECT_EQ(outcome(sender, "session.request", {{"type", "PLAY"}, {"payload", 1}}),
              "INVALID_ARGUMENT: Command payload must be an object");
}

TEST(SessionRules, FilesChannel) {
    testing::reset_fakes();
    // Both cores have the same role and session id, so a packet built by one fits the other and a
    // refusal can only come from the channel.
    Core files(config("src", "files", "sender-device"));
    Core cast(config("src", "cast", "sender-device"));
    ok(files, "session.attach", {{"peerId", "peer"}, {"sessionId", "F1"}});
    ok(cast, "session.attach", {{"peerId", "peer"}, {"sessionId", "F1"}});
    EXPECT_EQ(outcome(files, "session.request", {{"type", "PLAY"}, {"payload", Json::object()}}),
              "UNSUPPORTED_COMMAND: File exchange only accepts file commands");
    const Json cancel =
        ok(files, "session.request", {{"type", "FILE_CANCEL"}, {"payload", {{"transferId", "t"}}}});
    // A files channel of the sending role consumes file commands.
    EXPECT_EQ(ok(files, "session.receive", {{"packet", cancel}}).at("accepted"), true);
    // A cast core may build FILE_REMOTE, but a files core refuses to receive it: the name alone
    // does not make it a command of that channel.
    const Json remote = ok(cast, "session.request",
                           {{"type", "FILE_REMOTE"},
                            {"payload",
                             {{"storage",
                               {{"protocol", "sftp"},
                                {"host", "h"},
                                {"port", 22},
                                {"username", ""},
                                {"password", ""},
                                {"root", "/"}}},
                              {"path", "/a"},
                              {"mediaId", "m"},
                              {"name", "a"},
                              {"mimeType", "text/plain"},
                              {"size", 1},
                              {"transferId", "t"}}}});
    EXPECT_EQ(outcome(files, "session.receive", {{"packet", remote}}),
              "UNSUPPORTED_COMMAND: File exchange only accepts file commands");
}

TEST(SessionRules, FreshStatusText) {
    testing::reset_fakes();
    Core core(config("dst"));
    // The whole text is compared. Object keys come out sorted, as the JSON library's default map
    // keeps them, and the volume prints as 1.0 because it is stored as a floating-point number.
    EXPECT_EQ(core.handle(R"({"requestId":"7","op":"session.status"})"),
              R"({"data":{"attached":false,"peerId":"","playback":{"durationMs":0,)"
              R"("mediaId":"","positionMs":0,"state":"idle","volume":1.0},"sessionId":""},)"
              R"("ok":true,"requestId":"7"})");
}

TEST(SessionRules, AttachAndClose) {
    testing::reset_fakes();
    Core core(config("dst"));
    // One body serves all three calls, since NO_SESSION is raised before the body or the role is
    // looked at: session.request belongs to a sender and has no type here, yet this receiver still
    // answers NO_SESSION.
    for (const auto* op : {"session.receive", "session.request", "playback.update"}) {
        EXPECT_EQ(outcome(core, op, {{"packet", 1}, {"sessionId", "x"}}),
                  "NO_SESSION: No active session")
            << op;
    }
    const Json status = ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
    EXPECT_EQ(status.at("attached"), true);
    EXPECT_EQ(outcome(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}}),
              "SESSION_BUSY: Close the current session first");
    EXPECT_EQ(ok(core, "session.close").at("attached"), false);
    const Json fresh = ok(core, "session.attach", {{"peerId", "peer"}});
    EXPECT_EQ(fresh.at("sessionId").get<std::string>().size(), 32u);
    EXPECT_EQ(fresh.at("playback").at("volume").dump(), "1.0");

    // An empty peer id and a session id of 129 bytes are refused, while 128 bytes pass for both. A
    // refused attach must not leave the session attached, or the third call, which has to succeed,
    // would find it busy.
    Session session("dst", false);
    EXPECT_THROW(session.attach("", "S"), Error);
    EXPECT_THROW(session.attach("p", std::string(129, 's')), Error);
    EXPECT_NO_THROW(session.attach(std::string(128, 'p'), std::string(128, 's')));
    try {
        Session bad("DST", false);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Role must be src or dst");
    }
}

}  // namespace
}  // namespace velvane
