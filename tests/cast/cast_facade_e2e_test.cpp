#include "facade/application.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "cast/cast_types.hpp"
#include "core/json.hpp"
#include "core/options.hpp"
#include "playback_ui/file_playback.hpp"
#include "playback_ui/player_panel.hpp"
#include "tests/cast/process_cast_sender.hpp"
#include "tests/cast/pulse_sink.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/playback_ui/playback_test_host.hpp"
#include "tests/support/harness.hpp"

// A screen cast between two facades on 127.0.0.1, as the two programs run
// it: the sending facade's capture back-end is a real cast_sender process
// started with the sending facade's identity and the receiver's pin from the
// session record; the receiving facade holds the real cast receiver, whose
// frames reach an offscreen player panel through the playback front's
// notification and the facade's take_cast_frame, and whose sound goes
// through ALSA into a PulseAudio null sink of the test's own.
//
// With VL_CAST_SCREENSHOT_DIR set (the Xvfb run) a screenshot of the live
// cast is saved there for a person to look at.

namespace vlui {
namespace {

using namespace std::chrono_literals;
using velvane::Json;

class FacadeHost : public testing::TestPlaybackHost {
public:
    velvane::desktop::Application* application() override { return facade; }
    velvane::desktop::Application* facade = nullptr;
};

// The counter cast_sender draws into its pictures (32 blocks of 16x16 in
// the top rows of the 1920x1080 picture, dark for a set bit), read from the
// panel's own paint where it fits the picture into `fitted`.
std::optional<std::uint32_t> paintedCounter(const QImage& shot, const QRect& fitted) {
    if (fitted.width() < 1920 / 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int x = fitted.left() + (bit * 16 + 8) * fitted.width() / 1920;
        const int y = fitted.top() + 8 * fitted.height() / 1080;
        if (!shot.valid(x, y)) return std::nullopt;
        value = (value << 1) | (qGray(shot.pixel(x, y)) < 128 ? 1U : 0U);
    }
    return value;
}

class CastFacadeE2e : public ::testing::Test {
protected:
    CastFacadeE2e() = default;
    // Without sound: no PulseAudio server of its own.
    explicit CastFacadeE2e(bool sound) : sound_(sound) {}

    void SetUp() override {
        // PulseAudio clients read their environment when ALSA first opens
        // the pulse plug-in; no thread of ours runs yet.
        if (sound_) {
            sink = std::make_unique<velvane::testing::PulseSink>(temp.path() / "pulse");
            sink->apply_environment();
            sink->start_recording();
        }

        host.settings().setValue(QString::fromLatin1(settings::castStatistics), true);
        pair = std::make_unique<velvane::testing::FacadePair>(temp.path() / "facades");
        pair->interval = 10ms;
        pair->rounds = 3000;
        pair->src.options.capture = sender;
        auto& receiving = pair->dst.options;
        receiving.player = player;
        receiving.cast.height = 1080;
        receiving.cast.fps = 30;
        receiving.cast.codec = 1;  // the program's default: H.264 only
        receiving.cast_frame_ready = front.cast_frame_notification();
        // As the program's factory does: the receiver gets its own copy of
        // the notification, and creating it registers the codec table.
        receiving.cast_receiver = velvane::make_cast_receiver(receiving.cast_frame_ready);
        pair->start_both();
        host.facade = pair->dst.app.get();

        panel = static_cast<PlayerPanel*>(front.panel());
        host.mount(panel);
        host.resize(1920, 1200);
        host.show();
        testing::processEvents();
    }

    void TearDown() override {
        host.facade = nullptr;
        if (pair) {
            pair->src.destroy();
            pair->dst.destroy();
        }
    }

    // Hands the receiving facade's new events to the playback front, as the
    // main window does, and runs the queued presentations.
    void forward() {
        auto& events = pair->dst.events;
        for (; forwarded < events.size(); ++forwarded) {
            const Json& event = events[forwarded];
            front.handle(event.at("type").get<std::string>(), event.at("data"));
        }
        testing::processEvents();
    }

    // Polls both facades and the interface until `done` holds (bounded).
    bool pumpUntil(const std::function<bool()>& done, const std::string& what) {
        return pair->wait_until(
            [&] {
                forward();
                return done();
            },
            what);
    }

