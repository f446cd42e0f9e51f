/*
 * Feeds JSON command packets to a PlaybackController and checks the calls it makes on its player,
 * the events poll() returns and the operations it sends through its callback. A recording player
 * and a logging callback take the place of the real ends, and a clock moved by hand makes the
 * report interval exact. The usual order is attach, then a load that makes an item current, then
 * commands and polls; item commands before that are refused. The last test uses a libmpv player
 * and a local HTTP server and polls in real time.
 */
#include "playback/playback_controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "media/remote_media_reader.hpp"
#include "player/mpv_player.hpp"
#include "player/player.hpp"
#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;

// --- a clock that moves only when the test says so -------------------------

std::atomic<std::int64_t> g_test_now{1'000'000'000'000};

// Installed as a plain function without captures, which is why the time is a global. It is not
// reset between tests, so just differences in time mean anything.
SteadyTime test_now() noexcept { return SteadyTime(std::chrono::nanoseconds(g_test_now.load())); }

// Replaces the steady clock for its lifetime and puts the previous one back afterwards, so tests
// without a TestClock keep the clock that was in place before.
class TestClock {
public:
    TestClock() : previous_(testing::set_steady_clock(&test_now)) {}
    ~TestClock() { testing::set_steady_clock(previous_); }
    void advance(std::chrono::milliseconds step) {
        // The counter is in nanoseconds: advance(250ms) adds 250,000,000.
        g_test_now += std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
    }

private:
    testing::SteadyClockFunction previous_;
};

// --- a player that records what it was told --------------------------------

class RecordingPlayer : public Player {
public:
    // Logs before it can fail, so a failed load still shows in the log. On failure, loaded and
    // current keep their earlier values.
    void load(const MediaRequest& request) override {
        log.push_back("load:" + request.mediaId);
        if (fail_load) {
            throw std::runtime_error("Player operation failed: loading failed");
        }
        loaded = request;
        current.mediaId = request.mediaId;
        current.playId = request.playId;
        current.state = "loading";
    }
    void play() override { log.push_back("play"); }
    void pause() override { log.push_back("pause"); }
    // Changes the state but keeps mediaId and playId, so a later status still belongs to the
    // stopped item and can be reported. With nothing loaded the state is left alone.
    void stop() override {
        log.push_back("stop");
        if (fail_stop) {
            throw std::runtime_error("Player operation failed: stop");
        }
        if (!current.playId.empty()) {
            current.state = "stopped";
        }
    }
    void seek(std::uint64_t position_ms) override {
        log.push_back("seek:" + std::to_string(position_ms));
    }
    // to_string writes six decimals, so 0.5 is logged as "volume:0.500000".
    void set_volume(double volume) override {
        log.push_back("volume:" + std::to_string(volume));
        current.volume = volume;
    }
    // Counts the calls so that tests can show that a poll did not ask the player at all.
    PlayerStatus status() override {
        ++status_calls;
        return current;
    }
    // An empty track is logged as "auto". The return value is set by the test, to check that a
    // refusal by the player reaches the sender of the command.
    bool select_audio_track(std::optional<std::string> track_id) override {
        log.push_back("track:" + track_id.value_or("auto"));
        return select_result;
    }
    void prewarm() override {}
    void resize(int, int) override {}

    std::vector<std::string> log;
    MediaRequest loaded;
    PlayerStatus current;
    bool select_result = true;
    bool fail_load = false;
    bool fail_stop = false;
    int status_calls = 0;
};

const std::string kFingerprint(64, 'a');
// The host equals remoteHost in session_record(), and the path starts with /media/.
// LoadLimitsAndRefusals shows that changing the scheme, host or path makes the load fail.
const std::string kMediaUrl =
    "https://127.0.0.1:8443/media/0123456789abcdef0123456789abcdef?token=" + std::string(64, 'b');

// connectionId is where playback reports are sent, sessionId labels them, and remoteHost and
// fingerprint end up in the request for peer media.
Json session_record() {
    return {{"sessionId", "s1"},
            {"connectionId", "c7"},
            {"remoteHost", "127.0.0.1"},
            {"fingerprint", kFingerprint}};
}

Json packet(const std::string& type, Json payload) {
    return {{"version", 1},
            {"sessionId", "s1"},
            {"requestId", "r1"},
            {"type", type},
            {"payload", std::move(payload)}};
}

