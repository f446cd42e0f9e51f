/*
 * Sends synthetic key and wheel events through vlui::Keyboard, installed as an event filter on the
 * application, and checks which events it takes, where the focus goes and when a control reacts.
 * The fixture places its widgets at fixed coordinates, because the expected focus moves follow
 * from the distances between their centres. A counter installed on the target widget then shows
 * whether an event was consumed or passed on. The window has to be active before a test starts,
 * since widgets hold the focus only in an active window. Tests that need another layout build a
 * top-level window of their own and activate it the same way.
 */
#include "ui/keyboard.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include "tests/ui/qt_print.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

// Counts the key events that got past the application filter to a widget.
class Reached : public QObject {
public:
    // Qt runs the filters on the application before those on the receiving object, so an event
    // consumed by the keyboard filter never gets here and leaves both counts at zero.
    explicit Reached(QWidget* widget) { widget->installEventFilter(this); }
    int presses = 0;
    int releases = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) ++presses;
        if (event->type() == QEvent::KeyRelease) ++releases;
        // Returning false lets the widget handle the event as usual, so counting does not change
        // the behaviour under test.
        return false;
    }
};

// Delivers straight to the given widget, whether or not it has the focus, and returns only after
// the event is handled. Tests can therefore check results on the next line, or send a release to a
// different widget than the press.
void send(QWidget* widget, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers = {},
          bool repeat = false) {
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
    QKeyEvent event(type, key, modifiers, text, repeat);
    QApplication::sendEvent(widget, &event);
}

// Both events go to the same widget, even when the press has already moved the focus elsewhere.
void click(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = {}) {
    send(widget, QEvent::KeyPress, key, modifiers);
    send(widget, QEvent::KeyRelease, key, modifiers);
}

// Takes the centre rather than the corner, because the spatial search compares centres: {60, 40}
// gives a button from x 40 and y 30, 40 by 20 in size. The equal sizes keep the differences
// between centres exactly as written in the calls.
QPushButton* button_at(QWidget* parent, const char* name, QPoint centre, bool nav = false) {
    auto* button = new QPushButton(QString::fromLatin1(name), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(centre.x() - 20, centre.y() - 10, 40, 20);
    button->setFocusPolicy(Qt::StrongFocus);
    // This property makes the button part of the rail, whose vertical moves stay among its own
    // buttons.
    if (nav) button->setProperty("nav", true);
    return button;
}

class VluiKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the first widget exists, so the filter sees the events of each widget
        // from its creation on.
        qApp->installEventFilter(&keyboard);
        window = std::make_unique<QWidget>();
        window->setFixedSize(1000, 700);

        list = new QListWidget(window.get());
        list->setGeometry(300, 20, 200, 100);
        list->addItems({QStringLiteral("one"), QStringLiteral("two")});
        // Row 1 rather than row 0, so that activating the first item by mistake would be noticed.
        list->setCurrentRow(1);
        self_list = new QListWidget(window.get());
        self_list->setGeometry(520, 20, 200, 100);
        self_list->addItem(QStringLiteral("x"));
        self_list->setCurrentRow(0);
        // Opts this list out: the filter must leave its Space key alone.
        self_list->setProperty("handlesActivation", true);

        editable = new QComboBox(window.get());
        editable->setEditable(true);
        editable->setGeometry(300, 140, 150, 30);
        fixed_combo = new QComboBox(window.get());
        fixed_combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
        fixed_combo->setGeometry(470, 140, 150, 30);

        // The rail: navigation buttons in a column on the left.
        nav1 = button_at(window.get(), "nav1", {60, 40}, true);
        nav2 = button_at(window.get(), "nav2", {60, 90}, true);
        nav3 = button_at(window.get(), "nav3", {60, 140}, true);
        // Content: one button level with nav2, one below the rail.
        content = button_at(window.get(), "content", {260, 95});
        // Lies under the rail, only 10 px to the right of nav3, so a Down that ignored the rail's
        // limits would have a target here.
        below = button_at(window.get(), "below", {70, 400});

        // Spatial scoring: from origin, 50 ahead and 40 aside against 100 ahead.
        origin = button_at(window.get(), "origin", {700, 300});
        // The sideways distance weighs four times: 50² + 4 · 40² = 8900 for this button, against
        // 100² = 10000 for the one straight ahead.
        aside = button_at(window.get(), "aside", {750, 340});
        straight = button_at(window.get(), "straight", {800, 300});

        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    void TearDown() override {
        // The widgets go first, while the filter is still installed, so it also sees them being
        // destroyed.
        window.reset();
        qApp->removeEventFilter(&keyboard);
    }

    // The reason matters because the filter treats a focus from Tab differently from one by mouse.
    // A failed assertion here leaves only this helper; the calling test goes on.
    void focus(QWidget* widget, Qt::FocusReason reason = Qt::OtherFocusReason) {
        widget->setFocus(reason);
        ASSERT_TRUE(widget->hasFocus()) << widget->objectName().toStdString();
    }

    vlui::Keyboard keyboard;
    std::unique_ptr<QWidget> window;
    // The window owns this and the widgets below as their parent, so the pointers dangle once it
    // is reset.
    QListWidget* list = nullptr;
    QListWidget* self_list = nullptr;
    QComboBox* editable = nullptr;
    QComboBox* fixed_combo = nullptr;
    QPushButton *nav1 = nullptr, *nav2 = nullptr, *nav3 = nullptr;
    QPushButton *content = nullptr, *below = nullptr;
    QPushButton *origin = nullptr, *aside = nullptr, *straight = nullptr;
};

