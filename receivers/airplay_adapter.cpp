// The AirPlay adapter follows one AirPlay session at a time (its generation):
// mirrored video and audio go to the mirror playback, URLs and photos to the
// player, and the player's state goes back to the receiver on every poll so
// that the sender's playback queries see it.
#include "receivers/airplay_adapter.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/cast_settings.hpp"
#include "player/player.hpp"
#include "receivers/airplay_receiver.hpp"
#include "receivers/mirror_playback.hpp"

namespace velvane {

namespace {

// The largest start or seek position a sender may name, in seconds (a day).
constexpr double kMaxPositionSeconds = 86400000.0;

bool valid_position(double value) {
    return std::isfinite(value) && value >= 0.0 && value <= kMaxPositionSeconds;
}

// Maps hundredths of a decibel to a linear factor. Values below -14399 mean silence, so -14400
// gives 0. Anything else under -30 dB is held at 10^-1.5, about 0.032, which is also the value at
// -30 dB, so there is no step. For example -600 is -6 dB and gives about 0.50.
double gain_for(std::int32_t hundredths_db) {
    if (hundredths_db < -14399) return 0.0;
    const double db = hundredths_db / 100.0;
    if (db < -30.0) return std::pow(10.0, -1.5);
    if (db > 0.0) return 1.0;
    return std::pow(10.0, db / 20.0);
}

double receiver_state(const std::string& state) {
    if (state == "loading") return 0;
    if (state == "playing") return 1;
    if (state == "paused") return 2;
    if (state == "ended") return 4;
    if (state == "error") return 5;
    return 3;
}

}  // namespace

// State of the session being followed. mediaActive implies tookPlayer, since an item is marked
// active only after take_player() and reset() clears both.
struct AirPlayAdapter::Impl {
    std::shared_ptr<AirPlayReceiver> receiver;
    std::shared_ptr<Player> player;
    std::shared_ptr<MirrorPlayback> mirror;
    std::function<void()> takeover;
    AirPlayConfig config;
    std::uint32_t port = 0;
    std::uint64_t generation = 0;
    std::uint64_t positionMs = 0;
    std::uint64_t durationMs = 0;
    bool tookPlayer = false;
    bool mediaActive = false;
    // A start position waits here until poll() sees the item playing or paused; startValue then
    // holds seconds, or a share of the duration when startIsFraction is set.
    bool seekPending = false;
    bool startIsFraction = false;
    double startValue = 0.0;
    double gain = 1.0;
    std::string state = "idle";
    std::string error;
    std::string url;
    std::string itemId;
    std::string mimeType;
    Json lastStatus;

    Impl() {
        config.width = 1920;
        config.height = 1080;
        config.maxFps = 30;
        config.hevc = false;
    }

    std::string kind() const {
        if (mediaActive) return "media";
        if (tookPlayer) return "mirror";
        return "none";
    }

    // Ends playback but keeps generation, gain, port and error, so a failure stays in the status
    // until the next take_player() or release(). The player is stopped only when it was given an
    // AirPlay item, because other parts of the program use it too.
    void reset() {
        if (mediaActive) player->stop();
        mirror->stop();
        seekPending = false;
        tookPlayer = false;
        mediaActive = false;
        itemId.clear();
        url.clear();
        mimeType.clear();
        state = "idle";
        positionMs = 0;
        durationMs = 0;
    }

    // Runs takeover once until reset() clears the flag, so further mirror data returns at once.
    // The flag is set after the call, so a takeover that throws is tried again with a later event.
    void take_player() {
        if (tookPlayer) return;
        takeover();  // an empty function throws std::bad_function_call
        tookPlayer = true;
        error.clear();
    }

    void restart() {
        // Zeroed first so that the status shows no port if start throws.
        port = 0;
        port = receiver->start(config);
    }

    void set_volume(std::int32_t hundredths_db) {
        gain = gain_for(hundredths_db);
        mirror->set_volume(gain);
        if (mediaActive) player->set_volume(gain);
    }

    void control(const AirPlayEvent& event) {
        switch (event.code) {
            case 2:
            case 5:
                mirror->reset_stream(false);
                break;
            case 4:
                mirror->reset_stream(true);
                break;
            case 3:
                reset();
                state = "stopped";
                break;
            case 6:
                mirror->set_paused(true);
                break;
            case 7:
                mirror->set_paused(false);
                break;
            case 8:
                set_volume(event.params[0]);
                break;
            case 9:
                // poll() catches this and passes it to fail(), which ends the session and reports
                // the text.
                throw std::runtime_error("Unsupported AirPlay stream or receiver overflow");
            default:
                break;
        }
    }

