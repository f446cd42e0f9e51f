/*
 * Drives a FileExchange controller through its public calls and checks what it asks of the core,
 * sends to the peer and reports to its owner. A scripted table answers and records its calls, and
 * both clocks are plain fixture variables, so no network or real waiting is involved. Peer input
 * enters through on_message, download state is picked up by poll, and results are read from the
 * recorded calls and the drained event list. The channel kind, handler and remote starter are read
 * when make() builds the controller, so a test sets them first. One fixture covers receiving, and
 * a derived one adds helpers for sending.
 */
#include "files/file_exchange.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/options.hpp"
#include "media/media_publisher.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFingerprint(64, 'a');
const std::string kMedia = "/media/0123456789abcdef0123456789abcdef?token=" + std::string(64, 'f');

// The session that make() installs. Its id matches the "s1" written into packets, acks and status
// reports, and its fingerprint is the one a core download is expected to be started with.
Json session_record(const std::string& session_id = "s1") {
    return Json{{"connectionId", "c1"},
                {"sessionId", session_id},
                {"fingerprint", kFingerprint},
                {"remoteHost", "127.0.0.1"},
                {"localHost", "127.0.0.1"}};
}

// The core and the transport as a table of operation name -> answer, with a
// recorder of every call. "session.receive" behaves as the core's request
// memory does: a new id is accepted, an identical repeat is not, and other
// content under a known id is refused.
struct Script {
    // The default answers capture this Script by pointer, so the object must stay where it is. A
    // copy would keep answering from the original's state.
    std::map<std::string, std::function<Json(const Json&)>> answers;
    // Kept in call order and not reset by make(), so counts add up over all controllers one test
    // builds.
    std::vector<std::pair<std::string, Json>> calls;
    std::map<std::string, Json> seen;  // request id -> packet
    std::set<std::string> stale;       // request ids refused as stale
    // Read anew at each status call, so a test assigns it and then calls poll() to let the
    // controller see the change.
    Json download_status = Json{{"state", "receiving"}, {"received", 0}, {"speed", 0}};
    int media_counter = 0;
    int request_counter = 0;

    Script() {
        answers["session.receive"] = [this](const Json& args) {
            const Json& packet = args.at("packet");
            const std::string id = packet.at("requestId").get<std::string>();
            // Thrown before the id is stored in seen, so a stale id leaves no trace here and is
            // refused again if it is repeated.
            if (stale.count(id)) throw Error("STALE_SESSION", "Command belongs to another session");
            const auto known = seen.find(id);
            if (known == seen.end()) {
                seen.emplace(id, packet);
                return Json{{"accepted", true}};
            }
            // The whole packet is compared, payload included. On a conflict the first packet stays
            // in seen, so a later exact repeat of that one still counts as a known request.
            if (known->second != packet) {
                throw Error("REQUEST_CONFLICT", "Request ID was reused with different content");
            }
            return Json{{"accepted", false}};
        };
        // For these operations it is enough that the call succeeds, so they share an empty object
        // as answer. Tests look at their arguments and counts instead.
        for (const char* op : {"transport.send", "transport.disconnect", "file.download.start",
                               "file.download.release", "media.remove", "server.stop"}) {
            answers[op] = [](const Json&) { return Json::object(); };
        }
        answers["file.download.status"] = [this](const Json&) { return download_status; };
        answers["session.request"] = [this](const Json& args) {
            return Json{{"version", 1},
                        {"sessionId", "s1"},
                        {"requestId", "req" + std::to_string(++request_counter)},
                        {"type", args.at("type")},
                        {"payload", args.at("payload")}};
        };
        // The size comes from the real file on disk, so a registered item must exist;
        // fs::file_size throws otherwise. Ids count up as media1, media2 and so on.
        answers["media.registerFile"] = [this](const Json& args) {
            const auto size = fs::file_size(args.at("path").get<std::string>());
            return Json{{"mediaId", "media" + std::to_string(++media_counter)},
                        {"size", size},
                        {"mimeType", args.at("mimeType")},
                        {"name", args.at("name")}};
        };
        answers["server.start"] = [](const Json&) { return Json{{"port", 4443}}; };
        answers["media.grant"] = [](const Json& args) {
            return Json{{"path", "/media/" + args.at("mediaId").get<std::string>() +
                                     "?token=" + std::string(64, 'e')}};
        };
    }

    // The call is recorded before its answer is looked up, so attempts that end in an exception
    // are counted too. An operation without an entry throws instead of passing unnoticed.
    Json operator()(const std::string& op, const Json& args) {
        calls.emplace_back(op, args);
        const auto found = answers.find(op);
        if (found == answers.end()) throw Error("UNSUPPORTED", "No answer scripted");
        return found->second(args);
    }

    int count(const std::string& op) const {
        int n = 0;
        // The comparison binds tighter than +=, so each matching name adds 1 and each other name
        // adds 0.
        for (const auto& [name, args] : calls) n += name == op;
        return n;
    }
    std::vector<Json> args_of(const std::string& op) const {
        std::vector<Json> out;
        for (const auto& [name, args] : calls) {
            if (name == op) out.push_back(args);
        }
        return out;
    }
    // Bodies sent to the peer, optionally of one kind.
    std::vector<Json> sent(const std::string& kind = "") const {
        std::vector<Json> out;
        for (const auto& args : args_of("transport.send")) {
            if (kind.empty() || args.at("body").at("kind") == kind) out.push_back(args.at("body"));
        }
        return out;
    }
};

// A valid single-file offer without batch fields or a text flag. Tests start from it and change
// one field at a time. The size should equal the byte count later passed to complete_download.
Json offer_payload(const std::string& transfer_id, const std::string& name = "report.pdf",
                   std::uint64_t size = 10) {
    return Json{{"mediaId", "0123456789abcdef0123456789abcdef"},
                {"url", "https://127.0.0.1:4443" + kMedia},
                {"mimeType", "application/pdf"},
                {"transferId", transfer_id},
                {"name", name},
                {"size", size}};
}

// The session id is fixed to the one in session_record(), so what a test varies is the request id,
// the type and the payload.
Json packet(const std::string& request_id, const std::string& type, const Json& payload) {
    return Json{{"version", 1},
                {"sessionId", "s1"},
                {"requestId", request_id},
                {"type", type},
                {"payload", payload}};
}

