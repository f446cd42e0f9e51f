/*
 * Drives a player panel with synthetic key, mouse and close input and checks the resulting display
 * mode, focus, controls and calls to the player. Each interaction test builds its own fixture with
 * the panel mounted in a shown host, then feeds the front a playback event so that the panel has
 * an item to control. Input goes either straight into the panel's event filter, where the return
 * value tells whether the key was swallowed, or through QTest and Qt's normal delivery. Effects on
 * playback are read from the player's recorded calls and volumes.
 */
#include "playback_ui/player_panel.hpp"

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

#include "ui/resources.hpp"
#include "playback_ui/file_playback.hpp"
#include "tests/playback_ui/playback_test_host.hpp"

namespace vlui {
namespace {

using testing::FrontFixture;
using velvane::Json;

// Builds the data of a "playback.changed" event. The session and play ids are fixed, so successive
// events in a test concern the same item and differ only in state, volume or duration.
Json item(const std::string& state, double volume = 1.0, std::int64_t duration = 9000) {
    return Json{{"sessionId", "s1"}, {"playId", "p1"},        {"state", state},
                {"volume", volume},  {"name", "Clip"},        {"mimeType", "video/mp4"},
                {"positionMs", 0},   {"durationMs", duration}};
}

// Mounts and shows the panel before a test body runs, because display modes, focus and mouse
// positions depend on a panel that is laid out in a visible window.
struct Interaction : FrontFixture {
    PlayerPanel* panel = nullptr;
    Interaction() {
        panel = static_cast<PlayerPanel*>(front.panel());
        host.mount(panel);
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
        // Activation is requested but its result is discarded: a platform that never activates the
        // window costs up to two seconds and does not fail the fixture.
        host.activateWindow();
        (void)QTest::qWaitForWindowActive(&host, 2000);
        testing::processEvents();
    }
};

TEST(PlayerPanelInteractionTest, EscapeChain) {
    Interaction f;
    f.front.handle("playback.changed", item("paused"));
    // Filling the window first gives full screen a mode other than Normal to return to, so the
    // chain has two distinct steps: FullScreen to FillWindow, then FillWindow to Normal.
    f.panel->setDisplayMode(PlayerPanel::FillWindow);
    f.panel->setFullScreen(true);
    ASSERT_EQ(f.panel->displayMode(), PlayerPanel::FullScreen);
    EXPECT_TRUE(f.panel->isWindow());
    testing::processEvents();

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // The call goes through QObject, where eventFilter is public; virtual dispatch still reaches
    // the panel's own filter. True means the key was consumed.
    EXPECT_TRUE(static_cast<QObject*>(f.panel)->eventFilter(f.panel, &escape));
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::FillWindow);
    EXPECT_FALSE(f.panel->isWindow());
    EXPECT_EQ(f.host.stack()->currentWidget(), f.panel);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    static_cast<QObject*>(f.panel)->eventFilter(f.panel, &release);

    EXPECT_TRUE(static_cast<QObject*>(f.panel)->eventFilter(f.panel, &escape));
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::Normal);
    EXPECT_EQ(f.panel->parentWidget(), f.host.page);
    // Back in Normal mode the panel must take its old slot in the page layout, not be appended at
    // the end.
    EXPECT_EQ(f.host.pageLayout->indexOf(f.panel), 1);
    static_cast<QObject*>(f.panel)->eventFilter(f.panel, &release);

    // Paused and in Normal mode there is nothing left to leave, so the filter passes the key on.
    EXPECT_FALSE(static_cast<QObject*>(f.panel)->eventFilter(f.panel, &escape));

    // While playing with the controls shown, Escape hides them first.
    f.front.handle("playback.changed", item("playing"));
    ASSERT_FALSE(f.panel->footer()->isHidden());
    EXPECT_TRUE(static_cast<QObject*>(f.panel)->eventFilter(f.panel, &escape));
    EXPECT_TRUE(f.panel->footer()->isHidden());
}

// The same chain through the application's own key delivery: the panel's
// application-wide filter sees keys sent to the panel's children too.
TEST(PlayerPanelInteractionTest, EscapeThroughKeyDelivery) {
    Interaction f;
    f.front.handle("playback.changed", item("paused"));
    auto* stop = f.panel->findChild<QPushButton*>(QStringLiteral("file_stop"));
    f.panel->setDisplayMode(PlayerPanel::FillWindow);
    QTest::keyClick(stop, Qt::Key_Escape);
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::Normal);
    EXPECT_EQ(f.panel->parentWidget(), f.host.page);
    // Keys of widgets outside the panel are left alone.
    f.panel->setDisplayMode(PlayerPanel::FillWindow);
    QTest::keyClick(f.host.receive, Qt::Key_Escape);
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::FillWindow);
    // With a track chooser open the filter stays out of the way.
    f.panel->openAudioTracks();
    ASSERT_NE(f.panel->trackChooser(), nullptr);
    QTest::keyClick(stop, Qt::Key_Escape);
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::FillWindow);
    // Closing the chooser and running the queue gives the key back to the panel: the same click on
    // the same button now leaves FillWindow.
    f.panel->trackChooser()->reject();
    testing::processEvents();
    QTest::keyClick(stop, Qt::Key_Escape);
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::Normal);
}

