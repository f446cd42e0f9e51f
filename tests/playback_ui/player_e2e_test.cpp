// The player end to end: a sending-role facade casts a clip to a
// receiving-role facade over the real control link and media service on
// 127.0.0.1. The receiver plays it with the libmpv player through its "vlp"
// stream and the pinned reader, into a real playback front and player panel
// that a 100 ms poll loop feeds on the test's thread, one guarded event at a
// time, as the main window does. The receiving side has no sound device: the
// player uses libmpv's null audio output.
//
// Under the binary's own Xvfb (the "_xvfb" entry) the run also saves a
// screenshot of the playing panel and one in full screen to
// VL_BUILD_DIR/artefacts/player for a person to look at.
#include "playback_ui/file_playback.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>
#include <mpv/client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "files/file_exchange.hpp"
#include "media/peer_media_url.hpp"
#include "player/mpv_player.hpp"
#include "playback_ui/player_panel.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/playback_ui/playback_test_host.hpp"
#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace vlui {
namespace {

using velvane::Json;
using velvane::testing::FacadePair;
using velvane::testing::FacadeSide;
using velvane::testing::player_fixture;
using velvane::testing::PlayerFixture;
using namespace std::chrono_literals;

class PlayerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        front = std::make_unique<FilePlayback>(host, [this](velvane::FrameSink sink, bool preview) {
            velvane::MpvPlayerHooks hooks;
            hooks.extra_options = {{"ao", "null"}};
            hooks.on_initialized = [this](void* handle) {
                mpv.store(static_cast<mpv_handle*>(handle));
            };
            return velvane::make_mpv_player(std::move(sink), preview, std::move(hooks));
        });
        panel = static_cast<PlayerPanel*>(front->panel());
        host.mount(panel);
        host.show();
        testing::processEvents();