Json command(const Json& packet) { return Json{{"kind", "command"}, {"packet", packet}}; }

// A remote-storage download stand-in: reports what the test sets and notes
// its destruction.
struct StagedDouble : StagedDownload {
    // Both pointers refer to locals of the test, while the controller that owns this object lives
    // in the fixture. The test must destroy the controller before those locals go out of scope.
    Json* status_source;
    bool* destroyed;
    StagedDouble(Json* source, bool* gone) : status_source(source), destroyed(gone) {}
    ~StagedDouble() override { *destroyed = true; }
    Json status() override { return *status_source; }
};

class Exchange : public ::testing::Test {
protected:
    TempDir dir;
    Script script;
    // Moves only when a test adds to it, which lets time limits be checked to the millisecond
    // without sleeping.
    SteadyTime clock_now = SteadyTime{} + 1000s;
    // This is 2024-05-01 13:45:02.007 UTC. With the time zone set to UTC, a received text item is
    // therefore named 20240501_134502_007.txt.
    std::chrono::system_clock::time_point wall_now =
        std::chrono::system_clock::from_time_t(1714571102) + 7ms;
    // Declared after the script and the clocks. Members are destroyed in reverse order, so those
    // are still alive while the controller shuts down and may call back into them.
    std::unique_ptr<FileExchange> exchange;
    fs::path receive = dir.path() / "received";
    bool files_channel = false;
    FileExchange::CommandHandler handler;
    StagedDownloadStarter starter;

    // Builds a controller from the current fixture values and gives it a session. A second call
    // constructs the new controller before the old one is destroyed, and both use the same script
    // and directories.
    void make() {
        desktop::Options options;
        options.directory = dir.path() / "data";
        options.receive_directory = receive;
        options.files = files_channel;
        FileExchangeSettings settings;
        // The clocks are read through this at each call, so moving clock_now after make() takes
        // effect at once.
        settings.steady_clock = [this] { return clock_now; };
        settings.wall_clock = [this] { return wall_now; };
        settings.start_remote_download = starter;
        // The script is wrapped in a lambda, not passed itself. A std::function would hold a copy,
        // and calls would then be recorded where the tests do not look.
        exchange = std::make_unique<FileExchange>(
            [this](const std::string& op, const Json& args) { return script(op, args); }, options,
            handler, nullptr, std::move(settings));
        exchange->set_session(session_record());
    }

    // Creates the receive directory but not ".incoming" inside it, so a test can tell from that
    // folder's absence that a refused offer prepared nothing.
    void SetUp() override { fs::create_directories(receive); }

    void deliver(const Json& p) { exchange->on_message(command(p)); }

    std::vector<Json> acks() const { return script.sent("ack"); }
    // Needs at least one ack to have been sent, because back() on an empty vector is undefined.
    bool last_ack() const { return acks().back().at("ok").get<bool>(); }

    // Takes the pending events away from the controller. A bare events() call in a test discards
    // what has happened so far, so that the next call shows only what came after it.
    std::vector<Json> events() {
        std::vector<Json> out;
        for (auto& e : exchange->take_events()) out.push_back(e);
        return out;
    }

    // Writes one fixed name, so a second call overwrites the file of the first. The tests call it
    // after make(), which keeps the file clear of the sweep at start.
    fs::path staged_file(const std::string& bytes) {
        fs::create_directories(receive / ".incoming");
        const auto path = receive / ".incoming" / "00112233445566778899aabbccddeeff.part";
        write_file(path, bytes);
        return path;
    }

    // Completes the running core download with a staged file.
    void complete_download(const std::string& bytes, std::uint64_t size) {
        script.download_status = Json{{"state", "complete"},
                                      {"received", size},
                                      {"speed", 1.5},
                                      {"path", staged_file(bytes).string()}};
        exchange->poll();
    }

    // A staging folder that was never created counts as empty too.
    bool incoming_empty() {
        const auto staging = receive / ".incoming";
        return !fs::exists(staging) || fs::is_empty(staging);
    }
};

// ---------------------------------------------------------------------------
// Receiving half

// Staging files an earlier run left are removed when the controller starts;
// a file written since this program started, one that a process holds open,
// other names and other kinds of entry stay.
TEST_F(Exchange, StalePartFilesAreSweptAtStart) {
    const auto staging = receive / ".incoming";
    fs::create_directories(staging);
    // Two hours back lies well before the start of the test program, so age alone would let the
    // sweep remove these entries.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct Entry {
        std::string name;
        bool old;
        bool kept;
    };
    // Each kept entry differs from the removable pattern in one respect: its age, an open
    // descriptor, a stem that is not 32 hex digits, or another extension. The order matters, as
    // the held file is taken by index 3 below.
    const std::vector<Entry> entries = {
        {"00112233445566778899aabbccddeeff.part", true, false},
        {"ffeeddccbbaa99887766554433221100.part", true, false},
        {"0123456789abcdef0123456789abcdef.part", false, true},  // this run's
        {"fedcba9876543210fedcba9876543210.part", true, true},   // held open below
        {"notes.part", true, true},
        {"00112233445566778899aabbccddeeff.txt", true, true},
    };
    for (const auto& entry : entries) {
        write_file(staging / entry.name, "partial");
        if (entry.old) fs::last_write_time(staging / entry.name, old_time);
    }
    // Old and rightly named, but a directory. It shows that the sweep looks at the kind of entry
    // and not just at its name and age.
    fs::create_directories(staging / "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.part");
    fs::last_write_time(staging / "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.part", old_time);
    // The descriptor must stay open across make(), because the sweep runs while the controller is
    // being built. It is closed only afterwards.
    const int held = ::open((staging / entries[3].name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    make();
    ::close(held);
    for (const auto& entry : entries) {
        EXPECT_EQ(fs::exists(staging / entry.name), entry.kept) << entry.name;
    }
    EXPECT_TRUE(fs::is_directory(staging / "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.part"));
}

TEST_F(Exchange, RepeatedOfferStartsOneDownloadAndIsAnsweredTwiceAlike) {
    make();
    const Json p = packet("r1", "FILE_OFFER", offer_payload("t1"));
    deliver(p);
    // The core answers this repeat with "accepted": false. The controller then sends its stored
    // ack again and does not treat the offer as refused.
    deliver(p);
    EXPECT_EQ(script.count("file.download.start"), 1);
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("type"), "file.status");
    EXPECT_EQ(evs[0].at("data").at("state"), "receiving");
    EXPECT_EQ(evs[0].at("data").at("direction"), "incoming");
    EXPECT_EQ(evs[0].at("data").at("received"), 0);
    ASSERT_EQ(acks().size(), 2u);
    EXPECT_EQ(acks()[0], acks()[1]);
    EXPECT_EQ(acks()[0],
              (Json{{"kind", "ack"}, {"requestId", "r1"}, {"sessionId", "s1"}, {"ok", true}}));

    const Json start = script.args_of("file.download.start").at(0);
    EXPECT_EQ(start.at("host"), "127.0.0.1");
    EXPECT_EQ(start.at("port"), 4443);
    EXPECT_EQ(start.at("target"), kMedia);
    EXPECT_EQ(start.at("fingerprint"), kFingerprint);
    EXPECT_EQ(start.at("transferId"), "t1");
    EXPECT_EQ(start.at("size"), 10);
    EXPECT_EQ(start.at("directory"), (receive / ".incoming").string());
    // The offer URL with its token goes nowhere but the download's target.
    EXPECT_EQ(evs[0].dump().find("token"), std::string::npos);
}

