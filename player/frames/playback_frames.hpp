#pragma once
// PlaybackFrames: the one place where pictures cross from worker threads to
// the interface thread. It keeps only the newest player frame (one QImage
// slot) and signals frameReady only when the slot was empty, so a slow
// interface thread never piles up queued events; castFrameReady only tells
// the interface that a cast or mirror producer has a new frame of its own.
//
// Ownership: created by the playback front with std::make_shared and without
// a parent; the frame sink and every cast-frame notification hold shared
// copies, so it lives as long as any producer can still reach it.
//
// Threads: deliver() runs on the player's render thread, notify_cast_frame()
// on any producer thread, take() and clear() on the interface thread.
// Receivers must connect with Qt::QueuedConnection. One lock (a QBasicMutex)
// guards the slot; it is held only for a null test and a swap, never while a
// picture is converted or a signal is emitted.

#include <QtCore/qmutex.h>
#include <QImage>
#include <QObject>
#include <functional>
#include <memory>

#include "player/mpv_player.hpp"

namespace vlui {

class PlaybackFrames : public QObject {
    Q_OBJECT

public:
    PlaybackFrames();

    // Render thread: copies the pixels (Format_RGB32, `stride` bytes a row)
    // into an image of its own, turned clockwise by `rotation` degrees when
    // that is not 0, puts it into the slot and emits frameReady when the slot
    // was empty. The pixels are not kept after the call.
    void deliver(const unsigned char* pixels, int width, int height, int stride, int rotation);

    // Interface thread: moves the waiting image into `display` and returns
    // true; false (slot untouched) when nothing waits or when `audio_item` is
    // set, since an audio item shows artwork, never player frames.
    bool take(QImage& display, bool audio_item);

    // Interface thread: empties the slot, so the next frame signals again.
    void clear();
    // Interface thread: empties the slot and runs `while_locked` under the
    // same lock (the panel's cast presentation swaps its display image and
    // clears the artwork flag there). `while_locked` must not copy pixels,
    // take another lock or throw.
    void clear_and(const std::function<void()>& while_locked);

    // Any thread: emits castFrameReady; stores nothing.
    void notify_cast_frame();

signals:
    void frameReady();
    void castFrameReady();

private:
    QBasicMutex lock_;  // guards slot_
    QImage slot_;
};

// The frame sink the player is given: delivers into `frames`, which it keeps
// alive.
velvane::FrameSink make_frame_sink(std::shared_ptr<PlaybackFrames> frames);

// The cast-frame notification handed to the cast receiver and the mirror
// playback: keeps `frames` alive and emits castFrameReady on it.
std::function<void()> make_cast_frame_notification(std::shared_ptr<PlaybackFrames> frames);

}  // namespace vlui
