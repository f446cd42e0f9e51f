/*
 * Checks the entry that starts the program at login: its path, its exact text, the quoting of
 * arguments, how an existing entry is read back, and a real launch through gio. The fixture points
 * XDG_CONFIG_HOME into a temporary folder, so nothing is written to the user's own configuration,
 * and puts the variable back afterwards. The tests compare with entryPath, which builds the
 * expected location without asking the code under test.
 */
#include "app/shell/autostart.hpp"

#include "tests/support/harness.hpp"

#include <QByteArray>
#include <QCheckBox>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using velvane::testing::read_file;
using velvane::testing::run_command;
using velvane::testing::TempDir;
using velvane::testing::write_file;

QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Points XDG_CONFIG_HOME at a fresh folder for one test.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = qgetenv("XDG_CONFIG_HOME");
        // qgetenv returns an empty array both for an unset variable and for an empty one, so
        // presence is kept separately and TearDown can restore either case.
        hadPrevious_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        // The folder is not created here, so enabling the entry has to create the missing folders
        // itself.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(q(temp_.path() / "config")));
    }
    void TearDown() override {
        if (hadPrevious_)
            qputenv("XDG_CONFIG_HOME", previous_);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::path entryPath(bool sending = false) const {
        return temp_.path() / "config" / "autostart" /
               (sending ? "VelvaneSrc.desktop" : "VelvaneDst.desktop");
    }

    TempDir temp_;
    QByteArray previous_;
    bool hadPrevious_ = false;
};

TEST_F(Autostart, WritesTheExactEntryAndRemovesIt) {
    EXPECT_EQ(vlui::autostartFilePath(false).toStdString(), entryPath().string());
    ASSERT_TRUE(vlui::setStartAtLogin(false, true, "/opt/velvane/VelvaneDst",
                                      "/home/u/.local/share/Velvane/VelvaneDst"));
    EXPECT_EQ(read_file(entryPath()),
              "[Desktop Entry]\nType=Application\nName=VelvaneDst\n"
              "Exec=\"/opt/velvane/VelvaneDst\" --start-in-tray --directory "
              "\"/home/u/.local/share/Velvane/VelvaneDst\"\n");
    EXPECT_TRUE(vlui::isStartAtLoginEnabled(false));
    EXPECT_FALSE(vlui::isStartAtLoginEnabled(true)) << "each role keeps its own entry";
    // No temporary sibling may stay behind next to the finished entry.
    EXPECT_FALSE(std::filesystem::exists(entryPath().string() + ".tmp"));

    // Disabling needs neither a program nor a directory, so both are left empty.
    ASSERT_TRUE(vlui::setStartAtLogin(false, false, {}, {}));
    EXPECT_FALSE(std::filesystem::exists(entryPath()));
    EXPECT_FALSE(vlui::isStartAtLoginEnabled(false));
    EXPECT_TRUE(vlui::setStartAtLogin(false, false, {}, {})) << "a missing entry is success";
}

TEST_F(Autostart, EscapesEachSpecialCharacter) {
    struct Case {
        const char* path;
        const char* argument;
    };
    // Two levels of escaping add up. For a quote, quoting puts one backslash before it and the
    // string level doubles that, giving two backslashes and the quote; a single backslash becomes
    // two and then four. A percent sign is doubled so that it is not taken for a field code.
    const Case cases[] = {
        {"/a b", "\"/a b\""},     {"/a\"b", "\"/a\\\\\"b\""},   {"/a$b", "\"/a\\\\$b\""},
        {"/a`b", "\"/a\\\\`b\""}, {"/a\\b", "\"/a\\\\\\\\b\""}, {"/a%b", "\"/a%%b\""},
    };
    for (const Case& c : cases) {
        const auto argument = vlui::desktopExecArgument(QString::fromUtf8(c.path));
        ASSERT_TRUE(argument) << c.path;
        EXPECT_EQ(argument->toStdString(), c.argument) << c.path;
    }
    // Newline, tab, DEL and U+0085 are control characters; the path is refused as a whole, not
    // stripped, and enabling with it fails too.
    for (const char* refused : {"/a\nb", "/a\tb", "/a\x7f", "/a\xc2\x85"}) {
        EXPECT_FALSE(vlui::desktopExecArgument(QString::fromUtf8(refused))) << refused;
        EXPECT_FALSE(vlui::setStartAtLogin(false, true, "/bin/true", QString::fromUtf8(refused)));
    }
    QString lone = QStringLiteral("/a");
    // A high surrogate without its partner has no valid UTF-8 form, so the path could not be
    // written faithfully.
    lone.append(QChar(0xd800));
    EXPECT_FALSE(vlui::desktopExecArgument(lone));
    // None of the refused attempts above may have left an entry.
    EXPECT_FALSE(std::filesystem::exists(entryPath()));
}

