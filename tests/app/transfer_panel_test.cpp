/*
 * Drives a TransferPanel with hand-built JSON status events and checks its rows, its buttons and
 * what it asks of its host. An event goes in through handleStatus(); the outcome is read from the
 * row that item() returns for the transfer's id and from the counters and toasts of a TestHost.
 * Clicks on the panel's own buttons cover deleting, clearing and opening, with a UrlRecorder
 * catching the URLs in place of the desktop. Event order matters, because what an event does
 * depends on the events and removals its id has already seen.
 */
#include "app/shell/transfer_panel.hpp"

#include "tests/app/test_host.hpp"
#include "tests/support/harness.hpp"

#include "ui/resources.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace {

using velvane::Json;
using vlui::testing::TestHost;
using vlui::testing::UrlRecorder;

// The event carries no "path"; a test that sends "complete" adds it to the returned object.
Json status(const std::string& id, const std::string& state, std::int64_t received,
            std::int64_t size, const std::string& name = "clip.mp4") {
    return Json{{"direction", "incoming"},
                {"state", state},
                {"transferId", id},
                {"name", name},
                {"size", size},
                {"received", received},
                {"speed", 2048.0}};
}

class TransferList : public ::testing::Test {
protected:
    // The panel is built before the folder is set, so it must ask the host for the folder later,
    // not at construction. The host is shown because Qt reports a widget as visible only when its
    // ancestors are shown too.
    TransferList() : panel(host) {
        host.folder = QString::fromStdString(temp.path().string());
        host.show();
    }
    QLabel* emptyLabel() { return panel.findChild<QLabel*>("file_receive_empty"); }
    QPushButton* clearButton() { return panel.findChild<QPushButton*>("clear_transfer_records"); }
    // This and progress() dereference the row unchecked, so call them only for an id that has a
    // row.
    QString text(const QString& id) { return panel.item(id)->mainButton()->text(); }
    int progress(const QString& id) { return panel.item(id)->progressBar()->value(); }

    // The order counts: members are destroyed in reverse, so the panel goes before the host it was
    // built with, and the directory goes last.
    velvane::testing::TempDir temp;
    TestHost host;
    vlui::TransferPanel panel;
};

TEST_F(TransferList, FirstEventCreatesTheRowAndShowsThePanel) {
    EXPECT_FALSE(panel.isVisible());
    panel.handleStatus(status("t1", "receiving", 512, 2048));
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(host.playerClears, 1);
    EXPECT_FALSE(emptyLabel()->isVisible());
    EXPECT_TRUE(clearButton()->isVisible());
    EXPECT_EQ(panel.rowIds(), QStringList{"t1"});
    // The bar counts in thousandths: 512 of 2048 bytes is a quarter, hence 250.
    EXPECT_EQ(progress("t1"), 250);
    EXPECT_TRUE(text("t1").startsWith("clip.mp4\n"));
    EXPECT_TRUE(text("t1").endsWith(vlui::localized("file_receiving")));

    panel.handleStatus(status("t1", "saving", 2048, 2048));
    EXPECT_EQ(panel.rowIds(), QStringList{"t1"}) << "the second event updates the same row";
    // Only the event that made the row cleared the player; an update must not clear it again.
    EXPECT_EQ(host.playerClears, 1);
    EXPECT_TRUE(text("t1").endsWith(vlui::localized("file_saving")));
}

TEST_F(TransferList, StatusKeysAndProgress) {
    struct Case {
        const char* state;
        const char* key;
    };
    // All cases reuse the row "k", so a row can go on to "receiving" after "failed". An unknown
    // state falls back to the receiving text.
    for (const Case& c : {Case{"waiting", "file_waiting"}, Case{"saving", "file_saving"},
                          Case{"failed", "file_failed"}, Case{"receiving", "file_receiving"},
                          Case{"mystery", "file_receiving"}}) {
        panel.handleStatus(status("k", c.state, 1, 4));
        EXPECT_STREQ(panel.item("k")->statusKey(), c.key) << c.state;
    }
    // Size 0: an empty bar until complete, then full.
    panel.handleStatus(status("z", "receiving", 0, 0));
    EXPECT_EQ(progress("z"), 0);
    // With size 0 there is no ratio to compute, so the state alone decides between 0 and 1000.
    Json done = status("z", "complete", 0, 0);
    done["path"] = (temp.path() / "z").string();
    panel.handleStatus(done);
    EXPECT_EQ(progress("z"), 1000);
    EXPECT_STREQ(panel.item("z")->statusKey(), "file_received");
    // A ratio beyond the bar keeps its value.
    panel.handleStatus(status("o", "receiving", 10, 40));
    // The ratio is now far above 1; the bar stays at the 250 set by 10 of 40 and does not jump to
    // 1000.
    panel.handleStatus(status("o", "receiving", std::numeric_limits<std::int64_t>::max(), 1));
    EXPECT_EQ(progress("o"), 250);
}

