#pragma once
// A stand-in for the main window in page and list tests: it records toasts
// and player clears and runs guarded actions as the window does.
#include "app/shell/shell_host.hpp"

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <exception>
#include <functional>

namespace vlui::testing {

// Interface is ShellHost or an interface built on it (PageHost); a test
// adds what its own interface asks beyond ShellHost.
template <class Interface>
class BasicTestHost : public QWidget, public Interface {
public:
    bool sending = false;
    QString folder;
    QStringList toasts;
    int playerClears = 0;
    int playbackStops = 0;
    velvane::desktop::Application* app = nullptr;

    bool sendingRole() const override { return sending; }
    QWidget* hostWidget() override { return this; }
    void showToast(const QString& text) override { toasts.append(text); }
    bool guarded(const std::function<void()>& action) override {
        try {
            action();
            return true;
        } catch (const std::exception& error) {
            showToast(QString::fromUtf8(error.what()));
            return false;
        }
    }
    QString receiveDirectory() const override { return folder; }
    void clearPlayer() override { ++playerClears; }
    void stopPlayback() override { ++playbackStops; }
    velvane::desktop::Application* application() override { return app; }
};

using TestHost = BasicTestHost<ShellHost>;

// Records the URLs that QDesktopServices would open, for one scheme at a
// time; uninstalls itself when destroyed.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    explicit UrlRecorder(const QStringList& schemes) : schemes_(schemes) {
        for (const QString& scheme : schemes_)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlRecorder() override {
        for (const QString& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }

private:
    QStringList schemes_;
};

}  // namespace vlui::testing
