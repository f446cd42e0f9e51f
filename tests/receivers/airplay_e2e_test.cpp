// The AirPlay receiver end to end: the Python sender (a peer we did not
// write against this receiver) drives a receiving facade with the real
// AirPlay receiver, the mirror playback, the libmpv player, a playback front
// and a player panel fed by a 100 ms poll on the test's thread, as the main
// window does. nginx serves the /play clip over plain HTTP with byte ranges.
//
// Each case moves the test's thread into a fresh network namespace first, so
// that the receiver's mDNS responder and every socket stay inside it.
// Under the binary's own Xvfb (the "_xvfb" entry) the mirror case also saves
// a screenshot of the mirrored picture to VL_BUILD_DIR/artefacts/airplay.
#include "receivers/airplay_receiver.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "playback_ui/file_playback.hpp"
#include "playback_ui/player_panel.hpp"
#include "player/mpv_player.hpp"
#include "receivers/mirror_playback.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/airplay/support/packet_file.hpp"
#include "tests/cast/pulse_sink.hpp"
#include "tests/media/nginx_fixture.hpp"
#include "tests/playback_ui/playback_test_host.hpp"
#include "tests/player/player_fixtures.hpp"
#include "tests/support/media_fixtures.hpp"

namespace vlui {
namespace {

using velvane::Json;
using velvane::testing::FacadePair;
using velvane::testing::player_fixture;
using velvane::testing::PlayerFixture;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;
using namespace std::chrono_literals;

// One session id for the sender's --session-id and for the raw requests this test sends itself, so
// that a request on a separate connection still speaks for the sender's session.
const char* const kSession = "0E0F7A6B-1D2C-4B3A-9F8E-7D6C5B4A3921";

// unshare moves only the calling thread. Threads and child processes started afterwards take over
// its namespace, so this has to run before the receiver, the player, nginx or a sender exists.
void enter_new_netns() {
    ASSERT_EQ(0, ::unshare(CLONE_NEWNET)) << "needs root";
    ASSERT_EQ(0, velvane::testing::run_command({"ip", "link", "set", "lo", "up"}).status);
    ASSERT_EQ(0, velvane::testing::run_command({"ip", "route", "add", "224.0.0.0/4", "dev", "lo"})
                     .status);
}

std::filesystem::path fixture_dir() {
    const char* build = std::getenv("VL_BUILD_DIR");
    return std::filesystem::path(build ? build : ".") / "fixtures";
}

std::string sender_script() {
    const char* root = std::getenv("VL_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/peers/airplay_sender.py";
}

// Left half red, right half blue, 30 fps, Annex B with access unit
// delimiters, as the sender cuts it.
std::filesystem::path split_clip(bool hevc) {
    // Two 320x360 halves side by side give 640x360, the size mirror() passes to the sender.
    const std::string graph =
        "color=c=red:s=320x360:r=30[a];color=c=blue:s=320x360:r=30[b];[a][b]hstack,format=yuv420p";
    // 300 frames at 30 fps make 10 seconds of video.
    std::vector<std::string> args = {"-filter_complex", graph, "-frames:v", "300"};
    if (hevc) {
        // A key frame interval of 30 frames gives about one per second in both codecs, and
        // zerolatency keeps the encoder from holding frames back for lookahead or reordering.
        args.insert(args.end(), {"-c:v", "libx265", "-tune", "zerolatency", "-x265-params",
                                 "keyint=30:log-level=error", "-bsf:v", "hevc_metadata=aud=insert",
                                 "-f", "hevc"});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-tune", "zerolatency", "-g", "30", "-bsf:v",
                                 "h264_metadata=aud=insert", "-f", "h264"});
    }
    // The name differs by codec so that both clips can lie in the same directory.
    return velvane::testing::ffmpeg_fixture(fixture_dir(),
                                            hevc ? "airplay-e2e-split.hevc" : "airplay-e2e-split.h264",
                                            args);
}

// One HTTP/1.1 request on its own loopback connection; the whole answer
// (status line, headers, body) or "" when nothing came back in time.
std::string http_exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // The five seconds hold for each recv, not for the whole exchange, so an answer that trickles
    // in can take longer.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A short send counts as a failure and gives the empty answer. MSG_NOSIGNAL turns a connection
    // closed by the other side into an error return, where a SIGPIPE would end the test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means the peer closed, a negative result an error or the time limit. What has
            // arrived until then is returned, so the answer can be cut short.
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
            const auto end = answer.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t length = 0;
            const auto at = answer.find("Content-Length: ");
            // 16 is the length of the searched text including its space. The check against end
            // keeps a match inside the body from being read as the header; without the header the
            // length stays 0.
            if (at != std::string::npos && at < end) length = std::stoul(answer.substr(at + 16));
            // With the blank line found at 100 and a length of 50, reading stops at 154 bytes.
            // Waiting for the peer to close would use up the time limit whenever it keeps the
            // connection open.
            if (answer.size() >= end + 4 + length) break;
        }
    }
    ::close(fd);
    return answer;
}

