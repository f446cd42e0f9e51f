/*
 * Draws the playing item (video, cast picture, still image or turning artwork) and lays the
 * playback controls over it. The panel keeps no playback state of its own: user actions go out as
 * commands through FilePlayback, and refreshState() reads the result back from the same object and
 * compares it with the remembered play id and state. Live cast frames take a separate path, first
 * to a GPU surface and, when that declines, into a QImage that paintEvent() draws. The panel also
 * moves between its place in the page, a page of the window's stack and a full-screen window, and
 * each move hides and shows it again, which stops and restarts its timers. One-shot timers hide
 * the controls, the cursor and the volume label, and their conditions depend on a held mouse
 * button and an open track chooser.
 */
#include "playback_ui/player_panel.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "playback_ui/playback_host.hpp"
#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "facade/application.hpp"
#include "playback_ui/file_playback.hpp"
#include "player/frames/playback_frames.hpp"

namespace vlui {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Keeps the alpha part, which the translucent scrims in the style sheet need; rgb() below drops
// it.
QString argb(const char* name) { return themeColor(name).name(QColor::HexArgb); }
QString rgb(const char* name) { return themeColor(name).name(QColor::HexRgb); }

// Plain text format keeps markup in a media title from being interpreted. Mouse events pass
// through the label to the widget under it, so a press on the text still works as a press on what
// lies below.
void makeOverlayLabel(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// A cast frame's size as a QSize (sides beyond int are clamped; such a
// frame is never shown anyway).
QSize pictureSize(const velvane::CastFrame& frame) {
    const auto side = [](std::uint32_t v) {
        return static_cast<int>(std::min<std::uint32_t>(v, std::numeric_limits<int>::max()));
    };
    return QSize(side(frame.width), side(frame.height));
}

// Casting a double outside the int range is undefined, so the limits are checked first. Both tests
// are negated so that NaN, which fails every comparison, also leaves through the first return.
// 1001.25 gives 1001 and 1e12 gives the largest int.
int roundedClamped(double value) {
    const double rounded = std::round(value);  // half away from zero
    if (!(rounded > static_cast<double>(std::numeric_limits<int>::min())))
        return std::numeric_limits<int>::min();
    if (!(rounded < static_cast<double>(std::numeric_limits<int>::max())))
        return std::numeric_limits<int>::max();
    return static_cast<int>(rounded);
}

// The artwork images, loaded once and kept for the program's lifetime.
const QPixmap& artworkBackground() {
    // Held through a pointer that is not deleted, so no QPixmap destructor runs at exit after the
    // application object is gone.
    static const QPixmap* image =
        new QPixmap(QStringLiteral(":/vl/assets/images/music_play_bg.jpg"));
    return *image;
}
const QPixmap& artworkDisc() {
    static const QPixmap* image =
        new QPixmap(QStringLiteral(":/vl/assets/images/music_play_alpha.png"));
    return *image;
}

// Maps a codec id to its usual spelling. Every "pcm_" variant folds into one name ("pcm_s16le"
// gives "PCM"), and an id that is not in the table is shown in capitals ("aac" gives "AAC").
QString codecName(const QString& codec) {
    if (codec.startsWith(QLatin1StringView("pcm_"))) return QStringLiteral("PCM");
    static const QHash<QString, QString> names{
        {QStringLiteral("ac3"), QStringLiteral("AC-3")},
        {QStringLiteral("eac3"), QStringLiteral("E-AC-3")},
        {QStringLiteral("truehd"), QStringLiteral("TrueHD")},
        {QStringLiteral("opus"), QStringLiteral("Opus")},
        {QStringLiteral("vorbis"), QStringLiteral("Vorbis")}};
    const auto found = names.constFind(codec);
    return found != names.constEnd() ? *found : codec.toUpper();
}

}  // namespace

// Minutes are not split into hours and fractions of a second are cut off: 3725000 ms gives 62
// minutes and 3725 - 3720 = 5 seconds, shown as "62:05", and 59999 ms gives "0:59".
QString formatPlaybackTime(std::int64_t ms) {
    const std::int64_t minutes = ms / 60000;
    const std::int64_t seconds = ms / 1000 - minutes * 60;
    return QStringLiteral("%1:%2")
        .arg(QString::number(minutes))
        .arg(QString::number(seconds).rightJustified(2, QLatin1Char('0')));
}

// Builds one chooser row from whatever the track provides: title, language, codec and channel
// count. row is used only when neither a title nor a known language exists, so that the entry
// still has a name.
QString audioTrackRowText(const velvane::AudioTrack& track, int row) {
    QStringList parts;
    const QString title = displayText(QString::fromStdString(track.title)).trimmed();
    if (!title.isEmpty()) parts.append(title);
    QString language = displayText(QString::fromStdString(track.language)).trimmed();
    language.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (!language.isEmpty()) {
        // Only the part before the first dash selects the language, while the full tag stays
        // visible: "de_AT" becomes "de-AT", the code is "de", and the row reads "Deutsch (de-AT)".
        // A code Qt does not know adds nothing.
        const QString code = language.section(QLatin1Char('-'), 0, 0).toLower();
        const QLocale::Language found = QLocale::codeToLanguage(code);
        if (found != QLocale::AnyLanguage && found != QLocale::C) {
            parts.append(QLocale(found).nativeLanguageName() + QStringLiteral(" (") + language +
                         QLatin1Char(')'));
        }
    }
    if (parts.isEmpty())
        parts.append(localized("audio_track_number")
                         .replace(QLatin1StringView("{0}"), QString::number(row)));
    const QString codec = QString::fromStdString(track.codec).trimmed();
    if (!codec.isEmpty()) parts.append(codecName(codec));
    if (track.channels > 0)
        parts.append(localized("audio_track_channels")
                         .replace(QLatin1StringView("{0}"), QString::number(track.channels)));
    // A title that merely repeats the codec, such as "AC-3" on an ac3 track, would otherwise
    // appear twice.
    parts.removeDuplicates();
    return parts.join(QStringLiteral(" · "));
}

// ---------------------------------------------------------------- SeekSlider

SeekSlider::SeekSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

// leftPressed_ is set before the base class runs, because the base may emit sliderPressed or
// valueChanged and the panel's handlers ask leftPressed().
void SeekSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) leftPressed_ = true;
    QSlider::mousePressEvent(event);
}

// Moves the slider to the released position and reports one seek. leftPressed_ stays true through
// the base call and setValue(), so the panel's valueChanged handler ignores the changes made
// there. It is cleared just before seek() runs, which lets that call start the timer that hides
// the controls.
void SeekSlider::mouseReleaseEvent(QMouseEvent* event) {
    QSlider::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !leftPressed_) return;
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    // The handle's left edge can travel the groove width less the handle width, and the pointer is
    // taken as the handle's centre. With a groove at 0 that is 214 wide and a handle of 14, the
    // span is 200; a release at x = 107 gives position 100, half way, so value 500 of 1000. The
    // minimum of 1 keeps the span positive in a very narrow slider.
    const int span = std::max(groove.width() - handle.width(), 1);
    const int position =
        static_cast<int>(std::lround(event->position().x())) - groove.left() - handle.width() / 2;
    const int value =
        QStyle::sliderValueFromPosition(minimum(), maximum(), position, span, option.upsideDown);
    setValue(value);
    leftPressed_ = false;
    if (seek) seek(this->value());
}