        pair.interval = 100ms;
        pair.rounds = 300;
        pair.dst.options.player = front->sharedPlayer();
        pair.dst.options.cast_frame_ready = front->cast_frame_notification();
        pair.after_poll = [this] { deliver(); };
    }

    // The window's dispatch: each new receiving-side event goes to the front
    // under a guard of its own, then the interface thread runs its queue
    // (frames, timers, painting).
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
        testing::processEvents();
    }

    FacadeSide& src() { return pair.src; }
    FacadeSide& dst() { return pair.dst; }

    // The sender's completion of a command: accepted or not.
    bool accepted(const std::string& request_id) {
        return pair.completion_of(src(), request_id).value("accepted", Json()) == true;
    }

    // Index of the sender's event that completed `request_id`.
    std::size_t completion_index(const std::string& request_id) {
        for (std::size_t i = 0; i < src().events.size(); ++i) {
            const Json& event = src().events[i];
            if (event.at("type") == "control.completed" &&
                event.at("data").at("requestId") == request_id) {
                return i;
            }
        }
        ADD_FAILURE() << "no completion of " << request_id;
        return src().events.size();
    }

    // The first "playback.changed" of `play_id` with `state` that the sender
    // saw at index `from` or later.
    Json report(const std::string& play_id, const std::string& state, std::size_t from = 0) {
        Json found;
        pair.wait_until(
            [&] {
                for (std::size_t i = from; i < src().events.size(); ++i) {
                    const Json& event = src().events[i];
                    if (event.at("type") == "playback.changed" &&
                        event.at("data").at("playId") == play_id &&
                        event.at("data").at("state") == state) {
                        found = event.at("data");
                        return true;
                    }
                }
                return false;
            },
            "a " + state + " report of " + play_id);
        return found;
    }

    // The states the sender was told for `play_id`, repeats folded.
    std::vector<std::string> states_of(const std::string& play_id) const {
        std::vector<std::string> states;
        for (const Json& event : pair.src.events) {
            if (event.at("type") != "playback.changed" || event.at("data").at("playId") != play_id)
                continue;
            const std::string state = event.at("data").at("state").get<std::string>();
            if (states.empty() || states.back() != state) states.push_back(state);
        }
        return states;
    }

    // Casts the split clip and waits until the sender hears it play.
    std::string cast_clip() {
        std::string play_id;
        const auto request = src().app->cast_media(
            velvane::TransferSource{clip, "video/x-matroska", false}, 5000, &play_id);
        EXPECT_TRUE(accepted(request)) << "LOAD";
        report(play_id, "playing");
        return play_id;
    }

    std::string player_path() {
        mpv_handle* handle = mpv.load();
        if (handle == nullptr) return {};
        char* path = mpv_get_property_string(handle, "path");
        const std::string text = path != nullptr ? path : "";
        mpv_free(path);
        return text;
    }

    std::string selected_track() {
        for (const auto& track : front->player().audio_tracks()) {
            if (track.selected) return track.id;
        }
        return {};
    }

    // The LOAD the receiver was sent for `play_id`, as its poll reported it.
    Json load_payload(const std::string& play_id) const {
        for (const Json& event : pair.dst.events) {
            if (event.at("type") != "transport.message") continue;
            const Json& body = event.at("data").at("body");
            if (body.value("kind", "") != "command") continue;
            const Json& packet = body.at("packet");
            if (packet.at("type") == "LOAD" && packet.at("payload").at("playId") == play_id) {
                return packet.at("payload");
            }
        }
        return Json();
    }

    // Waits until the front holds a picture of the split clip: red on the
    // left, blue on the right (an earlier item's last picture stays until
    // the new item's first frame).
    bool split_picture_shown() {
        return pair.wait_until(
            [&] {
                const QImage& image = front->displayImage();
                if (image.isNull() || !panel->isVisible()) return false;
                const QColor left = image.pixelColor(image.width() / 4, image.height() / 2);
                const QColor right = image.pixelColor(3 * image.width() / 4, image.height() / 2);
                return left.red() > 200 && left.blue() < 60 && right.blue() > 200 &&
                       right.red() < 60;
            },
            "the split picture in the panel");
    }

    void save_screenshots() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
        const std::filesystem::path dir =
            std::filesystem::path(std::getenv("VL_BUILD_DIR")) / "artefacts" / "player";
        std::filesystem::create_directories(dir);
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        const QPixmap playing = screen->grabWindow(host.winId());
        EXPECT_FALSE(playing.isNull());
        EXPECT_TRUE(playing.save(QString::fromStdString((dir / "playing.png").string())));

        panel->setDisplayMode(PlayerPanel::FullScreen);
        ASSERT_TRUE(panel->isWindow());
        ASSERT_TRUE(panel->isFullScreen());
        // The X server has no window manager to give a full-screen window
        // the whole screen; the test does what one would.
        panel->setGeometry(screen->geometry());
        pair.wait_until(
            [&] {
                return panel->windowHandle() != nullptr && panel->windowHandle()->isExposed() &&
                       panel->geometry() == screen->geometry();
            },
            "the panel in full screen");
        // A few rounds for the player to render at the new size.
        for (int i = 0; i < 5; ++i) {
            pair.poll_all();
            std::this_thread::sleep_for(pair.interval);
        }
        const QPixmap full = screen->grabWindow(0);
        EXPECT_FALSE(full.isNull());
        EXPECT_TRUE(full.save(QString::fromStdString((dir / "fullscreen.png").string())));
        panel->setDisplayMode(PlayerPanel::Normal);
        testing::processEvents();
        EXPECT_EQ(panel->window(), &host);
    }

    testing::TestPlaybackHost host;
    std::unique_ptr<FilePlayback> front;
    PlayerPanel* panel = nullptr;
    std::atomic<mpv_handle*> mpv{nullptr};
    velvane::testing::TempDir temp;
    FacadePair pair{temp.path()};
    std::size_t handed = 0;
    std::vector<std::string> refused_events;
    const std::filesystem::path clip = player_fixture(PlayerFixture::SplitTwoTracks);
};