TEST_F(Autostart, HiddenEntryReadsAsDisabled) {
    std::filesystem::create_directories(entryPath().parent_path());
    write_file(entryPath(), "[Desktop Entry]\nType=Application\nExec=/bin/x\nHidden=true\n");
    EXPECT_FALSE(vlui::isStartAtLoginEnabled(false));
    // Hidden counts only inside the [Desktop Entry] group; here it belongs to an action group, so
    // the entry stays enabled. The next case shows that spaces around the equals sign are
    // accepted.
    write_file(entryPath(),
               "[Desktop Entry]\nType=Application\nExec=/bin/x\n[Desktop Action a]\nHidden=true\n");
    EXPECT_TRUE(vlui::isStartAtLoginEnabled(false)) << "another tool's entry counts";
    write_file(entryPath(), "[Desktop Entry]\nHidden = true\n");
    EXPECT_FALSE(vlui::isStartAtLoginEnabled(false));
}

TEST_F(Autostart, FolderThatCannotBeMadeFails) {
    // Root ignores folder permissions, so the folder's place is taken by a file.
    std::filesystem::create_directories(entryPath().parent_path().parent_path());
    write_file(entryPath().parent_path(), "not a folder");
    EXPECT_FALSE(vlui::setStartAtLogin(false, true, "/bin/true", "/data"));
    EXPECT_FALSE(vlui::isStartAtLoginEnabled(false));
    // A merely absent entry counts as success in the first test, but here a plain file stands
    // where the folder should be, and disabling reports failure.
    EXPECT_FALSE(vlui::setStartAtLogin(false, false, {}, {}));
}

// GLib's own launcher runs the entry; a recording script is the executable.
TEST_F(Autostart, GioLaunchPassesTheDataDirectoryExactly) {
    // The spaces in the folder and script names put the quoting of the executable itself to the
    // test.
    const std::filesystem::path scripts = temp_.path() / "bin dir";
    std::filesystem::create_directories(scripts);
    const std::filesystem::path script = scripts / "record args.sh";
    // Writes one argument per line to a side file and renames it at the end, so the record appears
    // complete and the polling loop below cannot read half of it.
    write_file(script,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$VL_RECORD.tmp\"\n"
               "mv \"$VL_RECORD.tmp\" \"$VL_RECORD\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::filesystem::path record = temp_.path() / "record";
    qputenv("VL_RECORD", QFile::encodeName(q(record)));

    // Each name would come out changed if some level of quoting were lost: $HOME would expand, %u
    // and %f would be taken as field codes, and a space would split the argument.
    const char* names[] = {"with space",  "quote\"d",       "dollar$HOME",        "back`tick`",
                           "back\\slash", "per%cent %u %f", "all \"$`\\% of them"};
    for (const char* name : names) {
        const std::filesystem::path data = temp_.path() / "data" / name;
        // A record left by the previous name would satisfy the wait at once.
        std::filesystem::remove(record);
        ASSERT_TRUE(vlui::setStartAtLogin(false, true, q(script), q(data))) << name;
        const auto result = run_command({"gio", "launch", entryPath().string()});
        ASSERT_EQ(result.status, 0) << result.output;
        // gio can return before the script has finished, so the record is polled for up to 20
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(record)) << name;
        EXPECT_EQ(read_file(record), "--start-in-tray\n--directory\n" + data.string() + "\n")
            << name;
    }
    qunsetenv("VL_RECORD");
}

}  // namespace
