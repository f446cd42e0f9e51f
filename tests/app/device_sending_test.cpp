// The devices page in the sending role: a window over the real facade in the
// sending role with discovery on, whose control transport and discovery are
// the scripted stand-ins.
#include "app/device_page.hpp"

#include "tests/app/window_fixture.hpp"

#include "ui/resources.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>

namespace {

using velvane::Json;
using velvane::testing::service_control;
using velvane::testing::transport_script;
using vlui::testing::WindowTest;

// Handed to the window as its factory; it switches discovery on and leaves the other options as
// the window supplied them.
std::unique_ptr<velvane::desktop::Application> makeSender(velvane::desktop::Options options) {
    options.discovery = true;
    return std::make_unique<velvane::desktop::Application>(0, std::move(options));
}

Json receiver(const std::string& id, const std::string& name, const std::string& host) {
    return Json{{"deviceId", id}, {"name", name}, {"host", host}, {"port", 49628}};
}

// Replaces the fixture's usual window with one in the sending role. The scripted transport and
// discovery results are filled in before the window is built, because the first test expects the
// rows to be there without a refresh.
class SendingDevicePage : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        transport_script().results["connect"] = Json{{"connectionId", "c9"}};
        devices() = Json::array({receiver("aaaa1111", "Desk", "127.0.0.2"),
                                 receiver("bbbb2222", "Hall", "127.0.0.3")});
        window = std::make_unique<vlui::Window>(true, dataDirectory(), &makeSender,
                                                vlui::receivingPages(),
                                                vlui::testing::silentPlayer(playerStarts));
    }
    // Returns a reference into the script, so assigning to it or appending changes what the next
    // refresh finds.
    Json& devices() { return service_control("Discovery").results["devices"]; }
    vlui::DevicePage& page() { return *window->devicePage(); }
    QListWidget& list() { return *page().deviceList(); }
    // Device ids in display order, read from the items' user data rather than from their visible
    // text.
    QStringList rows() {
        QStringList ids;
        for (int i = 0; i < list().count(); ++i)
            ids.append(list().item(i)->data(Qt::UserRole).toString());
        return ids;
    }
    std::vector<Json> connects() const { return transportArguments("connect"); }
    // Sets what the transport reports from now on; the page shows it only after a refresh, while
    // connectTo is expected to follow it directly.
    void status(const std::string& phase, const std::string& peer = "",
                const std::string& session = "") {
        transport_script().status =
            Json{{"phase", phase}, {"peerId", peer}, {"connectionId", ""}, {"sessionId", session}};
    }
};

