/*
 * Sends request texts to a Core and checks its responses, its event queue and the order in which
 * it releases what it owns. A table covers single requests with their limits and refusals; the
 * tests after it run sequences in which earlier requests matter. Transport, downloads, file
 * receiver, media store and HTTPS server are fakes, steered through control objects that script
 * results and errors, while a call log records what was called. This state outlives a single Core,
 * so every test calls reset_fakes() before it builds one and scripts the fakes after that.
 */
#include "facade/core.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "tests/facade/core_client.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/fakes/test_clock.hpp"

namespace velvane {
namespace {

using testing::call;
using testing::config;
using testing::ok;
using testing::outcome;
using testing::request_text;

// One request to a fresh Core and the answer it must give. The two last strings are compared
// exactly, including the message.
struct Row {
    const char* name;
    const char* role;
    const char* channel;
    // Whether session "S" with peer "peer" is attached before the request is sent.
    bool attached;
    std::string text;
    std::string expected;  // "ok" or "CODE: message"
    // The id the response must echo. It is empty when the request was refused before a valid id
    // had been read.
    std::string request_id;
};

// Uses the id "r" where request_text defaults to "1", so the table shows that the id is really
// echoed.
std::string rq(const std::string& op, const Json& args = Json::object()) {
    return request_text(op, args, "r");
}

// A "core.info" request text of exactly `bytes` bytes.
std::string sized_request(std::size_t bytes) {
    // Head and tail take 47 and 3 bytes, so a text of 65536 bytes holds 65486 letters. A size
    // below 50 would wrap the unsigned subtraction.
    const std::string head = R"({"requestId":"1","op":"core.info","args":{"p":")";
    const std::string tail = R"("}})";
    return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

