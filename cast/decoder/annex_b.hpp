#pragma once
// Scanning of Annex B access units (H.264 and H.265) for the cast video
// decoder: where the NAL units start, which of them are parameter sets and
// whether a unit holds a keyframe. The input is network data: every
// function reads only inside [data, data + size) and accepts any bytes.
//
// Plain functions without state; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velvane::annex_b {

// One NAL unit inside an access unit: `start` is the first byte of its start
// code (00 00 01, or 00 00 00 01 when a zero byte precedes), `header` the
// first byte after the start code, `end` the start of the next start code or
// the end of the data.
struct NalUnit {
    std::size_t start = 0;
    std::size_t header = 0;
    std::size_t end = 0;
};

// Every NAL unit of the data in order. A start code at the very end (no
// header byte) ends the previous unit and yields none of its own.
std::vector<NalUnit> split_units(const std::uint8_t* data, std::size_t size);

// The NAL unit type of a header byte: bits 0-4 for H.264 (codec 1), bits 1-6
// for H.265 (codec 2).
int unit_type(int codec, std::uint8_t header);

// The parameter-set slot of a unit type, or -1: H.264 SPS 0, PPS 1; H.265
// VPS 0, SPS 1, PPS 2.
int parameter_set_slot(int codec, int type);

// An IDR unit (H.264 type 5) or an IRAP unit (H.265 types 16 to 23).
bool is_keyframe_type(int codec, int type);

// Whether some three-byte start code in the data is followed by a keyframe
// unit.
bool contains_keyframe(int codec, const std::uint8_t* data, std::size_t size);

}  // namespace velvane::annex_b
