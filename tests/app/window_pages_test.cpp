/*
 * Exercises the device page, the settings page and the texts shown for failures, all inside a real
 * main window. A test scripts the transport or presets settings, opens the window, acts on widgets
 * found by object name, and then reads labels, toasts, stored settings and recorded transport
 * calls. Values the window reads while starting must be preset before open(). Dialogs block inside
 * the click that opens them, so their answer is armed with answerModal() before that click.
 */
#include "app/device_page.hpp"
#include "app/settings_page.hpp"

#include "tests/app/window_fixture.hpp"

#include "app/shell/autostart.hpp"
#include "ui/resources.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QToolButton>

namespace {

using velvane::Json;
using vlui::testing::WindowTest;
namespace keys = vlui::settings;

class DevicePageTest : public WindowTest {
protected:
    // The window is open before each test body runs, so these tests change settings and scripts on
    // a live window.
    void SetUp() override {
        WindowTest::SetUp();
        open();
    }
    vlui::DevicePage& page() { return *window->devicePage(); }
};

TEST_F(DevicePageTest, Phases) {
    // A reference into the script, so each assignment below is what the page reads at its next
    // refresh().
    auto& status = velvane::testing::transport_script().status;
    struct Case {
        Json status;
        QString text;
        bool disconnect;
    };
    // Stored for peer-1 only. This is what lets the connected case show "Phone" instead of a short
    // id.
    window->settings().setValue(vlui::peerNameKey("peer-1"), "Phone");
    // Only "idle" disables the disconnect button. An unfamiliar phase such as "stopped", or a
    // status with no phase at all, is shown as connecting and can still be disconnected.
    const Case cases[] = {
        {Json{{"phase", "idle"}, {"peerId", ""}, {"sessionId", ""}},
         vlui::localized("status_idle").toHtmlEscaped(), false},
        {Json{{"phase", "connecting"}, {"peerId", ""}, {"sessionId", ""}},
         vlui::localized("connecting").toHtmlEscaped(), true},
        {Json{{"phase", "connected"}, {"peerId", "peer-1"}, {"sessionId", "s1"}},
         vlui::deviceMessage("status_connected", "Phone", true), true},
        {Json{{"phase", "stopped"}}, vlui::localized("connecting").toHtmlEscaped(), true},
        {Json{{"peerId", ""}}, vlui::localized("connecting").toHtmlEscaped(), true},
    };
    for (const Case& c : cases) {
        status = c.status;
        page().refresh();
        EXPECT_EQ(page().statusLabel()->text(), c.text) << c.status.dump();
        EXPECT_EQ(page().disconnectButton()->isEnabled(), c.disconnect) << c.status.dump();
    }
    // No name is stored for this peer, so the label falls back to the first four characters of its
    // id in upper case: "abcdef" becomes "ABCD".
    status = Json{{"phase", "connected"}, {"peerId", "abcdef"}, {"sessionId", "s1"}};
    page().refresh();
    EXPECT_EQ(page().statusLabel()->text(), vlui::deviceMessage("status_connected", "ABCD", true))
        << "an unknown peer shows its short id";
    EXPECT_TRUE(page().addressLabel()->text().startsWith("Local IP: "));
    EXPECT_EQ(page().addressLabel()->toolTip(), "Ready · Core " + vlui::versionName());
}

TEST_F(DevicePageTest, RenameRules) {
    const QString prefix = vlui::localized("app_display_name") + "_";
    // The prefix and the typed part share 250 bytes of UTF-8, so the room left depends on the byte
    // length of the localized prefix.
    const int room = 250 - static_cast<int>(prefix.toUtf8().size());
    struct Case {
        QString value;
        bool accepted;
    };
    // Length is counted in bytes. With room 241, 120 two-byte letters take 240 and one "a" still
    // fits; with room 240 the same text needs 241 and is refused. Hence the parity test in the
    // fourth row. Control characters and the line separator U+2028 are refused at any length.
    const Case cases[] = {
        {QString(room, 'a'), true},
        {QString(room + 1, 'a'), false},
        {QString(room / 2, QChar(0x00e9)), true},  // two bytes each
        {QString(room / 2, QChar(0x00e9)) + "a", room % 2 == 1},
        {"", false},
        {"a\tb", false},
        {QString("a") + QChar(0x2028), false},
        {QString("a") + QChar(0x85), false},
        {"Living room", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vlui::DevicePage::acceptableName(prefix, c.value), c.accepted)
            << c.value.toStdString();

    // Taken as a baseline, so only renames asked for from here on count.
    const int renames = transportCalls("rename");
    page().applyRename("   ");
    EXPECT_EQ(window->toastText(), vlui::localized("invalid_device_name"));
    // The name is trimmed before it is compared with the stored one, so added spaces alone do not
    // reach the transport.
    page().applyRename("  " + window->settings().value(keys::deviceNameSuffix).toString() + " ");
    EXPECT_EQ(transportCalls("rename"), renames) << "unchanged does nothing";
    // An accepted name is stored trimmed, and both the window title and the identity label follow
    // at once, without a rebuild.
    page().applyRename(" Study ");
    EXPECT_EQ(window->settings().value(keys::deviceNameSuffix).toString(), "Study");
    EXPECT_TRUE(window->windowTitle().startsWith(prefix + "Study - "));
    EXPECT_TRUE(page().identityLabel()->text().contains(prefix + "Study"));
}

TEST_F(DevicePageTest, NoPairingsGivesAToast) {
    // No "peers" result is scripted here. The click must return by itself with a toast; no modal
    // answer is armed that could close a dialog.
    window->findChild<QPushButton*>("manage_pairing")->click();
    EXPECT_EQ(window->toastText(), vlui::localized("no_paired_devices"));
}

TEST_F(DevicePageTest, RemovingTheLastPairingClosesTheDialog) {
    velvane::testing::transport_script().results["peers"] = Json::array({"peer-1"});
    window->settings().setValue(vlui::peerNameKey("peer-1"), "Phone");
    // A second key kept for the same peer, in its address group. Removing the pairing has to take
    // this one along with the name.
    window->settings().setValue(vlui::peerAddressGroup("peer-1") + "/host", "127.0.0.2");
    bool closed = false;
    // Armed before the click at the end, because that click does not return until the dialog
    // closes.
    vlui::testing::answerModal([this, &closed](QWidget* dialog) {
        EXPECT_EQ(dialog->objectName(), "pairings_dialog");
        EXPECT_EQ(dialog->size(), QSize(440, 300));
        // The inner answer is armed while the pairings dialog is still the active modal widget.
        // Its timer can fire only once the prompt runs its own event loop, and by then the prompt
        // is the active one.
        vlui::testing::answerModal([](QWidget* confirm) {
            qobject_cast<QMessageBox*>(confirm)->button(QMessageBox::Yes)->click();
        });
        dialog->findChild<QPushButton*>("remove_pairing")->click();
        // Read straight after the click returns: with the only pairing gone, the dialog has to be
        // hidden already, without a cancel click.
        closed = !dialog->isVisible();
        (void)this;
    });
    window->findChild<QPushButton*>("manage_pairing")->click();
    EXPECT_TRUE(closed);
    EXPECT_EQ(transportArguments("forget").size(), 1u);
    EXPECT_FALSE(window->settings().contains(vlui::peerNameKey("peer-1")));
    EXPECT_FALSE(window->settings().contains(vlui::peerAddressGroup("peer-1") + "/host"));
}

TEST_F(DevicePageTest, RefusedForgetKeepsTheKeys) {
    auto& script = velvane::testing::transport_script();
    script.results["peers"] = Json::array({"peer-1"});
    // Makes the transport refuse the removal after the user has confirmed it.
    script.errors.emplace("forget", velvane::Error("BUSY", "Disconnect first"));
    window->settings().setValue(vlui::peerNameKey("peer-1"), "Phone");
    bool stillOpen = false;
    vlui::testing::answerModal([&stillOpen](QWidget* dialog) {
        vlui::testing::answerModal([](QWidget* confirm) {
            qobject_cast<QMessageBox*>(confirm)->button(QMessageBox::Yes)->click();
        });
        dialog->findChild<QPushButton*>("remove_pairing")->click();
        stillOpen = dialog->isVisible();
        // After a refusal the dialog stays open, so it has to be closed here or the outer click
        // would never return.
        dialog->findChild<QPushButton*>("storage_cancel")->click();
    });
    window->findChild<QPushButton*>("manage_pairing")->click();
    EXPECT_TRUE(stillOpen);
    // The message of the transport's error is shown as it is. The stored name must survive, since
    // the peer is still paired.
    EXPECT_EQ(window->toastText(), "Disconnect first");
    EXPECT_TRUE(window->settings().contains(vlui::peerNameKey("peer-1")));
}

class SettingsPageTest : public WindowTest {
protected:
    // The settings keys double as object names of their controls. The result is null when no child
    // has both that name and the type T.
    template <class T>
    T* control(const char* name) {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
};

// The folder button asks the platform for its picker; where the platform
// has none (offscreen here) Qt's own dialog comes, and its choice is taken.
TEST_F(SettingsPageTest, FolderPickerIsThePlatformsOwn) {
    open();
    const auto chosen = temp.path() / "chosen";
    std::filesystem::create_directories(chosen);
    bool native_allowed = false;
    // An ASSERT inside this lambda leaves only the lambda, so the checks after the click still
    // run.
    vlui::testing::answerModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        native_allowed = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        dialog->selectFile(vlui::testing::qpath(chosen));
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
    control<QPushButton>(keys::filesDirectory)->click();
    EXPECT_TRUE(native_allowed);
    // The folder is stored in canonical form, so the expected path is resolved the same way.
    // Otherwise a symbolic link in the temporary path would make them differ.
    EXPECT_EQ(window->settings().value(keys::filesDirectory).toString(),
              vlui::testing::qpath(std::filesystem::canonical(chosen)));
}

TEST_F(SettingsPageTest, FreshDefaults) {
    open();
    EXPECT_EQ(control<QComboBox>(keys::generalLanguage)->currentText(),
              vlui::localized("language_system"));
    EXPECT_EQ(control<QComboBox>(keys::generalScale)->currentText(), "1.0×");
    EXPECT_EQ(control<QComboBox>(keys::windowCloseAction)->currentText(),
              vlui::localized("window_ask"));
    EXPECT_EQ(control<QComboBox>(keys::castResolution)->currentText(), "1080p");
    EXPECT_EQ(control<QComboBox>(keys::castFps)->currentText(), "30 fps");
    EXPECT_EQ(control<QComboBox>(keys::castCodec)->currentText(),
              vlui::localized("cast_codec_h264"));
    EXPECT_FALSE(control<QCheckBox>(keys::castStatistics)->isChecked());
    EXPECT_FALSE(control<QCheckBox>(keys::playbackFullscreen)->isChecked());
    EXPECT_FALSE(control<QCheckBox>("receiver_startup")->isChecked());
    // Each section starts unfolded, and its fold button is named "section/" followed by the
    // section key.
    for (const char* section : keys::sectionKeys) {
        auto* fold = window->findChild<QToolButton*>(QString("section/") + section);
        ASSERT_NE(fold, nullptr) << section;
        EXPECT_TRUE(fold->isChecked()) << section;
    }
    EXPECT_NE(control<QLabel>("about_version")->text().indexOf("  0.6.0 (1)"), -1);
}

TEST_F(SettingsPageTest, StoredValuesMatchByText) {
    // Stored as plain numbers, while the boxes show "720p" and "1.5×". Both are written before
    // open() because the page picks its entries while it is built.
    preset(keys::castResolution, 720);
    preset(keys::generalScale, 1.5);
    open();
    EXPECT_EQ(control<QComboBox>(keys::castResolution)->currentText(), "720p");
    EXPECT_EQ(control<QComboBox>(keys::generalScale)->currentText(), "1.5×");
    auto* codec = control<QComboBox>(keys::castCodec);
    // The stored value is not the position in the box: index 1 stores "0" and index 0 stores "1".
    // Reordering the entries must keep these pairs.
    codec->setCurrentIndex(1);
    EXPECT_EQ(window->settings().value(keys::castCodec).toString(), "0") << "Prefer HEVC";
    codec->setCurrentIndex(0);
    EXPECT_EQ(window->settings().value(keys::castCodec).toString(), "1") << "H.264";
}

TEST_F(SettingsPageTest, FoldSurvivesARebuild) {
    open();
    window->findChild<QToolButton*>("section/cast_settings")->click();
    EXPECT_EQ(window->settings().value("sections/cast_settings").toString(), "false");
    // The button is looked up again after this, because the rebuild replaces the page's widgets.
    // The new one takes its state from the stored "false".
    window->rebuild();
    EXPECT_FALSE(window->findChild<QToolButton*>("section/cast_settings")->isChecked());
}

TEST_F(SettingsPageTest, CloseActionNeitherRebuildsNorCallsTheFacade) {
    open();
    // Kept to tell whether a rebuild happened: the window must still hold this same stack
    // afterwards.
    QStackedWidget* stack = window->pageStack();
    // The window's 100 ms poll keeps calling "poll" and "status"; anything
    // else would come from the change.
    auto changes = [] {
        size_t count = 0;
        for (const auto& call : velvane::testing::transport_script().calls)
            count += call.first != "poll" && call.first != "status";
        return count;
    };
    const size_t calls = changes();
    control<QComboBox>(keys::windowCloseAction)->setCurrentIndex(2);
    // Two rounds of events, so that work queued by the change, and work queued by that in turn,
    // can run before the checks.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->pageStack(), stack);
    EXPECT_EQ(changes(), calls);
    EXPECT_EQ(window->settings().value(keys::windowCloseAction).toString(), "exit");
}

TEST_F(SettingsPageTest, FolderButtonText) {
    // 100 characters in all. The shortened form keeps 26 from the start and 27 from the end around
    // three dots, 56 together, which is also the longest text left whole below.
    const QString hundred = "/" + QString(99, 'x');
    EXPECT_EQ(vlui::folderButtonText(hundred), hundred.left(26) + "..." + hundred.right(27));
    // A single "&" in a button's text marks a shortcut letter and is not drawn, so it is doubled
    // to appear.
    EXPECT_EQ(vlui::folderButtonText("/a&b"), "/a&&b");
    EXPECT_EQ(vlui::folderButtonText(QString(56, 'y')), QString(56, 'y'));
    // Clusters count, not units: 40 flags are 80 units but 40 clusters.
    QString flags;
    // Each flag is one visible cluster but takes four UTF-16 units, so size() is 160. Cutting by
    // units would shorten this text, and could split a flag.
    for (int i = 0; i < 40; ++i) flags += QString::fromUtf8("\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5");
    EXPECT_EQ(vlui::folderButtonText(flags), flags);
}

TEST_F(SettingsPageTest, RefusedFolderChangesNothingAndRestoreCreatesDownload) {
    open();
    auto* button = control<QPushButton>(keys::filesDirectory);
    const QString before = button->toolTip();
    auto* form = window->findChild<vlui::SettingsForm*>();
    ASSERT_NE(form, nullptr);
    // The folder does not exist, and applyFolder() must not create it. The refusal shows a toast
    // and leaves both the button and the window's folder as they were.
    form->applyFolder(vlui::testing::qpath(temp.path() / "missing"));
    EXPECT_FALSE(window->toastText().isEmpty());
    EXPECT_EQ(button->toolTip(), before);
    EXPECT_EQ(window->receiveDirectory(), before);

    // HOME belongs to the whole process, so it is saved here and put back as soon as the download
    // path has been worked out.
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(vlui::testing::qpath(temp.path() / "home")));
    qunsetenv("XDG_DOWNLOAD_DIR");
    form->restoreDefaultFolder();
    // Must be asked while HOME still points into the temporary folder; after the reset it would
    // name the real download folder.
    const QString download = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    qputenv("HOME", home);
    EXPECT_TRUE(download.startsWith(vlui::testing::qpath(temp.path() / "home")));
    // Nothing in this test creates the folder, so its existence shows that restoring the default
    // made it.
    EXPECT_TRUE(QFileInfo(download).isDir());
    EXPECT_EQ(window->receiveDirectory(), download);
    EXPECT_EQ(button->toolTip(), download);
}

TEST_F(SettingsPageTest, StartAtLoginFailureRestoresTheBox) {
    // A file where the autostart folder belongs makes enabling fail.
    std::filesystem::create_directories(temp.path() / "config");
    // The fixture points XDG_CONFIG_HOME at this "config" folder, so the plain file stands where a
    // directory would be needed.
    velvane::testing::write_file(temp.path() / "config" / "autostart", "x");
    open();
    auto* box = control<QCheckBox>("receiver_startup");
    // The handler runs within setChecked(). When enabling fails it unticks the box again, so the
    // box never claims a state that was not reached.
    box->setChecked(true);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(window->toastText(), vlui::localized("startup_update_failed"));
    // With the obstacle gone the same box must work, which shows that the failed attempt left it
    // usable.
    std::filesystem::remove(temp.path() / "config" / "autostart");
    box->setChecked(true);
    EXPECT_TRUE(box->isChecked());
    // Asks the autostart module itself, not the box, so a tick without an actual entry would be
    // noticed.
    EXPECT_TRUE(vlui::isStartAtLoginEnabled(false));
    box->setChecked(false);
    EXPECT_FALSE(vlui::isStartAtLoginEnabled(false));
}

// Names that peers chose, in the pairings dialog and its remove prompt: the
// row elides the name to its width with the whole name as tool tip, and the
// prompt names the device it is about.
TEST_F(DevicePageTest, LongPeerNamesInThePairingsDialog) {
    // 114 wide letters cannot fit a row of the 440 pixel dialog, whatever the usual font.
    const QString name = QString(114, QChar('M'));
    velvane::testing::transport_script().results["peers"] = Json::array({"peer-1"});
    window->settings().setValue(vlui::peerNameKey("peer-1"), name);
    bool answered = false;
    vlui::testing::answerModal([&](QWidget* dialog) {
        auto* list = dialog->findChild<QListWidget*>("pairings_list");
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->toolTip(), name);
        auto* row = dialog->findChild<QLabel*>("device_row");
        ASSERT_NE(row, nullptr);
        // Eliding depends on the row's final width, which is known only after layout, so events
        // are run until the ellipsis (U+2026) appears.
        EXPECT_TRUE(vlui::testing::waitUntil([&] { return row->text().contains(QChar(0x2026)); }))
            << row->text().toStdString();
        EXPECT_FALSE(row->text().contains(name));
        // Maps the row into viewport coordinates. A row wider than the list would end beyond the
        // right edge of the viewport.
        const QRect r(row->mapTo(list->viewport(), QPoint()), row->size());
        EXPECT_LE(r.right(), list->viewport()->width()) << "the name widens the list";
        vlui::testing::answerModal([&](QWidget* confirm) {
            auto* box = qobject_cast<QMessageBox*>(confirm);
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->text().contains("MMMMMMMM")) << box->text().toStdString();
            // The short id of "peer-1" is its first four characters in upper case. With it the
            // prompt still identifies the device when the name is cut.
            EXPECT_TRUE(box->text().contains("PEER")) << "the short id";
            EXPECT_FALSE(box->text().contains(name)) << "elided";
            EXPECT_EQ(box->informativeText(), vlui::localized("remove_pairing_message"));
            // Declining must end without a "forget" call, which is checked after the dialog has
            // closed.
            box->button(QMessageBox::No)->click();
            answered = true;
        });
        dialog->findChild<QPushButton*>("remove_pairing")->click();
        dialog->findChild<QPushButton*>("storage_cancel")->click();
    });
    window->findChild<QPushButton*>("manage_pairing")->click();
    // Shows that both answers ran to their end; if a dialog had not opened or an assertion had
    // left a lambda early, this would still be false.
    EXPECT_TRUE(answered);
    EXPECT_TRUE(transportArguments("forget").empty());
}