std::vector<Row> rows() {
    const Json fd_args{
        {"mimeType", "video/mp4"}, {"name", "a"}, {"length", 1}, {"offset", 0}, {"fd", 3}};
    // Both variants differ from the valid arguments in fd alone, so the error must be about fd.
    Json fd_missing = fd_args;
    fd_missing.erase("fd");
    Json fd_large = fd_args;
    // 2147483648 is 2^31, one more than a 32-bit signed int can hold.
    fd_large["fd"] = 2147483648LL;
    return {
        // Envelope.
        {"not JSON", "dst", "cast", false, "{",
         "INVALID_JSON: Malformed JSON or invalid field type", ""},
        {"trailing text", "dst", "cast", false, R"({"requestId":"1","op":"core.info"} x)",
         "INVALID_JSON: Malformed JSON or invalid field type", ""},
        {"empty text", "dst", "cast", false, "", "INVALID_REQUEST: Request size is invalid", ""},
        {"65536 bytes", "dst", "cast", false, sized_request(65536), "ok", "1"},
        {"65537 bytes", "dst", "cast", false, sized_request(65537),
         "INVALID_REQUEST: Request size is invalid", ""},
        {"array", "dst", "cast", false, "[]", "INVALID_REQUEST: Request must be a JSON object", ""},
        {"duplicate key", "dst", "cast", false, R"({"requestId":"1","op":"a","\u006fp":"b"})",
         "INVALID_REQUEST: Duplicate JSON object key", ""},
        {"no op", "dst", "cast", false, R"({"requestId":"5"})",
         "INVALID_ARGUMENT: Expected string: op", "5"},
        {"numeric requestId", "dst", "cast", false, R"({"requestId":5,"op":"core.info"})",
         "INVALID_ARGUMENT: Expected string: requestId", ""},
        {"129-byte requestId", "dst", "cast", false,
         Json{{"requestId", std::string(129, 'r')}, {"op", "core.info"}}.dump(),
         "INVALID_ARGUMENT: Invalid string: requestId", ""},
        {"128-byte requestId", "dst", "cast", false,
         Json{{"requestId", std::string(128, 'r')}, {"op", "core.info"}}.dump(), "ok",
         std::string(128, 'r')},
        {"65-byte op", "dst", "cast", false,
         Json{{"requestId", "r"}, {"op", std::string(65, 'o')}}.dump(),
         "INVALID_ARGUMENT: Invalid string: op", "r"},
        {"args null", "dst", "cast", false, R"({"requestId":"r","op":"core.info","args":null})",
         "INVALID_ARGUMENT: args must be an object", "r"},
        {"args array", "dst", "cast", false, R"({"requestId":"r","op":"core.info","args":[]})",
         "INVALID_ARGUMENT: args must be an object", "r"},
        {"no args", "dst", "cast", false, R"({"requestId":"r","op":"events.poll"})", "ok", "r"},
        {"wrong case", "dst", "cast", false, rq("Core.info"),
         "UNKNOWN_OPERATION: Unknown core operation", "r"},
        {"wrong case suffix", "dst", "cast", false, rq("session.Status"),
         "UNKNOWN_OPERATION: Unknown core operation", "r"},
        {"unknown", "dst", "cast", false, rq("core.nothing"),
         "UNKNOWN_OPERATION: Unknown core operation", "r"},
        {"prefix only", "dst", "cast", false, rq("core"),
         "UNKNOWN_OPERATION: Unknown core operation", "r"},
        // Core and events.
        {"rename 251", "dst", "cast", false, rq("core.rename", {{"name", std::string(251, 'n')}}),
         "INVALID_ARGUMENT: Invalid string: name", "r"},
        {"rename 250", "dst", "cast", false, rq("core.rename", {{"name", std::string(250, 'n')}}),
         "ok", "r"},
        {"poll 65", "dst", "cast", false, rq("events.poll", {{"limit", 65}}),
         "INVALID_ARGUMENT: Integer exceeds limit: limit", "r"},
        {"poll string limit", "dst", "cast", false, rq("events.poll", {{"limit", "1"}}),
         "INVALID_ARGUMENT: Expected integer: limit", "r"},
        // Sessions.
        {"attach own id", "dst", "cast", false,
         rq("session.attach", {{"peerId", "self-device"}, {"sessionId", "s"}}),
         "INVALID_ARGUMENT: Cannot attach to the local device", "r"},
        {"attach null sessionId", "dst", "cast", false,
         rq("session.attach", {{"peerId", "p"}, {"sessionId", nullptr}}),
         "INVALID_ARGUMENT: Expected string: sessionId", "r"},
        {"attach without peer", "dst", "cast", false, rq("session.attach"),
         "INVALID_ARGUMENT: Expected string: peerId", "r"},
        {"attach 129-byte peer", "dst", "cast", false,
         rq("session.attach", {{"peerId", std::string(129, 'p')}}),
         "INVALID_ARGUMENT: Invalid string: peerId", "r"},
        {"receive without packet", "dst", "cast", true, rq("session.receive"),
         "INVALID_JSON: Malformed JSON or invalid field type", "r"},
        {"receive null packet", "dst", "cast", true, rq("session.receive", {{"packet", nullptr}}),
         "INVALID_ARGUMENT: Expected integer: version", "r"},
        {"close without session", "dst", "cast", false, rq("session.close"), "ok", "r"},
        // Media and server rows that need no neighbour.
        {"registerFile in dst", "dst", "cast", false, rq("media.registerFile"),
         "WRONG_ROLE: Only a sender publishes media", "r"},
        {"registerFd in dst", "dst", "cast", false, rq("media.registerFd", fd_args),
         "WRONG_ROLE: Only a sender publishes media", "r"},
        {"server.start in dst", "dst", "cast", false, rq("server.start"),
         "WRONG_ROLE: Only a sender starts a media server", "r"},
        {"registerFd in src", "src", "cast", false, rq("media.registerFd", fd_args),
         "UNSUPPORTED: POSIX file descriptors are unavailable on Windows", "r"},
        {"registerFd without fd", "src", "cast", false, rq("media.registerFd", fd_missing),
         "INVALID_ARGUMENT: Expected integer: fd", "r"},
        {"registerFd fd too large", "src", "cast", false, rq("media.registerFd", fd_large),
         "INVALID_ARGUMENT: Integer exceeds limit: fd", "r"},
        {"grant without ttl", "dst", "cast", false, rq("media.grant", {{"mediaId", "m"}}),
         "INVALID_ARGUMENT: Expected integer: ttlSeconds", "r"},
        {"grant ttl 86401", "dst", "cast", false,
         rq("media.grant", {{"ttlSeconds", 86401}, {"mediaId", "m"}}),
         "INVALID_ARGUMENT: Integer exceeds limit: ttlSeconds", "r"},
        {"grant without media id", "dst", "cast", false, rq("media.grant", {{"ttlSeconds", 1}}),
         "INVALID_ARGUMENT: Expected string: mediaId", "r"},
        {"read without token", "dst", "cast", false, rq("media.read", {{"mediaId", "m"}}),
         "INVALID_ARGUMENT: Expected string: token", "r"},
        {"read 65-byte token", "dst", "cast", false,
         rq("media.read", {{"mediaId", "m"}, {"token", std::string(65, 't')}}),
         "INVALID_ARGUMENT: Invalid string: token", "r"},
        {"read numeric range", "dst", "cast", false,
         rq("media.read", {{"mediaId", "m"}, {"token", "t"}, {"range", 5}}),
         "INVALID_JSON: Malformed JSON or invalid field type", "r"},
        {"remove without id", "dst", "cast", false, rq("media.remove"),
         "INVALID_ARGUMENT: Expected string: mediaId", "r"},
        {"registerFile without mimeType", "src", "cast", false, rq("media.registerFile"),
         "INVALID_ARGUMENT: Expected string: mimeType", "r"},
        {"registerFile without path", "src", "cast", false,
         rq("media.registerFile", {{"mimeType", "video/mp4"}, {"name", "a"}}),
         "INVALID_ARGUMENT: Expected string: path", "r"},
        {"server.stop without server", "dst", "cast", false, rq("server.stop"), "ok", "r"},
        // Transport rows without a transport.
        {"transport.stop first", "dst", "cast", false, rq("transport.stop"),
         "INVALID_STATE: Transport is not started", "r"},
        {"transport.status first", "dst", "cast", false, rq("transport.status"),
         "INVALID_STATE: Transport is not started", "r"},
        {"transport. first", "dst", "cast", false, rq("transport."),
         "INVALID_STATE: Transport is not started", "r"},
        {"transport.start without directory", "dst", "cast", false, rq("transport.start"),
         "INVALID_ARGUMENT: Expected string: directory", "r"},
        // File families.
        {"receive.begin without session", "dst", "cast", false, rq("file.receive.begin"),
         "NO_SESSION: No active session", "r"},
        {"receive in src cast", "src", "cast", true, rq("file.receive.begin"),
         "WRONG_ROLE: Only receivers receive files", "r"},
        {"download.status without session", "dst", "cast", false, rq("file.download.status"),
         "NO_SESSION: File receive requires a receiver session", "r"},
        {"download.other without session", "dst", "cast", false, rq("file.download.other"),
         "NO_SESSION: File receive requires a receiver session", "r"},
        {"download in src cast", "src", "cast", true, rq("file.download.start"),
         "NO_SESSION: File receive requires a receiver session", "r"},
        {"download.status without download", "dst", "cast", true,
         rq("file.download.status", {{"transferId", "t"}}), "STALE_TRANSFER: Unknown file transfer",
         "r"},
        {"download.other without download", "dst", "cast", true, rq("file.download.other"),
         "STALE_TRANSFER: Unknown file transfer", "r"},
    };
}