// Joins the facade under test to a real player panel. SetUp fills in the options, a case may
// change them, and start() then builds the facade, so a change made after start() comes too late
// for the build. After each poll deliver() passes new events to the front, which is how the panel
// learns what to show.
class AirplayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        VL_REQUIRE_ROOT();
        enter_new_netns();
        front = std::make_unique<FilePlayback>(host, [](velvane::FrameSink sink, bool preview) {
            velvane::MpvPlayerHooks hooks;
            // The null output lets the player run without a sound device.
            hooks.extra_options = {{"ao", "null"}};
            return velvane::make_mpv_player(std::move(sink), preview, std::move(hooks));
        });
        panel = static_cast<PlayerPanel*>(front->panel());
        host.mount(panel);
        host.show();
        testing::processEvents();

        // At one interval per round, 300 rounds of 100 ms bound a wait to about 30 seconds.
        pair.interval = 100ms;
        pair.rounds = 300;
        // The facade gets the front's own player, so what the receiver plays is what the panel
        // shows and what front->player() reports.
        pair.dst.options.player = front->sharedPlayer();
        pair.dst.options.cast_frame_ready = front->cast_frame_notification();
        pair.dst.options.airplay = velvane::make_airplay_receiver();
        // The mirror playback takes the frame notification from the options, so cast_frame_ready
        // has to be set before this line.
        pair.dst.options.mirror = velvane::make_mirror_playback(pair.dst.options.cast_frame_ready);
        pair.after_poll = [this] { deliver(); };
    }

    // The order matters: the senders stop while the receiver still exists, and the host drops its
    // plain pointer before the facade it points to is destroyed. Only the first refused event is
    // reported.
    void TearDown() override {
        for (auto& sender : senders) sender->stop();
        host.facade = nullptr;
        pair.dst.app.reset();
        if (!refused_events.empty()) ADD_FAILURE() << "refused: " << refused_events.front();
    }

    // Has to run before sender(), which passes on the port found here. A port of 0 means that the
    // receiver did not come up, and the status is printed to show why.
    void start() {
        pair.dst.build();
        host.facade = pair.dst.app.get();
        pair.dst.start();
        port = pair.dst.app->status().at("airplay").value("port", 0);
        ASSERT_NE(0, port) << pair.dst.app->status().dump();
    }

    // handed is the index of the next event to pass on, so each one reaches the front once
    // although the list keeps growing: after three events, two new ones are taken at indices 3 and
    // 4.
    void deliver() {
        for (; handed < pair.dst.events.size(); ++handed) {
            const Json& event = pair.dst.events[handed];
            const std::string type = event.at("type").get<std::string>();
            try {
                front->handle(type, event.at("data"));
            } catch (const std::exception& error) {
                // An exception is only noted, so that the events after it still get through;
                // TearDown turns the note into a failure.
                refused_events.push_back(type + ": " + error.what());
            }
        }
        // Runs even when no event is new, because frames and repaints also wait in Qt's queue.
        testing::processEvents();
    }

    Process& sender(std::vector<std::string> args) {
        std::vector<std::string> argv = {velvane::testing::debian_python3(), sender_script()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--port", std::to_string(port)});
        // The vector holds pointers, so a reference returned earlier stays valid when another
        // sender is added.
        senders.push_back(
            std::make_unique<Process>(ProcessOptions{argv, {}, std::nullopt, "airplay_sender"}));
        return *senders.back();
    }

    // The sender's JSON lines of one event name.
    static std::vector<Json> sender_events(const Process& process, const std::string& name) {
        std::vector<Json> found;
        for (const auto& line : process.lines()) {
            // Text in front of the first brace is skipped, and lines without a brace are ignored.
            const auto brace = line.find('{');
            if (brace == std::string::npos) continue;
            // With exceptions turned off, broken JSON gives a discarded value, which fails the
            // is_object test below.
            Json parsed = Json::parse(line.substr(brace), nullptr, false);
            if (parsed.is_object() && parsed.value("event", "") == name) found.push_back(parsed);
        }
        return found;
    }

    bool colours_shown(const std::function<bool(const QColor&, const QColor&)>& match,
                       const std::string& what) {
        return pair.wait_until(
            [&] {
                // The player's image serves only for its size and to show that there is a picture;
                // the colours are read from the grabbed panel.
                const QImage image = front->displayImage();
                if (image.isNull() || !panel->isVisible()) return false;
                // The panel's own painting, as a person sees it.
                const QImage shown = panel->grab().toImage();
                if (shown.isNull()) return false;
                // The picture may not fill the panel, so the sampling points are taken from the
                // rectangle it really covers and not from the bars beside it.
                const QRect fitted = panel->fittedRect(image.size());
                if (fitted.width() < 8 || fitted.height() < 8) return false;
                const int y = fitted.center().y();
                // The points lie at one and three quarters of the width, the middle of each half:
                // for a picture 640 wide starting at 0 they are 160 and 480, well away from the
                // seam at 320.
                const QColor left = shown.pixelColor(fitted.left() + fitted.width() / 4, y);
                const QColor right = shown.pixelColor(fitted.left() + 3 * fitted.width() / 4, y);
                return match(left, right);
            },
            what);
    }

    bool split_shown() {
        return colours_shown(
            [](const QColor& left, const QColor& right) {
                // The bounds are wide because the colours pass through YUV and a lossy encoder and
                // do not come back as exactly 255 and 0.
                return left.red() > 200 && left.blue() < 60 && right.blue() > 200 &&
                       right.red() < 60;
            },
            "the split picture in the panel");
    }

    Json airplay_status() { return pair.dst.app->status().at("airplay"); }

    // Searches the whole history since the start, so a state that has already been replaced is
    // still found.
    std::vector<Json> events_of(const std::string& type) const {
        std::vector<Json> found;
        for (const Json& event : pair.dst.events) {
            if (event.at("type") == type) found.push_back(event.at("data"));
        }
        return found;
    }

    void mirror(bool hevc) {
        const auto clip = split_clip(hevc);
        start();
        std::vector<std::string> args = {"session", "--mirror", clip.string(), "--fps", "30",
                                         "--width", "640", "--height", "360", "--pace",
                                         "--linger", "20"};
        if (hevc) args.push_back("--hevc");
        Process& peer = sender(args);
        ASSERT_TRUE(split_shown()) << peer.output();
        EXPECT_TRUE(pair.wait_until(
            [&] {
                const Json status = airplay_status();
                return status.value("kind", "") == "mirror" && status.value("state", "") == "playing";
            },
            "status airplay mirror playing"))
            << airplay_status().dump();
        // "cast.changed" in mode "airplay" with rising frame counts.
        EXPECT_TRUE(pair.wait_until(
            [&] {
                // -1 stands for no event yet, since 0 is a possible frame count. Only the ends are
                // compared: counts of 0, 12 and 30 pass as 0 < 30.
                std::int64_t first = -1, last = -1;
                for (const Json& data : events_of("cast.changed")) {
                    if (data.value("mode", "") != "airplay") continue;
                    const std::int64_t frames = data.value("frames", std::int64_t{0});
                    if (first < 0) first = frames;
                    last = frames;
                }
                return first >= 0 && last > first;
            },
            "cast.changed in mode airplay with rising frames"));
        save_screenshot(hevc ? "mirror-h265.png" : "mirror-h264.png");
        EXPECT_FALSE(sender_events(peer, "mirror_unit").empty()) << peer.output();
        const auto keys = sender_events(peer, "setup_keys");
        ASSERT_FALSE(keys.empty()) << peer.output();
        EXPECT_EQ(200, keys.front().value("status", 0));
    }

    // Does nothing on other Qt platforms, because grabbing a window from the screen needs a real X
    // display. The calling case then goes on without a picture and without failing.
    void save_screenshot(const std::string& name) {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
        const std::filesystem::path dir =
            std::filesystem::path(std::getenv("VL_BUILD_DIR")) / "artefacts" / "airplay";
        std::filesystem::create_directories(dir);
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        const QPixmap shot = screen->grabWindow(host.winId());
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(QString::fromStdString((dir / name).string())));
    }

    testing::TestPlaybackHost host;
    std::unique_ptr<FilePlayback> front;
    PlayerPanel* panel = nullptr;
    // temp has to stand before pair, whose initialiser uses its path. Members are destroyed in
    // reverse, so the directory also outlives the facade pair.
    velvane::testing::TempDir temp;
    FacadePair pair{temp.path()};
    std::size_t handed = 0;
    std::vector<std::string> refused_events;
    std::vector<std::unique_ptr<Process>> senders;
    std::uint16_t port = 0;
};

