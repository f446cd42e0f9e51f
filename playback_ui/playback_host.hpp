#pragma once
// PlaybackHost: what the playback front (player/file_playback.hpp) and its
// player panel need from the main window. The main window implements it;
// tests implement it with a small QMainWindow of their own, so the front and
// the panel run without a whole window.
//
// Threads: interface thread only. Ownership: the host outlives the playback
// front it is given to and every panel that front creates.

#include <QString>

#include <functional>

class QWidget;

namespace velvane::desktop {
class Application;
}

namespace vlui {

class UiSettings;

class PlaybackHost {
public:
    virtual ~PlaybackHost() = default;

    // true in the sending role, false in this receiving program.
    virtual bool sendingRole() const = 0;
    // The settings store over "ui.ini".
    virtual UiSettings& settings() = 0;
    // Hides the transfer list (a new item or session takes the page).
    virtual void hideTransferList() = 0;
    // Shows a short status message for a few seconds.
    virtual void showToast(const QString& text) = 0;
    // Runs action; any std::exception becomes a toast with its message.
    // Returns true when the action ran to its end.
    virtual bool guarded(const std::function<void()>& action) = 0;
    // The facade; null while none exists.
    virtual velvane::desktop::Application* application() = 0;
    // The main window: a QMainWindow whose central widget is a
    // QStackedWidget (page 0 the page area) and whose descendants hold the
    // navigation button "tab_receive".
    virtual QWidget* hostWidget() = 0;
};

}  // namespace vlui