TEST(CoreRows, TableOfRequests) {
    for (const auto& row : rows()) {
        // Adds the row's name to a failure, as all rows share the checks below.
        SCOPED_TRACE(row.name);
        testing::reset_fakes();
        // Each row gets reset fakes and its own Core, so rows can be added or reordered freely.
        // The device id is the default "self-device", which the "attach own id" row relies on.
        Core core(config(row.role, row.channel));
        if (row.attached) ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
        const Json response = Json::parse(core.handle(row.text));
        EXPECT_EQ(outcome(response), row.expected);
        EXPECT_EQ(response.at("requestId"), row.request_id);
        // Exactly three members: requestId, ok, and either data or error.
        EXPECT_EQ(response.size(), 3u);
    }
}

// Compares whole response texts, since the other tests parse them and would not notice a change in
// layout. Keys appear in alphabetical order at every level.
TEST(CoreRows, ExactTexts) {
    testing::reset_fakes();
    Core core(config("dst"));
    EXPECT_EQ(
        core.handle("not json"),
        R"({"error":{"code":"INVALID_JSON","message":"Malformed JSON or invalid field type"},)"
        R"("ok":false,"requestId":""})");
    EXPECT_EQ(core.handle(R"({"requestId":"1","op":"core.info"})"),
              R"({"data":{"device":{"channel":"cast","deviceId":"self-device","name":"Desk",)"
              R"("role":"dst"},"httpsMedia":true,"protocolVersion":1,"version":"0.6.0"},)"
              R"("ok":true,"requestId":"1"})");
    // The name holds a character outside ASCII, which must survive the way in and out as UTF-8.
    EXPECT_EQ(core.handle(R"({"requestId":"2","op":"core.rename","args":{"name":"Wohnzimmer ü"}})"),
              R"({"data":{},"ok":true,"requestId":"2"})");
    EXPECT_EQ(ok(core, "core.info").at("device").at("name"), "Wohnzimmer ü");
    EXPECT_EQ(core.handle(R"({"requestId":"3","op":"nope"})"),
              R"({"error":{"code":"UNKNOWN_OPERATION","message":"Unknown core operation"},)"
              R"("ok":false,"requestId":"3"})");
}