TEST_F(AirplayEndToEnd, MirroredH264ShowsTheSplitPicture) { mirror(false); }

TEST_F(AirplayEndToEnd, MirroredH265ShowsTheSplitPictureWithCodecSettingTwo) {
    // Has to be set before mirror(), which calls start() and builds the facade from the options.
    pair.dst.options.cast.codec = 2;
    mirror(true);
}

// ALAC without mirroring plays through ALSA "default" into a PulseAudio of
// the test's own; the sender's tones (440 Hz left, 660 Hz right) come out.
TEST_F(AirplayEndToEnd, AlacSineSoundsInTheNullSink) {
    velvane::testing::PulseSink sink(temp.path() / "pulse");
    // The environment has to point to the test's sound server before start(), so that the receiver
    // finds it when it opens its output.
    sink.apply_environment();
    sink.start_recording();
    // Integer division gives 176400 / 352 = 501 packets, just under 4 seconds at 44100 Hz.
    const auto packets = airplay_test::alac_packets(4 * 44100 / 352);
    const auto file = temp.path() / "sine.alac";
    velvane::testing::write_file(file, airplay_test::serialise(packets));
    start();
    Process& peer = sender({"session", "--audio", file.string(), "--pace", "--linger", "1"});
    // The wait goes through the pair so that the facade keeps being polled while the sound plays;
    // wait_for_exit then only fetches the exit status.
    EXPECT_TRUE(pair.wait_until([&] { return !peer.running(); }, "the sender's end"));
    EXPECT_EQ(std::optional<int>(0), peer.wait_for_exit(30s)) << peer.output();
    const auto [left, right] = sink.stop_and_find_tones();
    ASSERT_TRUE(left.has_value() && right.has_value()) << sink.output();
    // Both tolerances are 5 percent of the tone, 22 of 440 and 33 of 660, so swapped channels
    // would fail.
    EXPECT_NEAR(440.0, *left, 22.0);
    EXPECT_NEAR(660.0, *right, 33.0);
}