// Leaves out imageDurationMs, so loads with this payload show the default of 5000 ms.
Json load_payload() {
    return {{"mediaId", "m1"},         {"playId", "p1"},        {"url", kMediaUrl},
            {"mimeType", "video/mp4"}, {"name", "Holiday.mp4"}, {"details", "2 min"}};
}

// The storage block omits share and implicitTls on purpose: the test for remote items checks that
// the controller fills them in.
Json remote_payload(const std::string& path, const std::string& mime = "video/mp4") {
    return {{"mediaId", "r1"},
            {"playId", "p-r1"},
            {"name", "clip"},
            {"mimeType", mime},
            {"path", path},
            {"size", 1234},
            {"storage",
             {{"protocol", "webdav"},
              {"host", "127.0.0.1"},
              {"port", 8080},
              {"root", "/"},
              {"username", "u"},
              {"password", "p"}}}};
}

// Turns the way a call fails into a string for comparison: an Error gives its code, a JSON access
// error "JSON", another runtime_error its text after "runtime:". An empty string means that
// nothing was thrown; other exception types pass through and fail the test.
std::string error_code(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.code();
    } catch (const nlohmann::json::exception&) {
        return "JSON";
    } catch (const std::runtime_error& error) {
        return std::string("runtime:") + error.what();
    }
    return "";
}

struct Call {
    std::string op;
    Json args;
};

// The controller is the last member, so it is built after the clock, the player and the call list
// and destroyed before them. Its destructor can stop the player, and its callback writes to
// calls_, so that order has to stay.
class ExecutorTest : public ::testing::Test {
protected:
    ExecutorTest()
        : player_(std::make_shared<RecordingPlayer>()),
          executor_(
              [this](const std::string& op, const Json& args) {
                  // Records the call before it can fail, so a send that throws still counts in
                  // calls_. Just transport.send fails; playback.update goes through.
                  calls_.push_back({op, args});
                  if (op == "transport.send" && fail_send_) {
                      throw Error("NOT_CONNECTED", "No authenticated connection");
                  }
                  return Json::object();
              },
              player_) {}

    // Clears the log afterwards, so tests see just the player calls that follow, without the stop
    // and load of this setup. The ASSERT leaves this helper, not the calling test.
    void attach_and_load() {
        executor_.attach(session_record());
        ASSERT_TRUE(executor_.execute(packet("LOAD", load_payload())));
        player_->log.clear();
    }

    // Each report makes two calls, playback.update and transport.send. Counting the first alone
    // lists each state once per report.
    std::vector<std::string> reported_states() const {
        std::vector<std::string> states;
        for (const auto& call : calls_) {
            if (call.op == "playback.update") states.push_back(call.args.at("state"));
        }
        return states;
    }

    TestClock clock_;
    std::shared_ptr<RecordingPlayer> player_;
    std::vector<Call> calls_;
    bool fail_send_ = false;
    PlaybackController executor_;
};

// Caught by hand because both the code and the text of the error are compared.
TEST(Executor, NeedsAPlayer) {
    try {
        PlaybackController executor([](const std::string&, const Json&) { return Json(); },
                                    nullptr);
        ADD_FAILURE() << "constructed without a player";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "INVALID_ARGUMENT");
        EXPECT_STREQ(error.what(), "A player backend is required");
    }
}

// Without a session, commands come back false without an exception, even a complete LOAD. poll()
// must not ask the player for its status either, as it may be playing for someone else.
TEST_F(ExecutorTest, DetachedRefusesEveryCommandAndLeavesThePlayerAlone) {
    for (const auto& command :
         {packet("LOAD", load_payload()), packet("PLAY", Json::object()),
          packet("STOP", Json::object()), packet("OPEN_STREAM", {{"url", "http://h/x"}}),
          packet("SET_VOLUME", {{"volume", 0.5}})}) {
        EXPECT_FALSE(executor_.execute(command)) << command.dump();
    }
    EXPECT_TRUE(player_->log.empty());
    EXPECT_TRUE(executor_.poll().empty());
    EXPECT_EQ(player_->status_calls, 0);
    EXPECT_TRUE(calls_.empty());
}

