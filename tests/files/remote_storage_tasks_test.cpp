/*
 * Drives RemoteStorageTasks without a network: a callback in the fixture plays the core and the
 * transport and records each packet, and the tests answer through on_message(). A batch runs from
 * start() to a probe, its ack, an item packet, its ack, and then the reports that finish the item
 * and send the next. ack(), file_status() and playback() answer the latest packet by default, so
 * the order of calls in a test decides what is answered. Time moves only through clock.advance(),
 * and a timeout takes effect when check_timeout() is called.
 */
#include "files/remote_storage_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "files/storage.hpp"
#include "tests/fakes/test_clock.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;

TEST(StorageProtocol, ExactlyTheFiveLowerCaseNames) {
    struct Case {
        std::string name;
        bool storage;
    };
    // The comparison covers the whole string: std::string("ftp\0", 4) keeps its NUL as a fourth
    // character, so it must fail where a C-string comparison would see "ftp".
    const std::vector<Case> cases = {
        {"webdav", true}, {"ftp", true},   {"ftps", true},    {"sftp", true},  {"smb", true},
        {"WebDAV", false}, {"FTP", false}, {"http", false},   {"https", false}, {"", false},
        {"smb ", false},  {std::string("ftp\0", 4), false}, {"sftp2", false}, {"file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_storage_protocol(c.name), c.storage) << c.name;
}

struct Sent {
    std::string type;
    Json payload;
    std::string request_id;
};

// The core and the transport as the tasks see them: "session.request" makes
// a packet with a numbered request id, "transport.send" records it.
class Tasks : public ::testing::Test {
protected:
    Tasks()
        : tasks([this](const std::string& op, const Json& args) -> Json {
              // Fails one call, whichever operation comes next, before a request id is used up or
              // a packet recorded. The flag is cleared first so that the calls after it work
              // again.
              if (fail_next) {
                  fail_next = false;
                  throw Error("NOT_CONNECTED", "scripted failure");
              }
              if (op == "session.request") {
                  return Json{{"version", 1},
                              {"sessionId", "s1"},
                              {"requestId", "r" + std::to_string(++requests)},
                              {"type", args.at("type")},
                              {"payload", args.at("payload")}};
              }
              EXPECT_EQ(op, "transport.send");
              EXPECT_EQ(args.at("connectionId"), "c1");
              const Json& packet = args.at("body").at("packet");
              sent.push_back({packet.at("type").get<std::string>(), packet.at("payload"),
                              packet.at("requestId").get<std::string>()});
              return Json::object();
          }) {
        tasks.set_session(Json{{"connectionId", "c1"}, {"sessionId", "s1"}});
    }

    static Json endpoint(const std::string& protocol = "webdav") {
        return Json{{"protocol", protocol}, {"host", "127.0.0.1"}, {"port", 8443},
                    {"username", "u"},      {"password", "secret"}};
    }
    // The name is what follows the last slash: "/a/x.bin" gives "x.bin". The default size of 100
    // is the size file_status() reports.
    static Json item(const std::string& path, const std::string& type = "video/mp4",
                     std::uint64_t size = 100) {
        return Json{{"path", path}, {"name", path.substr(path.rfind('/') + 1)},
                    {"size", size}, {"mimeType", type}};
    }
    static Json items(std::size_t count, const std::string& type = "video/mp4") {
        Json all = Json::array();
        for (std::size_t i = 0; i < count; ++i) all.push_back(item("/m/" + std::to_string(i) + ".mp4", type));
        return all;
    }

    // Answers the latest packet, whatever its type, so sent must not be empty. After a probe it
    // releases the first item; after an item it makes that item active.
    void ack(bool ok = true) {
        tasks.on_message(Json{{"kind", "ack"}, {"sessionId", "s1"},
                              {"requestId", sent.back().request_id}, {"ok", ok}});
    }
    // Without a transfer id it takes the one in the latest packet, which must then be a file
    // packet. A test passes an id to report on an earlier item.
    void file_status(const std::string& state, std::uint64_t received, std::string transfer = "") {
        if (transfer.empty()) transfer = sent.back().payload.at("transferId").get<std::string>();
        tasks.on_message(Json{{"kind", "fileStatus"}, {"sessionId", "s1"},
                              {"state", {{"transferId", transfer}, {"state", state},
                                         {"received", received}, {"size", 100}}}});
    }
    // Works only while the latest packet is a LOAD_REMOTE, as it copies both ids from that
    // payload.
    void playback(const std::string& state) {
        const Json& p = sent.back().payload;
        tasks.on_message(Json{{"kind", "playback"}, {"sessionId", "s1"},
                              {"state", {{"playId", p.at("playId")}, {"mediaId", p.at("mediaId")},
                                         {"state", state}, {"positionMs", 5}, {"durationMs", 9}}}});
    }

    // "storage.batch" states in order; every event is checked for "storage".
    std::vector<std::string> batch_states() {
        // take_events() empties the queue, so each call returns only the states since the last
        // one, while all_events keeps everything for checks on other event types.
        std::vector<std::string> states;
        for (const auto& event : tasks.take_events()) {
            all_events.push_back(event);
            // The needle ends in a quote: it finds a "storage" key but passes over
            // "storage.batch", where a dot follows.
            EXPECT_EQ(event.dump().find("storage\""), std::string::npos) << event;
            EXPECT_EQ(event.dump().find("secret"), std::string::npos) << event;
            if (event.at("type") == "storage.batch") states.push_back(event["data"]["state"]);
        }
        return states;
    }
    std::vector<std::string> sent_types() const {
        std::vector<std::string> types;
        for (const auto& s : sent) types.push_back(s.type);
        return types;
    }

    testing::ScopedTestClock clock;
    int requests = 0;
    bool fail_next = false;
    std::vector<Sent> sent;
    Json all_events = Json::array();
    // Must stay the last member: the callback uses requests, fail_next and sent, which therefore
    // exist before it and outlive it.
    RemoteStorageTasks tasks;
};

using Strings = std::vector<std::string>;

// Turns an outcome into one comparable string: "CODE message" for Error, "other ..." for other
// standard exceptions such as JSON type errors, and "none". Error is caught first so that its code
// is kept.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.code() + " " + e.what();
    } catch (const std::exception& e) {
        return std::string("other ") + e.what();
    }
    return "none";
}

