// The playback front in the sending role, over two facades of our own: the
// sending side drives a real front (with the real libmpv player as its muted
// preview) and the receiving side plays what it is sent with a real libmpv
// player, over the real control link and media service on 127.0.0.1. A poll
// loop on the test's thread hands each of the sender's events to the front,
// as the main window does. Neither player has a sound device (libmpv's null
// audio output).
//
// The capture back-end is not part of this program: its cast status comes
// in as "cast.changed" events the test writes.
#include "playback_ui/file_playback.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/capture_indicator.hpp"
#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "player/mpv_player.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/playback_ui/playback_test_host.hpp"
#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"

namespace vlui {
namespace {

using velvane::Json;
using velvane::testing::FacadePair;
using velvane::testing::FacadeSide;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Three short items: two one-second clips and a still image.
struct Queue {
    QStringList files;
    std::vector<std::string> mimes;  // the MIME type each is cast with
};

Queue makeQueue(const fs::path& dir) {
    using velvane::testing::ffmpeg_fixture;
    const fs::path a = ffmpeg_fixture(
        dir, "first.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "1", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", "-f", "mp4"});
    const fs::path b = ffmpeg_fixture(
        dir, "second.mkv",
        {"-f", "lavfi", "-i", "color=c=red:size=320x240:rate=25", "-t", "1", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", "-f", "matroska"});
    const fs::path c = ffmpeg_fixture(
        dir, "third.png",
        {"-f", "lavfi", "-i", "color=c=blue:size=320x240", "-frames:v", "1", "-c:v", "png",
         "-f", "image2", "-update", "1"});
    Queue queue;
    for (const fs::path& p : {a, b, c}) queue.files << QString::fromStdString(p.string());
    queue.mimes = {"video/mp4", "video/x-matroska", "image/png"};
    return queue;
}

class SendingFront : public ::testing::Test {
protected:
    // `receiverPlays` false: the receiving side has no player, so it refuses
    // every item it is sent.
    // `recording` set: the front's preview is that double instead of libmpv.
    void build(bool receiverPlays, std::shared_ptr<testing::RecordingPlayer> recording = nullptr) {
        host.sending = true;
        front = std::make_unique<FilePlayback>(host, [this, recording](velvane::FrameSink sink,
                                                                       bool preview) {
            previewFlag = preview;
            if (recording) return std::shared_ptr<velvane::Player>(recording);
            velvane::MpvPlayerHooks hooks;
            hooks.extra_options = {{"ao", "null"}};
            hooks.command_filter = [this](const std::vector<std::string>& args) {
                if (!args.empty() && args.front() == "seek") ++previewSeeks;
                return 0;
            };
            return velvane::make_mpv_player(std::move(sink), preview, std::move(hooks));
        });
        auto* made = front->panel();
        host.mount(made);
        host.show();
        testing::processEvents();

        if (receiverPlays) {
            velvane::MpvPlayerHooks hooks;
            hooks.extra_options = {{"ao", "null"}};
            receiver = velvane::make_mpv_player(
                [](const unsigned char*, int, int, int, int) {}, false, std::move(hooks));
            pair.dst.options.player = receiver;
        }
        pair.interval = 50ms;
        pair.rounds = 600;
        pair.after_poll = [this] { deliver(); };
        pair.start_both();
        host.facade = pair.src.app.get();
        const auto link = pair.pair();
        ASSERT_FALSE(link.src.is_null() || link.dst.is_null());
        sessionId = link.src.at("sessionId").get<std::string>();
    }

    void TearDown() override {
        front.reset();
        pair.src.destroy();
        pair.dst.destroy();
        EXPECT_TRUE(refused.empty()) << refused.front();
    }

    // The window's dispatch: each new sending-side event to the front.
    void deliver() {
        for (; handed < pair.src.events.size(); ++handed) {
            const Json& event = pair.src.events[handed];
            const std::string type = event.at("type").get<std::string>();
            try {
                front->handle(type, event.at("data"));
            } catch (const std::exception& error) {
                refused.push_back(type + ": " + error.what());
            }
        }
        testing::processEvents();
    }

    void setting(const char* key, const QVariant& value) {
        host.settings().setValue(QLatin1StringView(key), value);
    }

    // The commands the receiver was sent, from index `from` on.
    std::vector<Json> commands(std::size_t from = 0) const {
        std::vector<Json> packets;
        for (std::size_t i = from; i < pair.dst.events.size(); ++i) {
            const Json& event = pair.dst.events[i];
            if (event.at("type") != "transport.message") continue;
            const Json& body = event.at("data").at("body");
            if (body.value("kind", "") == "command") packets.push_back(body.at("packet"));
        }
        return packets;
    }
    // The commands as "LOAD video/mp4", "STOP", "PLAY", ...
    std::vector<std::string> sent(std::size_t from = 0) const {
        std::vector<std::string> names;
        for (const Json& packet : commands(from)) {
            std::string name = packet.at("type").get<std::string>();
            if (name == "LOAD") name += " " + packet.at("payload").at("mimeType").get<std::string>();
            names.push_back(name);
        }
        return names;
    }

    std::string selectedTrack(velvane::Player& player) {
        for (const auto& track : player.audio_tracks()) {
            if (track.selected) return track.id;
        }
        return {};
    }

    velvane::PlayerStatus preview() { return front->player().status(); }

    testing::TestPlaybackHost host;
    std::unique_ptr<FilePlayback> front;
    std::shared_ptr<velvane::Player> receiver;
    std::atomic<int> previewSeeks{0};
    bool previewFlag = false;
    velvane::testing::TempDir temp;
    FacadePair pair{temp.path()};
    std::string sessionId;
    std::size_t handed = 0;
    std::vector<std::string> refused;
};

TEST_F(SendingFront, QueueModes) {
    build(true);
    ASSERT_TRUE(previewFlag);
    EXPECT_EQ(preview().volume, 0.0);
    const Queue queue = makeQueue(temp.path() / "media");
    setting(settings::playbackImageSeconds, 1);

    const std::string a = "LOAD " + queue.mimes[0];
    const std::string b = "LOAD " + queue.mimes[1];
    const std::string c = "LOAD " + queue.mimes[2];
    struct Row {
        const char* mode;
        int start;
        std::vector<std::uint32_t> draws;  // the shuffle's numbers
        std::vector<std::string> expected;  // commands the receiver gets
        bool endsByItself;                  // STOP after the last item
    };
    const std::vector<Row> rows = {
        {"order", 0, {}, {a, b, c, "STOP"}, true},
        {"loop", 2, {}, {c, a, b}, false},
        {"repeat", 1, {}, {b, b, b}, false},
        // From index 1 the remaining order is {0, 2}: 0xC0000000 picks its
        // second entry (2), then 0 picks the only one left (0).
        {"shuffle", 1, {0xC0000000u, 0u}, {b, c, a, "STOP"}, true},
        // Unknown modes play in order; names are case-sensitive.
        {"Shuffle", 1, {}, {b, c, "STOP"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        setting(settings::playbackMode, QString::fromLatin1(row.mode));
        auto draws = std::make_shared<std::deque<std::uint32_t>>(row.draws.begin(), row.draws.end());
        front->setRandomSource([draws] {
            if (draws->empty()) {
                ADD_FAILURE() << "the shuffle drew more numbers than it needed";
                return std::uint32_t{0};
            }
            const std::uint32_t next = draws->front();
            draws->pop_front();
            return next;
        });
        const std::size_t from = pair.dst.events.size();
        QSignalSpy queueSignals(front.get(), &FilePlayback::queueChanged);
        front->playQueueItem(queue.files, row.start);
        EXPECT_EQ(front->queue(), queue.files);
        EXPECT_EQ(front->queueIndex(), row.start);
        EXPECT_EQ(front->state(), "loading");
        EXPECT_EQ(front->sessionKey(), sessionId);
        EXPECT_FALSE(front->pendingRequestId().empty());
        EXPECT_EQ(front->title(), QFileInfo(queue.files[row.start]).fileName());
        EXPECT_EQ(queueSignals.count(), 1);

        ASSERT_TRUE(pair.wait_until([&] { return sent(from).size() >= row.expected.size(); },
                                    "the queue's commands"));
        if (row.endsByItself) {
            EXPECT_EQ(sent(from), row.expected);
            EXPECT_EQ(front->state(), "ended");
            EXPECT_EQ(front->positionMs(), front->durationMs());
            EXPECT_TRUE(front->pendingRequestId().empty());
            EXPECT_TRUE(draws->empty());
            // The last item's PLAY runs the queue again from its index.
            const std::size_t again = pair.dst.events.size();
            const int last = front->queueIndex();
            front->control("PLAY", Json::object());
            EXPECT_EQ(front->state(), "loading");
            EXPECT_EQ(front->queueIndex(), last);
            ASSERT_TRUE(pair.wait_until([&] { return !sent(again).empty(); }, "the replay"));
            EXPECT_EQ(sent(again).front(), "LOAD " + queue.mimes[last]);
        } else {
            const auto got = sent(from);
            EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + row.expected.size()),
                      row.expected);
        }
        // stop: STOP to the receiver when something still plays, then reset.
        const std::size_t before = pair.dst.events.size();
        const bool playing = front->state() != "stopped" && front->state() != "ended";
        front->stop();
        EXPECT_TRUE(front->playId().empty());
        EXPECT_TRUE(front->queue().isEmpty());
        EXPECT_FALSE(front->previewLoaded());
        EXPECT_EQ(front->state(), "stopped");
        if (playing) {
            ASSERT_TRUE(pair.wait_until([&] { return !sent(before).empty(); }, "the STOP"));
            EXPECT_EQ(sent(before).back(), "STOP");
        }
        // Let the receiver settle before the next row.
        for (int i = 0; i < 10; ++i) {
            pair.poll_all();
            std::this_thread::sleep_for(pair.interval);
        }
    }
}

// A shorter queue replacing a longer one in shuffle mode: the remaining
// order holds only indices of the new queue, so nothing beyond it is drawn.
TEST_F(SendingFront, ShuffleOverAShorterQueue) {
    build(true);
    const Queue queue = makeQueue(temp.path() / "media");
    setting(settings::playbackImageSeconds, 1);
    setting(settings::playbackMode, QStringLiteral("shuffle"));
    int draws = 0;
    front->setRandomSource([&draws] {
        ++draws;
        return std::uint32_t{0xFFFFFFFFu};
    });
    const std::size_t from = pair.dst.events.size();
    front->playQueueItem(queue.files, 1);
    EXPECT_EQ(front->remainingOrder(), (QList<int>{0, 2}));
    front->playQueueItem(QStringList{queue.files[0]}, 0);
    EXPECT_TRUE(front->remainingOrder().isEmpty());
    ASSERT_TRUE(pair.wait_until([&] { return sent(from).size() >= 3; }, "the commands"));
    EXPECT_EQ(sent(from), (std::vector<std::string>{"LOAD " + queue.mimes[1],
                                                    "LOAD " + queue.mimes[0], "STOP"}));
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(front->state(), "ended");
}

TEST_F(SendingFront, PreviewFollowsTheReceiver) {
    build(true);
    const fs::path clip = velvane::testing::player_fixture(velvane::testing::PlayerFixture::SplitTwoTracks);
    const QStringList files{QString::fromStdString(clip.string())};
    front->playQueueItem(files, 0);
    EXPECT_EQ(front->mimeType(), "video/x-matroska");

    // The first "playing" report loads the preview, muted.
    ASSERT_TRUE(pair.wait_until([&] { return front->previewLoaded(); }, "the preview"));
    EXPECT_EQ(preview().playId, front->playId());
    EXPECT_EQ(preview().volume, 0.0);
    ASSERT_TRUE(pair.wait_until([&] { return preview().state == "playing"; }, "preview playing"));

    // PAUSE on the receiver pauses the preview.
    front->control("PAUSE", Json::object());
    ASSERT_TRUE(pair.wait_until(
        [&] { return front->state() == "paused" && preview().state == "paused"; },
        "the preview paused"));
    EXPECT_EQ(receiver->status().state, "paused");

    // A seek on the receiver within 1.2 s leaves the preview where it is; a
    // larger one moves it to the receiver's position.
    for (int i = 0; i < 6; ++i) {
        pair.poll_all();
        std::this_thread::sleep_for(pair.interval);
    }
    const auto local = static_cast<std::int64_t>(preview().positionMs);
    const int seeks = previewSeeks.load();
    struct Step {
        std::int64_t offset;
        bool resync;
    };
    for (const Step step : {Step{1000, false}, Step{-1000, false}, Step{3000, true}}) {
        SCOPED_TRACE(step.offset);
        const std::int64_t target = std::max<std::int64_t>(local + step.offset, 0);
        pair.src.app->control("SEEK", Json{{"positionMs", target}});
        ASSERT_TRUE(pair.wait_until([&] { return std::llabs(front->positionMs() - target) < 100; },
                                    "the receiver's report of the seek"));
        for (int i = 0; i < 6; ++i) {
            pair.poll_all();
            std::this_thread::sleep_for(pair.interval);
        }
        if (step.resync) {
            ASSERT_TRUE(pair.wait_until(
                [&] {
                    return std::llabs(static_cast<std::int64_t>(preview().positionMs) - target) <
                           100;
                },
                "the preview at the receiver's position"));
            EXPECT_EQ(previewSeeks.load(), seeks + 1);
        } else {
            EXPECT_EQ(previewSeeks.load(), seeks);
            EXPECT_LT(std::llabs(static_cast<std::int64_t>(preview().positionMs) - local), 100);
        }
        EXPECT_EQ(preview().state, "paused");
    }

    // PLAY resumes both.
    front->control("PLAY", Json::object());
    ASSERT_TRUE(pair.wait_until(
        [&] { return front->state() == "playing" && preview().state == "playing"; },
        "both playing"));

    // SET_AUDIO_TRACK switches the preview first, then the receiver.
    ASSERT_EQ(selectedTrack(front->player()), "0:1");
    ASSERT_EQ(selectedTrack(*receiver), "0:1");
    const std::string mediaId = preview().mediaId;
    front->control("SET_AUDIO_TRACK", Json{{"mediaId", mediaId}, {"trackId", "0:2"}});
    EXPECT_EQ(selectedTrack(front->player()), "0:2");
    EXPECT_EQ(selectedTrack(*receiver), "0:1");  // not polled yet
    ASSERT_TRUE(pair.wait_until([&] { return selectedTrack(*receiver) == "0:2"; },
                                "the receiver on track 2"));
    // A track the preview refuses is not sent on.
    const std::size_t before = pair.dst.events.size();
    host.toasts.clear();
    front->control("SET_AUDIO_TRACK", Json{{"mediaId", mediaId}, {"trackId", "0:9"}});
    EXPECT_EQ(host.toasts, QStringList{localized("audio_track_failed")});
    for (int i = 0; i < 6; ++i) {
        pair.poll_all();
        std::this_thread::sleep_for(pair.interval);
    }
    EXPECT_TRUE(sent(before).empty());
    EXPECT_EQ(selectedTrack(*receiver), "0:2");

    // SEEK from the panel: SEEK then PLAY.
    const std::size_t seekFrom = pair.dst.events.size();
    front->control("SEEK", Json{{"positionMs", 1000}});
    ASSERT_TRUE(pair.wait_until([&] { return sent(seekFrom).size() >= 2; }, "SEEK and PLAY"));
    EXPECT_EQ(sent(seekFrom), (std::vector<std::string>{"SEEK", "PLAY"}));

    // The receiver stops the item: the preview stops too.
    pair.src.app->control("STOP", Json::object());
    ASSERT_TRUE(pair.wait_until([&] { return front->state() == "stopped"; }, "stopped"));
    EXPECT_FALSE(front->previewLoaded());
    EXPECT_EQ(preview().state, "stopped");
}

// A preview whose position lags behind its own seek (as a player still
// seeking may report) is not seeked again on every report that agrees with
// the seek under way; a report that disagrees still moves it.
TEST_F(SendingFront, PreviewSeekSettles) {
    auto recording = std::make_shared<testing::RecordingPlayer>();
    build(true, recording);
    const fs::path clip =
        velvane::testing::player_fixture(velvane::testing::PlayerFixture::SplitTwoTracks);
    front->playQueueItem(QStringList{QString::fromStdString(clip.string())}, 0);
    ASSERT_TRUE(pair.wait_until([&] { return front->previewLoaded(); }, "the preview"));
    ASSERT_TRUE(recording->called("load " + front->playId()));
    recording->current.state = "playing";
    recording->current.playId = front->playId();
    recording->current.positionMs = 0;

    const auto seeks = [&] {
        return std::count_if(recording->calls.begin(), recording->calls.end(),
                             [](const std::string& call) { return call.rfind("seek ", 0) == 0; });
    };
    Json report{{"sessionId", sessionId},   {"playId", front->playId()}, {"mediaId", "m"},
                {"state", "playing"},      {"positionMs", 0},           {"durationMs", 10000},
                {"volume", 1.0}};
    const auto reported = [&](std::int64_t positionMs) {
        report["positionMs"] = positionMs;
        front->handle("playback.changed", report);
    };
    recording->calls.clear();
    reported(6000);
    EXPECT_EQ(seeks(), 1);
    EXPECT_TRUE(recording->called("seek 6000"));
    // The preview still says 0: these agree with the seek under way.
    reported(6100);
    reported(6250);
    EXPECT_EQ(seeks(), 1);
    // The receiver jumps back: follow it.
    reported(2000);
    EXPECT_EQ(seeks(), 2);
    EXPECT_TRUE(recording->called("seek 2000"));
    // A preview still lagging after the settling time is seeked again.
    std::this_thread::sleep_for(1600ms);
    reported(3600);
    EXPECT_EQ(seeks(), 3);
    // Extreme positions from the peer: one seek each, no overflow.
    reported(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(seeks(), 4);
    reported(std::numeric_limits<std::int64_t>::max() - 1);
    EXPECT_EQ(seeks(), 4);
    // A negative one counts as 0, where this preview stands.
    reported(-5);
    EXPECT_EQ(seeks(), 4);
    // Paused on the receiver: the preview pauses.
    report["state"] = "paused";
    reported(3600);
    EXPECT_TRUE(recording->called("pause"));
}

TEST_F(SendingFront, RefusedItemsAndStreams) {
    build(false);
    const Queue queue = makeQueue(temp.path() / "media");
    setting(settings::playbackImageSeconds, 1);

    front->playQueueItem(queue.files, 0);
    const std::string request = front->pendingRequestId();
    ASSERT_FALSE(request.empty());
    const Json done = pair.completion_of(pair.src, request);
    EXPECT_EQ(done.value("accepted", Json()), false);
    testing::processEvents();
    EXPECT_TRUE(host.toasts.contains(localized("control_rejected")));
    EXPECT_TRUE(front->playId().empty());
    EXPECT_TRUE(front->sessionKey().empty());
    EXPECT_TRUE(front->pendingRequestId().empty());
    EXPECT_TRUE(front->queue().isEmpty());
    EXPECT_EQ(front->state(), "stopped");

    // A stream a page opened: refused, so "stream_send_failed".
    host.toasts.clear();
    const std::string streamRequest = pair.src.app->control(
        "OPEN_STREAM", Json{{"playId", "stream-1"}, {"url", "http://127.0.0.1:9/live"}});
    front->streamOpened(streamRequest, "stream-1");
    EXPECT_EQ(front->pendingPlayId(), "stream-1");
    EXPECT_EQ(front->sessionKey(), sessionId);
    const Json streamDone = pair.completion_of(pair.src, streamRequest);
    EXPECT_EQ(streamDone.value("accepted", Json()), false);
    testing::processEvents();
    EXPECT_EQ(host.toasts, QStringList{localized("stream_send_failed")});
    EXPECT_TRUE(front->pendingPlayId().empty());
    EXPECT_TRUE(front->pendingRequestId().empty());

    // stop with nothing pending or playing sends nothing.
    const std::size_t before = pair.dst.events.size();
    front->stop();
    for (int i = 0; i < 6; ++i) {
        pair.poll_all();
        std::this_thread::sleep_for(pair.interval);
    }
    EXPECT_TRUE(sent(before).empty());

    // The answers to a CAST_START: audio forwarding's refusal names its
    // reason; any other refused CAST_START is "control_rejected". (The
    // capture back-end that would send them is not part of this program.)
    struct Row {
        const char* forwardId;  // audioForwardRequested, or none
        Json completed;
        QStringList toasts;
    };
    const QString rejected = localized("control_rejected");
    const QString forward = localized("audio_forward_failed");
    const std::vector<Row> rows = {
        {"a-1",
         {{"requestId", "a-1"}, {"command", "CAST_START"}, {"accepted", false}, {"reason", "TIMEOUT"}},
         {forward + QStringLiteral("\nTIMEOUT")}},
        {"a-2", {{"requestId", "a-2"}, {"command", "CAST_START"}, {"accepted", false}}, {rejected}},
        {"a-3", {{"requestId", "a-3"}, {"command", "CAST_START"}, {"accepted", true}}, {}},
        {nullptr, {{"requestId", "c-1"}, {"command", "CAST_START"}, {"accepted", false}}, {rejected}},
        {nullptr, {{"requestId", "c-2"}, {"command", "PAUSE"}, {"accepted", false}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.completed.dump());
        host.toasts.clear();
        if (row.forwardId) front->audioForwardRequested(row.forwardId);
        front->handle("control.completed", row.completed);
        EXPECT_EQ(host.toasts, row.toasts);
        // The forwarding request is answered once.
        host.toasts.clear();
        front->handle("control.completed", row.completed);
        if (row.forwardId && row.completed.at("accepted") == false) {
            EXPECT_EQ(host.toasts, QStringList{rejected});
        }
    }
}

TEST_F(SendingFront, CaptureIndicatorFollowsTheCast) {
    build(true);
    QSignalSpy screen(front.get(), &FilePlayback::screenCastChanged);
    QSignalSpy audio(front.get(), &FilePlayback::audioForwardChanged);
    const auto cast = [&](const char* state, const char* backend, const char* target,
                          bool audioOnly = false, const char* error = "") {
        Json data{{"state", state}, {"captureBackend", backend}, {"targetId", target},
                  {"audioOnly", audioOnly}, {"mode", "webrtc"}, {"streamId", "s-1"}};
        if (*error) data["error"] = error;
        front->handle("cast.changed", data);
    };

    cast("negotiating", "wgc", "window:100:7");
    ASSERT_NE(front->captureIndicator(), nullptr);
    EXPECT_EQ(front->indicatorTarget(), QStringLiteral("window:100:7"));
    EXPECT_EQ(front->captureIndicator()->targetWindow(), 7u);
    ASSERT_EQ(screen.count(), 1);
    EXPECT_EQ(screen.at(0).at(0).toBool(), true);
    // The same target keeps the same indicator.
    QPointer<CaptureIndicator> first = front->captureIndicator();
    cast("sending", "wgc", "window:100:7");
    EXPECT_EQ(front->captureIndicator(), first.data());
    EXPECT_EQ(screen.count(), 1);
    // A new target replaces it: exactly one indicator at a time.
    cast("sending", "dxgi", "window:100:8");
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(front->captureIndicator(), nullptr);
    EXPECT_EQ(front->captureIndicator()->targetWindow(), 8u);
    int indicators = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        indicators += dynamic_cast<CaptureIndicator*>(top) ? 1 : 0;
    EXPECT_EQ(indicators, 1);
    // No frame for a back-end that is not known to capture a target.
    cast("sending", "auto", "window:100:8");
    EXPECT_EQ(front->captureIndicator(), nullptr);
    EXPECT_TRUE(front->indicatorTarget().isEmpty());
    cast("listening", "gdi", "monitor:nowhere");
    ASSERT_NE(front->captureIndicator(), nullptr);
    EXPECT_FALSE(front->captureIndicator()->tracking());
    EXPECT_EQ(screen.count(), 1);

    // A failed screen cast: no indicator, the failure told.
    host.toasts.clear();
    cast("error", "wgc", "window:100:8", false, "Capture lost");
    EXPECT_EQ(front->captureIndicator(), nullptr);
    EXPECT_EQ(host.toasts, QStringList{localized("screen_cast_failed") + "\nCapture lost"});
    ASSERT_EQ(screen.count(), 2);
    EXPECT_EQ(screen.at(1).at(0).toBool(), false);

    // Audio forwarding is signalled on its own and never gets a frame.
    cast("sending", "wgc", "window:100:8", true);
    EXPECT_EQ(front->captureIndicator(), nullptr);
    ASSERT_EQ(audio.count(), 1);
    EXPECT_EQ(audio.at(0).at(0).toBool(), true);
    host.toasts.clear();
    cast("error", "", "", true, "No device");
    EXPECT_EQ(host.toasts, QStringList{localized("audio_forward_failed") + "\nNo device"});
    ASSERT_EQ(audio.count(), 2);

    // The link goes: the indicator goes first.
    cast("sending", "wgc", "window:100:9");
    ASSERT_NE(front->captureIndicator(), nullptr);
    pair.src.app->disconnect();
    ASSERT_TRUE(pair.wait_until([&] { return front->captureIndicator() == nullptr; },
                                "the indicator dropped"));
    EXPECT_TRUE(front->indicatorTarget().isEmpty());
}

TEST_F(SendingFront, DisconnectClearsThePlayer) {
    build(true);
    const Queue queue = makeQueue(temp.path() / "media");
    setting(settings::playbackImageSeconds, 1);
    setting(settings::playbackMode, QStringLiteral("repeat"));
    front->playQueueItem(queue.files, 0);
    ASSERT_TRUE(pair.wait_until([&] { return front->state() == "playing"; }, "playing"));
    QSignalSpy queueSignals(front.get(), &FilePlayback::queueChanged);
    pair.dst.destroy();
    ASSERT_TRUE(pair.wait_until([&] { return front->playId().empty(); }, "the reset"));
    EXPECT_TRUE(front->queue().isEmpty());
    EXPECT_TRUE(front->title().isEmpty());
    EXPECT_TRUE(front->dismissed());
    EXPECT_FALSE(front->hasMedia());
    EXPECT_FALSE(front->previewLoaded());
    EXPECT_GE(queueSignals.count(), 1);
}

}  // namespace
}  // namespace vlui
