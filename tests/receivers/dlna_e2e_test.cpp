// The DLNA renderer end to end: a GUPnP control point on lo drives a
// receiving facade with the real renderer, the libmpv player, a playback
// front and a player panel fed by a 100 ms poll on the test's thread, as the
// main window does; nginx serves the clips over plain HTTP with byte ranges.
// A paired sending facade then takes the player away with OPEN_STREAM.
//
// The test moves its own thread into a fresh network namespace first, so
// that SSDP and everything the facades open stay inside it.
#include "receivers/dlna/dlna_backend.hpp"

#include <QImage>

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "playback_ui/file_playback.hpp"
#include "player/mpv_player.hpp"
#include "playback_ui/player_panel.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/media/nginx_fixture.hpp"
#include "tests/playback_ui/playback_test_host.hpp"
#include "tests/player/player_fixtures.hpp"
#include "tests/receivers/dlna_peers.hpp"

namespace vlui {
namespace {

using velvane::Json;
using velvane::testing::ControlPoint;
using velvane::testing::FacadePair;
using velvane::testing::player_fixture;
using velvane::testing::PlayerFixture;
using namespace std::chrono_literals;

// unshare moves only the calling thread, and threads and processes started later inherit its
// namespace, so this must run before anything opens a socket. A new namespace starts with lo down
// and without routes; SSDP needs lo up and a multicast route over it.
void enter_new_netns() {
    ASSERT_EQ(0, ::unshare(CLONE_NEWNET)) << "needs root";
    ASSERT_EQ(0, velvane::testing::run_command({"ip", "link", "set", "lo", "up"}).status);
    ASSERT_EQ(0, velvane::testing::run_command({"ip", "route", "add", "224.0.0.0/4", "dev", "lo"})
                     .status);
}

// Splits a 32-digit device id 8-4-4-4-12, the form in which the renderer announces it. An id
// shorter than 20 characters makes substr throw.
std::string renderer_udn(const std::string& id) {
    return "uuid:" + id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
           id.substr(16, 4) + "-" + id.substr(20);
}

class DlnaEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        VL_REQUIRE_ROOT();
        enter_new_netns();
        front = std::make_unique<FilePlayback>(host, [](velvane::FrameSink sink, bool preview) {
            velvane::MpvPlayerHooks hooks;
            // The null audio output lets the clips play without a sound device.
            hooks.extra_options = {{"ao", "null"}};
            return velvane::make_mpv_player(std::move(sink), preview, std::move(hooks));
        });
        panel = static_cast<PlayerPanel*>(front->panel());
        host.mount(panel);
        host.show();
        testing::processEvents();

        pair.interval = 100ms;
        // 300 rounds at 100 ms apart come to 30 seconds.
        pair.rounds = 300;
        // The facade and the playback front share one player, so what a controller loads through
        // DLNA appears in the panel.
        pair.dst.options.player = front->sharedPlayer();
        pair.dst.options.cast_frame_ready = front->cast_frame_notification();
        pair.dst.options.dlna = velvane::make_dlna_backend(velvane::DlnaBackendOptions{"lo"});
        // Hands the facade's events to the front after each poll, on the test's thread, where the
        // Qt widgets must be used.
        pair.after_poll = [this] { deliver(); };
    }

    // handed is the position in the facade's event list, so each event goes to the front once. It
    // advances even when the front throws; the refusal is noted and checked at the end of the
    // test, rather than ending the poll halfway.
    void deliver() {
        for (; handed < pair.dst.events.size(); ++handed) {
            const Json& event = pair.dst.events[handed];
            const std::string type = event.at("type").get<std::string>();
            try {
                front->handle(type, event.at("data"));
            } catch (const std::exception& error) {
                refused_events.push_back(type + ": " + error.what());
            }
        }
        // Lets Qt work off what the events queued, such as repaints, since no event loop runs
        // here.
        testing::processEvents();
    }

