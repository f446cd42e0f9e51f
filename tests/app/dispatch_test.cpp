/*
 * Feeds hand-made event records to the window, mostly straight into handle and once through
 * pollEvents, and checks the toasts, prompts, settings and transport calls that follow. The event
 * and pairing helpers build records made of a type and a data object. Pairing prompts are found by
 * connection id, and the user's answers show up as "confirm" calls recorded by the scripted
 * transport. Every test starts with the window that the fixture has opened.
 */
#include "app/window.hpp"

#include "tests/app/window_fixture.hpp"

#include "app/device_page.hpp"
#include "ui/resources.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>

namespace {

using velvane::Json;
using vlui::testing::WindowTest;

Json event(const std::string& type, const Json& data) {
    return Json{{"type", type}, {"data", data}};
}

// The name carries markup so that the prompt's escaping can be checked. An empty code leaves the
// key out altogether, which makes the malformed record used by the batch test.
Json pairing(const std::string& connection, const std::string& code = "123456") {
    Json data{{"connectionId", connection}, {"name", "Phone <i>x</i>"}, {"peerId", "p1"}};
    if (!code.empty()) data["code"] = code;
    return event("transport.pairing", data);
}

class Dispatch : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        open();
    }
};

// Known reasons have their own text; an unknown, empty or missing reason ends in the general
// connection_failed message.
TEST_F(Dispatch, DisconnectReasons) {
    const std::pair<const char*, const char*> table[] = {
        {"LOCAL_DISCONNECT", "disconnected"},
        {"DISCONNECTED", "disconnected"},
        {"PAIRING_TIMEOUT", "pairing_timeout"},
        {"PAIRING_REJECTED", "pairing_rejected"},
        {"CERTIFICATE_CHANGED", "certificate_changed"},
        {"REPLACED_BY_NEW_CONNECTION", "connection_replaced"},
        {"SOMETHING_NEW", "connection_failed"},
        {"", "connection_failed"}};
    for (const auto& [reason, key] : table) {
        window->handle(
            event("transport.disconnected", {{"connectionId", "c"}, {"reason", reason}}));
        EXPECT_EQ(window->toastText(), vlui::localized(key)) << reason;
    }
    window->handle(event("transport.disconnected", {{"connectionId", "c"}}));
    EXPECT_EQ(window->toastText(), vlui::localized("connection_failed")) << "missing reason";
}

TEST_F(Dispatch, StorageBatchTable) {
    QSignalSpy feedback(window.get(), &vlui::Window::storageFeedback);
    struct Case {
        Json data;
        const char* key;  // null: nothing shown or emitted
    };
    // An active batch is announced only at index 0, so later files of the same batch stay silent.
    // A complete batch picks its text by the download flag, the three failure states share one
    // message, and an unknown state is ignored.
    const Case cases[] = {
        {{{"state", "active"}, {"index", 0}, {"batchId", "b"}}, "storage_sent"},
        {{{"state", "active"}, {"index", 3}, {"batchId", "b"}}, nullptr},
        {{{"state", "complete"}, {"download", true}, {"batchId", "b"}}, "file_complete"},
        {{{"state", "complete"}, {"download", false}, {"batchId", "b"}}, "storage_cast_complete"},
        {{{"state", "failed"}, {"batchId", "b"}}, "storage_failed_files"},
        {{{"state", "timeout"}, {"batchId", "b"}}, "storage_failed_files"},
        {{{"state", "rejected"}, {"batchId", "b"}}, "storage_failed_files"},
        {{{"state", "other"}, {"batchId", "b"}}, nullptr},
    };
    // The spy gathers signals over all cases, so the expected total grows only with the cases that
    // show something.
    int emitted = 0;
    for (const Case& c : cases) {
        // A known text beforehand makes "nothing shown" visible: a silent case must leave it in
        // place.
        window->showToast("before");
        window->handle(event("storage.batch", c.data));
        if (c.key) {
            ++emitted;
            EXPECT_EQ(window->toastText(), vlui::localized(c.key)) << c.data.dump();
            ASSERT_EQ(feedback.count(), emitted);
            EXPECT_EQ(feedback.last().at(0).toString(), "b");
            EXPECT_EQ(feedback.last().at(1).toString(), vlui::localized(c.key));
        } else {
            EXPECT_EQ(window->toastText(), "before") << c.data.dump();
            EXPECT_EQ(feedback.count(), emitted);
        }
    }
    // The exception leaves handle, so a direct caller has to expect it; for a complete batch the
    // download flag is mandatory.
    EXPECT_THROW(window->handle(event("storage.batch", {{"state", "complete"}, {"batchId", "b"}})),
                 Json::exception)
        << "a missing download is the JSON library's error";
}

