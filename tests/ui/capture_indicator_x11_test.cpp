// The capture indicator on a real X server of its own (Xvfb, no window
// manager) around a window of another process, moved, resized, unmapped and
// marked hidden with the command-line tools a user's window manager would
// stand in for. Saves VL_BUILD_DIR/artefacts/capture/indicator.png, the
// orange frame around the blue window, for a person to look at.
#include "ui/capture_indicator.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "tests/support/harness.hpp"

namespace vlui {
namespace {

using namespace std::chrono_literals;
using velvane::testing::Process;
using velvane::testing::run_command;

// The children of the root, bottom to top, as the X server stacks them.
std::vector<xcb_window_t> stacking() {
    // Stays empty when the connection fails or the server sends no reply, so directlyAbove then
    // finds no pair.
    std::vector<xcb_window_t> order;
    // A short-lived connection beside Qt's own. The null name makes xcb read DISPLAY, which main
    // sets first.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        // xcb_connect returns an object even when it fails, and that object still has to be
        // released.
        xcb_disconnect(c);
        return order;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        // This pointer leads into the reply itself, so the ids are copied out before the reply is
        // freed.
        const xcb_window_t* children = xcb_query_tree_children(tree);
        order.assign(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
    }
    xcb_disconnect(c);
    return order;
}

// True when `upper` sits directly above `lower` among the root's children.
bool directlyAbove(xcb_window_t upper, xcb_window_t lower) {
    const auto order = stacking();
    // Written as i + 1 < size because size() - 1 would wrap round on an empty list. With {a,
    // lower, upper} the match is at i = 1 and order[2] decides; a topmost `lower` has nothing
    // above it and gives false.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        if (order[i] == lower) return order[i + 1] == upper;
    }
    return false;
}

// Runs one command and records its output if the exit status is not 0. ASSERT_EQ needs a function
// returning void, and it leaves only this function, not the test that called it.
void tool(const std::vector<std::string>& argv) {
    const auto result = run_command(argv);
    ASSERT_EQ(result.status, 0) << argv.front() << ": " << result.output;
}

class CaptureIndicatorX11 : public ::testing::Test {
protected:
    CaptureIndicatorX11() : settings(QString::fromStdString(dir.path().string())) {}

    void SetUp() override {
        // winId() is compared with X window ids below, which makes sense only on Qt's xcb
        // platform.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // Switched on before a test constructs its indicator.
        settings.setValue(QLatin1StringView(settings::castIndicator), true);
        // Starts the window at the geometry that the first test expects to see framed.
        target = std::make_unique<Process>(velvane::testing::ProcessOptions{
            {VLUI_CAPTURE_TEST_WINDOW, "200", "150", "480", "320"}, {}, std::nullopt, "target"});
        ASSERT_TRUE(target->wait_for_line("window "));
        for (const std::string& line : target->lines()) {
            // Skips the seven characters of "window ", so "window 4194305" gives 4194305.
            if (line.rfind("window ", 0) == 0) window = std::stoul(line.substr(7));
        }
        // Zero is both the initial value and no valid X window id, so it means that no id was
        // read.
        ASSERT_NE(window, 0u);
        // The same id in decimal, as xdotool and xprop take it on the command line.
        id = std::to_string(window);
    }

    // Builds a target such as "window:1234:4194305". The pid is a parameter so that a test can
    // name a process that does not own the window.
    QString targetText(pid_t pid) const {
        return QStringLiteral("window:%1:%2").arg(pid).arg(window);
    }