TEST_F(TransferList, SpeedAndNamesAreMadeSafe) {
    EXPECT_EQ(vlui::clampedSpeed(std::nan("")), 0);
    EXPECT_EQ(vlui::clampedSpeed(-1), 0);
    EXPECT_EQ(vlui::clampedSpeed(1e300), std::numeric_limits<std::int64_t>::max());
    // Fractions are cut off, not rounded: 1536.7 gives 1536.
    EXPECT_EQ(vlui::clampedSpeed(1536.7), 1536);
    for (double speed : {std::nan(""), -1.0, 1e300}) {
        Json data = status("s", "receiving", 1, 2);
        data["speed"] = speed;  // NaN becomes null in JSON: the default applies
        panel.handleStatus(data);
        EXPECT_TRUE(text("s").contains(" · ")) << speed;
        // The name "clip.mp4" has no hyphen, so one here would point to a number shown as
        // negative.
        EXPECT_FALSE(text("s").contains("-")) << text("s").toStdString();
    }
    // The three escaped bytes are the UTF-8 form of U+202E, the right-to-left override, which must
    // vanish from the row. The ampersand is doubled because Qt takes a single one in a button's
    // text as a shortcut mark.
    panel.handleStatus(status("n", "receiving", 1, 2, "evil\xe2\x80\xaegpj.exe & co"));
    EXPECT_TRUE(text("n").startsWith("evilgpj.exe && co\n")) << text("n").toStdString();
}

TEST_F(TransferList, MistypedMembersThrowAfterEarlierChanges) {
    Json data = status("m", "receiving", 1, 2);
    data["size"] = "big";
    EXPECT_THROW(panel.handleStatus(data), Json::exception);
    EXPECT_EQ(panel.rowIds(), QStringList{"m"}) << "the row made before the failure stays";
    data = status("m", "receiving", 1, 2);
    data.erase("name");
    EXPECT_THROW(panel.handleStatus(data), Json::exception);
    data = status("m", "receiving", 1, 2);
    // A fractional byte count is rejected as mistyped, not truncated to 1.
    data["received"] = 1.5;
    EXPECT_THROW(panel.handleStatus(data), Json::exception);
    data = status("m", "receiving", 1, 2);
    data["direction"] = "outgoing";
    EXPECT_NO_THROW(panel.handleStatus(data)) << "other directions are ignored";
}

TEST_F(TransferList, RemovedRowIgnoresEventsUntilItsFinalOne) {
    panel.handleStatus(status("r", "receiving", 1, 10));
    // The transfer is still running, so its id is remembered as removed; otherwise the next
    // progress event would bring the row back.
    panel.item("r")->findChild<QToolButton*>("exchange_delete")->click();
    EXPECT_TRUE(panel.rowIds().isEmpty());
    EXPECT_TRUE(panel.isRemoved("r"));
    EXPECT_TRUE(emptyLabel()->isVisible()) << "Waiting for files";
    EXPECT_TRUE(panel.isVisible());
    EXPECT_FALSE(clearButton()->isVisible());

    panel.handleStatus(status("r", "receiving", 5, 10));
    EXPECT_TRUE(panel.rowIds().isEmpty());
    // The final event makes no row either, but it ends the suppression, so the id can be used
    // again.
    panel.handleStatus(status("r", "failed", 5, 10));
    EXPECT_TRUE(panel.rowIds().isEmpty());
    EXPECT_FALSE(panel.isRemoved("r"));
    panel.handleStatus(status("r", "receiving", 1, 10));
    EXPECT_EQ(panel.rowIds(), QStringList{"r"}) << "a new transfer with the same id";
}

TEST_F(TransferList, ClearRemovesEveryRow) {
    panel.handleStatus(status("a", "receiving", 1, 10));
    Json done = status("b", "complete", 10, 10);
    done["path"] = (temp.path() / "b").string();
    panel.handleStatus(done);
    clearButton()->click();
    EXPECT_TRUE(panel.rowIds().isEmpty());
    EXPECT_TRUE(panel.isRemoved("a"));
    // "b" was already complete and has no final event to wait for, unlike "a", which was still
    // receiving.
    EXPECT_FALSE(panel.isRemoved("b")) << "finished rows leave nothing behind";
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(emptyLabel()->isVisible());
    EXPECT_EQ(emptyLabel()->text(), vlui::localized("file_receive_empty"));
}

