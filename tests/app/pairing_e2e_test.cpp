// Pairing with the real VelvaneDst binary as a user does it: a sender (the
// independent python control peer) connects over loopback inside a namespace
// of the test's own, the program shows its prompt on the test's X server, and
// the user answers from the keyboard (xdotool). Screenshots of the prompt and
// of the connected devices page are kept in build/artefacts/pairing.
#include "ui/ui_settings.hpp"

#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"
#include "tests/transport/python_peer.hpp"

namespace {

namespace fs = std::filesystem;
using velvane::Json;
using velvane::testing::NetnsPair;
using velvane::testing::PeerCertificate;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;
using velvane::testing::run_command;
using velvane::testing::TempDir;
using velvane::testing::wait_until;
using namespace std::chrono_literals;

const std::string program = VL_PROGRAM;
constexpr auto kStartTimeout = 60s;
// Each poll runs ss or xdotool.
constexpr auto kPollStep = 50ms;
const std::string kSenderId = "python-src";
const std::string kSenderName = "Python sender";

class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        VL_REQUIRE_ROOT();
        server = velvane::testing::start_xvfb("1280x800x24", display);
        ASSERT_TRUE(server) << "Xvfb did not report a display";
        artefacts = fs::path(std::getenv("VL_BUILD_DIR")) / "artefacts" / "pairing";
        fs::create_directories(artefacts);
        home = temp.path() / "home";
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        data = temp.path() / "data";
        net = std::make_unique<NetnsPair>();
    }
    void TearDown() override {
        if (app && app->running()) {
            ::kill(app->pid(), SIGTERM);
            if (!app->wait_for_exit(kStartTimeout)) app->stop();
        }
        app.reset();
        net.reset();
    }

    void startProgram() {
        std::map<std::string, std::string> env{
            {"QT_QPA_PLATFORM", "xcb"},
            {"DISPLAY", display},
            {"LANG", "C.UTF-8"},
            {"LANGUAGE", ""},
            {"LC_ALL", ""},
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
            {"XDG_RUNTIME_DIR", (home / "runtime").string()},
            // libxkbcommon-x11 hands strndup a name without a terminator
            // inside its reply buffer, which strict string checks report.
            {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"}};
        app = std::make_unique<Process>(ProcessOptions{
            net->command(NetnsPair::A, {program, "--directory", data.string()}), env, {}, "dst"});
        // The control link listens once the window is up; the port is the one
        // ss shows for the program's process.
        ASSERT_TRUE(wait_until([&] { return controlPort() != 0 || !app->running(); }, kStartTimeout,
                               kPollStep))
            << app->output();
        ASSERT_TRUE(app->running()) << app->output();
        port = controlPort();
        mainWindow = findWindow("Velcast_.*");
        ASSERT_FALSE(mainWindow.empty()) << "no main window mapped";
    }

    // The TCP port the program listens on (0 while none).
    std::uint16_t controlPort() const {
        const auto listed = run_command(net->command(NetnsPair::A, {"ss", "-ltnpH"}));
        // "LISTEN 0 4096 *:49628 *:* users:(("VelvaneDst",pid=12,fd=20))"
        std::uint16_t found = 0;
        std::istringstream lines(listed.output);
        const std::string pid = "pid=" + std::to_string(app->pid()) + ",";
        for (std::string text; std::getline(lines, text);) {
            if (text.find(pid) == std::string::npos) continue;
            std::istringstream fields(text);
            std::string state, receiveQueue, sendQueue, local;
            fields >> state >> receiveQueue >> sendQueue >> local;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            const int value = std::atoi(local.c_str() + colon + 1);
            // The control link's default port, when it is among the listeners.
            if (value == 49628 || found == 0) found = static_cast<std::uint16_t>(value);
        }
        return found;
    }

    // The sender pairs, then holds the link open without sending anything
    // (its default sends a body this program does not take as a command).
    std::unique_ptr<Process> startSender() {
        return std::make_unique<Process>(ProcessOptions{
            net->command(NetnsPair::A,
                         {velvane::testing::debian_python3(), velvane::testing::peer_script(),
                          "--host", "127.0.0.1", "--port", std::to_string(port), "--cert",
                          certificate.cert().string(), "--key", certificate.key().string(),
                          "--device-id", kSenderId, "--name", kSenderName, "--timeout", "30",
                          "--case", "stop-reading", "--sleep", "60"}),
            {},
            {},
            "sender"});
    }

    // The first JSON line of the sender with this "event".
    std::optional<Json> senderEvent(Process& sender, const std::string& name,
                                    std::chrono::milliseconds timeout = kStartTimeout) {
        const std::string needle = "\"event\": \"" + name + "\"";
        if (!sender.wait_for_line(needle, timeout)) return std::nullopt;
        for (const auto& line : sender.lines())
            if (line.find(needle) != std::string::npos) return Json::parse(line);
        return std::nullopt;
    }

    std::string findWindow(const std::string& pattern) const {
        std::string id;
        velvane::testing::CommandResult last;
        wait_until(
            [&] {
                last = run_command({"env", "DISPLAY=" + display, "xdotool", "search",
                                    "--onlyvisible", "--name", "^" + pattern + "$"});
                if (last.status == 0 && !last.output.empty())
                    id = last.output.substr(0, last.output.find('\n'));
                return !id.empty();
            },
            kStartTimeout, kPollStep);
        if (id.empty()) {
            // What the display held instead, for the failure message.
            const auto tree = run_command(
                {"timeout", "10", "env", "DISPLAY=" + display, "xwininfo", "-root", "-tree"});
            ADD_FAILURE() << "no window named " << pattern << " on " << display
                          << "; xdotool's last answer (status " << last.status
                          << "): " << last.output << "\nxwininfo (status " << tree.status << "):\n"
                          << tree.output;
        }
        return id;
    }
    bool windowGone(const std::string& id) const {
        return wait_until(
            [&] {
                const auto found = run_command({"env", "DISPLAY=" + display, "xdotool", "search",
                                                "--onlyvisible", "--name", "^" + promptTitle() + "$"});
                return found.output.find(id) == std::string::npos;
            },
            20s, kPollStep);
    }
    void keys(const std::string& window, const std::vector<std::string>& names) {
        std::vector<std::string> argv{"env",    "DISPLAY=" + display, "xdotool", "windowfocus",
                                      "--sync", window,               "key",     "--clearmodifiers",
                                      "--delay", "150"};
        argv.insert(argv.end(), names.begin(), names.end());
        const auto pressed = run_command(argv);
        EXPECT_EQ(pressed.status, 0) << pressed.output;
    }
    void screenshot(const std::string& name) {
        std::this_thread::sleep_for(700ms);  // let the program paint first
        const auto shot = run_command({"env", "DISPLAY=" + display, "import", "-window", "root",
                                       (artefacts / name).string()});
        EXPECT_EQ(shot.status, 0) << shot.output;
    }
    // The pairing prompt's title, as the program's English texts give it.
    static std::string promptTitle() { return "Verify pairing code"; }

    TempDir temp;
    PeerCertificate certificate;
    std::unique_ptr<Process> server;
    std::unique_ptr<NetnsPair> net;
    std::unique_ptr<Process> app;
    std::string display;
    std::string mainWindow;
    fs::path artefacts, home, data;
    std::uint16_t port = 0;
};

TEST_F(Pairing, EscapeRejectsThenCodesMatchConnects) {
    startProgram();

    // First request: the prompt shows the sender's code; Escape declines.
    auto sender = startSender();
    const auto tls = senderEvent(*sender, "pairing");
    ASSERT_TRUE(tls.has_value()) << sender->output() << app->output();
    const std::string code = tls->at("code").get<std::string>();
    ASSERT_EQ(code.size(), 4u);
    std::string prompt = findWindow(promptTitle());
    ASSERT_FALSE(prompt.empty()) << app->output();
    screenshot("prompt_" + code + ".png");
    keys(prompt, {"Escape"});
    const auto closed = senderEvent(*sender, "closed");
    ASSERT_TRUE(closed.has_value()) << sender->output();
    EXPECT_TRUE(senderEvent(*sender, "connected", 0ms) == std::nullopt)
        << "a declined request never connects\n"
        << sender->output();
    EXPECT_TRUE(windowGone(prompt));
    // Every toast is logged; the reason of the closed request is the decline.
    EXPECT_TRUE(app->wait_for_line("Pairing rejected", 20s)) << app->output();
    screenshot("rejected.png");
    EXPECT_EQ(sender->wait_for_exit(20s), std::optional<int>(0));

    // The control link takes no connection within 2 s of the last one.
    std::this_thread::sleep_for(2200ms);

    // Second request: the arrow keys move to "Codes match", Space presses it.
    sender = startSender();
    const auto second = senderEvent(*sender, "pairing");
    ASSERT_TRUE(second.has_value()) << sender->output() << app->output();
    prompt = findWindow(promptTitle());
    ASSERT_FALSE(prompt.empty()) << app->output();
    keys(prompt, {"Left"});
    screenshot("prompt_codes_match_" + second->at("code").get<std::string>() + ".png");
    keys(prompt, {"space"});
    const auto connected = senderEvent(*sender, "connected");
    ASSERT_TRUE(connected.has_value()) << sender->output() << app->output();
    EXPECT_TRUE(windowGone(prompt));
    // The devices page now says "Connected to Python sender".
    screenshot("connected.png");
    EXPECT_FALSE(app->wait_for_line("velvane.ui: Disconnected", 1s)) << app->output();

    // The program keeps the sender's name under its id; SIGTERM writes it out.
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait_for_exit(kStartTimeout), std::optional<int>(0)) << app->output();
    vlui::UiSettings settings(QString::fromStdString(data.string()));
    EXPECT_EQ(settings.value(vlui::peerNameKey(QString::fromStdString(kSenderId))).toString(),
              QString::fromStdString(kSenderName));
}

}  // namespace
