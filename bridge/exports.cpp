// The exported C interface: argument checks first (-2, nothing done), then
// the peer. No C++ exception crosses this boundary.

#include <cstring>
#include <string>

#include "bridge/codecs.hpp"
#include "bridge/peer.hpp"
#include "bridge/send_frames.hpp"
#include "bridge/vl_webrtc.h"

using velvane::bridge::bgra_to_i420;
using velvane::bridge::I420SendBuffer;
using velvane::bridge::install_codec_table;
using velvane::bridge::letterbox;
using velvane::bridge::PushedTextureBuffer;
using velvane::bridge::SendFrameBuffer;
using velvane::bridge::receiver_codec_mask;
using velvane::bridge::sender_codec_mask;

namespace {

// Copies at most capacity - 1 bytes and always terminates: with capacity 8, "Peer creation failed"
// arrives as "Peer cr". A null or zero-length buffer is left alone.
void copy_error(char* error, std::uint32_t capacity, const std::string& text) {
    if (error == nullptr || capacity == 0) return;
    const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

// Runs the body and passes its result through; any exception becomes -1, the same value the bodies
// return for an ordinary failure, so a caller cannot tell the two apart.
template <typename F>
int guarded(F&& f) {
    try {
        return f();
    } catch (...) {
        return -1;
    }
}

}  // namespace

extern "C" {

int vl_rtc_abi_version(void) { return VL_RTC_ABI_VERSION; }

int vl_rtc_set_codecs(const CodecTable* table) { return install_codec_table(table) ? 0 : -2; }

int vl_rtc_create(const RtcConfig* config, RtcPeer** out, char* error,
                  std::uint32_t error_capacity) {
    // Both outputs are reset before the arguments are checked, so even a -2 leaves the caller with
    // a null peer and an empty error text.
    if (out != nullptr) *out = nullptr;
    if (error != nullptr && error_capacity != 0) error[0] = '\0';
    if (config == nullptr || out == nullptr || config->size != VL_RTC_CONFIG_SIZE) return -2;
    return guarded([&] {
        std::string text;
        RtcPeer* peer = RtcPeer::create(*config, &text);
        if (peer == nullptr) {
            // The fixed text covers a creation that failed without giving a reason.
            copy_error(error, error_capacity, text.empty() ? "Peer creation failed" : text);
            return -1;
        }
        *out = peer;
        return 0;
    });
}

// There is no result to report through, so an exception is swallowed here.
void vl_rtc_destroy(RtcPeer* peer) {
    try {
        RtcPeer::destroy(peer);
    } catch (...) {
    }
}

int vl_rtc_receiver_codecs(void) {
    return guarded([] { return receiver_codec_mask(); });
}

int vl_rtc_sender_codecs(void) {
    return guarded([] { return sender_codec_mask(); });
}

int vl_rtc_set_video_codec(RtcPeer* peer, int codec) {
    if (peer == nullptr || (codec != 1 && codec != 2) || !peer->sender()) return -2;
    // The codec numbers double as bits of the sender mask: with a mask of 1, codec 2 gives 1 & 2 =
    // 0 and is refused before the peer sees it.
    if ((sender_codec_mask() & (codec == 2 ? 2 : 1)) == 0) return -2;
    return guarded([&] { return peer->set_video_codec(codec); });
}

// Takes exactly 30 or 60 frames per second and 100000 to 40000000 bits per second, both ends
// included; values outside are refused, not clamped.
int vl_rtc_set_video_limits(RtcPeer* peer, int fps, std::uint32_t bits_per_second) {
    if (peer == nullptr || !peer->sender() || (fps != 30 && fps != 60) ||
        bits_per_second < 100000u || bits_per_second > 40000000u) {
        return -2;
    }
    return guarded([&] { return peer->set_video_limits(fps, bits_per_second); });
}

// The peer's call returns nothing, so 0 here means only that it did not throw.
int vl_rtc_create_offer(RtcPeer* peer) {
    if (peer == nullptr) return -2;
    return guarded([&] {
        peer->create_offer();
        return 0;
    });
}

int vl_rtc_create_answer(RtcPeer* peer) {
    if (peer == nullptr) return -2;
    return guarded([&] {
        peer->create_answer();
        return 0;
    });
}

int vl_rtc_set_remote_sdp(RtcPeer* peer, const char* type, const char* sdp) {
    if (peer == nullptr || type == nullptr || sdp == nullptr) return -2;
    // The match is exact and case-sensitive; any other SDP type is refused.
    if (std::strcmp(type, "offer") != 0 && std::strcmp(type, "answer") != 0) return -2;
    return guarded([&] { return peer->set_remote_sdp(type, sdp); });
}

int vl_rtc_add_ice(RtcPeer* peer, const char* mid, int mline_index, const char* candidate) {
    if (peer == nullptr || mid == nullptr || candidate == nullptr || mline_index < 0) return -2;
    return guarded([&] { return peer->add_ice(mid, mline_index, candidate); });
}

int vl_rtc_poll_event(RtcPeer* peer, RtcEvent* event) {
    // The caller must set the size field before polling. A record filled by the queue carries the
    // same size, so it can be passed in again as it is.
    if (peer == nullptr || event == nullptr || event->size != VL_RTC_EVENT_SIZE) return -2;
    return peer->poll_event(event);
}

int vl_rtc_enable_audio(RtcPeer* peer) {
    if (peer == nullptr) return -2;
    return guarded([&] { return peer->enable_audio(); });
}

int vl_rtc_push_audio(RtcPeer* peer, const void* data, std::uint32_t size) {
    if (peer == nullptr || data == nullptr || size < 16 || size > 65536) return -2;
    return guarded([&] {
        // The body works on the reference handed to it rather than on the raw pointer, which was
        // only checked for null.
        return RtcPeer::with_live_peer(peer, -2, [&](RtcPeer& live) {
            return live.push_audio(data, size);
        });
    });
}

int vl_rtc_read_audio(RtcPeer* peer, void* buffer, std::uint32_t capacity, int* size) {
    // As for read_bgra: a null buffer asks for the size only with capacity 0.
    if (peer == nullptr || size == nullptr || (buffer == nullptr && capacity != 0)) return -2;
    return peer->read_audio(buffer, capacity, size);
}

int vl_rtc_push_texture(RtcPeer* peer, const RtcVideoFrame* frame, std::int64_t timestamp_us,
                        int output_width, int output_height) {
    if (peer == nullptr || frame == nullptr) return -2;
    return guarded([&] {
        return RtcPeer::with_live_peer(peer, -2, [&](RtcPeer& live) {
            if (!live.sender()) return -2;
            const RtcVideoFrame& f = *frame;
            // Every handle and function pointer of the frame is required, so the buffer built
            // below never starts out with one missing.
            if (f.handle == nullptr || f.texture == nullptr || f.device == nullptr ||
                f.addref == nullptr || f.release == nullptr || f.lock == nullptr ||
                f.unlock == nullptr || f.read_bgra == nullptr) {
                return -2;
            }
            if (f.width < 1 || f.width > 8192 || f.height < 1 || f.height > 8192) return -2;
            // Output sides must be even and from 16 to 4096: 1920x1080 passes, 1920x1081 does not.
            // The source texture may be odd-sized and up to 8192.
            auto output_ok = [](int v) { return v >= 16 && v <= 4096 && v % 2 == 0; };
            if (!output_ok(output_width) || !output_ok(output_height)) return -2;
            // The callback captures the frame and the sizes by reference, so it may only run
            // before this call returns.
            return live.sender()->push(
                timestamp_us, [&](std::shared_ptr<const SendFrameBuffer>& out) {
                    out = std::make_shared<PushedTextureBuffer>(f, output_width, output_height);
                    return 0;
                });
        });
    });
}

// Checks the sizes, then the buffer's layout, then whether the sender takes the output size; only
// then are pixels read. The conversion to I420 comes first and any fitting works on its result.
int vl_rtc_push_bgra_fit(RtcPeer* peer, const void* bgra, std::size_t byte_count, int width,
                         int height, int stride, std::int64_t timestamp_us, int output_width,
                         int output_height) {
    if (peer == nullptr) return -2;
    if (output_width < 1 || output_width > 8192 || output_height < 1 || output_height > 8192) {
        return -2;
    }
    if (width < 1 || width > 8192 || height < 1 || height > 8192 || bgra == nullptr) return -2;
    return guarded([&] {
        return RtcPeer::with_live_peer(peer, -2, [&](RtcPeer& live) {
            if (!live.sender()) return -2;
            // A row needs four bytes per pixel, so width 1920 needs a stride of at least 7680.
            // Negative strides are refused.
            if (stride < 0 || static_cast<std::int64_t>(stride) < static_cast<std::int64_t>(width) * 4) {
                return -2;
            }
            // Multiplied in 64 bits because the stride has no upper limit: 8192 rows of a large
            // stride would overflow an int. The last row must be full too, so 1080 rows at stride
            // 7680 need 8294400 bytes.
            if (static_cast<std::uint64_t>(byte_count) <
                static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(stride)) {
                return -2;
            }
            // Refused here rather than dropped by an encoder that cannot
            // open for it.
            if (!live.sender()->takes_size(output_width, output_height)) return -2;
            // The pixels are read inside this callback, through references to this call's
            // arguments, so the caller's buffer must stay valid until the call returns.
            return live.sender()->push(
                timestamp_us, [&](std::shared_ptr<const SendFrameBuffer>& out) {
                    auto picture = bgra_to_i420(static_cast<const std::uint8_t*>(bgra), stride,
                                                width, height);
                    if (!picture) return -1;
                    // An equal size skips the letterbox step. When fitting is needed, an output
                    // side of 1 is refused with -2, while a failed conversion or letterbox gives
                    // -1.
                    if (width != output_width || height != output_height) {
                        if (output_width < 2 || output_height < 2) return -2;
                        picture = letterbox(*picture, output_width, output_height);
                        if (!picture) return -1;
                    }
                    out = std::make_shared<I420SendBuffer>(std::move(picture));
                    return 0;
                });
        });
    });
}

// Passing the source size as the output size means the picture is never letterboxed; all argument
// checks are those of the fitting version.
int vl_rtc_push_bgra(RtcPeer* peer, const void* bgra, std::size_t byte_count, int width,
                     int height, int stride, std::int64_t timestamp_us) {
    return vl_rtc_push_bgra_fit(peer, bgra, byte_count, width, height, stride, timestamp_us,
                                width, height);
}

int vl_rtc_read_bgra(RtcPeer* peer, void* buffer, std::size_t capacity, RtcFrameInfo* info) {
    // A null buffer is accepted only together with capacity 0, while the info record is required
    // either way.
    if (peer == nullptr || info == nullptr || (buffer == nullptr && capacity != 0)) return -2;
    return guarded([&] { return peer->read_bgra(buffer, capacity, info); });
}

int vl_rtc_read_video(RtcPeer* peer, RtcVideoFrame* out) {
    if (peer == nullptr || out == nullptr) return -2;
    return guarded([&] { return peer->read_video(out); });
}

}  // extern "C"
