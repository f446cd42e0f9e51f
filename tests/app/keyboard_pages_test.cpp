// The keyboard filter on the program's real pages (devices, receive,
// settings) in a left-to-right and a right-to-left language: every focusable
// control of a page is reachable with the arrow keys alone, an arrow never
// changes a closed combo box, Escape closes an open one unchanged, and the
// focused control is always inside the page's viewport.
#include "ui/keyboard.hpp"

#include "tests/app/window_fixture.hpp"

#include "ui/resources.hpp"

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vlui::testing {
namespace {

// Both events go straight to the widget and are handled before this returns, passing the event
// filters on qApp on the way. The release goes to the same widget even when the press has moved
// the focus elsewhere.
void press(QWidget* widget, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &up);
}

std::string describe(const QWidget* widget) {
    if (!widget) return "(none)";
    return std::string(widget->metaObject()->className()) + " '" +
           widget->objectName().toStdString() + "'";
}

// The window comparison leaves out widgets inside a combo box's popup, which is a window of its
// own. A widget with a focus proxy never holds the focus itself, and the grandparent test drops
// editors and other children of an item view's viewport.
bool focusable(const QWidget* widget, const QWidget* window) {
    return widget->window() == window && (widget->focusPolicy() & Qt::TabFocus) &&
           widget->isVisible() && widget->isEnabled() && !widget->focusProxy() &&
           !qobject_cast<const QAbstractItemView*>(widget->parentWidget()
                                                      ? widget->parentWidget()->parentWidget()
                                                      : nullptr);
}

// The centre of `widget` lies inside every scroll area viewport around it.
bool inViewport(QWidget* widget) {
    for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(parent);
        // An area counts only when the widget is part of its scrolled content; the area's own
        // scroll bars, for example, are not.
        if (!area || !area->widget() || !area->widget()->isAncestorOf(widget)) continue;
        // mapTo includes the current scroll offset, so the answer changes as the page scrolls. In
        // a viewport 400 pixels high a centre at y 399 passes and one at y 400 does not; a control
        // cut at its edge still passes.
        const QPoint centre =
            widget->mapTo(area->viewport(), widget->rect().center());
        if (!area->viewport()->rect().contains(centre)) return false;
    }
    return true;
}

// Adds the keyboard filter to the whole application for the length of a test. It goes in after the
// base set-up and comes out before the base tear-down, the reverse order.
class KeyboardPages : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        qApp->installEventFilter(&keyboard);
    }
    void TearDown() override {
        qApp->removeEventFilter(&keyboard);
        WindowTest::TearDown();
    }
    vlui::Keyboard keyboard;
};

