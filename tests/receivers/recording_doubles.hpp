/*
 * Lets adapter tests run without media or network work by standing in for the player, the mirror
 * and the two receivers. Calls such as load, start and stop append a text line to the CallLog a
 * double was built with, so doubles sharing one log yield a single call order across objects.
 * Status reads, polls and the receivers' update calls leave no line there. Requests, volumes,
 * configs and updates are kept in public vectors, and the test sets public fields that the adapter
 * meets on its next call. Nothing here locks, so calls from several threads need outside
 * synchronisation.
 */
#pragma once
// Recording doubles of the interfaces the adapters drive: every call is
// written to one shared log, and the answers are set by the test.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "player/player.hpp"
#include "receivers/airplay_receiver.hpp"
#include "receivers/dlna_receiver.hpp"
#include "receivers/mirror_playback.hpp"

namespace velvane::testing {

using CallLog = std::vector<std::string>;

// The receiver settings the adapter tests start with: a 1080p60 screen whose
// data lives in `directory` (made absolute, as the facade passes it).
inline AirPlayConfig screen_config(const std::filesystem::path& directory) {
    AirPlayConfig config;
    config.name = "Screen";
    config.deviceId = "0123456789abcdef0123456789abcdef";
    config.directory = std::filesystem::absolute(directory);
    config.width = 1920;
    config.height = 1080;
    config.maxFps = 60;
    return config;
}

class RecordingPlayer : public Player {
public:
    explicit RecordingPlayer(CallLog& log) : log_(log) {}
    void load(const MediaRequest& request) override {
        log_.push_back("player.load " + request.mediaId);
        loaded.push_back(request);
        // Thrown after the attempt is recorded, so a test of a failed load still finds the
        // request. The text stays set, so later loads fail too until the test clears it.
        if (!load_error.empty()) throw std::runtime_error(load_error);
    }
    void play() override { log_.push_back("player.play"); }
    void pause() override { log_.push_back("player.pause"); }
    void stop() override { log_.push_back("player.stop"); }
    void seek(std::uint64_t position_ms) override {
        log_.push_back("player.seek " + std::to_string(position_ms));
    }
    void set_volume(double volume) override {
        // The value goes to volumes as a number, which keeps the log line free of to_string's
        // six-decimal form.
        log_.push_back("player.volume");
        volumes.push_back(volume);
    }
    PlayerStatus status() override { return current; }
    // These two leave no trace, so a log comparison does not depend on how often they are called.
    void prewarm() override {}
    void resize(int, int) override {}

    PlayerStatus current;
    std::vector<MediaRequest> loaded;
    std::vector<double> volumes;
    std::string load_error;

private:
    // Held by reference: the log must outlive the double.
    CallLog& log_;
};

class RecordingMirror : public MirrorPlayback {
public:
    explicit RecordingMirror(CallLog& log) : log_(log) {}
    void push(bool video, unsigned codec, std::vector<std::uint8_t>, std::int64_t) override {
        // Payload and timestamp are dropped; push(true, 96, ...) logs "mirror.push video 96".
        log_.push_back(std::string("mirror.push ") + (video ? "video " : "audio ") +
                       std::to_string(codec));
    }
    void reset_stream(bool video) override {
        log_.push_back(std::string("mirror.reset_stream ") + (video ? "video" : "audio"));
    }
    void set_paused(bool paused) override {
        log_.push_back(std::string("mirror.paused ") + (paused ? "true" : "false"));
    }
    void set_volume(double gain) override {
        log_.push_back("mirror.volume");
        gains.push_back(gain);
    }
    void stop() override { log_.push_back("mirror.stop"); }
    CastStatus status() override { return current; }
    CastFrame take_frame() override { return {}; }

    CastStatus current;
    std::vector<double> gains;

private:
    CallLog& log_;
};

class RecordingAirPlayReceiver : public AirPlayReceiver {
public:
    explicit RecordingAirPlayReceiver(CallLog& log) : log_(log) {}
    std::uint16_t start(const AirPlayConfig& config) override {
        log_.push_back("receiver.start");
        configs.push_back(config);
        // The config is already stored here, so a failed start can still be inspected.
        if (!start_error.empty()) throw std::runtime_error(start_error);
        return port;
    }
    void stop() override { log_.push_back("receiver.stop"); }
    std::vector<AirPlayEvent> take_events() override {
        std::vector<AirPlayEvent> out;
        // Swapping with an empty vector hands each queued event out once: with two queued, the
        // first call returns both and the next returns none.
        out.swap(events);
        return out;
    }
    void update_status(std::uint64_t generation, const AirPlayPlaybackStatus& status) override {
        updates.push_back({generation, status});
    }

    std::vector<AirPlayEvent> events;
    std::vector<AirPlayConfig> configs;
    std::vector<std::pair<std::uint64_t, AirPlayPlaybackStatus>> updates;
    std::string start_error;
    std::uint16_t port = 7000;

private:
    CallLog& log_;
};

class RecordingDlnaReceiver : public DlnaReceiver {
public:
    explicit RecordingDlnaReceiver(CallLog& log) : log_(log) {}
    std::uint16_t start(const std::string& name, const std::string& uuid) override {
        log_.push_back("renderer.start " + name + " " + uuid);
        return 49152;
    }
    void stop() override { log_.push_back("renderer.stop"); }
    void reset() override { log_.push_back("renderer.reset"); }
    std::vector<DlnaCommand> take_commands() override {
        std::vector<DlnaCommand> out;
        out.swap(commands);
        return out;
    }
    void update(std::uint64_t generation, const std::string& state, std::int64_t position_ms,
                std::int64_t, int volume) override {
        // The unnamed fourth argument is left out: update(3, "PLAYING", 1500, 9000, 40) is kept as
        // "3 PLAYING 1500 40".
        updates.push_back(std::to_string(generation) + " " + state + " " +
                          std::to_string(position_ms) + " " + std::to_string(volume));
    }

    std::vector<DlnaCommand> commands;
    std::vector<std::string> updates;

private:
    CallLog& log_;
};

}  // namespace velvane::testing