// Walks through a two-item download: probe, ack, first item, ack, status, second item. The next
// item goes out as soon as the one before is reported complete, so just one is in flight.
TEST_F(Tasks, DownloadBatchRunsItemAfterItem) {
    const auto batch = tasks.start(endpoint(), Json::array({item("/a/x.bin", "application/zip"),
                                                            item("/a/y.bin", "application/zip")}),
                                   true);
    EXPECT_EQ(batch.size(), 32u);
    EXPECT_EQ(sent_types(), Strings{"STORAGE_PROBE"});
    // The probe carries the protocol name alone; host and credentials leave only after the
    // receiver has agreed.
    EXPECT_EQ(sent[0].payload, (Json{{"protocol", "webdav"}}));
    ack();
    ASSERT_EQ(sent_types(), (Strings{"STORAGE_PROBE", "FILE_REMOTE"}));
    const Json first = sent[1].payload;
    EXPECT_EQ(first.at("storage"), parse_storage_endpoint(endpoint())) << "credentials travel";
    EXPECT_EQ(first.at("mediaId"), first.at("transferId"));
    EXPECT_EQ(first.at("mediaId").get<std::string>().size(), 32u);
    EXPECT_EQ(first.size(), 7u) << first;
    ack();
    file_status("receiving", 50);
    file_status("complete", 100);
    ASSERT_EQ(sent_types(), (Strings{"STORAGE_PROBE", "FILE_REMOTE", "FILE_REMOTE"}));
    EXPECT_NE(sent[2].payload.at("mediaId"), first.at("mediaId")) << "a fresh id per item";
    ack();
    file_status("complete", 100);
    // "waiting" means an item was sent but not acknowledged, "active" that the ack came.
    // "complete" comes once, after the last item, not once per item.
    EXPECT_EQ(batch_states(), (Strings{"probing", "waiting", "active", "waiting", "active", "complete"}));
    Json statuses = Json::array();
    for (const auto& e : all_events) {
        if (e.at("type") == "file.status") statuses.push_back(e.at("data"));
    }
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].at("received"), 50);
    EXPECT_EQ(statuses[0].at("direction"), "outgoing");
    EXPECT_EQ(statuses[0].at("batchId"), batch);
    EXPECT_EQ(statuses[0].at("path"), "/a/x.bin");
    EXPECT_EQ(all_events.back()["data"]["index"], 2);
    EXPECT_EQ(all_events.back()["data"]["count"], 2);
}

