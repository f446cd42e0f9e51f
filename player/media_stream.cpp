/*
 * Adapts a MediaStreamReader to C callbacks that work on an opaque cookie. open_media_stream gives
 * the reader's factory and the cookie the same cancel flag, so one media_stream_cancel reaches
 * both. media_stream_close frees the cookie and must be the last call on it.
 */
#include "player/media_stream.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace velvane {

MediaStreamCookie* open_media_stream(MediaRequest request, CancelFlag cancel,
                                     const MediaReaderFactory& factory) {
    // Without a flag, media_stream_cancel would have nothing to set.
    if (!cancel) {
        cancel = std::make_shared<std::atomic<bool>>(false);
    }
    if (!factory) {
        throw std::runtime_error("Peer media reader is not available");
    }
    auto reader = factory(request, cancel);
    if (!reader) {
        throw std::runtime_error("Peer media reader is not available");
    }
    auto cookie = std::make_unique<MediaStreamCookie>();
    cookie->reader = std::move(reader);
    cookie->cancel = std::move(cancel);
    return cookie.release();
}

namespace {

MediaStreamCookie* as_cookie(void* cookie) { return static_cast<MediaStreamCookie*>(cookie); }

bool cancelled(const MediaStreamCookie& cookie) {
    // The acquire load pairs with the release store in media_stream_cancel.
    return cookie.cancel && cookie.cancel->load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

std::int64_t media_stream_read(void* cookie, char* buffer, std::uint64_t count) {
    try {
        auto* stream = as_cookie(cookie);
        if (stream == nullptr || stream->reader == nullptr || cancelled(*stream)) {
            return -1;
        }
        // A request for 1048576 bytes is cut to 262144, so a short result does not mean the end;
        // only 0 does.
        const std::int64_t result =
            stream->reader->read(buffer, std::min(count, kMaxMediaStreamRead));
        return result < 0 ? -1 : result;
    } catch (...) {
        return -1;
    }
}

std::int64_t media_stream_seek(void* cookie, std::int64_t offset) {
    try {
        auto* stream = as_cookie(cookie);
        if (stream == nullptr || stream->reader == nullptr || offset < 0 || cancelled(*stream)) {
            return -1;
        }
        // The end itself is a valid target: with 1000 bytes, 1000 passes and 1001 fails. Negative
        // offsets were refused above, so the cast cannot wrap.
        if (static_cast<std::uint64_t>(offset) > stream->reader->size()) {
            return -1;
        }
        stream->reader->set_position(static_cast<std::uint64_t>(offset));
        return offset;
    } catch (...) {
        return -1;
    }
}

std::int64_t media_stream_size(void* cookie) {
    try {
        auto* stream = as_cookie(cookie);
        if (stream == nullptr || stream->reader == nullptr) {
            return -1;
        }
        // Cancellation is not checked here, unlike in read and seek.
        const std::uint64_t size = stream->reader->size();
        // A larger size would turn negative in the signed result.
        if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return -1;
        }
        return static_cast<std::int64_t>(size);
    } catch (...) {
        return -1;
    }
}

void media_stream_cancel(void* cookie) {
    auto* stream = as_cookie(cookie);
    // Touches neither reader nor position, so it can run beside a blocked read.
    if (stream != nullptr && stream->cancel) {
        stream->cancel->store(true, std::memory_order_release);
    }
}

void media_stream_close(void* cookie) {
    auto* stream = as_cookie(cookie);
    if (stream == nullptr) {
        return;
    }
    try {
        stream->reader.reset();
    } catch (...) {
    }
    delete stream;
}

}  // extern "C"

}  // namespace velvane