    // Takes args by value because it adds to them: the instance for every action, and the channel
    // only for RenderingControl, whose actions here need it.
    Json act(const std::string& service, const std::string& action, Json args,
             std::vector<std::string> outs = {}) {
        args["InstanceID"] = "0";
        if (service == "RenderingControl") args["Channel"] = "Master";
        return control->action(udn, service, action, args, outs);
    }
    // A failed action or a missing value gives an empty string, which equals no state, so a wait
    // simply tries again.
    std::string transport_state() {
        return act("AVTransport", "GetTransportInfo", Json::object(), {"CurrentTransportState"})
            .value("values", Json::object())
            .value("CurrentTransportState", "");
    }
    std::string rel_time() {
        return act("AVTransport", "GetPositionInfo", Json::object(), {"RelTime"})
            .value("values", Json::object())
            .value("RelTime", "");
    }
    // Turns H:MM:SS into seconds, so 01:02:03 is 3600 + 120 + 3 = 3723. Text without two colons,
    // such as the empty result of a failed query, gives -1, which a wait for a later position does
    // not accept.
    static std::int64_t seconds_of(const std::string& time) {
        const auto first = time.find(':');
        const auto second = time.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) return -1;
        return std::stoll(time.substr(0, first)) * 3600 +
               std::stoll(time.substr(first + 1, second - first - 1)) * 60 +
               std::stoll(time.substr(second + 1));
    }
    // Polls the facades until the control point reads `state`.
    bool reaches(const std::string& state) {
        return pair.wait_until([&] { return transport_state() == state; }, "TransportState " + state);
    }
    // A LastChange event naming `state` after the first `from` events.
    bool evented(const std::string& state, std::size_t from) {
        return pair.wait_until(
            [&] {
                // Read again each round, because events keep arriving while the facades are
                // polled.
                const auto events = control->records("event");
                // The caller takes from before it sends the action, so an older event with the
                // same state does not count.
                for (std::size_t i = from; i < events.size(); ++i) {
                    const std::string value = events[i]["event"]["value"];
                    if (value.find("<TransportState val=\"" + state + "\"/>") != std::string::npos)
                        return true;
                }
                return false;
            },
            "a LastChange with " + state);
    }
    std::size_t events_now() const { return control->records("event").size(); }

    bool split_picture_shown() {
        return pair.wait_until(
            [&] {
                // Looks at mid-height, a quarter and three quarters across, where the clip is red
                // and blue. The limits of 200 and 60 leave room for the colour shift of lossy
                // video. Before the first frame the image is null and the wait goes on.
                const QImage& image = front->displayImage();
                if (image.isNull() || !panel->isVisible()) return false;
                const QColor left = image.pixelColor(image.width() / 4, image.height() / 2);
                const QColor right = image.pixelColor(3 * image.width() / 4, image.height() / 2);
                return left.red() > 200 && left.blue() < 60 && right.blue() > 200 &&
                       right.red() < 60;
            },
            "the split picture in the panel");
    }

    // Members are destroyed in reverse order: the control point first, then the facades, and only
    // after them the temporary directory, the front with the shared player, and the host.
    testing::TestPlaybackHost host;
    std::unique_ptr<FilePlayback> front;
    PlayerPanel* panel = nullptr;
    velvane::testing::TempDir temp;
    FacadePair pair{temp.path()};
    std::size_t handed = 0;
    std::vector<std::string> refused_events;
    // Created in the test body, after the namespace switch, so that its process starts inside the
    // new namespace.
    std::unique_ptr<ControlPoint> control;
    std::string udn;
};