TEST_F(Exchange, ReusedRequestIdWithOtherContentIsRefusedAndTheStoredAnswerStays) {
    make();
    const Json p = packet("r1", "FILE_OFFER", offer_payload("t1"));
    deliver(p);
    // The core throws REQUEST_CONFLICT here, so the peer gets a false ack. That refusal must not
    // overwrite the true answer stored for r1, which the next delivery of the first packet asks
    // for again.
    deliver(packet("r1", "FILE_OFFER", offer_payload("t2")));
    EXPECT_FALSE(last_ack());
    deliver(p);
    EXPECT_TRUE(last_ack());
    EXPECT_EQ(script.count("file.download.start"), 1);
}

TEST_F(Exchange, FileCancelIsAlwaysAnsweredTrueAndEndsOnlyTheMatchingTransfer) {
    make();
    // Cancelling an unknown transfer, even with none running, is answered true. A peer can thus
    // cancel something that has just ended without getting an error.
    deliver(packet("r1", "FILE_CANCEL", Json{{"transferId", "nothing"}}));
    EXPECT_TRUE(last_ack());
    EXPECT_TRUE(events().empty());

    deliver(packet("r2", "FILE_OFFER", offer_payload("t1")));
    events();
    deliver(packet("r3", "FILE_CANCEL", Json{{"transferId", "other"}}));
    EXPECT_TRUE(last_ack());
    EXPECT_TRUE(events().empty());
    // A release here would mean that the cancel for "other" had stopped t1.
    EXPECT_EQ(script.count("file.download.release"), 0);

    deliver(packet("r4", "FILE_CANCEL", Json{{"transferId", "t1"}}));
    EXPECT_TRUE(last_ack());
    // The matching cancel has three effects: a failed event for the owner, a release in the core
    // and a final fileStatus for the peer.
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("state"), "failed");
    EXPECT_EQ(evs[0].at("data").at("reason"), "CANCELLED");
    EXPECT_EQ(script.args_of("file.download.release").at(0), (Json{{"transferId", "t1"}}));
    const auto statuses = script.sent("fileStatus");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].at("state").at("reason"), "CANCELLED");
}

TEST_F(Exchange, AnOfferWhileEitherDirectionIsBusyIsRefused) {
    make();
    deliver(packet("r1", "FILE_OFFER", offer_payload("t1")));
    deliver(packet("r2", "FILE_OFFER", offer_payload("t2", "other.bin")));
    EXPECT_FALSE(last_ack());
    EXPECT_EQ(script.count("file.download.start"), 1);

    // Cancel the incoming one, start sending, and offer again.
    deliver(packet("r3", "FILE_CANCEL", Json{{"transferId", "t1"}}));
    write_file(dir.path() / "out.bin", "12345");
    // Puts the outgoing direction in use. No transfer is incoming at this point, so the refusal of
    // r4 can only come from the one being sent.
    exchange->send({TransferSource{dir.path() / "out.bin", "application/octet-stream", false}});
    deliver(packet("r4", "FILE_OFFER", offer_payload("t3")));
    EXPECT_FALSE(last_ack());
    EXPECT_EQ(script.count("file.download.start"), 1);
}

TEST_F(Exchange, TextItemsAreNamedByLocalTimeAndMustBePlainText) {
    // The name is built from local time, so the zone is pinned to UTC. tzset() makes the C library
    // read the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    make();
    Json text = offer_payload("t1", "ignored.bin", 5);
    text["text"] = true;
    // Text items need the bare type "text/plain"; even a charset parameter gets the offer refused.
    // The refusal comes before a download starts or the staging folder is made.
    text["mimeType"] = "text/plain; charset=utf-8";
    deliver(packet("r1", "FILE_OFFER", text));
    EXPECT_FALSE(last_ack());
    EXPECT_EQ(script.count("file.download.start"), 0);
    EXPECT_FALSE(fs::exists(receive / ".incoming"));

    text["mimeType"] = "text/plain";
    deliver(packet("r2", "FILE_OFFER", text));
    EXPECT_TRUE(last_ack());
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("name"), "20240501_134502_007.txt");
    complete_download("hello", 5);
    EXPECT_EQ(read_file(receive / "20240501_134502_007.txt"), "hello");
    unsetenv("TZ");
    tzset();
}