TEST_F(PlayerEndToEnd, SenderDrivesTheReceiversPlayer) {
    const auto stream_clip = player_fixture(PlayerFixture::Clip3s);
    const auto http_port = velvane::testing::free_tcp_port();
    velvane::testing::Process http(
        velvane::testing::loopback_http_server(stream_clip.parent_path(), http_port));
    ASSERT_TRUE(http.wait_for_port("127.0.0.1", http_port));

    pair.start_both();
    const auto link = pair.pair();
    ASSERT_FALSE(link.src.is_null() || link.dst.is_null());

    // The cast: accepted, "loading" then "playing", read through "vlp://1".
    const std::string first = cast_clip();
    ASSERT_EQ(first.size(), 32u);
    const auto states = states_of(first);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], "loading");
    EXPECT_EQ(states[1], "playing");
    EXPECT_EQ(player_path(), "vlp://1");
    const std::string media_id = report(first, "playing").at("mediaId").get<std::string>();
    EXPECT_EQ(front->playId(), first);

    // The panel: red left, blue right, top-aligned in Normal mode, black below.
    ASSERT_TRUE(split_picture_shown());
    ASSERT_EQ(panel->displayMode(), PlayerPanel::Normal);
    panel->resize(640, 480);
    const QImage shot = panel->grab().toImage();
    EXPECT_EQ(panel->fittedRect(front->displayImage().size()), QRect(0, 0, 640, 360));
    EXPECT_GT(shot.pixelColor(160, 200).red(), 200);
    EXPECT_LT(shot.pixelColor(160, 200).blue(), 60);
    EXPECT_GT(shot.pixelColor(480, 200).blue(), 200);
    EXPECT_LT(shot.pixelColor(480, 200).red(), 60);
    EXPECT_LT(qGray(shot.pixel(160, 390)), 10);
    EXPECT_LT(qGray(shot.pixel(480, 390)), 10);

    // The transport commands, each acknowledged and reported.
    const auto pause = src().app->control("PAUSE", Json::object());
    EXPECT_TRUE(accepted(pause));
    const Json paused = report(first, "paused", completion_index(pause));
    ASSERT_FALSE(paused.is_null());
    EXPECT_NEAR(paused.at("durationMs").get<double>(), 10000.0, 300.0);
    EXPECT_EQ(front->state(), "paused");

    const auto seek = src().app->control("SEEK", Json{{"positionMs", 2000}});
    EXPECT_TRUE(accepted(seek));
    const auto play = src().app->control("PLAY", Json::object());
    EXPECT_TRUE(accepted(play));
    const Json resumed = report(first, "playing", completion_index(play));
    ASSERT_FALSE(resumed.is_null());
    EXPECT_GE(resumed.at("positionMs").get<std::int64_t>(), 2000);
    EXPECT_LE(resumed.at("positionMs"), resumed.at("durationMs"));

    const auto volume = src().app->control("SET_VOLUME", Json{{"volume", 0.5}});
    EXPECT_TRUE(accepted(volume));
    const std::size_t after_volume = completion_index(volume);
    pair.wait_until(
        [&] {
            for (std::size_t i = after_volume; i < src().events.size(); ++i) {
                const Json& event = src().events[i];
                if (event.at("type") == "playback.changed" &&
                    event.at("data").at("volume") == 0.5) {
                    return true;
                }
            }
            return false;
        },
        "a report of volume 0.5");
    EXPECT_EQ(front->player().status().volume, 0.5);

    EXPECT_EQ(selected_track(), "0:1");
    const auto track =
        src().app->control("SET_AUDIO_TRACK", Json{{"mediaId", media_id}, {"trackId", "0:2"}});
    EXPECT_TRUE(accepted(track));
    pair.wait_until([&] { return selected_track() == "0:2"; }, "track 2 selected");
    const auto other = src().app->control("SET_AUDIO_TRACK",
                                          Json{{"mediaId", media_id + "0"}, {"trackId", "0:1"}});
    EXPECT_FALSE(accepted(other));
    EXPECT_EQ(selected_track(), "0:2");

    const auto stop = src().app->control("STOP", Json::object());
    EXPECT_TRUE(accepted(stop));
    report(first, "stopped", completion_index(stop));
    EXPECT_EQ(front->player().status().state, "stopped");

    // Refused loads, each sent while a cast plays: refused, and the player
    // is left stopped. A URL on another host fails the peer URL check.
    const std::string second = cast_clip();
    const Json sent = load_payload(second);
    ASSERT_TRUE(sent.is_object());
    const std::string url = sent.at("url").get<std::string>();
    const std::string host_part = "https://127.0.0.1:";
    ASSERT_EQ(url.rfind(host_part, 0), 0u) << url;
    const std::string elsewhere = "https://127.0.0.2:" + url.substr(host_part.size());
    try {
        velvane::validate_peer_media_url(elsewhere, link.dst.at("remoteHost").get<std::string>());
        ADD_FAILURE() << "another host passed the peer URL check";
    } catch (const velvane::Error& error) {
        EXPECT_EQ(error.code(), "INVALID_URL");
    }
    struct Refused {
        const char* playId;
        const char* mimeType;
        std::string url;
    };
    const std::vector<Refused> refused = {
        {"refused-text", "text/plain", url},
        {"refused-host", "video/x-matroska", elsewhere},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.playId);
        const auto load = src().app->control("LOAD", Json{{"mediaId", sent.at("mediaId")},
                                                          {"playId", row.playId},
                                                          {"url", row.url},
                                                          {"mimeType", row.mimeType},
                                                          {"name", "refused"}});
        EXPECT_FALSE(accepted(load));
        EXPECT_EQ(front->player().status().state, "stopped");
        EXPECT_TRUE(states_of(row.playId).empty());
    }

    // An external stream from an http server on loopback plays to its end.
    const std::string stream_url =
        "http://127.0.0.1:" + std::to_string(http_port) + "/" + stream_clip.filename().string();
    const auto open =
        src().app->control("OPEN_STREAM", Json{{"playId", "stream-1"}, {"url", stream_url}});
    EXPECT_TRUE(accepted(open));
    const Json ended = report("stream-1", "ended");
    ASSERT_FALSE(ended.is_null());
    EXPECT_EQ(states_of("stream-1"), (std::vector<std::string>{"loading", "playing", "ended"}));
    EXPECT_EQ(ended.at("positionMs"), ended.at("durationMs"));
    EXPECT_NEAR(ended.at("durationMs").get<double>(), 3000.0, 200.0);

    // A cast that plays when the sender closes: the front resets and the
    // player stops.
    const std::string third = cast_clip();
    ASSERT_TRUE(split_picture_shown());
    save_screenshots();
    EXPECT_EQ(front->playId(), third);
    EXPECT_EQ(front->player().status().state, "playing");
    const std::size_t seen = dst().events.size();
    src().destroy();
    pair.wait_until([&] { return dst().saw("transport.disconnected", seen); },
                    "the receiver saw the link close");
    pair.wait_until([&] { return front->player().status().state == "stopped"; },
                    "the player stopped");
    EXPECT_TRUE(front->playId().empty());
    EXPECT_TRUE(front->sessionKey().empty());
    EXPECT_EQ(front->state(), "stopped");
    EXPECT_TRUE(front->title().isEmpty());

    EXPECT_TRUE(refused_events.empty()) << refused_events.front();
}

