/*
 * Keeps the front's picture of what is playing and drives the player panel from it. handle routes
 * events by type and role to a follower, which checks that they concern the shown session, stores
 * the new state and calls refreshPanel; control carries the user's commands the other way.
 * sessionKey_ names the owner ("live", "airplay", "dlna" or a session id) and playId_ the item,
 * and late events are told by comparing them. When sending, playQueueItem casts a local file, the
 * receiver's reports steer a local preview, and an ended item leads on to the next in the queue.
 */
#include "playback_ui/file_playback.hpp"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/media_types.hpp"
#include "facade/application.hpp"
#include "files/file_exchange.hpp"
#include "playback_ui/playback_host.hpp"
#include "playback_ui/player_panel.hpp"
#include "player/frames/playback_frames.hpp"
#include "ui/capture_indicator.hpp"
#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"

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
    // An explicit null is a value of another type, so it throws instead of giving the fallback.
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
    // For an integer T, 29.97 reads as 29, while 3000000000 asked for as a 32-bit signed value
    // gives the fallback.
    if constexpr (std::is_integral_v<T>) {
        // Out-of-range values read as the fallback: a float-to-integer
        // conversion beyond the range would be undefined.
        using Limits = std::numeric_limits<T>;
        if (found->is_number_float()) {
            const double value = found->get<double>();
            // Written as a negated range so that NaN, which fails every comparison, also gives the
            // fallback. The upper bound is exclusive because the largest 64-bit integer rounds up
            // to a power of two as a double, which no longer fits.
            if (!(value >= static_cast<double>(Limits::min()) &&
                  value < static_cast<double>(Limits::max())))
                return fallback;
            return static_cast<T>(value);
        }
        // The library keeps unsigned and signed integers apart, and a positive number can arrive
        // as either, so both branches check the upper limit.
        if (found->is_number_unsigned()) {
            const auto value = found->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(Limits::max())) return fallback;
            return static_cast<T>(value);
        }
        const auto value = found->get<std::int64_t>();
        // The sign is tested before the cast to unsigned, which would turn a negative number into
        // a huge one. With an unsigned T, -1 gives the fallback.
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
    // Unsigned values are handled first because is_number_integer is true for them as well, and
    // reading a large one as signed would wrap to a negative number. A float such as 5.0 is
    // refused.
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
    // A non-negative number stored as signed is accepted too, as happens when the JSON is built
    // from a plain int and not parsed from text.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0) throw std::invalid_argument(std::string("Negative integer: ") + key);
        return static_cast<std::uint64_t>(number);
    }
    throw std::invalid_argument(std::string("Expected integer: ") + key);
}

// rfind with position 0 can match only at the start, so the rest of the text is not searched.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

QString peerText(const std::string& text) { return displayText(QString::fromStdString(text)); }

// A transport stream: five packets in a row that begin with the sync byte
// and carry an adaptation field or a payload.
bool transportStream(const QByteArray& bytes) {
    constexpr int kPackets = 5;
    // Each packet size is tried on its own. For 204 the fifth packet starts at 816, so at least
    // 820 bytes are needed before that size can match.
    for (const int size : {188, 192, 204}) {
        const int offset = size == 192 ? 4 : 0;  // 192-byte packets lead with a time code
        bool all = true;
        for (int k = 0; k < kPackets && all; ++k) {
            const qsizetype at = static_cast<qsizetype>(k) * size + offset;
            // The bounds test comes first and covers the fourth byte too, so a short file fails
            // the test instead of being read past its end.
            all = at + 3 < bytes.size() && static_cast<unsigned char>(bytes[at]) == 0x47 &&
                  (static_cast<unsigned char>(bytes[at + 3]) & 0x30) != 0;
        }
        if (all) return true;
    }
    return false;
}

// A steady clock, so that a change of the wall time cannot stretch or cut the settling time of a
// preview seek. Only differences between two values mean anything.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The preview follows the receiver when they are this far apart.
constexpr std::int64_t kPreviewDriftMs = 1200;
// Positions beyond this (about 285 years) are taken as this.
constexpr std::int64_t kMaxPreviewPositionMs = std::int64_t{1} << 53;
// A re-sync seek of the preview counts as still under way for this long.
constexpr std::int64_t kPreviewSeekSettleMs = 1500;

