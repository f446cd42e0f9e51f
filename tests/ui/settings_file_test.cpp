/*
 * Checks the settings file from three sides: separate runs of a probe program that share only a
 * directory, the key-building functions called directly, and UiSettings objects opened over a
 * ui.ini the test has written by hand. Each test makes its own TempDir, and the table-driven ones
 * make one per case, so no stored value carries over to the next. Where a test writes ui.ini
 * itself, it does so before it constructs UiSettings, so that the values come from the raw text
 * and pass through the INI parser.
 */
#include "ui/ui_settings.hpp"

#include "ui/settings_keys.hpp"
#include "tests/ui/qt_print.hpp"
#include "tests/support/harness.hpp"

#include <QColor>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using velvane::testing::Process;
using velvane::testing::TempDir;
namespace keys = vlui::settings;

// UiSettings takes the directory, not the file; the tests find the file in it as ui.ini.
QString dir_of(const TempDir& dir) { return QString::fromStdString(dir.path().string()); }

// Starts the probe with args after the program path and waits up to 30 seconds. args must not be
// empty, because args[0] also names the process and the failure. A timeout or a non-zero exit is
// recorded with EXPECT, so the output is still returned and the caller's own checks run on it.
std::string run_probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VLUI_SETTINGS_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    Process probe({argv, {}, std::nullopt, "settings_probe " + args[0]});
    const auto status = probe.wait_for_exit(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value() && *status == 0) << args[0] << ": " << probe.output();
    return probe.output();
}

// The added newline pins the end of the line but not its start: "scale=1.5" does not match
// "scale=1.55", yet it would match after other text on the same line.
bool has_line(const std::string& output, const std::string& line) {
    return output.find(line + "\n") != std::string::npos;
}

// Writing and reading happen in different processes because QSettings objects on the same file
// share their values within one process; a read in the writer could succeed without the file being
// right.
TEST(VluiSettingsFile, TwoProcessRoundTrip) {
    TempDir dir;
    const std::string path = dir.path().string();
    run_probe({"write", path});

    const std::string file = velvane::testing::read_file(dir / "ui.ini");
    // QSettings keeps [General] for keys without a group, so a real group of that name is written
    // as [%General].
    EXPECT_NE(file.find("[%General]"), std::string::npos) << file;
    EXPECT_NE(file.find("[peers]\n"), std::string::npos) << file;
    // The leading newline makes the key start its line. A plain hexadecimal id needs no escaping
    // and appears as it is.
    EXPECT_NE(file.find("\n0123456789abcdef0123456789abcdef=name of"), std::string::npos) << file;
    // The id "/" is stored as %2F, which the INI format writes as %252F.
    EXPECT_NE(file.find("\n%252F=name of /"), std::string::npos) << file;

    const std::string read = run_probe({"read", path});
    EXPECT_TRUE(has_line(read, "language=ar")) << read;
    EXPECT_TRUE(has_line(read, "scale=1.5")) << read;
    EXPECT_TRUE(has_line(read, "closeAction=tray")) << read;
    const char* const ids[] = {"/",   "a/b", "a\\b",
                               "%41", "Ünï", "0123456789abcdef0123456789abcdef"};
    // The probe numbers its ports by position in its own list, so this list must have the same ids
    // in the same order. The second one gives "peer[a/b]=name of a/b|host of a/b|40001".
    unsigned port = 40000;
    for (const char* id : ids) {
        const std::string expected = std::string("peer[") + id + "]=name of " + id + "|host of " +
                                     id + "|" + std::to_string(port++);
        EXPECT_TRUE(has_line(read, expected)) << expected << "\n" << read;
    }

    // The id "/" is the hard case for removal: unescaped it would be a group separator, and
    // removing it could reach other peers.
    run_probe({"forget", path, "/"});
    const std::string after = run_probe({"read", path});
    // The probe prints "-" for a missing text and 0 for a missing port, so this line shows that
    // name, host and port are all gone.
    EXPECT_TRUE(has_line(after, "peer[/]=-|-|0")) << after;
    // "/" held 40000 and is skipped before the counter moves, so the remaining ids start at 40001.
    port = 40001;
    for (const char* id : ids) {
        if (std::string(id) == "/") continue;
        const std::string expected = std::string("peer[") + id + "]=name of " + id + "|host of " +
                                     id + "|" + std::to_string(port++);
        EXPECT_TRUE(has_line(after, expected)) << expected << "\n" << after;
    }
    EXPECT_TRUE(has_line(after, "language=ar")) << after;
}

