#pragma once
// Session: the core's record of the one peer this device works with and of
// the commands exchanged with it: peer and session ids, every accepted
// command packet under its request id (at most 1024), the media item the
// receiving player is on, and the last player state report.
//
// Threads: no lock of its own; it lives inside the core and is used only
// under the core's mutex.
//
// Errors: velvane::Error with the codes of the methods below, the typed
// readers' "INVALID_ARGUMENT" messages, validate_control_packet's errors, and
// the JSON library's key-not-found error where noted. Every check comes
// before the first change: a failing call leaves the session as it was.

#include <cstddef>
#include <map>
#include <string>

#include "core/json.hpp"

namespace velvane {

class Session {
public:
    // Most distinct request ids one session accepts.
    static constexpr std::size_t kMaxRequests = 1024;

    // role: "src" or "dst", else ("INVALID_ARGUMENT", "Role must be src or
    // dst"); files: the core serves a files channel.
    Session(std::string role, bool files);

    // Stores both ids (1 to 128 bytes each) and returns status().
    // ("SESSION_BUSY", "Close the current session first") while attached;
    // ("INVALID_ARGUMENT", "Invalid peer or session ID").
    Json attach(const std::string& peer_id, const std::string& session_id);

    // Ends the session: ids, media id and request log cleared, playback back
    // to {"state": "idle", "mediaId": "", "positionMs": 0, "durationMs": 0,
    // "volume": 1.0}. Never fails.
    void reset_playback();

    // {"sessionId", "peerId", "attached", "playback"}.
    Json status() const;

    // ("NO_SESSION", "No active session") while detached.
    void require_active() const;

    // Sending role: a new packet {"version": 1, "sessionId", "requestId" (32
    // fresh hex digits), "type", "payload"} from args {"type", "payload"},
    // checked like a received one; not recorded. A missing "payload" is the
    // JSON library's key-not-found error.
    Json create_request(const Json& args) const;

    // Receiving role or files channel: true when the packet is new and was
    // recorded, false for an exact repeat of a recorded one.
    bool receive_request(const Json& packet);

    // Receiving role: makes a copy of args the playback record after
    // checking "sessionId", "state", "mediaId", "positionMs", "durationMs"
    // and "volume" (a missing "volume" is the key-not-found error).
    void report_player_state(const Json& args);

    const std::string& role() const noexcept { return role_; }
    bool files() const noexcept { return files_; }
    // Empty while detached.
    const std::string& session_id() const noexcept { return session_id_; }
    const std::string& media_id() const noexcept { return media_id_; }
    bool attached() const noexcept { return !session_id_.empty(); }

private:
    std::string role_;
    bool files_;
    std::string session_id_;
    std::string peer_id_;
    std::string media_id_;
    Json playback_;
    std::map<std::string, Json> requests_;
};

}  // namespace velvane
