// The mirror playback's software decoding of 1080p60 H.264 and H.265 clips
// against "ffmpeg -benchmark -threads 2 -thread_type slice -i clip -f null -"
// on the same clips, the delay from a frame's presentation time to its
// arrival in the slot at the sender's pace, and the resident memory and open
// descriptors after a mirror + audio soak. The units are pushed into the
// mirror playback directly, as the AirPlay adapter hands them over.
//
// Printed at the end, each as a ratio:
// - decoded frames per second of the mirror / of the reference;
// - p50 and p95 of the slot delay beyond the 120 ms latency / the
//   reference's decode time per frame;
// - RSS and open descriptors at the end of the soak / after its first 10 s
//   (VL_MIRROR_SOAK_SECONDS, 120 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cast/audio/audio_playback.hpp"
#include "core/clock.hpp"
#include "receivers/mirror_playback_options.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr int kFrames = 240;  // 4 s at 60 fps

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               velvane::steady_now().time_since_epoch())
        .count();
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

fs::path clip_file(int codec) {
    const fs::path file = fs::temp_directory_path() /
                          (codec == 2 ? "vl_mirror_bench_1080p60.hevc" : "vl_mirror_bench_1080p60.h264");
    if (fs::exists(file)) return file;
    const std::string encoder =
        codec == 2 ? "-c:v libx265 -preset ultrafast -x265-params keyint=60:log-level=error "
                     "-bsf:v hevc_metadata=aud=insert -f hevc"
                   : "-c:v libx264 -preset ultrafast -tune zerolatency -g 60 "
                     "-bsf:v h264_metadata=aud=insert -f h264";
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v " +
        std::to_string(kFrames) + " -pix_fmt yuv420p " + encoder + " '" + file.string() + "'");
    return file;
}

// Access units: each starts at an access unit delimiter.
std::vector<Bytes> units_of(const fs::path& file, int codec) {
    std::ifstream in(file, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0) continue;
        std::size_t header = 0;
        if (data[i + 2] == 1) {
            header = i + 3;
        } else if (data[i + 2] == 0 && data[i + 3] == 1) {
            header = i + 4;
        } else {
            continue;
        }
        if (header >= data.size()) break;
        const int type = codec == 2 ? (data[header] >> 1) & 0x3F : data[header] & 0x1F;
        if (type == (codec == 2 ? 35 : 9)) starts.push_back(i);
        i = header;
    }
    std::vector<Bytes> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
        units.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           data.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

double reference_fps(const fs::path& file) {
    const std::string out = run("ffmpeg -hide_banner -benchmark -threads 2 -thread_type slice -i '" +
                                file.string() + "' -f null - 2>&1");
    const std::size_t at = out.find("rtime=");
    if (at == std::string::npos) return 0.0;
    const double seconds = std::atof(out.c_str() + at + 6);
    return seconds > 0 ? kFrames / seconds : 0.0;
}

class Silent final : public velvane::PcmOutput {
public:
    std::uint32_t write(const std::int16_t*, std::uint32_t count) override { return count; }
};

velvane::MirrorPlaybackOptions options() {
    velvane::MirrorPlaybackOptions o;
    o.audio_output = [] { return std::make_unique<Silent>(); };
    return o;
}

std::map<std::string, double> results;