// Covers configurations the constructor must refuse, then two it must accept.
TEST(CoreRows, Construction) {
    // The rows also show the order of checks: with a numeric channel and no deviceId, the deviceId
    // is reported; once that is present, the channel is.
    const struct {
        Json configuration;
        const char* expected;
    } rows[] = {
        {config("dst", "files"), "Invalid channel or role"},
        {config("src", "other"), "Invalid channel or role"},
        {config("xyz"), "Role must be src or dst"},
        {Json{{"role", "dst"}, {"deviceId", ""}, {"name", "n"}}, "Invalid string: deviceId"},
        {Json{{"role", "dst"}, {"channel", 1}, {"name", "n"}}, "Expected string: deviceId"},
        {Json{{"role", "dst"}, {"channel", 1}, {"deviceId", "d"}, {"name", "n"}},
         "Invalid channel or role"},
        {Json{{"role", "dst"}, {"deviceId", "d"}, {"name", std::string(257, 'n')}},
         "Invalid string: name"},
        {Json{{"deviceId", "d"}, {"name", "n"}}, "Expected string: role"},
    };
    for (const auto& row : rows) {
        testing::reset_fakes();
        try {
            Core core(row.configuration);
            // Reached only if the constructor did not throw.
            ADD_FAILURE() << row.configuration.dump();
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), "INVALID_ARGUMENT");
            // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
            // addresses.
            EXPECT_STREQ(error.what(), row.expected) << row.configuration.dump();
        }
    }
    // The channel may be left out, unlike role and deviceId.
    EXPECT_NO_THROW(Core(Json{{"role", "dst"}, {"deviceId", "d"}, {"name", "n"}}));
    // The "files" channel is accepted for src, while the first row above shows it refused for dst.
    EXPECT_NO_THROW(Core(config("src", "files")));
}

// Distinct n give distinct requestIds, so each packet counts as new. The sessionId matches the "S"
// that the tests attach.
Json play_packet(int n) {
    return Json{{"version", 1},
                {"sessionId", "S"},
                {"requestId", "req-" + std::to_string(n)},
                {"type", "PLAY"},
                {"payload", Json::object()}};
}

// Fills the queue to its limit, checks what is refused while it is full, then drains it and
// accounts for every record.
TEST(CoreRows, EventQueueIsBounded) {
    testing::reset_fakes();
    Core core(config("dst"));
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
    // The attach event already takes one place, so 255 packets bring the queue to exactly 256.
    for (int i = 1; i < 256; ++i) {
        ASSERT_EQ(ok(core, "session.receive", {{"packet", play_packet(i)}}).at("accepted"), true);
    }
    const std::string full = "EVENT_QUEUE_FULL: Poll events before submitting more operations";
    EXPECT_EQ(outcome(core, "session.receive", {{"packet", play_packet(256)}}), full);
    // The refusal covers other operations too, here an attach and a playback update, and comes
    // before their own arguments matter: this update carries no more than a sessionId.
    EXPECT_EQ(outcome(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}}), full);
    EXPECT_EQ(outcome(core, "playback.update", {{"sessionId", "S"}}), full);
    // A request that only reads state is still answered, so a client with a full queue can look at
    // its session.
    EXPECT_EQ(outcome(core, "session.status"), "ok");

    // A limit of 0 returns nothing and removes nothing: the next poll still starts with the attach
    // event.
    EXPECT_EQ(ok(core, "events.poll", {{"limit", 0}}).size(), 0u);
    const Json first = ok(core, "events.poll", {{"limit", 64}});
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first[0].at("type"), "session.attached");
    // The event's data is the accepted packet itself, unchanged.
    EXPECT_EQ(first[1].at("data"), play_packet(1));
    // The refused packet was not recorded: it is new now.
    EXPECT_EQ(ok(core, "session.receive", {{"packet", play_packet(256)}}).at("accepted"), true);
    // Without a limit a poll returns at most 32 events.
    EXPECT_EQ(ok(core, "events.poll").size(), 32u);
    std::size_t rest = 0;
    for (Json batch; !(batch = ok(core, "events.poll", {{"limit", 64}})).empty();) {
        rest += batch.size();
    }
    // 256 - 64 + 1 - 32 = 161: the full queue, less the first batch, plus the packet accepted
    // late, less the default batch. They arrive as 64, 64 and 33.
    EXPECT_EQ(rest, 256u - 64 + 1 - 32);
    EXPECT_EQ(ok(core, "events.poll", {{"limit", 64}}), Json::array());
}