TEST_F(Tasks, ProbeRefusedOrUnanswered) {
    tasks.start(endpoint(), items(1), false);
    ack(false);
    EXPECT_EQ(batch_states(), (Strings{"probing", "rejected"}));
    EXPECT_EQ(sent_types(), Strings{"STORAGE_PROBE"}) << "nothing after a refused probe";

    tasks.start(endpoint(), items(1), false);
    // The limit is reached at exactly 15 seconds: 14 leave the batch probing and one more ends it.
    // Nothing happens until check_timeout() runs.
    clock.advance(14s);
    tasks.check_timeout();
    EXPECT_EQ(batch_states(), Strings{"probing"});
    clock.advance(1s);
    tasks.check_timeout();
    EXPECT_EQ(batch_states(), (Strings{"timeout", "cancelled"}));
    EXPECT_EQ(sent_types(), (Strings{"STORAGE_PROBE", "STORAGE_PROBE"}));
    ack();  // too late: no batch any more
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Tasks, UnacknowledgedItemIsCancelledAndTheBatchGoesOn) {
    tasks.start(endpoint(), Json::array({item("/a.bin", "x/y"), item("/b.bin", "x/y")}), true);
    ack();
    const auto first_transfer = sent.back().payload.at("transferId");
    clock.advance(15s);
    tasks.check_timeout();
    // Unlike a probe, an item does not take the batch down when its ack is missing: it is
    // cancelled at the receiver, then the next one is sent.
    ASSERT_EQ(sent_types(), (Strings{"STORAGE_PROBE", "FILE_REMOTE", "FILE_CANCEL", "FILE_REMOTE"}));
    EXPECT_EQ(sent[2].payload, (Json{{"transferId", first_transfer}}));
    // The receiver's answer about the cancelled item belongs to no one now.
    ack();
    file_status("failed", 0, first_transfer.get<std::string>());
    file_status("complete", 100);
    // The first item never became active, hence two "waiting" in a row. The second one completed,
    // but a single lost item makes the whole batch end as "failed".
    EXPECT_EQ(batch_states(), (Strings{"probing", "waiting", "waiting", "active", "failed"}));
}

TEST_F(Tasks, CastItemsPlayEndAndStop) {
    tasks.start(endpoint(), items(3), false);
    ack();
    ack();
    playback("playing");
    clock.advance(10000s);
    tasks.check_timeout();
    EXPECT_EQ(sent_types(), (Strings{"STORAGE_PROBE", "LOAD_REMOTE"})) << "playing never times out";
    playback("ended");
    ASSERT_EQ(sent_types(), (Strings{"STORAGE_PROBE", "LOAD_REMOTE", "LOAD_REMOTE"}));
    EXPECT_EQ(sent.back().payload.at("playId"), sent.back().payload.at("mediaId"));
    ack();
    // "ended" moves on to the next item, but "stopped" ends the whole batch, although the third
    // item has not been sent.
    playback("stopped");
    EXPECT_EQ(sent.size(), 3u) << "stopped sends nothing";
    EXPECT_EQ(batch_states(), (Strings{"probing", "waiting", "active", "waiting", "active", "stopped"}));
    Json changed;
    for (const auto& e : all_events) {
        if (e.at("type") == "playback.changed") changed = e.at("data");
    }
    EXPECT_EQ(changed.at("state"), "stopped");
    EXPECT_EQ(changed.at("sessionId"), "s1");
    EXPECT_EQ(changed.at("volume"), 1.0);
    EXPECT_EQ(changed.at("positionMs"), 5);
}