TEST(PlayerPanelInteractionTest, HeldSpaceSwallowsRepeats) {
    Interaction f;
    f.front.handle("playback.changed", item("paused"));
    f.panel->setFocus();
    auto* playPause = f.panel->findChild<QPushButton*>(QStringLiteral("file_play_pause"));
    QObject* filter = f.panel;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), false);
    EXPECT_TRUE(filter->eventFilter(f.panel, &press));
    // The first Space moves focus to the play button, so the repeats and the release below are
    // addressed to that button and not to the panel.
    EXPECT_EQ(f.host.focusWidget(), playPause);
    for (int i = 0; i < 5; ++i) {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                         true);
        EXPECT_TRUE(filter->eventFilter(playPause, &repeat));
        QKeyEvent repeatRelease(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier,
                                QStringLiteral(" "), true);
        EXPECT_TRUE(filter->eventFilter(playPause, &repeatRelease));
    }
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                      false);
    // The real release is swallowed as well, since the press it belongs to never reached the
    // button.
    EXPECT_TRUE(filter->eventFilter(playPause, &release));
    // The key is free again: on the focused button, Space goes to the button.
    EXPECT_FALSE(filter->eventFilter(playPause, &press));
    // Layout may send the player a resize of its own, so the last call, if there is one, must be a
    // resize and not something the held key set off.
    EXPECT_TRUE(f.player->calls.empty() || f.player->calls.back().rfind("resize", 0) == 0);
}

TEST(PlayerPanelInteractionTest, ClickAgainstDrag) {
    Interaction f;
    f.front.handle("playback.changed", item("playing", 0.4));
    const int h = f.panel->height();
    ASSERT_GT(h, 100);
    // Starting at three quarters of the height leaves room for a drag of half the height, which
    // ends at one quarter, still inside the panel.
    const QPoint start(f.panel->width() / 2, h * 3 / 4);

    // A small move is a click: while playing with controls shown it hides them.
    ASSERT_FALSE(f.panel->footer()->isHidden());
    QTest::mousePress(f.panel, Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(f.panel, start - QPoint(0, h / 50));
    QTest::mouseRelease(f.panel, Qt::LeftButton, Qt::NoModifier, start - QPoint(0, h / 50));
    EXPECT_TRUE(f.player->volumes.empty());
    EXPECT_TRUE(f.panel->footer()->isHidden());
    // The next click reveals them.
    QTest::mouseClick(f.panel, Qt::LeftButton, Qt::NoModifier, start);
    EXPECT_FALSE(f.panel->footer()->isHidden());

    // A drag upwards over half the height from 0.4 ends at 0.9.
    std::vector<std::chrono::steady_clock::time_point> sends;
    QTest::mousePress(f.panel, Qt::LeftButton, Qt::NoModifier, start);
    const int steps = 25;
    for (int i = 1; i <= steps; ++i) {
        const size_t before = f.player->volumes.size();
        // Multiplying before dividing makes the last step land exactly on h / 2. With h = 400 the
        // moves are 8 pixels apart and the 25th is at 200.
        QTest::mouseMove(f.panel, start - QPoint(0, h / 2 * i / steps));
        // Only moves that made the player receive a volume are timed; the gaps between them are
        // checked against the 150 ms limit below.
        if (f.player->volumes.size() != before) sends.push_back(std::chrono::steady_clock::now());
    }
    const size_t duringDrag = f.player->volumes.size();
    QTest::mouseRelease(f.panel, Qt::LeftButton, Qt::NoModifier, start - QPoint(0, h / 2));
    // The release sends one more volume whatever the limit held back, so the final position is not
    // lost: 0.4 plus half the height gives 0.9.
    ASSERT_EQ(f.player->volumes.size(), duringDrag + 1);
    EXPECT_NEAR(f.player->volumes.back(), 0.9, 0.01);
    ASSERT_GE(duringDrag, 1u);
    for (size_t i = 1; i < sends.size(); ++i)
        EXPECT_GE(sends[i] - sends[i - 1], std::chrono::milliseconds(150));
    EXPECT_FALSE(f.panel->volumeLabel()->isHidden());

    // Beyond the top the volume stays at 1.
    QTest::mousePress(f.panel, Qt::LeftButton, Qt::NoModifier, start);
    // This drag rises by about 0.75, which would pass 1 from either 0.4 or 0.9.
    QTest::mouseMove(f.panel, QPoint(start.x(), 0));
    QTest::mouseRelease(f.panel, Qt::LeftButton, Qt::NoModifier, QPoint(start.x(), 0));
    EXPECT_LE(f.player->volumes.back(), 1.0);
}

TEST(PlayerPanelInteractionTest, SeekSlider) {
    Interaction f;
    f.front.handle("playback.changed", item("playing", 1.0, 7201000));
    SeekSlider* slider = f.panel->seekSlider();
    ASSERT_TRUE(slider->isEnabled());
    QStyleOptionSlider option;
    // The option is filled by hand because the slider's initStyleOption is protected; the style
    // needs the range and orientation to place the groove.
    option.initFrom(slider);
    option.orientation = Qt::Horizontal;
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option,
                                                         QStyle::SC_SliderGroove, slider);
    f.player->calls.clear();
    const QPoint middle(groove.center().x(), slider->height() / 2);
    QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, middle);
    std::vector<std::string> seeks;
    for (const std::string& c : f.player->calls)
        if (c.rfind("seek ", 0) == 0) seeks.push_back(c);
    ASSERT_EQ(seeks.size(), 1u);
    const long position = std::stol(seeks[0].substr(5));
    // The tolerance is 3 percent of the duration, about 216 seconds, as a pixel position maps only
    // roughly to a time.
    EXPECT_NEAR(static_cast<double>(position), 7201000 / 2.0, 7201000 * 0.03);

    f.player->calls.clear();
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_TRUE(f.player->called("seek 7201000"));

    // 333 of 1000 of 7 201 000 ms, in integers.
    f.player->calls.clear();
    {
        // The End key left the slider at its maximum. Resetting it with signals blocked sends no
        // seek, so the call checked next comes from setValue(333) alone.
        const QSignalBlocker blocker(slider);
        slider->setValue(0);
    }
    slider->setValue(333);
    // 7 201 000 * 333 is 2 397 933 000, more than a signed 32-bit integer holds, so multiplying
    // before the division by 1000 needs 64 bits.
    EXPECT_TRUE(f.player->called("seek 2397933"));
}

