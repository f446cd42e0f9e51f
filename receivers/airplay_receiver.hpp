#pragma once
// AirPlayReceiver: the program-side front of the AirPlay protocol server. It
// turns what the server reports on its own threads into a bounded queue of
// AirPlayEvent records, drained by the AirPlay adapter on the facade's poll,
// and keeps the playback state of URL media that the adapter pushes back.
//
// Name choices: AirPlayConfig's fields are name, deviceId, directory, width,
// height, maxFps and hevc, in that order ("frame rate" is maxFps and "HEVC
// allowed" is hevc).
//
// Threads: start, stop, take_events and update_status come from the
// interface thread; the server's callbacks queue events under the receiver's
// mutex.
//
// Errors: start throws std::invalid_argument "Invalid AirPlay identity or
// display settings" (a device id of fewer than 12 characters, other
// characters than "0123456789abcdef-", fewer than 12 hex digits, a height
// other than 720/1080 or a frame rate other than 30/60; checked before
// anything is created) or std::runtime_error "AirPlay receiver unavailable"
// (the server could not be created). Either way the receiver is stopped.
//
// The queue: at most 256 records and 16 MiB of payload; beyond either the
// queue is emptied and one control record with code 9 takes its place. A
// new-session record (code 10) empties the queue, starts a new generation
// and clears the stored status. Every stop raises the generation and stores
// the status "stopped" (state 3).
//
// The AirPlay folder ("airplay" in the data directory, 0700) holds the
// server's identity key and the photos senders push (0600 files
// "photo-<n>.jpg" or ".png", n from a counter never reset while the object
// lives). At most 16 photos and 32 MiB are kept: a new photo evicts the
// oldest ones, never the one last handed out for display. Photos of an
// earlier run are deleted by start, all of this run's by stop.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velvane {

struct AirPlayConfig {
    std::string name;                 // device name shown to senders (UTF-8)
    std::string deviceId;             // the core's device id
    std::filesystem::path directory;  // the application data directory
    std::uint32_t width = 0;
    std::uint32_t height = 0;  // 720 or 1080
    std::uint32_t maxFps = 0;  // 30 or 60
    bool hevc = false;         // H.265 mirroring offered
};

// One queued record. kind: 0 control, 1 video access unit, 2 audio packet,
// 3 URL playback operation.
struct AirPlayEvent {
    std::int32_t kind = 0;
    std::int32_t code = 0;
    std::array<std::int32_t, 3> params{};
    std::uint64_t generation = 0;
    std::int64_t ptsUs = 0;
    std::string text;
    double value = 0.0;
    bool flag = false;
    std::vector<std::uint8_t> bytes;
};

// State of URL media; state: 0 loading, 1 playing, 2 paused, 3 stopped,
// 4 ended, 5 error.
struct AirPlayPlaybackStatus {
    double duration = 0.0;
    double position = 0.0;
    double rate = 0.0;
    double ready = 0.0;
    double loadedUntil = 0.0;
    double seekableDuration = 0.0;
    double state = 0.0;
};

class AirPlayReceiver {
public:
    virtual ~AirPlayReceiver() = default;
    // Starts (or restarts) the server; returns its TCP port.
    virtual std::uint16_t start(const AirPlayConfig& config) = 0;
    virtual void stop() = 0;
    // Moves the whole queue out.
    virtual std::vector<AirPlayEvent> take_events() = 0;
    // Stored only when generation is the receiver's current one.
    virtual void update_status(std::uint64_t generation, const AirPlayPlaybackStatus& status) = 0;
};

// A stopped receiver of generation 1 (std::make_shared).
std::shared_ptr<AirPlayReceiver> make_airplay_receiver();

}  // namespace velvane