// Closing discards what the session had queued, here the attach event and 99 packets, and leaves a
// single event in its place.
TEST(CoreRows, CloseLeavesOnlyTheClosedEvent) {
    testing::reset_fakes();
    Core core(config("dst"));
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
    for (int i = 1; i < 100; ++i) ok(core, "session.receive", {{"packet", play_packet(i)}});
    const Json status = ok(core, "session.close");
    EXPECT_EQ(status.at("attached"), false);
    EXPECT_EQ(ok(core, "events.poll", {{"limit", 64}}),
              Json::array({Json{{"type", "session.closed"}, {"data", Json::object()}}}));
    // The log is filtered by prefix. The grants of the closed session are revoked once, by its id.
    EXPECT_EQ(testing::call_log("MediaStore::revoke_session"),
              std::vector<std::string>{"MediaStore::revoke_session:S"});
}

// Takes one Core through the life of a transport: start, forwarded operations, polling, rename,
// stop and a second start.
TEST(CoreRows, ScriptedTransport) {
    testing::reset_fakes();
    // A reference to the shared script, so values set later in the test take effect at the next
    // call of the fake.
    auto& script = testing::transport_script();
    script.listen_port = 41234;
    Core core(config("dst"));
    const Json start_args{{"directory", "/tmp/identity"}, {"port", 0}, {"bind", "127.0.0.1"}};
    EXPECT_EQ(ok(core, "transport.start", start_args), (Json{{"port", 41234}}));
    EXPECT_EQ(script.instances, 1);
    // The transport is built from the Core's whole configuration, not from the arguments of the
    // start.
    EXPECT_EQ(script.configuration, config("dst"));
    EXPECT_EQ(script.directory, "/tmp/identity");
    ASSERT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(script.calls[0].first, "listen");
    // The start arguments are passed on to listen complete, with the directory still among them.
    EXPECT_EQ(script.calls[0].second, start_args);

    // Sent without a directory, yet the running transport is what gets reported: that check comes
    // before the arguments are read.
    EXPECT_EQ(outcome(core, "transport.start"), "INVALID_STATE: Transport already started");
    EXPECT_EQ(ok(core, "transport.status").at("phase"), "idle");
    // The Core does not know the transport's operations. It cuts off "transport." and forwards the
    // rest, here an empty name, and the refusal comes back from the transport.
    EXPECT_EQ(outcome(core, "transport."), "UNKNOWN_OPERATION: Unknown transport operation");
    EXPECT_EQ(script.calls.back().first, "");
    EXPECT_EQ(outcome(core, "transport.Status"), "UNKNOWN_OPERATION: Unknown transport operation");

    // 70 events are more than one poll hands over, so they come as 64 and then 6, oldest first.
    for (int i = 0; i < 70; ++i) script.pushed.push_back(Json{{"type", "t"}, {"data", i}});
    const Json polled = ok(core, "transport.poll");
    ASSERT_EQ(polled.size(), 64u);
    EXPECT_EQ(polled[0].at("data"), 0);
    EXPECT_EQ(ok(core, "transport.poll").size(), 6u);

    // Results are scripted by the operation's name without its prefix.
    script.results["send"] = Json{{"sent", true}};
    const Json send_args{{"connectionId", "c"}, {"body", {{"kind", "command"}}}};
    EXPECT_EQ(ok(core, "transport.send", send_args), (Json{{"sent", true}}));
    EXPECT_EQ(script.calls.back().second, send_args);
    // An Error thrown by the transport reaches the client with its own code and message.
    script.errors.emplace("connect", Error("INVALID_STATE", "Only an idle sender can connect"));
    EXPECT_EQ(outcome(core, "transport.connect"), "INVALID_STATE: Only an idle sender can connect");

    // Rename goes to the transport first; its failure keeps the old name.
    ok(core, "core.rename", {{"name", "Kitchen"}});
    EXPECT_EQ(script.calls.back().first, "rename");
    EXPECT_EQ(script.calls.back().second, (Json{{"name", "Kitchen"}}));
    script.errors.emplace("rename", Error("INVALID_ARGUMENT", "Invalid string: name"));
    EXPECT_EQ(outcome(core, "core.rename", {{"name", "Garage"}}),
              "INVALID_ARGUMENT: Invalid string: name");
    // The refused "Garage" has left no trace; the name from the last successful rename stands.
    EXPECT_EQ(ok(core, "core.info").at("device").at("name"), "Kitchen");

    // Stop releases in order and queues nothing.
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
    // Needs the session attached just before, as a download without one is refused.
    ok(core, "file.download.start", {{"transferId", "t1"}});
    // Drops the calls made so far, so that the log below holds those of the stop alone.
    testing::clear_call_log();
    EXPECT_EQ(ok(core, "transport.stop"), Json::object());
    // The download goes first, then the receiver is aborted, the transport is destroyed, and the
    // session's grants are revoked last. The order is part of the check, as the whole list is
    // compared.
    EXPECT_EQ(testing::call_log(),
              (std::vector<std::string>{"HttpsDownload::~HttpsDownload", "FileReceiver::abort",
                                        "ControlTransport::~ControlTransport",
                                        "MediaStore::revoke_session:S"}));
    EXPECT_EQ(script.instances, 0);
    // The attach event is gone from the queue and, unlike after session.close, no session.closed
    // event replaces it.
    EXPECT_EQ(ok(core, "events.poll"), Json::array());
    EXPECT_EQ(ok(core, "session.status").at("attached"), false);
    EXPECT_EQ(outcome(core, "transport.status"), "INVALID_STATE: Transport is not started");
    // A new transport may start after the stop.
    EXPECT_EQ(outcome(core, "transport.start", start_args), "ok");
    EXPECT_EQ(script.instances, 1);
}