// Attached, but nothing is loaded. Volume belongs to the item too, so SET_VOLUME is refused here
// although the player itself could take it.
TEST_F(ExecutorTest, ItemCommandsNeedACurrentItem) {
    executor_.attach(session_record());
    for (const auto& command :
         {packet("PLAY", Json::object()), packet("PAUSE", Json::object()),
          packet("STOP", Json::object()), packet("SEEK", {{"positionMs", 10}}),
          packet("SET_VOLUME", {{"volume", 0.5}}),
          packet("SET_AUDIO_TRACK", {{"mediaId", "m1"}, {"trackId", nullptr}}),
          packet("CAST_STOP", {{"streamId", "x"}})}) {
        EXPECT_FALSE(executor_.execute(command)) << command.dump();
    }
    EXPECT_TRUE(player_->log.empty());
}

// The cases run in order on one loaded item, so they are not independent: the PLAY after STOP
// shows that stopping does not drop the item.
TEST_F(ExecutorTest, DispatchTable) {
    attach_and_load();
    struct Case {
        std::string type;
        Json payload;
        std::string outcome;  // "true", "false" or an error code
        std::vector<std::string> log;
    };
    // There are two kinds of failure. A volume of 1.5 is a well-formed number out of range and is
    // refused with false; "loud" or a missing volume raises a JSON error. Positions must be whole
    // and not negative: 9223372036854775807, the largest signed 64-bit value, passes, while -1 and
    // 1.5 raise INVALID_ARGUMENT.
    const std::vector<Case> cases = {
        {"PLAY", Json::object(), "true", {"play"}},
        {"PAUSE", Json::object(), "true", {"pause"}},
        {"SEEK", {{"positionMs", 1500}}, "true", {"seek:1500"}},
        {"SEEK", {{"positionMs", 9223372036854775807LL}}, "true", {"seek:9223372036854775807"}},
        {"SEEK", {{"positionMs", -1}}, "INVALID_ARGUMENT", {}},
        {"SEEK", {{"positionMs", 1.5}}, "INVALID_ARGUMENT", {}},
        {"SEEK", Json::object(), "INVALID_ARGUMENT", {}},
        {"SET_VOLUME", {{"volume", 0.5}}, "true", {"volume:0.500000"}},
        {"SET_VOLUME", {{"volume", 1}}, "true", {"volume:1.000000"}},
        {"SET_VOLUME", {{"volume", 0}}, "true", {"volume:0.000000"}},
        {"SET_VOLUME", {{"volume", 1.5}}, "false", {}},
        {"SET_VOLUME", {{"volume", -0.1}}, "false", {}},
        {"SET_VOLUME", {{"volume", "loud"}}, "JSON", {}},
        {"SET_VOLUME", {{"volume", true}}, "JSON", {}},
        {"SET_VOLUME", Json::object(), "JSON", {}},
        {"SET_AUDIO_TRACK", {{"mediaId", "m1"}, {"trackId", "0:2"}}, "true", {"track:0:2"}},
        {"SET_AUDIO_TRACK", {{"mediaId", "m1"}, {"trackId", nullptr}}, "true", {"track:auto"}},
        {"SET_AUDIO_TRACK", {{"mediaId", "other"}, {"trackId", "0:2"}}, "false", {}},
        {"SET_AUDIO_TRACK", {{"mediaId", "m1"}}, "INVALID_ARGUMENT", {}},
        {"SET_AUDIO_TRACK", {{"mediaId", "m1"}, {"trackId", "two"}}, "INVALID_ARGUMENT", {}},
        {"FILE_CANCEL", {{"transferId", "t"}}, "false", {}},
        {"STOP", Json::object(), "true", {"stop"}},
        // STOP keeps the item: later commands still apply to it.
        {"PLAY", Json::object(), "true", {"play"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.payload.dump());
        player_->log.clear();
        std::string outcome;
        // If execute throws, outcome stays empty and the code is compared; otherwise the code is
        // empty and outcome is compared. A volume of 1.5 gives "false" by the second way, "loud"
        // gives "JSON" by the first.
        const std::string code = error_code(
            [&] { outcome = executor_.execute(packet(c.type, c.payload)) ? "true" : "false"; });
        EXPECT_EQ(code.empty() ? outcome : code, c.outcome);
        EXPECT_EQ(player_->log, c.log);
    }
    // The audio-track refusal of the player is a refusal of the command.
    player_->select_result = false;
    // The arguments are valid and the item matches, so the command gets as far as the player,
    // whose false becomes the result.
    EXPECT_FALSE(
        executor_.execute(packet("SET_AUDIO_TRACK", {{"mediaId", "m1"}, {"trackId", "0:3"}})));
    // A packet without a type or payload is malformed, not refused.
    EXPECT_EQ(error_code([&] {
                  executor_.execute(Json{{"payload", Json::object()}});
              }),
              "INVALID_ARGUMENT");
    EXPECT_EQ(error_code([&] { executor_.execute(Json{{"type", "PLAY"}}); }), "JSON");
}

TEST_F(ExecutorTest, StopKeepsTheItemAndItsStateIsReported) {
    attach_and_load();
    // Takes the report of the load first, so the next one can be due just to STOP. The clock does
    // not move in between, which shows that an accepted command does not wait for the interval.
    EXPECT_EQ(executor_.poll().size(), 1u);
    EXPECT_TRUE(executor_.execute(packet("STOP", Json::object())));
    const Json events = executor_.poll();  // accepted commands report at once
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["state"], "stopped");
    EXPECT_EQ(events[0]["data"]["playId"], "p1");
}

