// The capture indicator over a window system the test plays: windows with an
// owner, visibility, minimised state, bounds and one stacking order.
#include "ui/capture_indicator.hpp"

#include <QApplication>
#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QRegion>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "tests/support/harness.hpp"

namespace vlui {
namespace {

using Handle = CaptureWindowSystem::Handle;
using namespace std::chrono_literals;

struct FakeWindow {
    std::uint32_t pid = 0;
    bool visible = true;
    bool minimized = false;
    QRect bounds;
};

class FakeWindowSystem : public CaptureWindowSystem {
public:
    std::optional<std::uint32_t> ownerPid(Handle window) override {
        const auto found = windows.find(window);
        if (found == windows.end()) return std::nullopt;
        return found->second.pid;
    }
    bool visible(Handle window) override {
        const auto found = windows.find(window);
        return found != windows.end() && found->second.visible;
    }
    bool minimized(Handle window) override {
        const auto found = windows.find(window);
        return found != windows.end() && found->second.minimized;
    }
    std::optional<QRect> bounds(Handle window) override {
        const auto found = windows.find(window);
        if (found == windows.end()) return std::nullopt;
        return found->second.bounds;
    }
    Handle windowAbove(Handle window) override {
        const auto at = std::find(stacking.begin(), stacking.end(), window);
        if (at == stacking.end() || at + 1 == stacking.end()) return 0;
        return *(at + 1);
    }
    bool moveAbove(Handle window, Handle target) override {
        ++restacks;
        std::erase(stacking, window);
        const auto at = std::find(stacking.begin(), stacking.end(), target);
        if (at == stacking.end()) return false;
        stacking.insert(at + 1, window);
        return true;
    }

    // The window directly above `window`, as windowAbove, for the checks.
    Handle above(Handle window) { return windowAbove(window); }
    void raise(Handle window) {
        std::erase(stacking, window);
        stacking.push_back(window);
    }

    std::map<Handle, FakeWindow> windows;
    std::vector<Handle> stacking;  // bottom to top
    int restacks = 0;
};

constexpr Handle kTarget = 7;
constexpr Handle kOther = 8;
constexpr std::uint32_t kPid = 4242;

class CaptureIndicatorTest : public ::testing::Test {
protected:
    CaptureIndicatorTest() : settings(QString::fromStdString(dir.path().string())) {
        system->windows[kTarget] = FakeWindow{kPid, true, false, QRect(120, 80, 400, 300)};
        system->windows[kOther] = FakeWindow{kPid + 1, true, false, QRect(0, 0, 50, 50)};
        system->stacking = {kTarget, kOther};
    }

    void enable(bool on) { settings.setValue(QLatin1StringView(settings::castIndicator), on); }

    std::unique_ptr<CaptureIndicator> make(const QString& target) {
        return std::make_unique<CaptureIndicator>(settings, target, system);
    }
    std::unique_ptr<CaptureIndicator> makeWindow() {
        return make(QStringLiteral("window:%1:%2").arg(kPid).arg(kTarget));
    }

