/*
 * Runs the paired sender's commands on the player and turns the player's status into reports.
 * Until attach has stored a session, execute refuses every packet; after that, dispatch sends the
 * three load types to load and passes the others to the player once an item is current. On the way
 * back, poll reads the player's status, drops it when it belongs to another item or equals the
 * last report, and otherwise sends it out. Both directions share the current item and next_report,
 * which an accepted command zeroes.
 */
#include "playback/playback_controller.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/control_packet.hpp"
#include "core/error.hpp"
#include "files/storage.hpp"
#include "media/peer_media_url.hpp"
#include "media/remote_media_reader.hpp"
#include "player/player.hpp"

// No lock and no thread: every operation runs on the interface thread inside
// the facade's calls. All state below is owned by that thread.

namespace velvane {

namespace {

constexpr std::chrono::milliseconds kReportInterval{250};
// Bounds seek positions and remote sizes so that they also fit a signed 64-bit integer.
constexpr std::uint64_t kMaxPosition =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// An image may be shown for between one second and one hour, both ends included.
constexpr std::uint64_t kMaxImageDurationMs = 3600000;
constexpr std::uint64_t kMinImageDurationMs = 1000;

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing. The comparison is case-sensitive.
    return text.substr(0, prefix.size()) == prefix;
}

std::string lower_ascii(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The extension of the path's last component, from its last "."; a component
// whose only "." is its first character (".m3u") has none.
std::string extension_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // The dot is searched for in the last component alone, so "a.b/movie" has no extension
    // although the path contains a dot.
    const std::string component = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = component.find_last_of('.');
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    return component.substr(dot);
}

// Items that are lists of other locations are refused before the player sees
// them: the player would otherwise be asked to open what they name.
bool is_playlist(const std::string& path, const std::string& mime_type) {
    // Extension and MIME type are each enough on their own, and both are compared in lower case:
    // "list.M3U8" is a playlist whatever type comes with it.
    const std::string extension = lower_ascii(extension_of(path));
    if (extension == ".m3u" || extension == ".m3u8" || extension == ".mpd") {
        return true;
    }
    const std::string mime = lower_ascii(mime_type);
    return mime == "application/vnd.apple.mpegurl" || mime == "audio/x-mpegurl" ||
           mime == "application/dash+xml";
}

// An optional text member: empty when absent, a JSON type error when present
// with another type.
std::string optional_text(const Json& payload, const char* key) {
    const auto found = payload.find(key);
    if (found == payload.end()) {
        return {};
    }
    // An explicit null is present with another type, so it throws too and does not count as
    // absent.
    return found->get<std::string>();
}

const Json& required_number(const Json& payload, const char* key) {
    // A missing key throws from at; null, text or a boolean gets the library's own number for a
    // type mismatch. The returned reference points into the payload and lives no longer than it.
    const Json& value = payload.at(key);
    if (!value.is_number()) {
        throw Json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    return value;
}

}  // namespace

struct PlaybackController::Impl {
    Call call;
    std::shared_ptr<Player> player;
    Json session = Json::object();
    MediaRequest current;
    std::string name;
    std::string details;
    Json last_report = Json::object();
    SteadyTime next_report{};  // the zero time point: report at once

    // Null, an array and an empty object all count as detached.
    bool attached() const { return session.is_object() && !session.empty(); }
    bool item_current() const { return !current.playId.empty(); }

