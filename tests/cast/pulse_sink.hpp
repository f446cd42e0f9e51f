#pragma once
// A PulseAudio server of the test's own with a null sink "testsink" as its
// default, and a recorder on the sink's monitor, so that sound played through
// ALSA "default" (the pulse plug-in) can be checked for its tones with sox.
//
// The server and the recorder are stopped by pid when the object goes. The
// environment() map points PulseAudio clients at this server; pass it to a
// child process, or apply_environment() it to this process before the first
// ALSA open.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.hpp"

namespace velvane::testing {

// sox's rough frequency of one channel (1 left, 2 right) of raw s16le
// 44100 Hz stereo; nullopt when sox fails.
inline std::optional<double> rough_frequency(const std::filesystem::path& raw, int channel) {
    const auto result =
        run_command({"sox", "-t", "raw", "-r", "44100", "-e", "signed", "-b", "16", "-c", "2",
                     raw.string(), "-n", "remix", std::to_string(channel), "stat"});
    const auto at = result.output.find("Rough   frequency:");
    if (result.status != 0 || at == std::string::npos) return std::nullopt;
    return std::stod(result.output.substr(at + 18));
}

// The power of `frequency` (Goertzel filter) in one channel (0 left, 1
// right) of raw s16le 44100 Hz stereo, over everything from the first loud
// sample on. Gaps and clicks in the sound spread over all frequencies, so a
// tone stays far above its neighbours even where playback stuttered.
inline double tone_power(const std::string& raw, int channel, double frequency) {
    const auto* samples = reinterpret_cast<const std::int16_t*>(raw.data());
    const std::size_t count = raw.size() / 4;
    std::size_t first = 0;
    while (first < count && std::abs(samples[first * 2]) <= 1000 &&
           std::abs(samples[first * 2 + 1]) <= 1000)
        ++first;
    const double coefficient = 2.0 * std::cos(2.0 * 3.141592653589793 * frequency / 44100.0);
    double previous = 0.0, before = 0.0;
    for (std::size_t i = first; i < count; ++i) {
        const double value = samples[i * 2 + static_cast<std::size_t>(channel)] / 32768.0 +
                             coefficient * previous - before;
        before = previous;
        previous = value;
    }
    return previous * previous + before * before - coefficient * previous * before;
}

// True when raw s16le 44100 Hz stereo holds the test sender's sound: 440 Hz
// on the left and 1000 Hz on the right, each far (20 times) above the other
// tone and a frequency between them in its channel. `report` gets the powers.
inline bool sender_tones_present(const std::string& raw, std::string& report) {
    const double left440 = tone_power(raw, 0, 440.0);
    const double left700 = tone_power(raw, 0, 700.0);
    const double left1000 = tone_power(raw, 0, 1000.0);
    const double right440 = tone_power(raw, 1, 440.0);
    const double right700 = tone_power(raw, 1, 700.0);
    const double right1000 = tone_power(raw, 1, 1000.0);
    char text[200];
    std::snprintf(text, sizeof text, "tone power left 440/700/1000: %g %g %g, right: %g %g %g",
                  left440, left700, left1000, right440, right700, right1000);
    report = text;
    return left440 > 0.0 && left440 > 20.0 * left1000 && left440 > 20.0 * left700 &&
           right1000 > 20.0 * right440 && right1000 > 20.0 * right700;
}

class PulseSink {
public:
    // Starts the server in `dir` (runtime and home folders below it) and makes
    // testsink the default sink. Throws std::runtime_error when it cannot.
    explicit PulseSink(const std::filesystem::path& dir) : dir_(dir) {
        namespace fs = std::filesystem;
        const fs::path runtime = dir / "runtime";
        const fs::path home = dir / "home";
        fs::create_directories(runtime);
        fs::create_directories(home);
        fs::permissions(runtime, fs::perms::owner_all);
        const fs::path socket = runtime / "pulse-native";
        env_ = {
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"HOME", home.string()},
            {"PULSE_SERVER", "unix:" + socket.string()},
            {"PULSE_RUNTIME_PATH", (runtime / "pulse").string()},
        };
        server_ = std::make_unique<Process>(ProcessOptions{
            {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
             "--disable-shm=yes", "-L", "module-native-protocol-unix socket=" + socket.string(),
             "-L", "module-null-sink sink_name=testsink rate=44100 channels=2"},
            env_,
            std::nullopt,
            "pulseaudio"});
        if (!wait([&] { return fs::exists(socket); })) {
            throw std::runtime_error("pulseaudio did not start: " + server_->output());
        }
        if (!wait([&] { return pactl({"info"}); }) || !pactl({"set-default-sink", "testsink"})) {
            throw std::runtime_error("pulseaudio does not answer: " + server_->output());
        }
    }
    PulseSink(const PulseSink&) = delete;
    PulseSink& operator=(const PulseSink&) = delete;

