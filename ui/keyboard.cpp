#include "ui/keyboard.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QSplitter>
#include <QSplitterHandle>
#include <QWheelEvent>
#include <QWidget>

#include <cstdint>
#include <limits>

namespace vlui {
namespace {

// Marks a button that the filter itself set down, so that a focus change
// between press and release does not leave it drawn pressed.
constexpr char key_down_property[] = "vlKeyDown";
// Marks a slider or spin box the user opened with Enter or Space: only then
// do the arrow keys change its value.
constexpr char engaged_property[] = "vlEngaged";
// Marks a combo box that got the focus from the keyboard (Tab, an arrow, a
// shortcut or the program itself): only then does the wheel change it.
constexpr char wheel_property[] = "vlWheel";

bool is_activation_key(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}

// A focus change that comes back where it was: a popup opening or closing,
// another window activated or this one again.
bool passing_focus_change(Qt::FocusReason reason) {
    return reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason;
}

bool is_navigation_button(const QWidget* widget) { return widget->property("nav").toBool(); }

bool is_value_control(const QWidget* widget) {
    return qobject_cast<const QAbstractSlider*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget);
}

bool release_key_down_button(QObject* watched) {
    if (watched->isWidgetType() && watched->property(engaged_property).toBool())
        watched->setProperty(engaged_property, QVariant());
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (button && button->property(key_down_property).toBool()) {
        button->setProperty(key_down_property, QVariant());
        if (button->isDown()) button->setDown(false);
    }
    return false;
}

bool move_splitter(QSplitterHandle* handle, int dx) {
    QSplitter* splitter = handle->splitter();
    if (splitter && splitter->count() == 2) {
        if (splitter->layoutDirection() == Qt::RightToLeft) dx = -dx;
        QList<int> sizes = splitter->sizes();
        sizes[0] += 16 * dx;
        sizes[1] -= 16 * dx;
        splitter->setSizes(sizes);
    }
    return true;
}

// Scrolls every scroll area around `widget` so that it is in view.
void scroll_into_view(QWidget* widget) {
    for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(parent);
            area && area->widget() && area->widget()->isAncestorOf(widget)) {
            area->ensureWidgetVisible(widget, 8, 8);
        }
    }
}

// The wheel over a closed combo box that the keyboard did not focus scrolls
// the page around it: the user is scrolling, not choosing. The event goes to
// the nearest scroll area's viewport, as if the combo box were not there.
bool wheel_over_combo(QComboBox* combo, QWheelEvent* wheel) {
    if (combo->view() && combo->view()->isVisible()) return false;
    if (combo->hasFocus() && combo->property(wheel_property).toBool()) return false;
    for (QWidget* parent = combo->parentWidget(); parent; parent = parent->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(parent);
        if (!area) continue;
        QWidget* viewport = area->viewport();
        const QPointF global = wheel->globalPosition();
        QWheelEvent forwarded(viewport->mapFromGlobal(global), global, wheel->pixelDelta(),
                              wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                              wheel->phase(), wheel->inverted(), wheel->source());
        QCoreApplication::sendEvent(viewport, &forwarded);
        break;
    }
    return true;
}

QWidget* nearest(QWidget* from, int dx, int dy, QWidget* row);

// Focus to the nearest focusable control in the direction (dx, dy). True
// when the key is used up: a move, or Up/Down at the end of the rail.
bool move_focus(QWidget* from, int dx, int dy) {
    // Left and Right along a dialog's row of buttons stay in the row while
    // it goes on: a check box above the row is nearer by the score than the
    // next button, but the user reads the row as one line.
    if (dx != 0 && qobject_cast<QDialogButtonBox*>(from->parentWidget())) {
        if (QWidget* next = nearest(from, dx, dy, from->parentWidget())) {
            next->setFocus(Qt::TabFocusReason);
            scroll_into_view(next);
            return true;
        }
    }
    QWidget* best = nearest(from, dx, dy, nullptr);
    // Qt's own arrow handling on a button walks the tab chain, which would
    // carry Up and Down out of the rail into the page; keep them in the rail.
    if (!best) return dy != 0 && is_navigation_button(from);
    best->setFocus(Qt::TabFocusReason);
    scroll_into_view(best);
    return true;
}

// The focusable control nearest to from in the direction (dx, dy), among
// the children of row when it is given; null when there is none.
QWidget* nearest(QWidget* from, int dx, int dy, QWidget* row) {
    QWidget* window = from->window();
    const QPoint origin = from->mapToGlobal(from->rect().center());
    const bool stay_in_rail = dy != 0 && is_navigation_button(from);

    QWidget* best = nullptr;
    std::int64_t best_score = std::numeric_limits<std::int64_t>::max();
    // findChildren walks depth first: each child before its own children.
    const QList<QWidget*> candidates = window->findChildren<QWidget*>();
    for (QWidget* candidate : candidates) {
        const bool nav = is_navigation_button(candidate);
        if (stay_in_rail && !nav) continue;
        if (candidate->window() != window) continue;
        if (!nav && !(candidate->focusPolicy() & Qt::TabFocus)) continue;
        if (!candidate->isVisible() || !candidate->isEnabled() || candidate->focusProxy()) continue;
        if (candidate == from) continue;
        if (row && candidate->parentWidget() != row) continue;
        // A splitter handle takes Left and Right for itself: reached by an
        // arrow, it would keep the focus from going on. Tab still reaches it.
        if (qobject_cast<QSplitterHandle*>(candidate)) continue;
        const QPoint delta = candidate->mapToGlobal(candidate->rect().center()) - origin;
        const std::int64_t along = std::int64_t{dx} * delta.x() + std::int64_t{dy} * delta.y();
        if (along < 1) continue;
        const std::int64_t across = std::int64_t{dx} * delta.y() - std::int64_t{dy} * delta.x();
        const std::int64_t score = along * along + 4 * across * across;
        if (score < best_score) {
            best_score = score;
            best = candidate;
        }
    }
    return best;
}