// Remote-storage items: the sender names a clip on a WebDAV or SMB server,
// the receiver's player reads it from there through the storage route.
TEST_F(PlayerEndToEnd, RemoteStorageItemsPlayFromWebDavAndSmb) {
    VL_REQUIRE_ROOT();
    velvane::testing::StorageServersOptions options;
    options.servers = {velvane::testing::StorageServer::apache_webdav,
                       velvane::testing::StorageServer::samba};
    velvane::testing::StorageServers servers(options);
    const auto source = player_fixture(PlayerFixture::Clip3s);
    std::filesystem::copy_file(source, servers.data() / "clip.mp4");
    std::filesystem::permissions(servers.data() / "clip.mp4", std::filesystem::perms(0644));
    const auto size = std::filesystem::file_size(source);
    ::setenv("SSL_CERT_FILE", servers.ca_file().c_str(), 1);

    pair.start_both();
    const auto link = pair.pair();
    ASSERT_FALSE(link.src.is_null() || link.dst.is_null());

    // The play id of the first report of `state` after event `from` of
    // the sender.
    const auto next_play = [&](const std::string& state, std::size_t from) {
        std::string play_id;
        pair.wait_until(
            [&] {
                for (std::size_t i = from; i < src().events.size(); ++i) {
                    const Json& event = src().events[i];
                    if (event.at("type") == "playback.changed" && event.at("data").at("state") == state) {
                        play_id = event.at("data").at("playId").get<std::string>();
                        return true;
                    }
                }
                return false;
            },
            "a " + state + " report");
        return play_id;
    };
    const auto files = [&](std::uint64_t listed) {
        return Json::array({Json{{"path", "/clip.mp4"}, {"name", "clip.mp4"}, {"size", listed},
                                 {"mimeType", "video/mp4"}}});
    };

    for (const auto access : {velvane::testing::StorageAccess::apache_webdav,
                              velvane::testing::StorageAccess::smb}) {
        SCOPED_TRACE(servers.endpoint(access).at("protocol").get<std::string>());
        const std::size_t from = src().events.size();
        const Json batch =
            src().app->storage("castRemote", Json{{"config", servers.endpoint(access)}, {"files", files(size)}});
        const std::string play_id = next_play("playing", from);
        ASSERT_EQ(play_id.size(), 32u);
        EXPECT_EQ(player_path().rfind("vlp://", 0), 0u) << player_path();
        const Json playing = report(play_id, "playing");
        EXPECT_NEAR(playing.at("durationMs").get<double>(), 3000.0, 300.0);

        const auto seek = src().app->control("SEEK", Json{{"positionMs", 1500}});
        EXPECT_TRUE(accepted(seek));
        const auto play = src().app->control("PLAY", Json::object());
        EXPECT_TRUE(accepted(play));
        const Json resumed = report(play_id, "playing", completion_index(play));
        ASSERT_FALSE(resumed.is_null());
        EXPECT_GE(resumed.at("positionMs").get<std::int64_t>(), 1400);
        pair.wait_for(src(), "storage.batch", [&](const Json& data) {
            return data.at("batchId") == batch.at("batchId") && data.at("state") == "complete";
        });
    }

    // The listed size no longer matches the file: the reader refuses it and
    // the player reports an error; nothing crashes.
    const std::size_t from = src().events.size();
    const Json batch = src().app->storage(
        "castRemote", Json{{"config", servers.endpoint(velvane::testing::StorageAccess::smb)},
                           {"files", files(size + 1)}});
    EXPECT_EQ(next_play("error", from).size(), 32u);
    pair.wait_for(src(), "storage.batch", [&](const Json& data) {
        return data.at("batchId") == batch.at("batchId") && data.at("state") == "failed";
    });
    EXPECT_TRUE(refused_events.empty()) << refused_events.front();
    ::unsetenv("SSL_CERT_FILE");
}

