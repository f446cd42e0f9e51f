// H.265 encode rate of the codec table's x265 path (vl_hevc_encode with the
// hardware families switched off) against the ffmpeg command line,
// "ffmpeg -c:v libx265 -preset ultrafast -tune zerolatency", on the same raw
// 720p and 1080p frames. The reference includes ffmpeg's start and its
// reading of the raw file, so the ratio errs in ffmpeg's favour by a few
// per cent. Printed at the end: pictures per second of each and their ratio.
//
// The resident size after a hundred rate changes at 720p (BM_x265_rate_changes_rss_720p)
// against the same pictures without changes: each runs in a child process of
// its own (this binary again), which reports its VmRSS with the encoder still
// open; the counter rss_ratio is the one over the other, rss_growth_mib
// their difference. An encoder that reopened x265 for each change grew by
// about 1.5 MB per reopen here (150 MB for the hundred, a ratio of 2.5);
// without reopens the two stay within a few MB, changes or not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cast/codec_table.hpp"

namespace {

constexpr int kFrames = 120;

struct Clip {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;  // kFrames I420 pictures
    std::filesystem::path file;
};

std::size_t picture_size(int w, int h) { return static_cast<std::size_t>(w) * h * 3 / 2; }

const Clip& clip(int height) {
    static std::map<int, Clip> clips;
    auto it = clips.find(height);
    if (it != clips.end()) return it->second;
    Clip c;
    c.height = height;
    c.width = height * 16 / 9;
    const std::size_t size = picture_size(c.width, c.height);
    c.bytes.resize(size * kFrames);
    for (int n = 0; n < kFrames; ++n) {
        std::uint8_t* y = c.bytes.data() + size * static_cast<std::size_t>(n);
        for (int row = 0; row < c.height; ++row) {
            for (int x = 0; x < c.width; ++x) {
                y[row * c.width + x] = static_cast<std::uint8_t>(((x + 4 * n) ^ row) & 0xff);
            }
        }
        std::uint8_t* chroma = y + static_cast<std::size_t>(c.width) * c.height;
        for (std::size_t i = 0; i < size / 3; ++i) {
            chroma[i] = static_cast<std::uint8_t>(128 + ((i + static_cast<std::size_t>(n)) & 31));
        }
    }
    c.file = std::filesystem::temp_directory_path() /
             ("vl_encoder_bench_" + std::to_string(height) + ".yuv");
    std::ofstream(c.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
    return clips.emplace(height, std::move(c)).first->second;
}

std::map<std::string, double>& rates() {
    static std::map<std::string, double> values;
    return values;
}

int count_unit(void* context, const std::uint8_t*, std::size_t, int, std::int64_t) {
    ++*static_cast<int*>(context);
    return 0;
}

void BM_x265_table(benchmark::State& state, int height, const std::string& name) {
    ::setenv("VL_VIDEO_ENCODER", "other", 1);
    const Clip& c = clip(height);
    const std::size_t size = picture_size(c.width, c.height);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        void* encoder = velvane::vl_hevc_encoder_create(c.width, c.height, 30, 4000000);
        if (encoder == nullptr) return state.SkipWithError("x265 did not open");
        int units = 0;
        for (int n = 0; n < kFrames; ++n) {
            const std::uint8_t* y = c.bytes.data() + size * static_cast<std::size_t>(n);
            const std::uint8_t* u = y + static_cast<std::size_t>(c.width) * c.height;
            const std::uint8_t* v = u + static_cast<std::size_t>(c.width) * c.height / 4;
            velvane::vl_hevc_encode(encoder, y, c.width, u, c.width / 2, v, c.width / 2,
                                    n * 3000, 0, count_unit, &units);
        }
        velvane::vl_hevc_encoder_destroy(encoder);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        rates()[name] = kFrames / seconds;
        state.counters["pictures_per_s"] = kFrames / seconds;
    }
}

// `extra` is appended to -x265-params: empty for the reference as the command
// line gives it, or the table's own thread and keyframe settings, so that the
// part of the gap those settings cause is measured apart from the rest.
void BM_reference_ffmpeg_libx265(benchmark::State& state, int height, const std::string& name,
                                 const std::string& extra) {
    const Clip& c = clip(height);
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt "
                                "yuv420p -s " +
                                std::to_string(c.width) + "x" + std::to_string(c.height) +
                                " -r 30 -i '" + c.file.string() +
                                "' -c:v libx265 -preset ultrafast -tune zerolatency -b:v 4M "
                                "-x265-params log-level=none" +
                                extra + " -f hevc /dev/null";
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        rates()[name] = kFrames / seconds;
        state.counters["pictures_per_s"] = kFrames / seconds;
    }
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The child's work: 1280x720 at 2 pictures per second (a zone window of 2,
// so that each change takes effect within its round), 20 pictures, then a
// hundred rounds of two pictures, each round after a rate change when
// `changes`. Prints the resident size in KiB.
int rss_child(bool changes) {
    ::setenv("VL_VIDEO_ENCODER", "other", 1);
    constexpr int width = 1280;
    constexpr int height = 720;
    constexpr int fps = 2;
    void* encoder = velvane::vl_hevc_encoder_create(width, height, fps, 4000000);
    if (encoder == nullptr) return 1;
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height);
    std::vector<std::uint8_t> chroma(static_cast<std::size_t>(width) * height / 2);
    int units = 0;
    int number = 0;
    auto send = [&](int count) {
        for (int k = 0; k < count; ++k, ++number) {
            for (int row = 0; row < height; ++row) {
                for (int x = 0; x < width; ++x) {
                    y[static_cast<std::size_t>(row * width + x)] =
                        static_cast<std::uint8_t>(((x + 4 * number) ^ row) & 0xff);
                }
            }
            std::memset(chroma.data(), 128 + (number & 31), chroma.size());
            const std::uint8_t* u = chroma.data();
            const std::uint8_t* v = u + chroma.size() / 2;
            velvane::vl_hevc_encode(encoder, y.data(), width, u, width / 2, v, width / 2,
                                    std::int64_t{number} * (90000 / fps), 0, count_unit, &units);
        }
    };
    const int rates[] = {1000000, 4000000, 2500000};
    send(20);
    for (int round = 0; round < 100; ++round) {
        if (changes) velvane::vl_hevc_encoder_rates(encoder, fps, rates[round % 3]);
        send(fps);
    }
    const long rss = rss_kib();
    velvane::vl_hevc_encoder_destroy(encoder);
    std::printf("%ld\n", rss);
    return units > 0 && rss > 0 ? 0 : 1;
}

