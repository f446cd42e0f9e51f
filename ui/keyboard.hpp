#pragma once
// Keyboard: the application-wide event filter that makes the interface work
// from the keyboard and from remote controls sending the same keys.
//
// - Return, Enter and Space emit itemActivated on lists (once per press),
//   open non-editable combo boxes and press buttons (the click fires on the
//   release, as with the mouse);
// - Left and Right move a two-part splitter's handle by 16 px;
// - arrow keys on a button move the focus to the nearest focusable button in
//   that direction; Up and Down from a navigation button ("nav" property) stay
//   among navigation buttons, and are consumed at the end of the rail.
// Events with any modifier, keypad keys included, are left alone.
//
// A button that this filter set down is set up again, without a click, when
// it loses focus before the key's release arrives.
//
// Install one object on the application (app.installEventFilter). Interface
// thread only; it keeps no state of its own between events.

#include <QObject>

namespace vlui {

class Keyboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace vlui