void SeekSlider::hideEvent(QHideEvent* event) {
    // A slider hidden during a press may not receive the release. A flag left set would keep
    // refreshState() from moving the handle and keep the controls from hiding.
    leftPressed_ = false;
    QSlider::hideEvent(event);
}

// -------------------------------------------------------------- PlayerLayout

bool PlayerLayout::hasHeightForWidth() const {
    // With aspect set, the height follows the width at 16:9 whatever the children ask for;
    // otherwise the ordinary box layout rules apply.
    return aspect ? true : QVBoxLayout::hasHeightForWidth();
}

int PlayerLayout::heightForWidth(int width) const {
    // 640 wide gives 360 high; 1366 gives 768.375, rounded to 768.
    return aspect ? static_cast<int>(std::lround(width * 9.0 / 16.0))
                  : QVBoxLayout::heightForWidth(width);
}

int PlayerLayout::minimumHeightForWidth(int width) const {
    // Returns the same value as heightForWidth(), so the layout's minimum also holds the 16:9
    // shape.
    return aspect ? static_cast<int>(std::lround(width * 9.0 / 16.0))
                  : QVBoxLayout::minimumHeightForWidth(width);
}

// --------------------------------------------------------------- PlayerPanel

PlayerPanel::PlayerPanel(FilePlayback& owner, QWidget* parent)
    : QWidget(parent), owner_(owner), surfaceHooks_(defaultCastSurfaceHooks()) {
    const bool sending = owner_.host().sendingRole();
    setObjectName(QStringLiteral("media_preview"));
    // The panel must be able to hold the keyboard focus itself: hideControls() and a mouse press
    // both move the focus here.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    const char* accent = sending ? "selected" : "dst_device";
    // %1 is the scrim behind header, footer and statistics, %2 the accent for focus and pressed
    // buttons, %3 the slider groove and %4 the volume label. The transparent 2 px border reserves
    // room, so a control does not change size when the focus border appears.
    setStyleSheet(
        QStringLiteral(
            "QWidget#player_header,QWidget#player_footer,QLabel#player_stats{background:%1;}"
            "QWidget#player_header QLabel,QWidget#player_footer "
            "QLabel{color:white;background:transparent;} "
            "QLabel#player_volume,QLabel#player_stats{color:white;}QWidget#player_footer "
            "QPushButton,QWidget#player_footer "
            "QSlider{background:transparent;border:2px solid "
            "transparent;border-radius:10px;padding:0;}QWidget#player_footer "
            "QPushButton:hover{background:%1;} QWidget#player_footer "
            "QPushButton:focus,QWidget#player_footer "
            "QSlider:focus{border-color:%2;background:%1;}QWidget#player_footer "
            "QPushButton:pressed{background:%2;} QWidget#player_footer "
            "QSlider::groove:horizontal{height:4px;background:%3;}QWidget#player_footer "
            "QSlider::sub-page:horizontal{background:white;} QWidget#player_footer "
            "QSlider::handle:horizontal{width:14px;margin:-5px "
            "0;background:white;border-radius:7px;} "
            "QLabel#player_volume{background:%4;padding:8px 12px;}")
            .arg(argb("controls_scrim"), rgb(accent), rgb("progress_background"),
                 argb("volume_scrim")));

    layout_ = new PlayerLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    // Created without a parent; adding the header and footer to layout_ below makes the panel
    // their owner.
    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("player_header"));
    // Lets a press on the header reach the panel, so a click or a volume drag can begin there as
    // well.
    header_->setAttribute(Qt::WA_TransparentForMouseEvents);
    header_->setAttribute(Qt::WA_StyledBackground);
    auto* headerLayout = new QVBoxLayout(header_);
    headerLayout->setContentsMargins(12, 8, 12, 8);
    title_ = new QLabel;
    date_ = new QLabel;
    makeOverlayLabel(title_);
    makeOverlayLabel(date_);
    headerLayout->addWidget(title_);
    headerLayout->addWidget(date_);

    footer_ = new QWidget;
    footer_->setObjectName(QStringLiteral("player_footer"));
    footer_->setAttribute(Qt::WA_StyledBackground);
    auto* footerLayout = new QVBoxLayout(footer_);
    footerLayout->setContentsMargins(20, 20, 20, 20);
    status_ = new QLabel;
    makeOverlayLabel(status_);
    status_->setAlignment(Qt::AlignCenter);
    footerLayout->addWidget(status_);
    slider_ = new SeekSlider;
    slider_->setObjectName(QStringLiteral("playback_seek"));
    // Positions are thousandths of the duration, converted in seekTo() and refreshState(). One
    // arrow key step of 10 is therefore one percent of the item.
    slider_->setRange(0, 1000);
    slider_->setSingleStep(10);
    // Time runs from left to right even when the interface is mirrored.
    slider_->setLayoutDirection(Qt::LeftToRight);
    // Without tracking, dragging the handle does not emit valueChanged for each movement, so a
    // drag does not flood the player with seeks.
    slider_->setTracking(false);
    slider_->seek = [this](int value) { seekTo(value); };
    footerLayout->addWidget(slider_);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    // The ignored width hint together with equal stretch gives all buttons the same width, and the
    // zero minimum lets the row shrink in a narrow panel.
    const auto makeButton = [&](const char* name) {
        auto* button = new QPushButton;
        button->setObjectName(QString::fromLatin1(name));
        button->setFixedHeight(48);
        button->setMinimumWidth(0);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        button->setIconSize(QSize(24, 24));
        row->addWidget(button, 1);
        return button;
    };
    playPause_ = makeButton("file_play_pause");
    stop_ = makeButton("file_stop");
    tracks_ = makeButton("file_tracks");
    // Exists only in the sending role, so every use of localMute_ must check for null.
    if (sending) localMute_ = makeButton("file_local_mute");
    fill_ = makeButton("file_tile");
    fullScreen_ = makeButton("file_fullscreen");
    footerLayout->addLayout(row);
    setControlIcon(playPause_, "ic_play", "control_play");
    setControlIcon(stop_, "ic_stop", "control_stop");
    setControlIcon(tracks_, "ic_tracks", "audio_tracks");
    if (localMute_) {
        if (owner_.localAudio())
            setControlIcon(localMute_, "ic_mute", "local_audio_unmute");
        else
            setControlIcon(localMute_, "ic_ummute", "local_audio_mute");
    }
    setControlIcon(fill_, "ic_fill_window", "fill_window");
    setControlIcon(fullScreen_, "ic_fullscreen", "enter_fullscreen");

    layout_->addWidget(header_);
    layout_->addStretch(1);
    layout_->addWidget(footer_);

    // This label and the statistics label belong to no layout; layoutOverlays() places them by
    // hand over the picture.
    volumeLabel_ = new QLabel(this);
    volumeLabel_->setObjectName(QStringLiteral("player_volume"));
    makeOverlayLabel(volumeLabel_);
    volumeLabel_->hide();
    stats_ = new QLabel(this);
    stats_->setObjectName(QStringLiteral("player_stats"));
    makeOverlayLabel(stats_);
    stats_->setMargin(8);
    stats_->hide();

    // Children do not inherit mouse tracking. Without it, a move with no button held over the
    // footer or its controls would produce no event, and the hidden cursor would not come back in
    // full screen.
    setMouseTracking(true);
    footer_->setMouseTracking(true);
    for (QWidget* child : footer_->findChildren<QWidget*>()) child->setMouseTracking(true);

    // Timers.
    resizeTimer_.setSingleShot(true);
    // Each resize restarts the 80 ms, so the player is told the size once the panel comes to rest
    // and not for every step of a window drag.
    resizeTimer_.setInterval(80);
    connect(&resizeTimer_, &QTimer::timeout, this, &PlayerPanel::resizeView);
    controlsTimer_.setSingleShot(true);
    // The conditions are tested again on expiry, because a press, an open chooser or a pause may
    // have come after the timer was started.
    connect(&controlsTimer_, &QTimer::timeout, this, [this] {
        if (!press_ && !slider_->isSliderDown() && !slider_->leftPressed() && !chooserOpen() &&
            playing())
            hideControls();
    });
    cursorTimer_.setSingleShot(true);
    // Qt's default coarse timers may be off by five percent, which would be 250 ms here.
    cursorTimer_.setTimerType(Qt::PreciseTimer);
    cursorTimer_.setInterval(5000);
    connect(&cursorTimer_, &QTimer::timeout, this, [this] { setCursor(Qt::BlankCursor); });
    volumeTimer_.setSingleShot(true);
    connect(&volumeTimer_, &QTimer::timeout, volumeLabel_, &QWidget::hide);
    spinTimer_.setInterval(33);
    connect(&spinTimer_, &QTimer::timeout, this, &PlayerPanel::artworkStep);
    connect(&infoTimer_, &QTimer::timeout, this, &PlayerPanel::updateInfo);

    // Controls.
    connect(playPause_, &QPushButton::clicked, this,
            [this] { send(playing() ? "PAUSE" : "PLAY", velvane::Json::object()); });
    connect(stop_, &QPushButton::clicked, this, [this] { send("STOP", velvane::Json::object()); });
    connect(tracks_, &QPushButton::clicked, this, &PlayerPanel::openAudioTracks);
    if (localMute_) {
        connect(localMute_, &QPushButton::clicked, this, [this] {
            owner_.host().guarded([this] {
                // The volume is set before the flag changes. If set_volume() throws, guarded()
                // shows the message, and both the flag and the icon stay as they were.
                owner_.player().set_volume(owner_.localAudio() ? 1.0 : 0.0);
                owner_.setLocalAudio(!owner_.localAudio());
                if (owner_.localAudio())
                    setControlIcon(localMute_, "ic_mute", "local_audio_unmute");
                else
                    setControlIcon(localMute_, "ic_ummute", "local_audio_mute");
            });
        });
    }
    connect(fill_, &QPushButton::clicked, this, &PlayerPanel::toggleFillWindow);
    connect(fullScreen_, &QPushButton::clicked, this,
            [this] { setFullScreen(mode_ != FullScreen); });
    // Covers changes made without the left button, such as arrow keys. Releases of the left button
    // are reported by SeekSlider::seek, and refreshState() blocks this signal while it moves the
    // handle.
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        if (!slider_->leftPressed()) seekTo(value);
    });
    connect(slider_, &QSlider::sliderPressed, this, [this] { controlsTimer_.stop(); });
    // During a left button release leftPressed() is still true here, so this call shows the
    // controls without starting their timer. The seek that follows starts it.
    connect(slider_, &QSlider::sliderReleased, this, [this] {
        if (owner_.hasMedia()) revealControls();
    });

    // Both connections are queued, so the slot runs later from the panel's own event loop and not
    // inside the call that emits the signal.
    PlaybackFrames* frames = &owner_.frames();
    connect(frames, &PlaybackFrames::frameReady, this, qOverload<>(&QWidget::update),
            Qt::QueuedConnection);
    connect(frames, &PlaybackFrames::castFrameReady, this, &PlayerPanel::presentCastFrame,
            Qt::QueuedConnection);

    layoutOverlays();
    // The filter sits on the application, so that keys aimed at any child widget are seen before
    // the child handles them. eventFilter() discards everything that does not belong to this
    // panel.
    qApp->installEventFilter(this);
}