TEST_F(Exchange, FilesChannelBatchChecks) {
    files_channel = true;
    make();
    // Fills in the batch fields on top of a valid 3-byte offer. The file is named after the
    // transfer, so t1 becomes t1.bin.
    const auto batch = [](const std::string& id, Json count, Json index, std::string transfer) {
        Json p = offer_payload(transfer, transfer + ".bin", 3);
        p["batchId"] = id;
        p["batchCount"] = count;
        p["batchIndex"] = index;
        return p;
    };
    struct Case {
        const char* label;
        Json payload;
        bool ok;
    };
    int n = 0;
    // Each case gets a new request id, so it is judged on its content and not taken for a repeat
    // or a conflict. The trace label lasts until the lambda returns and so appears with a failed
    // check.
    const auto run = [&](const Case& c) {
        SCOPED_TRACE(c.label);
        deliver(packet("r" + std::to_string(++n), "FILE_OFFER", c.payload));
        EXPECT_EQ(last_ack(), c.ok);
    };
    Json no_batch = offer_payload("t0");
    // The batch fields are valid for a first item, so the batch order is not what gets this offer
    // refused.
    Json remote = batch("A", 2, 0, "t0");
    remote["storage"] = Json{{"protocol", "webdav"}};
    remote["path"] = "/x";
    // No batch is open yet, so only index 0 with a count from 1 to 28 can start one. A count of 29
    // is one too many, and index 1 is outside a batch of one, whose only index is 0.
    for (const auto& c : std::vector<Case>{
             {"no batch fields", no_batch, false},
             {"index 1 before item 0", batch("A", 2, 1, "t0"), false},
             {"count 0", batch("A", 0, 0, "t0"), false},
             {"count 29", batch("A", 29, 0, "t0"), false},
             {"index equal to count", batch("A", 1, 1, "t0"), false},
             {"remote-storage item", remote, false},
         }) {
        run(c);
    }
    EXPECT_EQ(script.count("file.download.start"), 0);
    run({"first item", batch("A", 2, 0, "t1"), true});
    // The first item has to finish before the next offer, since an offer that arrives during a
    // download is refused whatever its batch fields say.
    complete_download("abc", 3);
    EXPECT_TRUE(fs::exists(receive / "t1.bin"));
    // With item 0 of batch A received, the next offer must carry the same id, the same count 2 and
    // index 1. Each case breaks one of these, and the refusals leave the batch open for the
    // correct offer below.
    for (const auto& c : std::vector<Case>{
             {"other batch id", batch("B", 2, 1, "t2"), false},
             {"other count", batch("A", 3, 1, "t2"), false},
             {"index 0 again", batch("A", 2, 0, "t2"), false},
         }) {
        run(c);
    }
    run({"second item", batch("A", 2, 1, "t2"), true});
    EXPECT_EQ(script.count("file.download.start"), 2);
}

TEST_F(Exchange, ProgressIsReportedAtMostEvery250Milliseconds) {
    make();
    deliver(packet("r1", "FILE_OFFER", offer_payload("t1", "a.bin", 1000)));
    events();
    int reports = 0;
    // Moves the clock, sets the new status, polls once and returns the number of events that gave.
    // Reports fall at 0, 250 and 500 ms; the polls at 100, 249 and 450 ms stay silent, as the
    // interval counts from the last report and not from the last poll.
    const auto step = [&](std::chrono::milliseconds advance, int received) {
        clock_now += advance;
        script.download_status =
            Json{{"state", "receiving"}, {"received", received}, {"speed", 2.5}};
        exchange->poll();
        const auto evs = events();
        reports += static_cast<int>(evs.size());
        return evs.size();
    };
    EXPECT_EQ(step(0ms, 10), 1u);  // the first poll always reports
    EXPECT_EQ(step(100ms, 20), 0u);
    EXPECT_EQ(step(149ms, 30), 0u);  // 249 ms since the report
    EXPECT_EQ(step(1ms, 40), 1u);    // 250 ms
    EXPECT_EQ(step(200ms, 50), 0u);
    EXPECT_EQ(step(50ms, 60), 1u);
    EXPECT_EQ(reports, 3);
    const auto statuses = script.sent("fileStatus");
    // Each of the three progress events has its counterpart sent to the peer. Accepting the offer
    // raised a local event but sent no fileStatus.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[2].at("state").at("received"), 60);
    EXPECT_EQ(statuses[2].at("state").at("speed"), 2.5);
    EXPECT_EQ(statuses[2].at("sessionId"), "s1");

    // The clock has not moved since the last report, so this also shows that completion is
    // announced without waiting for the 250 ms to pass.
    complete_download(std::string(1000, 'x'), 1000);
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("state"), "complete");
    EXPECT_EQ(evs[0].at("data").at("reason"), "");
    EXPECT_EQ(evs[0].at("data").at("path"), (receive / "a.bin").string());
    const auto last = script.sent("fileStatus").back();
    EXPECT_EQ(last.at("state").at("state"), "complete");
    // The place where the file was saved is told to the owner but not to the peer.
    EXPECT_FALSE(last.at("state").contains("path"));
    EXPECT_EQ(script.count("file.download.release"), 1);
    EXPECT_TRUE(incoming_empty());
}

TEST_F(Exchange, PublishingNeverReplacesAndFailuresAreReported) {
    make();
    write_file(receive / "a.txt", "keep");
    deliver(packet("r1", "FILE_OFFER", offer_payload("t1", "a.txt", 3)));
    // The name a.txt is taken, so the new file goes to a_1.txt and the existing one keeps its
    // content.
    complete_download("new", 3);
    EXPECT_EQ(read_file(receive / "a.txt"), "keep");
    EXPECT_EQ(read_file(receive / "a_1.txt"), "new");

    deliver(packet("r2", "FILE_OFFER", offer_payload("t2", "b.txt", 3)));
    events();
    // A failure in the core's download is reported as DOWNLOAD_FAILED, unlike SAVE_FAILED below,
    // where all bytes arrived but the file could not be put in place.
    script.download_status = Json{{"state", "failed"}, {"received", 1}, {"speed", 1}};
    exchange->poll();
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("reason"), "DOWNLOAD_FAILED");

    // A staging path that is gone cannot be published.
    deliver(packet("r3", "FILE_OFFER", offer_payload("t3", "c.txt", 3)));
    events();
    script.download_status = Json{{"state", "complete"},
                                  {"received", 3},
                                  {"speed", 1},
                                  {"path", (receive / ".incoming" / "gone.part").string()}};
    exchange->poll();
    evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("reason"), "SAVE_FAILED");
    EXPECT_FALSE(evs[0].at("data").contains("path"));
    EXPECT_EQ(script.sent("fileStatus").back().at("state").at("reason"), "SAVE_FAILED");
}