TEST_F(ExecutorTest, PeerMediaLoadBuildsThePinnedRequest) {
    executor_.attach(session_record());
    Json payload = load_payload();
    payload["imageDurationMs"] = 2000;
    ASSERT_TRUE(executor_.execute(packet("LOAD", payload)));
    // The stop comes first even though nothing was playing: a load ends whatever the player has
    // before it checks and starts the new item.
    EXPECT_EQ(player_->log, (std::vector<std::string>{"stop", "load:m1"}));
    const MediaRequest& request = player_->loaded;
    EXPECT_EQ(request.mediaId, "m1");
    EXPECT_EQ(request.playId, "p1");
    EXPECT_EQ(request.url, kMediaUrl);
    EXPECT_EQ(request.mimeType, "video/mp4");
    // Host and fingerprint come from the session, not from the payload, so the sender of a LOAD
    // cannot choose which certificate is accepted.
    EXPECT_EQ(request.remoteHost, "127.0.0.1");
    EXPECT_EQ(request.fingerprint, kFingerprint);
    EXPECT_EQ(request.imageDurationMs, 2000u);
    EXPECT_FALSE(request.external);
    EXPECT_EQ(request.remoteMedia, nullptr);

    const Json events = executor_.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "playback.changed");
    // The event for the local side also carries name, details and mimeType. The playback.update
    // arguments in the throttling test do not have them.
    EXPECT_EQ(events[0]["data"], (Json{{"sessionId", "s1"},
                                       {"mediaId", "m1"},
                                       {"playId", "p1"},
                                       {"state", "loading"},
                                       {"positionMs", 0},
                                       {"durationMs", 0},
                                       {"volume", 1.0},
                                       {"name", "Holiday.mp4"},
                                       {"details", "2 min"},
                                       {"mimeType", "video/mp4"}}));
    // JSON comparison treats 1 and 1.0 as equal, so the check above would also pass for an
    // integer. This one makes sure the volume stays a floating-point number.
    EXPECT_TRUE(events[0]["data"]["volume"].is_number_float());
}

