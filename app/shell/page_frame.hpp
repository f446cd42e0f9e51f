#pragma once
// The common frame of the main window's pages: a title row with an optional
// header widget, an optional grid of large card buttons, the page's content
// widgets and a scroll area around the whole; plus the icon buttons used in
// title rows.
//
// Threads: interface thread only; needs a QApplication. Every function
// returns a new widget without parent; the caller takes ownership (adding it
// to a layout or a stack reparents it). Widgets handed in are reparented into
// the page.

#include <QString>

#include <vector>

class QScrollArea;
class QToolButton;
class QWidget;

namespace vlui {

class ShellHost;

struct PageCard {
    const char* key;   // string-table key: object name and, localized, the text
    const char* icon;  // icon name under ":/vl/assets/icons/"
};

// A page: the title row (localized titleKey, then header when not null), the
// cards in a grid of 160-pixel cells (none when cards is empty), the content
// widgets that are not null in the order first, third, second, and a bottom
// stretch; wrapped by scrollPage.
QScrollArea* makePage(const char* titleKey, const std::vector<PageCard>& cards, QWidget* header,
                      QWidget* first, QWidget* second, QWidget* third);

// page inside a frameless, resizable scroll area that takes no focus.
QScrollArea* scrollPage(QWidget* page);

// A 40 × 40 icon button for a title row; its icon turns white while pressed.
// The localized key is its accessible name and tool tip.
QToolButton* headerButton(const char* icon, const char* key);

// The receive page's header button: creates the host's receive folder with
// its missing parents and opens it in the file manager; an empty setting or
// any failure shows the toast "folder_open_failed".
QToolButton* openReceiveFolderButton(ShellHost& host);

}  // namespace vlui