PlayerPanel::~PlayerPanel() {
    // qApp is null when the application object was destroyed first.
    if (qApp) qApp->removeEventFilter(this);
}

void PlayerPanel::setControlIcon(QPushButton* button, const char* icon, const char* key) {
    // The key serves both the tooltip and the accessible name, so screen readers follow when a
    // button changes its meaning.
    button->setIcon(tintedIcon(icon, themeColor("white")));
    const QString text = localized(key);
    button->setAccessibleName(text);
    button->setToolTip(text);
}

bool PlayerPanel::playing() const { return owner_.state() == "playing"; }

void PlayerPanel::send(const char* command, velvane::Json args) {
    owner_.control(command, std::move(args));
}

void PlayerPanel::seekTo(int value) {
    // Multiplies in 64 bits before dividing: value 250 of a 3600000 ms item gives 900000 ms,
    // whereas dividing 250 by 1000 first would give 0. An unknown duration of 0 leads to position
    // 0.
    const std::int64_t positionMs = static_cast<std::int64_t>(value) * owner_.durationMs() / 1000;
    send("SEEK", velvane::Json{{"positionMs", positionMs}});
    if (owner_.hasMedia()) revealControls();
}

// ------------------------------------------------------------ cast frames

void PlayerPanel::presentCastFrame() {
    // A frame is taken only while it can be shown. One that is signalled while the panel is hidden
    // is left alone, and showEvent() asks again.
    if (!isVisible() || owner_.sessionKey() != "live" || owner_.mimeType() != "video/live" ||
        owner_.playId().empty())
        return;
    velvane::desktop::Application* facade = owner_.host().application();
    if (!facade) return;
    velvane::CastFrame frame;
    // An exception becomes a toast and the picture on screen stays.
    if (!owner_.host().guarded([&] { frame = facade->take_cast_frame(); })) return;
    const auto empty = [](const velvane::CastFrame& f) { return f.pixels.empty() && !f.storage; };
    // After a GPU failure the surface's last frame is shown again in
    // software, so the picture does not wait for the producer's next frame.
    if (empty(frame) && castSurface_ && castSurface_->failed()) frame = castSurface_->frame();
    if (empty(frame)) return;
    // A false result leaves frame untouched, so the software path can still use it. After a true
    // result its contents have been moved to the surface.
    if (presentOnSurface(frame)) return;
    presentInSoftware(frame);
}

