// The real VelvaneDst binary as a user starts it: command line, data
// directory, signals and the critical box. Every run is in a network
// namespace of its own, so the control port and discovery stay inside it.
#include "app/program.hpp"

#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

namespace {

namespace fs = std::filesystem;
using velvane::testing::netns_command;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;
using velvane::testing::run_command;
using velvane::testing::TempDir;
using velvane::testing::wait_until;
using namespace std::chrono_literals;

const std::string program = VL_PROGRAM;

// The program's start-up under the sanitizers takes seconds.
constexpr auto kStartTimeout = 60s;
// For polls that run xdotool.
constexpr auto kPollStep = 50ms;

std::vector<std::string> withoutDisplay(const fs::path& home, std::vector<std::string> args) {
    std::vector<std::string> argv{"env",
                                  "-u",
                                  "DISPLAY",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  "HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / "xdg-data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "xdg-config").string(),
                                  program};
    argv.insert(argv.end(), args.begin(), args.end());
    return netns_command(argv);
}

// The environment of a headless run with its own HOME and XDG folders.
std::map<std::string, std::string> headless(const fs::path& home) {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
            {"XDG_RUNTIME_DIR", (home / "runtime").string()}};
}

// SIGTERM and the exit status, with time for the program under the
// sanitizers to stop its services and save its settings.
int terminate(Process& run) {
    ::kill(run.pid(), SIGTERM);
    const auto status = run.wait_for_exit(kStartTimeout);
    return status ? *status : run.stop();
}

fs::path makeHome(const TempDir& temp) {
    const fs::path home = temp.path() / "home";
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    return home;
}

