// The transfer list in the sending role, over the real facade (role "src")
// whose control transport and file exchange are the scripted stand-ins.
#include "app/shell/transfer_panel.hpp"

#include "ui/resources.hpp"
#include "facade/application.hpp"
#include "tests/app/test_host.hpp"
#include "tests/fakes/facade_fakes.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/support/harness.hpp"

#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

using velvane::Json;
using velvane::testing::service_control;
using velvane::testing::transport_script;
using vlui::testing::TestHost;

class SendingList : public ::testing::Test {
protected:
    // The scripts are shared global state, so they are reset before the facade starts and can read
    // them. The host gets its role and facade before the panel is built on it.
    void SetUp() override {
        velvane::testing::reset_fakes();
        transport_script().listen_port = 47001;
        velvane::desktop::Options options;
        options.directory = temp.path() / "data";
        options.name = "Laptop";
        app = std::make_unique<velvane::desktop::Application>(0, std::move(options));
        app->start();
        host.sending = true;
        host.app = app.get();
        panel = std::make_unique<vlui::TransferPanel>(host);
        host.show();
    }
    // The panel goes first: host.app is a raw pointer into app, so the facade must outlive the
    // panel that uses it.
    void TearDown() override {
        panel.reset();
        app.reset();
    }
    // Only replaces the scripted status. Passing another session id is how a test makes the next
    // send() start a fresh list.
    void connected(const std::string& session = "s1") {
        transport_script().status = Json{{"phase", "connected"},
                                         {"peerId", "peer-1"},
                                         {"connectionId", "c1"},
                                         {"sessionId", session}};
    }
    // count small files named f1.txt, f2.txt, ...
    QStringList files(int count, const std::string& prefix = "f") {
        // Each file holds the five bytes of "hello", which is the size outgoing() reports. A
        // different prefix gives a second batch its own paths in the same folder.
        QStringList paths;
        for (int i = 1; i <= count; ++i) {
            const auto path = temp.path() / (prefix + std::to_string(i) + ".txt");
            velvane::testing::write_file(path, "hello");
            paths.append(QString::fromStdString(path.string()));
        }
        return paths;
    }
    std::size_t publishes() const { return service_control("FileExchange").calls_of("send").size(); }
    const char* statusKey(const QString& id) { return panel->item(id)->statusKey(); }
    // Builds a report for the batch id "batch", the one the panel accepts as its active item. By
    // default all 5 of 5 bytes have been received.
    static Json outgoing(const std::string& state, std::int64_t received = 5) {
        return Json{{"direction", "outgoing"}, {"state", state}, {"batchId", "batch"},
                    {"name", "f1.txt"},        {"size", 5},      {"received", received},
                    {"speed", 10.0}};
    }

    // Declared first and so destroyed last, after everything that may still use files below it.
    velvane::testing::TempDir temp;
    TestHost host;
    std::unique_ptr<velvane::desktop::Application> app;
    std::unique_ptr<vlui::TransferPanel> panel;
};