TEST_F(Dispatch, RefusedOpenUrlAndOtherToasts) {
    window->handle(event("control.completed", {{"command", "OPEN_URL"}, {"accepted", false}}));
    EXPECT_EQ(window->toastText(), vlui::localized("webpage_send_failed"));
    // The next two events must leave this text alone: an accepted OPEN_URL needs no message, and
    // the refusal of another command does not raise this toast.
    window->showToast("x");
    window->handle(event("control.completed", {{"command", "OPEN_URL"}, {"accepted", true}}));
    window->handle(event("control.completed", {{"command", "PLAY"}, {"accepted", false}}));
    EXPECT_EQ(window->toastText(), "x");
    window->handle(event("discovery.error", Json::object()));
    EXPECT_EQ(window->toastText(), vlui::localized("discovery_failed"));
}

TEST_F(Dispatch, PairingPromptAnswers) {
    window->show();
    window->handle(pairing("c1"));
    QMessageBox* box = window->pairingPrompt("c1");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), vlui::localized("pairing_title"));
    EXPECT_TRUE(box->text().contains("123456"));
    EXPECT_TRUE(box->text().contains("&lt;i&gt;")) << "the peer's name is escaped";
    // With decline as the default button, a stray Enter does not accept a pairing.
    EXPECT_EQ(box->defaultButton()->objectName(), "pairing_decline");

    // A duplicate record opens no second prompt but refreshes the page.
    velvane::testing::transport_script().status["phase"] = "pairing";
    window->handle(pairing("c1"));
    EXPECT_EQ(window->pairingPrompt("c1"), box);
    EXPECT_EQ(window->findChildren<QMessageBox*>().size(), 1);
    EXPECT_EQ(window->devicePage()->statusLabel()->text(),
              vlui::localized("connecting").toHtmlEscaped());

    // Escape rejects.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(box, &escape);
    // The prompt may finish closing only once the event loop runs, so its disappearance is waited
    // for.
    EXPECT_TRUE(vlui::testing::waitUntil([this] { return !window->pairingPrompt("c1"); }));
    auto confirms = transportArguments("confirm");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0], (Json{{"connectionId", "c1"}, {"accept", false}}));

    // "Codes match" accepts.
    window->handle(pairing("c2"));
    QMessageBox* second = window->pairingPrompt("c2");
    ASSERT_NE(second, nullptr);
    second->findChild<QPushButton*>("pairing_accept")->click();
    EXPECT_TRUE(vlui::testing::waitUntil([this] { return !window->pairingPrompt("c2"); }));
    confirms = transportArguments("confirm");
    ASSERT_EQ(confirms.size(), 2u);
    EXPECT_EQ(confirms[1], (Json{{"connectionId", "c2"}, {"accept", true}}));
}

// When the link drops, the question is moot: the prompt closes, yet no "confirm" may go out for a
// connection that is gone.
TEST_F(Dispatch, DisconnectClosesThePromptWithoutAnAnswer) {
    window->show();
    window->handle(pairing("c1"));
    // QPointer turns null when the widget is deleted. The window forgets the prompt at once, while
    // the deletion itself may need the event loop, hence the wait below.
    QPointer<QMessageBox> box = window->pairingPrompt("c1");
    ASSERT_TRUE(box);
    window->handle(
        event("transport.disconnected", {{"connectionId", "c1"}, {"reason", "PAIRING_REJECTED"}}));
    EXPECT_EQ(window->pairingPrompt("c1"), nullptr);
    EXPECT_TRUE(vlui::testing::waitUntil([&box] { return box.isNull(); }));
    EXPECT_EQ(transportCalls("confirm"), 0);
    EXPECT_EQ(window->toastText(), vlui::localized("pairing_rejected"));
}