    void media(const AirPlayEvent& event) {
        const std::int32_t operation = event.code;
        if (operation == 3) {
            reset();
            state = "stopped";
            return;
        }
        // Seek and rate requests apply only to a loaded item and are dropped during mirroring. A
        // seek value is in seconds: 12.5 becomes 12500 ms. A rate of exactly 0 pauses, and any
        // other value just calls play().
        if (operation == 1 || operation == 2) {
            if (!mediaActive) return;
            if (operation == 1) {
                if (!valid_position(event.value))
                    throw std::invalid_argument("Invalid AirPlay seek");
                player->seek(static_cast<std::uint64_t>(event.value * 1000.0));
            } else if (event.value == 0.0) {
                player->pause();
            } else {
                player->play();
            }
            return;
        }
        if (operation != 0 && operation != 4) return;
        if (!valid_position(event.value)) throw std::invalid_argument("Invalid AirPlay position");
        require_utf8(event.text);
        if (operation == 0) {
            const bool web =
                event.text.rfind("http://", 0) == 0 || event.text.rfind("https://", 0) == 0;
            if (event.text.size() > 8192 || !web)
                throw std::invalid_argument("Unsupported AirPlay media URL");
        }
        // The reset must come before take_player(): it clears tookPlayer, so takeover runs again
        // for each new item, and it stops the mirror or the previous item.
        reset();
        take_player();
        MediaRequest request;
        // Generation 7 gives "airplay-7". poll() compares this id with the player's playId to
        // recognise its own item.
        request.mediaId = "airplay-" + std::to_string(generation);
        request.playId = request.mediaId;
        // Set before the load so that fail() stops the player if a later step throws.
        mediaActive = true;
        if (operation == 4) {
            const std::filesystem::path photo = std::filesystem::u8path(event.text);
            const std::filesystem::path folder = config.directory / "airplay";
            // The photo has to lie directly in the "airplay" folder: its normalised parent must
            // equal that folder, so a file in a subfolder is refused. The comparison is lexical
            // and does not touch the disk.
            if (photo.parent_path().lexically_normal() != folder.lexically_normal())
                throw std::invalid_argument("Invalid AirPlay photo path");
            request.localPath = event.text;
            request.mimeType = photo.extension() == ".png" ? "image/png" : "image/jpeg";
            request.imageDurationMs = 3600000;
        } else {
            request.url = event.text;
            request.external = true;
        }
        mimeType = request.mimeType;
        itemId = request.mediaId;
        url = event.text;
        state = "loading";
        startValue = event.value;
        seekPending = event.value > 0;
        startIsFraction = event.flag;
        player->load(request);
        // Volume changes made while no item was active did not reach the player, so the stored
        // gain is applied here.
        player->set_volume(gain);
        player->play();
    }

    void handle(const AirPlayEvent& event) {
        // Late events of an earlier session are dropped; an equal or higher generation is accepted
        // and becomes current.
        if (event.generation < generation) return;
        if (event.kind == 0 && event.code == 10) {
            reset();
            generation = event.generation;
            return;
        }
        generation = event.generation;
        if (event.kind == 1 || event.kind == 2) {
            take_player();
            // Mirrored data replaces a running item: the player is stopped, and clearing
            // mediaActive makes poll() read the mirror's status instead.
            if (mediaActive) {
                player->stop();
                mediaActive = false;
            }
            mirror->push(event.kind == 1, static_cast<unsigned>(event.params[0]), event.bytes,
                         event.ptsUs);
            state = "playing";
        } else if (event.kind == 0) {
            control(event);
        } else if (event.kind == 3) {
            media(event);
        }
    }

    Json status() const {
        return Json{{"port", port},
                    {"state", state},
                    {"generation", generation},
                    {"kind", kind()},
                    {"positionMs", positionMs},
                    {"durationMs", durationMs},
                    {"mimeType", mimeType},
                    {"url", url},
                    {"volume", gain},
                    {"error", error}};
    }

