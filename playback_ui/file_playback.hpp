#pragma once
// FilePlayback: the interface's playback front. It owns the media player and
// the frame hand-off (PlaybackFrames), creates the player panel on request,
// follows the facade's events (peer media reported by the playback command
// executor, casts, AirPlay and DLNA renderer items), keeps the state the
// panel shows and turns the panel's transport commands into player calls.
//
// The host's role flag picks the branches. In the receiving role the front
// shows what the peer, a cast, AirPlay or DLNA make the player play. In the
// sending role it follows what this device sends: it casts a queue of local
// files one after the other (order, loop, repeat, shuffle from
// "playback/mode"), mirrors the receiver's playback with a muted local
// preview kept within 1.2 s of it, forwards the panel's commands to the
// receiver, and keeps a capture indicator around the captured window or
// monitor while a screen cast runs.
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
// (the JSON library's errors, std::invalid_argument for integers), and in
// the sending role the facade's errors of the commands it sends (the next
// queue item, the STOP after the last); the caller's dispatch guards each
// event. control() runs inside the host's guarded call and never throws.
// playQueueItem, replay and stop throw the facade's errors. Event data and
// URLs are never logged.

#include <QImage>
#include <QObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "player/mpv_player.hpp"
#include "player/player.hpp"

class QWidget;

namespace velvane::desktop {
class Application;
}

namespace vlui {

class CaptureIndicator;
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

    // Sending role. playQueueItem casts files[index] through the facade
    // (an index outside files does nothing) and makes files the queue; a
    // queue other than the current one refills the shuffle's remaining order
    // with its other indices. replay casts queue index `index` again (the
    // panel's PLAY once an item stopped or ended). stop sends STOP when a
    // stream is pending or an item still plays, then resets the session.
    void playQueueItem(const QStringList& files, int index);
    void replay(int index);
    void stop();
    // Sending role: what a page sent itself, so that the receiver's answer
    // finds it. streamOpened: an OPEN_STREAM (its request id and play id) for
    // the current control session. audioForwardRequested: the CAST_START that
    // starts audio forwarding.
    void streamOpened(const std::string& requestId, const std::string& playId);
    void audioForwardRequested(const std::string& requestId);
    // The shuffle's source of 32-bit numbers; empty means
    // QRandomGenerator::global().
    using RandomSource = std::function<std::uint32_t()>;
    void setRandomSource(RandomSource source);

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
    // Sending role.
    const QStringList& queue() const { return queue_; }
    int queueIndex() const { return queueIndex_; }
    const QList<int>& remainingOrder() const { return remaining_; }
    const std::string& pendingRequestId() const { return pendingRequestId_; }
    const std::string& pendingPlayId() const { return pendingPlayId_; }
    bool previewLoaded() const { return previewLoaded_; }
    bool screenCastActive() const { return screenCast_; }
    bool audioForwardActive() const { return audioForward_; }
    CaptureIndicator* captureIndicator() const { return indicator_.get(); }
    const QString& indicatorTarget() const { return indicatorTarget_; }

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
    // Sending role.
    void followSentCast(const velvane::Json& data);
    void controlCompleted(const velvane::Json& data);
    void sentPlaybackChanged(const velvane::Json& data);
    void followPreview(const std::string& mediaId, const std::string& state,
                       std::int64_t positionMs);
    void stopPreview();
    void advanceQueue();
    void removeRemaining(int index);
    void dropIndicator();
    velvane::desktop::Application& facade();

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

    // Sending role.
    std::unique_ptr<CaptureIndicator> indicator_;
    QString indicatorTarget_;
    QStringList queue_;
    QList<int> remaining_;  // queue indices the shuffle has not played
    int queueIndex_ = 0;
    std::string pendingRequestId_;
    std::string pendingPlayId_;
    std::string audioForwardRequestId_;
    bool audioForward_ = false;
    bool screenCast_ = false;
    bool previewLoaded_ = false;
    // The last re-sync seek of the preview: its target and when it was made
    // (-1: none since the preview was loaded).
    std::int64_t previewSeekTarget_ = -1;
    std::int64_t previewSeekAtMs_ = 0;
    RandomSource random_;
};

// The title a DLNA item is shown with: the controller's title, completed
// with the URL's media extension, or the URL's file name, or the localized
// name of the item's kind ("dlna_image_name", "dlna_audio_name",
// "dlna_video_name") when both are empty or only digits.
QString dlnaTitle(const QString& title, const QString& url, const QString& mimeType);

// true for "m3u8" and the 36 media extensions, compared case-insensitively.
bool knownMediaSuffix(const QString& suffix);

// The MIME type the sending role casts a local file with: the media type
// table's by lower-cased suffix (empty for a suffix not in it); a file
// without suffix gets QMimeDatabase's type for the file. A ".ts", ".m2ts" or
// ".mts" file is "video/mp2t" only when its first 1020 bytes hold five
// transport-stream packets of 188, 192 or 204 bytes in a row; otherwise
// QMimeDatabase's type for those bytes, and empty when it cannot be read or
// is not a regular file (a FIFO, device or socket is never opened blocking).
QString localMediaMimeType(const QString& path);

}  // namespace vlui