TEST_F(ExecutorTest, LoadLimitsAndRefusals) {
    executor_.attach(session_record());
    // Changes one key of a valid payload. A null value removes the key, which is how the case of
    // the missing playId is made.
    const auto with = [](const char* key, Json value) {
        Json payload = load_payload();
        if (value.is_null()) {
            payload.erase(key);
        } else {
            payload[key] = std::move(value);
        }
        return payload;
    };
    // Pads the URL to exactly 4096 characters; the case after it adds one more "c" to reach 4097.
    const std::string long_url = kMediaUrl + std::string(4096 - kMediaUrl.size(), 'c');
    struct Case {
        std::string name;
        Json payload;
        std::string outcome;
        // The duration expected in the request. 5000 is the default when the payload gives none,
        // and it is passed on for video and audio as well.
        std::uint64_t image_ms = 5000;
    };
    // Limits come in pairs, the last accepted value and the first refused one: "video/" has 6
    // characters, so 122 more make 128 and 123 make 129. The two ends of the image duration differ
    // in kind: 999 is refused with false, 3600001 raises INVALID_ARGUMENT.
    const std::vector<Case> cases = {
        {"defaults", load_payload(), "true"},
        {"playId 64", with("playId", std::string(64, 'p')), "true"},
        {"playId 65", with("playId", std::string(65, 'p')), "INVALID_ARGUMENT"},
        {"playId missing", with("playId", nullptr), "INVALID_ARGUMENT"},
        {"url 4096", with("url", long_url), "true"},
        {"url 4097", with("url", long_url + "c"), "INVALID_ARGUMENT"},
        {"mediaId 128", with("mediaId", std::string(128, 'm')), "true"},
        {"mediaId 129", with("mediaId", std::string(129, 'm')), "INVALID_ARGUMENT"},
        {"mimeType 128", with("mimeType", "video/" + std::string(122, 'x')), "true"},
        {"mimeType 129", with("mimeType", "video/" + std::string(123, 'x')), "INVALID_ARGUMENT"},
        {"text/plain", with("mimeType", "text/plain"), "false"},
        {"image", with("mimeType", "image/png"), "true"},
        {"audio", with("mimeType", "audio/mpeg"), "true"},
        {"upper-case type", with("mimeType", "Video/mp4"), "false"},
        {"image 999", with("imageDurationMs", 999), "false"},
        {"image 1000", with("imageDurationMs", 1000), "true", 1000},
        {"image 3600000", with("imageDurationMs", 3600000), "true", 3600000},
        {"image 3600001", with("imageDurationMs", 3600001), "INVALID_ARGUMENT"},
        {"image as text", with("imageDurationMs", "2000"), "INVALID_ARGUMENT"},
        {"another host", with("url", "https://127.0.0.2:8443/media/x"), "INVALID_URL"},
        {"plain http", with("url", "http://127.0.0.1:8443/media/x"), "INVALID_URL"},
        {"other path", with("url", "https://127.0.0.1:8443/files/x"), "INVALID_URL"},
        {"name not text", with("name", 5), "JSON"},
        {"details not text", with("details", Json::array()), "JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An item plays before each case, so a refusal visibly stops it.
        ASSERT_TRUE(executor_.execute(packet("LOAD", load_payload())));
        // Drops the stop and load of the setup item, so the log shows just what the case itself
        // did.
        player_->log.clear();
        std::string outcome;
        const std::string code = error_code(
            [&] { outcome = executor_.execute(packet("LOAD", c.payload)) ? "true" : "false"; });
        EXPECT_EQ(code.empty() ? outcome : code, c.outcome);
        // Has to be an ASSERT, because front() on an empty vector is undefined.
        ASSERT_FALSE(player_->log.empty());
        EXPECT_EQ(player_->log.front(), "stop");
        if (c.outcome == "true") {
            // Two entries mean stop and load. A refused case leaves just the stop: the old item
            // ends and no new one takes its place.
            EXPECT_EQ(player_->log.size(), 2u);
            EXPECT_EQ(player_->loaded.imageDurationMs, c.image_ms);
        } else {
            EXPECT_EQ(player_->log.size(), 1u);  // never loaded
            // No item is current afterwards.
            EXPECT_FALSE(executor_.execute(packet("PLAY", Json::object())));
        }
    }
}

// attach accepts a session without a fingerprint; the gap shows when a peer load needs it. By then
// the stop has been made, but the player's load is not reached.
TEST_F(ExecutorTest, LoadNeedsThePinnedSession) {
    Json session = session_record();
    session.erase("fingerprint");
    executor_.attach(session);
    EXPECT_EQ(error_code([&] { executor_.execute(packet("LOAD", load_payload())); }), "JSON");
    EXPECT_EQ(player_->log, (std::vector<std::string>{"stop"}));
}

TEST_F(ExecutorTest, AFailingPlayerLoadLeavesNoItem) {
    attach_and_load();
    player_->fail_load = true;
    EXPECT_EQ(error_code([&] { executor_.execute(packet("LOAD", load_payload())); }),
              "runtime:Player operation failed: loading failed");
    // The old item was stopped before the load threw, and it is not brought back, so PLAY has
    // nothing to act on.
    EXPECT_FALSE(executor_.execute(packet("PLAY", Json::object())));
}

// Such a stream has no mediaId of its own, so playId fills both fields, and the URL becomes the
// name when the payload has none. The host stays empty because the media does not come from the
// paired device.
TEST_F(ExecutorTest, OpenStreamIsAnExternalItemNamedByItsUrl) {
    executor_.attach(session_record());
    const std::string url = "rtsp://127.0.0.1:8554/live";
    ASSERT_TRUE(executor_.execute(
        packet("OPEN_STREAM", {{"url", url}, {"playId", "s-1"}, {"details", "camera"}})));
    const MediaRequest& request = player_->loaded;
    EXPECT_TRUE(request.external);
    EXPECT_EQ(request.mediaId, "s-1");
    EXPECT_EQ(request.playId, "s-1");
    EXPECT_EQ(request.url, url);
    EXPECT_EQ(request.mimeType, "");
    EXPECT_EQ(request.remoteHost, "");
    const Json events = executor_.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["name"], url);
    EXPECT_EQ(events[0]["data"]["details"], "camera");
    EXPECT_EQ(events[0]["data"]["mimeType"], "");

    for (const std::string bad : {"ftp://127.0.0.1/x", "HTTP://127.0.0.1/x", "http"}) {
        SCOPED_TRACE(bad);
        player_->log.clear();
        EXPECT_EQ(error_code([&] {
                      executor_.execute(packet("OPEN_STREAM", {{"url", bad}, {"playId", "s-2"}}));
                  }),
                  "INVALID_ARGUMENT");
        // The current item is stopped before the URL is checked, so a bad URL still ends what was
        // playing.
        EXPECT_EQ(player_->log, (std::vector<std::string>{"stop"}));
    }
}