TEST_F(DlnaEndToEnd, AControllerPlaysAClipUntilASenderTakesThePlayer) {
    // Started after SetUp has switched namespaces, so the loopback address in the clip URLs
    // reaches it.
    velvane::testing::NginxServer nginx("");
    const auto clip = player_fixture(PlayerFixture::SplitTwoTracks);
    const auto other = player_fixture(PlayerFixture::Clip3s);
    std::filesystem::copy_file(clip, nginx.root() / "split.mkv");
    std::filesystem::copy_file(other, nginx.root() / "other.mp4");
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());

    pair.start_both();
    // A port of 0 would mean that the renderer did not start, and nothing below could work.
    ASSERT_FALSE(pair.dst.app->status().at("dlna").value("port", 0) == 0);
    control = std::make_unique<ControlPoint>("lo", true);
    udn = renderer_udn(pair.dst.device_id());
    const auto device = control->device(udn);
    ASSERT_TRUE(device.has_value()) << control->process().output();
    EXPECT_EQ("Receiver (DLNA)", (*device)["friendlyName"]);

    // Describes the clip to the renderer. The title here is the one expected in the front and in a
    // dlna.changed event further down.
    const std::string metadata =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"1\" parentID=\"0\" "
        "restricted=\"1\"><dc:title>Red and Blue</dc:title>"
        "<res protocolInfo=\"http-get:*:video/x-matroska:*\">" +
        base + "/split.mkv</res></item></DIDL-Lite>";
    ASSERT_EQ(true, act("AVTransport", "SetAVTransportURI",
                        {{"CurrentURI", base + "/split.mkv"}, {"CurrentURIMetaData", metadata}})["ok"]);
    // Taken before Play, so the PLAYING event looked for must come after it.
    std::size_t seen = events_now();
    ASSERT_EQ(true, act("AVTransport", "Play", {{"Speed", "1"}})["ok"]);
    ASSERT_TRUE(split_picture_shown());
    ASSERT_TRUE(reaches("PLAYING"));
    EXPECT_TRUE(evented("PLAYING", seen));
    EXPECT_EQ(front->title().toStdString().rfind("Red and Blue", 0), 0u) << front->title().toStdString();
    bool titled = false;
    for (const Json& event : pair.dst.events) {
        if (event.at("type") == "dlna.changed" && event["data"].value("title", "") == "Red and Blue")
            titled = true;
    }
    EXPECT_TRUE(titled);
    // RelTime has whole seconds, so the wait below ends at the next full second, not at the first
    // new frame.
    const std::int64_t early = seconds_of(rel_time());
    EXPECT_TRUE(pair.wait_until([&] { return seconds_of(rel_time()) > early; }, "the position advances"));

    seen = events_now();
    ASSERT_EQ(true, act("AVTransport", "Pause", Json::object())["ok"]);
    EXPECT_TRUE(reaches("PAUSED_PLAYBACK"));
    EXPECT_TRUE(evented("PAUSED_PLAYBACK", seen));

    // Sent while paused, so the position must come from the seek and not from playing on.
    ASSERT_EQ(true, act("AVTransport", "Seek", {{"Unit", "REL_TIME"}, {"Target", "00:00:02"}})["ok"]);
    EXPECT_TRUE(pair.wait_until([&] { return seconds_of(rel_time()) >= 2; }, "a position of 2 s"));

    ASSERT_EQ(true, act("RenderingControl", "SetVolume", {{"DesiredVolume", "30"}})["ok"]);
    EXPECT_TRUE(pair.wait_until(
        [&] { return pair.dst.app->status().at("dlna").value("volume", 0) == 30; }, "volume 30"));
    // The controller's scale of 0 to 100 becomes 0 to 1 in the player: 30 is 0.3.
    EXPECT_NEAR(front->player().status().volume, 0.3, 1e-9);
    ASSERT_EQ(true, act("RenderingControl", "SetMute", {{"DesiredMute", "1"}})["ok"]);
    EXPECT_TRUE(pair.wait_until([&] { return front->player().status().volume == 0.0; }, "muted"));
    ASSERT_EQ(true, act("RenderingControl", "SetMute", {{"DesiredMute", "0"}})["ok"]);

    seen = events_now();
    ASSERT_EQ(true, act("AVTransport", "Stop", Json::object())["ok"]);
    EXPECT_TRUE(reaches("STOPPED"));
    EXPECT_TRUE(evented("STOPPED", seen));

    // Played to its end: STOPPED, and Play loads it again.
    ASSERT_EQ(true, act("AVTransport", "Play", {{"Speed", "1"}})["ok"]);
    ASSERT_TRUE(reaches("PLAYING"));
    // Jumps ahead so that only the rest of the clip has to play before it ends.
    ASSERT_EQ(true, act("AVTransport", "Seek", {{"Unit", "REL_TIME"}, {"Target", "00:00:09"}})["ok"]);
    EXPECT_TRUE(pair.wait_until(
        [&] { return pair.dst.app->status().at("dlna").value("state", "") == "ended"; }, "the end"));
    // "ended" is a state of the facade's own status; a controller sees it as STOPPED.
    EXPECT_TRUE(reaches("STOPPED"));
    // No new URI is set: the renderer still has the item and has to load it again.
    ASSERT_EQ(true, act("AVTransport", "Play", {{"Speed", "1"}})["ok"]);
    EXPECT_TRUE(reaches("PLAYING"));

    // A paired sender takes the player with a stream (the new connection
    // alone already releases DLNA): DLNA lets go.
    seen = events_now();
    const auto link = pair.pair();
    ASSERT_FALSE(link.src.is_null() || link.dst.is_null());
    const auto open = pair.src.app->control(
        "OPEN_STREAM", Json{{"playId", "stream-1"}, {"url", base + "/other.mp4"}});
    // The null default makes a completion without "accepted" fail instead of passing or throwing.
    EXPECT_EQ(pair.completion_of(pair.src, open).value("accepted", Json()), true);
    EXPECT_TRUE(reaches("NO_MEDIA_PRESENT"));
    EXPECT_TRUE(evented("NO_MEDIA_PRESENT", seen));
    // The release took the item away, so a controller cannot get the player back with Play alone;
    // it must set a URI first.
    const Json refused = act("AVTransport", "Play", {{"Speed", "1"}});
    EXPECT_EQ(false, refused["ok"]);
    EXPECT_EQ(701, refused["code"]);
    EXPECT_EQ("No media", refused["text"]);
    EXPECT_TRUE(pair.wait_until([&] { return front->player().status().playId == "stream-1"; },
                                "the sender's stream in the player"))
        << front->player().status().playId;

    // front() is evaluated only when the check fails, so it is not called on an empty list.
    EXPECT_TRUE(refused_events.empty()) << refused_events.front();
    // Both facades go while the web server, a local of this test, is still running.
    pair.src.destroy();
    pair.dst.destroy();
}

}  // namespace
}  // namespace vlui