bool PlayerPanel::presentOnSurface(velvane::CastFrame& frame) {
    // Returns true only once the surface has accepted the frame. Frames without GPU storage,
    // platforms without support and an earlier fallback all go to software.
    if (softwareOnly_ || !frame.storage || !surfaceHooks_.gpuPlatform ||
        !surfaceHooks_.gpuPlatform())
        return false;
    if (frame.storage->texture().texture == nullptr) return false;
    if (!castSurface_) {
        if (surfaceHooks_.make) {
            // The callback may come after the panel is gone, hence the guarded pointer. The call
            // is queued because presentCastFrame() can destroy the surface, which must not happen
            // inside one of the surface's own functions.
            QPointer<PlayerPanel> self(this);
            castSurface_ = surfaceHooks_.make(this, [self] {
                if (self)
                    QMetaObject::invokeMethod(self.data(), &PlayerPanel::presentCastFrame,
                                              Qt::QueuedConnection);
            });
        }
        if (!castSurface_) {
            // No surface in this build: software for the rest of the item.
            softwareOnly_ = true;
            return false;
        }
        // The hook may return a widget with another parent. Once it belongs to the panel it is
        // lowered, so that header, footer and labels stay above the picture.
        if (castSurface_->widget()->parentWidget() != this) castSurface_->widget()->setParent(this);
        castSurface_->widget()->lower();
    }
    QWidget* surface = castSurface_->widget();
    surface->setGeometry(fittedRect(pictureSize(frame)));
    // The variable is read on every frame: setting it while a cast runs
    // moves that cast to software.
    if (castSurface_->failed() || qEnvironmentVariableIsSet("VL_DISABLE_GPU_PRESENT")) {
        // The fallback holds until refreshState() sees another item or a type other than live
        // video. The surface itself stays until presentInSoftware() has a usable picture to
        // replace it.
        softwareOnly_ = true;
        return false;
    }
    // The surface owns the frame from here on; placeCastSurface() reads the picture size back from
    // it.
    castSurface_->setFrame(std::move(frame));
    surface->show();
    surface->update();
    // The surface draws the picture; the panel paints only black behind it.
    // The old image is released after the lock (this copy holds it).
    const QImage previous = owner_.displayImage();
    owner_.frames().clear_and([this] {
        owner_.setDisplayImage(QImage());
        owner_.setArtwork(false);
    });
    return true;
}

void PlayerPanel::presentInSoftware(velvane::CastFrame& frame) {
    // Sizes are computed in 64 bits: a 32-bit product of a large height or
    // width wraps and would let a short buffer pass the checks.
    const std::uint64_t width = frame.width;
    const std::uint64_t height = frame.height;
    // Limiting both sides to int also keeps the products below within 64 bits: even 4 * width *
    // height at the limit stays under 2^64. QImage takes int sides as well.
    constexpr std::uint64_t intMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (width == 0 || height == 0 || width > intMax || height > intMax) return;
    std::uint64_t stride = frame.stride;
    // A frame held only in GPU storage is read back into tightly packed rows of four bytes per
    // pixel: 1920 x 1080 needs a stride of 7680 and 8294400 bytes. The stride must fit in 32 bits
    // because read_bgra() receives the frame's own 32-bit field.
    if (frame.pixels.empty()) {
        if (!frame.storage) return;
        stride = 4 * width;
        const std::uint64_t bytes = height * stride;
        if (stride > std::numeric_limits<std::uint32_t>::max() || bytes > frame.pixels.max_size())
            return;
        try {
            frame.pixels.resize(static_cast<std::size_t>(bytes));
        } catch (const std::bad_alloc&) {
            return;  // skipped like a failed read-back; the previous picture stays
        }
        frame.stride = static_cast<std::uint32_t>(stride);
        if (!frame.storage->read_bgra(frame.pixels.data(), frame.stride)) return;
    }
    // QImage trusts the size it is given, so rows that are too narrow or a buffer that is too
    // short must be refused before it reads the pixels.
    if (stride < 4 * width || frame.pixels.size() < height * stride) return;

    // Done only after the frame has passed the checks, so a rejected frame does not take away the
    // picture that the surface still shows.
    dropCastSurface();
    // This QImage only refers to the frame's memory, which ends with the caller's local variable.
    // copy() gives the panel pixels of its own.
    QImage image = QImage(frame.pixels.data(), static_cast<int>(width), static_cast<int>(height),
                          static_cast<qsizetype>(stride), QImage::Format_RGB32)
                       .copy();
    if (image.isNull()) return;  // out of memory
    // The pixels are copied above; under the lock the images only change hands.
    const QImage previous = owner_.displayImage();
    owner_.frames().clear_and([this, &image] {
        owner_.setDisplayImage(std::move(image));
        owner_.setArtwork(false);
    });
    update();
}

void PlayerPanel::placeCastSurface() {
    // Must run whenever the panel's size or mode changes, since fittedRect() depends on both.
    if (castSurface_)
        castSurface_->widget()->setGeometry(fittedRect(pictureSize(castSurface_->frame())));
}

void PlayerPanel::setCastSurfaceHooks(CastSurfaceHooks hooks) {
    // The existing surface came from the old hooks, so it goes before they are replaced.
    dropCastSurface();
    surfaceHooks_ = std::move(hooks);
}

void PlayerPanel::dropCastSurface() { castSurface_.reset(); }

