/*
 * Passes pictures between threads through one locked slot. deliver() builds its image before
 * locking and signals only when the slot goes from empty to full; take() and the clearing calls
 * empty it, which arms the signal again. The free functions wrap a shared PlaybackFrames in
 * callables.
 */
#include "player/frames/playback_frames.hpp"

#include <QTransform>
#include <utility>

namespace vlui {

PlaybackFrames::PlaybackFrames() : QObject(nullptr) {}

void PlaybackFrames::deliver(const unsigned char* pixels, int width, int height, int stride,
                             int rotation) {
    // A 640-pixel row takes 2560 bytes, so a shorter stride would let the copy read past its row.
    if (pixels == nullptr || width <= 0 || height <= 0 || stride < width * 4) {
        return;
    }
    const QImage wrapped(pixels, width, height, stride, QImage::Format_RGB32);
    QImage image;
    if (rotation != 0) {
        QTransform transform;
        transform.rotate(rotation, Qt::ZAxis);
        image = wrapped.transformed(transform, Qt::FastTransformation);
    } else {
        // Assignment would share the caller's borrowed pixels; copy() gives the image its own
        // memory.
        image = wrapped.copy();
    }
    if (image.isNull()) {
        return;  // out of memory: this frame is dropped
    }
    bool was_empty = false;
    {
        QMutexLocker locker(&lock_);
        was_empty = slot_.isNull();
        slot_.swap(image);
    }
    // `image` now holds an older frame nobody took; it goes here, unlocked.
    if (was_empty) {
        emit frameReady();
    }
}

bool PlaybackFrames::take(QImage& display, bool audio_item) {
    QImage taken;
    {
        QMutexLocker locker(&lock_);
        // A frame refused for an audio item keeps the slot full, so deliver() stays silent until
        // the slot is emptied.
        if (slot_.isNull() || audio_item) {
            return false;
        }
        slot_.swap(taken);
    }
    display.swap(taken);
    return true;
}

void PlaybackFrames::clear() {
    // Declared before the locker, so the picture is freed after unlocking.
    QImage dropped;
    QMutexLocker locker(&lock_);
    slot_.swap(dropped);
}

void PlaybackFrames::clear_and(const std::function<void()>& while_locked) {
    QImage dropped;
    QMutexLocker locker(&lock_);
    slot_.swap(dropped);
    while_locked();
}

void PlaybackFrames::notify_cast_frame() { emit castFrameReady(); }

velvane::FrameSink make_frame_sink(std::shared_ptr<PlaybackFrames> frames) {
    return [frames = std::move(frames)](const unsigned char* pixels, int width, int height,
                                        int stride, int rotation) {
        frames->deliver(pixels, width, height, stride, rotation);
    };
}

std::function<void()> make_cast_frame_notification(std::shared_ptr<PlaybackFrames> frames) {
    return [frames = std::move(frames)] { frames->notify_cast_frame(); };
}

}  // namespace vlui