    // LOAD, OPEN_STREAM and LOAD_REMOTE. False for a refused item; every
    // other failure is an exception.
    bool load(const std::string& type, const Json& packet, const Json& payload) {
        // A load that is then refused leaves the player stopped and no item
        // current: the sender asked to replace what plays.
        player->stop();
        // Cleared before any member is read, so an exception from a bad payload ends like a
        // refusal. The empty last_report equals no real state, so the next item's first report
        // goes out even if its values repeat.
        current = MediaRequest{};
        last_report = Json::object();

        MediaRequest request;
        request.playId = read_string(payload, "playId", 64);
        // LOAD_REMOTE names its source by storage endpoint and path instead of a URL.
        if (type != "LOAD_REMOTE") {
            request.url = read_string(payload, "url", 4096);
        }
        std::string item_name;
        if (type == "OPEN_STREAM") {
            request.external = true;
            // A stream has no media id of its own here, so the play id serves as both; its MIME
            // type stays empty and its URL is the displayed name.
            request.mediaId = request.playId;
            validate_control_packet(packet);
            item_name = request.url;
        } else {
            request.mediaId = read_string(payload, "mediaId", 128);
            request.mimeType = read_string(payload, "mimeType", 128);
            if (!starts_with(request.mimeType, "image/") &&
                !starts_with(request.mimeType, "audio/") &&
                !starts_with(request.mimeType, "video/")) {
                return false;
            }
            if (payload.contains("imageDurationMs")) {
                request.imageDurationMs =
                    read_integer(payload, "imageDurationMs", kMaxImageDurationMs);
                // Too short is a refusal, not an exception: 999 returns false, 1000 is accepted.
                if (request.imageDurationMs < kMinImageDurationMs) {
                    return false;
                }
            }
            if (type == "LOAD") {
                // Host and fingerprint come from the session rather than the payload, so a LOAD
                // cannot choose them, and its URL is checked against that host.
                request.remoteHost = session.at("remoteHost").get<std::string>();
                request.fingerprint = session.at("fingerprint").get<std::string>();
                validate_peer_media_url(request.url, request.remoteHost);
            } else {
                validate_control_packet(packet);
                const std::string path = payload.at("path").get<std::string>();
                if (is_playlist(path, request.mimeType)) {
                    return false;
                }
                auto media = std::make_shared<RemoteMedia>();
                media->endpoint = parse_storage_endpoint(payload.at("storage"));
                media->path = normalize_remote_path(path);
                media->size = read_integer(payload, "size", kMaxPosition);
                request.remoteMedia = std::move(media);
            }
            item_name = optional_text(payload, "name");
        }
        std::string item_details = optional_text(payload, "details");

        // The item becomes current only after the player took it. If this throws, current stays
        // empty, later transport commands are refused and poll stays silent.
        player->load(request);
        current = std::move(request);
        name = std::move(item_name);
        details = std::move(item_details);
        return true;
    }