// Up or Down at the first or last row leaves a list; other rows stay in it.
bool leaves_list(const QListWidget* list, int dy) {
    if (dy == 0) return true;
    const int row = list->currentRow();
    if (list->count() == 0 || row < 0) return true;
    return dy < 0 ? row == 0 : row == list->count() - 1;
}

}  // namespace

bool Keyboard::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease) {
        if (type == QEvent::FocusOut) return release_key_down_button(watched);
        if (type != QEvent::Polish && type != QEvent::FocusIn && type != QEvent::Wheel)
            return false;
        if (type == QEvent::FocusIn && watched->isWidgetType()) {
            // Tab into a page from outside it (the rail, the splitter's
            // handle) passes no scroll area on the way: scroll here.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
                scroll_into_view(static_cast<QWidget*>(watched));
        }
        auto* combo = qobject_cast<QComboBox*>(watched);
        if (!combo) return false;
        if (type == QEvent::Polish) {
            // Scrolling over a combo box must not take the focus either.
            if (combo->focusPolicy() == Qt::WheelFocus) combo->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (type == QEvent::FocusIn) {
            // Every new focus decides again; the box's own popup and a switch
            // to another window hand the focus back as it was. The mark only
            // counts while the box has the focus.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (!passing_focus_change(reason))
                combo->setProperty(wheel_property,
                                   reason == Qt::MouseFocusReason ? QVariant() : QVariant(true));
            return false;
        }
        return wheel_over_combo(combo, static_cast<QWheelEvent*>(event));
    }
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    auto* key_event = static_cast<QKeyEvent*>(event);
    if (key_event->modifiers() != Qt::NoModifier) return false;

    const int key = key_event->key();
    const bool press = type == QEvent::KeyPress;
    const bool activation = is_activation_key(key);

    if (auto* list = qobject_cast<QListWidget*>(widget);
        list && activation && !list->property("handlesActivation").toBool()) {
        if (press && !key_event->isAutoRepeat() && list->currentItem())
            emit list->itemActivated(list->currentItem());
        return true;
    }

    if (!widget->hasFocus()) return false;

    if (auto* combo = qobject_cast<QComboBox*>(widget);
        combo && !combo->isEditable() && activation) {
        if (press && !key_event->isAutoRepeat()) combo->showPopup();
        return true;
    }

    // A slider or spin box opens with Enter or Space and closes with either
    // of them or Escape; closed, its value stays as it is.
    if (is_value_control(widget) && (activation || key == Qt::Key_Escape)) {
        const bool engaged = widget->property(engaged_property).toBool();
        if (key == Qt::Key_Escape && !engaged) return false;
        if (press && !key_event->isAutoRepeat())
            widget->setProperty(engaged_property, engaged ? QVariant() : QVariant(true));
        return true;
    }

    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (button && activation) {
        if (key_event->isAutoRepeat()) return true;
        if (press) {
            button->setDown(true);
            button->setProperty(key_down_property, true);
        } else if (button->isDown()) {
            button->setDown(false);
            button->setProperty(key_down_property, QVariant());
            button->click();
        }
        return true;
    }

    if (!press) return false;
    const int dx = key == Qt::Key_Right ? 1 : key == Qt::Key_Left ? -1 : 0;
    const int dy = key == Qt::Key_Down ? 1 : key == Qt::Key_Up ? -1 : 0;
    if (dx == 0 && dy == 0) return false;

    if (auto* handle = qobject_cast<QSplitterHandle*>(widget); handle && dx != 0)
        return move_splitter(handle, dx);

    if (button) return move_focus(button, dx, dy);
    // A closed combo box never changes its value by an arrow key.
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        if (combo->isEditable() && dx != 0) return false;
        move_focus(combo, dx, dy);
        return true;
    }
    if (is_value_control(widget)) {
        if (widget->property(engaged_property).toBool()) return false;
        move_focus(widget, dx, dy);
        return true;
    }
    if (auto* list = qobject_cast<QListWidget*>(widget)) {
        if (!leaves_list(list, dy)) return false;
        move_focus(list, dx, dy);
        return true;
    }
    // Up and Down mean nothing to a one-line text field.
    if (qobject_cast<QLineEdit*>(widget) && dy != 0) return move_focus(widget, dx, dy);
    return false;
}

}  // namespace vlui
