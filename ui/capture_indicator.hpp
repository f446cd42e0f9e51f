#pragma once
// CaptureIndicator: the sending role's pulsing frame around what a screen
// cast captures, a window of another program or a whole monitor. It is a
// frameless top-level window of its own that never takes focus or input;
// every 40 ms it reads "cast/indicator" and "cast/indicatorColor", follows
// the target and pulses its opacity once every 2.4 s. The receiving program
// never creates one.
//
// Targets: "window:PID:HANDLE" (decimal; a pid above 32 bits counts as 0)
// and "monitor:NAME" (the QScreen of that name). Any other text, or a
// monitor name no screen has, makes the indicator inert: no timer, never
// shown.
//
// The window system is reached through CaptureWindowSystem. The default one
// speaks X11 over xcb with the properties window managers set; under
// Wayland, offscreen or without an X11 connection it reports every window as
// gone, so a window target stays hidden. Windows' exclusion from capture
// (display affinity) has no X11 counterpart: on X11 the frame may appear in
// a capture of the whole screen.
//
// Ownership: created without a parent by the playback front, which deletes
// it; the settings store outlives it. The window system is shared.
// Threads: interface thread only (the timer ticks there).
// Errors: none thrown; a failing window-system call hides the frame.

#include <QElapsedTimer>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

namespace vlui {

class UiSettings;

// The window-system calls the indicator makes. Handles are native window ids
// (X11 window ids on this platform). Every call answers for "now"; a window
// that does not exist reports nullopt, false or an empty rectangle.
class CaptureWindowSystem {
public:
    using Handle = std::uint64_t;
    virtual ~CaptureWindowSystem() = default;

    // The process id that owns the window, nullopt when unknown or gone.
    virtual std::optional<std::uint32_t> ownerPid(Handle window) = 0;
    // Mapped and viewable.
    virtual bool visible(Handle window) = 0;
    // Minimised (iconified, or hidden by the window manager).
    virtual bool minimized(Handle window) = 0;
    // The window's outer frame in the screen's device pixels; nullopt when
    // unknown.
    virtual std::optional<QRect> bounds(Handle window) = 0;
    // The window directly above `window` in the stacking order; 0 when it is
    // the topmost or the order is unknown.
    virtual Handle windowAbove(Handle window) = 0;
    // Restacks `window` directly above `target`; false when refused.
    virtual bool moveAbove(Handle window, Handle target) = 0;
};

// The window system of the running platform: X11 over xcb when the
// application runs on xcb, otherwise one that knows no window.
std::shared_ptr<CaptureWindowSystem> defaultCaptureWindowSystem();

class CaptureIndicator : public QWidget {
public:
    // `system` null means defaultCaptureWindowSystem().
    CaptureIndicator(UiSettings& settings, const QString& target,
                     std::shared_ptr<CaptureWindowSystem> system = nullptr);
    ~CaptureIndicator() override;
    CaptureIndicator(const CaptureIndicator&) = delete;
    CaptureIndicator& operator=(const CaptureIndicator&) = delete;

    // One tick: hide while "cast/indicator" is off or the target is gone,
    // else follow the target, keep the 4-pixel frame mask, take the colour,
    // pulse and show. Hides QWidget::update() on purpose: nothing repaints
    // this widget by hand, its background is the palette.
    void update();

    // The timer runs (a target was found).
    bool tracking() const { return timer_.isActive(); }
    std::uint32_t targetPid() const { return pid_; }
    CaptureWindowSystem::Handle targetWindow() const { return window_; }
    QScreen* targetScreen() const;

    // Window opacity `elapsedMs` after the pulse clock started: from 80/255
    // up to 1 and back once every 2400 ms.
    static double pulseOpacity(qint64 elapsedMs);
    // The frame edge in pixels.
    static constexpr int kFrameWidth = 4;
    static constexpr int kTickMs = 40;

private:
    bool followWindow();

    UiSettings& settings_;
    std::shared_ptr<CaptureWindowSystem> system_;
    CaptureWindowSystem::Handle window_ = 0;  // 0 for a monitor target
    std::uint32_t pid_ = 0;
    bool monitor_ = false;
    QPointer<QScreen> screen_;  // monitor target; null once the screen is gone
    QTimer timer_;
    QElapsedTimer pulse_;
};

}  // namespace vlui
