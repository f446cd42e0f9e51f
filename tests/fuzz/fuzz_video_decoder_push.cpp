// Access units from the network into the cast video decoder: start-code
// scanning, parameter-set capture, keyframe search with the stored sets put
// in front, and FFmpeg's decoding behind them.
//
// Input: one flag byte (bit 0: H.265, bit 1: begin in the state after a lost
// hardware decoder, waiting for a keyframe), then access units as a 16-bit
// little-endian length followed by that many bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cast/decoder/annex_b.hpp"
#include "cast/codec_table.hpp"

namespace {

int keep_frame(void*, const RtcVideoFrame* frame) {
    // Read the picture back as a consumer would, into a buffer of exactly
    // width x 4 x height bytes. The conversion runs in FFmpeg, which the
    // sanitizer does not see into, so guard bytes behind the buffer show a
    // write past it.
    if (frame->width <= 512 && frame->height <= 512) {
        constexpr std::size_t guard = 256;
        constexpr std::uint8_t mark = 0xA5;
        const std::size_t stride = static_cast<std::size_t>(frame->width) * 4;
        const std::size_t size = stride * static_cast<std::size_t>(frame->height);
        std::vector<std::uint8_t> picture(size + guard, mark);
        frame->read_bgra(frame->handle, picture.data(), static_cast<std::uint32_t>(stride));
        for (std::size_t k = size; k < picture.size(); ++k) {
            if (picture[k] != mark) __builtin_trap();
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int codec = (data[0] & 1) != 0 ? 2 : 1;
    const bool after_fallback = (data[0] & 2) != 0;
    velvane::annex_b::contains_keyframe(codec, data + 1, size - 1);
    velvane::annex_b::split_units(data + 1, size - 1);

    if (after_fallback) velvane::decoder_testing::simulate_next_hardware_open(0);
    void* decoder = velvane::vl_video_decoder_create(codec);
    if (decoder == nullptr) return 0;
    std::size_t at = 1;
    std::int64_t timestamp = 0;
    if (after_fallback) {
        static const std::uint8_t lost[] = {0, 0, 0, 1, 0x09, 0xf0};
        velvane::vl_video_decoder_push(decoder, lost, sizeof lost, timestamp++, keep_frame,
                                       nullptr);
    }
    while (at + 2 <= size) {
        std::size_t length = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
        at += 2;
        if (length > size - at) length = size - at;
        velvane::vl_video_decoder_push(decoder, data + at, length, timestamp++, keep_frame,
                                       nullptr);
        at += length;
    }
    velvane::vl_video_decoder_destroy(decoder);
    return 0;
}
