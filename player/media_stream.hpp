#pragma once
// The byte source behind one "vlp" stream of the player, and the five C
// callbacks libmpv calls on it.
//
// libmpv opens a "vlp://N" key through the player's open callback, which calls
// open_media_stream; the returned cookie is handed to libmpv together with
// media_stream_read, _seek, _size, _close and _cancel. The cookie owns exactly
// one reader and is freed only by media_stream_close (registered directly as
// libmpv's close_fn; the player frees nothing more).
//
// Which reader a request gets is decided by a MediaReaderFactory. The player
// takes one at construction; without one it uses the program's peer media
// reader (player/peer_media_reader.hpp: HTTPS pinned to the sender's
// certificate, or the storage back-end for a remote-storage item); tests may
// pass readers over local bytes.
//
// Threads: read, seek, size and close run on libmpv's stream thread; cancel
// may run on any thread at the same time and only stores the atomic flag.
//
// Errors: open_media_stream throws whatever the factory throws. The callbacks
// never throw: every exception becomes -1, so nothing unwinds through
// libmpv's C frames.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "player/player.hpp"

namespace velvane {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One open media item, read sequentially from position(). Implementations
// check the shared cancel flag themselves while they wait (a running
// transfer must end promptly once it is set).
class MediaStreamReader {
public:
    virtual ~MediaStreamReader() = default;
    // Reads at most `count` bytes at position() and advances it: the bytes
    // read, 0 at the end, -1 when cancelled. Throws on any other failure,
    // with the position unchanged.
    virtual std::int64_t read(char* buffer, std::uint64_t count) = 0;
    // The length found when the reader was opened.
    virtual std::uint64_t size() const = 0;
    virtual std::uint64_t position() const = 0;
    // Only called with a position from 0 to size().
    virtual void set_position(std::uint64_t position) = 0;
};

// Opens the reader of one request; throws on any failure (bad URL, pin
// mismatch, size changed, the HEAD request failed, ...).
using MediaReaderFactory =
    std::function<std::unique_ptr<MediaStreamReader>(const MediaRequest&, CancelFlag)>;

// The factory used when none is given: the program's peer media reader
// (open_peer_media_reader, defined with it in player/peer_media_reader.cpp).
MediaReaderFactory default_media_reader_factory();

// The cookie libmpv passes back to every callback.
struct MediaStreamCookie {
    std::unique_ptr<MediaStreamReader> reader;
    CancelFlag cancel;
};

// Largest read handed to a reader in one call.
inline constexpr std::uint64_t kMaxMediaStreamRead = 256 * 1024;

// A new cookie holding the reader `factory` opens for `request`; nothing is
// left allocated when the factory throws.
MediaStreamCookie* open_media_stream(MediaRequest request, CancelFlag cancel,
                                     const MediaReaderFactory& factory);

extern "C" {
// bytes read, 0 at the end, -1 on any failure or after cancel
std::int64_t media_stream_read(void* cookie, char* buffer, std::uint64_t count);
// the offset, or -1 below 0, beyond the size or after cancel (position unchanged)
std::int64_t media_stream_seek(void* cookie, std::int64_t offset);
std::int64_t media_stream_size(void* cookie);
void media_stream_cancel(void* cookie);
// destroys the reader, then the cookie
void media_stream_close(void* cookie);
}

}  // namespace velvane
