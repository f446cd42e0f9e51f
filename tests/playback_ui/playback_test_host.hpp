/*
 * Provides the surroundings a FilePlayback needs in a test without a real player or application
 * window. The front calls the host through the PlaybackHost interface and the player through the
 * factory in FrontFixture; both only count or record what was asked, and tests read the public
 * fields afterwards. Player answers work the other way round: a test fills in the status or tracks
 * first, and the double returns them unchanged.
 */
#pragma once
// A small main window for the playback front's and the panel's tests: a
// central QStackedWidget whose page 0 holds the "tab_receive" button and the
// panel's page layout, a real settings store in a temporary folder, and a
// recording player double.
#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringList>
#include <QVBoxLayout>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "playback_ui/playback_host.hpp"
#include "ui/ui_settings.hpp"
#include "playback_ui/file_playback.hpp"
#include "player/player.hpp"
#include "tests/support/harness.hpp"

namespace vlui::testing {

// Records every call and answers a settable status, media info and tracks.
class RecordingPlayer : public velvane::Player {
public:
    // Calls are kept as text in the order they came, so a test can compare a whole sequence at
    // once. None of them changes `current`: after play() the status is still what the test put
    // there.
    void load(const velvane::MediaRequest& request) override {
        calls.push_back("load " + request.playId);
    }
    void play() override { calls.push_back("play"); }
    void pause() override { calls.push_back("pause"); }
    void stop() override { calls.push_back("stop"); }
    void seek(std::uint64_t ms) override { calls.push_back("seek " + std::to_string(ms)); }
    void set_volume(double volume) override {
        calls.push_back("volume " + std::to_string(volume));
        // The text form is rounded to six decimals, as in "volume 0.300000"; this list keeps the
        // exact values.
        volumes.push_back(volume);
    }
    velvane::PlayerStatus status() override { return current; }
    velvane::MediaInfo media_info() override { return info; }
    std::vector<velvane::AudioTrack> audio_tracks() override { return tracks; }
    bool select_audio_track(std::optional<std::string> id) override {
        // The request is recorded before the result is returned, so a refused selection appears in
        // `calls` too.
        calls.push_back("track " + id.value_or("auto"));
        return selectResult;
    }
    // Leaves no record, so prewarming cannot disturb tests that compare `calls` or expect it to be
    // empty.
    void prewarm() override {}
    void resize(int width, int height) override {
        calls.push_back("resize " + std::to_string(width) + "x" + std::to_string(height));
    }

    // Matches the entire entry, arguments included: "seek" does not find "seek 5000".
    bool called(const std::string& call) const {
        for (const std::string& c : calls)
            if (c == call) return true;
        return false;
    }

    std::vector<std::string> calls;
    std::vector<double> volumes;
    velvane::PlayerStatus current;
    velvane::MediaInfo info;
    std::vector<velvane::AudioTrack> tracks;
    bool selectResult = true;
};

class TestPlaybackHost : public QMainWindow, public PlaybackHost {
public:
    TestPlaybackHost() : settings_(QString::fromStdString(dir_.path().string())) {
        auto* stack = new QStackedWidget;
        setCentralWidget(stack);
        page = new QWidget;
        pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(0, 0, 0, 0);
        receive = new QPushButton(QStringLiteral("receive"), page);
        // Gives the button a name by which it can be found among the window's children.
        receive->setObjectName(QStringLiteral("tab_receive"));
        pageLayout->addWidget(receive);
        pageLayout->addStretch(1);
        stack->addWidget(page);
        QObject::connect(receive, &QPushButton::clicked, [this] { ++receiveClicks; });
        resize(800, 600);
    }

    // The cast relies on the constructor having installed the stack as central widget and on
    // nothing replacing it.
    QStackedWidget* stack() const { return static_cast<QStackedWidget*>(centralWidget()); }
    // Puts the panel into the page layout, after the button.
    void mount(QWidget* panel) { pageLayout->insertWidget(1, panel); }

    bool sendingRole() const override { return sending; }
    UiSettings& settings() override { return settings_; }
    void hideTransferList() override { ++transferHides; }
    void showToast(const QString& text) override { toasts.append(text); }
    // Turns a std::exception into a toast and false, which is how a malformed command becomes
    // visible to a test; anything else thrown passes through.
    bool guarded(const std::function<void()>& action) override {
        try {
            action();
            return true;
        } catch (const std::exception& error) {
            showToast(QString::fromUtf8(error.what()));
            return false;
        }
    }
    velvane::desktop::Application* application() override { return nullptr; }
    QWidget* hostWidget() override { return this; }

    bool sending = false;
    QStringList toasts;
    int transferHides = 0;
    int receiveClicks = 0;
    QWidget* page = nullptr;
    QVBoxLayout* pageLayout = nullptr;
    QPushButton* receive = nullptr;

private:
    // Must stay above settings_, which is built from its path; members are also destroyed in
    // reverse, so the store goes before its folder.
    velvane::testing::TempDir dir_;
    UiSettings settings_;
};

// A front over a RecordingPlayer; the player stays reachable through `player`.
struct FrontFixture {
    // The order matters: front uses host and player, so it is built last and destroyed first.
    TestPlaybackHost host;
    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    // Every request gets the same player, and the frame sink is dropped, so no picture ever comes
    // from it. The lambda holds `this`, which ties it to this fixture object.
    FilePlayback front{host, [this](velvane::FrameSink, bool) { return player; }};
};

// Handling one event may post another, so the loop runs several rounds.
inline void processEvents(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) QApplication::processEvents();
}

}  // namespace vlui::testing