    // Polls `done` every 5 ms up to the limit. No exec() runs in these tests, so Qt's events and
    // timers are handled only while this or run() pumps them.
    static bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return velvane::testing::wait_until(
            [&] {
                QApplication::processEvents();
                return done();
            },
            limit, 5ms);
    }
    // Pumps events for the whole span, whatever happens. It serves checks that something stays as
    // it is, where until() would return at the first look.
    static void run(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    // True when the indicator is shown, has exactly these bounds and is stacked directly above the
    // target. The X query comes last and runs only if the first two hold.
    bool framed(const CaptureIndicator& indicator, const QRect& bounds) {
        return indicator.isVisible() && indicator.geometry() == bounds &&
               directlyAbove(static_cast<xcb_window_t>(indicator.winId()), window);
    }

    void saveScreenshot(const QRect& bounds) {
        const char* build = std::getenv("VL_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        const std::filesystem::path folder = std::filesystem::path(build) / "artefacts" / "capture";
        std::filesystem::create_directories(folder);
        // A few ticks for the server to draw both windows.
        run(300ms);
        // Window 0 means the whole screen, so a pixel position in the image is also a position on
        // the screen and can be taken from `bounds`.
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(QString::fromStdString((folder / "indicator.png").string())));

        const auto orange = [](QColor c) {
            return c.red() > 230 && c.green() > 130 && c.green() < 175 && c.blue() < 30;
        };
        // An exact match with the solid 0x2050c0 that the helper process gives its window as
        // background; the orange above is matched by range instead.
        const auto blue = [](QColor c) {
            return c.red() == 0x20 && c.green() == 0x50 && c.blue() == 0xc0;
        };
        // QRect's right() is left + width - 1. For 400,300 360x240 the edges are 400 to 759 and
        // 300 to 539, and the centre is 579,419. The left edge is thus sampled at x 400 and 403,
        // and the first inside pixel at 404.
        const int midX = bounds.center().x();
        const int midY = bounds.center().y();
        // The frame's four edges, 4 pixels each.
        for (const QPoint p : {QPoint(bounds.left(), midY), QPoint(bounds.left() + 3, midY),
                               QPoint(bounds.right(), midY), QPoint(bounds.right() - 3, midY),
                               QPoint(midX, bounds.top()), QPoint(midX, bounds.top() + 3),
                               QPoint(midX, bounds.bottom()), QPoint(midX, bounds.bottom() - 3)}) {
            EXPECT_TRUE(orange(shot.pixelColor(p))) << p.x() << "," << p.y() << " "
                                                    << shot.pixelColor(p).name().toStdString();
        }
        // Inside the frame the window itself shows through.
        for (const QPoint p : {QPoint(bounds.left() + 4, midY), QPoint(midX, midY),
                               QPoint(bounds.right() - 4, bounds.bottom() - 4)}) {
            EXPECT_TRUE(blue(shot.pixelColor(p))) << p.x() << "," << p.y() << " "
                                                  << shot.pixelColor(p).name().toStdString();
        }
        // Outside it: neither.
        const QColor outside = shot.pixelColor(bounds.left() - 2, midY);
        EXPECT_FALSE(orange(outside) || blue(outside));
    }

    // Declared before `settings`, which is built from its path, so the folder exists first and is
    // removed last.
    velvane::testing::TempDir dir;
    UiSettings settings;
    std::unique_ptr<Process> target;
    xcb_window_t window = 0;
    std::string id;
};

TEST_F(CaptureIndicatorX11, FollowsAWindowOfAnotherProcess) {
    CaptureIndicator indicator(settings, targetText(target->pid()));
    ASSERT_TRUE(indicator.tracking());
    ASSERT_TRUE(until([&] { return framed(indicator, QRect(200, 150, 480, 320)); }))
        << "geometry " << indicator.geometry().x() << "," << indicator.geometry().y() << " "
        << indicator.geometry().width() << "x" << indicator.geometry().height();

    // The size must survive a move, just as the position must survive the resize after it.
    tool({"xdotool", "windowmove", id, "400", "300"});
    ASSERT_TRUE(until([&] { return framed(indicator, QRect(400, 300, 480, 320)); }));
    tool({"xdotool", "windowsize", id, "360", "240"});
    ASSERT_TRUE(until([&] { return framed(indicator, QRect(400, 300, 360, 240)); }));

    // A window manager's frame around the window (left, right, top, bottom)
    // belongs to the captured area.
    tool({"xprop", "-id", id, "-f", "_NET_FRAME_EXTENTS", "32c", "-set", "_NET_FRAME_EXTENTS",
          "2, 3, 20, 5"});
    // The extents widen the window's own 400,300 360x240: x 400 - 2 = 398, y 300 - 20 = 280, width
    // 360 + 2 + 3 = 365, height 240 + 20 + 5 = 265.
    ASSERT_TRUE(until([&] { return framed(indicator, QRect(398, 280, 365, 265)); }));
    tool({"xprop", "-id", id, "-remove", "_NET_FRAME_EXTENTS"});
    ASSERT_TRUE(until([&] { return framed(indicator, QRect(400, 300, 360, 240)); }));

    tool({"xdotool", "windowunmap", id});
    ASSERT_TRUE(until([&] { return !indicator.isVisible(); }));
    // Gives the indicator time to come back by mistake before it is checked again.
    run(150ms);
    EXPECT_FALSE(indicator.isVisible());
    tool({"xdotool", "windowmap", id});
    ASSERT_TRUE(until([&] { return framed(indicator, QRect(400, 300, 360, 240)); }));

    // Minimised as a window manager says it: hidden; while hidden the
    // window comes to the top, and once restored the frame is above it again.
    tool({"xprop", "-id", id, "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE",
          "_NET_WM_STATE_HIDDEN"});
    // The window is still mapped here; only the property says that it is hidden.
    ASSERT_TRUE(until([&] { return !indicator.isVisible(); }));
    tool({"xdotool", "windowraise", id});
    // Waits until the raise has taken effect, so that framed() below proves the indicator was
    // restacked and did not just keep its old place.
    ASSERT_TRUE(until([&] { return stacking().back() == window; }));
    run(150ms);
    EXPECT_FALSE(indicator.isVisible());
    tool({"xprop", "-id", id, "-remove", "_NET_WM_STATE"});
    ASSERT_TRUE(until([&] { return framed(indicator, QRect(400, 300, 360, 240)); }));

    saveScreenshot(QRect(400, 300, 360, 240));

    // The colour setting reaches the real window on the next tick.
    settings.setValue(QLatin1StringView(settings::castIndicatorColor), QStringLiteral("#00ff00"));
    ASSERT_TRUE(until([&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // With the left edge at x 400 to 403 and the window spanning y 300 to 539, this point lies
        // in the second column of the frame.
        const QColor edge = shot.pixelColor(401, 420);
        return edge.green() > 230 && edge.red() < 30 && edge.blue() < 30;
    }));

    // The window ends with its process: gone, so hidden.
    target->stop();
    // The X server destroys a client's windows when its connection closes, so the id stops
    // existing without an unmap from the test.
    ASSERT_TRUE(until([&] { return !indicator.isVisible(); }));
}

TEST_F(CaptureIndicatorX11, AnotherOwnerIsNeverFramed) {
    // The window exists, but its _NET_WM_PID is one less than the pid in this target.
    CaptureIndicator indicator(settings, targetText(target->pid() + 1));
    // The target is still accepted as one to follow; what must not happen is that the frame
    // appears.
    ASSERT_TRUE(indicator.tracking());
    run(300ms);
    EXPECT_FALSE(indicator.isVisible());
}

TEST_F(CaptureIndicatorX11, MonitorTargetCoversTheScreen) {
    QScreen* screen = QGuiApplication::primaryScreen();
    CaptureIndicator indicator(settings, QStringLiteral("monitor:") + screen->name());
    ASSERT_TRUE(indicator.tracking());
    // There is no target window here, so only visibility and geometry are compared, not stacking.
    ASSERT_TRUE(until(
        [&] { return indicator.isVisible() && indicator.geometry() == screen->geometry(); }));
    CaptureIndicator unknown(settings, QStringLiteral("monitor:") + screen->name() + "-x");
    EXPECT_FALSE(unknown.tracking());
}

}  // namespace
}  // namespace vlui

// Brings up the X server before Qt, because QApplication connects to the display as it is
// constructed.
int main(int argc, char** argv) {
    std::string display;
    auto server = velvane::testing::start_xvfb("1280x800x24", display);
    if (!server) {
        std::fprintf(stderr, "Xvfb did not report a display\n");
        return 1;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(display));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 0;
    {
        // The inner block destroys the application while `server` is still alive, so Qt closes its
        // connection before the server stops.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