// A start can fail while the transport is constructed or later in listen, when the object already
// exists. Either way no instance may remain and the same Core must be able to start again.
TEST(CoreRows, FailedTransportStartLeavesNoTransport) {
    for (const bool in_listen : {false, true}) {
        SCOPED_TRACE(in_listen ? "listen" : "construction");
        testing::reset_fakes();
        auto& script = testing::transport_script();
        const Error failure("IDENTITY_IO", "Identity directory must exist");
        if (in_listen) {
            script.listen_error = Error("LISTEN_FAILED", "Address in use");
        } else {
            script.construct_error = failure;
        }
        Core core(config("dst"));
        const std::string expected = in_listen ? "LISTEN_FAILED: Address in use"
                                               : "IDENTITY_IO: Identity directory must exist";
        EXPECT_EQ(outcome(core, "transport.start", {{"directory", "/nowhere"}}), expected);
        // In the listen case this shows that the constructed transport was destroyed again.
        EXPECT_EQ(script.instances, 0);
        EXPECT_EQ(outcome(core, "transport.status"), "INVALID_STATE: Transport is not started");
        // Both errors are cleared, whichever was set, so the retry below runs without a scripted
        // failure.
        script.construct_error.reset();
        script.listen_error.reset();
        EXPECT_EQ(outcome(core, "transport.start", {{"directory", "/nowhere"}}), "ok");
    }
}

// session.close releases in the same order as transport.stop but leaves the transport out.
TEST(CoreRows, SessionCloseReleaseOrder) {
    testing::reset_fakes();
    Core core(config("dst"));
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S7"}});
    ok(core, "file.download.start", {{"transferId", "t1"}});
    testing::clear_call_log();
    ok(core, "session.close");
    EXPECT_EQ(testing::call_log(),
              (std::vector<std::string>{"HttpsDownload::~HttpsDownload", "FileReceiver::abort",
                                        "MediaStore::revoke_session:S7"}));
    // Without a session the empty id is revoked, which matches no grant.
    testing::clear_call_log();
    // The second close has no download to destroy, but the abort and the revocation run regardless
    // of a session.
    ok(core, "session.close");
    EXPECT_EQ(testing::call_log(),
              (std::vector<std::string>{"FileReceiver::abort", "MediaStore::revoke_session:"}));
}