    const std::map<std::string, std::string>& environment() const { return env_; }

    // Points this process's PulseAudio clients at the server.
    void apply_environment() const {
        for (const auto& [key, value] : env_) ::setenv(key.c_str(), value.c_str(), 1);
    }

    // Starts parec on the sink's monitor and returns once it records, plus
    // two seconds: until a low-latency client is connected the null sink
    // renders in large blocks, which would stall the first writes.
    void start_recording() {
        namespace fs = std::filesystem;
        raw_ = dir_ / "recording.raw";
        recorder_ = std::make_unique<Process>(ProcessOptions{
            {"/bin/sh", "-c",
             "exec parec --latency-msec=20 -d testsink.monitor --format=s16le --rate=44100 "
             "--channels=2 --raw > '" +
                 raw_.string() + "'"},
            env_,
            std::nullopt,
            "parec"});
        if (!wait([&] { return fs::exists(raw_) && fs::file_size(raw_) > 0; })) {
            throw std::runtime_error("parec records nothing: " + recorder_->output() +
                                     server_->output());
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    // Stops the recorder and returns the two tones of the sounding part
    // (left, right): from the first loud sample on, past the decoder's
    // start-up, up to two seconds. Throws when less than a second sounded.
    std::pair<std::optional<double>, std::optional<double>> stop_and_find_tones() {
        recorder_->stop();
        const std::string bytes = read_file(raw_);
        const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data());
        const std::size_t count = bytes.size() / 4;
        std::size_t first = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (std::abs(samples[i * 2]) > 1000 || std::abs(samples[i * 2 + 1]) > 1000) {
                first = i;
                break;
            }
        }
        if (first == count) throw std::runtime_error("nothing audible recorded");
        const std::size_t skip = first + 4410;
        if (count <= skip + 44100) throw std::runtime_error("less than a second of sound recorded");
        const std::size_t take = std::min<std::size_t>(count - skip, 2 * 44100);
        const std::filesystem::path trimmed = dir_ / "tone.raw";
        write_file(trimmed, bytes.substr(skip * 4, take * 4));
        return {rough_frequency(trimmed, 1), rough_frequency(trimmed, 2)};
    }

    // Stops the recorder and returns everything it recorded (raw s16le
    // 44100 Hz stereo).
    std::string stop_recording() {
        recorder_->stop();
        return read_file(raw_);
    }

    std::string output() const { return server_->output(); }

private:
    template <typename Done>
    static bool wait(Done done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool pactl(std::vector<std::string> argv) {
        argv.insert(argv.begin(), "pactl");
        Process p({argv, env_, std::nullopt, "pactl"});
        const auto status = p.wait_for_exit(std::chrono::seconds(20));
        return status.has_value() && *status == 0;
    }

    std::filesystem::path dir_;
    std::filesystem::path raw_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> server_;
    std::unique_ptr<Process> recorder_;  // stopped before the server
};

}  // namespace velvane::testing
