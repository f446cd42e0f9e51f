/*
 * Generates each clip through the fixture cache and has ffprobe report its codec and format, so
 * wrong encoder arguments show up here and not in tests that consume the media. Each case then
 * asks for the same clip again and compares modification times to show that it was not encoded
 * twice.
 */
#include "tests/support/media_fixtures.hpp"

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"

namespace velvane::testing {
namespace {

std::string probe(const std::filesystem::path& path, const char* entries) {
    // The exit status is dropped: a failed probe shows up as expected lines missing from the
    // returned text.
    return run_command({"ffprobe", "-v", "error", "-show_entries", entries, "-of",
                        "default=noprint_wrappers=1", path.string()})
        .output;
}

TEST(MediaFixtures, FfprobeReadsBackWhatWasAskedFor) {
    struct Case {
        MediaFixture fixture;
        const char* entries;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {MediaFixture::H264AacMp4, "stream=codec_name,width,height",
         {"codec_name=h264", "width=320", "height=240", "codec_name=aac"}},
        {MediaFixture::H265Stream, "stream=codec_name,width,height",
         {"codec_name=hevc", "width=320", "height=240"}},
        {MediaFixture::Tone, "stream=codec_name,sample_rate,channels",
         {"codec_name=pcm_s16le", "sample_rate=48000", "channels=2"}},
    };
    for (const auto& c : cases) {
        const auto path = media_fixture(c.fixture);
        ASSERT_TRUE(std::filesystem::exists(path));
        const auto info = probe(path, c.entries);
        for (const auto& line : c.expected) {
            // Each line is searched for anywhere in the output, so stream order doesn't matter.
            EXPECT_NE(info.find(line), std::string::npos) << path << "\n" << info;
        }
        // The second call reuses the cached file.
        const auto written = std::filesystem::last_write_time(path);
        EXPECT_EQ(std::filesystem::last_write_time(media_fixture(c.fixture)), written);
    }
}

}  // namespace
}  // namespace velvane::testing
