// main of the widget tests: one QApplication for the whole binary, then
// every gtest case on its thread. ctest sets QT_QPA_PLATFORM=offscreen; with
// VL_TEST_DISPLAY=xvfb the binary first starts its own Xvfb (1920x1080, a
// display number chosen by Xvfb itself, no TCP), which stops with it.
#include <QApplication>
#include <QLocale>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>
#include <thread>

#include "ui/resources.hpp"
#include "tests/support/harness.hpp"

namespace {

std::unique_ptr<velvane::testing::Process> startXvfb() {
    std::string display;
    auto server = velvane::testing::start_xvfb("1920x1080x24", display);
    if (server) {
        qputenv("DISPLAY", QByteArray::fromStdString(display));
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<velvane::testing::Process> xvfb;
    if (qgetenv("VL_TEST_DISPLAY") == "xvfb") {
        xvfb = startXvfb();
        if (!xvfb) {
            std::fprintf(stderr, "Xvfb did not report a display\n");
            return 1;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    // The tests read English texts and English dates.
    vlui::installLanguage(QStringLiteral("en"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
