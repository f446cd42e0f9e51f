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

#include "app/resources.hpp"
#include "tests/support/harness.hpp"

namespace {

std::unique_ptr<velvane::testing::Process> startXvfb() {
    using velvane::testing::Process;
    auto server = std::make_unique<Process>(velvane::testing::ProcessOptions{
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"},
        {},
        std::nullopt,
        "xvfb"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : server->lines()) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                qputenv("DISPLAY", QByteArray(":") + QByteArray::fromStdString(line));
                qputenv("QT_QPA_PLATFORM", "xcb");
                return server;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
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
