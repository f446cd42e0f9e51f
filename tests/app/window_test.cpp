/*
 * Drives a whole application window through Qt and checks what it displays, stores and reports,
 * from the first start to a start of its services delayed until the first paint. Settings are
 * mostly preset before the window is opened, since it reads them while it is being built.
 * Behaviour then enters by clicks, by close(), by rebuild() or as JSON events given to handle(),
 * and is read back from widgets, settings and the facade's identity and status. Persistence tests
 * destroy the fixture's window and open a second one on the same stored data. Failures come from
 * the shared transport script, set before the call that meets them.
 */
#include "app/window.hpp"

#include "tests/app/window_fixture.hpp"

#include "app/device_page.hpp"
#include "ui/resources.hpp"
#include "app/shell/transfer_panel.hpp"
#include "playback_ui/file_playback.hpp"
#include "playback_ui/player_panel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTest>
#include <QVBoxLayout>

namespace {

using vlui::testing::answerModal;
using vlui::testing::WindowTest;
namespace keys = vlui::settings;

// The search is recursive and goes by object name, giving nullptr when nothing matches. The
// callers use the result at once, so the name has to exist in the box they were given.
QPushButton* buttonNamed(QWidget* box, const char* name) {
    return box->findChild<QPushButton*>(QString::fromLatin1(name));
}

TEST_F(WindowTest, FirstStartNamesTheDeviceAfterTheHost) {
    vlui::Window& w = open();
    const QString host = QSysInfo::machineHostName();
    const velvane::Json identity = w.application()->identity();
    const QString id = QString::fromStdString(identity.at("deviceId").get<std::string>());
    EXPECT_EQ(QString::fromStdString(identity.at("name").get<std::string>()),
              vlui::localized("app_display_name") + "_" + host);
    // The title's prefix is a fixed text, while the identity's name above uses the localized one.
    // An id beginning "3fa9" on a host "desk" gives "Velcast_desk - 3FA9".
    EXPECT_EQ(w.windowTitle(), "Velcast_" + host + " - " + id.left(4).toUpper());
    EXPECT_EQ(w.settings().value(keys::deviceNameSuffix).toString(), host);
    EXPECT_EQ(w.pageStack()->count(), 3);
    EXPECT_EQ(w.currentPage(), 0);
    // isHidden() reads the widget's own flag, so it means something although the window was never
    // shown; isVisible() would be false here in either case.
    EXPECT_TRUE(w.transferPanel()->isHidden()) << "hidden until the first transfer";
}

TEST_F(WindowTest, TheProgramsFactoryCreatesTheCastReceiver) {
    vlui::Window& w = open();
    const velvane::Json cast = w.application()->status().at("cast");
    EXPECT_EQ(cast.at("state").get<std::string>(), "idle") << "no receiver reads unavailable";
    EXPECT_EQ(cast.at("audioState").get<std::string>(), "disabled");
}

TEST_F(WindowTest, StoredNameWithoutPrefixBecomesTheSuffix) {
    {
        vlui::Window& w = open();
        w.application()->rename("Kitchen screen");
        // With the suffix gone, the stored name is all the next window has to derive it from.
        // "Kitchen screen" carries no prefix, so the whole of it becomes the suffix.
        w.settings().remove(keys::deviceNameSuffix);
        // The reference w dangles from here on; the block ends with it, so the name cannot be used
        // by mistake and the next open() gets its own.
        window.reset();
    }
    vlui::Window& w = open();
    EXPECT_EQ(w.settings().value(keys::deviceNameSuffix).toString(), "Kitchen screen");
    EXPECT_TRUE(w.windowTitle().startsWith("Velcast_Kitchen screen - "));
    // A language change renames with the new prefix and the same suffix.
    w.settings().setValue(keys::generalLanguage, "ja");
    w.rebuild();
    const QString name =
        QString::fromStdString(w.application()->identity().at("name").get<std::string>());
    EXPECT_EQ(name, vlui::localized("app_display_name") + "_Kitchen screen");
    // localized() takes no window, so the language is not tied to this one. Going back to English
    // keeps later tests from meeting Japanese texts.
    w.settings().setValue(keys::generalLanguage, "en");
    w.rebuild();
}

TEST_F(WindowTest, RefusedReceiveSettingsFallBackWithAToast) {
    // Has to be stored before open(), so that the window meets the refused value while starting.
    // It must still come up, tell the user, and not write its fallback over the 25.
    preset(keys::castResolution, 25);
    vlui::Window& w = open();
    EXPECT_TRUE(w.toastVisible());
    EXPECT_FALSE(w.toastText().isEmpty());
    EXPECT_EQ(w.settings().value(keys::castResolution).toString(), "25") << "file untouched";
}

TEST_F(WindowTest, CloseAskThenCancelKeepsTheWindow) {
    vlui::Window& w = open();
    w.show();
    // The answer is registered first because close() does not return until the box has been dealt
    // with.
    answerModal([](QWidget* box) {
        auto* message = qobject_cast<QMessageBox*>(box);
        // A failing ASSERT leaves the lambda, not the test.
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text(), vlui::localized("window_close"));
        message->button(QMessageBox::Cancel)->click();
    });
    // close() returns false when the close event was refused, which is how Cancel shows up here.
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
}