TEST_F(KeyboardPages, EveryControlIsReachableAndNoArrowChangesAValue) {
    for (const char* language : {"en", "ar"}) {
        SCOPED_TRACE(language);
        // Both languages run in one test body, so the fixture is renewed by hand. gtest has
        // already called SetUp() once, hence TearDown() first; its own final TearDown() then
        // matches the last SetUp() here.
        TearDown();
        SetUp();
        preset(settings::generalLanguage, QString::fromLatin1(language));
        Window& w = open();
        w.resize(940, 560);
        w.show();
        QApplication::setActiveWindow(&w);
        // Without an active window QApplication::focusWidget() is null and hasFocus() is false,
        // and the walk below would end at its first step.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));

        for (const char* tab : {"tab_devices", "tab_receive", "tab_settings"}) {
            SCOPED_TRACE(tab);
            auto* nav = w.findChild<QPushButton*>(QString::fromLatin1(tab));
            ASSERT_NE(nav, nullptr);
            nav->click();
            QCoreApplication::processEvents();
            QWidget* page = w.pageStack()->currentWidget();
            std::set<QWidget*> controls;
            for (QWidget* child : page->findChildren<QWidget*>())
                if (focusable(child, &w)) controls.insert(child);
            ASSERT_FALSE(controls.empty());

            // Values are noted before the first key press and compared after the whole walk, so a
            // change by any single arrow shows up.
            std::map<QComboBox*, int> combos;
            for (QWidget* control : controls)
                if (auto* combo = qobject_cast<QComboBox*>(control)) combos[combo] = combo->currentIndex();
            std::map<QAbstractSlider*, int> sliders;
            for (QWidget* control : controls)
                if (auto* slider = qobject_cast<QAbstractSlider*>(control))
                    sliders[slider] = slider->value();

            // Every control the arrows reach from the page's rail button.
            std::set<QWidget*> reached;
            // A breadth-first walk: each widget that receives the focus is queued once, guarded by
            // seen, and then tried with all four arrows. Widgets outside the page are walked
            // through too, since the way to a control may lead over them.
            std::deque<QWidget*> queue{nav};
            std::set<QWidget*> seen{nav};
            while (!queue.empty()) {
                QWidget* from = queue.front();
                queue.pop_front();
                for (const int key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down}) {
                    if (!from->isVisible()) break;
                    // The previous arrow may have moved the focus, so it is put back before each
                    // key; all four directions then start from the same widget.
                    from->setFocus(Qt::OtherFocusReason);
                    if (!from->hasFocus()) break;
                    press(from, key);
                    QWidget* now = QApplication::focusWidget();
                    ASSERT_NE(now, nullptr);
                    EXPECT_TRUE(now->isVisible() && now->isEnabled()) << describe(now);
                    EXPECT_TRUE(inViewport(now)) << describe(from) << " -> " << describe(now);
                    // Only controls of this page count as reached, while seen takes every widget
                    // and keeps the walk finite.
                    if (controls.count(now)) reached.insert(now);
                    if (seen.insert(now).second) queue.push_back(now);
                }
            }
            for (QWidget* control : controls)
                EXPECT_TRUE(reached.count(control)) << "not reached: " << describe(control);
            for (const auto& [combo, index] : combos)
                EXPECT_EQ(combo->currentIndex(), index) << "changed: " << describe(combo);
            for (const auto& [slider, value] : sliders)
                EXPECT_EQ(slider->value(), value) << "changed: " << describe(slider);

            // Space opens a combo box, Escape closes it unchanged.
            for (const auto& [combo, index] : combos) {
                combo->setFocus(Qt::OtherFocusReason);
                press(combo, Qt::Key_Space);
                EXPECT_TRUE(combo->view()->isVisible()) << describe(combo);
                QWidget* popup = QApplication::activePopupWidget();
                ASSERT_NE(popup, nullptr);
                // Down moves the highlight in the open list, so Escape has something to discard:
                // with index 0 chosen and entry 1 highlighted, the index must still be 0
                // afterwards.
                press(combo->view(), Qt::Key_Down);
                press(combo->view(), Qt::Key_Escape);
                QCoreApplication::processEvents();
                EXPECT_FALSE(combo->view()->isVisible()) << describe(combo);
                EXPECT_EQ(combo->currentIndex(), index) << describe(combo);
            }
        }
        // Ends this language's window before the next pass renews the fixture. The widget pointers
        // collected above have left their scope by now, and w must not be used after this.
        window.reset();
    }
}

// Tab around the window twice on the settings page: every control of the
// page that takes the focus is in view, also the first one reached again
// from the rail after the page was scrolled to its end.
TEST_F(KeyboardPages, TabScrollsTheFocusedControlIntoViewEveryCycle) {
    Window& w = open();
    w.resize(800, 480);
    w.show();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    auto* nav = w.findChild<QPushButton*>(QStringLiteral("tab_settings"));
    ASSERT_NE(nav, nullptr);
    nav->click();
    // The rail button is both the start of the round and its marker: a cycle is complete when Tab
    // brings the focus back to it.
    nav->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    QWidget* page = w.pageStack()->currentWidget();
    int cycles = 0;
    int inPage = 0;
    // The limit of 300 key presses ends the loop when the focus gets stuck and never returns to
    // the rail button; the cycle count below then fails.
    for (int i = 0; i < 300 && cycles < 2; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, Qt::Key_Tab);
        QCoreApplication::processEvents();
        focused = QApplication::focusWidget();
        // Stops outside the page, such as the rail buttons, are not counted or checked.
        if (page->isAncestorOf(focused)) {
            ++inPage;
            EXPECT_TRUE(inViewport(focused)) << "cycle " << cycles << ": " << describe(focused);
        }
        if (focused == nav) ++cycles;
    }
    EXPECT_EQ(cycles, 2);
    // Keeps the test from passing on a page that hardly takes the focus. The count covers both
    // cycles: six stops in the page give 12 and pass, five give 10 and fail.
    EXPECT_GT(inPage, 10);
}

}  // namespace
}  // namespace vlui::testing
