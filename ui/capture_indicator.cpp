/*
 * Shows a pulsing coloured frame around a captured window or monitor, as a click-through widget
 * masked down to its border. The constructor parses the target and, when it is usable, starts a
 * timer whose ticks run update(). Each tick rereads the settings, follows the target, and then
 * refreshes mask, colour and opacity, or hides the frame. Hiding does not stop the timer, so the
 * frame returns once the setting is on and the target can be followed again. Window targets are
 * queried and restacked through a CaptureWindowSystem, chosen by the Qt platform in use unless the
 * caller supplies one.
 */
#include "ui/capture_indicator.hpp"

#include <QBrush>
#include <QGuiApplication>
#include <QPalette>
#include <QRegion>
#include <QStringList>

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#endif

namespace vlui {
namespace {

// Knows no window: every target is gone.
class NoWindowSystem : public CaptureWindowSystem {
public:
    // followWindow() gives up on this empty answer, so a window target simply stays without a
    // frame.
    std::optional<std::uint32_t> ownerPid(Handle) override { return std::nullopt; }
    bool visible(Handle) override { return false; }
    bool minimized(Handle) override { return false; }
    std::optional<QRect> bounds(Handle) override { return std::nullopt; }
    Handle windowAbove(Handle) override { return 0; }
    bool moveAbove(Handle, Handle) override { return false; }
};

#if defined(__linux__) && !defined(_WIN32)

// X11 over the application's own xcb connection, asked again on every call
// so that a missing connection (Wayland, offscreen) reads as "gone". Window
// managers describe their windows with EWMH and ICCCM properties; without a
// window manager (a bare X server) the tree order stands in for the
// stacking list and the frame extents are zero.
class X11WindowSystem : public CaptureWindowSystem {
public:
    std::optional<std::uint32_t> ownerPid(Handle window) override {
        xcb_connection_t* c = connection();
        if (!c) return std::nullopt;
        // The pid is a property that the client sets on its own window. A window without it has no
        // known owner, and followWindow() then treats it as gone.
        const auto values = property32(c, xid(window), atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
        if (values.empty()) return std::nullopt;
        return values.front();
    }

    bool visible(Handle window) override {
        xcb_connection_t* c = connection();
        if (!c) return false;
        auto reply = own(xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, xid(window)), nullptr));
        // Viewable means that the window and all its ancestors are mapped, so a client inside an
        // unmapped frame counts as invisible. The reply is null for a window that no longer
        // exists.
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    bool minimized(Handle window) override {
        xcb_connection_t* c = connection();
        if (!c) return false;
        const xcb_window_t w = xid(window);
        const xcb_atom_t hidden = atom(c, "_NET_WM_STATE_HIDDEN");
        for (std::uint32_t state : property32(c, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM)) {
            if (hidden != XCB_ATOM_NONE && state == hidden) return true;
        }
        // Second source for window managers that do not set the EWMH state. The ICCCM property
        // uses its own atom as its type as well, and its first item is the state.
        const xcb_atom_t wmState = atom(c, "WM_STATE");
        const auto icccm = property32(c, w, wmState, wmState);
        constexpr std::uint32_t kIconicState = 3;
        return !icccm.empty() && icccm.front() == kIconicState;
    }