TEST(PlayerPanelInteractionTest, FullScreenCloseReturnsToThePreviousMode) {
    Interaction f;
    f.front.handle("playback.changed", item("paused"));
    f.panel->setDisplayMode(PlayerPanel::FillWindow);
    f.panel->setFullScreen(true);
    ASSERT_TRUE(f.panel->isWindow());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(f.panel));
    // The panel refuses the close, hence false, and uses it as a request to leave full screen.
    EXPECT_FALSE(f.panel->close());
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::FillWindow);
    EXPECT_FALSE(f.panel->isWindow());

    f.panel->setDisplayMode(PlayerPanel::Normal);
    auto* full = f.panel->findChild<QPushButton*>(QStringLiteral("file_fullscreen"));
    full->click();
    ASSERT_EQ(f.panel->displayMode(), PlayerPanel::FullScreen);
    EXPECT_EQ(full->accessibleName(), localized("exit_fullscreen"));
    full->click();
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::Normal);
    EXPECT_EQ(f.host.pageLayout->indexOf(f.panel), 1);
    // In Normal mode a close takes its default course.
    auto* tile = f.panel->findChild<QPushButton*>(QStringLiteral("file_tile"));
    tile->click();
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::FillWindow);
    EXPECT_EQ(tile->accessibleName(), localized("restore_preview"));
    tile->click();
    EXPECT_EQ(f.panel->displayMode(), PlayerPanel::Normal);
}

TEST(PlayerPanelInteractionTest, LayoutKeepsSixteenByNine) {
    PlayerLayout layout;
    EXPECT_TRUE(layout.hasHeightForWidth());
    EXPECT_EQ(layout.heightForWidth(1600), 900);
    EXPECT_EQ(layout.minimumHeightForWidth(1600), 900);
    EXPECT_EQ(layout.heightForWidth(1000), 563);  // 562.5 rounds away from zero
    layout.aspect = false;
    // Without the aspect flag the layout returns -1, Qt's value for no preferred height at a given
    // width.
    EXPECT_EQ(layout.heightForWidth(1600), -1);

    Interaction f;
    f.front.handle("playback.changed", item("paused"));
    f.host.resize(1040, 900);
    testing::processEvents(6);
    // The division here truncates while the layout rounds, so the two may differ by one pixel.
    EXPECT_NEAR(f.panel->height(), f.panel->width() * 9 / 16, 1);
    // The view size reaches the player once the panel settles.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // The expected text is rebuilt from the current size on each try, so a late layout
            // change does not leave the wait looking for an outdated size.
            return f.player->called("resize " + std::to_string(f.panel->width()) + "x" +
                                    std::to_string(f.panel->height()));
        },
        3000));
}

}  // namespace
}  // namespace vlui
