// The libmpv player against mpv's own command-line player on the same files,
// in the same run:
// - first frame: from load() to the first frame at the sink, for a local file
//   and for a "vlp" stream read through the pinned reader from our HTTPS
//   media server on loopback, at 720p and 1080p; the reference is the wall
//   time of `mpv --no-config --ao=null --vo=null --frames=1 FILE`, which
//   includes mpv's process start and initialisation (the player is
//   initialised before its clock starts);
// - frame cost: the render thread's time from the render call to the sink's
//   return (the program's PlaybackFrames sink), mean per frame with the p95
//   as a counter, at 720p and 1080p, and the sink alone turning a 1080p frame
//   clockwise; the reference is the wall time per frame of
//   `mpv --no-config --ao=null --ao-null-untimed --vo=null --untimed FILE`
//   (without --ao-null-untimed the null audio output paces playback to real
//   time and the figure would be the clip's frame interval, not its cost).
// The clips (3 s, 30 fps testsrc2, H.264 with AAC) are made by ffmpeg in a
// temporary folder when the binary starts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "player/mpv_player.hpp"
#include "player/frames/playback_frames.hpp"
#include "tests/player/pinned_media_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClipFrames = 90;  // 3 s at 30 fps

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Clips and the pinned media server, made once per run.
struct Setup {
    Setup() {
        char pattern[] = "/tmp/vl-player-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp");
        dir = made;
        for (const int height : {720, 1080}) {
            const int width = height * 16 / 9;
            const fs::path clip = dir / ("clip" + std::to_string(height) + ".mp4");
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            if (run({"ffmpeg",
                     "-nostdin",
                     "-y",
                     "-loglevel",
                     "error",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=size=" + size + ":rate=30:duration=3",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=440:duration=3:sample_rate=48000",
                     "-c:v",
                     "libx264",
                     "-pix_fmt",
                     "yuv420p",
                     "-g",
                     "30",
                     "-c:a",
                     "aac",
                     "-shortest",
                     "-movflags",
                     "+faststart",
                     clip.string()}) != 0) {
                throw std::runtime_error("ffmpeg failed");
            }
            (height == 720 ? clip720 : clip1080) = clip;
        }
    }
    ~Setup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    const fs::path& clip(int height) const { return height == 720 ? clip720 : clip1080; }

    // A fresh grant for every load, as the sender makes one per cast.
    std::string publish(const fs::path& file) { return media.publish(file); }

    fs::path dir;
    fs::path clip720;
    fs::path clip1080;
    velvane::testing::PinnedMediaServer media;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

velvane::MpvPlayerHooks quiet_hooks() {
    velvane::MpvPlayerHooks hooks;
    hooks.extra_options = {{"ao", "null"}};
    return hooks;
}

// Counts frames at the sink and lets the benchmark wait for the first one.
struct FirstFrame {
    std::mutex mutex;
    std::condition_variable arrived;
    int frames = 0;
};

