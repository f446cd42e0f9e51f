// A peer item whose bytes are a playlist must not make the player open what
// the playlist names: neither a local file nor a URL on a server.
#include "player/mpv_player.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

TEST(PeerPlaylist, EntriesAreNeverOpened) {
    const auto clip = testing::player_fixture(testing::PlayerFixture::Clip3s);
    const auto port = testing::free_tcp_port();
    testing::Process server(testing::loopback_http_server(clip.parent_path(), port));
    ASSERT_TRUE(server.wait_for_port("127.0.0.1", port));
    // The server answers; it must not be asked again by the player.
    ASSERT_TRUE(testing::tcp_port_accepts("127.0.0.1", port));

    testing::TempDir dir;
    const auto playlist = dir.path() / "item.m3u";
    const std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/clip3s.mp4";
    for (const std::string& body :
         {"#EXTM3U\n" + clip.string() + "\n" + remote + "\n", remote + "\n" + clip.string() + "\n",
          "[playlist]\nFile1=" + remote + "\nNumberOfEntries=1\n"}) {
        testing::write_file(playlist, body);
        MpvPlayerHooks hooks;
        hooks.reader_factory = testing::file_reader_factory();
        hooks.extra_options = {{"ao", "null"}};
        auto player = make_mpv_player({}, false, hooks);
        MediaRequest request;
        request.mediaId = "m";
        request.playId = "p";
        request.mimeType = "video/mp4";
        request.url = playlist.string();
        player->load(request);
        bool played = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto status = player->status();
            played = played || status.state == "playing";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(played) << body;
        EXPECT_NE(player->status().state, "loading") << body;
    }
    for (const auto& line : server.lines()) {
        EXPECT_EQ(line.find("GET /clip3s.mp4"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace velvane