TEST_F(ExecutorTest, RemoteItemsAndPlaylistRefusals) {
    executor_.attach(session_record());
    ASSERT_TRUE(executor_.execute(packet("LOAD_REMOTE", remote_payload("/films/clip.mkv"))));
    const MediaRequest& request = player_->loaded;
    EXPECT_EQ(request.mediaId, "r1");
    EXPECT_EQ(request.playId, "p-r1");
    EXPECT_EQ(request.url, "");
    EXPECT_FALSE(request.external);
    // An ASSERT, because the following lines read through the pointer.
    ASSERT_NE(request.remoteMedia, nullptr);
    EXPECT_EQ(request.remoteMedia->path, "/films/clip.mkv");
    EXPECT_EQ(request.remoteMedia->size, 1234u);
    EXPECT_EQ(request.remoteMedia->endpoint.at("host"), "127.0.0.1");
    // The endpoint went through the storage check: its canonical form has every key.
    EXPECT_EQ(request.remoteMedia->endpoint.at("implicitTls"), false);
    EXPECT_EQ(request.remoteMedia->endpoint.at("share"), "");

    struct Case {
        std::string path;
        std::string mime;
        std::string outcome;
    };
    // A playlist is recognised by its file extension or by its MIME type, ignoring case, and
    // either one is enough for a refusal. The rule looks at the end of the last path component, so
    // "a.m3u.mp4" passes while "a.M3U" does not. Malformed paths raise an error, unlike playlists.
    const std::vector<Case> cases = {
        {"/lists/Playlist.M3U8", "video/mp4", "false"},
        {"/lists/a.m3u8", "video/mp4", "false"},
        {"/lists/a.M3U", "audio/mpeg", "false"},
        {"/lists/a.mpd", "video/mp4", "false"},
        {"/lists.m3u/clip.mp4", "video/mp4", "true"},  // only the last component counts
        {"/lists/.m3u", "video/mp4", "true"},          // a leading dot is no extension
        {"/lists/a.m3u.mp4", "video/mp4", "true"},
        {"/lists/a", "audio/x-mpegurl", "false"},
        {"/lists/a", "audio/X-MPEGURL", "false"},
        {"/lists/a", "application/dash+xml", "false"},  // not a media type at all
        {"/a/../b.mp4", "video/mp4", "INVALID_ARGUMENT"},
        {"relative.mp4", "video/mp4", "INVALID_ARGUMENT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.mime);
        player_->log.clear();
        std::string outcome;
        const std::string code = error_code([&] {
            outcome = executor_.execute(packet("LOAD_REMOTE", remote_payload(c.path, c.mime)))
                          ? "true"
                          : "false";
        });
        EXPECT_EQ(code.empty() ? outcome : code, c.outcome);
        // Two entries are stop and load; refusals and errors alike leave just the stop.
        EXPECT_EQ(player_->log.size(), c.outcome == "true" ? 2u : 1u);
    }
    Json payload = remote_payload("/films/clip.mkv");
    // A single bad storage field is enough: the endpoint is checked before the player sees the
    // request.
    payload["storage"]["protocol"] = "gopher";
    EXPECT_EQ(error_code([&] { executor_.execute(packet("LOAD_REMOTE", payload)); }),
              "INVALID_ARGUMENT");
}

// Walks along a time line with a 250 ms report interval. A poll reports when the interval has
// passed and the status differs from the last report, or when a command has just been accepted.
TEST_F(ExecutorTest, ReportsAreThrottledAndOnlyForChanges) {
    attach_and_load();
    // 0 ms: the accepted load reports at once.
    Json events = executor_.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["state"], "loading");
    // One report is two calls: first the local playback.update, then a transport.send to the
    // session's connection that wraps the same state.
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[0].op, "playback.update");
    EXPECT_EQ(calls_[0].args, (Json{{"sessionId", "s1"},
                                    {"mediaId", "m1"},
                                    {"playId", "p1"},
                                    {"state", "loading"},
                                    {"positionMs", 0},
                                    {"durationMs", 0},
                                    {"volume", 1.0}}));
    EXPECT_EQ(calls_[1].op, "transport.send");
    EXPECT_EQ(
        calls_[1].args,
        (Json{{"connectionId", "c7"},
              {"body", {{"kind", "playback"}, {"sessionId", "s1"}, {"state", calls_[0].args}}}}));

    // 100 ms: changed, but too early; the player is not even asked.
    player_->current.state = "playing";
    player_->current.positionMs = 100;
    player_->current.durationMs = 3000;
    // Remembered to show that the early poll leaves the player alone and does not merely hide the
    // result.
    const int asked = player_->status_calls;
    clock_.advance(100ms);
    EXPECT_TRUE(executor_.poll().empty());
    EXPECT_EQ(player_->status_calls, asked);
    // 250 ms: due and changed.
    clock_.advance(150ms);
    // 100 ms and 150 ms add up to the 250 ms interval, so the change seen too early before is
    // reported now.
    events = executor_.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["state"], "playing");
    EXPECT_EQ(events[0]["data"]["positionMs"], 100);
    // 500 ms: due but unchanged.
    clock_.advance(250ms);
    EXPECT_TRUE(executor_.poll().empty());
    // Still the four calls of two reports: a poll that finds nothing new makes no calls.
    EXPECT_EQ(calls_.size(), 4u);
    // 510 ms: an accepted command makes the next poll report at once.
    clock_.advance(10ms);
    ASSERT_TRUE(executor_.execute(packet("PAUSE", Json::object())));
    // Set by hand because the recording player's pause() writes to the log but leaves the status
    // as it was.
    player_->current.state = "paused";
    events = executor_.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["state"], "paused");
    EXPECT_EQ(reported_states(), (std::vector<std::string>{"loading", "playing", "paused"}));
}