    bool dispatch(const std::string& type, const Json& packet, const Json& payload) {
        if (type == "LOAD" || type == "OPEN_STREAM" || type == "LOAD_REMOTE") {
            return load(type, packet, payload);
        }
        // Filtering the names here lets the last else below stand for SET_AUDIO_TRACK alone; a
        // command added to this list needs its own branch there.
        if (type != "PLAY" && type != "PAUSE" && type != "STOP" && type != "SEEK" &&
            type != "SET_VOLUME" && type != "SET_AUDIO_TRACK") {
            return false;
        }
        if (!item_current()) {
            return false;
        }
        if (type == "PLAY") {
            player->play();
        } else if (type == "PAUSE") {
            player->pause();
        } else if (type == "STOP") {
            // The item stays current, so "stopped" keeps being reported.
            player->stop();
        } else if (type == "SEEK") {
            player->seek(read_integer(payload, "positionMs", kMaxPosition));
        } else if (type == "SET_VOLUME") {
            const double volume = required_number(payload, "volume").get<double>();
            // The finite test also rejects NaN, which would pass both range comparisons. 0 and 1
            // are accepted, 1.5 is refused.
            if (!std::isfinite(volume) || volume < 0.0 || volume > 1.0) {
                return false;
            }
            player->set_volume(volume);
        } else {
            validate_control_packet(packet);
            // Compared as JSON, so a media id of another type is simply unequal and refused
            // instead of throwing.
            if (payload.at("mediaId") != Json(current.mediaId)) {
                return false;
            }
            const Json& track = payload.at("trackId");
            // A null trackId reaches the player as an empty optional, distinct from an empty
            // string.
            std::optional<std::string> track_id;
            if (!track.is_null()) {
                track_id = track.get<std::string>();
            }
            if (!player->select_audio_track(std::move(track_id))) {
                return false;
            }
        }
        return true;
    }
};

PlaybackController::PlaybackController(Call call, std::shared_ptr<Player> player) {
    if (!player) {
        throw Error("INVALID_ARGUMENT", "A player backend is required");
    }
    impl_ = std::make_unique<Impl>();
    impl_->call = std::move(call);
    impl_->player = std::move(player);
}

PlaybackController::~PlaybackController() {
    try {
        // impl_ is set by now, because a constructor that threw would never lead to this
        // destructor.
        reset();
    } catch (...) {
        // The player is being torn down with the facade; nothing to report to.
    }
}

void PlaybackController::reset() {
    auto& impl = *impl_;
    // Read before current is cleared below, because the play id is what tells.
    const bool had_item = impl.item_current();
    // The executor forgets its session even when the player fails to stop,
    // so a closed link never stays attached.
    impl.current = MediaRequest{};
    impl.session = Json::object();
    impl.last_report = Json::object();
    impl.next_report = SteadyTime{};
    if (had_item) {
        impl.player->stop();
    }
}

void PlaybackController::attach(Json session) {
    // If stopping the old item throws, the new session is not stored and the controller stays
    // detached.
    reset();
    impl_->session = std::move(session);
}

bool PlaybackController::execute(const Json& packet) {
    auto& impl = *impl_;
    if (!impl.attached()) {
        return false;
    }
    const std::string type = read_string(packet, "type", 32);
    const Json& payload = packet.at("payload");
    if (!impl.dispatch(type, packet, payload)) {
        return false;
    }
    // Reached only for accepted commands. The next poll reads the status without waiting, but
    // still sends nothing when the state equals the last report.
    impl.next_report = SteadyTime{};
    return true;
}

Json PlaybackController::poll() {
    auto& impl = *impl_;
    Json events = Json::array();
    const SteadyTime now = steady_now();
    if (!impl.attached() || !impl.item_current() || now < impl.next_report) {
        return events;
    }
    // Moved on before the calls that can throw, so a failing player or link is tried once per
    // interval and not on every poll.
    impl.next_report = now + kReportInterval;

    const PlayerStatus status = impl.player->status();
    if (status.playId != impl.current.playId || status.mediaId != impl.current.mediaId) {
        return events;  // the player is busy with something else
    }
    Json state = {{"sessionId", impl.session.at("sessionId")},
                  {"mediaId", status.mediaId},
                  {"playId", status.playId},
                  {"state", status.state},
                  {"positionMs", status.positionMs},
                  {"durationMs", status.durationMs},
                  {"volume", static_cast<double>(status.volume)}};
    // The position is part of the comparison, so a playing item reports at each interval while a
    // paused one falls silent.
    if (state == impl.last_report) {
        return events;
    }
    impl.call("playback.update", state);
    impl.call("transport.send", Json{{"connectionId", impl.session.at("connectionId")},
                                     {"body",
                                      {{"kind", "playback"},
                                       {"sessionId", impl.session.at("sessionId")},
                                       {"state", state}}}});
    // Stored only after both calls succeeded. If the send to the peer throws, the core gets the
    // same update again on the retry.
    impl.last_report = state;

    // Name, details and MIME type are added to this copy only; the peer and last_report keep the
    // bare state.
    Json data = state;
    data["name"] = impl.name;
    data["details"] = impl.details;
    data["mimeType"] = impl.current.mimeType;
    events.push_back(Json{{"type", "playback.changed"}, {"data", std::move(data)}});
    return events;
}

}  // namespace velvane