// Ids are escaped byte by byte over their UTF-8 form; letters, digits, "-" and "_" stay. "Ü" is
// the bytes C3 9C and becomes %C3%9C. The percent sign is escaped too, so the id "%41" gives %2541
// and cannot meet the key of another id.
TEST(VluiSettingsFile, PeerKeysAndGeneralMapping) {
    EXPECT_EQ(vlui::peerNameKey(QStringLiteral("0123456789abcdef0123456789abcdef")),
              QStringLiteral("peers/0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(vlui::peerNameKey(QStringLiteral("/")), QStringLiteral("peers/%2F"));
    EXPECT_EQ(vlui::peerAddressGroup(QStringLiteral("a\\b")), QStringLiteral("address/a%5Cb"));
    EXPECT_EQ(vlui::peerNameKey(QStringLiteral("%41")), QStringLiteral("peers/%2541"));
    EXPECT_EQ(vlui::peerNameKey(QString::fromUtf8("Ü x")), QStringLiteral("peers/%C3%9C%20x"));
    EXPECT_EQ(vlui::peerNameKey(QStringLiteral("A-z_9")), QStringLiteral("peers/A-z_9"));
    // An id that is empty gives an empty key, not the bare group "peers/", which would stand for
    // all peers.
    EXPECT_TRUE(vlui::peerNameKey(QString()).isEmpty());
    EXPECT_TRUE(vlui::peerAddressGroup(QString()).isEmpty());
    // Only the whole section name is mapped: "generalx" merely begins with it and stays.
    EXPECT_EQ(vlui::storedKey(QStringLiteral("general/scale")), QStringLiteral("General/scale"));
    EXPECT_EQ(vlui::storedKey(QStringLiteral("generalx/scale")), QStringLiteral("generalx/scale"));
    EXPECT_EQ(vlui::storedKey(QStringLiteral("cast/fps")), QStringLiteral("cast/fps"));

    // An empty key must not reach QSettings, whose remove("") clears the file.
    TempDir dir;
    vlui::UiSettings settings(dir_of(dir));
    // Stored first, so that a clear caused by one of the empty keys below would show as a lost
    // value.
    settings.setValue(QStringLiteral("cast/fps"), 60);
    settings.setValue(vlui::peerNameKey(QString()), QStringLiteral("x"));
    settings.remove(vlui::peerNameKey(QString()));
    settings.remove(vlui::peerAddressGroup(QString()));
    EXPECT_TRUE(settings.contains(QStringLiteral("cast/fps")));
    EXPECT_FALSE(settings.contains(QString()));
}

// The directory has no ui.ini, so each read must fall back. Comparing with literals also pins the
// default constants: a changed constant fails here even though the fallback still works.
TEST(VluiSettingsFile, FreshFileGivesEveryDefault) {
    TempDir dir;
    const vlui::UiSettings settings(dir_of(dir));
    auto text = [&](const char* key, const char* fallback) {
        return vlui::readText(settings, QLatin1StringView(key), QLatin1StringView(fallback));
    };
    auto uint = [&](const char* key, unsigned fallback) {
        return vlui::readUInt(settings, QLatin1StringView(key), fallback);
    };
    auto flag = [&](const char* key, bool fallback) {
        return vlui::readBool(settings, QLatin1StringView(key), fallback);
    };
    EXPECT_EQ(text(keys::generalLanguage, keys::defaultLanguage), QStringLiteral("system"));
    // uiScale takes no fallback argument; 1.0 is its own.
    EXPECT_EQ(vlui::uiScale(settings), 1.0);
    EXPECT_EQ(text(keys::windowCloseAction, keys::defaultCloseAction), QStringLiteral("ask"));
    EXPECT_EQ(text(keys::castMode, keys::defaultCastMode), QStringLiteral("webrtc"));
    EXPECT_EQ(text(keys::playbackMode, keys::defaultPlaybackMode), QStringLiteral("order"));
    EXPECT_EQ(uint(keys::castResolution, keys::defaultCastResolution), 1080u);
    EXPECT_EQ(uint(keys::castFps, keys::defaultCastFps), 30u);
    EXPECT_EQ(uint(keys::castCodec, keys::defaultCastCodec), 1u);
    EXPECT_EQ(uint(keys::playbackImageSeconds, keys::defaultPlaybackImageSeconds), 5u);
    EXPECT_FALSE(flag(keys::castStatistics, keys::defaultCastStatistics));
    EXPECT_FALSE(flag(keys::castIndicator, keys::defaultCastIndicator));
    EXPECT_FALSE(flag(keys::playbackFullscreen, keys::defaultPlaybackFullscreen));
    EXPECT_FALSE(flag(keys::connectionAutoPair, keys::defaultAutoPair));
    // The prefix and the section name are joined with nothing between them, so the prefix must
    // bring its own separator.
    for (const char* section : keys::sectionKeys)
        EXPECT_TRUE(vlui::readBool(
            settings, QLatin1StringView(keys::sectionsPrefix) + QLatin1StringView(section),
            keys::defaultSectionUnfolded));
    EXPECT_TRUE(vlui::readBytes(settings, QLatin1StringView(keys::windowGeometry)).isEmpty());
    EXPECT_TRUE(vlui::readBytes(settings, QLatin1StringView(keys::windowSplitter)).isEmpty());
    EXPECT_EQ(vlui::readColor(settings, QLatin1StringView(keys::castIndicatorColor),
                              QColor(0xFF, 0x98, 0x00)),
              QColor(0xFF, 0x98, 0x00));
    // This key has no default to compare, so the test asks only that nothing is stored.
    EXPECT_FALSE(settings.contains(QLatin1StringView(keys::deviceNameSuffix)));
    EXPECT_FALSE(vlui::defaultReceiveDirectory().isEmpty());
}

// Values as a person could leave them in the file by hand.
struct BadValue {
    const char* stored;  // raw INI text after "key="
};

TEST(VluiSettingsFile, BadStoredValuesGiveDefaults) {
    // One text for each way to go wrong: no number, negative, beyond the range of a double, empty,
    // a comma that QSettings reads as a list, and a byte array where a number or text is wanted.
    const BadValue bad[] = {{"abc"}, {"-1"}, {"1e400"}, {""}, {"2, 3"}, {"@ByteArray(xyz)"}};
    for (const BadValue& b : bad) {
        TempDir dir;
        std::string ini = std::string("[cast]\nresolution=") + b.stored + "\nfps=" + b.stored +
                          "\nstatistics=" + b.stored + "\nindicatorColor=" + b.stored +
                          "\n[playback]\nfullscreen=" + b.stored + "\nimageSeconds=" + b.stored +
                          "\n[%General]\nscale=" + b.stored + "\n[window]\ngeometry=" + b.stored +
                          "\n";
        velvane::testing::write_file(dir / "ui.ini", ini);
        const vlui::UiSettings settings(dir_of(dir));
        const std::string why = std::string("stored \"") + b.stored + "\"";
        EXPECT_EQ(vlui::readUInt(settings, QStringLiteral("cast/resolution"), 1080), 1080u) << why;
        EXPECT_EQ(vlui::readUInt(settings, QStringLiteral("cast/fps"), 30), 30u) << why;
        EXPECT_EQ(vlui::readUInt(settings, QStringLiteral("playback/imageSeconds"), 5), 5u) << why;
        // The two flags use opposite fallbacks, so a reader that returned a constant would fail
        // one of them.
        EXPECT_TRUE(vlui::readBool(settings, QStringLiteral("cast/statistics"), true)) << why;
        EXPECT_FALSE(vlui::readBool(settings, QStringLiteral("playback/fullscreen"), false)) << why;
        // -1 is a valid real number, so readReal may return it. uiScale below must still give 1.0,
        // because -1 is outside its range.
        if (std::string(b.stored) != "-1") {
            EXPECT_EQ(vlui::readReal(settings, QStringLiteral("general/scale"), 1.25), 1.25) << why;
        }
        EXPECT_EQ(vlui::uiScale(settings), 1.0) << why;
        EXPECT_EQ(vlui::readColor(settings, QStringLiteral("cast/indicatorColor"), Qt::red),
                  QColor(Qt::red))
            << why;
        // "@ByteArray(xyz)" is a proper byte array in this format, so it is no bad value for the
        // geometry key. Plain text such as "abc" is not taken as bytes.
        if (std::string(b.stored).rfind("@ByteArray", 0) != 0) {
            EXPECT_EQ(vlui::readBytes(settings, QStringLiteral("window/geometry"), "keep"),
                      QByteArray("keep"))
                << why;
        }
    }
}

// The fallbacks differ from the expected results, except for the codec, where the fallback is what
// is wanted. 4294967295 is the largest 32-bit value and is kept; 4294967296 is one more and gives
// 1, while cutting it to 32 bits would give 0.
TEST(VluiSettingsFile, GoodStoredValuesConvert) {
    TempDir dir;
    velvane::testing::write_file(
        dir / "ui.ini",
        "[cast]\nresolution=720\nfps=4294967295\nstatistics=TRUE\ncodec=4294967296\n"
        "indicatorColor=#80FF0000\n[playback]\nfullscreen=1\n[%General]\nlanguage=de\n");
    const vlui::UiSettings settings(dir_of(dir));
    EXPECT_EQ(vlui::readUInt(settings, QStringLiteral("cast/resolution"), 1080), 720u);
    EXPECT_EQ(vlui::readUInt(settings, QStringLiteral("cast/fps"), 30), 4294967295u);
    EXPECT_EQ(vlui::readUInt(settings, QStringLiteral("cast/codec"), 1), 1u) << "past 32 bits";
    EXPECT_TRUE(vlui::readBool(settings, QStringLiteral("cast/statistics"), false));
    EXPECT_TRUE(vlui::readBool(settings, QStringLiteral("playback/fullscreen"), false));
    // Qt reads eight digits as alpha, red, green, blue, so 80 is the alpha, which the QColor
    // constructor takes last.
    EXPECT_EQ(vlui::readColor(settings, QStringLiteral("cast/indicatorColor"), Qt::blue),
              QColor(0xFF, 0, 0, 0x80));
    EXPECT_EQ(
        vlui::readText(settings, QStringLiteral("general/language"), QStringLiteral("system")),
        QStringLiteral("de"));
}

// The accepted range is 0.5 to 2.0 with both ends included. A value outside goes back to 1.0, not
// to the nearer end: 0.4 gives 1.0, not 0.5. "nan" needs its own case because comparisons with it
// are false.
TEST(VluiSettingsFile, ScaleClamp) {
    const std::pair<const char*, double> cases[] = {
        {"0", 1.0},   {"0.4", 1.0}, {"0.5", 0.5},  {"2.0", 2.0}, {"2.1", 1.0}, {"x", 1.0},
        {"1.2", 1.2}, {"100", 1.0}, {"-1.5", 1.0}, {"nan", 1.0}, {"inf", 1.0}};
    for (const auto& [stored, expected] : cases) {
        TempDir dir;
        velvane::testing::write_file(dir / "ui.ini",
                                     std::string("[%General]\nscale=") + stored + "\n");
        const vlui::UiSettings settings(dir_of(dir));
        EXPECT_EQ(vlui::uiScale(settings), expected) << stored;
    }
    // In the same process, before the file is read back.
    TempDir dir;
    vlui::UiSettings settings(dir_of(dir));
    // Values set here are still a double and an integer, not text parsed from the file, and the
    // range check must hold for them as well.
    settings.setValue(QStringLiteral("general/scale"), 1.5);
    EXPECT_EQ(vlui::uiScale(settings), 1.5);
    settings.setValue(QStringLiteral("general/scale"), 7);
    EXPECT_EQ(vlui::uiScale(settings), 1.0);
}

}  // namespace
