/*
 * Exercises the holder that carries player pictures from a producer thread to the interface
 * thread. The tests hand raw bgr0 pixels to deliver(), either from a short-lived worker or
 * directly, and collect a QImage with take(), which returns false when it hands nothing over.
 * Signals are connected as queued, so the fixture's counters move only while processEvents() runs,
 * and every check of a counter follows such a call. Frames of one solid colour let a single pixel
 * tell which delivery was kept.
 */
#include "player/frames/playback_frames.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <thread>
#include <vector>

namespace vlui {
namespace {

// A bgr0 frame filled with one colour.
std::vector<unsigned char> solid(int width, int height, int stride, unsigned char blue,
                                 unsigned char green, unsigned char red) {
    // Rows are stride bytes apart, so the buffer may be wider than the picture; the padding and
    // the fourth byte of each pixel stay zero.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(stride) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The row step is the stride, not width * 4: with stride 64, pixel (3, 2) starts at
            // byte 2 * 64 + 3 * 4 = 140.
            auto* p = pixels.data() + static_cast<std::size_t>(y) * stride + x * 4;
            p[0] = blue;
            p[1] = green;
            p[2] = red;
        }
    }
    return pixels;
}

class PlaybackFramesTest : public ::testing::Test {
protected:
    // Queued signals need an application object. QCoreApplication keeps references to argc and
    // argv, so both are static and outlive this function.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "player_frames";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) {
            app_ = new QCoreApplication(argc, argv);
        }
    }

    // Counts queued signals on the interface (test) thread.
    void watch(PlaybackFrames& frames) {
        // The queued lambda runs on the thread that owns receiver_, even when a worker emits the
        // signal, so the plain int counters need no lock.
        QObject::connect(
            &frames, &PlaybackFrames::frameReady, &receiver_, [this] { ++ready_; },
            Qt::QueuedConnection);
        QObject::connect(
            &frames, &PlaybackFrames::castFrameReady, &receiver_, [this] { ++cast_ready_; },
            Qt::QueuedConnection);
    }

    static void deliver_from_worker(PlaybackFrames& frames, const std::vector<unsigned char>& px,
                                    int w, int h, int stride, int rotation) {
        std::thread worker([&] { frames.deliver(px.data(), w, h, stride, rotation); });
        // Joining here makes the delivery complete before the caller goes on, so the order of two
        // deliveries is fixed.
        worker.join();
    }

    static inline QCoreApplication* app_ = nullptr;
    QObject receiver_;
    int ready_ = 0;
    int cast_ready_ = 0;
};

TEST_F(PlaybackFramesTest, MetaObjectNamesTwoSignalsInOrder) {
    PlaybackFrames frames;
    const QMetaObject* meta = frames.metaObject();
    EXPECT_STREQ(meta->className(), "vlui::PlaybackFrames");
    EXPECT_EQ(frames.parent(), nullptr);
    // methodOffset() skips the methods inherited from QObject, leaving just those the class
    // declares itself.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 2);
    EXPECT_EQ(meta->method(meta->methodOffset()).name(), "frameReady");
    EXPECT_EQ(meta->method(meta->methodOffset() + 1).name(), "castFrameReady");
    EXPECT_EQ(meta->propertyCount() - meta->propertyOffset(), 0);
}

