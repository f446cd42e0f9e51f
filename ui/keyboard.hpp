#pragma once
// Keyboard: the application-wide event filter that makes the interface work
// from the keyboard and from remote controls sending the same keys.
//
// - Return, Enter and Space emit itemActivated on lists (once per press),
//   open non-editable combo boxes and press buttons (the click fires on the
//   release, as with the mouse);
// - Left and Right move a two-part splitter's handle by 16 px; arrows never
//   move the focus onto a handle (Tab does), where Left and Right would keep
//   it;
// - arrow keys move the focus to the nearest visible, enabled, focusable
//   control in that direction, and the scroll areas around it scroll it into
//   view; Up and Down from a navigation button ("nav" property) stay among
//   navigation buttons, and are consumed at the end of the rail; Left and
//   Right from a button of a dialog's button row (QDialogButtonBox) stay in
//   the row while it has a button in that direction. They move
//   from buttons, from combo boxes (whose value an arrow never changes while
//   the box is closed: Enter or Space opens it, Escape closes it unchanged),
//   from sliders and spin boxes until the user opens them with Enter or
//   Space (arrows then change the value; Enter, Space or Escape close them,
//   and so does losing the focus), from lists at their first or last row
//   (Left and Right always), and Up and Down from one-line text fields;
// - the mouse wheel over a closed combo box scrolls the page around it and
//   leaves the value alone, unless the box got the focus from the keyboard
//   (or the program), not from the mouse; combo boxes never take the focus
//   from the wheel;
// - a control that Tab or Shift+Tab focuses is scrolled into view by the
//   scroll areas around it, also when the focus comes from outside them;
// Key events with any modifier, keypad keys included, are left alone.
//
// A button that this filter set down is set up again, without a click, when
// it loses focus before the key's release arrives.
//
// Install one object on the application (app.installEventFilter). Interface
// thread only; it keeps no state of its own between events beyond the two
// widget properties it sets ("vlKeyDown", "vlEngaged", "vlWheel").

#include <QObject>

namespace vlui {

class Keyboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vlui
