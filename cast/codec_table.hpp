#pragma once
// The program's codec table: the 20 video codec entries that the WebRTC
// bridge calls (bridge/codec_table.h), installed in the bridge by
// register_codecs, and the same decoder entries called directly by the
// framed cast stream and the mirror playback.
//
// Decoding: FFmpeg's H.264 and HEVC decoders. On this platform there is no
// Direct3D video acceleration: the hardware device cannot be created, so
// every decoder opens in software (NV12, YUV420P or YUV420P10LE pictures)
// and delivered frames have null device and texture. The hardware-failure
// path (reopen in software, wait for a keyframe) is still built and is
// exercised through a test seam below.
//
// The entries are C++ functions of this namespace with the table's C
// signatures, so they never clash with a plug-in's exported names.
//
// Threads: a decoder handle is used by one thread at a time. Frames handed
// to a frame callback may be kept (addref), read and released on any
// thread; they stay valid after the decoder is destroyed until their last
// release. Nothing here throws except register_codecs.
//
// Loading: registering or reading the table opens no codec library. FFmpeg
// and x265 are opened when the first decoder or encoder is made (see
// media/ffmpeg_library.hpp); where they are missing, the create entries
// return null and vl_hevc_encoder_available 0.
//
// Diagnostics: with VL_CAST_PROFILE set, one "[cast-decoder]" line per
// decoder open on standard error (and one on a hardware fallback).

#include <cstddef>
#include <cstdint>

#include "bridge/codec_table.h"
#include "bridge/vl_webrtc.h"

struct SwsContext;