TEST_F(WindowTest, CloseAskThenExitCloses) {
    vlui::Window& w = open();
    w.show();
    answerModal([](QWidget* box) {
        // Whether the tray is offered depends on the machine, so the expectation is asked of Qt
        // instead of being fixed.
        EXPECT_EQ(buttonNamed(box, "window_tray")->isEnabled(),
                  QSystemTrayIcon::isSystemTrayAvailable());
        buttonNamed(box, "window_exit")->click();
    });
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(w.isVisible());
    // The remember box was left unticked, so this exit must store nothing.
    EXPECT_FALSE(w.settings().contains(keys::windowCloseAction));
}

TEST_F(WindowTest, StoredTrayWithoutTrayAsksWithTheTrayDisabled) {
    // This is the reverse of the skip in the remembered tray test: a machine runs one of the two
    // and skips the other.
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a tray is available here";
    preset(keys::windowCloseAction, "tray");
    vlui::Window& w = open();
    w.show();
    // Starts as true so that the test also fails if the question never appears and the callback
    // never runs.
    bool trayEnabled = true;
    answerModal([&trayEnabled](QWidget* box) {
        trayEnabled = buttonNamed(box, "window_tray")->isEnabled();
        buttonNamed(box, "window_exit")->click();
    });
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(trayEnabled);
    EXPECT_EQ(w.toastText(), vlui::localized("tray_unavailable"));
}

TEST_F(WindowTest, RememberedTrayStoresTheChoiceAndFollowsTheComboBox) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "needs a tray";
    vlui::Window& w = open();
    w.show();
    answerModal([](QWidget* box) {
        // Ticked before the button is clicked, because that click ends the dialog.
        box->findChild<QCheckBox*>("window_remember")->setChecked(true);
        buttonNamed(box, "window_tray")->click();
    });
    // Going to the tray refuses the close event, so the result is false although the window
    // disappears.
    EXPECT_FALSE(w.close());
    EXPECT_EQ(w.settings().value(keys::windowCloseAction).toString(), "tray");
    EXPECT_FALSE(w.isVisible());
    ASSERT_NE(w.trayIcon(), nullptr);
    EXPECT_TRUE(w.trayIcon()->isVisible());
    // The settings key is also the combo box's object name. The box has to show the new choice
    // without a rebuild.
    auto* combo = w.findChild<QComboBox*>(keys::windowCloseAction);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->currentData().toString(), "tray");
}

TEST_F(WindowTest, UnknownCloseActionExits) {
    // No answer is registered, since an unknown value must close the window without asking.
    preset(keys::windowCloseAction, "sideways");
    vlui::Window& w = open();
    w.show();
    EXPECT_TRUE(w.close());
}