// A film-like bit rate from an FTPS server: a 20 Mbit/s clip, made by ffmpeg
// here, plays through the storage route to its end without the player ever
// waiting for its cache after it started, and a seek in it resumes there.
// (Each 256 KiB the player read used to cost a new FTPS login and two TLS
// handshakes, about 2.4 Mbit/s.)
TEST_F(PlayerEndToEnd, RemoteStorageFtpsClipAtTwentyMegabitsPlaysWithoutStalling) {
    VL_REQUIRE_ROOT();
    velvane::testing::StorageServersOptions options;
    options.servers = {velvane::testing::StorageServer::proftpd};
    velvane::testing::StorageServers servers(options);
    const auto clip = servers.data() / "film.ts";
    constexpr int kSeconds = 8;
    const auto made = velvane::testing::run_command(
        {"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
         "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(kSeconds) + ",noise=alls=30:allf=t",
         "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "20M", "-minrate", "20M", "-maxrate", "20M",
         "-bufsize", "4M", "-x264-params", "nal-hrd=cbr", "-pix_fmt", "yuv420p", "-f", "mpegts",
         clip.string()});
    ASSERT_EQ(made.status, 0) << made.output;
    std::filesystem::permissions(clip, std::filesystem::perms(0644));
    const auto size = std::filesystem::file_size(clip);
    // At least 18 Mbit/s on average (the muxer adds a little on top).
    ASSERT_GE(size * 8, 18'000'000ull * kSeconds) << size;
    ::setenv("SSL_CERT_FILE", servers.ca_file().c_str(), 1);

    pair.start_both();
    const auto link = pair.pair();
    ASSERT_FALSE(link.src.is_null() || link.dst.is_null());

    const Json files = Json::array({Json{{"path", "/film.ts"}, {"name", "film.ts"}, {"size", size},
                                         {"mimeType", "video/mp2t"}}});
    const std::size_t from = src().events.size();
    const Json batch = src().app->storage(
        "castRemote",
        Json{{"config", servers.endpoint(velvane::testing::StorageAccess::ftps_explicit)}, {"files", files}});
    std::string play_id;
    pair.wait_until(
        [&] {
            for (std::size_t i = from; i < src().events.size(); ++i) {
                const Json& event = src().events[i];
                if (event.at("type") == "playback.changed" && event.at("data").at("state") == "playing") {
                    play_id = event.at("data").at("playId").get<std::string>();
                    return true;
                }
            }
            return false;
        },
        "the FTPS clip playing");
    ASSERT_EQ(play_id.size(), 32u);

    // The player's own view: once playing, it never pauses to fill its cache.
    int stalls = 0;
    const auto watch_cache = [&] {
        mpv_handle* handle = mpv.load();
        int waiting = 0;
        if (handle != nullptr &&
            mpv_get_property(handle, "paused-for-cache", MPV_FORMAT_FLAG, &waiting) >= 0 && waiting != 0) {
            ++stalls;
        }
    };

    // A seek forward into the middle, then on to the end.
    pair.wait_until(
        [&] {
            watch_cache();
            return front->player().status().positionMs >= 1000;
        },
        "a second played");
    const std::size_t before_seek = src().events.size();
    const auto seek = src().app->control("SEEK", Json{{"positionMs", kSeconds * 1000 / 2}});
    EXPECT_TRUE(accepted(seek));
    const auto play = src().app->control("PLAY", Json::object());
    EXPECT_TRUE(accepted(play));
    const auto told = [&] {
        std::string text;
        for (const Json& event : src().events) {
            if (event.at("type") == "playback.changed") text += event.at("data").dump() + "\n";
        }
        return text;
    };
    // The player reports the new position as it plays on from there.
    bool resumed = false;
    pair.wait_until(
        [&] {
            watch_cache();
            for (std::size_t i = before_seek; i < src().events.size(); ++i) {
                const Json& event = src().events[i];
                if (event.at("type") == "playback.changed" && event.at("data").at("playId") == play_id &&
                    event.at("data").at("state") == "playing" &&
                    event.at("data").at("positionMs").get<std::int64_t>() >= kSeconds * 1000 / 2 - 100) {
                    resumed = true;
                }
            }
            return resumed;
        },
        "playing on after the seek");
    ASSERT_TRUE(resumed) << told();
    pair.wait_until(
        [&] {
            watch_cache();
            for (const Json& event : src().events) {
                if (event.at("type") == "playback.changed" && event.at("data").at("playId") == play_id &&
                    event.at("data").at("state") == "ended") {
                    return true;
                }
            }
            return false;
        },
        "the FTPS clip's end");
    const Json ended = report(play_id, "ended");
    EXPECT_NEAR(ended.at("positionMs").get<double>(), kSeconds * 1000.0, 500.0);
    EXPECT_EQ(stalls, 0) << "the player waited for its cache";
    const auto states = states_of(play_id);
    const auto playing = std::find(states.begin(), states.end(), "playing");
    ASSERT_NE(playing, states.end());
    EXPECT_EQ(std::find(playing, states.end(), "loading"), states.end()) << "loading after playing";
    pair.wait_for(src(), "storage.batch", [&](const Json& data) {
        return data.at("batchId") == batch.at("batchId") && data.at("state") == "complete";
    });
    EXPECT_TRUE(refused_events.empty()) << refused_events.front();
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vlui