TEST_F(SendingList, RefusesUnlessConnectedAndBeyondTheLimit) {
    // The expected toast is built from the same resource the panel uses. The assertion after it
    // makes sure the placeholder really was filled in.
    const QString limitText = vlui::localized("exchange_limit").replace("{0}", "28");
    ASSERT_TRUE(limitText.contains("28"));
    struct Case {
        const char* name;
        bool connected;
        int first;   // items sent first (accepted when connected)
        int second;  // items sent next; 0 = no second request
        bool secondAccepted;
        QString toast;
    };
    const Case cases[] = {
        {"not connected", false, 3, 0, false, vlui::localized("connect_first")},
        {"28 at once", true, 28, 0, false, {}},
        {"29 at once", true, 29, 0, false, limitText},
        {"27 then 1", true, 27, 1, true, {}},
        {"28 then 1", true, 28, 1, false, limitText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp() once, so each case tears down first and then gets
        // a new panel, facade and call record. The host object stays the same, which is why its
        // toasts are cleared by hand below.
        TearDown();
        SetUp();
        if (c.connected) connected();
        host.toasts.clear();
        // A batch is taken whole or not at all: 29 files at once leave no rows, not 28.
        const bool firstAccepted = c.connected && c.first <= 28;
        EXPECT_EQ(panel->send(files(c.first)), firstAccepted);
        int rows = firstAccepted ? c.first : 0;
        if (c.second) {
            // The limit counts the rows already listed. 27 then 1 gives 28 rows and is accepted;
            // 28 then 1 would give 29, so the second request is refused and the 28 rows stay.
            EXPECT_EQ(panel->send(files(c.second, "g")), c.secondAccepted);
            if (c.secondAccepted) rows += c.second;
        }
        EXPECT_EQ(panel->rowIds().size(), rows);
        if (c.toast.isEmpty())
            EXPECT_TRUE(host.toasts.isEmpty()) << host.toasts.join("|").toStdString();
        else
            EXPECT_EQ(host.toasts, QStringList{c.toast});
        // One item at a time goes to the file exchange; the rest wait.
        EXPECT_EQ(publishes(), rows ? 1u : 0u);
        // With 28 rows, one is with the file exchange and 27 are queued.
        EXPECT_EQ(panel->queuedCount(), rows ? rows - 1 : 0);
        EXPECT_EQ(panel->isVisible(), rows > 0);
    }
}

TEST_F(SendingList, SendsOneItemPerFinalReportAndFailsWhatCannotBePublished) {
    connected();
    ASSERT_TRUE(panel->send(files(3)));
    // Stopping playback and clearing the player happen once for the request, not once for each of
    // its three files.
    EXPECT_EQ(host.playbackStops, 1);
    EXPECT_EQ(host.playerClears, 1);
    EXPECT_EQ(panel->activeId(), "1");
    EXPECT_STREQ(statusKey("2"), "file_waiting");

    // Reports of another batch are ignored; the active one's progress shows.
    Json other = outgoing("receiving", 2);
    other["batchId"] = "elsewhere";
    panel->handleStatus(other);
    EXPECT_STREQ(statusKey("1"), "file_waiting");
    panel->handleStatus(outgoing("receiving", 2));
    EXPECT_STREQ(statusKey("1"), "file_receiving");
    // The bar runs in thousandths: 2 of 5 bytes gives 2 / 5 * 1000 = 400.
    EXPECT_EQ(panel->item("1")->progressBar()->value(), 400);
    // An incoming report belongs to the receiving role only.
    panel->handleStatus(Json{{"direction", "incoming"}, {"state", "complete"}});

    // The file exchange refuses the next item: it fails, the third goes out.
    service_control("FileExchange").errors.emplace("send", velvane::Error("BUSY", "busy"));
    // Drops the record of the first item's publish, so the count below covers only what the final
    // report sets off.
    service_control("FileExchange").calls.clear();
    // One final report walks the rest of the queue. Item 2 is tried and refused, then item 3 is
    // tried and refused too, because the scripted error stays until it is cleared. That makes two
    // attempts and leaves no active item.
    panel->handleStatus(outgoing("complete"));
    EXPECT_STREQ(statusKey("1"), "file_complete");
    EXPECT_STREQ(statusKey("2"), "file_failed");
    EXPECT_STREQ(statusKey("3"), "file_failed") << "the refusal holds for every item";
    EXPECT_EQ(publishes(), 2u);
    EXPECT_TRUE(panel->activeId().isEmpty());

    // A batch in a new session clears the old rows first; ids keep counting.
    service_control("FileExchange").errors.clear();
    // The first batch used ids 1 to 3, so the first row of the new session is 4 although the list
    // was emptied.
    connected("s2");
    ASSERT_TRUE(panel->send(files(1, "h")));
    EXPECT_EQ(panel->rowIds(), QStringList{"4"});
    EXPECT_EQ(panel->activeId(), "4");
}

TEST_F(SendingList, CancelAndClear) {
    connected();
    ASSERT_TRUE(panel->send(files(3)));
    auto* cancel = panel->findChild<QPushButton*>("file_cancel");
    ASSERT_NE(cancel, nullptr);
    // Queued rows fail at once because the file exchange never had them. The active one is only
    // asked to stop, with a single "cancel" call, and keeps its state until a report ends it.
    cancel->click();
    EXPECT_STREQ(statusKey("2"), "file_failed");
    EXPECT_STREQ(statusKey("3"), "file_failed");
    EXPECT_EQ(panel->activeId(), "1") << "the active row waits for its final report";
    EXPECT_EQ(service_control("FileExchange").calls_of("cancel").size(), 1u);
    panel->handleStatus(outgoing("failed", 0));
    EXPECT_STREQ(statusKey("1"), "file_failed");
    EXPECT_EQ(publishes(), 1u) << "nothing left to send";

    // Text items: the folder lives until the item is done, then goes.
    auto folder = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(folder->isValid());
    // The path is copied here because sendText() below takes ownership of the folder object.
    const QString folderPath = folder->path();
    const QString textFile = folderPath + "/text.txt";
    velvane::testing::write_file(textFile.toStdString(), "some text");
    ASSERT_TRUE(panel->sendText({textFile}, std::move(folder)));
    EXPECT_EQ(panel->rowIds(), QStringList{"4"}) << "sendText clears the list first";
    EXPECT_TRUE(QFileInfo::exists(folderPath));
    // The final report ends the item and with it the folder, so the directory disappears from disk
    // without the test deleting it.
    panel->handleStatus(outgoing("complete"));
    EXPECT_FALSE(QFileInfo::exists(folderPath));

    panel->findChild<QPushButton*>("clear_transfer_records")->click();
    EXPECT_TRUE(panel->rowIds().isEmpty());
    EXPECT_FALSE(panel->isVisible()) << "the sending role hides an empty list";
    // Covers the whole test: neither cancelling, a failed report nor clearing the list shows a
    // toast.
    EXPECT_TRUE(host.toasts.isEmpty()) << host.toasts.join("|").toStdString();
}

}  // namespace