TEST_F(VluiKeyboard, ListActivation) {
    const int keys[] = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space};
    for (const int key : keys) {
        focus(list);
        // A new spy and counter in each pass start the counts at zero for every key.
        QSignalSpy activated(list, &QListWidget::itemActivated);
        Reached reached(list);
        send(list, QEvent::KeyPress, key);
        // A held key repeats its press; the repeats must not activate the item again.
        send(list, QEvent::KeyPress, key, {}, true);
        send(list, QEvent::KeyPress, key, {}, true);
        send(list, QEvent::KeyRelease, key);
        EXPECT_EQ(activated.count(), 1) << key;
        // The first value(0) picks the signal and the second its argument. Without a signal both
        // give defaults, so the check fails on a null pointer instead of crashing.
        EXPECT_EQ(activated.value(0).value(0).value<QListWidgetItem*>(), list->item(1));
        // Covers all four events: the repeats and the release have to be consumed along with the
        // first press, or the list would get half a keystroke.
        EXPECT_EQ(reached.presses + reached.releases, 0) << "consumed";
    }
    // A list that handles activation itself gets Space unchanged.
    focus(self_list);
    QSignalSpy self_activated(self_list, &QListWidget::itemActivated);
    Reached reached(self_list);
    click(self_list, Qt::Key_Space);
    EXPECT_EQ(reached.presses, 1);
    EXPECT_EQ(reached.releases, 1);
    EXPECT_EQ(self_activated.count(), 0);
}

struct Unconsumed {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
};

// The keypad counts as a modifier here: Enter without it activates a list in ListActivation, while
// Enter with KeypadModifier must pass through.
TEST_F(VluiKeyboard, KeysWithModifiersAreNeverConsumed) {
    const Unconsumed cases[] = {
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier},
        {"Shift+Space", Qt::Key_Space, Qt::ShiftModifier},
        {"Alt+Left", Qt::Key_Left, Qt::AltModifier},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier},
        {"keypad Left", Qt::Key_Left, Qt::KeypadModifier},
        {"keypad Space", Qt::Key_Space, Qt::KeypadModifier},
    };
    // One list and one button, as the filter handles plain keys differently for each.
    QWidget* const targets[] = {list, content};
    for (const Unconsumed& c : cases) {
        for (QWidget* target : targets) {
            focus(target);
            Reached reached(target);
            QSignalSpy clicked(content, &QPushButton::clicked);
            click(target, c.key, c.modifiers);
            EXPECT_EQ(reached.presses, 1) << c.name << " on " << target->objectName().toStdString();
            EXPECT_EQ(reached.releases, 1) << c.name;
        }
    }
}