// A src Core on the "files" channel may both download and start a media server, so a single Core
// can own every part whose release is checked here.
TEST(CoreRows, DestructorReleaseOrder) {
    testing::reset_fakes();
    {
        // The inner block ends the Core's life before the log is read. Clearing the log as its
        // last statement leaves the calls of the destructor alone.
        Core core(config("src", "files"));
        ok(core, "transport.start", {{"directory", "/id"}});
        ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
        ok(core, "file.download.start", {{"transferId", "t1"}});
        ok(core, "server.start",
           {{"privateKeyPem", "k"}, {"certificatePem", "c"}, {"port", 0}, {"bind", "127.0.0.1"}});
        testing::clear_call_log();
    }
    // Unlike a close, destruction neither aborts the receiver nor revokes grants; both objects are
    // simply destroyed after everything else.
    EXPECT_EQ(testing::call_log(),
              (std::vector<std::string>{"HttpsDownload::~HttpsDownload",
                                        "ControlTransport::~ControlTransport",
                                        "HttpsServer::~HttpsServer", "MediaStore::~MediaStore",
                                        "FileReceiver::~FileReceiver"}));
    // The counters confirm that no instance is left over, which the log alone would not show.
    EXPECT_EQ(testing::transport_script().instances, 0);
    EXPECT_EQ(testing::https_download_control().instances, 0);
    EXPECT_EQ(testing::https_server_control().instances, 0);
}

// Follows the single download slot: start, status, release, start again, and a start that fails.
TEST(CoreRows, DownloadFamily) {
    testing::reset_fakes();
    auto& control = testing::https_download_control();
    Core core(config("dst"));
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
    const Json start{{"transferId", "t1"}, {"size", 3}, {"host", "192.0.2.1"}};
    const Json status = ok(core, "file.download.start", start);
    EXPECT_EQ(status.at("transferId"), "t1");
    // The arguments reach the download as they were sent.
    EXPECT_EQ(control.constructed_with, std::vector<Json>{start});
    // A finished download still holds the slot. A second start is refused as BUSY until the client
    // releases the first.
    control.state = "complete";
    EXPECT_EQ(outcome(core, "file.download.start", start), "BUSY: A download is already active");
    EXPECT_EQ(ok(core, "file.download.status", {{"transferId", "t1"}}).at("state"), "complete");
    EXPECT_EQ(outcome(core, "file.download.status", {{"transferId", "t2"}}),
              "STALE_TRANSFER: Unknown file transfer");
    EXPECT_EQ(outcome(core, "file.download.status"),
              "INVALID_ARGUMENT: Expected string: transferId");
    // The transferId is valid here, so the unknown operation name is finally what gets reported.
    EXPECT_EQ(outcome(core, "file.download.pause", {{"transferId", "t1"}}),
              "UNSUPPORTED: Unknown download operation");
    EXPECT_EQ(outcome(core, "file.download.release", {{"transferId", "t1"}}), "ok");
    // Release destroys the download object, after which its transferId is unknown, as the next
    // check shows.
    EXPECT_EQ(control.instances, 0);
    EXPECT_EQ(outcome(core, "file.download.status", {{"transferId", "t1"}}),
              "STALE_TRANSFER: Unknown file transfer");
    EXPECT_EQ(ok(core, "file.download.start", start).at("transferId"), "t1");
    EXPECT_EQ(control.instances, 1);

    ok(core, "file.download.release", {{"transferId", "t1"}});
    // The slot is free again, so this start gets as far as the constructor, which throws. The
    // status request after it proves that no half-made download was kept.
    control.construct_error = Error("INVALID_ARGUMENT", "Invalid file endpoint");
    EXPECT_EQ(outcome(core, "file.download.start", start),
              "INVALID_ARGUMENT: Invalid file endpoint");
    EXPECT_EQ(outcome(core, "file.download.status", {{"transferId", "t1"}}),
              "STALE_TRANSFER: Unknown file transfer");
}

// What follows "file.receive." is passed to the receiver as the operation's name, together with
// the arguments.
TEST(CoreRows, ReceiveFamilyForwardsTheRest) {
    testing::reset_fakes();
    auto& control = testing::file_receiver_control();
    control.results["begin"] = Json{{"received", 0}};
    Core core(config("dst"));
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
    const Json args{{"transferId", "t"}, {"size", 1}, {"directory", "/tmp"}};
    EXPECT_EQ(ok(core, "file.receive.begin", args), (Json{{"received", 0}}));
    // An empty name is forwarded as well, so the Core leaves the choice of valid operations to the
    // receiver.
    ok(core, "file.receive.", Json::object());
    ASSERT_EQ(control.calls.size(), 2u);
    EXPECT_EQ(control.calls[0], std::make_pair(std::string("begin"), args));
    EXPECT_EQ(control.calls[1].first, "");
    control.errors.emplace("write", Error("INVALID_OFFSET", "Unexpected file offset"));
    // The receiver's Error comes back with its code and message unchanged.
    EXPECT_EQ(outcome(core, "file.receive.write"), "INVALID_OFFSET: Unexpected file offset");
}