TEST_F(AirplayEndToEnd, APhotoIsShownFromTheAirPlayFolder) {
    const auto png = velvane::testing::ffmpeg_fixture(
        fixture_dir(), "airplay-e2e-green.png",
        {"-f", "lavfi", "-i", "color=c=0x00FF00:s=320x240", "-frames:v", "1", "-f", "image2"});
    start();
    Process& peer = sender({"photo", "--file", png.string(), "--session-id", std::string(kSession)});
    // Nothing polls the facade during this wait, so the upload has to be answered without it. The
    // resulting events reach the panel in the wait that follows.
    ASSERT_EQ(std::optional<int>(0), peer.wait_for_exit(20s)) << peer.output();
    EXPECT_TRUE(colours_shown(
        [](const QColor& left, const QColor& right) {
            return left.green() > 200 && left.red() < 60 && left.blue() < 60 &&
                   right.green() > 200 && right.red() < 60;
        },
        "the green photo in the panel"));
    save_screenshot("photo.png");
    const std::string url = airplay_status().value("url", "");
    const std::filesystem::path folder = pair.dst.options.directory / "airplay";
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(0u, url.rfind(folder.string(), 0)) << url << " not in " << folder;
    EXPECT_TRUE(std::filesystem::exists(url)) << url;
}

