#pragma once
// PlaybackController: carries the paired sender's playback commands (LOAD,
// OPEN_STREAM, LOAD_REMOTE, PLAY, PAUSE, STOP, SEEK, SET_VOLUME,
// SET_AUDIO_TRACK) out on the player and reports the player's state back to
// the core ("playback.update") and to the peer ("transport.send").
//
// A handle: its public operations and one private Impl (call function,
// player, session, current item, name, details, last report, next report
// time, in that order).
//
// Threads: driven entirely from the interface thread by the facade.
//
// Errors: the constructor throws Error ("INVALID_ARGUMENT", "A player backend
// is required"); execute and poll throw std::exception for failures of the
// core calls and of malformed packets.

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {

class Player;

class PlaybackController {
public:
    using Call = std::function<Json(const std::string& op, const Json& args)>;

    PlaybackController(Call call, std::shared_ptr<Player> player);
    // Runs reset(), swallowing its exceptions.
    ~PlaybackController();
    PlaybackController(const PlaybackController&) = delete;
    PlaybackController& operator=(const PlaybackController&) = delete;

    // Stops the player when it plays an item of the executor; forgets the
    // current item, the session and the last report.
    void reset();
    // reset(), then keeps the "transport.connected" data as the session.
    void attach(Json session);
    // Runs one command; true when it was accepted.
    bool execute(const Json& packet);
    // Zero or one {"type": "playback.changed", "data": ...} records.
    Json poll();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
