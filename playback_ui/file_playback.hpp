#pragma once
// FilePlayback: the interface's playback front. It owns the media player and
// the frame hand-off (PlaybackFrames), creates the player panel on request,
// follows the facade's events (peer media reported by the playback command
// executor, casts, AirPlay and DLNA renderer items), keeps the state the
// panel shows and turns the panel's transport commands into player calls.
//
// Only the receiving role is built: in the sending role the same events are
// followed as in the receiving role, and the sending role's queue, preview,
// capture indicator and command forwarding do not exist.
//
// Ownership: created without a Qt parent and owned by the main window (the
// host), which outlives it. The player and PlaybackFrames are shared: the
// frame sink and every cast-frame notification keep PlaybackFrames alive.
// panel() makes a new panel (parent: the host widget) on every call; the
// front tracks all of them and deletes the ones still alive when it goes,
// because each refers back to it.
//
// Threads: interface thread only; only PlaybackFrames is reached from other
// threads (the render thread and the cast producers).
//
// Errors: handle() lets a missing or mistyped required event field escape
// (the JSON library's errors, std::invalid_argument for integers); the
// caller's dispatch guards each event. control() runs inside the host's
// guarded call and never throws. Event data and URLs are never logged.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "player/mpv_player.hpp"
#include "player/player.hpp"

class QWidget;

namespace vlui {

class PlaybackFrames;
class PlaybackHost;
class PlayerPanel;

class FilePlayback : public QObject {
    Q_OBJECT

public:
    // Builds the player from the frame sink and the preview flag; empty
    // means velvane::make_mpv_player. Tests pass a double.
    using PlayerFactory =
        std::function<std::shared_ptr<velvane::Player>(velvane::FrameSink sink, bool preview)>;

    explicit FilePlayback(PlaybackHost& host, PlayerFactory factory = {});
    ~FilePlayback() override;
    FilePlayback(const FilePlayback&) = delete;
    FilePlayback& operator=(const FilePlayback&) = delete;

    // One facade event ("type" and "data" of a poll record).
    void handle(const std::string& type, const velvane::Json& data);
    // One transport command of the panel ("PLAY", "PAUSE", "STOP", "SEEK",
    // "SET_VOLUME", "SET_AUDIO_TRACK"), run inside the host's guarded call.
    void control(const std::string& command, velvane::Json args);
    // A new panel, brought up to date; the previous one is returned to its
    // page first when it is out of Normal mode.
    QWidget* panel();
    // The newest panel; null before panel() or after Qt deleted it.
    PlayerPanel* currentPanel() const;
    // Drops the picture, hides and resets the panel until a new item comes.
    void clearPlayer();

    // The frame hand-off.
    std::function<void()> cast_frame_notification() const;
    bool takeFrame();
    void clearFrames();

    // State the panel reads.
    PlaybackHost& host() const { return host_; }
    velvane::Player& player() const { return *player_; }
    const std::shared_ptr<velvane::Player>& sharedPlayer() const { return player_; }
    PlaybackFrames& frames() const { return *frames_; }
    const std::shared_ptr<PlaybackFrames>& sharedFrames() const { return frames_; }
    const std::string& sessionKey() const { return sessionKey_; }
    const std::string& playId() const { return playId_; }
    const std::string& state() const { return state_; }
    const std::string& mimeType() const { return mimeType_; }
    const std::string& controlSessionId() const { return controlSessionId_; }
    const QString& title() const { return title_; }
    const QString& details() const { return details_; }
    double volume() const { return volume_; }
    std::int64_t positionMs() const { return positionMs_; }
    std::int64_t durationMs() const { return durationMs_; }
    std::uint32_t imageDurationMs() const { return imageDurationMs_; }
    const velvane::MediaInfo& liveInfo() const { return liveInfo_; }
    const QImage& displayImage() const { return display_; }
    void setDisplayImage(QImage image) { display_ = std::move(image); }
    bool artwork() const { return artwork_; }
    void setArtwork(bool on) { artwork_ = on; }
    bool hasMedia() const { return hasMedia_; }
    bool dismissed() const { return dismissed_; }
    bool localAudio() const { return localAudio_; }
    void setLocalAudio(bool on) { localAudio_ = on; }

signals:
    void queueChanged();
    void audioForwardChanged(bool active);
    void screenCastChanged(bool active);

private:
    void followCast(const velvane::Json& data);
    void followRenderer(const std::string& type, const velvane::Json& data);
    void showSession(const std::string& key, const std::string& id, const std::string& state,
                     const std::string& mimeType, const QString& title, std::int64_t positionMs,
                     std::int64_t durationMs, double volume);
    void resetSession();
    void disconnected(const velvane::Json& data);
    void playbackChanged(const velvane::Json& data);
    void refreshPanel();
    void applyFullscreenSetting();
    std::string statusSessionId();

    PlaybackHost& host_;
    std::shared_ptr<PlaybackFrames> frames_;
    std::shared_ptr<velvane::Player> player_;
    QPointer<PlayerPanel> panel_;
    std::vector<QPointer<PlayerPanel>> panels_;  // every panel made, for the destructor
    std::string sessionKey_;
    std::string playId_;
    std::string state_;
    std::string mimeType_;
    QString title_;
    QString details_;
    double volume_ = 1.0;
    std::int64_t positionMs_ = 0;
    std::int64_t durationMs_ = 0;
    std::string controlSessionId_;
    velvane::MediaInfo liveInfo_;
    QImage display_;
    bool artwork_ = false;
    bool hasMedia_ = false;
    bool dismissed_ = false;
    bool localAudio_ = true;
    std::uint32_t imageDurationMs_ = 5000;
};

// The title a DLNA item is shown with: the controller's title, completed
// with the URL's media extension, or the URL's file name, or the localized
// name of the item's kind ("dlna_image_name", "dlna_audio_name",
// "dlna_video_name") when both are empty or only digits.
QString dlnaTitle(const QString& title, const QString& url, const QString& mimeType);

// true for "m3u8" and the 36 media extensions, compared case-insensitively.
bool knownMediaSuffix(const QString& suffix);

}  // namespace vlui