    // The panel at the size of the picture, without its controls.
    QImage shot() {
        panel->resize(1920, 1080);
        panel->hideControls();
        return panel->grab().toImage();
    }

    std::vector<Json> castEvents() const {
        std::vector<Json> found;
        for (const Json& event : pair->dst.events)
            if (event.at("type") == "cast.changed") found.push_back(event.at("data"));
        return found;
    }

    velvane::testing::TempDir temp;
    std::unique_ptr<velvane::testing::PulseSink> sink;
    FacadeHost host;
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    FilePlayback front{host, [this](velvane::FrameSink, bool) { return player; }};
    std::shared_ptr<velvane::cast_testing::ProcessCastSender> sender =
        std::make_shared<velvane::cast_testing::ProcessCastSender>(
            VL_CAST_SENDER,
            std::vector<std::string>{"--frames", "100000", "--accept-timeout", "60"});
    std::unique_ptr<velvane::testing::FacadePair> pair;
    PlayerPanel* panel = nullptr;
    std::size_t forwarded = 0;

private:
    bool sound_ = true;
};

TEST_F(CastFacadeE2e, FramedCastIsShownHeardAndStoppedBetweenTwoFacades) {
    const auto link = pair->pair();
    ASSERT_FALSE(link.src.is_null());
    ASSERT_FALSE(link.dst.is_null());

    // The sending facade starts its back-end and sends CAST_START with its port.
    velvane::desktop::CastSettings settings;
    settings.height = 1080;
    settings.fps = 30;
    settings.codec = 1;
    const std::string request = pair->src.app->start_screen_cast("media", settings);
    const Json completion = pair->completion_of(pair->src, request);
    EXPECT_EQ(completion.value("command", Json()), "CAST_START") << completion;
    EXPECT_EQ(completion.value("accepted", Json()), true) << completion;

    const auto sources = sender->sources();
    ASSERT_EQ(sources.size(), 1u);
    const auto dst_fingerprint =
        velvane::testing::identity_fingerprint(pair->dst.options.directory);
    EXPECT_EQ(sources[0].identityFile, pair->src.options.directory / "identity" / "identity.pem");
    EXPECT_EQ(sources[0].fingerprint, dst_fingerprint) << "the receiver's pin";
    EXPECT_EQ(sources[0].mode, "media");
    // The receiver presented the identity the session pinned, and cast_sender
    // accepted it.
    ASSERT_TRUE(pumpUntil([&] { return sender->saw("CHOICE 0 AUDIO 1"); }, "the negotiation"))
        << sender->process()->output();
    EXPECT_TRUE(sender->saw("CLIENT " + dst_fingerprint));
    EXPECT_FALSE(sender->saw("PIN MISMATCH"));

    // The live picture in the panel: the front follows the cast and the
    // panel paints the frames it takes through the facade.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return front.sessionKey() == "live" && front.displayImage().size() == QSize(1920, 1080);
        },
        "a painted cast frame"));
    EXPECT_EQ(front.mimeType(), "video/live");
    std::optional<std::uint32_t> first;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const QImage image = shot();
            first = paintedCounter(image, panel->fittedRect(QSize(1920, 1080)));
            return first.has_value();
        },
        "a readable counter"));
    std::optional<std::uint32_t> later;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const QImage image = shot();
            later = paintedCounter(image, panel->fittedRect(QSize(1920, 1080)));
            return later && *later > *first;
        },
        "a later frame painted"));
    EXPECT_LT(*later, 100000u) << "a counter the sender drew";
    {
        // The painted picture is the presented frame, pixel for pixel: the
        // sender's pattern below the counter, not black.
        const QImage painted = shot();
        const QImage& shown = front.displayImage();
        ASSERT_EQ(panel->fittedRect(QSize(1920, 1080)), QRect(0, 0, 1920, 1080));
        int bright = 0;
        for (const QPoint p : {QPoint(100, 100), QPoint(700, 300), QPoint(1500, 500),
                               QPoint(300, 900), QPoint(1800, 1000), QPoint(960, 540)}) {
            const QColor got = painted.pixelColor(p);
            const QColor want = shown.pixelColor(p);
            EXPECT_NEAR(got.red(), want.red(), 12) << p.x() << "," << p.y();
            EXPECT_NEAR(got.green(), want.green(), 12) << p.x() << "," << p.y();
            EXPECT_NEAR(got.blue(), want.blue(), 12) << p.x() << "," << p.y();
            bright += qGray(got.rgb()) > 20;
        }
        EXPECT_GE(bright, 3) << "the pattern, not a black panel";
    }

    // The statistics overlay ("cast/statistics" is on): size, rate, codec.
    QLabel* stats = panel->statisticsLabel();
    ASSERT_TRUE(pumpUntil([&] { return stats->isVisible() && front.liveInfo().fps > 0.0; },
                          "the statistics"));
    ASSERT_TRUE(pumpUntil(
        [&] {
            return stats->text().contains(QString::number(front.liveInfo().fps, 'f', 1)) &&
                   front.liveInfo().fps > 0.0;
        },
        "the current rate in the overlay"));
    const QString text = stats->text();
    EXPECT_TRUE(text.contains(QStringLiteral("1920"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("1080"))) << text.toStdString();
    EXPECT_TRUE(text.contains(localized("cast_codec_h264"))) << text.toStdString();
    std::printf("overlay: %s\n", text.toStdString().c_str());

    // Enough sound for the recording; the counters keep rising meanwhile.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto events = castEvents();
            return !events.empty() &&
                   events.back().value("audioNonSilentFrames", std::uint64_t{0}) > 3 * 44100;
        },
        "three seconds of sound"));

    if (const char* dir = std::getenv("VL_CAST_SCREENSHOT_DIR")) {
        std::filesystem::create_directories(dir);
        testing::processEvents();
        QScreen* screen = QGuiApplication::primaryScreen();
        QPixmap picture = screen ? screen->grabWindow(host.winId()) : QPixmap();
        if (picture.isNull()) picture = host.grab();
        const auto file = std::filesystem::path(dir) / "cast_facade.png";
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::printf("screenshot: %s\n", file.c_str());
    }

    // "cast.changed" events carry rising counters while receiving.
    std::vector<Json> receiving;
    for (const Json& data : castEvents())
        if (data.at("state") == "receiving") receiving.push_back(data);
    ASSERT_GE(receiving.size(), 3u);
    for (std::size_t i = 1; i < receiving.size(); ++i) {
        for (const char* key : {"frames", "bytes", "audioPackets"}) {
            EXPECT_GE(receiving[i].at(key).get<std::uint64_t>(),
                      receiving[i - 1].at(key).get<std::uint64_t>())
                << key << " at event " << i;
        }
    }
    const Json& last = receiving.back();
    EXPECT_GT(last.at("frames").get<std::uint64_t>(),
              receiving.front().at("frames").get<std::uint64_t>());
    EXPECT_GT(last.at("bytes").get<std::uint64_t>(),
              receiving.front().at("bytes").get<std::uint64_t>());
    EXPECT_GT(last.at("audioPackets").get<std::uint64_t>(), 0u);
    EXPECT_GT(last.at("audioFrames").get<std::uint64_t>(), 0u);
    EXPECT_EQ(last.at("audioState"), "aac") << last;
    EXPECT_EQ(last.at("width"), 1920);
    EXPECT_EQ(last.at("height"), 1080);
    EXPECT_EQ(last.at("codec"), 1);
    EXPECT_EQ(last.at("mode"), "media");
    EXPECT_EQ(last.at("streamId"), sources[0].streamId);
    EXPECT_EQ(last.at("decoderBackend"), "software");

    // CAST_STOP from the sending facade: the receiver stops, closes the
    // sender's connection, and the panel leaves the cast.
    const std::size_t seen = pair->dst.events.size();
    const int stops = sender->stops();
    pair->src.app->stop_screen_cast();
    EXPECT_EQ(sender->stops(), stops + 1);
    const std::string stream = sources[0].streamId;
    const Json stopped = pair->wait_for(pair->dst, "cast.changed", [&](const Json& data) {
        return data.at("state") == "stopped" && data.at("streamId") == stream;
    });
    ASSERT_FALSE(stopped.is_null());
    EXPECT_EQ(stopped.at("audioState"), "stopped") << stopped;
    EXPECT_EQ(stopped.at("error"), "") << stopped;
    for (std::size_t i = seen; i < pair->dst.events.size(); ++i) {
        const Json& event = pair->dst.events[i];
        if (event.at("type") == "cast.changed") {
            EXPECT_NE(event.at("data").at("state"), "error") << event;
        }
    }
    ASSERT_TRUE(
        pumpUntil([&] { return sender->saw("PEER CLOSED"); }, "the sender's connection closed"))
        << sender->process()->output();
    EXPECT_FALSE(sender->saw("FAILED")) << sender->process()->output();
    const auto status = sender->process()->wait_for_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << sender->process()->output();

    forward();
    EXPECT_EQ(front.sessionKey(), "") << "the panel's session was reset";
    EXPECT_TRUE(front.playId().empty());
    EXPECT_EQ(front.state(), "stopped");
    EXPECT_EQ(pair->dst.app->status().at("cast").at("state"), "stopped");

    // The sound reached the null sink: the sender's 440 Hz on the left and
    // 1000 Hz on the right, each far above the other tone and a frequency
    // between them. (With the full-HD picture decoded beside it in a
    // sanitizer build the sound can stutter, which moves a zero-crossing
    // estimate; the tones' power does not move.)
    const std::string recorded = sink->stop_recording();
    std::string powers;
    EXPECT_TRUE(velvane::testing::sender_tones_present(recorded, powers))
        << powers << "\n" << sink->output();
    std::printf("%s\n", powers.c_str());
}

