#pragma once
// PlayerPanel: the widget every played item and every received cast is
// shown in. It paints the current picture (or the music artwork for audio
// items), shows a title header, a transport footer, a volume label and a
// statistics label over it, and turns clicks, keys and gestures into
// transport commands sent through the playback front (FilePlayback::control).
// It calls the player directly only for queries (media information, status,
// audio tracks), for the view size and for the sending role's local mute.
//
// Display modes: Normal (in its page's box layout, 16:9 by PlayerLayout),
// FillWindow (the current page of the main window's central QStackedWidget)
// and FullScreen (a frameless top-level window). Keys reach it through an
// application-wide event filter that acts only on events for the panel or its
// children while it is visible and no track chooser is open.
//
// Cast frames: presentCastFrame is connected to castFrameReady (queued). It
// takes the newest frame from the facade and draws it through a cast surface
// (player/cast_surface.hpp) when the frame lives in a GPU texture and the
// platform has one, else it reads the frame back as BGRA and paints it as the
// display image. After a surface fails, or while VL_DISABLE_GPU_PRESENT is
// set, the panel stays in software until a new cast item starts.
//
// Ownership: made by FilePlayback::panel with the main window as parent; it
// refers back to the front, which must outlive it (the front deletes the
// panels still alive when it goes). The open track chooser is a child.
//
// Threads: interface thread only.

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "playback_ui/cast_surface.hpp"
#include "player/player.hpp"

class QLabel;
class QListWidgetItem;
class QPushButton;

namespace vlui {

class FilePlayback;

// The seek slider: 0 to 1000, click-to-seek at release, keyboard steps seek
// at once; the callback gets the slider value.
class SeekSlider : public QSlider {
    Q_OBJECT
public:
    explicit SeekSlider(QWidget* parent = nullptr);
    std::function<void(int)> seek;
    bool leftPressed() const { return leftPressed_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool leftPressed_ = false;
};

// The panel's layout: while the aspect flag is set its height follows its
// width at 16:9 (w × 9 / 16, rounded half away from zero).
class PlayerLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    bool aspect = true;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    int minimumHeightForWidth(int width) const override;
};

// minutes:seconds, minutes without a leading zero and unbounded.
QString formatPlaybackTime(std::int64_t ms);

// The text of one audio track in the chooser; `row` is the number the track
// would be listed as ("Track {0}") when it has neither title nor language.
QString audioTrackRowText(const velvane::AudioTrack& track, int row);

class PlayerPanel : public QWidget {
    Q_OBJECT
public:
    enum DisplayMode { Normal = 0, FillWindow = 1, FullScreen = 2 };

    PlayerPanel(FilePlayback& owner, QWidget* parent);
    ~PlayerPanel() override;

    void refreshState();
    void resetView();
    void dropCastSurface();
    void setFullScreen(bool on);
    void setDisplayMode(int mode);
    int displayMode() const { return mode_; }

    void revealControls();
    void hideControls();
    void restartCursorTimer();
    void updateArtworkSpin();
    void resizeView();
    void updateInfo();
    void showVolume(double volume);
    void layoutOverlays();
    // The picture size fitted into the panel, centred; top-aligned in the
    // receiving role's Normal mode.
    QRect fittedRect(const QSize& picture) const;

    // The GPU branch of cast presentation: the platform predicate and the
    // surface factory (defaultCastSurfaceHooks unless a test replaces them).
    // Replacing them drops a surface that exists.
    void setCastSurfaceHooks(CastSurfaceHooks hooks);
    // The surface now in use; null while frames are painted in software.
    CastSurfaceBackend* castSurface() const { return castSurface_.get(); }
    // Set once GPU presentation was given up for the current cast item.
    bool softwareOnly() const { return softwareOnly_; }

    // Parts, for tests and for the shell's keyboard navigation.
    QWidget* header() const { return header_; }
    QWidget* footer() const { return footer_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* dateLabel() const { return date_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* volumeLabel() const { return volumeLabel_; }
    QLabel* statisticsLabel() const { return stats_; }
    SeekSlider* seekSlider() const { return slider_; }
    QDialog* trackChooser() const { return chooser_.data(); }
    double artworkAngle() const { return angle_; }

public slots:
    void presentCastFrame();
    void openAudioTracks();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void selectAudioTrack(QListWidgetItem* item);
    void setControlIcon(QPushButton* button, const char* icon, const char* key);
    void send(const char* command, velvane::Json args);
    void seekTo(int value);
    void artworkStep();
    void toggleFillWindow();
    void watchScreen();
    bool chooserOpen() const { return !chooser_.isNull(); }
    bool playing() const;
    bool handleKey(QObject* watched, QKeyEvent* event);
    bool presentOnSurface(velvane::CastFrame& frame);
    void presentInSoftware(velvane::CastFrame& frame);
    void placeCastSurface();

    FilePlayback& owner_;
    CastSurfaceHooks surfaceHooks_;
    std::unique_ptr<CastSurfaceBackend> castSurface_;  // its widget is a child of the panel
    bool softwareOnly_ = false;
    QWidget* header_ = nullptr;
    QWidget* footer_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* date_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* volumeLabel_ = nullptr;
    QLabel* stats_ = nullptr;
    QPushButton* playPause_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* tracks_ = nullptr;
    QPushButton* localMute_ = nullptr;
    QPushButton* fill_ = nullptr;
    QPushButton* fullScreen_ = nullptr;
    SeekSlider* slider_ = nullptr;
    PlayerLayout* layout_ = nullptr;
    QTimer resizeTimer_;
    QTimer controlsTimer_;
    QTimer cursorTimer_;
    QTimer volumeTimer_;
    QTimer spinTimer_;
    QTimer infoTimer_;
    QElapsedTimer volumeClock_;
    QElapsedTimer spinClock_;
    int consumedKey_ = 0;
    int savedIndex_ = -1;
    QPointer<QWidget> savedParent_;
    int mode_ = Normal;
    int modeBeforeFullScreen_ = Normal;
    bool press_ = false;
    bool volumeDrag_ = false;
    double pressY_ = 0;
    double volumeAtPress_ = 1.0;
    double pendingVolume_ = 1.0;
    double angle_ = 0;
    double lastVolume_ = 1.0;
    std::string rememberedPlayId_;
    std::string rememberedState_;
    QPointer<QDialog> chooser_;
    std::string chooserMediaId_;
    std::string chooserPlayId_;
    QMetaObject::Connection screenConnection_;
    QMetaObject::Connection dpiConnection_;
};

}  // namespace vlui
