/*
 * Plays nothing: the commands are logged, and status and audio_tracks return what the public
 * members hold. Only load changes the status; after pause or stop it stays as it was until the
 * test sets it. No lock guards the members.
 */
#pragma once
// A player double: logs "Player::<op>" and answers a settable status and
// track list.
#include <vector>

#include "player/player.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane::testing {

class PlayerDouble : public Player {
public:
    void load(const MediaRequest& request) override {
        log_call("Player::load:" + request.mediaId);
        // The state goes straight to "playing", with no loading phase between. Fields not set here
        // keep their values from before.
        current.mediaId = request.mediaId;
        current.playId = request.playId;
        current.state = "playing";
    }
    void play() override { log_call("Player::play"); }
    void pause() override { log_call("Player::pause"); }
    void stop() override { log_call("Player::stop"); }
    void seek(std::uint64_t) override { log_call("Player::seek"); }
    void set_volume(double) override { log_call("Player::set_volume"); }
    PlayerStatus status() override { return current; }
    std::vector<AudioTrack> audio_tracks() override { return tracks; }
    void prewarm() override {}
    void resize(int, int) override {}

    PlayerStatus current;
    std::vector<AudioTrack> tracks;
};

}  // namespace velvane::testing