TEST_F(Dispatch, ConnectedStoresEncodedPeerKeys) {
    window->settings().setValue(vlui::peerNameKey("other"), "Other");
    window->handle(
        event("transport.connected", {{"connectionId", "c"}, {"peerId", "/"}, {"name", "Slash"}}));
    // QSettings treats a slash as a group separator, so the id "/" is stored as %2F to remain a
    // single key below peers.
    EXPECT_EQ(window->settings().value("peers/%2F").toString(), "Slash");
    EXPECT_EQ(window->settings().value(vlui::peerNameKey("other")).toString(), "Other");
    // An empty peer id must store nothing; otherwise the name would land under the bare "peers/"
    // key.
    window->handle(
        event("transport.connected", {{"connectionId", "c"}, {"peerId", ""}, {"name", "Nobody"}}));
    EXPECT_EQ(window->settings().value(vlui::peerNameKey("other")).toString(), "Other");
    EXPECT_FALSE(window->settings().contains("peers/"));
}

TEST_F(Dispatch, OneBadEventDoesNotDropTheBatch) {
    window->show();
    // The record without a code comes first, so the good prompt can appear only if polling carries
    // on after the failure.
    velvane::testing::transport_script().pushed.push_back(pairing("bad", ""));
    velvane::testing::transport_script().pushed.push_back(pairing("good"));
    window->pollEvents();
    EXPECT_EQ(window->pairingPrompt("bad"), nullptr);
    EXPECT_NE(window->pairingPrompt("good"), nullptr);
    EXPECT_FALSE(window->toastText().isEmpty()) << "the bad event's error is shown";
}

TEST_F(Dispatch, PairingFromTheTrayShowsTheWindow) {
    window->show();
    // The window has to be hidden first, because a prompt belonging to a hidden window would go
    // unseen; the event must bring the window back and remove the tray icon.
    window->hideToTray();
    EXPECT_FALSE(window->isVisible());
    window->handle(pairing("c9"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->trayIcon()->isVisible());
    EXPECT_TRUE(window->pairingPrompt("c9"));
}

TEST_F(Dispatch, ToastsArePlainTextAndRestart) {
    window->show();
    window->showToast("<b>x</b>");
    auto* label = window->findChild<QLabel*>("toast");
    ASSERT_NE(label, nullptr);
    // Plain text format shows markup in a message literally instead of rendering it.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), "<b>x</b>");
    EXPECT_TRUE(window->toastVisible());
    window->showToast("second");
    EXPECT_EQ(window->toastText(), "second");
    EXPECT_TRUE(window->toastVisible());
    // The timer hides it; wait past 3.5 s at most once.
    EXPECT_TRUE(vlui::testing::waitUntil([this] { return !window->toastVisible(); }));
}

TEST_F(Dispatch, CanStartCast) {
    // This record has no phase, yet the toast is about capture and not about connecting, so an
    // unavailable cast is reported ahead of a missing connection. With true as the second
    // argument, the {0} in the message is filled with the audio_forward text.
    EXPECT_FALSE(window->canStartCast(Json{{"cast", {{"state", "unavailable"}}}}, true));
    QString text = vlui::localized("cast_capture_unsupported");
    text.replace("{0}", vlui::localized("audio_forward"));
    EXPECT_EQ(window->toastText(), text);
    EXPECT_TRUE(
        window->canStartCast(Json{{"phase", "connected"}, {"cast", {{"state", "idle"}}}}, false));
    // Here the cast entry is absent, and the phase alone is enough for the refusal.
    EXPECT_FALSE(window->canStartCast(Json{{"phase", "idle"}}, false));
    EXPECT_EQ(window->toastText(), vlui::localized("connect_first"));
}

}  // namespace