class FailureTexts : public WindowTest {};

// A failure the user can meet is shown in the user's language, once per
// cause: the raw text of discovery ("No active IPv4 discovery interface")
// never reaches the window, neither at the start nor at "Refresh status".
TEST_F(FailureTexts, DiscoveryFailureIsTranslatedOncePerCause) {
    // Set before open(), because discovery already fails while the window starts and that first
    // toast must be in German.
    preset(keys::generalLanguage, "de");
    auto& discovery = velvane::testing::service_control("Discovery");
    discovery.std_errors["make_discovery"] = "No active IPv4 discovery interface";
    open();
    const QString text = vlui::localized("discovery_failed");
    // Guards the test itself: if the text fell back to English, the toast comparison below would
    // prove nothing about translation.
    ASSERT_NE(text.toStdString(), "Device discovery failed. Check Wi-Fi and reopen the app.");
    EXPECT_EQ(window->toastText(), text);
    auto* refresh = window->findChild<QPushButton*>("check_status");
    ASSERT_NE(refresh, nullptr);
    struct Step {
        const char* error;  // null: discovery starts
        bool toast;
    };
    // The startup failure counts as the first report, so the same cause is silent twice. A
    // different cause is announced, and a success forgets the last one, which is why the first
    // cause is announced again at the end.
    const Step steps[] = {
        {"No active IPv4 discovery interface", false},  // the same cause again
        {"No active IPv4 discovery interface", false},
        {"Cannot create DNS-SD service", true},         // a new cause
        {nullptr, false},                               // works again
        {"No active IPv4 discovery interface", true},   // the old cause is news again
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.error ? step.error : "(works)");
        discovery.std_errors.clear();
        if (step.error) discovery.std_errors["make_discovery"] = step.error;
        // A marker toast. If it is still there after the click, the refresh showed nothing of its
        // own.
        window->showToast("-");
        refresh->click();
        EXPECT_EQ(window->toastText(), step.toast ? text : QStringLiteral("-"));
        EXPECT_FALSE(window->toastText().contains("IPv4"));
    }
}