TEST_F(VluiKeyboard, ComboBoxes) {
    focus(editable);
    editable->setEditText(QStringLiteral("ab"));
    // setEditText leaves the cursor at the end, so a Space treated as typing turns "ab" into "ab
    // ", while one treated as a command would leave the text alone.
    QTest::keyClick(editable, Qt::Key_Space);
    EXPECT_EQ(editable->currentText(), QStringLiteral("ab "));

    focus(fixed_combo);
    Reached reached(fixed_combo);
    click(fixed_combo, Qt::Key_Space);
    EXPECT_TRUE(fixed_combo->view()->isVisible());
    // The press is consumed; the release arrives while the popup has focus.
    EXPECT_EQ(reached.presses, 0);
    // Closes the popup so that it does not keep the focus beyond this test.
    fixed_combo->hidePopup();
}

TEST_F(VluiKeyboard, ButtonClicksOnceOnRelease) {
    for (const int key : {Qt::Key_Space, Qt::Key_Return}) {
        focus(content);
        QSignalSpy clicked(content, &QPushButton::clicked);
        send(content, QEvent::KeyPress, key);
        EXPECT_TRUE(content->isDown());
        EXPECT_EQ(clicked.count(), 0);
        send(content, QEvent::KeyPress, key, {}, true);
        send(content, QEvent::KeyPress, key, {}, true);
        // Some platforms report a held key as pairs of release and press, so a release marked as
        // repeat must not count as letting go.
        send(content, QEvent::KeyRelease, key, {}, true);
        EXPECT_EQ(clicked.count(), 0) << "auto-repeat swallowed";
        send(content, QEvent::KeyRelease, key);
        EXPECT_FALSE(content->isDown());
        EXPECT_EQ(clicked.count(), 1) << key;
    }
}

TEST_F(VluiKeyboard, ButtonReleasedWhenFocusMovesBeforeTheRelease) {
    const Qt::FocusReason reasons[] = {Qt::TabFocusReason, Qt::PopupFocusReason};
    // Qt raises a pressed button by itself when it loses the focus, except for PopupFocusReason,
    // so the second pass depends on the filter to do it.
    for (const Qt::FocusReason reason : reasons) {
        focus(content);
        QSignalSpy clicked_a(content, &QPushButton::clicked);
        QSignalSpy clicked_b(below, &QPushButton::clicked);
        send(content, QEvent::KeyPress, Qt::Key_Space);
        ASSERT_TRUE(content->isDown());
        focus(below, reason);
        // The release arrives at a button that never saw the press, and must click neither of the
        // two.
        send(below, QEvent::KeyRelease, Qt::Key_Space);
        EXPECT_FALSE(content->isDown()) << "reason " << reason;
        EXPECT_EQ(clicked_a.count(), 0);
        EXPECT_EQ(clicked_b.count(), 0);
    }
}

TEST_F(VluiKeyboard, SplitterHandleMoves) {
    // Right moves the handle 16 px to the right on screen. From {210, 730} that gives {226, 714}
    // left to right; right to left the first pane lies on the right and shrinks, giving {194,
    // 746}.
    const std::pair<Qt::LayoutDirection, QList<int>> cases[] = {{Qt::LeftToRight, {226, 714}},
                                                                {Qt::RightToLeft, {194, 746}}};
    for (const auto& [direction, expected] : cases) {
        QWidget host;
        host.setFixedSize(944, 400);
        auto* splitter = new QSplitter(Qt::Horizontal, &host);
        splitter->setLayoutDirection(direction);
        splitter->setHandleWidth(4);
        splitter->setGeometry(0, 0, 944, 400);
        splitter->addWidget(new QWidget);
        splitter->addWidget(new QWidget);
        host.show();
        QApplication::setActiveWindow(&host);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
        // 210 + 730 is 940, the width of 944 less the 4 px handle, so the splitter can take the
        // sizes without scaling them.
        splitter->setSizes({210, 730});
        ASSERT_EQ(splitter->sizes(), QList<int>({210, 730}));
        // Handle 1 sits between the two panes; handle 0 belongs to the first pane and is hidden.
        QSplitterHandle* handle = splitter->handle(1);
        // Splitter handles take no focus by default.
        handle->setFocusPolicy(Qt::StrongFocus);
        focus(handle);
        Reached reached(handle);
        click(handle, Qt::Key_Right);
        EXPECT_EQ(splitter->sizes(), expected);
        EXPECT_EQ(reached.presses, 0);
        // Up is not consumed: a handle is no button.
        click(handle, Qt::Key_Up);
        // The counter still held 0 after Right, so this one press is the Up.
        EXPECT_EQ(reached.presses, 1);
        EXPECT_EQ(splitter->sizes(), expected);
    }
}

