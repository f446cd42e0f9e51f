#include "tests/support/media_fixtures.hpp"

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

}  // namespace velvane::testing
