#include "playback_ui/file_playback.hpp"

#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>

#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "playback_ui/playback_host.hpp"
#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "facade/application.hpp"
#include "player/frames/playback_frames.hpp"
#include "playback_ui/player_panel.hpp"

namespace vlui {
namespace {

using velvane::Json;

// The media extensions, in the order they are searched.
constexpr const char* kMediaExtensions[] = {
    "mp4", "m4v",  "mkv", "mov",  "avi", "webm", "wmv",  "mpg",  "mpeg", "ts",   "m2ts", "mts",
    "flv", "3gp",  "mp3", "mp2",  "m4a", "aac",  "wav",  "flac", "ogg",  "opus", "wma",  "amr",
    "ac3", "eac3", "jpg", "jpeg", "png", "gif",  "webp", "bmp",  "tif",  "tiff", "heic", "avif"};

// A text member; `fallback` when absent, an error when of another type.
std::string optionalString(const Json& data, const char* key, const std::string& fallback = {}) {
    const auto found = data.find(key);
    if (found == data.end()) return fallback;
    return found->get<std::string>();
}

bool optionalBool(const Json& data, const char* key) {
    const auto found = data.find(key);
    if (found == data.end()) return false;
    return found->get<bool>();
}

// A number member; `fallback` when absent, an error when of another type.
template <typename T>
T optionalNumber(const Json& data, const char* key, T fallback) {
    const auto found = data.find(key);
    if (found == data.end()) return fallback;
    if (!found->is_number()) throw std::invalid_argument(std::string("Expected number: ") + key);
    if constexpr (std::is_integral_v<T>) {
        // Out-of-range values read as the fallback: a float-to-integer
        // conversion beyond the range would be undefined.
        using Limits = std::numeric_limits<T>;
        if (found->is_number_float()) {
            const double value = found->get<double>();
            if (!(value >= static_cast<double>(Limits::min()) &&
                  value < static_cast<double>(Limits::max())))
                return fallback;
            return static_cast<T>(value);
        }
        if (found->is_number_unsigned()) {
            const auto value = found->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(Limits::max())) return fallback;
            return static_cast<T>(value);
        }
        const auto value = found->get<std::int64_t>();
        if (value < static_cast<std::int64_t>(Limits::min()) ||
            (value > 0 &&
             static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(Limits::max())))
            return fallback;
        return static_cast<T>(value);
    } else {
        return found->get<T>();
    }
}

// A required integer that fits a signed 64-bit value.
std::int64_t requiredInteger(const Json& data, const char* key) {
    const Json& value = data.at(key);
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw std::invalid_argument(std::string("Integer exceeds limit: ") + key);
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer())
        throw std::invalid_argument(std::string("Expected integer: ") + key);
    return value.get<std::int64_t>();
}

std::uint64_t requiredUnsigned(const Json& data, const char* key) {
    const Json& value = data.at(key);
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0) throw std::invalid_argument(std::string("Negative integer: ") + key);
        return static_cast<std::uint64_t>(number);
    }
    throw std::invalid_argument(std::string("Expected integer: ") + key);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

QString peerText(const std::string& text) { return displayText(QString::fromStdString(text)); }

bool numeric(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]+$"));
    return pattern.match(text).hasMatch();
}

}  // namespace

