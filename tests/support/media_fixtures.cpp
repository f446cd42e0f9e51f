/*
 * Builds ffmpeg argument lists for a fixed set of test clips, runs them at most once per cached
 * name, and separately cuts Annex B streams into access units. A clip request picks a name and
 * arguments, then goes through the general cache function, which returns an existing file at once
 * and otherwise encodes one. The splitter shares no state with the cache and works purely on bytes
 * in memory.
 */
#include "tests/support/media_fixtures.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/harness.hpp"

#ifndef VL_FIXTURE_DIR
#error "VL_FIXTURE_DIR must name the fixture cache folder"
#endif

namespace velvane::testing {

std::filesystem::path media_fixture(MediaFixture fixture) {
    const std::filesystem::path dir = VL_FIXTURE_DIR;
    std::filesystem::create_directories(dir);

    std::string name;
    std::vector<std::string> args;
    switch (fixture) {
        case MediaFixture::H264AacMp4:
            name = "h264_aac.mp4";
            // The explicit -f is needed because the output path ends in .tmp, from which ffmpeg
            // cannot infer a container.
            args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=48000",
                    "-ac", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25",
                    "-c:a", "aac", "-shortest", "-f", "mp4"};
            break;
        case MediaFixture::H265Stream:
            name = "h265.hevc";
            args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                    "-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error",
                    "-f", "hevc"};
            break;
        case MediaFixture::Tone:
            name = "tone.wav";
            args = {"-f", "lavfi", "-i", "sine=frequency=1000:duration=1:sample_rate=48000",
                    "-ac", "2", "-c:a", "pcm_s16le", "-f", "wav"};
            break;
    }
    return ffmpeg_fixture(dir, name, args);
}

std::filesystem::path ffmpeg_fixture(const std::filesystem::path& dir, const std::string& name,
                                     const std::vector<std::string>& args) {
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    // Existence is the whole cache test: changed arguments under an old name still return the old
    // file until it is deleted.
    if (std::filesystem::exists(path)) {
        return path;
    }
    const auto tmp = dir / (name + "." + std::to_string(::getpid()) + ".tmp");
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                     "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(tmp.string());
    const auto result = run_command(argv);
    if (result.status != 0) {
        std::filesystem::remove(tmp);
        throw std::runtime_error("ffmpeg failed for " + name + ": " + result.output);
    }
    std::filesystem::rename(tmp, path);
    return path;
}

std::vector<std::vector<std::uint8_t>> annex_b_access_units(const std::vector<std::uint8_t>& stream,
                                                            int codec) {
    std::vector<std::size_t> starts;
    // Stopping at i + 3 keeps the header byte readable; streams under four bytes yield no units.
    for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
        // H.264 keeps the type in the low five bits (0x09 gives 9), H.265 in the six bits above
        // the lowest (0x46 >> 1 gives 35).
        const int type = codec == 1 ? (stream[i + 3] & 0x1f) : ((stream[i + 3] >> 1) & 0x3f);
        // For 00 00 00 01 09 the match is at i = 1 and the unit starts at 0, so the leading zero
        // isn't left on the previous unit.
        if (type == (codec == 1 ? 9 : 35))
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    }
    std::vector<std::vector<std::uint8_t>> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // The last unit runs to the end of the stream; bytes before the first delimiter belong to
        // no unit.
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

}  // namespace velvane::testing