void PlayerPanel::refreshState() {
    // Brings all controls in line with the owner. The order matters: changes are measured against
    // the remembered values first, and those are overwritten only after every comparison has been
    // made.
    updateArtworkSpin();
    const std::string& playId = owner_.playId();
    const std::string& mime = owner_.mimeType();
    const std::string& state = owner_.state();
    // Idle means that there is no item, picture, artwork or type left, so the texts of the last
    // item are removed.
    const bool idle =
        playId.empty() && owner_.displayImage().isNull() && !owner_.artwork() && mime.empty();
    if (idle) {
        date_->clear();
        date_->hide();
        stats_->clear();
        stats_->hide();
        volumeLabel_->clear();
        volumeLabel_->hide();
        if (owner_.hasMedia()) revealControls();
        update();
    }
    const bool changed = playId != rememberedPlayId_;
    // A new live item or any other type ends the current surface and gives the GPU another try.
    // When a live item merely loses its play id the surface is kept, and with it the last picture.
    if (mime != "video/live" || (changed && !playId.empty())) {
        dropCastSurface();
        softwareOnly_ = false;
    }
    if (changed) {
        angle_ = 0;
        // The open list belongs to the previous item.
        if (chooser_) chooser_->reject();
        if (!playId.empty())
            updateInfo();
        else
            stats_->hide();
    }
    title_->setText(owner_.title());
    if (changed || state != rememberedState_) {
        update();
        restartCursorTimer();
        if (state == "playing")
            setControlIcon(playPause_, "ic_pause", "control_pause");
        else
            setControlIcon(playPause_, "ic_play", "control_play");
        if (owner_.hasMedia()) revealControls();
    }
    if (!idle && !press_) {
        // Shows volume changes that come from elsewhere. The first volume of a new item is not
        // announced, and during a press the drag shows its own value.
        if (!changed && std::abs(owner_.volume() - lastVolume_) >= 0.01)
            showVolume(owner_.volume());
    }
    if (!press_) lastVolume_ = owner_.volume();
    rememberedState_ = state;
    rememberedPlayId_ = playId;

    const bool live = owner_.sessionKey() == "live";
    // An image with a duration is treated like timed media and keeps its slider; one without has
    // nothing to play or seek.
    const bool still = startsWith(mime, "image/") && owner_.imageDurationMs() == 0;
    stop_->setVisible(!live);
    status_->setVisible(!live && !still);
    slider_->setVisible(!live && !still);
    tracks_->setVisible(!live && !still);
    playPause_->setVisible(!live && !still);

    stop_->setEnabled(!playId.empty());
    // After a stop only the sending role can start the item again from here.
    playPause_->setEnabled(!playId.empty() && (state != "stopped" || owner_.host().sendingRole()));
    tracks_->setEnabled(state != "ended" && state != "stopped");

    if (idle) {
        status_->clear();
    } else {
        const char* key = "media_loading";
        if (state == "stopped")
            key = "playback_stopped";
        else if (state == "ended")
            key = "playback_ended";
        else if (state == "playing")
            key = "playback_playing";
        else if (state == "paused")
            key = "playback_paused";
        status_->setText(localized(key) + QStringLiteral("  ") +
                         formatPlaybackTime(owner_.positionMs()) + QStringLiteral(" / ") +
                         formatPlaybackTime(owner_.durationMs()));
    }

    const std::int64_t duration = owner_.durationMs();
    slider_->setEnabled(duration > 0 && (state == "playing" || state == "paused"));
    // While the user holds the handle, playback progress must not pull it away.
    if (!idle && (slider_->isSliderDown() || slider_->leftPressed())) return;
    // Without the blocker, setValue() would emit valueChanged and each progress update would be
    // sent back as a SEEK. A position of 90000 ms in 360000 ms gives 250.
    const QSignalBlocker blocker(slider_);
    slider_->setValue(duration > 0 ? static_cast<int>(static_cast<double>(owner_.positionMs()) *
                                                      1000.0 / static_cast<double>(duration))
                                   : 0);
}

void PlayerPanel::updateInfo() {
    // Runs every second while the panel is visible, and at once when a new item begins, so the
    // statistics stay current.
    if (owner_.playId().empty()) return;
    velvane::MediaInfo info;
    if (owner_.sessionKey() == "live") {
        info = owner_.liveInfo();
    } else {
        // A player that cannot answer shows no statistics; the date then
        // comes from the details alone. This runs from a timer, so nothing
        // may escape.
        try {
            info = owner_.player().media_info();
        } catch (const std::exception&) {
            info = {};
        }
    }
    // The owner's details take priority and the media's creation date is only a substitute. The
    // "media-date:" prefix (11 characters) selects a different sentence for the date and is cut
    // off before parsing.
    QString source = owner_.details();
    if (source.isEmpty() && !info.creationDate.empty())
        source =
            QStringLiteral("media-date:") + displayText(QString::fromStdString(info.creationDate));
    bool mediaDate = false;
    if (source.startsWith(QLatin1StringView("media-date:"))) {
        source.remove(0, 11);
        mediaDate = true;
    }
    // Takes "2021-03-04", "2021:03:04 10:00:00" and "20210304", but not "2021-03-045", because the
    // day must be followed by the end, a T or white space. A date that fits the pattern but not
    // the calendar, such as 2021-02-30, yields an invalid QDate and hides the line.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{4})[:-]?(\\d{2})[:-]?(\\d{2})(?:$|[Tt\\s])"));
    QDate date;
    const QRegularExpressionMatch match = pattern.match(source.trimmed());
    if (match.hasMatch())
        date =
            QDate(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    if (date.isValid()) {
        const QLocale locale;
        QString text;
        if (locale.language() == QLocale::Chinese)
            text = locale.toString(date, QStringLiteral("yyyy年M月d日"));
        else if (locale.language() == QLocale::English)
            text = locale.toString(date, QStringLiteral("MMMM d, yyyy"));
        else
            text = locale.toString(date, QLocale::LongFormat);
        QString line = localized(mediaDate ? "media_dated" : "captured_on");
        // Both placeholder styles are replaced, so a translation may use either one.
        line.replace(QLatin1StringView("{0}"), text).replace(QLatin1StringView("%1$s"), text);
        date_->setText(line);
        date_->show();
    } else {
        date_->hide();
    }

    const std::string& mime = owner_.mimeType();
    // Statistics appear only in the receiving role, with the setting on, and for pictures whose
    // size is already known.
    const bool showStats =
        !owner_.host().sendingRole() &&
        readBool(owner_.host().settings(), QString::fromLatin1(settings::castStatistics),
                 settings::defaultCastStatistics) &&
        info.width >= 1 && info.height >= 1 && !startsWith(mime, "audio/") &&
        !startsWith(mime, "image/");
    if (!showStats) {
        stats_->hide();
        return;
    }
    QString codec = QString::fromStdString(info.videoFormat);
    if (info.videoFormat == "h264")
        codec = localized("cast_codec_h264");
    else if (info.videoFormat == "hevc")
        codec = localized("cast_codec_hevc");
    stats_->setText(statisticsText(static_cast<unsigned>(info.width),
                                   static_cast<unsigned>(info.height), info.fps, codec));
    stats_->show();
    // The new text changes the label's size hint, so it is placed again before being raised above
    // the other children.
    layoutOverlays();
    stats_->raise();
}

void PlayerPanel::showVolume(double volume) {
    volumeLabel_->setText(
        localized("volume_percent")
            .replace(QLatin1StringView("{0}"), QString::number(static_cast<int>(volume * 100))));
    // Placed after the text is set, because the label is centred by its new size.
    layoutOverlays();
    volumeLabel_->show();
    volumeLabel_->raise();
    // A further change restarts the two seconds, so the label stays up throughout a drag.
    volumeTimer_.start(2000);
}

void PlayerPanel::layoutOverlays() {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // AlignAbsolute stops Qt from mirroring the alignment a second time, since the side has
    // already been chosen from the layout direction.
    const Qt::Alignment alignment =
        Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
    title_->setAlignment(alignment);
    date_->setAlignment(alignment);
    const int W = width();
    const int H = height();
    volumeLabel_->resize(volumeLabel_->sizeHint());
    const int vw = volumeLabel_->width();
    const int vh = volumeLabel_->height();
    // Centres in whole pixels: a panel 641 wide and a label 100 wide give 320 - 49 = 271, which
    // leaves 270 on the right. fittedRect() uses the same formula.
    volumeLabel_->move((W - 1) / 2 - (vw - 1) / 2, (H - 1) / 2 - (vh - 1) / 2);
    stats_->resize(stats_->sizeHint());
    // The far top corner, 12 px from the edges: right in a left-to-right layout, left in a
    // mirrored one.
    stats_->move(rtl ? 12 : W - stats_->width() - 12, 12);
}

QRect PlayerPanel::fittedRect(const QSize& picture) const {
    if (picture.isEmpty()) return {};
    // The largest rectangle of the picture's shape that fits the panel: 1920 x 1080 in 800 x 600
    // becomes 800 x 450, with left 399 - 399 = 0 and top 299 - 224 = 75.
    const QSize scaled = picture.scaled(size(), Qt::KeepAspectRatio);
    const int W = width();
    const int H = height();
    const int left = (W - 1) / 2 - (scaled.width() - 1) / 2;
    int top = (H - 1) / 2 - (scaled.height() - 1) / 2;
    // In the receiving role the embedded preview sits against the top edge instead of the middle.
    if (!owner_.host().sendingRole() && mode_ == Normal) top = 0;
    return QRect(left, top, scaled.width(), scaled.height());
}

void PlayerPanel::paintEvent(QPaintEvent*) {
    const std::string& state = owner_.state();
    // Asks the owner for a frame just before drawing. Live pictures arrive through
    // presentCastFrame() instead, and a stopped or ended item keeps what it last showed.
    if (owner_.sessionKey() != "live" && !owner_.playId().empty() && state != "stopped" &&
        state != "ended")
        owner_.takeFrame();
    QPainter painter(this);
    // Black also fills the bars beside a picture whose shape differs from the panel's.
    painter.fillRect(rect(), Qt::black);
    if (owner_.artwork()) {
        const QPixmap& background = artworkBackground();
        const QPixmap& disc = artworkDisc();
        // The background covers the whole panel and its excess is cut off. An empty size, from a
        // panel without area or an image that did not load, stops here.
        const QSize cover = background.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        if (cover.isEmpty()) return;
        // From here on, coordinates are those of a 1920 x 1080 design. A 16:9 background in a 480
        // x 540 panel becomes 960 x 540, is shifted by -240 and scaled by 0.5, so the disc centre
        // (958, 516) lands at (239, 258).
        painter.translate((width() - cover.width()) / 2.0, (height() - cover.height()) / 2.0);
        painter.scale(cover.width() / 1920.0, cover.height() / 1080.0);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRect(0, 0, 1920, 1080), background);
        painter.translate(958, 516);
        // The origin already lies at the disc's centre, so the disc turns in place.
        painter.rotate(angle_);
        painter.drawPixmap(QRect(-48, -48, 96, 96), disc);
        return;
    }
    const QImage& image = owner_.displayImage();
    if (!image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(fittedRect(image.size()), image);
    }
}

