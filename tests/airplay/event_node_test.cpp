// The reverse channel's playback events against Node's HTTP server, which
// parses them as it parses any client's requests (and refuses an HTTP/1.1
// request without Host with 400).
#include "airplay/session/raop_video.h"

#include "airplay/session/raop_internal.h"
#include "tests/airplay/support/rtsp_sender.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using airplay_test::RtspSender;
using namespace std::chrono_literals;

// Bundles a receiver instance with the port it listens on and the playback state its callback
// reports. The state is atomic because the test thread changes it while the library may be reading
// it through the callback.
struct Library {
    std::atomic<int> state{0};
    raop_t *raop = nullptr;
    uint16_t port = 0;

    Library() {
        // Value-initialising leaves the callbacks that are not set here null. The context holds
        // this object's address, so a Library has to stay where it was built until raop_destroy
        // has run.
        raop_callbacks cb{};
        cb.context = this;
        cb.on_audio_packet = [](void *, raop_ntp_t *, raop_audio_packet *) {};
        cb.on_video_unit = [](void *, raop_ntp_t *, raop_video_unit *) {};
        cb.on_url_play = [](void *, const char *, double, bool) {};
        cb.query_playback = [](void *c, raop_playback_info *info) {
            info->state = static_cast<Library *>(c)->state.load();
        };
        raop = raop_init(&cb);
        raop_set_plist(raop, "hls", 1);
        EXPECT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
        // A result of 1 means started, and the port is then filled in. EXPECT is used because the
        // ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_EQ(1, raop_start_httpd(raop, &port));
    }
    ~Library() { raop_destroy(raop); }
};

std::string script() {
    const char *source = std::getenv("VL_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/tests/peers/airplay_event_receiver.js";
}

TEST(AirplayEventNode, NodesHttpServerTakesThePlaybackEvents) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib;
        // Debian's node, not another one earlier on PATH.
        velvane::testing::Process node(velvane::testing::ProcessOptions{
            {"/usr/bin/node", script(), std::to_string(lib.port), "s1", "2"}, {}, {}, "node"});
        // The play request must wait for this line, so that the peer is ready before playback
        // starts.
        ASSERT_TRUE(node.wait_for_line("\"ready\"", 10s)) << node.output();

        RtspSender sender(lib.port);
        const std::string body = "Content-Location: http://127.0.0.1/v.mp4\r\n";
        // The session id is the same s1 that was passed to the script, and the events are later
        // checked for it. The length is computed from the body, 42 bytes here including its CRLF.
        const auto reply = sender.exchange("POST /play HTTP/1.1\r\nHost: receiver\r\nX-Apple-Session-ID: s1\r\n"
                                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(200, reply.code) << reply.status_line;
        // The first tick reports "loading"; then the player plays.
        ASSERT_TRUE(velvane::testing::wait_until(
            [&] { return node.output().find("loading") != std::string::npos; }, 5s))
            << node.output();
        // Changed only once "loading" has been seen: set earlier, the first event could already
        // say "playing" and the expected pair would not appear.
        lib.state = 1;
        const auto status = node.wait_for_exit(10s);
        ASSERT_TRUE(status.has_value()) << node.output();
        EXPECT_EQ(0, *status) << node.output();

        std::vector<nlohmann::json> events;
        for (const auto &line : node.lines()) {
            const auto at = line.find('{');
            if (at == std::string::npos) continue;
            // With exceptions turned off, a line that is not JSON yields a discarded value, for
            // which is_object() is false, so it is skipped like other output.
            const auto json = nlohmann::json::parse(line.substr(at), nullptr, false);
            if (json.is_object() && json.value("event", "") == "request") events.push_back(json);
        }
        // Must stop the test on a mismatch, since states[k] below has just two entries.
        ASSERT_EQ(2u, events.size()) << node.output();
        const char *states[] = {"loading", "playing"};
        for (size_t k = 0; k < events.size(); ++k) {
            const auto &e = events[k];
            EXPECT_EQ("POST", e.value("method", "")) << k;
            EXPECT_EQ("/event", e.value("url", "")) << k;
            EXPECT_EQ("127.0.0.1", e.value("host", "")) << k;
            EXPECT_EQ("s1", e.value("session", "")) << k;
            EXPECT_EQ("text/x-apple-plist+xml", e.value("type", "")) << k;
            const std::string xml = e.value("body", "");
            EXPECT_NE(std::string::npos, xml.find("<string>video</string>")) << xml;
            EXPECT_NE(std::string::npos, xml.find(std::string("<string>") + states[k] + "</string>")) << xml;
        }
    }));
}

}  // namespace