class CastFacadeFailure : public CastFacadeE2e {
protected:
    CastFacadeFailure() : CastFacadeE2e(false) {}
};

// A cast the receiving facade cannot run ends in "error" with the
// receiver's text, the sender learns nothing of the session, and the panel
// does not take the cast as a live item.
TEST_F(CastFacadeFailure, RefusedCastsEndInErrorWithTheirText) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> switches;
        std::string error;  // the start of the receiver's error text
        std::string senderLine;
        std::string neverLine;
    };
    const std::vector<Case> cases = {
        // The sender presents another device's certificate: the session's
        // pin refuses it before anything of the cast is said.
        {"a sender without the session's certificate",
         [this] {
             return std::vector<std::string>{
                 "--identity",
                 (pair->dst.options.directory / "identity" / "identity.pem").string()};
         },
         "Cast TLS connection or transfer failed: ", "ACCEPTED", "HELLO"},
        // Only H.265 offered, the receiver takes H.264 only (the default).
        {"an H.265-only offer",
         [] {
             return std::vector<std::string>{"--codec", "2"};
         },
         "No compatible video option for receiver settings", "CHOICE -1 AUDIO 0", "SENT"},
    };
    const auto link = pair->pair();
    ASSERT_FALSE(link.dst.is_null());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender->set_extra(c.switches());
        velvane::desktop::CastSettings settings;
        settings.codec = 1;
        const std::string request = pair->src.app->start_screen_cast("media", settings);
        EXPECT_EQ(pair->completion_of(pair->src, request).value("accepted", Json()), true);
        const std::string stream = sender->sources().back().streamId;
        // The sending facade may end the cast at once when its back-end
        // fails, so the receiver can already be stopped; its text stays.
        const Json failed = pair->wait_for(pair->dst, "cast.changed", [&](const Json& data) {
            return data.at("streamId") == stream &&
                   (data.at("state") == "error" || data.at("state") == "stopped") &&
                   !data.at("error").get<std::string>().empty();
        });
        ASSERT_FALSE(failed.is_null());
        EXPECT_EQ(failed.at("error").get<std::string>().rfind(c.error, 0), 0u) << failed;
        EXPECT_EQ(failed.at("frames"), 0) << failed;
        ASSERT_TRUE(pumpUntil([&] { return sender->saw(c.senderLine); }, c.senderLine))
            << sender->process()->output();
        EXPECT_FALSE(sender->saw(c.neverLine)) << sender->process()->output();
        forward();
        EXPECT_NE(front.sessionKey(), "live");
        EXPECT_TRUE(front.displayImage().isNull()) << "no picture was shown";
        pair->src.app->stop_screen_cast();
        pumpUntil(
            [&] {
                return pair->dst.app->status().at("cast").at("state") == "stopped" ||
                       pair->dst.app->status().at("cast").at("state") == "error";
            },
            "the receiver at rest");
    }
}

}  // namespace
}  // namespace vlui