// ------------------------------------------------------- modes and controls

void PlayerPanel::setDisplayMode(int mode) {
    // The stack is required for every mode, so without it the panel stays where it is. Otherwise
    // the steps are: leave the old place, change the mode, enter the new place, then update
    // surface, icons and focus.
    auto* window = qobject_cast<QMainWindow*>(owner_.host().hostWidget());
    auto* stack = window ? qobject_cast<QStackedWidget*>(window->centralWidget()) : nullptr;
    if (!stack) return;
    const int old = mode_;
    if (old == Normal) {
        // Remembers the parent and the position in its layout. They are recorded only when leaving
        // Normal, so going from FillWindow to full screen keeps the original place.
        savedParent_ = parentWidget();
        auto* box = savedParent_ ? qobject_cast<QBoxLayout*>(savedParent_->layout()) : nullptr;
        savedIndex_ = box ? box->indexOf(this) : -1;
        if (box) box->removeWidget(this);
    } else if (old == FillWindow) {
        // Returns the window to its page area before the panel's page is taken out of the stack.
        stack->setCurrentIndex(0);
        stack->removeWidget(this);
    }
    const bool fullScreenChange = mode == FullScreen || old == FullScreen;
    mode_ = mode;
    // Only the embedded preview keeps 16:9. The cached size hints are discarded and the parent
    // layout is told, or the old height would remain in use.
    layout_->aspect = mode == Normal;
    layout_->invalidate();
    updateGeometry();
    // A page deleted while the panel was away leaves the window as home.
    QWidget* home = savedParent_ ? savedParent_.data() : window;
    if (mode == Normal) {
        // Changing the parent hides a widget, so every branch has to show the panel again. With no
        // recorded position it goes to the end of the layout.
        setParent(home, Qt::WindowFlags());
        auto* box = qobject_cast<QBoxLayout*>(home->layout());
        if (box) box->insertWidget(savedIndex_ < 0 ? box->count() : savedIndex_, this, 0);
        show();
    } else if (mode == FillWindow) {
        setParent(stack, Qt::WindowFlags());
        stack->addWidget(this);
        stack->setCurrentWidget(this);
        show();
    } else {
        setParent(home, Qt::Window | Qt::FramelessWindowHint);
        showFullScreen();
        watchScreen();
    }
    // The picture can need a new place even at the same size, because fittedRect() also looks at
    // the mode.
    placeCastSurface();
    if (mode == FillWindow)
        setControlIcon(fill_, "ic_restore_window", "restore_preview");
    else
        setControlIcon(fill_, "ic_fill_window", "fill_window");
    if (mode == FullScreen)
        setControlIcon(fullScreen_, "ic_fullscreen_exit", "exit_fullscreen");
    else
        setControlIcon(fullScreen_, "ic_fullscreen", "enter_fullscreen");
    // The controls come up before the focus is given, since a hidden button cannot take it at
    // once. The focus goes to the button that reverses the change.
    if (owner_.hasMedia()) revealControls();
    (fullScreenChange ? fullScreen_ : fill_)->setFocus(Qt::OtherFocusReason);
}

void PlayerPanel::toggleFillWindow() {
    // From full screen this leads to FillWindow and not back to the embedded preview.
    const int target = mode_ == FillWindow ? Normal : FillWindow;
    if (target != mode_) setDisplayMode(target);
}

void PlayerPanel::setFullScreen(bool on) {
    if (on) {
        if (mode_ == FullScreen) return;
        // Full screen opened from FillWindow returns there, not to the page.
        modeBeforeFullScreen_ = mode_;
        setDisplayMode(FullScreen);
    } else if (mode_ == FullScreen && modeBeforeFullScreen_ != FullScreen) {
        setDisplayMode(modeBeforeFullScreen_);
    }
}

void PlayerPanel::resetView() {
    if (mode_ != Normal) setDisplayMode(Normal);
    if (chooser_) chooser_->reject();
    // With the remembered values cleared, the next refreshState() treats even the same play id as
    // a new item.
    rememberedPlayId_.clear();
    rememberedState_.clear();
    volumeLabel_->hide();
}

void PlayerPanel::revealControls() {
    header_->show();
    footer_->show();
    controlsTimer_.stop();
    // The five seconds run only during undisturbed playback; when paused, the controls stay up.
    // Each further call starts the count again.
    if (playing() && !chooserOpen() && !slider_->isSliderDown() && !slider_->leftPressed() &&
        !press_)
        controlsTimer_.start(5000);
}

