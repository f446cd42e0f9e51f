#pragma once
// ShellHost: what the pages and lists of the interface need from the main
// window. The main window implements it; tests implement it with a small
// stand-in, so pages and lists are tested without a whole window.
//
// Threads: interface thread only. Ownership: the host outlives every widget
// that keeps a reference to it (they are its children).

#include <QString>

#include <functional>

class QWidget;

namespace velvane::desktop {
class Application;
}

namespace vlui {

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // true in the sending role, false in this receiving program.
    virtual bool sendingRole() const = 0;
    // The window widget: the Qt parent of pages, lists and dialogs.
    virtual QWidget* hostWidget() = 0;
    // Shows a short status message (and logs it) for a few seconds.
    virtual void showToast(const QString& text) = 0;
    // Runs action; any std::exception becomes a toast with its message.
    // Returns true when the action ran to its end.
    virtual bool guarded(const std::function<void()>& action) = 0;
    // The receive folder currently in use; empty when none is set.
    virtual QString receiveDirectory() const = 0;
    // Clears the media shown by the playback front, when there is one.
    virtual void clearPlayer() = 0;
    // Sending role: ends the playback session before a new batch is sent
    // (stops a remote item, clears the local session).
    virtual void stopPlayback() = 0;
    // The facade; null while none exists (for example in page tests).
    virtual velvane::desktop::Application* application() = 0;
};

}  // namespace vlui