TEST_F(Tasks, ActiveCastItemTimesOutAfter150SecondsWithoutState) {
    tasks.start(endpoint(), items(1), false);
    ack();
    ack();
    // The wait began with the second ack, and no playback report follows it. 149 seconds change
    // nothing; at 150 the item is stopped and, being the only one, fails the batch.
    clock.advance(149s);
    tasks.check_timeout();
    EXPECT_EQ(sent.size(), 2u);
    clock.advance(1s);
    tasks.check_timeout();
    EXPECT_EQ(sent_types(), (Strings{"STORAGE_PROBE", "LOAD_REMOTE", "STOP"}));
    EXPECT_EQ(batch_states(), (Strings{"probing", "waiting", "active", "failed"}));
}

TEST_F(Tasks, InvalidStatusReportsThrowAndChangeNothing) {
    tasks.start(endpoint(), items(1, "x/y"), true);
    ack();
    ack();
    struct Case {
        std::string state;
        std::uint64_t received;
        std::uint64_t size;
        std::string error;
    };
    // The item was announced with 100 bytes. "complete" needs all 100, the reported size must
    // still be 100, received may not pass it, and "waiting" is a batch state that is not accepted
    // in a receiver's report.
    const std::vector<Case> cases = {
        {"complete", 99, 100, "INVALID_STATUS Remote transfer incomplete"},
        {"waiting", 0, 100, "INVALID_STATUS Invalid remote transfer state"},
        {"receiving", 0, 101, "INVALID_STATUS Remote transfer size changed"},
        {"receiving", 101, 100, "INVALID_ARGUMENT Integer exceeds limit: received"},
    };
    const auto transfer = sent.back().payload.at("transferId");
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] {
                      tasks.on_message(Json{{"kind", "fileStatus"}, {"sessionId", "s1"},
                                            {"state", {{"transferId", transfer}, {"state", c.state},
                                                       {"received", c.received}, {"size", c.size}}}});
                  }),
                  c.error);
    }
    // This ack has no "ok" field, so reading it would throw; "none" shows that it was dropped
    // before that.
    EXPECT_EQ(error_of([&] {
                  tasks.on_message(Json{{"kind", "ack"}, {"sessionId", "s1"},
                                        {"requestId", sent.back().request_id}});
              }),
              "none")
        << "an ack in phase active is not read";
    batch_states();
    file_status("complete", 100);
    EXPECT_EQ(batch_states(), Strings{"complete"});
}

TEST_F(Tasks, MessagesOfOtherSessionsAndKindsAreIgnored) {
    tasks.start(endpoint(), items(1, "x/y"), true);
    // These messages differ from the ack that would release the item: session "s0", request "r9",
    // no session, and no object at all.
    tasks.on_message(Json{{"kind", "ack"}, {"sessionId", "s0"}, {"requestId", "r1"}, {"ok", true}});
    tasks.on_message(Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", "r9"}, {"ok", true}});
    tasks.on_message(Json{{"kind", "ack"}, {"requestId", "r1"}, {"ok", true}});
    tasks.on_message(Json::array());
    EXPECT_EQ(sent.size(), 1u);
    // Here session and request match, so "ok" is read, and a string where a boolean is due raises
    // a JSON type error instead of an Error.
    EXPECT_EQ(error_of([&] {
                  tasks.on_message(Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", "r1"},
                                        {"ok", "yes"}});
              }).rfind("other", 0),
              0u);
}