// A second instance on the same data directory is told so in its language
// (Arabic here), not with the directory lock's English message.
TEST_F(FailureTexts, SecondInstanceInArabic) {
    preset(keys::generalLanguage, "ar");
    open();
    try {
        // The first window is still open and holds the directory, so this constructor has to
        // throw.
        vlui::Window second(false, dataDirectory(), &vlui::makeApplication, vlui::receivingPages(),
                            vlui::testing::silentPlayer(playerStarts));
        FAIL() << "a second window took the directory";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "Application directory is already in use");
        // The exception keeps its English message for the program; only startFailureText() turns
        // it into the user's language.
        const QString text = vlui::startFailureText(error);
        EXPECT_EQ(text, vlui::localized("app_already_running"));
        EXPECT_TRUE(text.contains(QChar(0x0645))) << "Arabic letters: " << text.toStdString();
    }
    // A message without a translation of its own is passed through unchanged, so the cause is not
    // lost.
    const std::runtime_error other("Cannot open UI resources");
    EXPECT_EQ(vlui::startFailureText(other), "Cannot open UI resources");
}

// Qt's standard buttons carry the program's texts in languages for which
// the system has no Qt catalogue, and the chosen language's everywhere.
TEST_F(FailureTexts, StandardButtonsInEveryLanguage) {
    open();
    for (const QString& language : vlui::availableLocales()) {
        SCOPED_TRACE(language.toStdString());
        window->settings().setValue(keys::generalLanguage, language);
        // The new language takes effect with the rebuild, so the message box below must be created
        // after it.
        window->rebuild();
        QMessageBox box(QMessageBox::Question, "t", "m",
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok |
                            QMessageBox::Cancel | QMessageBox::Close |
                            QMessageBox::RestoreDefaults);
        const std::pair<QMessageBox::StandardButton, const char*> buttons[] = {
            {QMessageBox::Yes, "button_yes"},       {QMessageBox::No, "button_no"},
            {QMessageBox::Ok, "storage_ok"},        {QMessageBox::Cancel, "storage_cancel"},
            {QMessageBox::Close, "button_close"},   {QMessageBox::RestoreDefaults, "button_restore_defaults"},
        };
        // The style may put a shortcut mark into a button's text, so "&" is removed before
        // comparing.
        for (const auto& [which, key] : buttons)
            EXPECT_EQ(box.button(which)->text().remove('&'), vlui::localized(key)) << key;
        // Looked up again for each language, because the rebuild replaces the page that holds this
        // button box.
        auto* restore = window->findChild<QDialogButtonBox*>();
        ASSERT_NE(restore, nullptr);
        EXPECT_EQ(restore->button(QDialogButtonBox::RestoreDefaults)->text(),
                  vlui::localized("button_restore_defaults"));
    }
    // localized() is called without a window, so the language is not tied to this one. Going back
    // to English keeps the last locale of the loop from reaching later tests.
    window->settings().setValue(keys::generalLanguage, "en");
    window->rebuild();
}

}  // namespace
