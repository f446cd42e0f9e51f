#pragma once
// The program's one look: a proxy style over Fusion, the application font
// scaled by the interface scale, and the application style sheet filled with
// the colour table and the role's accent.
//
// The style adjusts four things: a left click on the slider named
// "playback_seek" jumps to the clicked position, no focus rectangle is drawn
// (the sheet's focus borders show focus), every dialog is at least
// 400 × 240 when it is resized or shown, and check and radio indicators and
// the default small, button and list icon sizes follow the interface scale.
//
// Threads: interface thread only; needs a QApplication.

#include <QString>

class QWidget;

namespace vlui {

// Installs the style once per application (recorded in the application's
// property "vlDesktopStyle") and sets the font (11 × scale pt) and the style
// sheet on every call. scale should come from uiScale.
void applyDesktopStyle(bool sending, double scale);

// The scale of the last applyDesktopStyle call (1.0 before the first), for
// the sizes of icons and indicators that must grow with the text.
double interfaceScale();

// The filled application style sheet, as applyDesktopStyle sets it.
QString desktopStyleSheet(bool sending, double scale);

// A thin horizontal scroll bar for one widget.
void applyScrollBarStyle(QWidget* widget);

}  // namespace vlui