    std::optional<QRect> bounds(Handle window) override {
        xcb_connection_t* c = connection();
        if (!c) return std::nullopt;
        const xcb_window_t w = xid(window);
        auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
        if (!geometry) return std::nullopt;
        // The geometry's own x and y are relative to the parent, which may be the window manager's
        // frame, so the window's corner (0, 0) is translated to root coordinates instead.
        auto origin = own(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, w, geometry->root, 0, 0), nullptr));
        if (!origin) return std::nullopt;
        QRect rect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        // left, right, top, bottom
        const auto extents = property32(c, w, atom(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
        if (extents.size() >= 4) {
            // Grows the client area to the decorated window. A client at (104, 130) of 800 x 600
            // with extents 4, 4, 30, 4 becomes (100, 100) of 808 x 634.
            rect.adjust(-static_cast<int>(extents[0]), -static_cast<int>(extents[2]),
                        static_cast<int>(extents[1]), static_cast<int>(extents[3]));
        }
        return rect;
    }

    Handle windowAbove(Handle window) override {
        xcb_connection_t* c = connection();
        if (!c) return 0;
        const xcb_window_t w = xid(window);
        const xcb_window_t root = rootOf(c, w);
        if (root == XCB_WINDOW_NONE) return 0;
        // The window manager's list, bottom to top, holds client windows.
        const auto stacking =
            property32(c, root, atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
        for (std::size_t i = 0; i < stacking.size(); ++i) {
            // 0 means both "topmost" and "not found". Neither equals the indicator's own id, so
            // followWindow() asks for a restack in both cases.
            if (stacking[i] == w) return i + 1 < stacking.size() ? stacking[i + 1] : 0;
        }
        // Otherwise the root's children, also bottom to top.
        const xcb_window_t top = topLevel(c, w);
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (!tree || top == XCB_WINDOW_NONE) return 0;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        // The root's children are top-level windows, so the search uses the target's top-level
        // ancestor and may return a frame rather than a client window.
        for (int i = 0; i < count; ++i) {
            if (children[i] == top) return i + 1 < count ? children[i + 1] : 0;
        }
        return 0;
    }

    bool moveAbove(Handle window, Handle target) override {
        xcb_connection_t* c = connection();
        if (!c) return false;
        // Only siblings restack: under a reparenting window manager these
        // are the frames, the root's children.
        const xcb_window_t self = topLevel(c, xid(window));
        const xcb_window_t sibling = topLevel(c, xid(target));
        if (self == XCB_WINDOW_NONE || sibling == XCB_WINDOW_NONE || self == sibling) return false;
        // X reads the values in the order of their mask bits, lowest first: sibling, then stack
        // mode.
        const std::uint32_t values[] = {sibling, XCB_STACK_MODE_ABOVE};
        // The checked request waits for the server's verdict, so a window that vanished since the
        // lookup gives false here. The error is allocated by xcb and must be freed by the caller.
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_configure_window_checked(
                   c, self, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values));
        if (error) {
            std::free(error);
            return false;
        }
        return true;
    }

private:
    // xcb allocates replies with malloc, so they need free() and not delete. A null reply is fine:
    // unique_ptr does not call the deleter for it.
    struct FreeReply {
        void operator()(void* reply) const { std::free(reply); }
    };
    template <typename T>
    static std::unique_ptr<T, FreeReply> own(T* reply) {
        return std::unique_ptr<T, FreeReply>(reply);
    }

    static xcb_window_t xid(Handle handle) { return static_cast<xcb_window_t>(handle); }

    static xcb_connection_t* connection() {
        auto* app = qGuiApp;
        if (!app) return nullptr;
        // Null when the application runs on a platform plugin other than xcb.
        auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
        return x11 ? x11->connection() : nullptr;
    }

    // Atoms are server-wide; one cache for the one connection the
    // application holds (a new connection empties it).
    xcb_atom_t atom(xcb_connection_t* c, const char* name) {
        if (c != cachedFor_) {
            atoms_.clear();
            cachedFor_ = c;
        }
        for (const auto& [known, value] : atoms_) {
            if (known == name) return value;
        }
        // The 1 asks for existing atoms only: an unknown name yields XCB_ATOM_NONE and is not
        // created on the server. property32() answers that value with an empty list.
        auto reply = own(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        // Only atoms the server knows are cached: one a window manager
        // creates later is asked for again.
        if (value != XCB_ATOM_NONE) atoms_.emplace_back(name, value);
        return value;
    }

    // A property of 32-bit items (at most 4096 of them); empty when absent,
    // of another type or format.
    static std::vector<std::uint32_t> property32(xcb_connection_t* c, xcb_window_t w,
                                                 xcb_atom_t name, xcb_atom_t type) {
        if (name == XCB_ATOM_NONE) return {};
        // The length 4096 counts 4-byte units, so at most 16384 bytes arrive and a longer property
        // is cut off there.
        auto reply =
            own(xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 4096), nullptr));
        if (!reply || reply->type != type || reply->format != 32) return {};
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        const int bytes = xcb_get_property_value_length(reply.get());
        if (!data || bytes <= 0) return {};
        // xcb packs these items as 4 bytes each on every architecture, so 16 bytes of frame
        // extents make 4 values.
        return std::vector<std::uint32_t>(data, data + bytes / 4);
    }

    static xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t w) {
        auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
        return geometry ? geometry->root : xcb_window_t{XCB_WINDOW_NONE};
    }