TEST_F(VluiKeyboard, RailKeepsVerticalMoves) {
    focus(nav3);
    Reached reached(nav3);
    click(nav3, Qt::Key_Down);
    EXPECT_TRUE(nav3->hasFocus()) << "Down from the last rail button stays";
    EXPECT_EQ(reached.presses, 0) << "consumed, so Qt's tab-chain move does not run";
    click(nav1, Qt::Key_Up);
    focus(nav1);
    click(nav1, Qt::Key_Up);
    EXPECT_TRUE(nav1->hasFocus());

    focus(nav1);
    click(nav1, Qt::Key_Down);
    EXPECT_TRUE(nav2->hasFocus());

    click(nav2, Qt::Key_Right);
    EXPECT_TRUE(content->hasFocus()) << "Right leaves the rail";

    // By squared distance, with the vertical part times four, nav2 scores 200² + 4 · 5² = 40100,
    // ahead of nav3 with 48100 and nav1 with 52100.
    click(content, Qt::Key_Left);
    EXPECT_TRUE(nav2->hasFocus());
}

TEST_F(VluiKeyboard, NearestButtonWins) {
    focus(origin);
    click(origin, Qt::Key_Right);
    EXPECT_TRUE(aside->hasFocus()) << "8900 beats 10000";

    // Equal scores: the one created first wins.
    auto* up = button_at(window.get(), "up_twin", {750, 260});
    // A child added to a window that is already visible stays hidden until shown, and hidden
    // buttons are no candidates.
    up->show();
    auto* down = button_at(window.get(), "down_twin", {750, 260});
    down->show();
    // It would score 8900 like the twins and was created before them, so it has to leave the
    // contest.
    aside->hide();
    focus(origin);
    click(origin, Qt::Key_Right);
    EXPECT_TRUE(up->hasFocus());

    // Disabled, hidden, unfocusable and proxied candidates are skipped.
    up->setEnabled(false);
    // With up_twin disabled and aside hidden, this removes the last candidate at 8900 and leaves
    // straight at 10000.
    down->setFocusPolicy(Qt::NoFocus);
    focus(origin);
    click(origin, Qt::Key_Right);
    EXPECT_TRUE(straight->hasFocus());
}

}  // namespace