TEST_F(Exchange, DisconnectionEndsTheTransferSilentlyAndForgetsTheSession) {
    make();
    const Json p = packet("r1", "FILE_OFFER", offer_payload("t1"));
    deliver(p);
    events();
    // With the link gone there is nobody to tell. The number of sent bodies must not change, while
    // the local event and the release in the core still happen.
    const auto sent_before = script.sent().size();
    exchange->on_disconnected();
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("state"), "failed");
    EXPECT_EQ(evs[0].at("data").at("reason"), "DISCONNECTED");
    EXPECT_EQ(script.sent().size(), sent_before);
    EXPECT_EQ(script.count("file.download.release"), 1);

    // A new session starts with an empty answers memory: the core there has
    // not seen the id, and the offer is carried out anew.
    script.seen.clear();
    exchange->set_session(session_record());
    deliver(p);
    EXPECT_TRUE(last_ack());
    EXPECT_EQ(script.count("file.download.start"), 2);
    // A new session while receiving ends that transfer the same way.
    exchange->set_session(session_record());
    // One "receiving" event from the offer carried out anew, then the failure caused by the
    // replaced session.
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(script.count("file.download.release"), 2);
}

TEST_F(Exchange, ReceiveDirectoryIsBusyWhileReceiving) {
    make();
    deliver(packet("r1", "FILE_OFFER", offer_payload("t1", "x.bin", 2)));
    const auto other = dir.path() / "other";
    fs::create_directories(other);
    // Caught by hand because both the code and the text matter; EXPECT_THROW would check just the
    // exception type.
    try {
        exchange->set_receive_directory(other);
        FAIL() << "changed";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "BUSY");
        EXPECT_STREQ(error.what(), "A file is being received");
    }
    complete_download("xy", 2);
    EXPECT_TRUE(fs::exists(receive / "x.bin"));
    // Allowed again once the download has finished. The next offer stages below the new directory,
    // so the staging folder follows the receive directory.
    exchange->set_receive_directory(other);
    deliver(packet("r2", "FILE_OFFER", offer_payload("t2", "y.bin", 2)));
    const Json start = script.args_of("file.download.start").back();
    EXPECT_EQ(start.at("directory"), (other / ".incoming").string());
}

// Names a place on a remote storage instead of a URL. The size of 4 matches the bytes "mkv!"
// staged later.
Json remote_payload(const std::string& transfer_id) {
    return Json{{"storage", {{"protocol", "webdav"}, {"host", "127.0.0.1"}}},
                {"path", "/share/movie.mkv"},
                {"mediaId", transfer_id},
                {"name", "movie.mkv"},
                {"mimeType", "video/x-matroska"},
                {"size", 4},
                {"transferId", transfer_id}};
}

TEST_F(Exchange, RemoteItemsNeedTheHandlerAndAStarter) {
    bool approve = false;
    // The flag is captured by reference, so changing it after make() changes what the running
    // controller's handler answers.
    handler = [&approve](const Json&) { return approve; };
    make();
    deliver(packet("r1", "FILE_REMOTE", remote_payload("t1")));
    EXPECT_FALSE(last_ack());

    // Approved, but this program has no remote-storage back-end yet.
    approve = true;
    // Approval is not enough: the starter is empty here, so the item is refused before an event is
    // raised or a staging folder made.
    deliver(packet("r2", "FILE_REMOTE", remote_payload("t2")));
    EXPECT_FALSE(last_ack());
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(receive / ".incoming"));
    EXPECT_EQ(script.count("file.download.start"), 0);

    // A FILE_OFFER carrying "storage" takes the same road.
    Json offer = offer_payload("t3");
    offer["storage"] = Json::object();
    offer["path"] = "/x";
    deliver(packet("r3", "FILE_OFFER", offer));
    EXPECT_FALSE(last_ack());
    EXPECT_EQ(script.count("file.download.start"), 0);
}

TEST_F(Exchange, RemoteItemsRunThroughTheStarterAndArePublished) {
    Json status = Json{{"state", "receiving"}, {"received", 0}, {"speed", 0}};
    bool destroyed = false;
    Json started_with;
    handler = [](const Json&) { return true; };
    // Notes what the controller passes in and returns a double that reads the test's status. It
    // captures locals by reference, so it must not be called after the test body has ended.
    starter = [&](const Json& storage, const Json& path, std::uint64_t size,
                  const fs::path& staging) -> std::unique_ptr<StagedDownload> {
        started_with = Json{
            {"storage", storage}, {"path", path}, {"size", size}, {"staging", staging.string()}};
        return std::make_unique<StagedDouble>(&status, &destroyed);
    };
    make();
    deliver(packet("r1", "FILE_REMOTE", remote_payload("t1")));
    EXPECT_TRUE(last_ack());
    EXPECT_EQ(started_with.at("path"), "/share/movie.mkv");
    EXPECT_EQ(started_with.at("size"), 4);
    EXPECT_EQ(started_with.at("staging"), (receive / ".incoming").string());
    // Gives the second of the three events counted below: "receiving" at the offer, progress at
    // this first poll, then "complete".
    exchange->poll();
    status = Json{{"state", "complete"},
                  {"received", 4},
                  {"speed", 3.0},
                  {"path", staged_file("mkv!").string()}};
    exchange->poll();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(read_file(receive / "movie.mkv"), "mkv!");
    const auto evs = events();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[2].at("data").at("state"), "complete");
    // Storage details, such as the host, must not reach the events.
    for (const auto& e : evs) EXPECT_FALSE(e.at("data").contains("storage"));
    // A remote item is driven through the StagedDownload object alone, so none of the core's
    // download operations may be called for it.
    EXPECT_EQ(script.count("file.download.start"), 0);
    EXPECT_EQ(script.count("file.download.status"), 0);
    EXPECT_EQ(script.count("file.download.release"), 0);

    // Destroying the controller mid-way destroys a running remote download
    // and says nothing to the peer.
    destroyed = false;
    status = Json{{"state", "receiving"}, {"received", 0}, {"speed", 0}};
    deliver(packet("r2", "FILE_REMOTE", remote_payload("t2")));
    EXPECT_TRUE(last_ack());
    const auto sent_before = script.sent().size();
    // Also ends the controller's use of status and destroyed while those locals still exist.
    exchange.reset();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(script.sent().size(), sent_before);
}

