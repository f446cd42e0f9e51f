// The static codec table, its registration with the bridge and the GPU
// decode probe. The encoder entries are in video_encoder.cpp.
//
// State: the probe pointer is a process-wide atomic; the table is constant.

#include "cast/codec_table.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace velvane {

namespace {

bool no_gpu_decoding(int, int, int) { return false; }

std::atomic<HardwareDecodeProbe> hardware_probe{no_gpu_decoding};

constexpr CodecTable table = {
    VL_CODEC_TABLE_VERSION,
    VL_CODEC_TABLE_SIZE,
    vl_video_gpu_create,
    vl_video_gpu_destroy,
    vl_video_gpu_rates,
    vl_video_gpu_encode,
    vl_video_decoder_create,
    vl_video_decoder_destroy,
    vl_video_decoder_push,
    vl_hevc_create,
    vl_hevc_decode,
    vl_hevc_destroy,
    vl_hevc_encoder_available,
    vl_hevc_encoder_hardware,
    vl_hevc_encoder_create,
    vl_hevc_encoder_rates,
    vl_hevc_encode,
    vl_hevc_encoder_destroy,
    vl_h264_hw_create,
    vl_h264_hw_rates,
    vl_h264_hw_encode,
    vl_h264_hw_destroy,
};

static_assert(sizeof(CodecTable) == VL_CODEC_TABLE_SIZE);

}  // namespace

const CodecTable& codec_table() {
    // FFmpeg stays unloaded here: its log is routed when the first
    // decoder or FFmpeg encoder is made, after the window shows.
    return table;
}

void register_codecs() {
    if (vl_rtc_set_codecs(&table) != 0) {
        throw std::runtime_error("WebRTC codec registration failed");
    }
}

bool d3d11va_can_decode(int codec, int width, int height) {
    if (codec != 1 && codec != 2) return false;
    if (width < 1 || width > 4096 || height < 1 || height > 4096) return false;
    if (std::getenv("VL_DISABLE_D3D11VA") != nullptr) return false;
    return hardware_probe.load()(codec, width, height);
}

HardwareDecodeProbe replace_hardware_decode_probe(HardwareDecodeProbe probe) {
    return hardware_probe.exchange(probe != nullptr ? probe : no_gpu_decoding);
}

}  // namespace velvane