void first_frame(benchmark::State& state, int height, bool vlp) {
    Setup& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        auto seen = std::make_shared<FirstFrame>();
        auto player = velvane::make_mpv_player(
            [seen](const unsigned char*, int, int, int, int) {
                std::lock_guard lock(seen->mutex);
                ++seen->frames;
                seen->arrived.notify_all();
            },
            false, quiet_hooks());
        player->prewarm();
        player->pause();  // waits for the initialisation: not part of the figure
        velvane::MediaRequest request;
        request.mediaId = "bench";
        request.playId = "bench";
        request.mimeType = "video/mp4";
        if (vlp) {
            request.url = s.publish(s.clip(height));
            request.remoteHost = "127.0.0.1";
            request.fingerprint = s.media.identity.fingerprint;
        } else {
            request.localPath = s.clip(height).string();
        }
        state.ResumeTiming();
        const auto started = Clock::now();
        player->load(request);
        // status() digests the events that open the first-frame gate, as the
        // interface's poll does (here every millisecond).
        const auto deadline = started + std::chrono::seconds(20);
        for (;;) {
            {
                std::unique_lock lock(seen->mutex);
                if (seen->arrived.wait_for(lock, std::chrono::milliseconds(1),
                                           [&] { return seen->frames > 0; })) {
                    break;
                }
            }
            const auto status = player->status();
            if (status.state == "error" || Clock::now() > deadline) {
                state.SkipWithError("no first frame");
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        state.PauseTiming();
        player.reset();
        state.ResumeTiming();
    }
}

void mpv_command_line(benchmark::State& state, int height, bool untimed) {
    const std::string file = setup().clip(height).string();
    std::vector<std::string> argv = {"mpv", "--no-config", "--ao=null", "--vo=null"};
    if (untimed) {
        argv.insert(argv.end(), {"--ao-null-untimed", "--untimed"});
    } else {
        argv.push_back("--frames=1");
    }
    argv.push_back(file);
    for (auto _ : state) {
        const auto started = Clock::now();
        if (run(argv) != 0) {
            state.SkipWithError("mpv failed");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(untimed ? seconds / kClipFrames : seconds);
    }
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Plays the clip through the program's frame sink and reports the render
// thread's cost per frame.
void frame_cost(benchmark::State& state, int height) {
    Setup& s = setup();
    std::vector<double> all;
    for (auto _ : state) {
        auto frames = std::make_shared<vlui::PlaybackFrames>();
        std::mutex mutex;
        std::vector<double> costs;
        auto hooks = quiet_hooks();
        hooks.render_timing = [&](std::chrono::nanoseconds took) {
            std::lock_guard lock(mutex);
            costs.push_back(std::chrono::duration<double>(took).count());
        };
        auto player = velvane::make_mpv_player(vlui::make_frame_sink(frames), false, hooks);
        velvane::MediaRequest request;
        request.mediaId = "bench";
        request.playId = "bench";
        request.mimeType = "video/mp4";
        request.localPath = s.clip(height).string();
        player->load(request);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto status = player->status();
            QImage taken;
            frames->take(taken, false);  // keeps the slot cycling as the panel does
            if (status.state == "ended" || status.state == "error" || Clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        player.reset();
        if (costs.empty()) {
            state.SkipWithError("no frames rendered");
            break;
        }
        const double mean =
            std::accumulate(costs.begin(), costs.end(), 0.0) / static_cast<double>(costs.size());
        state.SetIterationTime(mean);
        all.insert(all.end(), costs.begin(), costs.end());
    }
    state.counters["p95_us"] = percentile(all, 0.95) * 1e6;
    state.counters["frames"] = static_cast<double>(all.size());
}

// The sink alone, turning a 1080p frame clockwise as for video stored rotated.
void rotated_sink_cost(benchmark::State& state) {
    const int width = 1920;
    const int height = 1080;
    const std::size_t stride = velvane::render_stride(width);
    std::vector<unsigned char> pixels(stride * height, 0x80);
    auto frames = std::make_shared<vlui::PlaybackFrames>();
    const velvane::FrameSink sink = vlui::make_frame_sink(frames);
    std::vector<double> costs;
    for (auto _ : state) {
        const auto started = Clock::now();
        sink(pixels.data(), width, height, static_cast<int>(stride), 90);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);
        costs.push_back(seconds);
        QImage taken;
        frames->take(taken, false);
        benchmark::DoNotOptimize(taken);
    }
    state.counters["p95_us"] = percentile(costs, 0.95) * 1e6;
}

void BM_reference_first_frame_720p(benchmark::State& state) { mpv_command_line(state, 720, false); }
void BM_reference_first_frame_1080p(benchmark::State& state) {
    mpv_command_line(state, 1080, false);
}
void BM_local_first_frame_720p(benchmark::State& state) { first_frame(state, 720, false); }
void BM_local_first_frame_1080p(benchmark::State& state) { first_frame(state, 1080, false); }
void BM_vlp_first_frame_720p(benchmark::State& state) { first_frame(state, 720, true); }
void BM_vlp_first_frame_1080p(benchmark::State& state) { first_frame(state, 1080, true); }

void BM_reference_frame_cost_720p(benchmark::State& state) { mpv_command_line(state, 720, true); }
void BM_reference_frame_cost_1080p(benchmark::State& state) { mpv_command_line(state, 1080, true); }
void BM_render_frame_cost_720p(benchmark::State& state) { frame_cost(state, 720); }
void BM_render_frame_cost_1080p(benchmark::State& state) { frame_cost(state, 1080); }
void BM_rotated_sink_frame_cost_1080p(benchmark::State& state) { rotated_sink_cost(state); }

constexpr auto kUnit = benchmark::kMillisecond;

BENCHMARK(BM_reference_first_frame_720p)->UseManualTime()->Unit(kUnit)->Iterations(5);
BENCHMARK(BM_reference_first_frame_1080p)->UseManualTime()->Unit(kUnit)->Iterations(5);
BENCHMARK(BM_local_first_frame_720p)->UseManualTime()->Unit(kUnit)->Iterations(5);
BENCHMARK(BM_local_first_frame_1080p)->UseManualTime()->Unit(kUnit)->Iterations(5);
BENCHMARK(BM_vlp_first_frame_720p)->UseManualTime()->Unit(kUnit)->Iterations(5);
BENCHMARK(BM_vlp_first_frame_1080p)->UseManualTime()->Unit(kUnit)->Iterations(5);
BENCHMARK(BM_reference_frame_cost_720p)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);
BENCHMARK(BM_reference_frame_cost_1080p)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3);
BENCHMARK(BM_render_frame_cost_720p)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2);
BENCHMARK(BM_render_frame_cost_1080p)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2);
BENCHMARK(BM_rotated_sink_frame_cost_1080p)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_NUMERIC, "C");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