TEST_F(TransferList, OpensOnlyCompletedFilesInsideTheReceiveFolder) {
    // Handles "file" URLs for the length of this test, so a click starts no real program.
    UrlRecorder recorder({"file"});
    const auto plain = temp.path() / "photo.jpg";
    const auto script = temp.path() / "run.sh";
    const auto entry = temp.path() / "app.desktop";
    for (const auto& p : {plain, script, entry}) velvane::testing::write_file(p, "x");
    // The execute permission is what sets this file apart; app.desktop is given none here and must
    // be caught in another way.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    velvane::testing::TempDir outside;
    const auto stray = outside.path() / "stray.jpg";
    velvane::testing::write_file(stray, "x");
    // The link itself lies in the receive folder, but its target does not.
    std::filesystem::create_symlink(stray, temp.path() / "link.jpg");

    // Sends "receiving" before "complete", so the row exists by the time it completes; for "p" it
    // updates the row made below.
    auto complete = [&](const std::string& id, const std::filesystem::path& path) {
        Json data = status(id, "receiving", 1, 2);
        panel.handleStatus(data);
        data["state"] = "complete";
        data["path"] = path.string();
        panel.handleStatus(data);
    };
    panel.handleStatus(status("p", "receiving", 1, 2));
    EXPECT_EQ(panel.item("p")->mainButton()->focusPolicy(), Qt::NoFocus);
    panel.item("p")->mainButton()->click();
    EXPECT_TRUE(recorder.urls.isEmpty()) << "a click before complete does nothing";
    EXPECT_TRUE(host.toasts.isEmpty());

    complete("p", plain);
    EXPECT_EQ(panel.item("p")->mainButton()->focusPolicy(), Qt::StrongFocus);
    panel.item("p")->mainButton()->click();
    complete("x", script);
    panel.item("x")->mainButton()->click();
    complete("d", entry);
    panel.item("d")->mainButton()->click();
    // Expected paths are canonical, since the temporary directory may itself be reached through a
    // symbolic link.
    const QUrl folder = QUrl::fromLocalFile(
        QString::fromStdString(std::filesystem::canonical(temp.path()).string()));
    ASSERT_EQ(recorder.urls.size(), 3);
    EXPECT_EQ(recorder.urls[0].toLocalFile().toStdString(),
              std::filesystem::canonical(plain).string());
    EXPECT_EQ(recorder.urls[1], folder) << "an executable opens its folder";
    EXPECT_EQ(recorder.urls[2], folder) << "a .desktop file opens its folder";

    complete("s", stray);
    panel.item("s")->mainButton()->click();
    complete("l", temp.path() / "link.jpg");
    panel.item("l")->mainButton()->click();
    complete("g", temp.path() / "gone.jpg");
    panel.item("g")->mainButton()->click();
    // The folder when the row completed counts, not a later one.
    host.folder = QString::fromStdString(outside.path().string());
    // The folder now contains the stray file, yet the click is still refused. With the outside,
    // linked and missing files before it, that makes four toasts and no fourth URL.
    panel.item("s")->mainButton()->click();
    EXPECT_EQ(recorder.urls.size(), 3);
    EXPECT_EQ(host.toasts, QStringList(4, vlui::localized("file_open_failed")));
}

// Another language re-texts every text of the list and keeps each row's
// detail (name and sizes); the way back gives the first texts again.
TEST_F(TransferList, RetranslateKeepsTheDetail) {
    // The sending role comes from the host, so the panel with the cancel button needs a host of
    // its own.
    TestHost sender;
    sender.sending = true;
    vlui::TransferPanel outgoing(sender);
    auto* cancel = outgoing.findChild<QPushButton*>("file_cancel");
    ASSERT_NE(cancel, nullptr);
    panel.handleStatus(status("t", "failed", 1, 2048));
    const QString before = text("t");
    const QString english = vlui::localized("file_cancel");
    // A failed ASSERT returns from the test early; the destructor still puts English back for the
    // tests that follow.
    struct Restore {
        ~Restore() { vlui::installLanguage(QStringLiteral("en")); }
    } restore;

    vlui::installLanguage(QStringLiteral("de"));
    // If both languages had the same text, the comparisons below would prove nothing.
    ASSERT_NE(vlui::localized("file_cancel"), english);
    panel.retranslate();
    outgoing.retranslate();
    const QString german = text("t");
    EXPECT_NE(german, before);
    EXPECT_TRUE(german.endsWith(vlui::localized("file_failed"))) << german.toStdString();
    EXPECT_TRUE(german.contains(QStringLiteral("clip.mp4"))) << german.toStdString();
    EXPECT_EQ(clearButton()->text(), vlui::localized("clear_transfer_records"));
    EXPECT_EQ(cancel->text(), vlui::localized("file_cancel"));
    EXPECT_EQ(emptyLabel()->text(), vlui::localized("file_receive_empty"));

    vlui::installLanguage(QStringLiteral("en"));
    panel.retranslate();
    outgoing.retranslate();
    EXPECT_EQ(text("t"), before);
    EXPECT_EQ(cancel->text(), english);
}

}  // namespace