long run_rss_child(const char* mode) {
    // Resolved here: in the shell popen starts, /proc/self is the shell.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "'" + self + "' --rss-child " + std::string(mode);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    long rss = -1;
    if (std::fscanf(pipe, "%ld", &rss) != 1) rss = -1;
    return ::pclose(pipe) == 0 ? rss : -1;
}

void BM_x265_rate_changes_rss_720p(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const long steady = run_rss_child("steady");
        const long changed = run_rss_child("changes");
        if (steady <= 0 || changed <= 0) return state.SkipWithError("a child failed");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        state.counters["rss_ratio"] = static_cast<double>(changed) / static_cast<double>(steady);
        state.counters["rss_growth_mib"] = static_cast<double>(changed - steady) / 1024.0;
        std::fprintf(stderr, "x265 resident size at 720p: 100 rate changes %ld KiB, none %ld KiB\n",
                     changed, steady);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--rss-child") == 0) {
        return rss_child(std::strcmp(argv[2], "changes") == 0);
    }
    benchmark::RegisterBenchmark("BM_x265_rate_changes_rss_720p", BM_x265_rate_changes_rss_720p)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (int height : {720, 1080}) {
        const std::string label = std::to_string(height) + "p";
        const std::string ours = "BM_x265_table_" + label;
        const std::string theirs = "BM_reference_ffmpeg_libx265_" + label;
        const std::string pinned = "BM_ffmpeg_libx265_table_threads_" + label;
        benchmark::RegisterBenchmark(theirs.c_str(), BM_reference_ffmpeg_libx265, height, theirs,
                                     std::string())
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        // Two frame threads, a pool of the machine's hardware threads (at
        // most 16) and a keyframe every 2 x fps, as the table opens x265.
        const unsigned pool = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
        benchmark::RegisterBenchmark(
            pinned.c_str(), BM_reference_ffmpeg_libx265, height, pinned,
            ":frame-threads=2:pools=" + std::to_string(pool) + ":keyint=60")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(ours.c_str(), BM_x265_table, height, ours)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fprintf(stderr, "\nx265 encode rate, codec table / ffmpeg libx265 (pictures per s):\n");
    for (const char* label : {"720p", "1080p"}) {
        const double ours = rates()[std::string("BM_x265_table_") + label];
        const double theirs = rates()[std::string("BM_reference_ffmpeg_libx265_") + label];
        const double pinned = rates()[std::string("BM_ffmpeg_libx265_table_threads_") + label];
        std::fprintf(stderr, "  %-6s %7.1f / %7.1f (%.2f); ffmpeg with the table's threads %7.1f (%.2f)\n",
                     label, ours, theirs, theirs > 0 ? ours / theirs : 0.0, pinned,
                     pinned > 0 ? ours / pinned : 0.0);
    }
    for (int height : {720, 1080}) std::filesystem::remove(clip(height).file);
    return 0;
}
