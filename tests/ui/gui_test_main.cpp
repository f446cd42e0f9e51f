// main of the interface tests: one QApplication for the whole binary (ctest
// sets QT_QPA_PLATFORM=offscreen), then every gtest case on its thread.
//
// With VL_TEST_DISPLAY=xvfb the binary first starts its own Xvfb (a free
// display chosen by Xvfb itself, no TCP) and trayer on it, so the same cases
// run on a real X server with a real XEmbed tray; both stop with the binary.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

struct TestDisplay {
    std::unique_ptr<velvane::testing::Process> server;
    std::unique_ptr<velvane::testing::Process> tray;
};

// Starts Xvfb and trayer; the display number comes from -displayfd.
bool startDisplay(TestDisplay& display) {
    using velvane::testing::Process;
    std::string name;
    display.server = velvane::testing::start_xvfb("1280x800x24", name);
    if (!display.server) return false;
    qputenv("DISPLAY", QByteArray::fromStdString(name));
    qputenv("QT_QPA_PLATFORM", "xcb");
    display.tray = std::make_unique<Process>(velvane::testing::ProcessOptions{
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
        {{"DISPLAY", name}},
        std::nullopt,
        "trayer"});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    TestDisplay display;
    const bool xvfb = qgetenv("VL_TEST_DISPLAY") == "xvfb";
    if (xvfb && !startDisplay(display)) {
        std::fprintf(stderr, "Xvfb did not report a display\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (xvfb) {
        // trayer takes the tray selection shortly after it starts.
        for (int i = 0; i < 500 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(20);
        }
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            std::fprintf(stderr, "no system tray on the Xvfb display\n");
            return 1;
        }
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