bool knownMediaSuffix(const QString& suffix) {
    if (suffix.compare(QLatin1StringView("m3u8"), Qt::CaseInsensitive) == 0) return true;
    for (const char* extension : kMediaExtensions) {
        if (suffix.compare(QLatin1StringView(extension), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QString dlnaTitle(const QString& title, const QString& url, const QString& mimeType) {
    const QString t = title.trimmed();
    const QString name = QUrl(url).fileName(QUrl::FullyDecoded);
    const QFileInfo info(name);
    const QString base = info.completeBaseName().trimmed();
    const QString suffix = info.suffix();
    const bool urlKnown = !suffix.isEmpty() && knownMediaSuffix(suffix);
    if (!t.isEmpty() && !numeric(t)) {
        const QString own = QFileInfo(t).suffix();
        if (!own.isEmpty() && knownMediaSuffix(own)) return t;
        if (urlKnown) return t + QLatin1Char('.') + suffix;
        return t;
    }
    if (urlKnown && !base.isEmpty() && !numeric(base)) return name;
    if (mimeType.startsWith(QLatin1StringView("image/"))) return localized("dlna_image_name");
    if (mimeType.startsWith(QLatin1StringView("audio/"))) return localized("dlna_audio_name");
    return localized("dlna_video_name");
}

FilePlayback::FilePlayback(PlaybackHost& host, PlayerFactory factory)
    : QObject(nullptr), host_(host), frames_(std::make_shared<PlaybackFrames>()) {
    velvane::FrameSink sink = make_frame_sink(frames_);
    player_ = factory ? factory(std::move(sink), host_.sendingRole())
                      : velvane::make_mpv_player(std::move(sink), host_.sendingRole());
    if (!player_) throw std::runtime_error("Cannot create the media player");
}

FilePlayback::~FilePlayback() {
    for (const QPointer<PlayerPanel>& made : panels_) delete made.data();
}

std::function<void()> FilePlayback::cast_frame_notification() const {
    return make_cast_frame_notification(frames_);
}

bool FilePlayback::takeFrame() {
    if (!frames_->take(display_, startsWith(mimeType_, "audio/"))) return false;
    artwork_ = false;
    return true;
}

void FilePlayback::clearFrames() {
    if (panel_) panel_->dropCastSurface();
    controlSessionId_.clear();
    display_ = QImage();
    artwork_ = false;
    frames_->clear();
}

PlayerPanel* FilePlayback::currentPanel() const { return panel_.data(); }

QWidget* FilePlayback::panel() {
    if (PlayerPanel* old = panel_.data(); old && old->displayMode() != PlayerPanel::Normal)
        old->resetView();
    auto* made = new PlayerPanel(*this, host_.hostWidget());
    // Panels deleted with their pages leave null entries; drop them here.
    std::erase_if(panels_, [](const QPointer<PlayerPanel>& p) { return p.isNull(); });
    panels_.emplace_back(made);
    panel_ = made;
    refreshPanel();
    return made;
}

void FilePlayback::clearPlayer() {
    clearFrames();
    dismissed_ = true;
    hasMedia_ = false;
    if (panel_) {
        panel_->resetView();
        panel_->hide();
    }
    emit queueChanged();
}

void FilePlayback::handle(const std::string& type, const Json& data) {
    if (type == "cast.changed") {
        followCast(data);
    } else if (type == "dlna.changed" || type == "airplay.changed") {
        followRenderer(type, data);
    } else if (type == "transport.disconnected") {
        disconnected(data);
    } else if (type == "playback.changed") {
        playbackChanged(data);
    }
    // "control.completed" answers commands only the sending role sends.
}

std::string FilePlayback::statusSessionId() {
    velvane::desktop::Application* facade = host_.application();
    if (!facade) return {};
    const Json status = facade->status();
    const auto found = status.find("sessionId");
    if (found == status.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

void FilePlayback::followCast(const Json& data) {
    const std::string state = optionalString(data, "state");
    const bool airplay = optionalString(data, "mode") == "airplay";
    const bool audioOnly = optionalBool(data, "audioOnly");
    bool audio = audioOnly;
    if (airplay && !audioOnly && optionalNumber<std::uint64_t>(data, "frames", 0) == 0 &&
        optionalString(data, "audioState") == "playing")
        audio = true;
    const std::string streamId = optionalString(data, "streamId");

    const auto failure = [&] {
        if (!audioOnly || state != "error") return;
        QString text = localized("audio_forward_failed");
        std::string detail = optionalString(data, "audioError");
        if (detail.empty()) detail = optionalString(data, "error");
        if (!detail.empty()) text += QLatin1Char('\n') + peerText(detail);
        host_.showToast(text);
    };

    if (streamId.empty()) {
        if (sessionKey_ == "live") resetSession();
        failure();
        return;
    }
    const bool same = sessionKey_ == "live" && playId_ == streamId;
    if (state == "connecting" || state == "receiving") {
        if (!same) controlSessionId_ = airplay ? std::string() : statusSessionId();
    } else if (airplay && audio) {
        if (!same) controlSessionId_.clear();
    } else {
        if (sessionKey_ == "live") resetSession();
        failure();
        return;
    }

    liveInfo_.width = optionalNumber<std::int32_t>(data, "width", 0);
    liveInfo_.height = optionalNumber<std::int32_t>(data, "height", 0);
    liveInfo_.fps = optionalNumber<double>(data, "decodedFps", 0.0);
    const auto codec = optionalNumber<std::int64_t>(data, "codec", 0);
    liveInfo_.videoFormat = codec == 2 ? "hevc" : codec == 1 ? "h264" : "";

    QString title;
    if (airplay)
        title = QStringLiteral("AirPlay");
    else
        title = localized(audio ? "audio_forward" : "vlp_cast_start");
    showSession("live", streamId, state == "connecting" ? "loading" : "playing",
                audio ? "audio/live" : "video/live", title, 0, 0, 1.0);
    failure();
}

void FilePlayback::followRenderer(const std::string& type, const Json& data) {
    const bool isAirplay = type == "airplay.changed";
    const std::string kind = isAirplay ? "airplay" : "dlna";
    const std::string state = optionalString(data, "state");
    if (state == "error")
        host_.showToast(localized(isAirplay ? "airplay_play_failed" : "media_failed"));
    if (state != "loading" && state != "playing" && state != "paused") {
        if (sessionKey_ == kind) resetSession();
        return;
    }
    if (isAirplay && optionalString(data, "kind") != "media") {
        if (sessionKey_ == "airplay") resetSession();
        return;
    }
    const std::string id = kind + "-" + std::to_string(requiredUnsigned(data, "generation"));
    const velvane::PlayerStatus status = player_->status();
    if (status.playId != id) return;  // the player plays something else
    const std::string mime = optionalString(data, "mimeType");
    QString title;
    if (isAirplay) {
        title = QStringLiteral("AirPlay");
    } else {
        title = dlnaTitle(peerText(optionalString(data, "title")),
                          QString::fromStdString(optionalString(data, "url")),
                          QString::fromStdString(mime));
    }
    const std::int64_t position = requiredInteger(data, "positionMs");
    const std::int64_t duration = requiredInteger(data, "durationMs");
    controlSessionId_.clear();
    showSession(kind, id, state, mime, title, position, duration, status.volume);
}

void FilePlayback::showSession(const std::string& key, const std::string& id,
                               const std::string& state, const std::string& mimeType,
                               const QString& title, std::int64_t positionMs,
                               std::int64_t durationMs, double volume) {
    const bool changes = key != sessionKey_ || id != playId_;
    const bool present = mimeType == "video/live" && (changes || mimeType_ != "video/live");
    sessionKey_ = key;
    playId_ = id;
    state_ = state;
    mimeType_ = mimeType;
    title_ = displayText(title);
    details_.clear();
    positionMs_ = positionMs;
    durationMs_ = durationMs;
    volume_ = volume;
    imageDurationMs_ = 0;
    if (changes) {
        dismissed_ = false;
        host_.hideTransferList();
        refreshPanel();
        applyFullscreenSetting();
    } else {
        refreshPanel();
    }
    if (present) frames_->notify_cast_frame();
}

void FilePlayback::resetSession() {
    if (hasMedia_ && sessionKey_ != "live" && !playId_.empty()) {
        if (display_.isNull() || !panel_ || !panel_->isVisible()) takeFrame();
    }
    sessionKey_.clear();
    playId_.clear();
    state_ = "stopped";
    refreshPanel();
    emit queueChanged();
}

void FilePlayback::disconnected(const Json& data) {
    const std::string sid = optionalString(data, "sessionId");
    if (sid.empty()) return;
    const bool matchesKey = sid == sessionKey_;
    const bool matchesControl = sid == controlSessionId_;
    if (matchesKey) {
        resetSession();
        if (!matchesControl) return;
    } else if (sessionKey_ == "live") {
        if (!matchesControl) return;
        resetSession();
    } else if (!matchesControl) {
        return;
    }
    title_.clear();
    details_.clear();
    mimeType_.clear();
    positionMs_ = 0;
    durationMs_ = 0;
    clearFrames();
    liveInfo_ = velvane::MediaInfo{};
    refreshPanel();
}

void FilePlayback::playbackChanged(const Json& data) {
    // Everything is read before anything is stored, so a mistyped field
    // leaves the front as it was.
    const std::string playId = data.at("playId").get<std::string>();
    const std::string state = data.at("state").get<std::string>();
    const bool isNew = playId != playId_;
    if (isNew && state == "stopped") return;
    const std::string sessionId = data.at("sessionId").get<std::string>();
    const double volume = data.at("volume").get<double>();
    const QString name = peerText(optionalString(data, "name"));
    const QString details = peerText(optionalString(data, "details"));
    const std::string mime = optionalString(data, "mimeType");
    const std::int64_t position = requiredInteger(data, "positionMs");
    const std::int64_t duration = requiredInteger(data, "durationMs");
    if (isNew) {
        dismissed_ = false;
        host_.hideTransferList();
    }
    playId_ = playId;
    sessionKey_ = sessionId;
    controlSessionId_ = sessionId;
    state_ = state;
    volume_ = volume;
    title_ = name;
    details_ = details;
    mimeType_ = mime;
    positionMs_ = position;
    durationMs_ = duration;
    if (state == "ended") {
        resetSession();
    } else if (state == "stopped") {
        refreshPanel();
    } else if (state == "error") {
        host_.showToast(localized("media_failed"));
        resetSession();
    } else {
        refreshPanel();
        if (isNew) applyFullscreenSetting();
    }
}

void FilePlayback::control(const std::string& command, Json args) {
    host_.guarded([&] {
        if (playId_.empty() || state_ == "ended" || state_ == "stopped") return;
        if (command == "SET_AUDIO_TRACK") {
            const Json& track = args.at("trackId");
            std::optional<std::string> trackId;
            if (!track.is_null()) trackId = track.get<std::string>();
            const std::string mediaId = args.at("mediaId").get<std::string>();
            if (mediaId != player_->status().mediaId || !player_->select_audio_track(trackId))
                host_.showToast(localized("audio_track_failed"));
            return;
        }
        if (command == "SET_VOLUME") {
            player_->set_volume(args.at("volume").get<double>());
        } else if (command == "STOP") {
            player_->stop();
        } else if (command == "PLAY") {
            player_->play();
        } else if (command == "PAUSE") {
            player_->pause();
        } else if (command == "SEEK") {
            player_->seek(requiredUnsigned(args, "positionMs"));
            player_->play();
        }
    });
}

void FilePlayback::refreshPanel() {
    PlayerPanel* panel = panel_.data();
    if (!panel) return;
    if (dismissed_) {
        panel->hide();
        return;
    }
    if (!playId_.empty()) {
        hasMedia_ = true;
        if (startsWith(mimeType_, "audio/")) artwork_ = true;
    }
    const bool wasHidden = panel->isHidden();
    panel->setVisible(hasMedia_);
    if (wasHidden && hasMedia_) {
        QTimer::singleShot(0, panel, [panel] {
            for (QWidget* up = panel->parentWidget(); up; up = up->parentWidget()) {
                if (auto* area = qobject_cast<QScrollArea*>(up)) {
                    area->ensureWidgetVisible(panel, 0, 4);
                    break;
                }
            }
        });
    }
    if (hasMedia_) panel->refreshState();
}

void FilePlayback::applyFullscreenSetting() {
    if (QWidget* window = host_.hostWidget()) {
        const auto buttons = window->findChildren<QPushButton*>(QStringLiteral("tab_receive"));
        if (!buttons.isEmpty()) buttons.first()->click();
    }
    if (readBool(host_.settings(), QString::fromLatin1(settings::playbackFullscreen),
                 settings::defaultPlaybackFullscreen) &&
        panel_)
        panel_->setFullScreen(true);
}

}  // namespace vlui
