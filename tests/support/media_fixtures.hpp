#pragma once
// Media made by ffmpeg at test time and cached in the build tree, so that
// every test binary reuses one copy. Generation writes a temporary sibling
// and renames it, so concurrent test binaries never see a half-written file.
//
// Throws std::runtime_error when ffmpeg fails.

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

}  // namespace velvane::testing