// The first bytes of a regular file, or nothing. A FIFO, a device or a socket
// under a media name would block the interface's thread in open or read (a
// FIFO until a writer comes), so the file is opened without blocking and
// only a regular one is read.
std::optional<QByteArray> regularFileHead(const QString& path, qsizetype limit) {
#if defined(_WIN32)
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.read(limit);
#else
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // The type is asked of the open descriptor and not of the path, so the file that was checked
    // is the one that is read, even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray head(limit, Qt::Uninitialized);
    qsizetype have = 0;
    // One read may return less than asked for, so it repeats until the limit or the end of the
    // file. An interrupted read is retried; another error ends the loop and keeps what has
    // arrived.
    while (have < limit) {
        const ssize_t got = ::read(fd, head.data() + have, static_cast<std::size_t>(limit - have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += got;
    }
    ::close(fd);
    // The buffer was allocated uninitialized; cutting it to the bytes read keeps the rest from
    // being taken for file content.
    head.truncate(have);
    return head;
#endif
}

bool numeric(const QString& text) {
    // A whole number with an optional minus sign: "12" and "-7" match, "12a" and an empty text do
    // not.
    static const QRegularExpression pattern(QStringLiteral("^-?[0-9]+$"));
    return pattern.match(text).hasMatch();
}

}  // namespace

bool knownMediaSuffix(const QString& suffix) {
    // Accepted in addition to the table: a playlist suffix counts as known here although it names
    // no single media format.
    if (suffix.compare(QLatin1StringView("m3u8"), Qt::CaseInsensitive) == 0) return true;
    for (const char* extension : kMediaExtensions) {
        if (suffix.compare(QLatin1StringView(extension), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QString localMediaMimeType(const QString& path) {
    const QFileInfo info(path);
    const QString suffix = info.suffix().toLower();
    // Without a suffix the table has nothing to look up, so Qt's database decides. A suffix the
    // table does not hold gives an empty type instead.
    if (suffix.isEmpty()) return QMimeDatabase().mimeTypeForFile(path).name();
    std::string_view type;
    const std::string lower = suffix.toStdString();
    for (const auto& [extension, mime] : velvane::kMediaTypes) {
        if (extension == lower) {
            type = mime;
            break;
        }
    }
    if (type.empty()) return {};
    // The table's answer is final for every type but this one, which is checked against the file's
    // content, since the suffix alone does not settle it.
    if (type != "video/mp2t") return QString::fromLatin1(type.data(), type.size());
    // 1020 bytes are five packets of 204, the largest size transportStream tries.
    const std::optional<QByteArray> read = regularFileHead(path, 1020);
    if (!read) return {};
    const QByteArray& head = *read;
    if (transportStream(head)) return QStringLiteral("video/mp2t");
    return QMimeDatabase().mimeTypeForData(head).name();
}

// Prefers a title that says something, then the file name in the URL, then a generic name.
// "Holiday" with a URL ending in "x1.mp4" becomes "Holiday.mp4", and "Holiday.mkv" stays. The
// title "12345" with "Trip.mp4" gives "Trip.mp4", but with "987.mp4" both are bare numbers and the
// generic name is used.
QString dlnaTitle(const QString& title, const QString& url, const QString& mimeType) {
    const QString t = title.trimmed();
    const QString name = QUrl(url).fileName(QUrl::FullyDecoded);
    const QFileInfo info(name);
    const QString base = info.completeBaseName().trimmed();
    const QString suffix = info.suffix();
    const bool urlKnown = !suffix.isEmpty() && knownMediaSuffix(suffix);
    if (!t.isEmpty() && !numeric(t)) {
        // A title that already ends in a media suffix is kept, so it does not end up with two.
        const QString own = QFileInfo(t).suffix();
        if (!own.isEmpty() && knownMediaSuffix(own)) return t;
        if (urlKnown) return t + QLatin1Char('.') + suffix;
        return t;
    }
    if (urlKnown && !base.isEmpty() && !numeric(base)) return name;
    if (mimeType.startsWith(QLatin1StringView("image/"))) return localized("dlna_image_name");
    if (mimeType.startsWith(QLatin1StringView("audio/"))) return localized("dlna_audio_name");
    // Also the answer for an empty or unknown MIME type.
    return localized("dlna_video_name");
}

FilePlayback::FilePlayback(PlaybackHost& host, PlayerFactory factory)
    : QObject(nullptr), host_(host), frames_(std::make_shared<PlaybackFrames>()) {
    // The sink is built on frames_, which the initializer list has already created; the player
    // delivers its pictures there and takeFrame collects them.
    velvane::FrameSink sink = make_frame_sink(frames_);
    player_ = factory ? factory(std::move(sink), host_.sendingRole())
                      : velvane::make_mpv_player(std::move(sink), host_.sendingRole());
    if (!player_) throw std::runtime_error("Cannot create the media player");
}

FilePlayback::~FilePlayback() {
    // Each panel holds a reference to this object but is parented to the host's widget, so it
    // could outlive the front if it were not deleted here. Pointers to panels already gone are
    // null, and deleting null does nothing.
    for (const QPointer<PlayerPanel>& made : panels_) delete made.data();
    indicator_.reset();
}

std::function<void()> FilePlayback::cast_frame_notification() const {
    return make_cast_frame_notification(frames_);
}

bool FilePlayback::takeFrame() {
    // The audio flag comes from the current MIME type, so callers must take the frame before that
    // type is cleared or replaced. A frame that was taken replaces the artwork.
    if (!frames_->take(display_, startsWith(mimeType_, "audio/"))) return false;
    artwork_ = false;
    return true;
}

void FilePlayback::clearFrames() {
    if (panel_) panel_->dropCastSurface();
    // A disconnect that names this session no longer matches through controlSessionId_ afterwards.
    controlSessionId_.clear();
    display_ = QImage();
    artwork_ = false;
    frames_->clear();
}

PlayerPanel* FilePlayback::currentPanel() const { return panel_.data(); }

QWidget* FilePlayback::panel() {
    // Only the newest panel is driven from here on, so one that is enlarged goes back to its
    // normal view before it loses that role.
    if (PlayerPanel* old = panel_.data(); old && old->displayMode() != PlayerPanel::Normal)
        old->resetView();
    auto* made = new PlayerPanel(*this, host_.hostWidget());
    // Panels deleted with their pages leave null entries; drop them here.
    std::erase_if(panels_, [](const QPointer<PlayerPanel>& p) { return p.isNull(); });
    panels_.emplace_back(made);
    panel_ = made;
    // Brings the new panel up to date at once; otherwise it would stay blank until the next event.
    refreshPanel();
    return made;
}

void FilePlayback::clearPlayer() {
    clearFrames();
    // While this is set, refreshPanel keeps the panel hidden. A new item clears it again, so later
    // reports about the same one do not bring the panel back.
    dismissed_ = true;
    hasMedia_ = false;
    if (panel_) {
        panel_->resetView();
        panel_->hide();
    }
    emit queueChanged();
}

void FilePlayback::handle(const std::string& type, const Json& data) {
    // The role picks between two followers for cast and playback events: the sending side tracks
    // what it sends, the receiving side what it shows. Unknown types are ignored.
    const bool sending = host_.sendingRole();
    if (type == "cast.changed") {
        if (sending)
            followSentCast(data);
        else
            followCast(data);
    } else if (type == "dlna.changed" || type == "airplay.changed") {
        followRenderer(type, data);
    } else if (type == "transport.disconnected") {
        disconnected(data);
    } else if (type == "playback.changed") {
        if (sending)
            sentPlaybackChanged(data);
        else
            playbackChanged(data);
    } else if (type == "control.completed" && sending) {
        // Only the sending role sends commands whose answers these are.
        controlCompleted(data);
    }
}

// Gives an empty text when there is no facade, no session or an id that is not text, where
// facade() would throw.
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
    // An AirPlay session whose sound plays before any picture was counted is shown as audio. Once
    // frames arrive, a later event with a count above zero turns it into video.
    if (airplay && !audioOnly && optionalNumber<std::uint64_t>(data, "frames", 0) == 0 &&
        optionalString(data, "audioState") == "playing")
        audio = true;
    const std::string streamId = optionalString(data, "streamId");

    // Called on each way out of this method, after the session was reset or shown, so the message
    // appears however the event ends. It is silent unless forwarded audio failed.
    const auto failure = [&] {
        if (!audioOnly || state != "error") return;
        QString text = localized("audio_forward_failed");
        std::string detail = optionalString(data, "audioError");
        if (detail.empty()) detail = optionalString(data, "error");
        if (!detail.empty()) text += QLatin1Char('\n') + peerText(detail);
        host_.showToast(text);
    };

    if (streamId.empty()) {
        // The front is reset only when a live session owns it; a file or renderer that took over
        // meanwhile is left alone.
        if (sessionKey_ == "live") resetSession();
        failure();
        return;
    }
    const bool same = sessionKey_ == "live" && playId_ == streamId;
    if (state == "connecting" || state == "receiving") {
        // Looked up once per stream and not on every event. It ties the stream to its session so
        // that disconnected can end it; AirPlay has no such session here.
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
    // A live stream has no position or duration, so both are zero and the volume is shown as full.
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
    // An error is none of these states, so after its message it also ends the session here. The
    // session is reset only if this renderer owns the front.
    if (state != "loading" && state != "playing" && state != "paused") {
        if (sessionKey_ == kind) resetSession();
        return;
    }
    if (isAirplay && optionalString(data, "kind") != "media") {
        if (sessionKey_ == "airplay") resetSession();
        return;
    }
    // The generation makes the id unique per item, for example "dlna-7". If the player reports
    // another id, the event is about something it no longer plays and is dropped.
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
    // The two required numbers are read before showSession stores anything, so a missing or
    // mistyped one throws and leaves the front unchanged.
    const std::int64_t position = requiredInteger(data, "positionMs");
    const std::int64_t duration = requiredInteger(data, "durationMs");
    controlSessionId_.clear();
    showSession(kind, id, state, mime, title, position, duration, status.volume);
}

void FilePlayback::showSession(const std::string& key, const std::string& id,
                               const std::string& state, const std::string& mimeType,
                               const QString& title, std::int64_t positionMs,
                               std::int64_t durationMs, double volume) {
    // Both flags compare with the old fields, so they must be worked out before the assignments
    // below. present is also true when the same live stream turns from audio into video.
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
    // Only a new item undoes a dismissal and applies the fullscreen setting. Repeated events for
    // the same item just refresh, so the user's closing the panel or leaving fullscreen is
    // respected.
    if (changes) {
        dismissed_ = false;
        host_.hideTransferList();
        refreshPanel();
        applyFullscreenSetting();
    } else {
        refreshPanel();
    }
    // Sent after the refresh, so the panel has already been made visible for the new stream when
    // the frame is announced.
    if (present) frames_->notify_cast_frame();
}

// Ends the session but keeps title, MIME type and picture, so the panel goes on showing the last
// item; clearPlayer or disconnected removes those.
void FilePlayback::resetSession() {
    if (hasMedia_ && sessionKey_ != "live" && !playId_.empty()) {
        // If the panel has not been drawing, a waiting frame is collected now, so that there is a
        // picture left to show.
        if (display_.isNull() || !panel_ || !panel_->isVisible()) takeFrame();
    }
    // Stops the player only when it was playing the sender's preview. When receiving,
    // previewLoaded_ is false and the player is left as it is.
    if (previewLoaded_) player_->stop();
    pendingPlayId_.clear();
    previewLoaded_ = false;
    previewSeekTarget_ = -1;
    queue_.clear();
    remaining_.clear();
    sessionKey_.clear();
    pendingRequestId_.clear();
    playId_.clear();
    state_ = "stopped";
    refreshPanel();
    emit queueChanged();
}

void FilePlayback::disconnected(const Json& data) {
    dropIndicator();
    const std::string sid = optionalString(data, "sessionId");
    if (sid.empty()) return;
    // Both comparisons are made before resetSession empties sessionKey_. After an item has ended
    // only controlSessionId_ may still match, and that is enough to clear what it left on the
    // panel.
    const bool matchesKey = sid == sessionKey_;
    const bool matchesControl = sid == controlSessionId_;
    if (matchesKey) {
        resetSession();
        if (!matchesControl) return;
    } else if (sessionKey_ == "live") {
        // A live stream carries "live" as its key, so its link to the lost session is found
        // through controlSessionId_. Without a match the stream belongs elsewhere and goes on.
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
    if (host_.sendingRole()) {
        // The sending side hides its panel entirely, while the receiving side below drops the
        // picture and refreshes the panel.
        clearPlayer();
        return;
    }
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
    // A late "stopped" from an item already replaced must not take the front away from the current
    // one.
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
    // Playback from the peer uses its session id for both fields, so one disconnect matches both
    // and clears everything.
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
        // The fields stored just above survive the reset, so the panel keeps the ended item's
        // title and position.
        resetSession();
    } else if (state == "stopped") {
        // The ids stay, so further reports of the stopped item are not taken for a new one.
        refreshPanel();
    } else if (state == "error") {
        host_.showToast(localized("media_failed"));
        resetSession();
    } else {
        refreshPanel();
        // Only the first report of an item goes fullscreen; later ones would pull the user back in
        // about four times a second.
        if (isNew) applyFullscreenSetting();
    }
}

void FilePlayback::control(const std::string& command, Json args) {
    host_.guarded([&] {
        if (playId_.empty()) return;
        const bool sending = host_.sendingRole();
        if (state_ == "ended" || state_ == "stopped") {
            // A finished item takes no command but PLAY on the sending side, which casts the same
            // queue entry again.
            if (sending && command == "PLAY") replay(queueIndex_);
            return;
        }
        if (command == "SET_AUDIO_TRACK") {
            const Json& track = args.at("trackId");
            std::optional<std::string> trackId;
            if (!track.is_null()) trackId = track.get<std::string>();
            const std::string mediaId = args.at("mediaId").get<std::string>();
            // In the sending role the preview switches first, and only a
            // switch it made goes on to the receiver.
            if (mediaId != player_->status().mediaId || !player_->select_audio_track(trackId)) {
                host_.showToast(localized("audio_track_failed"));
                return;
            }
            if (sending) facade().control(command, args);
            return;
        }
        if (sending) {
            facade().control(command, args);
            // Seeking also resumes: a jump made while paused goes on playing, here on the receiver
            // and in the other role on the local player.
            if (command == "SEEK") facade().control("PLAY", Json::object());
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
    // hasMedia_ is not taken back when the id is empty, which keeps the panel visible after a
    // session has ended. clearPlayer is what resets it.
    if (!playId_.empty()) {
        hasMedia_ = true;
        if (startsWith(mimeType_, "audio/")) artwork_ = true;
    }
    // Read before setVisible changes it, so that scrolling happens only when the panel appears and
    // not on every refresh.
    const bool wasHidden = panel->isHidden();
    panel->setVisible(hasMedia_);
    if (wasHidden && hasMedia_) {
        // Waits for the event loop, so the layout can first give the newly shown panel its place.
        // With the panel as context, the call is dropped if the panel is deleted before then.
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
        // Switches to the receiving page first, since the panel may sit on a page that is not in
        // front. A window without that button is left as it is.
        const auto buttons = window->findChildren<QPushButton*>(QStringLiteral("tab_receive"));
        if (!buttons.isEmpty()) buttons.first()->click();
    }
    if (readBool(host_.settings(), QString::fromLatin1(settings::playbackFullscreen),
                 settings::defaultPlaybackFullscreen) &&
        panel_)
        panel_->setFullScreen(true);
}

}  // namespace vlui

// ------------------------------------------------------------ sending role

namespace vlui {

// For paths that cannot go on without a facade: it throws instead of returning null, and the
// caller's remaining steps do not run.
velvane::desktop::Application& FilePlayback::facade() {
    velvane::desktop::Application* app = host_.application();
    if (!app) throw std::logic_error("The playback front has no facade");
    return *app;
}

// Replaces Qt's global generator for the shuffle. The source should use the full 32-bit range,
// because advanceQueue scales its draw from that.
void FilePlayback::setRandomSource(RandomSource source) { random_ = std::move(source); }

void FilePlayback::dropIndicator() {
    indicator_.reset();
    // Cleared together with the indicator; otherwise the next cast of the same target would look
    // unchanged and get no indicator.
    indicatorTarget_.clear();
}

void FilePlayback::followSentCast(const Json& data) {
    const std::string state = optionalString(data, "state");
    const bool audioOnly = optionalBool(data, "audioOnly");
    const bool running = state == "listening" || state == "negotiating" || state == "sending";
    // Both flags come from the same audioOnly value, so an event can leave at most one of them
    // true: starting one kind marks the other as not running.
    const bool screen = !audioOnly && running;
    const bool audio = audioOnly && running;

    const std::string backend = optionalString(data, "captureBackend");
    QString target;
    if (screen && (backend == "wgc" || backend == "dxgi" || backend == "gdi"))
        target = QString::fromStdString(optionalString(data, "targetId"));
    // Status events repeat, so the indicator is rebuilt only when its target changes. An empty
    // target, as when the cast stops or another backend captures, just removes it.
    if (target != indicatorTarget_) {
        indicatorTarget_ = target;
        indicator_.reset();
        if (!target.isEmpty())
            indicator_ = std::make_unique<CaptureIndicator>(host_.settings(), target);
    }

    // The signal is emitted on a change only, and the field is stored first so that a slot reading
    // it sees the new value.
    if (screen != screenCast_) {
        screenCast_ = screen;
        emit screenCastChanged(screen);
    }
    if (!audioOnly && state == "error") {
        QString text = localized("screen_cast_failed");
        const std::string detail = optionalString(data, "error");
        if (!detail.empty()) text += QLatin1Char('\n') + peerText(detail);
        host_.showToast(text);
    }
    if (audioOnly && state == "error") {
        QString text = localized("audio_forward_failed");
        // The specific audio error is preferred, with the general one as a fallback.
        std::string detail = optionalString(data, "audioError");
        if (detail.empty()) detail = optionalString(data, "error");
        if (!detail.empty()) text += QLatin1Char('\n') + peerText(detail);
        host_.showToast(text);
    }
    if (audio != audioForward_) {
        audioForward_ = audio;
        emit audioForwardChanged(audio);
    }
}

void FilePlayback::controlCompleted(const Json& data) {
    const std::string requestId = data.at("requestId").get<std::string>();
    const std::string command = data.at("command").get<std::string>();
    const bool accepted = data.at("accepted").get<bool>();
    const std::string reason = optionalString(data, "reason");

    // A refused audio forward is left to the block below, which can add the reason; without the id
    // test the user would get two messages for one refusal.
    if (command == "CAST_START" && requestId != audioForwardRequestId_ && !accepted)
        host_.showToast(localized("control_rejected"));
    if (!audioForwardRequestId_.empty() && requestId == audioForwardRequestId_) {
        if (!accepted) {
            host_.showToast(reason.empty() ? localized("control_rejected")
                                           : localized("audio_forward_failed") +
                                                 QLatin1Char('\n') + peerText(reason));
        }
        // Either answer settles the request, so the id is forgotten and a repeated answer is not
        // reported again.
        audioForwardRequestId_.clear();
    }
    if (!pendingRequestId_.empty() && requestId == pendingRequestId_ && !accepted) {
        // This also clears pendingRequestId_, so a second refusal with the same id has no effect.
        // An accepted request needs nothing here, because the receiver's reports carry on from
        // there.
        resetSession();
        host_.showToast(
            localized(command == "OPEN_STREAM" ? "stream_send_failed" : "control_rejected"));
    }
}

void FilePlayback::sentPlaybackChanged(const Json& data) {
    const std::string playId = data.at("playId").get<std::string>();
    const std::string sessionId = data.at("sessionId").get<std::string>();
    const std::string state = data.at("state").get<std::string>();
    // A stream started by streamOpened is known only by its pending id. Its reports do not touch
    // the panel or the preview; just an error is shown.
    if (!pendingPlayId_.empty() && playId == pendingPlayId_ && sessionId == sessionKey_) {
        if (state == "error") host_.showToast(localized("media_failed"));
        return;
    }
    // Drops reports about an earlier item or another session. Once an item has ended, its further
    // reports are ignored too, so one end cannot advance the queue twice.
    if (state_ == "ended" || playId != playId_ || sessionId != sessionKey_) return;
    // Everything is read before anything is stored.
    const double volume = data.at("volume").get<double>();
    const std::int64_t position = requiredInteger(data, "positionMs");
    const std::int64_t duration = requiredInteger(data, "durationMs");
    const std::string mediaId = optionalString(data, "mediaId");
    // Title, details and MIME type stay those of the local file.
    state_ = state;
    volume_ = volume;
    positionMs_ = position;
    durationMs_ = duration;
    controlSessionId_ = sessionId;

    if (state == "ended") {
        // state_ already reads "ended" here and remains so if nothing follows, which is what lets
        // PLAY start the item again.
        advanceQueue();
    } else if (state == "stopped") {
        stopPreview();
        refreshPanel();
    } else if (state == "error") {
        host_.showToast(localized("media_failed"));
        resetSession();
    } else {
        // A receiver that is still loading gives no position worth following, so the preview waits
        // for one of these two states.
        if (state == "playing" || state == "paused") followPreview(mediaId, state, position);
        refreshPanel();
    }
}

void FilePlayback::stopPreview() {
    if (previewLoaded_) player_->stop();
    previewLoaded_ = false;
    // -1 means that no re-sync seek is under way; zero would be a real position.
    previewSeekTarget_ = -1;
}

void FilePlayback::followPreview(const std::string& mediaId, const std::string& state,
                                 std::int64_t positionMs) {
    if (!previewLoaded_) {
        // A stream has no local file to preview.
        if (queueIndex_ < 0 || queueIndex_ >= queue_.size()) return;
        // Loaded on the first usable report, so the preview does not start before the receiver
        // does. It shares the cast's play id and reads the file straight from the local path.
        velvane::MediaRequest request;
        request.mediaId = mediaId;
        request.playId = playId_;
        request.mimeType = mimeType_;
        request.imageDurationMs = imageDurationMs_;
        request.localPath = QFile::encodeName(queue_[queueIndex_]).toStdString();
        player_->load(request);
        previewLoaded_ = true;
        previewSeekTarget_ = -1;
    }
    const velvane::PlayerStatus local = player_->status();
    // A preview that is still loading cannot be compared yet. The next report brings it into line.
    if (local.state != "playing" && local.state != "paused") return;
    // The receiver's position is a peer's number: kept far from the limits
    // of the arithmetic below.
    positionMs = std::clamp<std::int64_t>(positionMs, 0, kMaxPreviewPositionMs);
    const auto localMs = static_cast<std::int64_t>(local.positionMs);
    // With the preview at 10000, a report of 11000 is tolerated and one of 11500 leads to a seek.
    if (std::llabs(localMs - positionMs) > kPreviewDriftMs) {
        // While the preview is still on its way to the last re-sync target
        // its position lags; a report that agrees with that target is no
        // reason to seek again (a seek restarted on every report would never
        // settle).
        const std::int64_t now = steadyMs();
        bool underWay = false;
        if (previewSeekTarget_ >= 0 && now - previewSeekAtMs_ < kPreviewSeekSettleMs) {
            // A playing target moves on with time. For a seek to 60000 made 400 ms ago, 60400 is
            // expected; a report of 60900 is 500 away, so the seek is left to finish.
            const std::int64_t expected =
                previewSeekTarget_ + (state == "playing" ? now - previewSeekAtMs_ : 0);
            underWay = std::llabs(expected - positionMs) <= kPreviewDriftMs;
        }
        if (!underWay) {
            player_->seek(static_cast<std::uint64_t>(positionMs));
            previewSeekTarget_ = positionMs;
            previewSeekAtMs_ = now;
        }
    }
    // Done after the seek, and based on the status read before it, so the two sides agree on
    // playing or paused even when their positions already matched.
    if (state == "paused" && local.state == "playing") player_->pause();
    if (state == "playing" && local.state == "paused") player_->play();
}

void FilePlayback::advanceQueue() {
    const QString mode =
        readText(host_.settings(), QString::fromLatin1(settings::playbackMode),
                 QString::fromLatin1(settings::defaultPlaybackMode));
    const int length = static_cast<int>(queue_.size());
    // The plain order: after the last item this equals the length, which means the queue is
    // finished.
    int next = queueIndex_ + 1;
    if (mode == QLatin1StringView("loop")) {
        // After index 2 of 3 this gives 0. An empty queue is kept out of the modulo, which would
        // divide by zero.
        next = length > 0 ? (queueIndex_ + 1) % length : length;
    } else if (mode == QLatin1StringView("repeat")) {
        next = queueIndex_;
    } else if (mode == QLatin1StringView("shuffle")) {
        // Only indices of the current queue can be picked.
        remaining_.removeIf([length](int index) { return index < 0 || index >= length; });
        if (remaining_.isEmpty()) {
            // Every index has had its turn, so the shuffle ends like a finished queue and does not
            // begin another round.
            next = length;
        } else {
            const std::uint32_t draw = random_ ? random_() : QRandomGenerator::global()->generate();
            // Scales the 32-bit draw to an index below the size without a modulo. With four left,
            // a draw of 2147483648, half the range, picks 2. The 64-bit product keeps the upper
            // bits that the shift needs.
            const auto pick = static_cast<qsizetype>(
                (static_cast<std::uint64_t>(draw) * static_cast<std::uint64_t>(remaining_.size())) >>
                32);
            next = remaining_[pick];
        }
    }
    if (next >= 0 && next < length) {
        // A copy, because playQueueItem assigns to queue_ while still reading the list it was
        // given.
        const QStringList files = queue_;
        playQueueItem(files, next);
        // Runs only once the cast was requested; if that throws, the index stays available to the
        // shuffle.
        removeRemaining(next);
        return;
    }
    if (previewLoaded_) player_->pause();
    // From here on, a late refusal of the last request no longer resets the finished item.
    pendingRequestId_.clear();
    // The bar is shown full even if the last report came a little before the end. The STOP goes
    // out last, so the front is already settled if it throws.
    positionMs_ = durationMs_;
    refreshPanel();
    facade().control("STOP", Json::object());
}

void FilePlayback::removeRemaining(int index) { remaining_.removeAll(index); }

void FilePlayback::playQueueItem(const QStringList& files, int index) {
    if (index < 0 || index >= files.size()) return;
    const QString file = files[index];
    const QString mime = localMediaMimeType(file);
    const std::uint64_t seconds =
        readUInt(host_.settings(), QString::fromLatin1(settings::playbackImageSeconds),
                 settings::defaultPlaybackImageSeconds);
    // Capped so that a very large setting cannot wrap to a short time; 5 seconds become 5000.
    const auto imageMs = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(seconds * 1000, std::numeric_limits<std::uint32_t>::max()));
    velvane::desktop::Application& app = facade();
    // Throws when there is no session. Everything up to the cast request below runs before any
    // field changes, so a failure leaves the current item in place.
    const std::string sessionId = app.status().at("sessionId").get<std::string>();
    velvane::TransferSource item;
#if defined(_WIN32)
    item.path = std::filesystem::path(file.toStdWString());
#else
    item.path = std::filesystem::path(QFile::encodeName(file).toStdString());
#endif
    item.mimeType = mime.toStdString();
    std::string playId;
    const std::string requestId = app.cast_media(item, imageMs, &playId);

    // The request is out, so the old item gives way: its preview stops, and a stream still pending
    // is no longer followed.
    stopPreview();
    pendingPlayId_.clear();
    dismissed_ = false;
    controlSessionId_ = sessionId;
    sessionKey_ = sessionId;
    // The same list keeps its remaining indices, so moving through a queue does not restart the
    // shuffle. For three files started at 1, a new list leaves 0 and 2.
    if (files != queue_) {
        // A new queue: the shuffle starts over with every other index.
        remaining_.clear();
        for (int i = 0; i < files.size(); ++i) {
            if (i != index) remaining_.append(i);
        }
    }
    queue_ = files;
    queueIndex_ = index;
    title_ = displayText(QFileInfo(file).fileName());
    details_.clear();
    pendingRequestId_ = requestId;
    playId_ = playId;
    mimeType_ = mime.toStdString();
    imageDurationMs_ = imageMs;
    // Leaves "ended" or "stopped" behind, without which control and sentPlaybackChanged would
    // ignore the new item.
    state_ = "loading";
    positionMs_ = 0;
    durationMs_ = 0;
    refreshPanel();
    emit queueChanged();
}

void FilePlayback::replay(int index) {
    if (index < 0 || index >= queue_.size()) return;
    // Read before playQueueItem changes the state to "loading".
    const bool over = state_ == "stopped" || state_ == "ended";
    const QStringList files = queue_;
    playQueueItem(files, index);
    if (over) {
        // Starting again after the end opens a new shuffle round over the whole queue;
        // playQueueItem does not refill it, since the list is unchanged. The replayed index is
        // then taken out.
        remaining_.clear();
        for (int i = 0; i < files.size(); ++i) remaining_.append(i);
    }
    removeRemaining(index);
}

void FilePlayback::stop() {
    // Both ids are examined before resetSession clears them. A stream counts although it has no
    // playId_ of its own, and for an item that is already over no STOP is sent.
    const bool streamPending = !pendingPlayId_.empty();
    const bool shown = !playId_.empty() && state_ != "stopped" && state_ != "ended";
    if (streamPending || shown) facade().control("STOP", Json::object());
    resetSession();
}

void FilePlayback::streamOpened(const std::string& requestId, const std::string& playId) {
    stopPreview();
    // With the queue empty, followPreview finds no local file and loads nothing.
    queue_.clear();
    remaining_.clear();
    const std::string sessionId = statusSessionId();
    // sentPlaybackChanged accepts the stream's reports only when their session equals this key, so
    // it has to be set together with the pending id.
    sessionKey_ = sessionId;
    controlSessionId_ = sessionId;
    pendingRequestId_ = requestId;
    pendingPlayId_ = playId;
}

void FilePlayback::audioForwardRequested(const std::string& requestId) {
    // Remembered until the answer arrives, so that controlCompleted can tell an audio forward from
    // a screen cast, which may use the same command name.
    audioForwardRequestId_ = requestId;
}

}  // namespace vlui
