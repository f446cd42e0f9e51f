#pragma once
// The cast receiver beyond its CastReceiver interface: the choice of the
// offered video profile, and a factory whose collaborators (deadlines, the
// WebRTC bridge, the hardware decode probe, the audio output and the video
// decoder entries) can be replaced, so tests reach failure paths on demand.
//
// The receiver runs at most one session at a time on a session thread of its
// own. It connects the pinned cast channel, says hello, negotiates audio and a
// video profile and then streams the session: framed video and AAC packets
// over the channel itself ("media"), or the WebRTC mode ("webrtc"); audio-only
// sessions carry AAC only. Decoded frames wait in a single-frame slot; the
// frame-ready notification runs on the session thread when a frame arrives in
// an empty slot.
//
// Errors: start throws std::runtime_error "Invalid cast wire data" for a mode
// other than "media"/"webrtc", port 0 or session/stream ids that are not 1 to
// 128 printable ASCII characters, and std::invalid_argument from the settings'
// validation; a running session is not touched then. Session failures never
// leave the session thread: they end the session with state "error" and the
// failure's text (a non-standard exception reads "Invalid cast wire data").
//
// Threads: start, stop, status and take_frame are called from one owner
// thread at a time (the facade's); the session thread calls the decoder, the
// audio playback, the channel, the bridge table and the notification.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cast/cast_session.hpp"
#include "cast/cast_types.hpp"
#include "cast/wire/cast_wire.hpp"
#include "cast/codec_table.hpp"
#include "cast/audio/pcm_output.hpp"

namespace velvane {

// Chooses the profile a session streams with; returns its index or -1 when
// none fits. A profile is skipped when its fps is above `largest_fps`, its
// heightClass above `largest_height_class`, the codec setting is 1 and its
// codec is not H.264, or its codec's bit (H.264 bit 0, H.265 bit 1) is not in
// `codec_mask`. Among the rest a later profile replaces the choice only when
// it ranks strictly higher: hardware-decodable first (codec setting 0 with
// hardware bits only), then the higher codec (codec setting 0 only), the
// larger height class, the higher fps, the higher codec. `hardware` is empty
// or holds one bit per profile. Throws "Invalid cast wire data" for a
// hardware list of another length or an invalid profile.
int cast_wire_select_profile(const std::vector<CastProfile>& profiles,
                             std::uint32_t largest_height_class, std::uint32_t largest_fps,
                             std::uint32_t codec_setting, int codec_mask,
                             const std::vector<bool>& hardware);

// The decoder entries the framed stream calls (the codec table's by default).
struct CastVideoDecoderEntries {
    void* (*create)(int codec) = vl_video_decoder_create;
    int (*push)(void* handle, const std::uint8_t* data, std::size_t size, std::int64_t timestamp,
                vl_frame_callback callback, void* context) = vl_video_decoder_push;
    void (*destroy)(void* handle) = vl_video_decoder_destroy;
};

// What the receiver works with; the defaults are the program's. The probe
// and the decoder entries are called on the session thread, the audio output
// factory on the audio playback's thread.
struct CastReceiverOptions {
    cast_session::CastTimeouts timeouts;
    // Null: the real vl_webrtc library. Borrowed; must outlive the receiver.
    const cast_session::RtcBridge* bridge = nullptr;
    // Asked per offered profile when the codec setting is automatic (0).
    std::function<bool(int codec, int width, int height)> hardware_probe = d3d11va_can_decode;
    // The audio playback's output, created on its audio thread.
    PcmOutputFactory audio_output = make_pcm_output;
    CastVideoDecoderEntries decoder;
};

// As make_cast_receiver(frame_ready), with these collaborators. The codec
// table is registered through the given bridge (the real one by default);
// a refusal throws std::runtime_error "WebRTC codec registration failed".
std::shared_ptr<CastReceiver> make_cast_receiver(std::function<void()> frame_ready,
                                                 CastReceiverOptions options);

}  // namespace velvane