namespace velvane {

// The static table: version 1, size 168, all 20 entries set.
const CodecTable& codec_table();

// vl_rtc_set_codecs with the static table; throws std::runtime_error
// "WebRTC codec registration failed" when the bridge refuses it.
void register_codecs();

// Cast video decoder. create: null unless codec is 1 (H.264) or 2 (H.265),
// or when FFmpeg cannot open the decoder. destroy: null is ignored.
// push: one Annex B access unit of 1 to 4194304 bytes; 0 when everything
// decodable was delivered, 1 when the unit was dropped while waiting for a
// keyframe or the decoder just fell back to software, -1 for bad arguments,
// decoding errors, pictures outside 1..4096 and a callback that returned
// non-zero (the frames after it stay in the decoder). A delivered frame's
// read_bgra writes height rows of exactly width x 4 bytes at the given
// stride and nothing else: a buffer of stride x height bytes is enough for
// every picture size. It fails (-1) for a null destination, a stride below
// width x 4 or a picture that was not converted whole. It may run on any
// thread; each thread keeps its own conversion context and scratch picture.
void* vl_video_decoder_create(int codec);
void vl_video_decoder_destroy(void* handle);
int vl_video_decoder_push(void* handle, const std::uint8_t* data, std::size_t size,
                          std::int64_t timestamp, vl_frame_callback callback, void* context);

// Software HEVC decoder delivering 8-bit 4:2:0 planes (timestamps in 1/90000
// units pass through). decode: -1 for bad arguments (size 1 to 4194304), a
// decode error, a picture that is not YUV420P or outside 1..4096.
void* vl_hevc_create();
int vl_hevc_decode(void* handle, const std::uint8_t* data, std::size_t size, std::int64_t timestamp,
                   vl_planes_callback callback, void* context);
void vl_hevc_destroy(void* handle);

// The twelve encoder entries (cast/video_encoder.hpp has their limits and
// environment). GPU texture encoder: create gives null outside the limits,
// for a null device, with VL_DISABLE_GPU_ENCODE or the codec's
// VL_DISABLE_*_HW set, and on this platform always (no Direct3D 11); rates
// and encode -1. H.265: available when x265's 8-bit interface is present;
// create tries a hardware family through FFmpeg, then x265, null outside
// the limits or when neither opens; hardware is non-zero while a hardware
// encoder is in use; rates -1 outside 1..60 fps and 1..40000000 bps (and
// for a handle whose x265 could not be reopened), else 0: on x265 a new bit
// rate is stored and takes effect at the next whole second of pictures
// (the next zone; no keyframe, no reopen), and a frame-rate move of more
// than 4 reopens x265 at the next encode (the pictures it held go to that
// encode's callback first, a keyframe follows); x265 keeps a buffer of half
// a second at the target rate, so no picture takes much more than that;
// encode -1 for bad arguments or a failed encode (x265 refusing a second's
// rates included; a failing hardware encoder is
// replaced by x265 with a keyframe next), 0 otherwise, also when no output
// was ready yet. Hardware H.264: create null when no family opens; rates
// store pending rates that apply on the next encode when they moved far
// enough (the encoder is then reopened and flushed to the callback first).
// The callback gets one Annex B access unit, its keyframe flag and the
// timestamp that went in with it.
void* vl_video_gpu_create(int codec, void* device, int width, int height, int fps,
                          int bits_per_second);
void vl_video_gpu_destroy(void* handle);
int vl_video_gpu_rates(void* handle, int fps, int bits_per_second);
int vl_video_gpu_encode(void* handle, const RtcVideoFrame* frame, std::int64_t timestamp,
                        int keyframe, vl_encoded_callback callback, void* context);
int vl_hevc_encoder_available();
int vl_hevc_encoder_hardware(void* handle);
void* vl_hevc_encoder_create(int width, int height, int fps, int bits_per_second);
int vl_hevc_encoder_rates(void* handle, int fps, int bits_per_second);
int vl_hevc_encode(void* handle, const std::uint8_t* y, int y_stride, const std::uint8_t* u,
                   int u_stride, const std::uint8_t* v, int v_stride, std::int64_t timestamp,
                   int keyframe, vl_encoded_callback callback, void* context);
void vl_hevc_encoder_destroy(void* handle);
void* vl_h264_hw_create(int width, int height, int fps, int bits_per_second);
int vl_h264_hw_rates(void* handle, int fps, int bits_per_second);
int vl_h264_hw_encode(void* handle, const std::uint8_t* y, int y_stride, const std::uint8_t* u,
                      int u_stride, const std::uint8_t* v, int v_stride, std::int64_t timestamp,
                      int keyframe, vl_encoded_callback callback, void* context);
void vl_h264_hw_destroy(void* handle);

// Whether the GPU can decode this codec at this size: false unless codec is 1
// or 2 and both sides are 1 to 4096, false when VL_DISABLE_D3D11VA is set,
// otherwise the installed probe's answer. The default probe answers false:
// there is no Direct3D video decoding here. Safe on any thread.
using HardwareDecodeProbe = bool (*)(int codec, int width, int height);
bool d3d11va_can_decode(int codec, int width, int height);
// Installs another probe (null restores the default) and returns the
// previous one, so profile ranking can be tested with chosen answers.
HardwareDecodeProbe replace_hardware_decode_probe(HardwareDecodeProbe probe);

// Test seams. Not for program code.
namespace decoder_testing {

// The next decoder opened with the hardware wish counts as hardware
// accelerated although no device was attached, and after `good_sends`
// successful packet sends its next send fails as a lost hardware decoder
// would, which runs the software fallback. Consumed by that one open.
void simulate_next_hardware_open(int good_sends);

// Whether the decoder behind a handle is in hardware mode / waits for a
// keyframe.
bool is_hardware(void* handle);
bool awaiting_keyframe(void* handle);

// The conversion call of the frames' read_bgra (same signature as
// sws_scale). Returns the previous one; null restores sws_scale.
using ScaleFunction = int (*)(SwsContext* context, const std::uint8_t* const source[],
                              const int source_stride[], int slice_y, int slice_height,
                              std::uint8_t* const destination[], const int destination_stride[]);
ScaleFunction replace_scale_function(ScaleFunction scale);

}  // namespace decoder_testing

}  // namespace velvane
