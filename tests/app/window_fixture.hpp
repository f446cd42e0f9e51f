#pragma once
// A real main window on the real facade, whose control transport and
// services are the scripted test stand-ins; a fresh data directory, receive
// folder and XDG config folder per test.
#include "app/program.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "app/window.hpp"
#include "facade/application.hpp"
#include "playback_ui/file_playback.hpp"
#include "player/mpv_player.hpp"
#include "tests/fakes/facade_fakes.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/support/harness.hpp"

#include <QApplication>
#include <QDir>
#include <QThread>
#include <QTimer>

#include <atomic>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace vlui::testing {

inline QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// Runs answer on the next modal widget that opens (polled every 10 ms for at
// most 3 s), so a test can answer a box that exec() opens.
inline void answerModal(std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, tries] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
        } else if (++*tries > 300) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

// The libmpv player without a sound device; starts counts every libmpv
// start-up (first use or warm-up).
inline FilePlayback::PlayerFactory silentPlayer(std::shared_ptr<std::atomic<int>> starts) {
    return [starts](velvane::FrameSink sink, bool preview) {
        velvane::MpvPlayerHooks hooks;
        hooks.extra_options = {{"ao", "null"}};
        hooks.on_initialized = [starts](void*) { ++*starts; };
        return velvane::make_mpv_player(std::move(sink), preview, std::move(hooks));
    };
}

// Processes events until done() holds or about 10 s passed.
inline bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!done()) QThread::msleep(10);
    }
    return done();
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        velvane::testing::reset_fakes();
        velvane::testing::transport_script().listen_port = 47001;
        std::filesystem::create_directories(temp.path() / "receive");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(qpath(temp.path() / "config")));
        preset(settings::filesDirectory, qpath(temp.path() / "receive"));
    }
    void TearDown() override {
        window.reset();
        qunsetenv("XDG_CONFIG_HOME");
    }
    QString dataDirectory() const { return qpath(temp.path() / "data"); }
    // Writes a key before the window starts.
    void preset(const QString& key, const QVariant& value) {
        QDir().mkpath(dataDirectory());
        UiSettings settings(dataDirectory());
        settings.setValue(key, value);
    }
    Window& open() {
        window = std::make_unique<Window>(false, dataDirectory(), &makeApplication,
                                          receivingPages(), silentPlayer(playerStarts));
        return *window;
    }
    int transportCalls(const std::string& operation) const {
        int count = 0;
        for (const auto& call : velvane::testing::transport_script().calls)
            count += call.first == operation;
        return count;
    }
    std::vector<velvane::Json> transportArguments(const std::string& operation) const {
        std::vector<velvane::Json> found;
        for (const auto& call : velvane::testing::transport_script().calls)
            if (call.first == operation) found.push_back(call.second);
        return found;
    }

    velvane::testing::TempDir temp;
    std::shared_ptr<std::atomic<int>> playerStarts = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<Window> window;
};

}  // namespace vlui::testing
