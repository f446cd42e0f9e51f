#pragma once
// Media made by ffmpeg at test time and cached in the build tree, so that
// every test binary reuses one copy. Generation writes a temporary sibling
// and renames it, so concurrent test binaries never see a half-written file.
//
// Throws std::runtime_error when ffmpeg fails.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velvane::testing {

enum class MediaFixture {
    H264AacMp4,  // 2 s, 320x240 25 fps H.264 (yuv420p) with 440 Hz AAC stereo, MP4
    H265Stream,  // 2 s, 320x240 25 fps H.265 Annex-B elementary stream
    Tone,        // 1 s, 1000 Hz sine, 48 kHz stereo, 16-bit WAV
};

std::filesystem::path media_fixture(MediaFixture fixture);

// dir/name made once by `ffmpeg <args> <output>` and reused afterwards; the
// output is written to a temporary sibling and renamed into place.
std::filesystem::path ffmpeg_fixture(const std::filesystem::path& dir, const std::string& name,
                                     const std::vector<std::string>& args);

// The access units of an Annex B stream made with access unit delimiters
// (ffmpeg's h264_metadata or hevc_metadata with aud=insert): each unit starts
// at a delimiter, H.264 type 9 for codec 1, H.265 type 35 for codec 2.
std::vector<std::vector<std::uint8_t>> annex_b_access_units(const std::vector<std::uint8_t>& stream,
                                                            int codec);

}  // namespace velvane::testing
