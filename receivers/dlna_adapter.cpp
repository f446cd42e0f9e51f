// The DLNA adapter carries out what controllers queued in the renderer,
// follows the player for the renderer's item, and pushes the state back to
// the renderer only in polls where its own status changed.
#include "receivers/dlna_adapter.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/media_types.hpp"
#include "player/player.hpp"
#include "receivers/dlna_receiver.hpp"

namespace velvane {

namespace {

// Puts hyphens into a 32-character id in the 8-4-4-4-12 grouping of a UUID:
// "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef". An id of
// another length passes unchanged.
std::string renderer_id(const std::string& device_id) {
    if (device_id.size() != 32) return device_id;
    return device_id.substr(0, 8) + "-" + device_id.substr(8, 4) + "-" + device_id.substr(12, 4) +
           "-" + device_id.substr(16, 4) + "-" + device_id.substr(20);
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A usable type from the controller wins; otherwise the URL's extension decides, and "video/mp4"
// is the last resort. The query and fragment are cut off first, so "/a/Clip.M3U8?x=1.ts" yields
// "m3u8" and not "ts".
std::string mime_for(const DlnaCommand& command) {
    const std::string& given = command.mime_type;
    if (starts_with(given, "image/") || starts_with(given, "audio/") ||
        starts_with(given, "video/") || given == "application/vnd.apple.mpegurl" ||
        given == "application/x-mpegurl") {
        return given;
    }
    const std::string path = command.uri.substr(0, command.uri.find_first_of("?#"));
    const auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "m3u8") return "application/vnd.apple.mpegurl";
    for (const auto& [name, mime] : kMediaTypes) {
        if (!extension.empty() && name == extension) return std::string(mime);
    }
    return "video/mp4";
}

}  // namespace

// The adapter's whole state, changed by handle, poll, release and rename. An empty item.url means
// that there is nothing to play, either because no item was set or because the last one was
// refused.
struct DlnaAdapter::Impl {
    std::shared_ptr<DlnaReceiver> receiver;
    std::shared_ptr<Player> player;
    std::function<void()> takeover;
    MediaRequest item;
    // Number of the current item, taken from its SET_URI; 0 when there is none. It decides which
    // queued commands are stale.
    std::int64_t generation = 0;
    std::uint32_t port = 0;
    std::uint32_t volume = 100;
    bool muted = false;
    // Set only once load has returned, whereas holdsPlayer is set just before load. A load that
    // throws therefore leaves holdsPlayer alone set, which tells poll to stop the player.
    bool loaded = false;
    bool holdsPlayer = false;
    std::string state = "idle";
    std::string title;
    std::string error;
    std::uint64_t positionMs = 0;
    std::uint64_t durationMs = 0;
    // The status last reported. It starts as an empty object, which equals no real status, so the
    // first poll reports.
    Json lastStatus = Json::object();
    // Makes the next report go out even if the status is unchanged.
    bool report_again = false;

    // Muting leaves volume untouched: volume 40 gives 0.0 while muted and 0.4 again afterwards.
    double applied_volume() const { return muted ? 0.0 : volume / 100.0; }

    void handle(const DlnaCommand& command) {
        if (command.type == "SET_URI") {
            // Only a newer item replaces the current one; a repeated or older SET_URI changes
            // nothing.
            if (static_cast<std::int64_t>(command.generation) <= generation) return;
            if (holdsPlayer) player->stop();
            loaded = false;
            holdsPlayer = false;
            item = MediaRequest{};
            title.clear();
            positionMs = 0;
            durationMs = 0;
            // Taken over before the checks below, so that a refusal is reported under the new
            // item's generation rather than the old one's.
            generation = static_cast<std::int64_t>(command.generation);
            if (!command.error.empty()) throw std::invalid_argument(command.error);
            require_utf8(command.uri);
            require_utf8(command.title);
            const bool web =
                starts_with(command.uri, "http://") || starts_with(command.uri, "https://");
            // The item is still empty here, so a refused URL leaves item.url empty and later
            // commands for this generation stop at that test.
            if (command.uri.size() > 8192 || !web)
                throw std::invalid_argument("Unsupported DLNA URL");
            error.clear();
            // Generation 7 gives "dlna-7". poll compares these ids with the player's to tell this
            // item from other media.
            item.mediaId = "dlna-" + std::to_string(generation);
            item.playId = item.mediaId;
            item.url = command.uri;
            item.external = true;
            item.imageDurationMs = 3600000;
            item.mimeType = mime_for(command);
            title = command.title;
            state = "stopped";
            return;
        }
        // Volume and mute belong to the renderer, not to an item, so they skip the generation
        // test. Without the player they are only remembered, and the next PLAY applies them after
        // loading.
        if (command.type == "SET_VOLUME") {
            volume = static_cast<std::uint32_t>(std::clamp<std::int64_t>(command.value, 0, 100));
            if (holdsPlayer) player->set_volume(applied_volume());
            return;
        }
        if (command.type == "SET_MUTE") {
            muted = command.value != 0;
            if (holdsPlayer) player->set_volume(applied_volume());
            return;
        }
        // Transport commands need an exact match: one queued for an earlier item must not act on
        // its successor.
        if (static_cast<std::int64_t>(command.generation) != generation) return;
        if (item.url.empty()) {
            // The renderer shows TRANSITIONING after a Play; a refused item
            // must be reported again so that it ends as an error.
            if (command.type == "PLAY" && state == "error") report_again = true;
            return;
        }
        if (command.type == "PLAY") {
            // A loaded item just resumes. Otherwise the player is claimed first, and if takeover
            // throws, holdsPlayer is still false, so poll leaves the player alone.
            if (loaded) {
                player->play();
            } else {
                takeover();  // an empty function throws std::bad_function_call
                holdsPlayer = true;
                player->load(item);
                loaded = true;
                player->set_volume(applied_volume());
                player->play();
            }
            // Stands until poll finds the player reporting this item, which can be later in the
            // same poll.
            state = "loading";
        } else if (command.type == "STOP") {
            // The item itself is kept, so a later PLAY loads it again.
            if (holdsPlayer) player->stop();
            loaded = false;
            holdsPlayer = false;
            state = "stopped";
            positionMs = 0;
        } else if (command.type == "PAUSE") {
            // state is not set here or for SEEK; poll picks up the effect from the player's
            // status.
            if (loaded) player->pause();
        } else if (command.type == "SEEK") {
            if (loaded)
                player->seek(static_cast<std::uint64_t>(std::max<std::int64_t>(0, command.value)));
        }
    }

