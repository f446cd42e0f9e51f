// Streams that open further URLs, on the real libmpv player: HLS, DASH and
// an .m3u list made by ffmpeg at test time and served by python's
// http.server on loopback play to their end through the executor's
// OPEN_STREAM; a list among a peer's bytes is never followed.
#include "player/mpv_player.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "playback/playback_controller.hpp"
#include "core/json.hpp"
#include "player/player.hpp"
#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 4 s clip as MP4, as HLS (1 s segments) and as DASH, and an .m3u naming
// the MP4 by its loopback URL; all in one served folder.
class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = testing::free_tcp_port();
        const std::vector<std::string> source = {
            "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=4:sample_rate=48000", "-c:v", "libx264", "-pix_fmt",
            "yuv420p", "-g", "25", "-c:a", "aac", "-shortest"};
        make(source, {"-movflags", "+faststart", (dir_ / "clip.mp4").string()});
        fs::create_directories(dir_ / "hls");
        make(source, {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                      (dir_ / "hls" / "index.m3u8").string()});
        fs::create_directories(dir_ / "dash");
        make(source, {"-f", "dash", "-seg_duration", "1", (dir_ / "dash" / "clip.mpd").string()});
        testing::write_file(dir_ / "list.m3u", "#EXTM3U\n#EXTINF:4,clip\n" + url("/clip.mp4") + "\n");
        server_ = std::make_unique<testing::Process>(testing::loopback_http_server(dir_.path(), port_));
        ASSERT_TRUE(server_->wait_for_port("127.0.0.1", port_));
    }

    void make(std::vector<std::string> args, const std::vector<std::string>& tail) {
        args.insert(args.end(), tail.begin(), tail.end());
        const auto result = testing::run_command(args);
        ASSERT_EQ(result.status, 0) << result.output;
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Requests the server logged for `path` so far.
    int requests_for(const std::string& path) const {
        int count = 0;
        for (const auto& line : server_->lines()) {
            if (line.find("\"GET " + path + " ") != std::string::npos ||
                line.find("\"HEAD " + path + " ") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    testing::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<testing::Process> server_;
};

Json packet(const std::string& type, Json payload) {
    return {{"version", 1},
            {"sessionId", "s1"},
            {"requestId", "r1"},
            {"type", type},
            {"payload", std::move(payload)}};
}

Json session_record() {
    return {{"sessionId", "s1"},
            {"connectionId", "c1"},
            {"remoteHost", "127.0.0.1"},
            {"fingerprint", std::string(64, 'a')}};
}

// The states an OPEN_STREAM of `stream_url` reports until it ends or fails.
std::vector<std::string> open_stream_states(const std::string& stream_url) {
    MpvPlayerHooks hooks;
    hooks.extra_options = {{"ao", "null"}};
    auto player = make_mpv_player({}, false, hooks);
    std::vector<Json> updates;
    PlaybackController executor(
        [&](const std::string& op, const Json& args) {
            if (op == "playback.update") updates.push_back(args);
            return Json::object();
        },
        player);
    executor.attach(session_record());
    EXPECT_TRUE(executor.execute(
        packet("OPEN_STREAM", {{"url", stream_url}, {"playId", "stream-1"}})));
    std::vector<std::string> states;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline &&
           (states.empty() || (states.back() != "ended" && states.back() != "error"))) {
        for (const auto& event : executor.poll()) {
            const std::string state = event.at("data").at("state");
            if (states.empty() || states.back() != state) states.push_back(state);
        }
        std::this_thread::sleep_for(50ms);
    }
    return states;
}

TEST_F(Streams, EveryKindPlaysToItsEnd) {
    const std::vector<std::string> expected = {"loading", "playing", "ended"};
    for (const std::string path : {"/clip.mp4", "/hls/index.m3u8", "/dash/clip.mpd", "/list.m3u"}) {
        EXPECT_EQ(open_stream_states(url(path)), expected) << path;
    }
    // The list was followed to the clip it names, and the HLS and DASH
    // players fetched their segments.
    EXPECT_GE(requests_for("/clip.mp4"), 2);
    int segments = 0;
    for (const auto& line : server_->lines()) {
        if (line.find("\"GET /hls/index") != std::string::npos &&
            line.find(".ts ") != std::string::npos) {
            ++segments;
        }
    }
    EXPECT_GE(segments, 4);
}

// A peer item's bytes that are an .m3u naming a served clip: the player
// ends the item with an error and never asks the server for that clip.
TEST_F(Streams, AListAmongAPeersBytesIsNotFollowed) {
    const fs::path list = dir_ / "peer_list.m3u";
    testing::write_file(list, "#EXTM3U\n#EXTINF:4,clip\n" + url("/clip.mp4?from-peer") + "\n");
    MpvPlayerHooks hooks;
    hooks.extra_options = {{"ao", "null"}};
    hooks.reader_factory = testing::file_reader_factory();
    auto player = make_mpv_player({}, false, hooks);
    MediaRequest request;
    request.mediaId = "m1";
    request.playId = "p1";
    request.url = list.string();
    request.mimeType = "video/mp4";
    player->load(request);
    const auto status = testing::wait_for_status(
        *player, [](const PlayerStatus& s) { return s.state != "loading"; }, 20s);
    // Give a follow-up request time to arrive if the list had been followed.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(player->status().state, "error");
    EXPECT_EQ(requests_for("/clip.mp4?from-peer"), 0);
}

}  // namespace
}  // namespace velvane