TEST_F(WindowTest, RailNeverExceedsHalfTheSplitter) {
    vlui::Window& w = open();
    w.resize(700, 500);
    w.show();
    auto* splitter = w.findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    // Asks for about six sevenths of the width on the left, far above the limit. With a contents
    // width of 700 and a handle of 6, the limit is (700 - 6) / 2 = 347.
    splitter->setSizes({600, 100});
    QApplication::processEvents();
    const int limit = (splitter->contentsRect().width() - splitter->handleWidth()) / 2;
    EXPECT_LE(splitter->widget(0)->width(), limit);
}

TEST_F(WindowTest, SecondWindowRestoresSplitterAndGeometry) {
    QByteArray state;
    {
        vlui::Window& w = open();
        w.resize(1000, 700);
        w.show();
        auto* splitter = w.findChild<QSplitter*>();
        splitter->setSizes({180, 800});
        QApplication::processEvents();
        // Taken after the events have run, so it holds the settled sizes and not the requested 180
        // and 800; the second window must match it byte for byte.
        state = splitter->saveState();
        window.reset();
    }
    vlui::Window& w = open();
    // Checked without show(), so the geometry has to be restored while the window is built.
    EXPECT_EQ(w.size(), QSize(1000, 700));
    EXPECT_EQ(w.findChild<QSplitter*>()->saveState(), state);
}

TEST_F(WindowTest, FacadeErrorDuringRebuildKeepsAWorkingWindow) {
    vlui::Window& w = open();
    w.show();
    // One byte of two received gives the panel a row and makes it visible, so the test can tell
    // whether the panel and its content survive both rebuilds.
    w.handle(velvane::Json{{"type", "file.status"},
                           {"data",
                            {{"direction", "incoming"},
                             {"state", "receiving"},
                             {"transferId", "t"},
                             {"name", "a"},
                             {"size", 2},
                             {"received", 1}}}});
    QStackedWidget* stack = w.pageStack();
    QWidget* home = w.transferPanel()->parentWidget();
    // The error stays in the script until it is cleared, so a rebuild that asks for the status
    // fails until then.
    velvane::testing::transport_script().errors.emplace(
        "status", velvane::Error("BROKEN", "status is broken"));
    // Unlike rebuild(), this works later, so the outcome is awaited. The toast carries the error's
    // message, not its code "BROKEN".
    w.scheduleRebuild();
    EXPECT_TRUE(vlui::testing::waitUntil([&w] { return w.toastText() == "status is broken"; }));
    EXPECT_EQ(w.pageStack(), stack) << "the old tree stays";
    EXPECT_EQ(w.transferPanel()->parentWidget(), home);
    EXPECT_FALSE(w.transferPanel()->isHidden());
    velvane::testing::transport_script().errors.clear();
    w.rebuild();
    EXPECT_NE(w.pageStack(), stack);
    EXPECT_FALSE(w.transferPanel()->isHidden()) << "moved into the new receive page";
    EXPECT_EQ(w.transferPanel()->rowIds(), QStringList{"t"});
}

TEST_F(WindowTest, NavigationShowsThePage) {
    vlui::Window& w = open();
    w.show();
    auto* settings = w.findChild<QPushButton*>("tab_settings");
    ASSERT_NE(settings, nullptr);
    settings->click();
    EXPECT_EQ(w.currentPage(), 2);
    EXPECT_EQ(w.pageStack()->currentIndex(), 2);
    w.rebuild();
    EXPECT_EQ(w.pageStack()->currentIndex(), 2) << "kept across rebuilds";
    // Looked up again because a rebuild makes new buttons, and the earlier pointer belongs to the
    // old tree.
    EXPECT_TRUE(w.findChild<QPushButton*>("tab_settings")->isChecked());
}

// Wraps a payload in the type and data envelope that handle() takes.
velvane::Json event(const char* type, velvane::Json data) {
    return velvane::Json{{"type", type}, {"data", std::move(data)}};
}

