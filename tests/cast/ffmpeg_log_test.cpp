/*
 * Sends messages through av_log and compares what arrives in the program's default logger. Each
 * test first fixes the diagnostic variable, then routes FFmpeg's log, and then swaps in a logger
 * that writes to a string, so the messages have to reach whichever logger is the default when they
 * are written. The variable, the route and the default logger belong to the whole process, so the
 * helper objects undo their part at the end of their scope.
 */
#include "cast/decoder/ffmpeg_log.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cast/codec_table.hpp"

extern "C" {
#include <libavutil/log.h>
}

// FFmpeg's messages through the program's log: dropped without the
// diagnostic variable (nothing reaches standard error, also from a real
// decoder fed a broken stream), one whole line each with it, also when
// FFmpeg writes a line in pieces from several threads at once.

namespace velvane {
namespace {

// The default logger replaced by one writing into a string.
class LogCapture {
public:
    // The old logger is saved before the swap. The pattern leaves just the level and the text,
    // without a time, so whole lines can be compared, such as "info [ffmpeg] fatal".
    LogCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    // Runs before the members are destroyed, so the default logger no longer points at the sink
    // when the string stream behind it goes away.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Reads the stream without the sink's lock, so threads that log must be joined first. An empty
    // log gives an empty list, and the newline at the end adds no empty entry.
    std::vector<std::string> lines() {
        spdlog::default_logger()->flush();
        std::vector<std::string> out;
        std::istringstream in(text_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream text_;
};

// Sets or clears the variable for one scope. At the end it is cleared whatever it was before.
class ProfileVariable {
public:
    explicit ProfileVariable(bool set) {
        if (set) {
            ::setenv("VL_CAST_PROFILE", "1", 1);
        } else {
            ::unsetenv("VL_CAST_PROFILE");
        }
    }
    ~ProfileVariable() { ::unsetenv("VL_CAST_PROFILE"); }
};

// A broken H.264 access unit: a slice with no parameter sets before it.
const std::vector<std::uint8_t> kBrokenUnit = {0,    0,    0,    1,    0x65, 0x88, 0x84,
                                               0x21, 0xa0, 0xff, 0x13, 0x37, 0x00, 0x00,
                                               0x01, 0x41, 0x9a, 0x02, 0x7f};

int ignore_frame(void*, const RtcVideoFrame*) { return 0; }

TEST(FfmpegLog, QuietWithoutTheDiagnosticVariable) {
    const ProfileVariable profile(false);
    route_ffmpeg_log();
    LogCapture capture;
    // Begins before the decoder is created, so messages from opening and closing it are covered as
    // well as those from the pushes.
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "an error %d\n", 1);
    av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    void* decoder = vl_video_decoder_create(1);
    ASSERT_NE(decoder, nullptr);
    for (int i = 0; i < 5; ++i) {
        (void)vl_video_decoder_push(decoder, kBrokenUnit.data(), kBrokenUnit.size(), i,
                                    ignore_frame, nullptr);
    }
    vl_video_decoder_destroy(decoder);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(capture.lines().empty());
}

// Whatever the FFmpeg level of a message that passes, its line appears as info. Warnings and more
// serious levels pass; info, verbose and debug do not.
TEST(FfmpegLog, LinesWithTheDiagnosticVariable) {
    const ProfileVariable profile(true);
    route_ffmpeg_log();
    route_ffmpeg_log();  // once is enough; again changes nothing
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> pieces;  // level, text
        std::vector<std::string> expected;
    };
    // Of these 3000 characters the first 1023 are expected back, as one complete line although the
    // newline lay in the part that was cut.
    const std::string long_text(3000, 'x');
    const std::vector<Case> cases = {
        {"one error",
         {{AV_LOG_ERROR, "width not divisible by 2\n"}},
         {"info [ffmpeg] width not divisible by 2"}},
        {"a line in pieces",
         {{AV_LOG_WARNING, "first "}, {AV_LOG_WARNING, "second "}, {AV_LOG_WARNING, "third\n"}},
         {"info [ffmpeg] first second third"}},
        {"chatter below warnings is dropped",
         {{AV_LOG_INFO, "info\n"},
          {AV_LOG_VERBOSE, "verbose\n"},
          {AV_LOG_DEBUG, "debug\n"},
          {AV_LOG_FATAL, "fatal\n"}},
         {"info [ffmpeg] fatal"}},
        {"a line longer than the buffer is cut, not overrun",
         {{AV_LOG_ERROR, long_text + "\n"}},
         {"info [ffmpeg] " + std::string(1023, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        // The text goes in as an argument of "%s", so a percent sign in a case would not be taken
        // as a format.
        for (const auto& [level, text] : c.pieces) av_log(nullptr, level, "%s", text.c_str());
        EXPECT_EQ(capture.lines(), c.expected);
    }
}

// Four threads write 200 lines each in three pieces, so pieces from different threads can arrive
// in between. A buffer shared by all threads would mix them; 800 whole lines are expected.
TEST(FfmpegLog, PiecesFromSeveralThreadsStayWhole) {
    const ProfileVariable profile(true);
    route_ffmpeg_log();
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // thread runs.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                av_log(nullptr, AV_LOG_WARNING, "thread %d ", t);
                av_log(nullptr, AV_LOG_WARNING, "line %d ", i);
                av_log(nullptr, AV_LOG_WARNING, "end\n");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> per_thread(kThreads, 0);
    for (const std::string& line : lines) {
        int thread = -1;
        int number = -1;
        char tail[8] = {};
        // Reads the numbers out and then rebuilds the line from them, since sscanf alone would
        // accept extra text after "end". The width of 7 leaves room for the terminator in the 8
        // bytes of tail.
        const bool whole = std::sscanf(line.c_str(), "info [ffmpeg] thread %d line %d %7s", &thread,
                                       &number, tail) == 3 &&
                           std::string(tail) == "end" && thread >= 0 && thread < kThreads &&
                           line == "info [ffmpeg] thread " + std::to_string(thread) + " line " +
                                       std::to_string(number) + " end";
        EXPECT_TRUE(whole) << line;
        if (whole) {
            // Threads may interleave in any order, but within one thread the numbers must run 0,
            // 1, 2 and so on, which also catches a lost or repeated line.
            EXPECT_EQ(number, per_thread[static_cast<std::size_t>(thread)]++) << line;
        }
    }
}

}  // namespace
}  // namespace velvane