void PlayerPanel::hideControls() {
    // Focus is moved to the panel before the footer disappears. Otherwise Qt would hand it to some
    // other widget, possibly outside the panel, and handleKey() would no longer see the keys.
    if (QWidget* focused = QApplication::focusWidget(); focused && footer_->isAncestorOf(focused))
        setFocus(Qt::OtherFocusReason);
    header_->hide();
    footer_->hide();
    controlsTimer_.stop();
}

void PlayerPanel::restartCursorTimer() {
    cursorTimer_.stop();
    unsetCursor();
    // The cursor is hidden only during full-screen playback. In every other case the timer stays
    // stopped and the normal cursor remains.
    if (mode_ == FullScreen && isVisible() && playing() && !chooserOpen()) cursorTimer_.start();
}

void PlayerPanel::updateArtworkSpin() {
    if (isVisible() && startsWith(owner_.mimeType(), "audio/") && playing()) {
        // A running timer is left alone, because starting the clock again would drop the time
        // since the last step and make the disc hesitate.
        if (!spinTimer_.isActive()) {
            spinClock_.start();
            spinTimer_.start();
        }
    } else {
        spinTimer_.stop();
    }
}

void PlayerPanel::artworkStep() {
    const qint64 elapsed = spinClock_.isValid() ? spinClock_.restart() : (spinClock_.start(), 0);
    if (startsWith(owner_.mimeType(), "audio/") && playing()) {
        // The angle follows elapsed time and not the number of ticks: one turn takes 12 seconds,
        // so 33 ms adds 0.99 degrees and a tick that comes at 66 ms adds 1.98. The speed stays
        // even when ticks are late.
        angle_ = std::fmod(angle_ + static_cast<double>(elapsed) * 360.0 / 12000.0, 360.0);
        update();
    }
}

void PlayerPanel::resizeView() {
    // The player gets physical pixels: a panel 800 wide at a ratio of 1.5 reports 1200.
    const double ratio = devicePixelRatioF();
    const int w = roundedClamped(width() * ratio);
    const int h = roundedClamped(height() * ratio);
    owner_.host().guarded([&] { owner_.player().resize(w, h); });
}

// Qt 6.4 has no device-pixel-ratio change event: follow the top-level
// window's screen and that screen's logical DPI instead.
void PlayerPanel::watchScreen() {
    QWindow* handle = window()->windowHandle();
    // Without a native window there is no screen to follow yet; showEvent() calls again.
    if (!handle) return;
    // The panel's top-level window changes with full screen. Old connections are cut first, so
    // that a former window no longer triggers resizes and repeated calls do not add up.
    disconnect(screenConnection_);
    disconnect(dpiConnection_);
    const auto changed = [this] {
        // A hidden panel needs no timer, because showEvent() sends the size itself.
        if (isVisible()) resizeTimer_.start();
    };
    const auto follow = [this, changed](QScreen* screen) {
        disconnect(dpiConnection_);
        if (screen)
            dpiConnection_ = connect(screen, &QScreen::logicalDotsPerInchChanged, this, changed);
    };
    // Moving to another screen also moves the DPI connection there, besides reporting the new
    // size.
    screenConnection_ =
        connect(handle, &QWindow::screenChanged, this, [follow, changed](QScreen* s) {
            follow(s);
            changed();
        });
    follow(handle->screen());
}

// ------------------------------------------------------------------- events

bool PlayerPanel::event(QEvent* event) {
    if (event->type() == QEvent::LayoutDirectionChange) {
        // Text alignment and the corner used by the statistics both depend on the direction.
        layoutOverlays();
    }
    return QWidget::event(event);
}

void PlayerPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Sent at once and not through the 80 ms timer, so the player has the right size from the
    // start.
    resizeView();
    updateArtworkSpin();
    infoTimer_.start(1000);
    // Collects a live frame that presentCastFrame() passed over while the panel was hidden. It is
    // queued so that the show is finished first.
    if (owner_.mimeType() == "video/live")
        QMetaObject::invokeMethod(this, &PlayerPanel::presentCastFrame, Qt::QueuedConnection);
    restartCursorTimer();
    if (owner_.hasMedia()) revealControls();
    watchScreen();
}

void PlayerPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    resizeTimer_.stop();
    spinTimer_.stop();
    infoTimer_.stop();
    controlsTimer_.stop();
    cursorTimer_.stop();
    unsetCursor();
    volumeTimer_.stop();
    volumeLabel_->hide();
    // The release of a button or key may go elsewhere once the panel is hidden. A leftover press_
    // would keep the controls up, and a leftover consumedKey_ would swallow the next press of that
    // key.
    press_ = false;
    consumedKey_ = 0;
    if (chooser_) chooser_->reject();
}

void PlayerPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isVisible()) resizeTimer_.start();
    // The surface follows the new size immediately, while the player's own resize waits for the
    // timer.
    placeCastSurface();
    layoutOverlays();
}

void PlayerPanel::closeEvent(QCloseEvent* event) {
    // A request to close the full-screen window only leaves full screen; the panel itself stays
    // open.
    if (mode_ == FullScreen) {
        event->ignore();
        setFullScreen(false);
        return;
    }
    QWidget::closeEvent(event);
}

bool PlayerPanel::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                       type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove ||
                       type == QEvent::Wheel;
    // Every event of the application passes here, so the cheap test on the type comes first. Mouse
    // events matter only in full screen, where they bring the cursor back.
    if (!key && !(mouse && mode_ == FullScreen)) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Keys are taken only from the panel or its descendants in the same window, and not while the
    // chooser is open, which needs Escape and the arrows itself.
    if (!widget || (widget != this && !isAncestorOf(widget)) || widget->window() != window() ||
        !isVisible() || chooserOpen())
        return false;
    if (mouse) {
        restartCursorTimer();
        // A held button keeps the cursor visible; the release passes here too and starts the count
        // again. Mouse events are only observed and go on to their widget.
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
            (type == QEvent::MouseMove &&
             static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton))
            cursorTimer_.stop();
        return false;
    }
    return handleKey(watched, static_cast<QKeyEvent*>(event));
}

bool PlayerPanel::handleKey(QObject* watched, QKeyEvent* event) {
    const int key = event->key();
    // One physical press has one effect. Repeats and the release of a consumed key are swallowed
    // until the real release; otherwise holding Escape would first hide the controls and then
    // leave full screen with the next repeat.
    if (consumedKey_ != 0 && key == consumedKey_) {
        if (event->type() == QEvent::KeyRelease && !event->isAutoRepeat()) consumedKey_ = 0;
        return true;
    }
    if (event->type() == QEvent::KeyRelease) return false;
    const auto menu = [this] {
        if (owner_.hasMedia()) revealControls();
        // With the focus on the play button, the next Space or Enter works it. Live items hide
        // that button and leave the focus where it is.
        if (playPause_->isVisible()) playPause_->setFocus(Qt::OtherFocusReason);
    };
    bool consumed = false;
    switch (key) {
        case Qt::Key_Escape:
        case Qt::Key_Back:
            // Escape goes back one step at a time: during full-screen playback the first press
            // hides the controls and the second leaves the mode. While paused the controls stay
            // and the mode is left at once.
            if (!footer_->isHidden() && playing()) {
                hideControls();
                consumed = true;
            } else if (mode_ == FillWindow) {
                setDisplayMode(Normal);
                consumed = true;
            } else if (mode_ == FullScreen) {
                setFullScreen(false);
                consumed = true;
            }
            break;
        case Qt::Key_Menu:
            menu();
            consumed = true;
            break;
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // With the controls hidden, or the panel itself holding the focus, the key only opens
            // the controls. Otherwise it goes on to the focused button, and just the hide timer is
            // renewed.
            if (footer_->isHidden() || watched == this) {
                menu();
                consumed = true;
            } else if (owner_.hasMedia()) {
                revealControls();
            }
            break;
        case Qt::Key_Left:
        case Qt::Key_Up:
        case Qt::Key_Right:
        case Qt::Key_Down:
            // Not consumed, so the arrows still reach the focused control, for example to step the
            // slider.
            if (owner_.hasMedia()) revealControls();
            break;
        default:
            break;
    }
    // Set only after the action: a mode change hides the panel, and hideEvent() resets
    // consumedKey_, so an earlier assignment would be lost.
    if (consumed) consumedKey_ = key;
    return consumed;
}

void PlayerPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // Starts either a click or a volume drag; the movement that follows decides which.
    press_ = true;
    volumeDrag_ = false;
    pressY_ = event->position().y();
    volumeAtPress_ = owner_.volume();
    // An invalid clock lets the first step of a drag be sent without delay.
    volumeClock_.invalidate();
    controlsTimer_.stop();
    event->accept();
}

void PlayerPanel::mouseMoveEvent(QMouseEvent* event) {
    // Live sessions and an empty panel have no volume drag.
    if (!press_ || owner_.sessionKey() == "live" || owner_.playId().empty()) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // The movement counts as a share of the panel's height, upwards being louder: from y = 300 to
    // 240 in a 600 px panel is 0.1, so a volume of 0.5 becomes 0.6.
    const double d = (pressY_ - event->position().y()) / std::max(height(), 1);
    // Movements up to three percent of the height (18 px of 600) still count as a click. Once
    // passed, the drag goes on even if the pointer returns to its start.
    if (std::abs(d) > 0.03 || volumeDrag_) {
        volumeDrag_ = true;
        const double v = std::clamp(volumeAtPress_ + d, 0.0, 1.0);
        pendingVolume_ = v;
        showVolume(v);
        // The label follows every move, but commands go out at most once in 150 ms. pendingVolume_
        // keeps the newest value for the release.
        if (!(volumeClock_.isValid() && volumeClock_.elapsed() < 150)) {
            volumeClock_.start();
            send("SET_VOLUME", velvane::Json{{"volume", v}});
        }
    }
}

void PlayerPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !press_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    press_ = false;
    // A press without a drag switches the controls. While not playing it only shows them.
    if (!volumeDrag_) {
        if (!footer_->isHidden() && playing())
            hideControls();
        else if (owner_.hasMedia())
            revealControls();
        return;
    }
    // Sends the final value, which the 150 ms limit may have held back.
    send("SET_VOLUME", velvane::Json{{"volume", pendingVolume_}});
    // The press stopped the hide timer, so it has to be started again here.
    if (playing() && !footer_->isHidden()) controlsTimer_.start(5000);
}

// ------------------------------------------------------------ track chooser

void PlayerPanel::openAudioTracks() {
    if (chooser_) return;
    const velvane::PlayerStatus status = owner_.player().status();
    // Both ids are kept so that selectAudioTrack() can tell whether the item is still the same
    // when the user chooses.
    chooserMediaId_ = status.mediaId;
    chooserPlayId_ = owner_.playId();
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("audio_track_chooser"));
    chooser_ = dialog;
    dialog->setWindowTitle(localized("audio_tracks"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* box = new QVBoxLayout(dialog);
    std::vector<velvane::AudioTrack> tracks;
    // While the player still reports another play id, its tracks would belong to the wrong item,
    // so the dialog shows the empty text instead.
    if (status.playId == chooserPlayId_) tracks = owner_.player().audio_tracks();
    if (!tracks.empty()) {
        auto* list = new QListWidget(dialog);
        list->setObjectName(QStringLiteral("audio_track_list"));
        list->addItem(localized("audio_track_auto"));
        // Row 0 is the automatic choice and carries no track id. It also gets the check mark when
        // no track is marked as selected.
        int selected = 0;
        for (const velvane::AudioTrack& track : tracks) {
            // The count before insertion serves as the track number: the automatic row is already
            // there, so the first track gets 1.
            auto* item = new QListWidgetItem(audioTrackRowText(track, list->count()));
            item->setData(Qt::UserRole, QString::fromStdString(track.id));
            list->addItem(item);
            if (track.selected) selected = list->count() - 1;
        }
        QListWidgetItem* current = list->item(selected);
        current->setIcon(tintedIcon(
            "ic_check", themeColor(owner_.host().sendingRole() ? "src_device" : "dst_device")));
        list->setCurrentRow(selected);
        // Depending on the style, one click can raise both signals; selectAudioTrack() ignores the
        // second because the dialog is closed by then.
        connect(list, &QListWidget::itemClicked, this, &PlayerPanel::selectAudioTrack);
        connect(list, &QListWidget::itemActivated, this, &PlayerPanel::selectAudioTrack);
        box->addWidget(list);
    } else {
        auto* empty = new QLabel(localized("audio_tracks_empty"), dialog);
        empty->setObjectName(QStringLiteral("audio_tracks_empty"));
        box->addWidget(empty);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    box->addWidget(buttons);
    connect(dialog, &QDialog::finished, this, [this] {
        // Cleared first, because both calls below ask chooserOpen() and would otherwise leave
        // their timers stopped.
        chooser_ = nullptr;
        restartCursorTimer();
        if (owner_.hasMedia()) revealControls();
    });
    restartCursorTimer();
    controlsTimer_.stop();
    dialog->setWindowModality(Qt::WindowModal);
    // open() returns immediately, so playback updates continue and a new item can close the dialog
    // through refreshState().
    dialog->open();
}

void PlayerPanel::selectAudioTrack(QListWidgetItem* item) {
    QDialog* dialog = chooser_.data();
    if (!dialog || !dialog->isVisible() || !item) return;
    const velvane::PlayerStatus status = owner_.player().status();
    // The item may have changed while the dialog was open. The player's ids and the owner's play
    // id must all match, or the choice would apply to the wrong media; in that case only a toast
    // appears.
    if (status.mediaId == chooserMediaId_ && status.playId == chooserPlayId_ &&
        owner_.playId() == chooserPlayId_) {
        const QVariant id = item->data(Qt::UserRole);
        // Stays null for the automatic row, which has no stored id.
        velvane::Json trackId = nullptr;
        if (id.isValid()) trackId = id.toString().toStdString();
        send("SET_AUDIO_TRACK", velvane::Json{{"mediaId", chooserMediaId_}, {"trackId", trackId}});
    } else {
        owner_.host().showToast(localized("audio_track_failed"));
    }
    dialog->accept();
}

}  // namespace vlui