// Decoding as fast as the decoder goes: units without time stamps are due
// 120 ms after their push, so presentation never holds the decoder back for
// long; pushes keep the queue below its bound.
void BM_MirrorDecode(benchmark::State& state) {
    const int codec = static_cast<int>(state.range(0));
    const fs::path file = clip_file(codec);
    const auto units = units_of(file, codec);
    double fps = 0;
    for (auto _ : state) {
        std::atomic<std::uint64_t> taken{0};
        std::shared_ptr<velvane::MirrorPlayback> mirror;
        mirror = velvane::make_mirror_playback(
            [&] {
                if (mirror && mirror->take_frame().width != 0) ++taken;
            },
            options());
        const auto start = std::chrono::steady_clock::now();
        std::size_t pushed = 0;
        while (pushed < units.size()) {
            if (pushed < mirror->status().frames + 100) {
                mirror->push(true, static_cast<unsigned>(codec), units[pushed++], -1);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        // A decoder with reordering keeps its last pictures until more
        // units come: the run ends when no frame came for half a second.
        std::uint64_t frames = mirror->status().frames;
        auto last_frame = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last_frame < 500ms) {
            std::this_thread::sleep_for(1ms);
            const std::uint64_t now_frames = mirror->status().frames;
            if (now_frames != frames) {
                frames = now_frames;
                last_frame = std::chrono::steady_clock::now();
            }
        }
        const double seconds = std::chrono::duration<double>(last_frame - start).count();
        // The last frame waited its 120 ms; that is latency, not decoding.
        fps = static_cast<double>(frames) / std::max(0.001, seconds - 0.12);
        mirror->stop();
        mirror.reset();
    }
    const double reference = reference_fps(file);
    state.counters["fps"] = fps;
    state.counters["reference_fps"] = reference;
    state.counters["ratio"] = reference > 0 ? fps / reference : 0;
    results[codec == 2 ? "h265 decode ratio" : "h264 decode ratio"] =
        reference > 0 ? fps / reference : 0;
    if (codec == 1) results["h264 reference ms per frame"] = reference > 0 ? 1000.0 / reference : 0;
}

// At the sender's pace (60 fps with matching stamps): how long after its
// presentation time each frame reaches the slot.
void BM_MirrorSlotDelay(benchmark::State& state) {
    const fs::path file = clip_file(1);
    const auto units = units_of(file, 1);
    std::vector<double> delays;
    for (auto _ : state) {
        std::mutex mutex;
        std::shared_ptr<velvane::MirrorPlayback> mirror;
        mirror = velvane::make_mirror_playback(
            [&] {
                if (!mirror) return;
                const velvane::CastFrame frame = mirror->take_frame();
                if (frame.width == 0) return;
                std::lock_guard lock(mutex);
                delays.push_back(static_cast<double>(now_us() - frame.timestamp) / 1000.0);
            },
            options());
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < units.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * i));
            mirror->push(true, 1, units[i], 50000000 + static_cast<std::int64_t>(16667 * i));
        }
        std::this_thread::sleep_for(500ms);
        mirror->stop();
        mirror.reset();
    }
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double q) {
        return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
    };
    const double per_frame = results.count("h264 reference ms per frame") != 0
                                 ? results["h264 reference ms per frame"]
                                 : 1000.0 / std::max(1.0, reference_fps(file));
    state.counters["p50_ms"] = at(0.5);
    state.counters["p95_ms"] = at(0.95);
    results["slot delay p50 / reference decode time"] = at(0.5) / per_frame;
    results["slot delay p95 / reference decode time"] = at(0.95) / per_frame;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

long open_descriptors() {
    long n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Mirror + PCM audio in a loop at the sender's pace.
void BM_MirrorSoak(benchmark::State& state) {
    const char* env = std::getenv("VL_MIRROR_SOAK_SECONDS");
    const int seconds = env != nullptr ? std::max(11, std::atoi(env)) : 120;
    const auto units = units_of(clip_file(1), 1);
    long rss_first = 0, fds_first = 0, rss_end = 0, fds_end = 0;
    for (auto _ : state) {
        std::shared_ptr<velvane::MirrorPlayback> mirror;
        mirror = velvane::make_mirror_playback(
            [&] {
                if (mirror) mirror->take_frame();
            },
            options());
        const Bytes pcm(352 * 4, 0x10);
        const auto start = std::chrono::steady_clock::now();
        bool sampled = false;
        for (std::int64_t i = 0;; ++i) {
            const auto due = start + std::chrono::microseconds(16667 * i);
            if (due - start > std::chrono::seconds(seconds)) break;
            std::this_thread::sleep_until(due);
            const std::int64_t pts = 50000000 + 16667 * i;
            mirror->push(true, 1, units[static_cast<std::size_t>(i) % units.size()], pts);
            // ALAC arrives decoded as 352-frame PCM packets, 125 a second.
            if (i % 2 == 0) mirror->push(false, velvane::kAudioFormatPcm, pcm, pts);
            if (!sampled && due - start >= 10s) {
                sampled = true;
                rss_first = rss_kib();
                fds_first = open_descriptors();
            }
        }
        rss_end = rss_kib();
        fds_end = open_descriptors();
        mirror->stop();
        mirror.reset();
    }
    results["soak RSS end / after 10 s"] =
        rss_first > 0 ? static_cast<double>(rss_end) / static_cast<double>(rss_first) : 0;
    results["soak descriptors end / after 10 s"] =
        fds_first > 0 ? static_cast<double>(fds_end) / static_cast<double>(fds_first) : 0;
}

}  // namespace

BENCHMARK(BM_MirrorDecode)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorSlotDelay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorSoak)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [name, value] : results) std::printf("%s: %.3f\n", name.c_str(), value);
    return 0;
}