TEST_F(Exchange, RefusedPacketsDoNotFillTheAnswersMemory) {
    make();
    const Json accepted = packet("keep", "FILE_OFFER", offer_payload("t1"));
    deliver(accepted);
    EXPECT_TRUE(last_ack());
    // Each of these ids makes session.receive throw, which is answered with a false ack. If such
    // refusals were stored as well, 1024 of them could push the answer for "keep" out of a memory
    // of limited size.
    for (int i = 0; i < 1024; ++i) {
        const std::string id = "stale" + std::to_string(i);
        script.stale.insert(id);
        deliver(packet(id, "FILE_OFFER", offer_payload("x" + std::to_string(i))));
        ASSERT_FALSE(last_ack());
    }
    // The core answers the repeat "accepted": false; the stored answer holds.
    deliver(accepted);
    EXPECT_TRUE(last_ack());
    EXPECT_EQ(script.count("file.download.start"), 1);
    ASSERT_EQ(events().size(), 1u);

    // A packet the core does not take as new, with no stored answer, is not
    // carried out.
    script.answers["session.receive"] = [](const Json&) { return Json{{"accepted", false}}; };
    deliver(packet("r9", "FILE_CANCEL", Json{{"transferId", "t1"}}));
    EXPECT_FALSE(last_ack());
    EXPECT_TRUE(events().empty());
}

TEST_F(Exchange, OtherCommandsGoToTheHandler) {
    int calls = 0;
    handler = [&calls](const Json& p) {
        ++calls;
        // An exception from the handler must not leave on_message. It turns into a false ack, just
        // as a returned false does.
        if (p.at("type") == "STOP") throw std::runtime_error("player gone");
        return p.at("type") == "PLAY";
    };
    make();
    deliver(packet("r1", "PLAY", Json::object()));
    EXPECT_TRUE(last_ack());
    deliver(packet("r2", "PAUSE", Json::object()));
    EXPECT_FALSE(last_ack());
    deliver(packet("r3", "STOP", Json::object()));
    EXPECT_FALSE(last_ack());
    EXPECT_EQ(calls, 3);
}

TEST_F(Exchange, MalformedBodies) {
    make();
    // In turn: no kind, a kind of 33 characters, which is too long, a command without a packet,
    // and a packet that lacks its request id. These throw to the caller, and no ack goes out for
    // any of them.
    for (const Json& body :
         {Json{{"packet", Json::object()}}, Json{{"kind", std::string(33, 'k')}},
          Json{{"kind", "command"}}, Json{{"kind", "command"}, {"packet", {{"type", "X"}}}}}) {
        EXPECT_ANY_THROW(exchange->on_message(body)) << body.dump();
    }
    // A well-formed body of a kind that needs no answer passes quietly, even though no handler is
    // set.
    EXPECT_NO_THROW(exchange->on_message(Json{{"kind", "playback"}, {"state", 1}}));
    EXPECT_TRUE(script.sent().empty());
}

TEST_F(Exchange, LocalCancelEndsTheIncomingTransferAndClosesFilesLinks) {
    make();
    // With nothing running on the default channel, cancel() does nothing and leaves the link up.
    exchange->cancel();
    EXPECT_EQ(script.count("transport.disconnect"), 0);
    deliver(packet("r1", "FILE_OFFER", offer_payload("t1")));
    events();
    exchange->cancel();
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("reason"), "CANCELLED");
    EXPECT_EQ(script.sent("fileStatus").back().at("state").at("reason"), "CANCELLED");

    // On the files channel cancel() closes the link even when idle. The count of 1 covers both
    // controllers, so it also shows that cancelling the incoming transfer above did not
    // disconnect.
    files_channel = true;
    make();
    exchange->cancel();
    EXPECT_EQ(script.count("transport.disconnect"), 1);
}

// ---------------------------------------------------------------------------
// Sending half

class Sending : public Exchange {
protected:
    // Source files go to "out", apart from the receive directory. The default content is 10 bytes
    // long, which is why the reports in these tests complete at "received" 10.
    fs::path item(const std::string& name, const std::string& bytes = "0123456789") {
        const auto path = dir.path() / "out" / name;
        fs::create_directories(path.parent_path());
        write_file(path, bytes);
        return path;
    }
    TransferSource file(const std::string& name, const std::string& bytes = "0123456789") {
        return TransferSource{item(name, bytes), "application/octet-stream", false};
    }
    // The newest command packet of any type. After a FILE_CANCEL it would return that one, so a
    // test that still needs the offer's ids must read them before.
    Json last_offer() const { return script.sent("command").back().at("packet"); }
    void report(const Json& state_fields) {
        Json st = Json{{"transferId", last_offer().at("payload").at("transferId")},
                       {"size", last_offer().at("payload").at("size")}};
        // Transfer id and size come from the current offer, so a report matches it by default.
        // Fields passed in win over them, which is how a case can report a wrong size.
        st.update(state_fields);
        exchange->on_message(Json{{"kind", "fileStatus"}, {"sessionId", "s1"}, {"state", st}});
    }
    // Drains the events as events() does, and checks on the way that none shows the media URL or
    // its token. Some tests call it for these checks and ignore the result.
    std::vector<Json> outgoing_events() {
        std::vector<Json> out;
        for (auto& e : events()) {
            EXPECT_EQ(e.dump().find("token"), std::string::npos) << e.dump();
            EXPECT_FALSE(e.at("data").contains("url"));
            out.push_back(e);
        }
        return out;
    }
};