TEST_F(Tasks, SmbShareRuleRewritesOnlyThePayload) {
    struct Case {
        std::string root;
        std::string share;
        std::string path;
        std::string sent_share, sent_root, sent_path;
    };
    // An empty share is taken from root if that names a folder, otherwise from the first part of
    // the path: "/music/x.mp3" becomes share "music" and path "/x.mp3". With root "/media" the
    // share is "media" and the path stays. "/x.mp3" has no folder to take, and a given share
    // changes nothing.
    const std::vector<Case> cases = {
        {"/", "", "/music/x.mp3", "music", "/", "/x.mp3"},
        {"/media", "", "/films/a.mkv", "media", "/", "/films/a.mkv"},
        {"/", "", "/x.mp3", "", "/", "/x.mp3"},
        {"/", "share", "/music/x.mp3", "share", "/", "/music/x.mp3"},
    };
    for (const auto& c : cases) {
        sent.clear();
        Json smb{{"protocol", "smb"}, {"host", "nas"}, {"port", 445}, {"root", c.root}, {"share", c.share}};
        tasks.start(smb, Json::array({item(c.path, "audio/mpeg")}), false);
        ack();
        ASSERT_EQ(sent.size(), 2u);
        ack();
        const Json p = sent[1].payload;
        EXPECT_EQ(p.at("storage").at("share"), c.sent_share) << c.path;
        EXPECT_EQ(p.at("storage").at("root"), c.sent_root) << c.path;
        EXPECT_EQ(p.at("path"), c.sent_path) << c.path;
        // Finishes the batch, so the next start() has nothing to cancel and its probe is the first
        // packet again.
        playback("ended");
        batch_states();
    }
}

TEST_F(Tasks, StartChecksEverythingBeforeTouchingARunningBatch) {
    tasks.start(endpoint(), items(1), false);
    ack();
    ack();
    batch_states();
    // Path (4001), name (512), password (1024) and root (2601) add up to 8138 characters, and the
    // JSON around them takes the packet past 8192. Path and name alone stay far below.
    std::string long_name(512, 'n');
    Json big = item("/" + std::string(4000, 'p'), "video/mp4");
    big["name"] = long_name;
    Json long_password = endpoint();
    long_password["password"] = std::string(1024, 'w');
    long_password["root"] = "/" + std::string(2600, 'r');
    Json big_items = Json::array({big});
    struct Case {
        std::string name;
        Json endpoint;
        Json items;
        bool download;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"29 items", endpoint(), items(29), false, "INVALID_ARGUMENT Invalid remote batch size"},
        {"empty", endpoint(), Json::array(), false, "INVALID_ARGUMENT Invalid remote batch size"},
        {"object", endpoint(), Json::object(), false, "INVALID_ARGUMENT Invalid remote batch size"},
        {"text in a cast", endpoint(), Json::array({item("/t.txt", "text/plain")}), false,
         "INVALID_ARGUMENT Remote media requires a standalone audio, video or image"},
        {"capitals in a cast", endpoint(), Json::array({item("/t.mp4", "VIDEO/MP4")}), false,
         "INVALID_ARGUMENT Remote media requires a standalone audio, video or image"},
        {"bad endpoint", Json{{"protocol", "gopher"}}, items(1), false, "STORAGE_FAILED"},
        {"relative path", endpoint(), Json::array({item("a/b.mp4")}), false,
         "STORAGE_FAILED Invalid remote path"},
        {"no path", endpoint(), Json::array({Json{{"name", "n"}}}), false, "other"},
        {"no name", endpoint(), Json::array({Json{{"path", "/p"}, {"size", 1}, {"mimeType", "a/b"}}}),
         true, "INVALID_ARGUMENT Expected string: name"},
        {"negative size", endpoint(),
         Json::array({Json{{"path", "/p"}, {"name", "n"}, {"size", -1}, {"mimeType", "a/b"}}}), true,
         "INVALID_ARGUMENT Negative integer: size"},
        {"oversized item", long_password, big_items, false,
         "LIMIT_EXCEEDED Control packet exceeds 8 KiB"},
        {"oversized download item", long_password, big_items, true,
         "LIMIT_EXCEEDED Control packet exceeds 8 KiB"},
    };
    for (const auto& c : cases) {
        const auto outcome = error_of([&] { tasks.start(c.endpoint, c.items, c.download); });
        EXPECT_EQ(outcome.rfind(c.error, 0), 0u) << c.name << ": " << outcome;
    }
    EXPECT_EQ(sent.size(), 2u) << "the running batch was not cancelled";
    EXPECT_TRUE(batch_states().empty());
    playback("ended");
    EXPECT_EQ(batch_states(), Strings{"complete"}) << "the running batch goes on";

    // The same item with a short password fits, and 28 items are accepted.
    EXPECT_NO_THROW(tasks.start(endpoint(), big_items, false));
    // The most items a batch may have; 29 were refused above.
    EXPECT_NO_THROW(tasks.start(endpoint(), items(28), false));
    EXPECT_NO_THROW(tasks.start(endpoint(), Json::array({item("/t.txt", "text/plain")}), true));
}