namespace {

// An angle of -120, in eighths of a degree, is one 15 degree notch of a common wheel, turned
// towards the user.
void wheel_down(QWidget* widget) {
    const QPointF local = widget->rect().center();
    QWheelEvent event(local, widget->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

}  // namespace

// The wheel over a closed combo box in a scrolled page: the page scrolls and
// the value stays, unless the keyboard gave the box the focus. A box never
// takes the focus from the wheel.
TEST_F(VluiKeyboard, WheelOverComboBoxes) {
    auto* area = new QScrollArea(window.get());
    area->setGeometry(20, 420, 300, 200);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    layout->addWidget(combo);
    // Makes the page much taller than the 200 px area, so there is something to scroll.
    layout->addSpacing(800);
    area->setWidget(page);
    area->show();
    QApplication::processEvents();
    // QComboBox starts with WheelFocus, so StrongFocus shows that the filter has changed it.
    EXPECT_EQ(combo->focusPolicy(), Qt::StrongFocus) << "no focus from the wheel";

    struct Case {
        const char* what;
        Qt::FocusReason reason;  // Qt::NoFocusReason: not focused
        bool changes;
    };
    const Case cases[] = {
        {"unfocused", Qt::NoFocusReason, false},
        {"focused by a click", Qt::MouseFocusReason, false},
        {"focused by Tab", Qt::TabFocusReason, true},
        {"focused by Backtab", Qt::BacktabFocusReason, true},
        {"focused by the program", Qt::OtherFocusReason, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        combo->setCurrentIndex(0);
        area->verticalScrollBar()->setValue(0);
        // Takes the focus away from the box first. If it still had it from the previous case,
        // setting it again would send no focus event and the new reason would go unseen.
        focus(origin);
        if (c.reason != Qt::NoFocusReason) focus(combo, c.reason);
        wheel_down(combo);
        EXPECT_EQ(combo->currentIndex(), c.changes ? 1 : 0);
        // Exactly one of the two happens: either the value moves from 0 to 1 and the page stays at
        // the top, or the page scrolls and the value stays.
        EXPECT_EQ(area->verticalScrollBar()->value() > 0, !c.changes) << "the page scrolls instead";
    }
    // Its own popup opened and closed from the keyboard keeps the mark.
    focus(combo, Qt::TabFocusReason);
    // The popup takes the focus and gives it back, which must not be mistaken for a new focus of
    // another kind.
    combo->showPopup();
    QApplication::processEvents();
    combo->hidePopup();
    QApplication::processEvents();
    ASSERT_TRUE(combo->hasFocus());
    combo->setCurrentIndex(0);
    wheel_down(combo);
    EXPECT_EQ(combo->currentIndex(), 1) << "after its popup";
    // Focus lost: the next focus decides again.
    focus(combo, Qt::TabFocusReason);
    // Losing the focus clears the mark left by Tab; the mouse focus that follows must not revive
    // it.
    focus(origin);
    focus(combo, Qt::MouseFocusReason);
    combo->setCurrentIndex(0);
    wheel_down(combo);
    EXPECT_EQ(combo->currentIndex(), 0);
}

// Left and Right along a dialog's row of buttons stay in the row although a
// check box above it scores nearer; Up and Down leave and reach the row.
TEST_F(VluiKeyboard, ButtonRowKeepsHorizontalMoves) {
    QWidget dialog;
    dialog.setFixedSize(450, 240);
    auto* check = new QCheckBox(QStringLiteral("remember"), &dialog);
    check->setGeometry(62, 158, 189, 24);
    auto* row = new QDialogButtonBox(&dialog);
    row->setGeometry(11, 195, 430, 34);
    auto* first = new QPushButton(QStringLiteral("first"));
    auto* second = new QPushButton(QStringLiteral("second"));
    // With 160 px each, the two centres are at least 160 px apart, so the left button scores 160²
    // = 25600 or more.
    first->setMinimumWidth(160);
    second->setMinimumWidth(160);
    // The box orders buttons by role and platform style, not by the order of these calls, which is
    // why their positions are compared after showing.
    row->addButton(first, QDialogButtonBox::AcceptRole);
    row->addButton(second, QDialogButtonBox::ActionRole);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    // The buttons as the row draws them, left to right.
    QPushButton* left = first->x() < second->x() ? first : second;
    QPushButton* right = left == first ? second : first;
    // The check box above the row, 108 px left of the right button's centre
    // and 42 px up, as in the close prompt.
    const QPoint at = right->mapTo(&dialog, right->rect().center()) - QPoint(108, 42);
    // move() sets the top left corner, so subtracting the box's own centre puts its centre on the
    // point.
    check->move(at - check->rect().center());
    // By the score alone the check box would win Left from the right button.
    auto score = [right](QWidget* to) {
        const QPoint d = to->mapToGlobal(to->rect().center()) -
                         right->mapToGlobal(right->rect().center());
        return std::int64_t{d.x()} * d.x() + 4 * std::int64_t{d.y()} * d.y();
    };
    // Together with the next check this proves that the check box is a real rival for Left;
    // otherwise the test could pass without any rule for rows.
    ASSERT_LT(check->mapToGlobal(check->rect().center()).x(),
              right->mapToGlobal(right->rect().center()).x());
    ASSERT_LT(score(check), score(left)) << "the case shows nothing";

    focus(right);
    click(right, Qt::Key_Left);
    EXPECT_TRUE(left->hasFocus()) << "the row, not the check box";
    click(left, Qt::Key_Right);
    EXPECT_TRUE(right->hasFocus());
    click(right, Qt::Key_Up);
    EXPECT_TRUE(check->hasFocus()) << "Up leaves the row";
    click(check, Qt::Key_Down);
    // Either button will do, since which one is nearer depends on the widths and spacing of the
    // style.
    EXPECT_TRUE(left->hasFocus() || right->hasFocus()) << "Down comes back to the row";
}
