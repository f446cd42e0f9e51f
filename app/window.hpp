#pragma once
// Window: the program's only top-level window and the owner of everything the
// interface keeps: the settings store "ui.ini", the application facade, the
// transfer list, the navigation rail with its pages, the status toast, the
// 100 ms poll timer, the open pairing prompts and the tray icon.
//
// The constructor performs the whole start-up of the interface and, unless
// asked to wait for the first paint, of the facade (it throws whatever the
// factory, the facade or a JSON access throws; nothing of the window
// survives). Waiting, the facade (servers, receivers, discovery) starts
// right after the window's first paint, or when startServices is called;
// a failure then is reported by startFailed. The destructor stops the facade
// after it saved the geometry and cut every open prompt off the window.
//
// Facade calls made from timers, rebuilds, the first paint and user actions
// run through guarded(): a std::exception becomes a toast for 3500 ms.
//
// The window owns the playback front (FilePlayback): it is created before
// the facade, its player reaches the facade through the options, it sees
// every event first, and the player warms up once after the first paint.
//
// Threads: interface thread only; the facade's open-web-page callback runs
// inside the facade's poll, itself on the interface thread.

#include "playback_ui/playback_host.hpp"
#include "app/shell/page_host.hpp"
#include "core/json.hpp"
#include "playback_ui/file_playback.hpp"

#include <QHash>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QStackedWidget;
class QSystemTrayIcon;

namespace velvane::desktop {
struct Options;
}

namespace vlui {

class DevicePage;
class TransferPanel;
class UiSettings;
class Window;

using ApplicationFactory =
    std::unique_ptr<velvane::desktop::Application> (*)(velvane::desktop::Options options);

// One navigation page: its label key (also its button's object name), icon
// name, builder (the window takes the widget) and optional leave check.
struct Page {
    const char* titleKey;
    const char* iconName;
    QWidget* (*builder)(Window& window);
    bool (*leaveCheck)(QWidget* current);
};

class Window : public QMainWindow, public PageHost, public PlaybackHost {
    Q_OBJECT
public:
    enum class StartMode {
        InConstructor,    // the facade is started before the constructor returns
        AfterFirstPaint,  // ... right after the first paint (or startServices)
    };
    // playerFactory builds the playback front's player; empty means the
    // libmpv player (tests pass one without a sound device).
    Window(bool sending, const QString& dataDirectory, ApplicationFactory factory,
           std::vector<Page> pages, FilePlayback::PlayerFactory playerFactory = {},
           StartMode startMode = StartMode::InConstructor);
    ~Window() override;

    // Builds rail, pages and splitter; a later call keeps the old tree when
    // building the new one throws.
    void rebuild();
    // Queues a guarded rebuild.
    void scheduleRebuild() override;
    // Pushes the stored receive settings to the facade; refusals propagate.
    void applyCastSettings() override;
    // Renames the device to the localized prefix + suffix and retitles.
    void applyDeviceName(const QString& suffix) override;
    void hideToTray();
    // Starts the facade now if it waits for the first paint (a window that
    // starts in the tray is never painted); then discovery and the devices
    // page. Does nothing once started. A failure emits startFailed.
    void startServices();
    bool servicesStarted() const { return started_; }
    // Restarts discovery through the facade. A failure is shown as the
    // translated "discovery_failed" toast once per cause (the cause and its
    // details go to the log each time); a success forgets the cause.
    void refreshDiscovery() override;
    // Logs detail for area and shows the localized key as a toast, unless
    // the last failure recorded for area had the same detail.
    void reportFailure(const char* area, const char* key, const QString& detail);

    // Event dispatch.
    void pollEvents();
    void handle(const velvane::Json& event);
    bool canStartCast(const velvane::Json& status, bool audio);

    // PageHost (with ShellHost) and PlaybackHost.
    bool sendingRole() const override { return sending_; }
    QWidget* hostWidget() override { return this; }
    void showToast(const QString& text) override;
    bool guarded(const std::function<void()>& action) override;
    QString receiveDirectory() const override;
    void clearPlayer() override { playback_->clearPlayer(); }
    // The playback front has no sending-role session yet, so there is
    // nothing remote to stop: clearing the shown media is all there is.
    void stopPlayback() override { playback_->clearPlayer(); }
    velvane::desktop::Application* application() override { return facade_.get(); }
    UiSettings& settings() override { return *settings_; }
    void hideTransferList() override;

    FilePlayback& playback() const { return *playback_; }
    TransferPanel* transferPanel() const { return transfers_; }
    DevicePage* devicePage() const { return devicePage_; }
    QStackedWidget* pageStack() const { return pageStack_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QString toastText() const;
    bool toastVisible() const;
    int currentPage() const { return currentPage_; }
    // Open pairing prompt of a connection (null when none).
    QMessageBox* pairingPrompt(const QString& connectionId) const;

signals:
    void storageFeedback(QString batch, QString message);
    // The deferred start failed: the error's message and code.
    void startFailed(QString message, QString code);

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void navigate(int index);
    void showPairingPrompt(const QString& connectionId, const velvane::Json& data);
    void closePairingPrompt(const QString& connectionId);
    void showFromTray();
    bool openWebPage(const std::string& url);

    bool painted_ = false;
    // Whether the facade starts after the first paint, and whether it did.
    const bool deferred_;
    bool started_ = false;
    // Set once the constructor's first rebuild is done.
    bool built_ = false;
    bool sending_;
    std::unique_ptr<UiSettings> settings_;
    // Declared before the facade, so the facade (which shares the player)
    // goes first; its panels are deleted by it, before the window's children.
    std::unique_ptr<FilePlayback> playback_;
    TransferPanel* transfers_ = nullptr;
    std::unique_ptr<velvane::desktop::Application> facade_;
    std::vector<Page> pages_;
    QWidget* splitter_ = nullptr;
    QStackedWidget* pageStack_ = nullptr;
    DevicePage* devicePage_ = nullptr;
    QWidget* toast_ = nullptr;
    QTimer pollTimer_;
    QTimer toastTimer_;
    QHash<QString, QPointer<QMessageBox>> prompts_;
    // Area -> detail of its last failure shown (see reportFailure).
    QHash<QString, QString> failures_;
    QSystemTrayIcon* tray_ = nullptr;
    int currentPage_ = 0;
};

}  // namespace vlui
