#pragma once
// Player: the one interface through which everything in the program plays
// media (the playback front, the playback command executor, the AirPlay and
// DLNA adapters), and the records that cross it.
//
// Name choices: the thirteen operations below are declared on Player itself,
// in the order of its table of virtual operations; media_info, audio_tracks
// and select_audio_track have default bodies that an implementation may keep.
// PreviewPlayer adds nothing to Player: it names the kind of player that can
// also run as the sending role's muted local preview, and the libmpv player
// (player/mpv_player.hpp) is its only implementation.
// MediaRequest, the record load takes, is declared in media/media_request.hpp
// beside the pinned reader that opens its remote items.
//
// Threads: every operation is called from the interface thread; the
// interface is not safe for concurrent callers.
//
// Errors: every failure is a std::runtime_error with a fixed message ("Media
// identifiers are required", "Unsupported external media protocol", "Invalid
// volume", "Player operation failed: ..."); there are no error codes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media_request.hpp"

namespace velvane {

// The snapshot returned by status. state is one of "idle", "loading",
// "playing", "paused", "stopped", "ended", "error".
struct PlayerStatus {
    std::string mediaId;
    std::string playId;
    std::string state = "idle";
    std::uint64_t positionMs = 0;
    std::uint64_t durationMs = 0;
    double volume = 1.0;
};

struct MediaInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0.0;
    std::string videoFormat;
    std::string creationDate;
};

struct AudioTrack {
    std::string id;  // "0:" followed by the player's track id
    std::string title;
    std::string language;
    bool selected = false;
    std::string codec;
    std::int64_t channels = 0;
};

class Player {
public:
    virtual ~Player() = default;
    virtual void load(const MediaRequest& request) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void seek(std::uint64_t position_ms) = 0;
    virtual void set_volume(double volume) = 0;
    virtual PlayerStatus status() = 0;
    virtual MediaInfo media_info() { return {}; }
    virtual std::vector<AudioTrack> audio_tracks() { return {}; }
    virtual bool select_audio_track(std::optional<std::string> track_id) {
        (void)track_id;
        return false;
    }
    virtual void prewarm() = 0;
    virtual void resize(int width, int height) = 0;
};

class PreviewPlayer : public Player {};

}  // namespace velvane