TEST_F(Sending, BatchSizeAndSourceChecksComeFirst) {
    // Built by hand because make() would set a session, and this case needs a controller without
    // one.
    exchange = std::make_unique<FileExchange>(
        [this](const std::string& op, const Json& args) { return script(op, args); },
        desktop::Options{}, nullptr, nullptr);
    try {
        exchange->send({file("a")});
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "NOT_CONNECTED");
    }
    make();
    fs::create_directories(dir.path() / "folder");
    std::vector<TransferSource> many;
    // All 29 files exist, so the count alone can be the reason for the refusal. Dropping one later
    // leaves 28, the largest batch allowed.
    for (int i = 0; i < 29; ++i) many.push_back(file("f" + std::to_string(i)));
    // The byte 0xFF cannot occur in valid UTF-8. The file itself is created, so its name is the
    // only thing wrong with it.
    const auto broken_name = item(
        "bad\xFF"
        "name");
    struct Case {
        const char* label;
        std::vector<TransferSource> items;
        std::string message;
    };
    // In two cases the bad item comes after a good one. Nothing may have been registered or sent
    // by then, so the whole batch has to be checked before its first item is started.
    const std::vector<Case> cases{
        {"no items", {}, "A batch requires 1 to 28 files"},
        {"29 items", many, "A batch requires 1 to 28 files"},
        {"a folder",
         {file("ok"), {dir.path() / "folder", "application/octet-stream", false}},
         "Invalid transfer source"},
        {"a missing file",
         {{dir.path() / "missing", "application/octet-stream", false}},
         "Invalid transfer source"},
        {"text with a charset",
         {{item("t.txt"), "text/plain; charset=utf-8", true}},
         "Invalid transfer source"},
        {"name not UTF-8",
         {file("ok"), {broken_name, "application/octet-stream", false}},
         "Invalid transfer source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            exchange->send(c.items);
            ADD_FAILURE() << "started";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), "INVALID_ARGUMENT");
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(script.count("media.registerFile"), 0);
    EXPECT_TRUE(script.sent().empty());

    many.pop_back();
    const std::string batch = exchange->send(many);
    EXPECT_EQ(batch.size(), 32u);
    // Of the 28 items just one is registered so far, because each is prepared when its turn comes.
    EXPECT_EQ(script.count("media.registerFile"), 1);
    try {
        exchange->send({file("again")});
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "BUSY");
        EXPECT_STREQ(error.what(), "A transfer is already active");
    }
}

TEST_F(Sending, BusyWhileReceiving) {
    make();
    deliver(packet("r1", "FILE_OFFER", offer_payload("t1")));
    EXPECT_THROW(exchange->send({file("a")}), Error);
    // The busy check comes before the file is registered, so a refused send leaves nothing to
    // remove in the core.
    EXPECT_EQ(script.count("media.registerFile"), 0);
}

TEST_F(Sending, PayloadFieldsPerChannel) {
    make();
    exchange->send({file("a.bin"), TransferSource{item("note.txt", "hi"), "text/plain", true}});
    Json payload = last_offer().at("payload");
    EXPECT_EQ(last_offer().at("type"), "FILE_OFFER");
    // Without the files channel the peer gets no batch fields, although the local event below does
    // carry the item's index.
    EXPECT_FALSE(payload.contains("batchId"));
    EXPECT_FALSE(payload.contains("batchIndex"));
    EXPECT_FALSE(payload.contains("batchCount"));
    EXPECT_EQ(payload.at("text"), false);
    // The port 4443 is the answer of server.start, and "/media/" begins the path given by
    // media.grant.
    EXPECT_TRUE(payload.at("url").get<std::string>().starts_with("https://127.0.0.1:4443/media/"));
    EXPECT_EQ(payload.at("state"), "waiting");
    EXPECT_EQ(payload.at("received"), 0);
    EXPECT_EQ(payload.at("transferId").get<std::string>().size(), 32u);
    auto evs = outgoing_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("state"), "waiting");
    EXPECT_EQ(evs[0].at("data").at("direction"), "outgoing");
    EXPECT_EQ(evs[0].at("data").at("batchIndex"), 0);
    // Finishing the first item makes the controller offer the second within this same call, so
    // last_offer() now returns the text item.
    report({{"received", 10}, {"state", "complete"}});
    payload = last_offer().at("payload");
    EXPECT_EQ(payload.at("text"), true);
    EXPECT_EQ(payload.at("name"), "note.txt");
    outgoing_events();

    files_channel = true;
    // Drops the first controller while note.txt is still unfinished. The three media.remove calls
    // counted at the end thus belong to the three items that were completed.
    make();
    exchange->send({file("a.bin"), file("b.bin")});
    payload = last_offer().at("payload");
    EXPECT_EQ(payload.at("batchIndex"), 0);
    EXPECT_EQ(payload.at("batchCount"), 2);
    EXPECT_EQ(payload.at("batchId").get<std::string>().size(), 32u);
    report({{"received", 10}, {"state", "complete"}});
    EXPECT_EQ(last_offer().at("payload").at("batchIndex"), 1);
    // The last item ends the batch: the batch event is raised with the count of 2, and the files
    // channel closes its link.
    report({{"received", 10}, {"state", "complete"}});
    evs = outgoing_events();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().at("type"), "file.batchComplete");
    EXPECT_EQ(evs.back().at("data").at("count"), 2);
    EXPECT_EQ(script.count("transport.disconnect"), 1);
    EXPECT_EQ(script.count("media.remove"), 3);  // one of the first batch, two here
}