TEST_F(AirplayEndToEnd, PlayFromAQuarterWithTheReverseChannelThenStop) {
    velvane::testing::NginxServer nginx("");
    std::filesystem::copy_file(player_fixture(PlayerFixture::Clip3s), nginx.root() / "clip.mp4");
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/clip.mp4";
    start();
    Process& peer = sender({"reverse", "--session-id", std::string(kSession), "--url", url, "--start", "0.25",
                            "--duration", "40"});
    ASSERT_TRUE(peer.wait_for_line("\"play\"", 20s)) << peer.output();

    bool loaded = false;
    EXPECT_TRUE(pair.wait_until(
        [&] {
            // Both states are looked for in the full history, because loading may already be over
            // when a round looks.
            for (const Json& data : events_of("airplay.changed")) {
                if (data.value("kind", "") != "media") continue;
                if (data.value("state", "") == "loading") loaded = true;
                if (loaded && data.value("state", "") == "playing") return true;
            }
            return false;
        },
        "airplay.changed media loading then playing"));
    // From about a quarter of the 3 s clip on: never back near the start.
    const double first = static_cast<double>(front->player().status().positionMs) / 1000.0;
    // A quarter of 3 seconds is 0.75. The lower bound rules out a start from zero, and the upper
    // one leaves room for the playing time that passed before the position was read.
    EXPECT_GE(first, 0.5) << "the player started at " << first;
    EXPECT_LE(first, 2.5) << "the player started at " << first;

    const auto playback_position = [&] {
        const std::string answer = http_exchange(
            port, std::string("GET /playback-info HTTP/1.1\r\nX-Apple-Session-ID: ") + kSession +
                      "\r\nContent-Length: 0\r\n\r\n");
        // Returns -1 when the key is absent. Otherwise it skips the 19 characters of the key
        // element and the next opening tag, and atof reads up to the closing one: a real element
        // holding 0.9 gives 0.9.
        const auto at = answer.find("<key>position</key>");
        if (at == std::string::npos) return -1.0;
        const auto open = answer.find('>', answer.find('<', at + 19));
        return std::atof(answer.c_str() + open + 1);
    };
    const double early = playback_position();
    EXPECT_GE(early, 0.0);
    // Each round sends a new request, and the position has to pass the first reading, so a frozen
    // value fails when the rounds run out.
    EXPECT_TRUE(pair.wait_until([&] { return playback_position() > early; },
                                "GET /playback-info advances"));
    EXPECT_TRUE(pair.wait_until(
        [&] {
            for (const Json& event : sender_events(peer, "reverse_event")) {
                if (event.value("state", "") == "playing") return true;
            }
            return false;
        },
        "the reverse channel's playing"))
        << peer.output();

    // The stop comes from a connection of the test's own and reaches the sender's session through
    // the shared id. Its effect is then checked on both sides, on the sender's reverse channel and
    // in the program's events.
    const std::string stopped = http_exchange(
        port, std::string("POST /stop HTTP/1.1\r\nX-Apple-Session-ID: ") + kSession +
                  "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(0u, stopped.rfind("HTTP/1.1 200", 0)) << stopped;
    EXPECT_TRUE(pair.wait_until(
        [&] {
            for (const Json& event : sender_events(peer, "reverse_event")) {
                if (event.value("state", "") == "stopped") return true;
            }
            return false;
        },
        "the reverse channel's stopped"))
        << peer.output();
    EXPECT_TRUE(pair.wait_until(
        [&] {
            const auto changes = events_of("airplay.changed");
            // Only the newest change counts, so a stopped that is followed by another state does
            // not pass.
            return !changes.empty() && changes.back().value("state", "") == "stopped";
        },
        "airplay.changed stopped"))
        << airplay_status().dump();
}

}  // namespace
}  // namespace vlui