// The player can be showing an item from another source. Both playId and mediaId have to match the
// current item, so each is made wrong in turn.
TEST_F(ExecutorTest, AnotherItemOnThePlayerIsNotReported) {
    attach_and_load();
    player_->current.playId = "airplay-3";
    EXPECT_TRUE(executor_.poll().empty());
    player_->current.playId = "p1";
    player_->current.mediaId = "dlna-1";
    // Moves on a full interval, so the second poll is not silent merely because it came too early.
    clock_.advance(250ms);
    EXPECT_TRUE(executor_.poll().empty());
    EXPECT_TRUE(calls_.empty());
}

TEST_F(ExecutorTest, AFailedSendKeepsTheLastReport) {
    attach_and_load();
    fail_send_ = true;
    // The error of the send leaves poll(), so the caller learns that the connection is gone.
    EXPECT_EQ(error_code([&] { executor_.poll(); }), "NOT_CONNECTED");
    // The update succeeded and the send was attempted, so both are recorded although the report
    // failed.
    ASSERT_EQ(calls_.size(), 2u);
    // Not due again yet: the report time moved on.
    EXPECT_TRUE(executor_.poll().empty());
    // 250 ms later the same state is offered again.
    fail_send_ = false;
    clock_.advance(250ms);
    const Json events = executor_.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"]["state"], "loading");
    // The same state appears twice. A report counts as made once its send succeeds, so the
    // unchanged state was still considered new after the failure.
    EXPECT_EQ(reported_states(), (std::vector<std::string>{"loading", "loading"}));
}

