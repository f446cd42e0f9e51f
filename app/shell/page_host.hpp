#pragma once
// PageHost: what the devices and settings pages need from the main window,
// beyond the ShellHost every page and list uses: the settings store, the
// device's name, the receive settings, discovery and a rebuild of the pages.
// The main window implements it; the pages know only this interface, so they
// never include the window and the window may include them. Also the
// program's message box, shared by the window, its pages and the start.
//
// Threads: interface thread only. Ownership: the host outlives every page
// that keeps a reference to it (the pages are its children). Errors: stated
// per call; the pages run their facade calls through guarded().

#include "app/shell/shell_host.hpp"

#include <QMessageBox>
#include <QString>

namespace vlui {

class UiSettings;

// A message box of the program; no behaviour of its own.
class TitledMessageBox : public QMessageBox {
    Q_OBJECT
public:
    using QMessageBox::QMessageBox;
};

class PageHost : public ShellHost {
public:
    // The settings store over "ui.ini".
    virtual UiSettings& settings() = 0;
    // Queues a guarded rebuild of the rail and the pages (the page that asks
    // is deleted then, not during the call).
    virtual void scheduleRebuild() = 0;
    // Pushes the stored receive settings to the facade; refusals propagate.
    virtual void applyCastSettings() = 0;
    // Renames the device to the localized prefix + suffix and retitles the
    // window; facade errors propagate.
    virtual void applyDeviceName(const QString& suffix) = 0;
    // Restarts discovery; a failure is reported (a toast, once per cause),
    // never thrown.
    virtual void refreshDiscovery() = 0;
};

}  // namespace vlui