    // The ancestor of `w` that is a child of the root (`w` itself without a
    // window manager); none when `w` does not exist.
    static xcb_window_t topLevel(xcb_connection_t* c, xcb_window_t w) {
        // Climbs one parent per round. For a client inside a frame, the first round moves to the
        // frame and the second finds the root as its parent and returns the frame. The bound ends
        // the climb even if windows are reparented meanwhile.
        for (int depth = 0; depth < 64; ++depth) {
            auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
            if (!tree) return XCB_WINDOW_NONE;
            if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return w;
            w = tree->parent;
        }
        return XCB_WINDOW_NONE;
    }

    xcb_connection_t* cachedFor_ = nullptr;
    std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

#endif

// "window:PID:HANDLE" and "monitor:NAME".
constexpr QLatin1StringView kWindowPrefix("window:");
constexpr QLatin1StringView kMonitorPrefix("monitor:");

}  // namespace

std::shared_ptr<CaptureWindowSystem> defaultCaptureWindowSystem() {
#if defined(__linux__) && !defined(_WIN32)
    // Decided at run time: a Linux build running under Wayland gets NoWindowSystem.
    if (QGuiApplication::platformName() == QLatin1StringView("xcb"))
        return std::make_shared<X11WindowSystem>();
#endif
    return std::make_shared<NoWindowSystem>();
}

// One smooth swing every 2400 ms between 80/255 and full opacity: 0 ms gives about 0.31, 600 ms
// gives 167.5/255 or about 0.66, 1200 ms gives 1.0, and 2400 ms is back at 0.31.
double CaptureIndicator::pulseOpacity(qint64 elapsedMs) {
    constexpr qint64 kPeriodMs = 2400;
    // The second modulo brings negative times into range as well: -600 becomes 1800.
    const qint64 t = ((elapsedMs % kPeriodMs) + kPeriodMs) % kPeriodMs;
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(t) / kPeriodMs;
    return ((1.0 - std::cos(phase)) * 87.5 + 80.0) / 255.0;
}

CaptureIndicator::CaptureIndicator(UiSettings& settings, const QString& target,
                                   std::shared_ptr<CaptureWindowSystem> system)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                  Qt::WindowDoesNotAcceptFocus),
      settings_(settings),
      system_(system ? std::move(system) : defaultCaptureWindowSystem()) {
    // Showing the frame must not take activation from the captured application, and an open frame
    // must not keep the program running after its last real window closes.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_QuitOnClose, false);
    // The frame has no painting code here: Qt fills the widget with the palette's Window colour,
    // which is why update() sets that role.
    setAutoFillBackground(true);

    bool found = false;
    if (target.startsWith(kWindowPrefix)) {
        const QStringList parts = target.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() == 3) {
            const qulonglong pid = parts[1].toULongLong();
            // Both numbers are read as decimal, and text that is not a number becomes 0. A pid
            // beyond 32 bits also becomes 0 instead of being cut down to some other process's pid.
            pid_ = pid > 0xFFFFFFFFULL ? 0 : static_cast<std::uint32_t>(pid);
            window_ = parts[2].toULongLong();
            found = true;
        }
    } else if (target.startsWith(kMonitorPrefix)) {
        // Takes everything after the prefix, so a screen name may itself contain colons, unlike
        // the window form, which must split into exactly three parts.
        const QString name = target.mid(kMonitorPrefix.size());
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen->name() == name) {
                screen_ = screen;
                break;
            }
        }
        if (screen_) {
            monitor_ = true;
            found = true;
            // A monitor has no window to stack above, so the frame stays on top of everything. The
            // flag is set before winId() is called below, since changing window flags can recreate
            // the native window.
            setWindowFlag(Qt::WindowStaysOnTopHint);
            setScreen(screen_);
            setGeometry(screen_->geometry());
        }
    }
    // Without a usable target the timer never starts, and this class never shows the widget.
    if (!found) return;

#if defined(_WIN32)
    // Keeps the frame out of the captured picture. winId() creates the native window now, so the
    // exclusion holds before the first show.
    SetWindowDisplayAffinity(reinterpret_cast<HWND>(winId()), WDA_EXCLUDEFROMCAPTURE);
