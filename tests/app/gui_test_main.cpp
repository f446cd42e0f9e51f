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
    display.server = std::make_unique<Process>(velvane::testing::ProcessOptions{
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
        {},
        std::nullopt,
        "xvfb"});
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : display.server->lines()) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                number = line;
                break;
            }
        }
        if (number.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (number.empty()) return false;
    qputenv("DISPLAY", QByteArray(":") + QByteArray::fromStdString(number));
    qputenv("QT_QPA_PLATFORM", "xcb");
    display.tray = std::make_unique<Process>(velvane::testing::ProcessOptions{
        {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
        {{"DISPLAY", ":" + number}},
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