// Only the play id varies. The session is "s1" throughout, which lets a later disconnect event
// name the same session.
velvane::Json playing(const char* playId) {
    return {{"playId", playId}, {"state", "playing"}, {"sessionId", "s1"}, {"volume", 0.5},
            {"name", "Clip"}, {"mimeType", "video/mp4"}, {"positionMs", 0}, {"durationMs", 9000}};
}

// The panel sits in the receive page between the title and the transfer list.
TEST_F(WindowTest, ReceivePageHoldsTheFrontsPanelAboveTheTransferList) {
    vlui::Window& w = open();
    vlui::PlayerPanel* panel = w.playback().currentPanel();
    ASSERT_NE(panel, nullptr);
    QWidget* receivePage = w.pageStack()->widget(1);
    EXPECT_TRUE(receivePage->isAncestorOf(panel));
    QWidget* home = panel->parentWidget();
    ASSERT_EQ(home, w.transferPanel()->parentWidget());
    const int panelIndex = home->layout()->indexOf(panel);
    // indexOf() gives -1 for a widget outside the layout, so this also fails if the panel is not
    // placed there directly.
    EXPECT_GT(panelIndex, 0) << "the title comes first";
    EXPECT_LT(panelIndex, home->layout()->indexOf(w.transferPanel()));

    QPointer<vlui::PlayerPanel> old(panel);
    w.rebuild();
    // Objects given to deleteLater() are not removed by a plain processEvents() call, so their
    // deletion is delivered explicitly before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull()) << "deleted with the old page";
    ASSERT_NE(w.playback().currentPanel(), nullptr);
    EXPECT_TRUE(w.pageStack()->widget(1)->isAncestorOf(w.playback().currentPanel()));
}

// A peer item takes the page from the transfer list; a new transfer clears
// the player and brings the list back.
TEST_F(WindowTest, PlaybackEventReachesTheFrontAndANewTransferClearsIt) {
    vlui::Window& w = open();
    w.show();
    w.handle(event("file.status", {{"direction", "incoming"}, {"transferId", "t1"},
                                   {"state", "active"}, {"name", "a.txt"}, {"received", 1},
                                   {"size", 4}}));
    EXPECT_FALSE(w.transferPanel()->isHidden());

    w.handle(event("playback.changed", playing("p1")));
    EXPECT_EQ(w.playback().playId(), "p1");
    EXPECT_EQ(w.playback().title(), "Clip");
    EXPECT_TRUE(w.transferPanel()->isHidden());

    // The id "t2" is what makes this a new transfer; "t1" is still unfinished and keeps its row,
    // ahead of the new one.
    w.handle(event("file.status", {{"direction", "incoming"}, {"transferId", "t2"},
                                   {"state", "active"}, {"name", "b.txt"}, {"received", 1},
                                   {"size", 4}}));
    EXPECT_TRUE(w.playback().dismissed()) << "the new transfer cleared the player";
    EXPECT_FALSE(w.playback().currentPanel()->isVisible());
    EXPECT_FALSE(w.transferPanel()->isHidden()) << "the new row shows the list again";
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(w.transferPanel()->rowIds(), (QStringList{"t1", "t2"}));
}

// The front sees an event before the window's own handling, which may throw.
TEST_F(WindowTest, FrontHandlesEachEventFirst) {
    vlui::Window& w = open();
    w.handle(event("playback.changed", playing("p1")));
    ASSERT_EQ(w.playback().sessionKey(), "s1");
    // The numeric reason makes the window's own handling throw. The session id matches the playing
    // item, so the front has ended that session by then.
    EXPECT_THROW(w.handle(event("transport.disconnected", {{"sessionId", "s1"}, {"reason", 7}})),
                 velvane::Json::exception);
    EXPECT_EQ(w.playback().sessionKey(), "") << "the session ended before the window threw";
    EXPECT_EQ(w.playback().title(), "");

    // A received cast becomes the front's live session.
    w.handle(event("cast.changed", {{"state", "receiving"}, {"streamId", "c1"}, {"width", 1280},
                                    {"height", 720}, {"codec", 1}}));
    EXPECT_EQ(w.playback().sessionKey(), "live");
    EXPECT_EQ(w.playback().playId(), "c1");
    EXPECT_EQ(w.playback().liveInfo().width, 1280);
    EXPECT_THROW(w.handle(event("cast.changed", {{"state", 5}})), velvane::Json::exception);
}