// Covers a src Core's media server: two failed starts, a successful one, a refused second one and
// the stop.
TEST(CoreRows, SenderMediaServer) {
    testing::reset_fakes();
    auto& control = testing::https_server_control();
    Core core(config("src"));
    // The server is made before its arguments are read and dropped on failure.
    EXPECT_EQ(outcome(core, "server.start"), "INVALID_ARGUMENT: Expected string: privateKeyPem");
    EXPECT_EQ(testing::call_log("HttpsServer::"),
              (std::vector<std::string>{"HttpsServer::HttpsServer", "HttpsServer::~HttpsServer"}));
    const Json args{
        {"privateKeyPem", "KEY"}, {"certificatePem", "CERT"}, {"port", 0}, {"bind", "127.0.0.1"}};
    // This time the arguments are complete and the failure comes from the server's own start. The
    // instance must be gone afterwards as well.
    control.start_error = Error("TLS_CONFIG", "Certificate and private key do not match");
    EXPECT_EQ(outcome(core, "server.start", args),
              "TLS_CONFIG: Certificate and private key do not match");
    EXPECT_EQ(control.instances, 0);
    control.start_error.reset();
    control.port = 8443;
    EXPECT_EQ(ok(core, "server.start", args), (Json{{"port", 8443}}));
    // The server receives the four arguments unchanged. The port of 8443 in the response is the
    // one it reports, not the requested 0.
    EXPECT_EQ(control.started_with.back(), (Json{{"bind", "127.0.0.1"},
                                                 {"port", 0},
                                                 {"certificatePem", "CERT"},
                                                 {"privateKeyPem", "KEY"}}));
    EXPECT_EQ(outcome(core, "server.start", args),
              "SERVER_RUNNING: Media server is already running");
    // The refused start has neither replaced the running server nor left a second one.
    EXPECT_EQ(control.instances, 1);
    EXPECT_EQ(ok(core, "server.stop"), Json::object());
    EXPECT_EQ(control.instances, 0);
}

// The Core adds the session id and the current time to a grant; the client sends neither.
TEST(CoreRows, GrantPassesTheCurrentSessionAndTheClock) {
    testing::reset_fakes();
    testing::ScopedTestClock clock;
    auto& control = testing::media_store_control();
    Core core(config("src"));
    // call() is used because ok() would throw on a refusal, and what counts here is what the store
    // was given, not its answer.
    call(core, "media.grant", {{"ttlSeconds", 60}, {"mediaId", "m1"}});
    // Without a session the id is passed as empty text. The Core does not refuse the grant itself
    // but leaves that to the store.
    EXPECT_EQ(control.last_grant, (Json{{"mediaId", "m1"}, {"sessionId", ""}, {"ttlSeconds", 60}}));
    EXPECT_EQ(control.last_grant_time, clock.now());
    ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S3"}});
    // Moves the clock between the grants, so a time kept from the first one would not match.
    clock.advance(std::chrono::seconds(5));
    call(core, "media.grant", {{"ttlSeconds", 60}, {"mediaId", "m1"}});
    EXPECT_EQ(control.last_grant.at("sessionId"), "S3");
    EXPECT_EQ(control.last_grant_time, clock.now());
}

// An exception other than Error must not carry its text to the client. The test scripts one with a
// recognisable text and looks for it in the response and in the log.
TEST(CoreRows, OtherExceptionsAreInternalErrors) {
    testing::reset_fakes();
    // Keeps the last 16 log messages in memory, where the test can read them.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // The default logger belongs to the whole process, so it is kept here and put back at the end.
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

    testing::transport_script().std_errors["status"] = "secret-token-1234";
    Core core(config("dst"));
    ok(core, "transport.start", {{"directory", "/id"}});
    const std::string response = core.handle(R"({"requestId":"9","op":"transport.status"})");
    // The fixed code and message stand in for the exception's text, while the requestId is still
    // echoed.
    EXPECT_EQ(response, R"({"error":{"code":"INTERNAL_ERROR","message":"Operation failed"},)"
                        R"("ok":false,"requestId":"9"})");
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Velvane operation failed"), std::string::npos);
    // The formatted line contains the level's name, which shows that the message was logged as a
    // warning.
    EXPECT_NE(lines[0].find("warning"), std::string::npos);
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);
    // The core keeps working.
    EXPECT_EQ(outcome(core, "core.info"), "ok");
    // Still one line, so the successful request has logged nothing.
    EXPECT_EQ(sink->last_formatted().size(), 1u);
    spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace velvane