    // poll compares this object with the last one reported, so a field added here also causes an
    // event whenever it changes.
    Json status() const {
        return Json{{"port", port},
                    {"state", state},
                    {"generation", generation},
                    {"title", title},
                    {"mimeType", item.mimeType},
                    {"url", item.url},
                    {"positionMs", positionMs},
                    {"durationMs", durationMs},
                    {"volume", volume},
                    {"muted", muted},
                    {"error", error}};
    }
};

DlnaAdapter::DlnaAdapter(std::shared_ptr<DlnaReceiver> receiver, std::shared_ptr<Player> player,
                         std::function<void()> take_over)
    : impl_(std::make_unique<Impl>()) {
    if (!receiver || !player) throw std::invalid_argument("DLNA requires a receiver and player");
    impl_->receiver = std::move(receiver);
    impl_->player = std::move(player);
    impl_->takeover = std::move(take_over);
}

DlnaAdapter::~DlnaAdapter() {
    if (impl_->holdsPlayer) {
        try {
            impl_->player->stop();
        } catch (...) {
            // The renderer must still be stopped.
        }
    }
    impl_->receiver->stop();
}

void DlnaAdapter::start(const std::string& device_name, const std::string& device_id) {
    impl_->port = impl_->receiver->start(device_name + " (DLNA)", renderer_id(device_id));
}

void DlnaAdapter::rename(const std::string& device_name, const std::string& device_id) {
    // Comes before the restart because release clears state and error; later it would wipe out the
    // failure recorded below.
    release();
    Impl& s = *impl_;
    s.receiver->stop();
    s.port = 0;
    try {
        s.port = s.receiver->start(device_name + " (DLNA)", renderer_id(device_id));
    } catch (const std::exception& failure) {
        s.state = "error";
        s.error = failure.what();
    }
}

// Returns to the state without an item, but keeps port, volume and mute. With generation back at
// 0, a SET_URI numbered from 1 is accepted again. lastStatus stays, so the next poll reports the
// change.
void DlnaAdapter::release() {
    Impl& s = *impl_;
    if (s.holdsPlayer) s.player->stop();
    s.generation = 0;
    s.loaded = false;
    s.holdsPlayer = false;
    s.item = MediaRequest{};
    s.title.clear();
    s.error.clear();
    s.state = "idle";
    s.positionMs = 0;
    s.durationMs = 0;
    s.receiver->reset();
}

// Runs the queued commands first, then reads the player, then reports, so that one poll already
// shows what its commands caused. Returns an empty array when there is nothing to report.
Json DlnaAdapter::poll() {
    Impl& s = *impl_;
    for (const DlnaCommand& command : s.receiver->take_commands()) {
        try {
            // A failing command becomes the "error" state and the commands after it still run, so
            // a newer SET_URI in the same batch can recover.
            s.handle(command);
        } catch (const std::exception& failure) {
            std::string text = failure.what();
            if (s.holdsPlayer) {
                try {
                    s.player->stop();
                } catch (const std::exception&) {
                    // The command's failure is the one reported.
                }
            }
            s.loaded = false;
            s.holdsPlayer = false;
            s.state = "error";
            s.error = std::move(text);
        }
    }
    if (s.holdsPlayer) {
        const PlayerStatus player = s.player->status();
        // While the player reports other ids, the state and times already held are kept.
        if (player.playId == s.item.playId && player.mediaId == s.item.mediaId) {
            s.state = player.state;
            s.positionMs = player.positionMs;
            s.durationMs = player.durationMs;
            // Playback is over, so the player is given up: release or the destructor will not stop
            // it, and a later PLAY claims it and loads anew.
            if (s.state == "ended" || s.state == "error" || s.state == "stopped") {
                s.loaded = false;
                s.holdsPlayer = false;
            }
        }
    }
    Json current = s.status();
    // Cleared before the comparison, so a status that changed anyway uses up the request too.
    const bool again = std::exchange(s.report_again, false);
    if (current == s.lastStatus && !again) return Json::array();
    s.receiver->update(static_cast<std::uint64_t>(s.generation), s.state,
                       static_cast<std::int64_t>(s.positionMs),
                       static_cast<std::int64_t>(s.durationMs), static_cast<int>(s.volume));
    // Stored after update, so if that throws, the changed status still differs and the next poll
    // tries again.
    s.lastStatus = current;
    return Json::array({Json{{"type", "dlna.changed"}, {"data", std::move(current)}}});
}

// Gives the values as last recorded, without asking the player; position and state advance only
// through poll.
Json DlnaAdapter::status() { return impl_->status(); }

}  // namespace velvane