TEST_F(Tasks, AcceptedStartCancelsTheRunningBatchFirst) {
    const auto first = tasks.start(endpoint(), items(2, "x/y"), true);
    ack();
    batch_states();
    const auto second = tasks.start(endpoint(), items(1), false);
    EXPECT_NE(first, second);
    // The old item is cancelled before the new probe goes out, and the events keep that order:
    // "cancelled" for the first batch, then the second batch's own.
    EXPECT_EQ(sent_types(), (Strings{"STORAGE_PROBE", "FILE_REMOTE", "FILE_CANCEL", "STORAGE_PROBE"}));
    const auto events = tasks.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["data"]["batchId"], first);
    EXPECT_EQ(events[0]["data"]["state"], "cancelled");
    EXPECT_EQ(events[1]["data"]["batchId"], second);

    // A STOP that cannot be sent keeps the running batch.
    ack();
    batch_states();
    // The next call is for the running item's STOP, so start() throws before the old batch is
    // dropped.
    fail_next = true;
    EXPECT_EQ(error_of([&] { tasks.start(endpoint(), items(1), false); }),
              "NOT_CONNECTED scripted failure");
    EXPECT_TRUE(tasks.take_events().empty());
    ack();  // the second batch's item: still running
    EXPECT_EQ(batch_states(), Strings{"active"});

    // A probe that cannot be sent leaves no batch.
    tasks.cancel();
    batch_states();
    sent.clear();
    fail_next = true;
    EXPECT_EQ(error_of([&] { tasks.start(endpoint(), items(1), false); }),
              "NOT_CONNECTED scripted failure");
    tasks.cancel();
    EXPECT_TRUE(batch_states().empty());
    EXPECT_TRUE(sent.empty());
}

TEST_F(Tasks, LinkLossEndsTheBatchAndForgetsTheSession) {
    tasks.start(endpoint(), items(1), false);
    ack();
    // Unlike cancel(), it sends no STOP, as there is no link to carry it, and it drops the
    // session, so the start() below is refused.
    tasks.cancel_all();
    EXPECT_EQ(batch_states(), (Strings{"probing", "waiting", "cancelled"}));
    EXPECT_EQ(sent.size(), 2u) << "nothing is sent after the link went";
    EXPECT_EQ(error_of([&] { tasks.start(endpoint(), items(1), false); }),
              "NOT_CONNECTED Remote storage requires an authenticated receiver");
    RemoteStorageTasks fresh([](const std::string&, const Json&) { return Json::object(); });
    EXPECT_EQ(error_of([&] { fresh.start(endpoint(), items(1), false); }),
              "NOT_CONNECTED Remote storage requires an authenticated receiver");
    EXPECT_EQ(fresh.take_events(), Json::array());
}

}  // namespace
}  // namespace velvane
