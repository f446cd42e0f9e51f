// The records cross the C boundary byte for byte; LP64 Linux keeps every
// size and offset of the interface.

#include <cstddef>

#include "bridge/vl_webrtc.h"

// Checked first because the numbers below assume 8-byte pointers; a 32-bit build stops here with
// the plain cause.
static_assert(sizeof(void*) == 8);
static_assert(sizeof(int) == 4);

// Two 4-byte fields and three pointers: 8 + 24 = 32, without padding.
static_assert(sizeof(RtcConfig) == 32);
static_assert(offsetof(RtcConfig, size) == 0);
static_assert(offsetof(RtcConfig, send_video) == 4);
static_assert(offsetof(RtcConfig, ice_uri) == 8);
static_assert(offsetof(RtcConfig, username) == 16);
static_assert(offsetof(RtcConfig, password) == 24);

// 65804 is not a multiple of 8, so adding a pointer or another 8-byte aligned member would change
// the size as well as the offsets.
static_assert(sizeof(RtcEvent) == 65804);
static_assert(offsetof(RtcEvent, size) == 0);
static_assert(offsetof(RtcEvent, type) == 4);
static_assert(offsetof(RtcEvent, value) == 8);
static_assert(offsetof(RtcEvent, mid) == 12);
// mid takes the 256 bytes from 12 to 268, and the 65536 bytes after that are left for text.
static_assert(offsetof(RtcEvent, text) == 268);

// Three 8-byte fields, six 4-byte ones, the timestamp and five callbacks: 24 + 24 + 8 + 40 = 96.
static_assert(sizeof(RtcVideoFrame) == 96);
static_assert(offsetof(RtcVideoFrame, handle) == 0);
static_assert(offsetof(RtcVideoFrame, device) == 8);
static_assert(offsetof(RtcVideoFrame, texture) == 16);
static_assert(offsetof(RtcVideoFrame, width) == 24);
static_assert(offsetof(RtcVideoFrame, height) == 28);
static_assert(offsetof(RtcVideoFrame, array_index) == 32);
static_assert(offsetof(RtcVideoFrame, bt709) == 36);
static_assert(offsetof(RtcVideoFrame, full_range) == 40);
// Fills bytes 44 to 48, so the 8-byte timestamp lands on its alignment without hidden padding.
static_assert(offsetof(RtcVideoFrame, reserved) == 44);
static_assert(offsetof(RtcVideoFrame, timestamp) == 48);
static_assert(offsetof(RtcVideoFrame, addref) == 56);
static_assert(offsetof(RtcVideoFrame, release) == 64);
static_assert(offsetof(RtcVideoFrame, lock) == 72);
static_assert(offsetof(RtcVideoFrame, unlock) == 80);
static_assert(offsetof(RtcVideoFrame, read_bgra) == 88);

// RtcPeer::read_bgra clears the whole record before filling it, so bytes between members go out as
// zeros too.
static_assert(sizeof(RtcFrameInfo) == 32);
static_assert(offsetof(RtcFrameInfo, width) == 0);
static_assert(offsetof(RtcFrameInfo, height) == 4);
static_assert(offsetof(RtcFrameInfo, stride) == 8);
static_assert(offsetof(RtcFrameInfo, size) == 16);
static_assert(offsetof(RtcFrameInfo, timestamp) == 24);

// Two 4-byte fields and twenty function pointers: 8 + 20 * 8 = 168. Swapping two entries would
// leave this size unchanged, and a call would then reach the wrong function; only the offset
// checks catch that.
static_assert(sizeof(CodecTable) == 168);
static_assert(offsetof(CodecTable, version) == 0);
static_assert(offsetof(CodecTable, size) == 4);
static_assert(offsetof(CodecTable, vl_video_gpu_create) == 8);
static_assert(offsetof(CodecTable, vl_video_gpu_destroy) == 16);
static_assert(offsetof(CodecTable, vl_video_gpu_rates) == 24);
static_assert(offsetof(CodecTable, vl_video_gpu_encode) == 32);
static_assert(offsetof(CodecTable, vl_video_decoder_create) == 40);
static_assert(offsetof(CodecTable, vl_video_decoder_destroy) == 48);
static_assert(offsetof(CodecTable, vl_video_decoder_push) == 56);
static_assert(offsetof(CodecTable, vl_hevc_create) == 64);
static_assert(offsetof(CodecTable, vl_hevc_decode) == 72);
static_assert(offsetof(CodecTable, vl_hevc_destroy) == 80);
static_assert(offsetof(CodecTable, vl_hevc_encoder_available) == 88);
static_assert(offsetof(CodecTable, vl_hevc_encoder_hardware) == 96);
static_assert(offsetof(CodecTable, vl_hevc_encoder_create) == 104);
static_assert(offsetof(CodecTable, vl_hevc_encoder_rates) == 112);
static_assert(offsetof(CodecTable, vl_hevc_encode) == 120);
static_assert(offsetof(CodecTable, vl_hevc_encoder_destroy) == 128);
static_assert(offsetof(CodecTable, vl_h264_hw_create) == 136);
static_assert(offsetof(CodecTable, vl_h264_hw_rates) == 144);
static_assert(offsetof(CodecTable, vl_h264_hw_encode) == 152);
// The last entry ends at 160 + 8 = 168, the full size, so a new entry at the end trips the size
// check while the existing offsets still hold.
static_assert(offsetof(CodecTable, vl_h264_hw_destroy) == 160);