TEST_F(SendingDevicePage, ListsReceiversAndKeepsTheConnectedPeer) {
    ASSERT_NE(page().deviceList(), nullptr);
    EXPECT_EQ(rows(), (QStringList{"aaaa1111", "bbbb2222"}));
    EXPECT_TRUE(list().item(0)->data(Qt::AccessibleTextRole).toString().contains("Desk"));
    EXPECT_TRUE(list().item(0)->data(Qt::AccessibleTextRole).toString().contains("127.0.0.2"));

    // The same array again leaves the list alone (selection kept).
    list().setCurrentRow(1);
    // The item's address is the evidence: a rebuild would create new items, so the same pointer
    // after the refresh means the list was not touched.
    QListWidgetItem* before = list().item(1);
    page().refresh();
    EXPECT_EQ(list().item(1), before);

    // A changed array rebuilds it, keeping the selected device current.
    devices().push_back(receiver("cccc3333", "Den", "127.0.0.4"));
    page().refresh();
    ASSERT_EQ(rows().size(), 3);
    EXPECT_NE(list().currentItem(), nullptr);
    // The rebuild replaces the items, so the selection is compared by device id and not by
    // pointer.
    EXPECT_EQ(list().currentItem()->data(Qt::UserRole).toString(), "bbbb2222");

    // Connected to a peer discovery no longer sees: listed with its stored
    // host and not activatable; a discovered peer is marked the same way.
    window->settings().setValue(vlui::peerNameKey("dddd4444"), "Attic");
    window->settings().setValue(vlui::peerAddressGroup("dddd4444") + "/host", "127.0.0.9");
    status("connected", "dddd4444", "s1");
    page().refresh();
    ASSERT_EQ(rows().last(), "dddd4444");
    QListWidgetItem* peer = list().item(list().count() - 1);
    EXPECT_FALSE(peer->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(peer->data(Qt::AccessibleTextRole).toString().contains("Attic"));
    EXPECT_TRUE(peer->data(Qt::AccessibleTextRole).toString().contains("127.0.0.9"));
    status("connected", "aaaa1111", "s1");
    page().refresh();
    // This peer is among the three discovered devices, so no extra row is added for it, and the
    // row of the former peer is gone.
    EXPECT_EQ(rows().size(), 3);
    EXPECT_FALSE(list().item(0)->flags() & Qt::ItemIsEnabled);

    // While a link is being set up the list is disabled; nothing found at
    // all gives one inert "Looking for receivers…" row.
    status("pairing");
    devices() = Json::array();
    page().refresh();
    EXPECT_FALSE(list().isEnabled());
    ASSERT_EQ(list().count(), 1);
    EXPECT_EQ(list().item(0)->text(), vlui::localized("discovery_empty"));
    // Without flags the row can be neither selected nor activated.
    EXPECT_EQ(list().item(0)->flags(), Qt::NoItemFlags);
}

// A discovered device is connected at its announced address. A saved address serves only when the
// request comes from the pairings, and such a request does not auto-pair even though the setting
// is on. Nothing happens while pairing is under way or when the device is already the connected
// peer; a link to another peer is closed first.
TEST_F(SendingDevicePage, ConnectToFollowsTheLinkState) {
    window->settings().setValue(vlui::peerAddressGroup("eeee5555") + "/host", "127.0.0.5");
    window->settings().setValue(vlui::peerAddressGroup("eeee5555") + "/port", 40001);
    window->settings().setValue("connection/autoPair", true);
    struct Case {
        const char* name;
        std::string phase, peer;
        QString id;
        bool fromPairings;
        int connects;      // new "connect" calls
        int disconnects;   // new "disconnect" calls
        Json expected;     // the last connect's arguments (when connects > 0)
    };
    // The saved-address case lists no autoPair because only the keys given here are compared with
    // the call.
    const Case cases[] = {
        {"discovered, idle", "idle", "", "aaaa1111", false, 1, 0,
         Json{{"peerId", "aaaa1111"}, {"host", "127.0.0.2"}, {"port", 49628},
              {"timeoutMs", 5000}, {"autoPair", true}}},
        {"discovered from the pairings: no auto-pair", "idle", "", "aaaa1111", true, 1, 0,
         Json{{"peerId", "aaaa1111"}, {"host", "127.0.0.2"}, {"port", 49628},
              {"timeoutMs", 5000}, {"autoPair", false}}},
        {"saved address from the pairings", "idle", "", "eeee5555", true, 1, 0,
         Json{{"peerId", "eeee5555"}, {"host", "127.0.0.5"}, {"port", 40001},
              {"timeoutMs", 5000}}},
        {"saved address, not from the pairings", "idle", "", "eeee5555", false, 0, 0, {}},
        {"unknown device", "idle", "", "ffff6666", true, 0, 0, {}},
        {"while pairing", "pairing", "", "aaaa1111", false, 0, 0, {}},
        {"already connected to it", "connected", "aaaa1111", "aaaa1111", false, 0, 0, {}},
        {"connected elsewhere: disconnect first", "connected", "bbbb2222", "aaaa1111", false, 1, 1,
         Json{{"peerId", "aaaa1111"}, {"host", "127.0.0.2"}, {"port", 49628},
              {"timeoutMs", 5000}, {"autoPair", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        status(c.phase, c.peer, c.peer.empty() ? "" : "s1");
        // The script keeps its calls across the cases, so each case counts only what it added
        // itself.
        const auto connectsBefore = connects().size();
        const int disconnectsBefore = transportCalls("disconnect");
        page().connectTo(c.id, c.fromPairings);
        const auto made = connects();
        ASSERT_EQ(made.size() - connectsBefore, static_cast<std::size_t>(c.connects));
        EXPECT_EQ(transportCalls("disconnect") - disconnectsBefore, c.disconnects);
        if (c.connects) {
            Json last = made.back();
            // A key absent from the call reads as null and so fails against the expected value.
            for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
                EXPECT_EQ(last.value(it.key(), Json()), it.value()) << it.key();
        }
    }
}

TEST_F(SendingDevicePage, ActivatingARowConnectsAndThePairingsDialogOffersIt) {
    emit list().itemActivated(list().item(1));
    ASSERT_EQ(connects().size(), 1u);
    EXPECT_EQ(connects().back().value("peerId", ""), "bbbb2222");

    // The first paired device is also discovered and can be connected; the second is neither
    // discovered nor saved, so the dialog has no address for it.
    transport_script().results["peers"] = Json::array({"aaaa1111", "zzzz9999"});
    window->settings().setValue(vlui::peerNameKey("aaaa1111"), "Desk");
    QString firstText;
    // The starting values are the opposite of the expected ones, so the test fails if the dialog
    // handler never runs.
    bool firstEnabled = false, secondEnabled = true;
    // Set up before the click on manage_pairing below, because the dialog is answered while it is
    // open. The handler only collects values; they are checked after the click returns.
    vlui::testing::answerModal([&](QWidget* dialog) {
        auto* button = dialog->findChild<QPushButton*>("pairing_connect");
        auto* rows = dialog->findChild<QListWidget*>();
        ASSERT_TRUE(button && rows);
        firstText = button->text();
        firstEnabled = button->isEnabled();
        rows->setCurrentRow(1);  // neither discovered nor saved
        secondEnabled = button->isEnabled();
        rows->setCurrentRow(0);
        button->click();
    });
    window->findChild<QPushButton*>("manage_pairing")->click();
    EXPECT_EQ(firstText, vlui::localized("cast_guide_connect").replace("{0}", "Desk"));
    EXPECT_TRUE(firstEnabled);
    EXPECT_FALSE(secondEnabled);
    ASSERT_EQ(connects().size(), 2u);
    EXPECT_EQ(connects().back().value("peerId", ""), "aaaa1111");
    // The default is true, so a call without autoPair fails too: a connection made from the
    // pairings must switch it off explicitly.
    EXPECT_EQ(connects().back().value("autoPair", true), false);
}

}  // namespace
