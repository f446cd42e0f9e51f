// The mirror playback's software decoding of 1080p60 H.264 and H.265 clips
// against "ffmpeg -benchmark -threads 2 -thread_type slice -i clip -f null -"
// on the same clips, the delay from a frame's presentation time to its
// arrival in the slot at the sender's pace, and the resident memory and open
// descriptors after a mirror + audio soak. For decoding, the clips are
// mirrored over loopback by the test sender (pairing, SETUP, the encrypted
// stream) to the AirPlay library, whose video callback feeds the playback;
// for the slot delay and the soak the units are pushed into the playback
// directly, as the AirPlay adapter hands them over.
//
// Printed at the end, each as a ratio:
// - decoded frames per second of the mirror / of the reference;
// - p50 and p95 of the slot delay beyond the 120 ms latency / the
//   reference's decode time per frame;
// - RSS and open descriptors at the end of the soak / after its first 10 s
//   (VL_MIRROR_SOAK_SECONDS, 120 by default).
// What the decoding reference includes: ffmpeg's own -benchmark time of its
// decoding run (its process start is outside that figure, as the mirror's
// set-up is outside ours).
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

#include "airplay/session/raop.h"
#include "cast/audio/audio_playback.hpp"
#include "core/clock.hpp"
#include "receivers/mirror_playback_options.hpp"
#include "tests/airplay/support/mirror_sender.hpp"
#include "tests/airplay/support/rtsp_sender.hpp"
#include "tests/airplay/support/timing_responder.hpp"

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

