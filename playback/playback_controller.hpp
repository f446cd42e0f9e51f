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
// Reports: poll reports at most every 250 ms (read through steady_now(), so
// tests drive it with their clock), only for the current item's ids and only
// when the state changed; an accepted command makes the next poll report at
// once. STOP keeps the item current. A refused load leaves the player
// stopped and no item current.
//
// Errors: the constructor throws Error ("INVALID_ARGUMENT", "A player backend
// is required"); execute throws the readers' Error "INVALID_ARGUMENT", the
// URL check's "INVALID_URL", the storage checks' errors, JSON errors for
// missing or mistyped members and the player's std::runtime_error; poll lets
// failures of status, "playback.update" and "transport.send" out, keeping
// the last report so the same state is offered again 250 ms later.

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

    // Forgets the current item, the session and the last report, and stops
    // the player when an item was current (the take-overs reset before they
    // load, so the player plays nothing of the executor afterwards). A
    // failing stop is rethrown after the state is cleared.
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