    void fail(const std::exception& failure) {
        std::string text = failure.what();
        try {
            reset();
        } catch (const std::exception&) {
            // The failure being reported is the one that matters.
        }
        // Written after reset(), which sets the state back to "idle".
        state = "error";
        error = std::move(text);
    }
};

AirPlayAdapter::AirPlayAdapter(std::shared_ptr<AirPlayReceiver> receiver,
                               std::shared_ptr<Player> player,
                               std::shared_ptr<MirrorPlayback> mirror,
                               std::function<void()> take_over)
    : impl_(std::make_unique<Impl>()) {
    if (!receiver || !player || !mirror)
        throw std::invalid_argument("AirPlay requires player and mirror backends");
    impl_->receiver = std::move(receiver);
    impl_->player = std::move(player);
    impl_->mirror = std::move(mirror);
    impl_->takeover = std::move(take_over);
}

AirPlayAdapter::~AirPlayAdapter() {
    try {
        impl_->reset();
    } catch (...) {
        // Tear-down goes on; the receiver must still be stopped.
    }
    impl_->receiver->stop();
}

void AirPlayAdapter::start(AirPlayConfig config) {
    impl_->config = std::move(config);
    impl_->port = impl_->receiver->start(impl_->config);
}

void AirPlayAdapter::apply_settings(const desktop::CastSettings& settings) {
    Impl& s = *impl_;
    // Height 1080 gives 1920 x 1080; 720 gives 1280 x 720. Codec 1 turns HEVC off and any other
    // value turns it on.
    const std::uint32_t width = settings.height == 1080 ? 1920 : 1280;
    const bool hevc = settings.codec != 1;
    const auto fps = static_cast<std::uint32_t>(settings.fps);
    if (width == s.config.width && fps == s.config.maxFps && hevc == s.config.hevc) return;
    try {
        s.reset();
        // With generation 0 the restarted receiver's events are accepted whatever number they
        // start from.
        s.generation = 0;
        s.receiver->stop();
        s.config.width = width;
        s.config.height = static_cast<std::uint32_t>(settings.height);
        s.config.maxFps = fps;
        s.config.hevc = hevc;
        s.restart();
    } catch (const std::exception& failure) {
        s.state = "error";
        s.error = failure.what();
    }
}

void AirPlayAdapter::rename(const std::string& name) {
    Impl& s = *impl_;
    if (name == s.config.name) return;
    try {
        s.reset();
        s.generation = 0;
        s.receiver->stop();
        s.config.name = name;
        s.restart();
    } catch (const std::exception& failure) {
        s.state = "error";
        s.error = failure.what();
    }
}

void AirPlayAdapter::release() {
    Impl& s = *impl_;
    // Generation 0 means no session has been taken up since the last restart, so the receiver is
    // left running.
    if (s.generation == 0) return;
    try {
        s.reset();
        s.generation = 0;
        s.receiver->stop();
        s.port = 0;
        s.error.clear();
        s.restart();
    } catch (const std::exception& failure) {
        s.state = "error";
        s.error = failure.what();
    }
}

Json AirPlayAdapter::poll() {
    Impl& s = *impl_;
    // Each event has its own try block, so one that fails does not lose those after it.
    for (const AirPlayEvent& event : s.receiver->take_events()) {
        try {
            s.handle(event);
        } catch (const std::exception& failure) {
            s.fail(failure);
        }
    }
    if (s.mediaActive) {
        const PlayerStatus player = s.player->status();
        // The player is shared, so its status counts only while it still holds this adapter's
        // item; otherwise the last values stay.
        if (player.playId == s.itemId) {
            s.state = player.state;
            s.positionMs = player.positionMs;
            s.durationMs = player.durationMs;
        }
        // A start of 12.5 seconds seeks to 12500 ms as soon as the item plays or pauses. A
        // fraction also waits until the duration is known: 0.25 of 200000 ms seeks to 50000 ms,
        // and values above 1 mean the end.
        if (s.seekPending && (s.state == "playing" || s.state == "paused")) {
            if (!s.startIsFraction) {
                s.player->seek(static_cast<std::uint64_t>(s.startValue * 1000.0));
                s.seekPending = false;
            } else if (s.durationMs > 0) {
                const double fraction = std::min(1.0, s.startValue);
                s.player->seek(static_cast<std::uint64_t>(s.durationMs * fraction));
                s.seekPending = false;
            }
        }
    } else if (s.tookPlayer) {
        const CastStatus mirror = s.mirror->status();
        if (!mirror.error.empty()) {
            s.error = mirror.error;
            s.state = "error";
        } else if (!mirror.audioError.empty()) {
            s.error = mirror.audioError;
            s.state = "error";
        }
    }

    // Sent on every poll, whether or not the JSON below changes, so playback queries get current
    // values. Milliseconds become seconds here: 90500 is 90.5.
    AirPlayPlaybackStatus playback;
    playback.duration = s.durationMs / 1000.0;
    playback.position = s.positionMs / 1000.0;
    playback.rate = s.state == "playing" ? 1 : 0;
    playback.ready = s.state == "playing" || s.state == "paused" ? 1 : 0;
    playback.loadedUntil = playback.duration;
    playback.seekableDuration = playback.duration;
    playback.state = receiver_state(s.state);
    s.receiver->update_status(s.generation, playback);

    Json current = s.status();
    // An event goes out only when some field differs from the last report; a moving position is
    // enough.
    if (current == s.lastStatus) return Json::array();
    s.lastStatus = current;
    return Json::array({Json{{"type", "airplay.changed"}, {"data", std::move(current)}}});
}

Json AirPlayAdapter::status() { return impl_->status(); }

CastStatus AirPlayAdapter::mirror_status() {
    CastStatus status = impl_->mirror->status();
    status.mode = "airplay";
    status.streamId = "airplay-" + std::to_string(impl_->generation);
    return status;
}

}  // namespace velvane
