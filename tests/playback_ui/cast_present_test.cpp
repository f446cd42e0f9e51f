#include "playback_ui/player_panel.hpp"

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cast/cast_types.hpp"
#include "cast/codec_table.hpp"
#include "facade/application.hpp"
#include "core/options.hpp"
#include "playback_ui/cast_surface.hpp"
#include "playback_ui/file_playback.hpp"
#include "player/frames/playback_frames.hpp"
#include "tests/playback_ui/playback_test_host.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"

// Cast frames reach the panel as they do in the program: decoded by the cast
// video decoder from ffmpeg-made H.264, wrapped into CastFrames, handed out by
// a cast receiver through the facade's take_cast_frame, announced through the
// playback front's cast-frame notification.

namespace vlui {
namespace {

using velvane::CastFrame;
using velvane::Json;
using Bytes = std::vector<std::uint8_t>;

std::filesystem::path fixtureDir() {
    const char* build = std::getenv("VL_BUILD_DIR");
    return std::filesystem::path(build != nullptr ? build : ".") / "fixtures" / "cast_present";
}

std::filesystem::path h264Clip(const std::string& name, const std::string& filter) {
    return velvane::testing::ffmpeg_fixture(
        fixtureDir(), name,
        {"-filter_complex", filter + ",format=yuv420p", "-frames:v", "3", "-c:v", "libx264",
         "-tune", "zerolatency", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
}

// 320x240: red, green / blue, white quadrants.
std::filesystem::path quadrantClip() {
    return h264Clip("quadrants.h264",
                    "color=c=red:s=160x120:r=25[a];color=c=lime:s=160x120:r=25[b];"
                    "color=c=blue:s=160x120:r=25[c];color=c=white:s=160x120:r=25[d];"
                    "[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack");
}

// 320x240, all yellow.
std::filesystem::path yellowClip() {
    return h264Clip("yellow.h264", "color=c=yellow:s=320x240:r=25");
}

int keepFrame(void* context, const RtcVideoFrame* record) {
    auto wrapped = velvane::wrap_decoded_frame(*record);
    if (wrapped) static_cast<std::vector<CastFrame>*>(context)->push_back(std::move(*wrapped));
    return 0;
}

// Every frame of the clip, decoded by the cast video decoder.
std::vector<CastFrame> decode(const std::filesystem::path& clip) {
    const std::string text = velvane::testing::read_file(clip);
    const Bytes stream(text.begin(), text.end());
    std::vector<CastFrame> frames;
    void* decoder = velvane::vl_video_decoder_create(1);
    EXPECT_NE(decoder, nullptr);
    std::int64_t timestamp = 0;
    for (const Bytes& unit : velvane::testing::annex_b_access_units(stream, 1))
        EXPECT_EQ(velvane::vl_video_decoder_push(decoder, unit.data(), unit.size(),
                                                 timestamp += 40000, keepFrame, &frames),
                  0);
    velvane::vl_video_decoder_destroy(decoder);
    return frames;
}

bool isEmpty(const CastFrame& frame) { return frame.pixels.empty() && !frame.storage; }

// A cast receiver over decoded frames: one slot, a notification when a frame
// arrives in an empty slot, as the real producers do.
class FixtureReceiver : public velvane::CastReceiver {
public:
    bool supports(const std::string& mode) override { return mode == "media"; }
    void start(const velvane::CastSource&) override {}
    void stop() override {}
    velvane::CastStatus status() override {
        velvane::CastStatus status;
        status.state = "receiving";
        status.mode = "media";
        return status;
    }
    CastFrame take_frame() override {
        std::lock_guard lock(mutex_);
        ++takeCalls;
        return velvane::take_from_slot(slot_);
    }

    void deliver(CastFrame frame) {
        bool wasEmpty = false;
        {
            std::lock_guard lock(mutex_);
            wasEmpty = isEmpty(slot_);
            slot_ = std::move(frame);
        }
        if (wasEmpty && notify) notify();
    }
    bool waiting() {
        std::lock_guard lock(mutex_);
        return !isEmpty(slot_);
    }

    std::function<void()> notify;
    int takeCalls = 0;

private:
    std::mutex mutex_;
    CastFrame slot_;
};

// A decoded frame as a decoder with GPU textures would deliver it: the
// texture is a non-null stand-in, the read-back is the decoded picture's.
class TexturedStorage : public velvane::CastFrameStorage {
public:
    explicit TexturedStorage(std::shared_ptr<velvane::CastFrameStorage> inner, bool readable = true)
        : inner_(std::move(inner)), readable_(readable) {}
    velvane::CastTexture texture() override {
        velvane::CastTexture texture = inner_->texture();
        texture.device = &tag_;
        texture.texture = &tag_;
        return texture;
    }
    void lock() override { inner_->lock(); }
    void unlock() override { inner_->unlock(); }
    bool read_bgra(std::uint8_t* destination, std::uint32_t stride) override {
        return readable_ && inner_->read_bgra(destination, stride);
    }

private:
    std::shared_ptr<velvane::CastFrameStorage> inner_;
    bool readable_;
    int tag_ = 0;
};

CastFrame textured(const CastFrame& decoded) {
    CastFrame frame = decoded;
    frame.storage = std::make_shared<TexturedStorage>(decoded.storage);
    return frame;
}

// What the fake surfaces saw, shared with the factory.
struct SurfaceLog {
    int made = 0;
    int alive = 0;
    int framesTaken = 0;
    int failuresReported = 0;
    bool failOnNextFrame = false;
};

// Stands in for the GPU surface: "rendering" a frame fails when the log
// says so; the failure is reported once, as the real surface does.
class FakeSurface : public QWidget, public CastSurfaceBackend {
public:
    FakeSurface(QWidget* panel, std::function<void()> failure, SurfaceLog& log)
        : QWidget(panel), failure_(std::move(failure)), log_(log) {
        ++log_.made;
        ++log_.alive;
        lower();
    }
    ~FakeSurface() override { --log_.alive; }
    QWidget* widget() override { return this; }
    bool failed() const override { return failed_; }
    void setFrame(CastFrame frame) override {
        frame_ = std::move(frame);
        ++log_.framesTaken;
        if (log_.failOnNextFrame && !failed_) {
            log_.failOnNextFrame = false;
            failed_ = true;
            ++log_.failuresReported;
            failure_();
        }
    }
    const CastFrame& frame() const override { return frame_; }

private:
    std::function<void()> failure_;
    SurfaceLog& log_;
    CastFrame frame_;
    bool failed_ = false;
};

class FacadeHost : public testing::TestPlaybackHost {
public:
    velvane::desktop::Application* application() override { return facade; }
    velvane::desktop::Application* facade = nullptr;
};

// Sets or clears an environment variable for one test, restoring it after.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
        if (had_) old_ = qgetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    void set(const char* value) { qputenv(name_, QByteArray(value)); }
    void unset() { qunsetenv(name_); }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

struct CastFixture {
    SurfaceLog surfaces;  // outlives the panel and its surface
    FacadeHost host;
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    FilePlayback front{host, [this](velvane::FrameSink, bool) { return player; }};
    std::shared_ptr<FixtureReceiver> receiver = std::make_shared<FixtureReceiver>();
    velvane::testing::TempDir dir;
    std::unique_ptr<velvane::desktop::Application> facade;
    PlayerPanel* panel = nullptr;
    std::vector<CastFrame> quadrants = decode(quadrantClip());
    std::vector<CastFrame> yellow = decode(yellowClip());

    CastFixture() {
        receiver->notify = front.cast_frame_notification();
        velvane::desktop::Options options;
        options.directory = dir.path() / "app";
        options.cast_receiver = receiver;
        options.cast_frame_ready = front.cast_frame_notification();
        facade = std::make_unique<velvane::desktop::Application>(1, std::move(options));
        host.facade = facade.get();
        panel = static_cast<PlayerPanel*>(front.panel());
        host.mount(panel);
        host.show();
        testing::processEvents();
    }
    ~CastFixture() { host.facade = nullptr; }

    void startCast(const std::string& streamId, bool audioOnly = false) {
        front.handle("cast.changed", Json{{"state", "receiving"},
                                          {"streamId", streamId},
                                          {"audioOnly", audioOnly},
                                          {"width", 320},
                                          {"height", 240},
                                          {"codec", 1}});
    }
    void useFakeSurfaces() {
        CastSurfaceHooks hooks;
        hooks.gpuPlatform = [] { return true; };
        hooks.make = [this](QWidget* parent, std::function<void()> failure) {
            return std::make_unique<FakeSurface>(parent, std::move(failure), surfaces);
        };
        panel->setCastSurfaceHooks(std::move(hooks));
    }
    // Delivers and runs the queued presentations.
    void present(CastFrame frame) {
        receiver->deliver(std::move(frame));
        testing::processEvents();
    }
    // A square panel without overlays, so a 4:3 picture leaves room below
    // and the probes see only the picture.
    QImage shot() {
        panel->resize(640, 640);
        panel->hideControls();
        return panel->grab().toImage();
    }
};

struct Probe {
    double x, y;  // in the picture, 0..1
    QColor colour;
};

const std::vector<Probe> quadrantProbes = {
    {0.25, 0.25, QColor(255, 0, 0)},
    {0.75, 0.25, QColor(0, 255, 0)},
    {0.25, 0.75, QColor(0, 0, 255)},
    {0.75, 0.75, QColor(255, 255, 255)},
};
const std::vector<Probe> yellowProbes = {
    {0.25, 0.25, QColor(255, 255, 0)},
    {0.75, 0.75, QColor(255, 255, 0)},
};

// Probes the picture where the panel fits a 320x240 frame.
void expectPicture(CastFixture& f, const std::vector<Probe>& probes, const std::string& what) {
    const QImage shot = f.shot();
    ASSERT_FALSE(shot.isNull());
    const QRect fitted = f.panel->fittedRect(QSize(320, 240));
    for (const Probe& probe : probes) {
        const int x = fitted.left() + static_cast<int>(probe.x * fitted.width());
        const int y = fitted.top() + static_cast<int>(probe.y * fitted.height());
        const QColor got = shot.pixelColor(x, y);
        EXPECT_NEAR(got.red(), probe.colour.red(), 40) << what << " at " << x << "," << y;
        EXPECT_NEAR(got.green(), probe.colour.green(), 40) << what << " at " << x << "," << y;
        EXPECT_NEAR(got.blue(), probe.colour.blue(), 40) << what << " at " << x << "," << y;
    }
}

TEST(CastPresent, DecodedFramesArePaintedTopAlignedInNormalMode) {
    CastFixture f;
    ASSERT_EQ(f.quadrants.size(), 3u);
    ASSERT_EQ(f.yellow.size(), 3u);
    f.startCast("st1");
    testing::processEvents();
    // A player frame waiting in the slot and the artwork flag give way to
    // the cast picture.
    std::vector<unsigned char> grey(16 * 9 * 4, 128);
    make_frame_sink(f.front.sharedFrames())(grey.data(), 16, 9, 16 * 4, 0);
    f.front.setArtwork(true);

    f.present(f.quadrants[0]);
    EXPECT_FALSE(f.receiver->waiting());
    EXPECT_EQ(f.front.displayImage().size(), QSize(320, 240));
    EXPECT_FALSE(f.front.artwork());
    EXPECT_FALSE(f.front.takeFrame()) << "the player frame was dropped";
    EXPECT_EQ(f.panel->castSurface(), nullptr);

    expectPicture(f, quadrantProbes, "first frame");
    ASSERT_EQ(f.panel->displayMode(), PlayerPanel::Normal);
    EXPECT_EQ(f.panel->fittedRect(QSize(320, 240)), QRect(0, 0, 640, 480));
    const QImage shot = f.panel->grab().toImage();
    for (const int x : {80, 320, 560}) EXPECT_LT(qGray(shot.pixel(x, 560)), 10) << "black below";

    // The next frame, delivered from a producer thread as the receivers
    // do, replaces the picture; the display image owns its pixels after the
    // decoded frame is gone.
    std::thread producer([&f] { f.receiver->deliver(f.yellow[1]); });
    producer.join();
    testing::processEvents();
    f.yellow.clear();
    expectPicture(f, yellowProbes, "later frame");
}

TEST(CastPresent, InconsistentFramesAreNotShown) {
    struct Case {
        const char* name;
        std::function<void(CastFrame&)> spoil;
    };
    // Each case starts from the decoded picture read back into memory.
    const std::vector<Case> cases = {
        {"stride below 4 x width", [](CastFrame& frame) { frame.stride = 4 * frame.width - 1; }},
        {"pixels shorter than height x stride",
         [](CastFrame& frame) { frame.pixels.resize(frame.pixels.size() - 1); }},
        // 4 x 0x40000001 wraps to 4 in 32 bits, which the stride would pass.
        {"4 x width beyond 32 bits",
         [](CastFrame& frame) {
             frame.width = 0x40000001u;
             frame.height = 1;
             frame.stride = 4;
         }},
        // 1280 x (2^24 + 1) wraps to 1280 in 32 bits, less than the buffer.
        {"height x stride beyond 32 bits", [](CastFrame& frame) { frame.height = 0x01000001u; }},
        {"zero width", [](CastFrame& frame) { frame.width = 0; }},
        {"no pixels and a failing read-back",
         [](CastFrame& frame) {
             frame.storage = std::make_shared<TexturedStorage>(frame.storage, false);
             frame.pixels.clear();
             frame.stride = 0;
         }},
        {"no pixels and zero height",
         [](CastFrame& frame) {
             frame.pixels.clear();
             frame.stride = 0;
             frame.height = 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CastFixture f;
        f.startCast("st1");
        f.present(f.quadrants[0]);
        ASSERT_FALSE(f.front.displayImage().isNull());
        const qint64 shown = f.front.displayImage().cacheKey();

        CastFrame frame = f.yellow[0];
        frame.stride = 4 * frame.width;
        frame.pixels.resize(std::size_t{frame.height} * frame.stride);
        ASSERT_TRUE(frame.storage->read_bgra(frame.pixels.data(), frame.stride));
        c.spoil(frame);
        const int takes = f.receiver->takeCalls;
        f.present(std::move(frame));
        EXPECT_GT(f.receiver->takeCalls, takes) << "the frame was taken";
        EXPECT_FALSE(f.receiver->waiting());
        EXPECT_EQ(f.front.displayImage().cacheKey(), shown) << "the previous picture stays";
        expectPicture(f, quadrantProbes, c.name);
    }

    // The same read-back frame unspoiled is shown: the cases fail on their
    // fault alone.
    CastFixture f;
    f.startCast("st1");
    CastFrame frame = f.yellow[0];
    frame.stride = 4 * frame.width;
    frame.pixels.resize(std::size_t{frame.height} * frame.stride);
    ASSERT_TRUE(frame.storage->read_bgra(frame.pixels.data(), frame.stride));
    frame.storage.reset();
    f.present(std::move(frame));
    expectPicture(f, yellowProbes, "unspoiled");
}

TEST(CastPresent, OnlyAShownVideoCastTakesFrames) {
    struct Case {
        const char* name;
        std::function<void(CastFixture&)> setUp;
    };
    const std::vector<Case> cases = {
        {"no item", [](CastFixture&) {}},
        {"an audio-only cast", [](CastFixture& f) { f.startCast("st1", true); }},
        {"a file item",
         [](CastFixture& f) {
             f.front.handle("playback.changed", Json{{"sessionId", "s1"},
                                                     {"playId", "p1"},
                                                     {"state", "playing"},
                                                     {"volume", 1.0},
                                                     {"name", "Clip"},
                                                     {"mimeType", "video/mp4"},
                                                     {"positionMs", 0},
                                                     {"durationMs", 9000}});
         }},
        {"a hidden panel",
         [](CastFixture& f) {
             f.startCast("st1");
             testing::processEvents();
             f.panel->hide();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CastFixture f;
        c.setUp(f);
        testing::processEvents();
        const int takes = f.receiver->takeCalls;
        f.present(f.quadrants[0]);
        // More notifications change nothing either.
        for (int i = 0; i < 3; ++i) f.front.cast_frame_notification()();
        testing::processEvents();
        EXPECT_EQ(f.receiver->takeCalls, takes);
        EXPECT_TRUE(f.receiver->waiting()) << "the frame stays with the producer";
        EXPECT_TRUE(f.front.displayImage().isNull());
    }
}

TEST(CastPresent, ShowingAHiddenPanelQueuesOnePresentation) {
    CastFixture f;
    f.startCast("st1");
    testing::processEvents();
    f.panel->hide();
    f.present(f.quadrants[0]);
    f.front.cast_frame_notification()();
    testing::processEvents();
    const int takes = f.receiver->takeCalls;
    ASSERT_TRUE(f.receiver->waiting());

    f.panel->show();
    testing::processEvents();
    EXPECT_EQ(f.receiver->takeCalls, takes + 1);
    EXPECT_FALSE(f.receiver->waiting());
    expectPicture(f, quadrantProbes, "after show");
}

TEST(CastPresent, SoftwareFramesNeverMakeASurface) {
    CastFixture f;
    f.useFakeSurfaces();
    f.startCast("st1");
    // Decoded in software: the storage's texture is null.
    ASSERT_EQ(f.quadrants[0].storage->texture().texture, nullptr);
    f.present(f.quadrants[0]);
    EXPECT_EQ(f.surfaces.made, 0);
    EXPECT_FALSE(f.panel->softwareOnly());
    expectPicture(f, quadrantProbes, "software frame");

    // Nor does a textured frame where the platform has no GPU path.
    CastSurfaceHooks hooks = defaultCastSurfaceHooks();
    ASSERT_FALSE(hooks.gpuPlatform()) << "offscreen is not a GPU platform";
    hooks.make = [&f](QWidget* parent, std::function<void()> failure) {
        return std::make_unique<FakeSurface>(parent, std::move(failure), f.surfaces);
    };
    f.panel->setCastSurfaceHooks(std::move(hooks));
    f.present(textured(f.yellow[0]));
    EXPECT_EQ(f.surfaces.made, 0);
    expectPicture(f, yellowProbes, "textured frame offscreen");
}

TEST(CastPresent, GpuFramesGoToTheSurface) {
    CastFixture f;
    f.useFakeSurfaces();
    f.startCast("st1");
    f.present(f.quadrants[0]);  // a software picture first
    ASSERT_FALSE(f.front.displayImage().isNull());

    f.present(textured(f.yellow[0]));
    ASSERT_NE(f.panel->castSurface(), nullptr);
    EXPECT_EQ(f.surfaces.made, 1);
    EXPECT_EQ(f.surfaces.framesTaken, 1);
    EXPECT_TRUE(f.front.displayImage().isNull()) << "the panel paints black behind the surface";
    QWidget* surface = f.panel->castSurface()->widget();
    EXPECT_TRUE(surface->isVisible());
    EXPECT_EQ(surface->geometry(), f.panel->fittedRect(QSize(320, 240)));
    EXPECT_EQ(f.panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).first(), surface)
        << "below the overlays";

    // Resizing re-places it; the next frame reuses it.
    f.panel->resize(640, 640);
    EXPECT_EQ(surface->geometry(), QRect(0, 0, 640, 480));
    f.present(textured(f.yellow[1]));
    EXPECT_EQ(f.surfaces.made, 1);
    EXPECT_EQ(f.surfaces.framesTaken, 2);
    EXPECT_EQ(f.panel->castSurface()->frame().timestamp, f.yellow[1].timestamp);

    // A display-mode change re-places it too.
    f.panel->setDisplayMode(PlayerPanel::FillWindow);
    testing::processEvents();
    EXPECT_EQ(surface->geometry(), f.panel->fittedRect(QSize(320, 240)));
    EXPECT_NE(surface->geometry(), QRect(0, 0, 640, 480));
    f.panel->setDisplayMode(PlayerPanel::Normal);
    testing::processEvents();
    EXPECT_EQ(surface->geometry(), f.panel->fittedRect(QSize(320, 240)));

    // Dropping the frames deletes the surface.
    f.front.clearFrames();
    EXPECT_EQ(f.panel->castSurface(), nullptr);
    EXPECT_EQ(f.surfaces.alive, 0);
}

TEST(CastPresent, DisabledGpuPresentGivesSoftwareOnly) {
    struct Case {
        const char* name;
        bool fromTheStart;  // else set after the surface showed a frame
    };
    for (const Case c : {Case{"set from the start", true}, Case{"set during the cast", false}}) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("VL_DISABLE_GPU_PRESENT");
        env.unset();
        CastFixture f;
        f.useFakeSurfaces();
        f.startCast("st1");
        if (c.fromTheStart) {
            env.set("");  // any value, the empty one too
        } else {
            f.present(textured(f.yellow[0]));
            ASSERT_NE(f.panel->castSurface(), nullptr);
            env.set("1");
        }
        f.present(textured(f.quadrants[0]));
        EXPECT_TRUE(f.panel->softwareOnly());
        EXPECT_EQ(f.panel->castSurface(), nullptr);
        EXPECT_EQ(f.surfaces.alive, 0) << "no surface remains";
        expectPicture(f, quadrantProbes, "read back in software");

        // The flag holds for the rest of the item, whatever the variable.
        env.unset();
        const int made = f.surfaces.made;
        f.present(textured(f.yellow[1]));
        EXPECT_EQ(f.surfaces.made, made);
        expectPicture(f, yellowProbes, "still software");

        // A new cast item tries the surface again.
        f.startCast("st2");
        testing::processEvents();
        EXPECT_FALSE(f.panel->softwareOnly());
        f.present(textured(f.quadrants[1]));
        ASSERT_NE(f.panel->castSurface(), nullptr);
        EXPECT_EQ(f.surfaces.made, made + 1);
        EXPECT_TRUE(f.front.displayImage().isNull());
    }
}

TEST(CastPresent, SurfaceFailureFallsBackToSoftwareForTheItem) {
    CastFixture f;
    f.useFakeSurfaces();
    f.startCast("st1");
    testing::processEvents();
    f.surfaces.failOnNextFrame = true;
    f.receiver->deliver(textured(f.quadrants[0]));
    // Presented at once here; the notification's and the failure handler's
    // presentations stay queued.
    f.panel->presentCastFrame();
    ASSERT_NE(f.panel->castSurface(), nullptr);
    EXPECT_TRUE(f.panel->castSurface()->failed());
    EXPECT_TRUE(f.front.displayImage().isNull());

    // The failure handler's queued presentation shows that same frame in
    // software, although the producer has nothing new.
    testing::processEvents();
    EXPECT_FALSE(f.receiver->waiting());
    EXPECT_EQ(f.surfaces.failuresReported, 1);
    EXPECT_TRUE(f.panel->softwareOnly());
    EXPECT_EQ(f.panel->castSurface(), nullptr);
    EXPECT_EQ(f.surfaces.alive, 0);
    expectPicture(f, quadrantProbes, "the failed frame in software");

    // Later frames stay in software.
    f.present(textured(f.yellow[1]));
    EXPECT_EQ(f.surfaces.made, 1);
    expectPicture(f, yellowProbes, "a later frame");

    // A new cast item tries the surface again, and it works this time.
    f.startCast("st2");
    testing::processEvents();
    f.present(textured(f.quadrants[2]));
    ASSERT_NE(f.panel->castSurface(), nullptr);
    EXPECT_FALSE(f.panel->castSurface()->failed());
    EXPECT_EQ(f.surfaces.made, 2);
    EXPECT_EQ(f.surfaces.failuresReported, 1);
    EXPECT_TRUE(f.front.displayImage().isNull());

    // A file item drops the surface.
    f.front.handle("playback.changed", Json{{"sessionId", "s1"},
                                            {"playId", "p1"},
                                            {"state", "playing"},
                                            {"volume", 1.0},
                                            {"name", "Clip"},
                                            {"mimeType", "video/mp4"},
                                            {"positionMs", 0},
                                            {"durationMs", 9000}});
    EXPECT_EQ(f.panel->castSurface(), nullptr);
    EXPECT_EQ(f.surfaces.alive, 0);
}

}  // namespace
}  // namespace vlui
