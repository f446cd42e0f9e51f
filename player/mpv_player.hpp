#pragma once
// The libmpv player: the program's only Player. It plays one item at a time
// through one libmpv client handle configured for embedded, script-free
// playback, renders video in software on its own render thread and hands
// every finished frame to the frame sink given at construction.
//
// Peer media and remote-storage items never reach libmpv as network URLs:
// each is registered under "vlp://N" and read through the player's stream
// callbacks (player/media_stream.hpp). External streams (http, https, rtmp,
// rtsp) and local files go to libmpv as they are.
//
// Nested opens: streams that name further URLs (HLS, DASH, .m3u and .pls
// lists) are followed for external streams and local files only. A "vlp"
// item never makes libmpv open anything its bytes name: a list among a
// peer's bytes ends the item with "error".
//
// Ownership: make_mpv_player returns the only owner. The destructor waits for
// a pending prewarm, cancels stream reads, ends the render thread and then
// destroys the libmpv handle.
//
// Threads: every Player operation runs on the caller's (interface) thread.
// The frame sink runs on the render thread, outside every player lock, and
// must copy the pixels before it returns (the buffer is reused). libmpv's own
// threads call the "vlp" open callback and the render-update callback.
//
// Errors: std::runtime_error, as Player says; libmpv failures read "Player
// operation failed: " followed by libmpv's error text, and a libmpv handle
// that cannot be created reads "Cannot create libmpv player" (libmpv refuses
// to start unless LC_NUMERIC is "C": make_mpv_player sets it on the calling
// thread, and the program's entry sets it again after creating the
// QApplication). A frame sink that throws loses that one frame.
//
// libmpv never logs: "terminal" is off and no log messages are requested,
// because media URLs carry access tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "player/media_stream.hpp"
#include "player/player.hpp"

namespace velvane {

// (first pixel, width, height, stride in bytes, rotation in degrees). Pixels
// are blue, green, red, one ignored byte (QImage::Format_RGB32), top row
// first; the frame is not rotated, the receiver turns it clockwise by
// `rotation` (0, 90, 180 or 270, the rotation the video's metadata asks
// for). libmpv 0.35's software renderer aborts on rotated video, so libmpv
// renders the frame as stored and the rotation comes from the demuxer;
// media_info reports the upright size.
using FrameSink = std::function<void(const unsigned char*, int, int, int, int)>;

// Seams for tests and benchmarks; the program leaves all of them empty except
// reader_factory, which is the peer media reader.
struct MpvPlayerHooks {
    // Opens "vlp" streams; empty means default_media_reader_factory().
    MediaReaderFactory reader_factory;
    // Called with the arguments of every libmpv command before it runs; a
    // negative result fails the command with that libmpv error code instead.
    std::function<int(const std::vector<std::string>&)> command_filter;
    // Called on the initialising thread with the mpv_handle* once libmpv is
    // initialised (tests read properties through it).
    std::function<void(void* mpv_handle)> on_initialized;
    // Extra options set after the built-in ones (name, value); tests only.
    std::vector<std::pair<std::string, std::string>> extra_options;
    // Called on the render thread after every sink call with the time from
    // the render call to the sink's return.
    std::function<void(std::chrono::nanoseconds)> render_timing;
};

// Sets LC_NUMERIC to "C" on the calling thread, then builds the player;
// libmpv itself starts on first use or on prewarm.
std::shared_ptr<Player> make_mpv_player(FrameSink sink, bool preview, MpvPlayerHooks hooks = {});

// The size video frames are rendered at: the display size w x h scaled by
// min(1, vw/w, vh/h, 4096/max(w,h), sqrt(8294400/(w*h))), the view vw x vh
// swapped when the rotation modulo 180 is 90, each side rounded half away
// from zero and at least 1. {0, 0} when w or h is not above 0.
struct RenderSize {
    int width = 0;
    int height = 0;
    bool operator==(const RenderSize&) const = default;
};
RenderSize compute_render_size(std::int64_t width, std::int64_t height, int rotation,
                               int view_width, int view_height);

// Row stride of a rendered frame: width x 4 bytes rounded up to 64.
std::size_t render_stride(int width);

}  // namespace velvane