#endif
    // Started before the first update(), which reads the elapsed time. The direct call below
    // brings the frame up at once instead of one tick later.
    pulse_.start();
    connect(&timer_, &QTimer::timeout, this, [this] { update(); });
    timer_.start(kTickMs);
    update();
}

CaptureIndicator::~CaptureIndicator() = default;

QScreen* CaptureIndicator::targetScreen() const { return screen_.data(); }

// Hides QWidget::update() by name; within this class a call to update() runs this whole step, not
// a repaint request. The setting is read on each tick, so switching it takes effect without
// recreating the widget.
void CaptureIndicator::update() {
    if (!readBool(settings_, QLatin1StringView(settings::castIndicator),
                  settings::defaultCastIndicator)) {
        hide();
        return;
    }
    if (monitor_) {
        if (!screen_) {
            hide();
            return;
        }
        // Follows changes of resolution or arrangement, and the comparison spares a geometry
        // request on ticks where nothing moved.
        if (geometry() != screen_->geometry()) setGeometry(screen_->geometry());
    } else if (!followWindow()) {
        hide();
        return;
    }

    const QRect own = rect();
    // The mask is rebuilt only when the size changed; an unset mask has an empty bounding
    // rectangle, so the first pass builds it. With a frame width of 4, an 808 x 634 widget would
    // get a hole of 800 x 626. A widget too small for a hole has an empty inner region and is
    // filled entirely.
    if (mask().boundingRect() != own) {
        const QRect inner = own.adjusted(kFrameWidth, kFrameWidth, -kFrameWidth, -kFrameWidth);
        setMask(QRegion(own).subtracted(QRegion(inner)));
    }

    const QColor colour = readColor(settings_, QLatin1StringView(settings::castIndicatorColor),
                                    themeColor("capture_indicator"));
    // Setting a palette triggers change events and a repaint, so it is done only for a new colour.
    if (colour != palette().color(QPalette::Window)) {
        QPalette shades = palette();
        shades.setBrush(QPalette::All, QPalette::Window, QBrush(colour, Qt::SolidPattern));
        setPalette(shades);
    }

    // Opacity comes before show(), so a frame that reappears starts with the right geometry, mask,
    // colour and brightness.
    setWindowOpacity(pulseOpacity(pulse_.elapsed()));
    if (isHidden()) show();
}

bool CaptureIndicator::followWindow() {
    const std::optional<std::uint32_t> owner = system_->ownerPid(window_);
    // The system may give a closed window's handle to another process. Comparing the owner on each
    // tick keeps the frame from jumping to such a window.
    if (!owner || *owner != pid_) return false;
    if (!system_->visible(window_) || system_->minimized(window_)) return false;
    const std::optional<QRect> found = system_->bounds(window_);
    if (!found || found->isEmpty()) return false;
    // The window system counts device pixels, Qt places widgets in
    // device-independent ones. The edges are converted, not the size: a
    // position and a size rounded apart put the far edge a pixel off for
    // odd geometry. Each edge is rounded outwards, so the frame covers every
    // device pixel of the window's border.
    const qreal ratio = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
    // At ratio 1.5, a left edge of 101 scales to 67.33 and becomes 67, while a right edge of 301
    // scales to 200.67 and becomes 201. The 1e-9 keeps a result that is whole apart from rounding
    // error from being pushed out by another pixel.
    const auto outer = [ratio](int edge, bool far) {
        const qreal scaled = edge / ratio;
        return static_cast<int>(far ? std::ceil(scaled - 1e-9) : std::floor(scaled + 1e-9));
    };
    const int left = outer(found->left(), false);
    const int top = outer(found->top(), false);
    // Uses x() + width() because QRect::right() is the last pixel inside, one less than the far
    // edge.
    const int right = outer(found->x() + found->width(), true);
    const int bottom = outer(found->y() + found->height(), true);
    const QRect bounds(left, top, right - left, bottom - top);

    const CaptureWindowSystem::Handle self = winId();
    // Checked first so that a frame already in place sends no restacking request on each tick.
    if (system_->windowAbove(window_) == self) {
        // Already directly above the target: only the rectangle may change.
        if (geometry() != bounds) setGeometry(bounds);
        return true;
    }
    if (geometry() != bounds) setGeometry(bounds);
    // When the restack fails, update() hides the frame, and the next tick tries again.
    return system_->moveAbove(self, window_);
}

}  // namespace vlui