    // Lets the timer tick for `span`.
    static void run(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    // Waits, ticking, until `done` holds (bounded).
    static bool until(const std::function<bool()>& done) {
        return velvane::testing::wait_until(
            [&] {
                QApplication::processEvents();
                return done();
            },
            5s, 5ms);
    }

    velvane::testing::TempDir dir;
    UiSettings settings;
    std::shared_ptr<FakeWindowSystem> system = std::make_shared<FakeWindowSystem>();
};

TEST_F(CaptureIndicatorTest, TargetTexts) {
    struct Row {
        const char* target;
        bool tracking;
        std::uint32_t pid;
        Handle window;
    };
    const Row rows[] = {
        {"window:4242:7", true, 4242, 7},
        // A pid beyond 32 bits counts as 0: the window then never matches.
        {"window:4294967296:7", true, 0, 7},
        {"window:4294967295:7", true, 4294967295u, 7},
        {"window:4242:7:1", false, 0, 0},
        {"window:4242", false, 0, 0},
        {"window:", false, 0, 0},
        {"screen:4242:7", false, 0, 0},
        {"", false, 0, 0},
        {"monitor:no such screen", false, 0, 0},
    };
    enable(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        auto indicator = make(QString::fromLatin1(row.target));
        EXPECT_EQ(indicator->tracking(), row.tracking);
        EXPECT_EQ(indicator->targetPid(), row.pid);
        EXPECT_EQ(indicator->targetWindow(), row.window);
        if (!row.tracking) {
            run(120ms);
            EXPECT_FALSE(indicator->isVisible());
        }
    }
}

TEST_F(CaptureIndicatorTest, SettingOffNeverShowsAndOnShowsWithinATick) {
    enable(false);
    auto indicator = makeWindow();
    ASSERT_TRUE(indicator->tracking());
    run(200ms);
    EXPECT_FALSE(indicator->isVisible());
    EXPECT_EQ(system->restacks, 0);

    enable(true);
    // The next tick, at most 40 ms away, shows it; the bound only guards
    // against a stopped timer.
    ASSERT_TRUE(until([&] { return indicator->isVisible(); }));
    EXPECT_EQ(indicator->geometry(), QRect(120, 80, 400, 300));
    EXPECT_EQ(system->above(kTarget), indicator->winId());
    EXPECT_EQ(system->restacks, 1);
    // Once above the target it is not restacked again on every tick.
    run(200ms);
    EXPECT_EQ(system->restacks, 1);

    enable(false);
    ASSERT_TRUE(until([&] { return !indicator->isVisible(); }));
}

TEST_F(CaptureIndicatorTest, FollowsMovesMinimiseRestoreAndOwner) {
    enable(true);
    auto indicator = makeWindow();
    ASSERT_TRUE(indicator->isVisible());  // the constructor's own tick

    system->windows[kTarget].bounds = QRect(300, 200, 640, 360);
    ASSERT_TRUE(until([&] { return indicator->geometry() == QRect(300, 200, 640, 360); }));

    system->windows[kTarget].minimized = true;
    ASSERT_TRUE(until([&] { return !indicator->isVisible(); }));
    // While it is minimised the target comes to the top, above the frame.
    system->raise(kTarget);
    ASSERT_NE(system->above(kTarget), indicator->winId());
    system->windows[kTarget].minimized = false;
    ASSERT_TRUE(until([&] { return indicator->isVisible(); }));
    EXPECT_EQ(system->above(kTarget), indicator->winId());

    system->windows[kTarget].visible = false;
    ASSERT_TRUE(until([&] { return !indicator->isVisible(); }));
    system->windows[kTarget].visible = true;
    ASSERT_TRUE(until([&] { return indicator->isVisible(); }));

    // The handle now belongs to another process: no frame around it.
    system->windows[kTarget].pid = kPid + 9;
    ASSERT_TRUE(until([&] { return !indicator->isVisible(); }));
    run(120ms);
    EXPECT_FALSE(indicator->isVisible());
    system->windows[kTarget].pid = kPid;
    ASSERT_TRUE(until([&] { return indicator->isVisible(); }));

    // Gone, or with an empty rectangle: hidden.
    system->windows[kTarget].bounds = QRect(300, 200, 0, 0);
    ASSERT_TRUE(until([&] { return !indicator->isVisible(); }));
    system->windows.erase(kTarget);
    run(120ms);
    EXPECT_FALSE(indicator->isVisible());
}

TEST_F(CaptureIndicatorTest, MaskLeavesAFourPixelFrame) {
    enable(true);
    auto indicator = makeWindow();
    ASSERT_TRUE(indicator->isVisible());
    const QRegion mask = indicator->mask();
    EXPECT_EQ(mask.boundingRect(), QRect(0, 0, 400, 300));
    struct Row {
        QPoint point;
        bool inFrame;
    };
    const Row rows[] = {
        {{0, 0}, true},      {{3, 3}, true},      {{4, 4}, false},     {{200, 3}, true},
        {{200, 4}, false},   {{399, 299}, true},  {{396, 296}, true},  {{395, 295}, false},
        {{3, 150}, true},    {{4, 150}, false},   {{396, 150}, true},  {{395, 150}, false},
        {{200, 150}, false}, {{200, 296}, true},  {{200, 295}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(mask.contains(row.point), row.inFrame)
            << row.point.x() << "," << row.point.y();
    }
    // A new size gets a new frame on the next tick.
    system->windows[kTarget].bounds = QRect(120, 80, 200, 100);
    ASSERT_TRUE(until([&] { return indicator->mask().boundingRect() == QRect(0, 0, 200, 100); }));
    EXPECT_TRUE(indicator->mask().contains(QPoint(196, 96)));
    EXPECT_FALSE(indicator->mask().contains(QPoint(195, 95)));
}

// The window system reports device pixels; on a scaled screen (the same
// binary runs with QT_SCALE_FACTOR 1.5 and 2) the frame, in Qt's pixels,
// covers the window's odd device geometry whole and overshoots each edge by
// less than one of Qt's pixels. At scale 1 it is the window's rectangle.
TEST_F(CaptureIndicatorTest, DevicePixelsOfOddGeometryAreCoveredWhole) {
    enable(true);
    auto indicator = makeWindow();
    ASSERT_TRUE(indicator->isVisible());
    const qreal ratio = indicator->devicePixelRatioF();
    const QRect rows[] = {
        {121, 81, 401, 301}, {1, 1, 1, 1}, {3, 5, 7, 9},      {4, 4, 4, 4},
        {120, 80, 400, 300}, {0, 0, 1, 1}, {299, 133, 17, 3}, {5, 7, 2, 2},
    };
    for (const QRect& device : rows) {
        SCOPED_TRACE(testing::Message() << device.x() << "," << device.y() << " " << device.width()
                                        << "x" << device.height() << " at " << ratio);
        system->windows[kTarget].bounds = device;
        run(120ms);
        const QRect frame = indicator->geometry();
        const auto check = [ratio](const char* edge, int logical, int device_edge, bool far) {
            const qreal at = logical * ratio;
            if (far) {
                EXPECT_GE(at + 1e-9, device_edge) << edge;
                EXPECT_LT(at, device_edge + ratio - 1e-9) << edge;
            } else {
                EXPECT_LE(at - 1e-9, device_edge) << edge;
                EXPECT_GT(at, device_edge - ratio + 1e-9) << edge;
            }
        };
        check("left", frame.x(), device.x(), false);
        check("top", frame.y(), device.y(), false);
        check("right", frame.x() + frame.width(), device.x() + device.width(), true);
        check("bottom", frame.y() + frame.height(), device.y() + device.height(), true);
        if (ratio == 1.0) {
            EXPECT_EQ(frame, device);
        }
    }
}

TEST_F(CaptureIndicatorTest, ColourFromTheSettings) {
    enable(true);
    auto indicator = makeWindow();
    EXPECT_EQ(indicator->palette().color(QPalette::Window), QColor(0xFF, 0x98, 0x00));
    EXPECT_TRUE(indicator->autoFillBackground());

    struct Row {
        QVariant stored;
        QColor expected;
    };
    const Row rows[] = {
        {QStringLiteral("#00ff00"), QColor(0, 255, 0)},
        {QColor(0, 0, 255), QColor(0, 0, 255)},
        {QStringLiteral("red"), QColor(255, 0, 0)},
        // Not a colour: the theme's default.
        {QStringLiteral("no colour"), QColor(0xFF, 0x98, 0x00)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored.toString().toStdString());
        settings.setValue(QLatin1StringView(settings::castIndicatorColor), row.stored);
        indicator->update();
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            EXPECT_EQ(indicator->palette().color(group, QPalette::Window), row.expected);
        }
    }
    // Pure green reaches the frame on the timer's next tick.
    settings.setValue(QLatin1StringView(settings::castIndicatorColor), QStringLiteral("#00FF00"));
    ASSERT_TRUE(until(
        [&] { return indicator->palette().color(QPalette::Window) == QColor(0, 255, 0); }));
}

TEST_F(CaptureIndicatorTest, PulseOpacity) {
    struct Row {
        qint64 ms;
        double expected;
    };
    const Row rows[] = {
        {0, 80.0 / 255}, {600, 167.5 / 255}, {1200, 1.0}, {1800, 167.5 / 255}, {2400, 80.0 / 255},
        {3600, 1.0},
    };
    for (const Row& row : rows) {
        EXPECT_NEAR(CaptureIndicator::pulseOpacity(row.ms), row.expected, 1e-9) << row.ms;
    }
    enable(true);
    auto indicator = makeWindow();
    run(100ms);
    EXPECT_GE(indicator->windowOpacity(), 80.0 / 255 - 0.01);
    EXPECT_LE(indicator->windowOpacity(), 1.0);
}

TEST_F(CaptureIndicatorTest, MonitorTargets) {
    enable(true);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    auto indicator = make(QStringLiteral("monitor:") + screen->name());
    ASSERT_TRUE(indicator->tracking());
    EXPECT_EQ(indicator->targetScreen(), screen);
    EXPECT_TRUE(indicator->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_EQ(indicator->geometry(), screen->geometry());
    EXPECT_EQ(system->restacks, 0);
    enable(false);
    ASSERT_TRUE(until([&] { return !indicator->isVisible(); }));
}

TEST_F(CaptureIndicatorTest, WindowFlags) {
    auto indicator = makeWindow();
    const Qt::WindowFlags flags = indicator->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_FALSE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(indicator->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(indicator->testAttribute(Qt::WA_QuitOnClose));
    EXPECT_TRUE(indicator->isWindow());
}

// Off X11 (this binary runs offscreen) the platform's window system knows
// no window, so a window target is never framed.
TEST_F(CaptureIndicatorTest, DefaultSystemOffX11KnowsNoWindow) {
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    enable(true);
    CaptureIndicator indicator(settings, QStringLiteral("window:%1:%2").arg(kPid).arg(kTarget));
    EXPECT_TRUE(indicator.tracking());
    run(120ms);
    EXPECT_FALSE(indicator.isVisible());
}

}  // namespace
}  // namespace vlui
