#pragma once
// Video encoders of the codec table (the entries are declared in
// cast/codec_table.hpp): FFmpeg's hardware encoders by name (Quick Sync,
// NVENC, AMF), the H.265 encoder that falls back to x265, and the GPU
// texture encoder, which exists only where Direct3D 11 does (Windows; it is
// not built here, and vl_video_gpu_create gives null after its checks,
// with the fallback line).
//
// Limits, shared by every create and rate entry, are below. The entries
// report failure as null or -1 and never throw.
//
// Threads: an encoder handle is used by one thread at a time; the encoded
// callback runs synchronously inside the encode call. The test seams are
// process-wide and meant to be set while no encoder is in use.
//
// Environment: VL_VIDEO_ENCODER ("auto", "qsv", "nvenc", "amf"; any other
// value: no hardware family), VL_DISABLE_H264_HW, VL_DISABLE_HEVC_HW,
// VL_DISABLE_GPU_ENCODE. With VL_CAST_PROFILE set, "[cast-encoder]" lines on
// standard error for every open, failed open and fallback.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velvane {

namespace encoder_limits {
constexpr int min_side = 16;
constexpr int max_side = 4096;
constexpr int min_fps = 1;
constexpr int max_fps = 60;
constexpr int min_bps = 1;
constexpr int max_bps = 40000000;
constexpr std::size_t max_access_unit = 4194304;

// Codec 1 or 2, even sides of 16 to 4096, the rates below.
bool create_ok(int codec, int width, int height, int fps, int bits_per_second);
// Frame rate 1 to 60 and bit rate 1 to 40000000.
bool rates_ok(int fps, int bits_per_second);
}  // namespace encoder_limits

// "[cast-encoder] GPU input unavailable: <text>; CPU fallback" with
// VL_CAST_PROFILE set.
void report_gpu_fallback(const char* text);

// Test seams. Not for program code.
namespace encoder_testing {

// Replaces the FFmpeg encoder names and private options of a hardware
// family (1 qsv, 2 nvenc, 3 amf) for both codecs, so a software FFmpeg
// encoder can stand in for hardware; the Quick Sync device is then not
// created. An empty name restores the family.
void substitute_family(int family, const std::string& h264_name, const std::string& h265_name,
                       std::vector<std::pair<std::string, std::string>> options);
// The next `count` frame sends of any hardware encoder fail.
void fail_hardware_sends(int count);
// Largest access unit x265 may return; 0 restores 4194304.
void set_access_unit_limit(std::size_t bytes);
// Hardware encoders opened since the start (successful opens).
int hardware_opens();

}  // namespace encoder_testing

}  // namespace velvane