// Measured once per clip unless `fresh`; later callers reuse the figure.
double reference_fps(const fs::path& file, bool fresh = false) {
    static std::map<std::string, double> known;
    if (!fresh && known.count(file.string()) != 0) return known[file.string()];
    const std::string out = run("ffmpeg -hide_banner -benchmark -threads 2 -thread_type slice -i '" +
                                file.string() + "' -f null - 2>&1");
    const std::size_t at = out.find("rtime=");
    if (at == std::string::npos) return 0.0;
    const double seconds = std::atof(out.c_str() + at + 6);
    return known[file.string()] = seconds > 0 ? kFrames / seconds : 0.0;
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

// The AirPlay library serving 127.0.0.1 only (no advertisement), its video
// units handed to one mirror playback, as the receiver's glue hands them.
// A unit's stamp is dropped: without one it is due 120 ms after its arrival,
// so presentation never holds the decoder back and the figure is decoding.
struct Served {
    std::shared_ptr<velvane::MirrorPlayback> mirror;
    raop_t* raop = nullptr;
    std::uint16_t port = 0;

    Served() {
        raop_callbacks cb{};
        cb.context = this;
        cb.on_audio_packet = [](void*, raop_ntp_t*, raop_audio_packet*) {};
        cb.on_video_unit = [](void* context, raop_ntp_t*, raop_video_unit* unit) {
            auto& self = *static_cast<Served*>(context);
            if (!self.mirror || unit->data_len < 1) return;
            self.mirror->push(true, unit->is_h265 != 0 ? 2u : 1u,
                              Bytes(unit->data, unit->data + unit->data_len), -1);
        };
        cb.on_video_format = [](void*, int, std::uint16_t, std::uint16_t, std::uint16_t,
                                std::uint16_t, std::uint16_t, std::uint16_t) { return 0; };
        cb.admit_client = [](void*, const char*, const char*, const char*, bool* admit) {
            *admit = true;
        };
        raop = raop_init(&cb);
        if (raop == nullptr) return;
        if (raop_load_identity(raop, "02:11:22:33:44:55", "") != 0 ||
            raop_start_httpd(raop, &port) != 1) {
            port = 0;
        }
    }
    ~Served() {
        // The library's threads call into the mirror: they end first.
        if (raop != nullptr) raop_destroy(raop);
        if (mirror) mirror->stop();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
};

const std::string kEkey = "0123456789abcdef";
const std::string kEiv = "fedcba9876543210";
constexpr std::uint64_t kStreamConnection = 0x1122334455667788ULL;

// Pairs, makes the keyed session and the mirror stream; the mirror sender
// is connected to the stream's data port on success.
bool open_mirror(airplay_test::RtspSender& rtsp, std::uint16_t timing_port,
                 std::unique_ptr<airplay_test::MirrorSender>& sender) {
    using airplay_test::Plist;
    if (!rtsp.connected() || !rtsp.pair()) return false;
    Plist keyed = Plist::dict();
    keyed.set_data("ekey", kEkey).set_data("eiv", kEiv).set_string("timingProtocol", "NTP");
    keyed.set_uint("timingPort", timing_port).set_string("deviceID", "AA:BB:CC:DD:EE:FF");
    keyed.set_string("model", "Sender1,1").set_string("name", "Bench Sender");
    if (rtsp.request_plist("SETUP", "rtsp://127.0.0.1/1", keyed).code != 200) return false;
    Plist video = Plist::dict();
    video.set_uint("type", 110).set_uint("streamConnectionID", kStreamConnection);
    Plist streams = Plist::array();
    streams.append(std::move(video));
    Plist body = Plist::dict();
    body.set("streams", std::move(streams));
    const airplay_test::RtspReply reply = rtsp.request_plist("SETUP", "rtsp://127.0.0.1/1", body);
    if (reply.code != 200) return false;
    const Plist dict = reply.plist();
    const auto port = static_cast<std::uint16_t>(
        Plist::uint_of(Plist::key(Plist::at(dict.item("streams"), 0), "dataPort"), 0));
    if (port == 0) return false;
    const auto key = rtsp.audio_key(kEkey);
    sender = std::make_unique<airplay_test::MirrorSender>(key.data(), kStreamConnection);
    return sender->connect(port);
}

// Decoded frames per second of a 1080p60 clip mirrored over loopback by the
// sender, through the library and into the mirror playback. The sender keeps
// at most 100 units ahead of the decoded frames, so the playback's queue
// bound never drops one.
double mirrored_fps(int codec, const fs::path& file, std::uint64_t& decoded, std::string& error) {
    const auto units = units_of(file, codec);
    Served served;
    std::atomic<std::uint64_t> taken{0};
    served.mirror = velvane::make_mirror_playback(
        [&] {
            if (served.mirror && served.mirror->take_frame().width != 0) ++taken;
        },
        options());
    if (served.port == 0) {
        error = "the AirPlay server did not start";
        return 0;
    }
    airplay_test::TimingResponder timing("127.0.0.1", 0);
    airplay_test::RtspSender rtsp(served.port);
    std::unique_ptr<airplay_test::MirrorSender> sender;
    if (!open_mirror(rtsp, timing.port(), sender)) {
        error = "pairing or SETUP of the mirror stream failed";
        return 0;
    }
    const auto sets = airplay_test::find_parameter_sets(units, codec);
    const std::uint64_t base = airplay_test::ntp_since_1970(1'700'000'000'000'000'000ULL);
    const auto start = std::chrono::steady_clock::now();
    bool sent = sender->send_codec(codec, sets, base);
    for (std::size_t i = 0; sent && i < units.size();) {
        if (i < served.mirror->status().frames + 100) {
            sent = sender->send_unit(units[i], base + (static_cast<std::uint64_t>(i) << 32) / 60);
            ++i;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    if (!sent) {
        error = "the mirror stream closed";
        return 0;
    }
    // A decoder with reordering keeps its last pictures until more units
    // come: the run ends when no frame came for half a second.
    std::uint64_t frames = served.mirror->status().frames;
    auto last_frame = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last_frame < 500ms) {
        std::this_thread::sleep_for(1ms);
        const std::uint64_t now_frames = served.mirror->status().frames;
        if (now_frames != frames) {
            frames = now_frames;
            last_frame = std::chrono::steady_clock::now();
        }
    }
    decoded = frames;
    if (frames == 0) {
        error = "no mirrored frame was decoded";
        return 0;
    }
    const double seconds = std::chrono::duration<double>(last_frame - start).count();
    // The last frame waited its 120 ms; that is latency, not decoding.
    return static_cast<double>(frames) / std::max(0.001, seconds - 0.12);
}

// The figure and its reference are both wall time per clip (kFrames
// frames), so the bench script's pairing by name gives time over time.
void BM_MirrorDecode(benchmark::State& state, int codec) {
    const fs::path file = clip_file(codec);
    double fps = 0;
    std::uint64_t decoded = 0;
    for (auto _ : state) {
        std::string error;
        fps = mirrored_fps(codec, file, decoded, error);
        if (fps <= 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(kFrames / fps);
    }
    const double reference = reference_fps(file);
    state.counters["fps"] = fps;
    state.counters["frames"] = static_cast<double>(decoded);
    state.counters["reference_fps"] = reference;
    state.counters["ratio"] = reference > 0 ? fps / reference : 0;
    results[codec == 2 ? "h265 decode ratio" : "h264 decode ratio"] =
        reference > 0 ? fps / reference : 0;
}

void BM_Reference(benchmark::State& state, int codec) {
    const fs::path file = clip_file(codec);
    double fps = 0;
    for (auto _ : state) {
        fps = reference_fps(file, true);
        if (fps <= 0) {
            state.SkipWithError("ffmpeg gave no time");
            return;
        }
        state.SetIterationTime(kFrames / fps);
    }
    state.counters["fps"] = fps;
    if (codec == 1) results["h264 reference ms per frame"] = 1000.0 / fps;
}

void BM_mirror_decode_h264(benchmark::State& state) { BM_MirrorDecode(state, 1); }
void BM_mirror_decode_h265(benchmark::State& state) { BM_MirrorDecode(state, 2); }
void BM_reference_h264(benchmark::State& state) { BM_Reference(state, 1); }
void BM_reference_h265(benchmark::State& state) { BM_Reference(state, 2); }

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

BENCHMARK(BM_reference_h264)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_h265)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mirror_decode_h264)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mirror_decode_h265)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorSlotDelay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorSoak)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Standard output carries the JSON that scripts/bench reads; the summary
    // goes beside it.
    for (const auto& [name, value] : results) std::fprintf(stderr, "%s: %.3f\n", name.c_str(), value);
    return 0;
}