TEST_F(Sending, RejectionEndsTheBatch) {
    files_channel = true;
    make();
    exchange->send({file("a"), file("b")});
    const std::string request = last_offer().at("requestId");
    // An ack for another request is ignored, even a negative one. A positive ack for the current
    // offer changes nothing visible either, so the single event is still the first "waiting".
    exchange->on_message(
        Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", "old"}, {"ok", false}});
    exchange->on_message(
        Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", request}, {"ok", true}});
    EXPECT_EQ(outgoing_events().size(), 1u);
    // A false ack ends the batch even after a true one for the same request. The second file is
    // not offered.
    exchange->on_message(
        Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", request}, {"ok", false}});
    const auto evs = outgoing_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("state"), "failed");
    EXPECT_EQ(evs[0].at("data").at("reason"), "REJECTED");
    EXPECT_EQ(script.count("media.remove"), 1);
    EXPECT_EQ(script.count("transport.disconnect"), 1);
    EXPECT_EQ(script.sent("command").size(), 1u);
    // The batch is over: a new one may start.
    EXPECT_NO_THROW(exchange->send({file("c")}));
}

TEST_F(Sending, InvalidProgressReports) {
    struct Case {
        const char* label;
        std::vector<Json> reports;
        std::string message;
    };
    // The offers are for 10 bytes. Received may not fall, a phase may not step back from "saving"
    // to "receiving", and "complete" needs all 10 bytes. "waiting" is the state an offer starts
    // with, not one the peer may report.
    const std::vector<Case> cases{
        {"received goes down",
         {{{"received", 5}, {"state", "receiving"}}, {{"received", 4}, {"state", "receiving"}}},
         "Invalid transfer progress"},
        {"phase backwards",
         {{{"received", 5}, {"state", "saving"}}, {{"received", 5}, {"state", "receiving"}}},
         "Transfer phase moved backwards"},
        {"complete one byte short",
         {{{"received", 9}, {"state", "complete"}}},
         "Invalid transfer progress"},
        {"other size",
         {{{"received", 1}, {"state", "receiving"}, {"size", 11}}},
         "Invalid transfer progress"},
        {"unknown phase", {{{"received", 1}, {"state", "waiting"}}}, "Invalid transfer progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new controller for each case, since the transfer of the case before may still be
        // active and would make send() fail as busy.
        make();
        exchange->send({file("a")});
        try {
            for (const auto& r : c.reports) report(r);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), "INVALID_STATUS");
            EXPECT_EQ(error.what(), c.message);
        }
    }
    make();
    exchange->send({file("a")});
    try {
        // More bytes than the item has, 11 of 10, gives a different code from the other invalid
        // reports.
        report({{"received", 11}, {"state", "receiving"}});
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "INVALID_ARGUMENT");
    }
    // Reports of another transfer or session are ignored.
    exchange->on_message(Json{{"kind", "fileStatus"},
                              {"sessionId", "s1"},
                              {"state", {{"transferId", "other"}, {"received", 99}}}});
    exchange->on_message(
        Json{{"kind", "fileStatus"}, {"sessionId", "s0"}, {"state", {{"transferId", "other"}}}});
}

TEST_F(Sending, SpeedOutsideTheRangeShowsAsZero) {
    make();
    exchange->send({file("a")});
    outgoing_events();
    int received = 0;
    // A bad speed does not make the report invalid: the progress counts and the speed is shown as
    // 0. The last value is 2 to the power 63, the first one past the range of a signed 64-bit
    // integer.
    for (const double speed : {std::numeric_limits<double>::quiet_NaN(), -1.0, 1e300,
                               std::numeric_limits<double>::infinity(), 9223372036854775808.0}) {
        // The clock stands still here, yet each report gives an event. The 250 ms limit on
        // incoming progress does not apply to reports about an outgoing item.
        report({{"received", ++received}, {"state", "receiving"}, {"speed", speed}});
        const auto evs = outgoing_events();
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].at("data").at("speed"), 0) << speed;
    }
    report({{"received", 9}, {"state", "receiving"}, {"speed", 1234.5}});
    EXPECT_EQ(outgoing_events().at(0).at("data").at("speed"), 1234.5);
}

TEST_F(Sending, TheNoProgressDeadline) {
    make();
    exchange->send({file("a")});
    // Read now because last_offer() will return the FILE_CANCEL packet once the deadline has
    // passed.
    const std::string transfer = last_offer().at("payload").at("transferId");
    outgoing_events();
    clock_now += 100s;
    report({{"received", 3}, {"state", "receiving"}});  // progress: renewed to t+250 s
    clock_now += 100s;
    report({{"received", 3}, {"state", "receiving"}});  // no progress: not renewed
    const std::string request = last_offer().at("requestId");
    // Sent at 200 s. An ack is not progress, so the deadline stays at 250 s, which is 150 s after
    // the last byte count that rose.
    exchange->on_message(
        Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", request}, {"ok", true}});
    // Now at 249 s, which is past the first deadline of 150 s but within the renewed one. One
    // second later the limit is reached exactly, and that is enough to cancel.
    clock_now += 49s;
    exchange->poll();
    EXPECT_EQ(script.sent("command").size(), 1u);
    clock_now += 1s;
    exchange->poll();
    const auto commands = script.sent("command");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].at("packet").at("type"), "FILE_CANCEL");
    EXPECT_EQ(commands[1].at("packet").at("payload"), (Json{{"transferId", transfer}}));
    const auto evs = outgoing_events();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().at("data").at("state"), "failed");
    EXPECT_EQ(evs.back().at("data").at("reason"), "CANCELLED");
    EXPECT_EQ(script.count("media.remove"), 1);
}

TEST_F(Sending, ASecondItemFailureDropsTheRest) {
    make();
    exchange->send({file("one"), file("two"), file("three")});
    report({{"received", 10}, {"state", "complete"}});
    report({{"received", 2}, {"state", "failed"}});
    std::vector<std::string> seen;
    for (const auto& e : outgoing_events()) {
        ASSERT_EQ(e.at("type"), "file.status");
        // A status without a reason gives an empty string here, which is why most of the expected
        // entries end in a space.
        seen.push_back(e.at("data").at("name").get<std::string>() + " " +
                       e.at("data").at("state").get<std::string>() + " " +
                       e.at("data").value("reason", ""));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one waiting ", "one complete ", "two waiting ",
                                              "two failed RECEIVE_FAILED"}));
    // Two offers for three files: after the second fails, the third is neither offered nor
    // announced.
    EXPECT_EQ(script.sent("command").size(), 2u);
    EXPECT_EQ(script.count("transport.disconnect"), 0);  // the cast channel keeps its link
    EXPECT_NO_THROW(exchange->send({file("four")}));
}

TEST_F(Sending, DisconnectionEndsTheItemAndAFailedFirstOfferKeepsTheSession) {
    make();
    exchange->send({file("a")});
    outgoing_events();
    exchange->on_disconnected();
    auto evs = outgoing_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("reason"), "DISCONNECTED");
    EXPECT_EQ(script.count("media.remove"), 1);

    // Needed because on_disconnected() has dropped the session; without it the next send would
    // fail as NOT_CONNECTED.
    exchange->set_session(session_record());
    // Makes building the first offer fail. send() must then pass the error on to its caller and
    // also end the item with a failed event.
    script.answers["session.request"] = [](const Json&) -> Json {
        throw Error("NO_SESSION", "No active session");
    };
    EXPECT_THROW(exchange->send({file("b")}), Error);
    evs = outgoing_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].at("data").at("reason"), "DISCONNECTED");
    // The session is kept: a retry is not refused as NOT_CONNECTED.
    try {
        exchange->send({file("b")});
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "NO_SESSION");
    }
}

}  // namespace
}  // namespace velvane::testing