TEST_F(PlaybackFramesTest, TwoFramesBeforeTheInterfaceRunsSignalOnceAndTheNewestWins) {
    PlaybackFrames frames;
    watch(frames);
    const auto red = solid(8, 4, 64, 0, 0, 255);
    const auto blue = solid(8, 4, 64, 255, 0, 0);
    deliver_from_worker(frames, red, 8, 4, 64, 0);
    // The event loop has not run since the red frame, so this delivery replaces the waiting
    // picture and must not queue a second signal.
    deliver_from_worker(frames, blue, 8, 4, 64, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(ready_, 1);

    QImage display;
    ASSERT_TRUE(frames.take(display, false));
    EXPECT_EQ(display.size(), QSize(8, 4));
    // Bytes 255, 0, 0 are blue, green, red in memory, which is qRgb(0, 0, 255) in a QImage.
    EXPECT_EQ(display.pixel(3, 2), qRgb(0, 0, 255));
    EXPECT_FALSE(frames.take(display, false));  // nothing waits now
    EXPECT_EQ(display.pixel(3, 2), qRgb(0, 0, 255));

    // The successful take() emptied the slot, so a new delivery must signal again.
    deliver_from_worker(frames, red, 8, 4, 64, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(ready_, 2);
}

TEST_F(PlaybackFramesTest, RotationTurnsAndPlainFramesAreCopied) {
    PlaybackFrames frames;
    auto pixels = solid(1280, 720, 5120, 0, 255, 0);
    frames.deliver(pixels.data(), 1280, 720, 5120, 90);
    QImage turned;
    ASSERT_TRUE(frames.take(turned, false));
    EXPECT_EQ(turned.size(), QSize(720, 1280));

    frames.deliver(pixels.data(), 1280, 720, 5120, 0);
    // Zeroing the source after deliver() proves the unrotated path copied the pixels; a QImage
    // that merely wrapped this buffer would now read black.
    std::fill(pixels.begin(), pixels.end(), 0);  // the player reuses its buffer
    QImage copy;
    ASSERT_TRUE(frames.take(copy, false));
    EXPECT_EQ(copy.size(), QSize(1280, 720));
    EXPECT_EQ(copy.pixel(640, 360), qRgb(0, 255, 0));
}

TEST_F(PlaybackFramesTest, AudioItemsLeaveTheFrameAndClearRearmsTheSignal) {
    PlaybackFrames frames;
    watch(frames);
    const auto red = solid(4, 4, 64, 0, 0, 255);
    deliver_from_worker(frames, red, 4, 4, 64, 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(ready_, 1);
    QImage display;
    // With true as the second argument take() refuses the picture but leaves it waiting, and the
    // output image stays untouched.
    EXPECT_FALSE(frames.take(display, true));
    EXPECT_TRUE(display.isNull());
    deliver_from_worker(frames, red, 4, 4, 64, 0);  // the slot still waits: no signal
    QCoreApplication::processEvents();
    EXPECT_EQ(ready_, 1);

    // clear() discards the waiting frame and also allows the next signal; without the latter,
    // ready_ would stay at 1 below.
    frames.clear();
    EXPECT_FALSE(frames.take(display, false));
    deliver_from_worker(frames, red, 4, 4, 64, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(ready_, 2);
}

// Both callables are declared outside the inner scope, so they outlive the local shared_ptr and
// must work from what they captured themselves.
TEST_F(PlaybackFramesTest, SinkAndCastNotificationKeepTheHolderAlive) {
    std::function<void()> notify;
    velvane::FrameSink sink;
    {
        auto frames = std::make_shared<PlaybackFrames>();
        watch(*frames);
        notify = make_cast_frame_notification(frames);
        sink = make_frame_sink(frames);
        std::thread([&] { notify(); }).join();
        QCoreApplication::processEvents();
        EXPECT_EQ(cast_ready_, 1);
    }
    // The front and its receivers are gone; producers may still call.
    const auto red = solid(4, 4, 64, 0, 0, 255);
    // No value is compared after these calls: getting through them and the event pass without a
    // crash is the check.
    std::thread([&] {
        notify();
        sink(red.data(), 4, 4, 64, 0);
    }).join();
    QCoreApplication::processEvents();
    SUCCEED();
}

TEST_F(PlaybackFramesTest, MalformedFramesAreDropped) {
    PlaybackFrames frames;
    const auto red = solid(4, 4, 64, 0, 0, 255);
    frames.deliver(nullptr, 4, 4, 64, 0);
    frames.deliver(red.data(), 0, 4, 64, 0);
    // Four pixels need 16 bytes a row, so a stride of 8 would make a reader take pixels from the
    // following row.
    frames.deliver(red.data(), 4, 4, 8, 0);  // stride shorter than a row
    QImage display;
    EXPECT_FALSE(frames.take(display, false));
}

}  // namespace
}  // namespace vlui