// The player warms up once after the first paint, never before it.
TEST_F(WindowTest, FirstPaintWarmsThePlayerUpOnce) {
    vlui::Window& w = open();
    // Gives a warm-up queued by the constructor its chance to run, so that one coming too early
    // would be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(playerStarts->load(), 0) << "not painted yet";
    w.show();
    ASSERT_TRUE(vlui::testing::waitUntil([&] { return playerStarts->load() > 0; }));
    // Further paints and a direct use of the player must not start it again; a second start would
    // make the count 2.
    w.update();
    w.repaint();
    QCoreApplication::processEvents();
    w.playback().player().status();
    EXPECT_EQ(playerStarts->load(), 1);
}

// Waiting for the first paint, the window is built and shown before the
// facade starts (no control port, no discovery yet); its first paint starts
// them, once, and the devices page then shows the link's state. A failure
// of that start is reported with its code instead of thrown.
TEST_F(WindowTest, TheWindowShowsBeforeTheServicesStart) {
    velvane::testing::transport_script().status =
        velvane::Json{{"phase", "idle"}, {"peerId", ""}, {"sessionId", ""}};
    // Built by hand to pass the start mode. It is kept in the fixture's pointer, like a window
    // from open().
    window = std::make_unique<vlui::Window>(false, dataDirectory(), &vlui::makeApplication,
                                            vlui::receivingPages(),
                                            vlui::testing::silentPlayer(playerStarts),
                                            vlui::Window::StartMode::AfterFirstPaint);
    vlui::Window& w = *window;
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.servicesStarted());
    EXPECT_EQ(transportCalls("listen"), 0);
    EXPECT_TRUE(velvane::testing::service_control("Discovery").calls_of("make_discovery").empty());
    EXPECT_EQ(w.devicePage()->statusLabel()->text(),
              vlui::localized("connecting").toHtmlEscaped())
        << "nothing started yet";
    w.show();
    ASSERT_TRUE(vlui::testing::waitUntil([&] { return w.servicesStarted(); }));
    EXPECT_EQ(transportCalls("listen"), 1);
    EXPECT_EQ(velvane::testing::service_control("Discovery").calls_of("make_discovery").size(), 1u);
    EXPECT_EQ(w.devicePage()->statusLabel()->text(),
              vlui::localized("status_idle").toHtmlEscaped());
    // The first paint has already started the services, so both an explicit call and another paint
    // must leave the count of "listen" at 1.
    w.startServices();
    w.repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(transportCalls("listen"), 1) << "started once";
}

TEST_F(WindowTest, AFailedDeferredStartIsReportedWithItsCode) {
    velvane::testing::transport_script().listen_error =
        velvane::Error("ADDRESS_IN_USE", "Control port is in use");
    window = std::make_unique<vlui::Window>(false, dataDirectory(), &vlui::makeApplication,
                                            vlui::receivingPages(),
                                            vlui::testing::silentPlayer(playerStarts),
                                            vlui::Window::StartMode::AfterFirstPaint);
    QStringList reported;
    QObject::connect(window.get(), &vlui::Window::startFailed, window.get(),
                     [&reported](const QString& message, const QString& code) {
                         reported << message << code;
                     });
    // The window is never shown, so no paint can start the services before the signal is
    // connected.
    window->startServices();
    EXPECT_EQ(reported, (QStringList{"Control port is in use", "ADDRESS_IN_USE"}));
    // True even after a failure: it tells that the start was made, not that it succeeded.
    EXPECT_TRUE(window->servicesStarted());
    // Also ends the connection while the list it captured by reference still exists.
    window.reset();  // the stop after a failed start is harmless
}

}  // namespace