// Covers reset without an item, with an item, through attach and with a player that fails to stop.
// After each reset the old item must be gone, whatever the player did.
TEST_F(ExecutorTest, ResetStopsOnlyACurrentItemAndDetaches) {
    executor_.attach(session_record());
    executor_.reset();
    EXPECT_TRUE(player_->log.empty());  // nothing was current

    attach_and_load();
    executor_.reset();
    EXPECT_EQ(player_->log, (std::vector<std::string>{"stop"}));
    EXPECT_FALSE(executor_.execute(packet("PLAY", Json::object())));  // detached
    EXPECT_TRUE(executor_.poll().empty());

    // attach resets first.
    attach_and_load();
    executor_.attach(session_record());
    // One stop, made by the reset inside attach. Attaching again to the same session does not
    // carry the item over.
    EXPECT_EQ(player_->log, (std::vector<std::string>{"stop"}));
    EXPECT_FALSE(executor_.execute(packet("PLAY", Json::object())));  // no item

    // A failing stop is reported, and the executor is detached all the same.
    attach_and_load();
    player_->fail_stop = true;
    // Any error will do here. The point is that it is reported and that the controller is detached
    // afterwards, as the refused PLAY shows.
    EXPECT_NE(error_code([&] { executor_.reset(); }), "");
    player_->fail_stop = false;
    EXPECT_FALSE(executor_.execute(packet("PLAY", Json::object())));
}

// An exception leaving a destructor would end the program, so the controller has to hold back the
// failure of the stop. The test keeps its own shared pointer to read the log after the controller
// is gone.
TEST(Executor, DestructionStopsACurrentItemAndSwallowsFailures) {
    auto player = std::make_shared<RecordingPlayer>();
    {
        PlaybackController executor([](const std::string&, const Json&) { return Json(); }, player);
        executor.attach(session_record());
        ASSERT_TRUE(executor.execute(packet("LOAD", load_payload())));
        player->fail_stop = true;
    }
    EXPECT_EQ(player->log.back(), "stop");
}

// The real libmpv player, fed an OPEN_STREAM of a clip served by python's
// http.server on loopback.
TEST(ExecutorWithPlayer, OpenStreamPlaysToItsEnd) {
    // Uses no TestClock, since the player runs in real time and the report interval has to do the
    // same.
    const auto clip = testing::player_fixture(testing::PlayerFixture::Clip3s);
    const auto port = testing::free_tcp_port();
    testing::Process server(testing::loopback_http_server(clip.parent_path(), port));
    // Playback must not begin before the server listens, or the first connection would be refused.
    ASSERT_TRUE(server.wait_for_port("127.0.0.1", port));

    MpvPlayerHooks hooks;
    // A null audio output lets the clip play on machines without a sound device.
    hooks.extra_options = {{"ao", "null"}};
    auto player = make_mpv_player({}, false, hooks);
    // Local updates and everything else the controller calls are kept apart, so that their numbers
    // can be compared at the end.
    std::vector<Json> updates;
    std::vector<Json> sent;
    PlaybackController executor(
        [&](const std::string& op, const Json& args) {
            (op == "playback.update" ? updates : sent).push_back(args);
            return Json::object();
        },
        player);
    executor.attach(session_record());
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/" + clip.filename().string();
    ASSERT_TRUE(executor.execute(packet("OPEN_STREAM", {{"url", url}, {"playId", "stream-1"}})));

    std::vector<std::string> states;
    // Bounds the wait at 30 s for a clip of about 3 s. The loop also ends on "error", so a failed
    // playback shows up at once in the list of states.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           (states.empty() || (states.back() != "ended" && states.back() != "error"))) {
        for (const auto& event : executor.poll()) {
            const std::string state = event.at("data").at("state");
            // Collapses repeats, because a moving position produces many reports in the same
            // state: loading, playing, playing, ended is kept as loading, playing, ended.
            if (states.empty() || states.back() != state) states.push_back(state);
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"loading", "playing", "ended"}));
    ASSERT_FALSE(updates.empty());
    // Each local update must have been sent to the peer as well, so the counts are equal.
    EXPECT_EQ(updates.size(), sent.size());
    EXPECT_EQ(updates.back().at("playId"), "stream-1");
    EXPECT_EQ(updates.back().at("mediaId"), "stream-1");
    // Container and codec rounding make the length inexact, so 2800 to 3200 ms is accepted.
    EXPECT_NEAR(updates.back().at("durationMs").get<double>(), 3000.0, 200.0);
    // At the end the position is reported as the full duration, so a progress bar on the other
    // side can reach its end.
    EXPECT_EQ(updates.back().at("positionMs"), updates.back().at("durationMs"));
    EXPECT_EQ(sent.back().at("body").at("kind"), "playback");
}

}  // namespace
}  // namespace velvane
