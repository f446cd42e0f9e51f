/*
 * Tracks one peer session: the ids, the accepted requests, the current media id and the last
 * player report. After attach, a sender builds checked packets with create_request, while
 * receive_request records incoming ones and sets the media id that report_player_state compares
 * against. Each of these methods changes the session only after its checks have passed, so a
 * refused call leaves it as it was. reset_playback empties the session but keeps the role and the
 * files flag.
 */
#include "core/session.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "core/control_packet.hpp"
#include "core/error.hpp"
#include "core/random_hex.hpp"

namespace velvane {
namespace {

constexpr std::uint64_t kMaxSigned64 = 9223372036854775807ULL;

Json reset_record() {
    return Json{
        {"state", "idle"}, {"mediaId", ""}, {"positionMs", 0}, {"durationMs", 0}, {"volume", 1.0}};
}

bool is_player_state(std::string_view state) {
    static constexpr std::array<std::string_view, 7> states{
        "idle", "loading", "playing", "paused", "stopped", "ended", "error"};
    for (auto known : states) {
        if (state == known) return true;
    }
    return false;
}

bool valid_id(const std::string& id) { return !id.empty() && id.size() <= 128; }

// Must run after validate_control_packet, which proves that "type" is present and a string;
// otherwise at() or get_ref would throw the library's own errors.
void check_files_channel_type(bool files, const Json& packet) {
    if (!files) return;
    const auto& type = packet.at("type").get_ref<const std::string&>();
    if (type != "FILE_OFFER" && type != "FILE_CANCEL") {
        throw Error("UNSUPPORTED_COMMAND", "File exchange only accepts file commands");
    }
}

}  // namespace

Session::Session(std::string role, bool files)
    : role_(std::move(role)), files_(files), playback_(reset_record()) {
    if (role_ != "src" && role_ != "dst") {
        throw Error("INVALID_ARGUMENT", "Role must be src or dst");
    }
}

Json Session::attach(const std::string& peer_id, const std::string& session_id) {
    if (attached()) throw Error("SESSION_BUSY", "Close the current session first");
    // Both ids are checked before either is stored, so a failure cannot leave half a session.
    if (!valid_id(peer_id) || !valid_id(session_id)) {
        throw Error("INVALID_ARGUMENT", "Invalid peer or session ID");
    }
    peer_id_ = peer_id;
    session_id_ = session_id;
    return status();
}

void Session::reset_playback() {
    session_id_.clear();
    peer_id_.clear();
    media_id_.clear();
    requests_.clear();
    playback_ = reset_record();
}

Json Session::status() const {
    return Json{{"sessionId", session_id_},
                {"peerId", peer_id_},
                {"attached", attached()},
                {"playback", playback_}};
}

void Session::require_active() const {
    if (!attached()) throw Error("NO_SESSION", "No active session");
}

Json Session::create_request(const Json& args) const {
    require_active();
    if (role_ != "src") throw Error("WRONG_ROLE", "Only a sender creates control requests");
    Json packet = Json::object();
    packet["version"] = 1;
    packet["sessionId"] = session_id_;
    packet["requestId"] = random_hex(16);
    packet["type"] = read_string(args, "type", 32);
    // Missing arguments for "payload" end here in the library's key-not-found error, before the
    // packet check runs.
    packet["payload"] = args.at("payload");
    validate_control_packet(packet);
    check_files_channel_type(files_, packet);
    return packet;
}

bool Session::receive_request(const Json& packet) {
    require_active();
    if (role_ != "dst" && !files_) {
        throw Error("WRONG_ROLE", "Only a receiver consumes control requests");
    }
    validate_control_packet(packet);
    check_files_channel_type(files_, packet);
    if (packet.at("sessionId").get_ref<const std::string&>() != session_id_) {
        throw Error("STALE_SESSION", "Command belongs to another session");
    }
    const auto& request_id = packet.at("requestId").get_ref<const std::string&>();
    // A repeated id with equal content returns false, so the caller can tell a retry from a new
    // command. The lookup comes before the limit test, so a retry is still recognised when the
    // table is full.
    if (const auto stored = requests_.find(request_id); stored != requests_.end()) {
        if (stored->second == packet) return false;
        throw Error("REQUEST_CONFLICT", "Request ID was reused with different content");
    }
    if (requests_.size() >= kMaxRequests) {
        throw Error("LIMIT_EXCEEDED", "Session request limit reached; establish a new session");
    }
    const auto& type = packet.at("type").get_ref<const std::string&>();
    const Json& payload = packet.at("payload");
    // Worked out in a local and stored after the emplace, so media_id_ stays unchanged if that
    // throws. Other commands, such as PLAY, keep the current id.
    std::string media_id = media_id_;
    if (type == "LOAD" || type == "LOAD_REMOTE") {
        media_id = payload.at("mediaId").get<std::string>();
    } else if (type == "OPEN_STREAM") {
        // The playId serves as the media id here, so player reports for the stream must send it as
        // "mediaId".
        media_id = payload.at("playId").get<std::string>();
    }
    requests_.emplace(request_id, packet);
    media_id_ = std::move(media_id);
    return true;
}

void Session::report_player_state(const Json& args) {
    require_active();
    if (read_string(args, "sessionId", 128) != session_id_) {
        throw Error("STALE_SESSION", "Player event belongs to another session");
    }
    if (role_ != "dst") throw Error("WRONG_ROLE", "Only a receiver reports player state");
    if (!is_player_state(read_string(args, "state", 16))) {
        throw Error("INVALID_ARGUMENT", "Unknown playback state");
    }
    // While media_id_ is empty no report can pass, because read_string refuses an empty "mediaId".
    if (read_string(args, "mediaId", 128) != media_id_) {
        throw Error("STALE_MEDIA", "Player event belongs to another media item");
    }
    const auto position = read_integer(args, "positionMs", kMaxSigned64);
    const auto duration = read_integer(args, "durationMs", kMaxSigned64);
    // A duration of 0 skips the comparison: position 5000 passes with duration 0 but fails with
    // 4000.
    if (duration != 0 && duration < position) {
        throw Error("INVALID_ARGUMENT", "Playback position exceeds duration");
    }
    // Wraps the volume in a local SET_VOLUME packet to reuse that command's range rule; the packet
    // is then dropped.
    const Json volume_packet{{"version", 1},
                             {"sessionId", session_id_},
                             {"requestId", "player-volume"},
                             {"type", "SET_VOLUME"},
                             {"payload", Json{{"volume", args.at("volume")}}}};
    validate_control_packet(volume_packet);
    // Keeps the whole argument object, so members that were not checked also show up in status().
    playback_ = args;
}

}  // namespace velvane