TEST(Process, HelpAndVersionNeedNoDisplayAndTouchNothing) {
    TempDir temp;
    const fs::path home = temp.path() / "home";
    fs::create_directories(home);
    struct Case {
        std::string option;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"--version", {"VelvaneDst 0.6.0"}},
        {"--help", {"--directory <path>", "--start-in-tray"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const auto result = run_command(withoutDisplay(home, {c.option}));
        EXPECT_EQ(result.status, 0) << result.output;
        for (const auto& text : c.expected)
            EXPECT_NE(result.output.find(text), std::string::npos) << result.output;
    }
    EXPECT_TRUE(fs::is_empty(home)) << "help and version created files";
}

TEST(Process, UnknownOptionExitsWithOne) {
    TempDir temp;
    const fs::path home = makeHome(temp);
    Process run(ProcessOptions{netns_command({program, "--bogus"}), headless(home), {}, "bogus"});
    const auto status = run.wait_for_exit(kStartTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << run.output();
}

TEST(Process, DefaultDirectoryThenSigtermSavesTheWindow) {
    TempDir temp;
    const fs::path home = makeHome(temp);
    const fs::path data = home / "xdg-data" / "Velvane" / "VelvaneDst";
    Process run(ProcessOptions{netns_command({program}), headless(home), {}, "default"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(data / "device.json"); }, kStartTimeout))
        << run.output();
    // The window is up once its settings file exists.
    ASSERT_TRUE(wait_until([&] { return fs::exists(data / "ui.ini"); }, kStartTimeout));
    EXPECT_EQ(terminate(run), 0) << "SIGTERM ends the event loop cleanly\n" << run.output();
    const std::string ini = velvane::testing::read_file(data / "ui.ini");
    EXPECT_NE(ini.find("[window]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("geometry="), std::string::npos) << ini;
}

TEST(Process, RelativeDirectoryResolvesAgainstTheWorkingDirectory) {
    TempDir temp;
    const fs::path home = makeHome(temp);
    const fs::path work = temp.path() / "work";
    fs::create_directories(work);
    Process run(ProcessOptions{netns_command({program, "--directory", "rel/data"}), headless(home),
                               work, "relative"});
    EXPECT_TRUE(wait_until([&] { return fs::exists(work / "rel" / "data" / "device.json"); },
                           kStartTimeout))
        << run.output();
    EXPECT_EQ(terminate(run), 0);
    EXPECT_FALSE(fs::exists(home / "xdg-data" / "Velvane"));
}

// An X server of the test's own with the tools to see and answer the box.
class ProcessOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        server = velvane::testing::start_xvfb("1280x800x24", display);
        ASSERT_TRUE(server) << "Xvfb did not report a display";
        artefacts = fs::path(std::getenv("VL_BUILD_DIR")) / "artefacts" / "process";
        fs::create_directories(artefacts);
    }
    std::map<std::string, std::string> onDisplay(const fs::path& home) const {
        auto env = headless(home);
        env["QT_QPA_PLATFORM"] = "xcb";
        env["DISPLAY"] = display;
        // libxkbcommon-x11 hands strndup a name without a terminator inside
        // its reply buffer (bounded by the length it passes), which strict
        // string checks report; every other sanitizer option stays.
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1";
        return env;
    }
    // The id of a mapped window whose title is exactly name, or empty.
    std::string findWindow(const std::string& name) const {
        const auto found = run_command({"env", "DISPLAY=" + display, "xdotool", "search",
                                        "--onlyvisible", "--name", "^" + name + "$"});
        if (found.status != 0) return {};
        return found.output.substr(0, found.output.find('\n'));
    }
    // Waits for the critical box, keeps a screenshot and presses its button.
    void answerCriticalBox(Process& run, const std::string& shot) {
        std::string box;
        ASSERT_TRUE(wait_until(
            [&] {
                box = findWindow("VelvaneDst");
                return !box.empty() || !run.running();
            },
            kStartTimeout, kPollStep))
            << run.output();
        ASSERT_FALSE(box.empty()) << "the program ended without a box:\n"
                                  << run.output() << displayReport();
        std::this_thread::sleep_for(500ms);  // let it paint for the screenshot
        run_command({"env", "DISPLAY=" + display, "import", "-window", "root",
                     (artefacts / shot).string()});
        // Xvfb runs no window manager, so the box gets the focus directly.
        const auto pressed = run_command({"env", "DISPLAY=" + display, "xdotool", "windowfocus",
                                          "--sync", box, "key", "--clearmodifiers", "Return"});
        EXPECT_EQ(pressed.status, 0) << pressed.output;
    }

    // What a client outside the test's namespace meets on the display: the
    // server's state, its socket file and a client's try from a namespace
    // of its own (the program runs in one and reaches only the file).
    std::string displayReport() const {
        const std::string file = "/tmp/.X11-unix/X" + display.substr(1);
        std::string report = "\nthe X server " + display +
                             (server->running() ? " runs" : " has ended") + "; its socket file ";
        report += fs::exists(file) ? "is there" : "is gone";
        const auto reach = run_command(
            {"unshare", "-n", "env", "DISPLAY=" + display, "timeout", "10", "xdpyinfo"});
        report += reach.status == 0 ? "; a client in another namespace reaches it now"
                                    : "; a client in another namespace fails now:\n" +
                                          reach.output.substr(0, 400);
        return report;
    }

    std::unique_ptr<Process> server;
    std::string display;
    fs::path artefacts;
};

TEST_F(ProcessOnDisplay, NonUtf8DirectoryShowsTheBoxAndExitsWithOne) {
    TempDir temp;
    const fs::path home = makeHome(temp);
    Process run(ProcessOptions{netns_command({program, "--directory", "bad\xff\xfe"}),
                               onDisplay(home), temp.path(), "non-utf8"});
    answerCriticalBox(run, "non_utf8_directory.png");
    const auto status = run.wait_for_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_FALSE(fs::exists(temp.path() / "bad\xff\xfe"));
}

TEST_F(ProcessOnDisplay, SecondInstanceOnTheSameDirectoryIsRefused) {
    TempDir temp;
    const fs::path home = makeHome(temp);
    const fs::path data = temp.path() / "data";
    Process first(ProcessOptions{netns_command({program, "--directory", data.string()}),
                                 headless(home), {}, "first"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(data / "ui.ini"); }, kStartTimeout))
        << first.output();
    Process second(ProcessOptions{netns_command({program, "--directory", data.string()}),
                                  onDisplay(home), {}, "second"});
    answerCriticalBox(second, "second_instance.png");
    const auto status = second.wait_for_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(first.running()) << "the first instance keeps running";
    EXPECT_EQ(terminate(first), 0);
}

}  // namespace
