/*
 * Checks how an offered name becomes a file in the receive folder: cleaning the name, naming text
 * items by local time, splitting stem from extension, and moving a staged file to a free name
 * without replacing another. The Publishing fixture supplies a real receive folder with
 * ".incoming" inside it, where a file is staged before it is published. The rename step can be
 * passed in as a callable that returns an errno value, which lets tests force the link fallback or
 * a plain failure. When publishing fails, the staged file must stay where it was.
 */
#include "files/receive_naming.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {
namespace {

namespace fs = std::filesystem;

struct NameCase {
    const char* label;
    // A std::string, because some cases carry a NUL byte that would end a C string early.
    std::string offered;
    std::string saved;
};

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The length cases turn on a budget of 180 bytes, cut only between whole characters. Sixty
// three-byte characters are exactly 180 and stay; the sixty-first would make 183 and goes. After
// 178 letters a four-byte character would reach 182, so it is dropped whole and 178 bytes remain.
std::vector<NameCase> name_cases() {
    using namespace std::string_literals;
    // Each malformed byte becomes one underscore, so a surrogate gives three and a value above
    // U+10FFFF gives four, but a sequence cut off at the very end is dropped. Reserved names are
    // judged after replacement: "CON\x01" turns into "CON_", which is not reserved. The control
    // byte literal is split before "c" because the hex escape would otherwise take that letter as
    // a digit.
    return {
        {"empty", "", "file"},
        {"three dots", "...", "file"},
        {"dots and spaces only", ". . ", "file"},
        {"angle brackets", "a<b>.txt", "a_b_.txt"},
        {"all nine characters", "a<b>c:d\"e|f?g*.txt", "a_b_c_d_e_f_g_.txt"},
        {"separators", "dir/sub\\x", "dir_sub_x"},
        {"control bytes",
         "a\nb\x1b"
         "c\x7f",
         "a_b_c_"},
        {"reserved CON", "CON", "_CON"},
        {"reserved with extensions", "nul.tar.gz", "_nul.tar.gz"},
        {"reserved keeps case", "Com7", "_Com7"},
        {"reserved lpt", "lpt9.log", "_lpt9.log"},
        {"COM10 stays", "COM10.txt", "COM10.txt"},
        {"COM0 stays", "COM0", "COM0"},
        {"LPT10 stays", "LPT10", "LPT10"},
        {"CONSOLE stays", "CONSOLE.txt", "CONSOLE.txt"},
        {"200 ASCII bytes", std::string(200, 'a'), std::string(180, 'a')},
        {"60 three-byte characters", repeat("\xE4\xB8\xAD", 60), repeat("\xE4\xB8\xAD", 60)},
        {"61 three-byte characters", repeat("\xE4\xB8\xAD", 61), repeat("\xE4\xB8\xAD", 60)},
        {"four-byte character over the budget", std::string(178, 'a') + "\xF0\x9F\x98\x80",
         std::string(178, 'a')},
        {"cut-off trailing sequence", "abc\xE2\x82", "abc"},
        {"cut-off lead alone", "abc\xC3", "abc"},
        {"trailing dots and spaces", "report. . .", "report"},
        {"hidden file", ".hidden", ".hidden"},
        {"emoji and accent kept", "e\xCC\x81t\xC3\xA9 \xF0\x9F\x8E\x89.txt",
         "e\xCC\x81t\xC3\xA9 \xF0\x9F\x8E\x89.txt"},
        {"lead before a slash", "\xC3/x", "__x"},
        {"four-byte lead before slashes", "\xF0/a/b", "__a_b"},
        {"lead before NUL", "\xC3\x00x"s, "__x"},
        {"lead before newline", "\xC3\n", "__"},
        {"surrogate", "\xED\xA0\x80", "___"},
        {"overlong slash", "\xC0\xAF", "__"},
        {"lone continuation", "a\x80z", "a_z"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "____"},
        {"replacement makes no reserved name", "CON\x01", "CON_"},
        {"NUL alone", "\x00"s, "_"},
    };
}

TEST(ReceiveNaming, NameTable) {
    TempDir dir;
    for (const auto& c : name_cases()) {
        SCOPED_TRACE(c.label);
        const std::string saved = sanitize_received_name(c.offered);
        EXPECT_EQ(saved, c.saved);
        // Always exactly one component directly inside the receive folder.
        const fs::path target = dir.path() / saved;
        EXPECT_EQ(target.parent_path(), dir.path());
        EXPECT_EQ(target.filename().string(), saved);
        EXPECT_NE(saved, ".");
        EXPECT_NE(saved, "..");
        // The one extra byte is the underscore put before a reserved name.
        EXPECT_LE(saved.size(), kReceivedNameBudget + 1);
        for (const char ch : saved) {
            // With a signed char, UTF-8 bytes from 0x80 up would be negative and fail the 0x20
            // comparison.
            const auto byte = static_cast<unsigned char>(ch);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7F &&
                        std::string("<>:\"/\\|?*").find(ch) == std::string::npos)
                << "byte " << int(byte);
        }
    }
}

TEST(ReceiveNaming, ReservedNameMayExceedTheBudgetByOne) {
    // The offered name has 304 bytes. It is cut to 180 first and then gains the underscore, giving
    // 181; prefixing before the cut would give 180.
    const std::string offered = "con." + std::string(300, 'x');
    const std::string saved = sanitize_received_name(offered);
    EXPECT_EQ(saved.size(), kReceivedNameBudget + 1);
    EXPECT_EQ(saved.substr(0, 5), "_con.");
}

TEST(ReceiveNaming, TextItemNameInLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
    const std::string saved_tz = old ? old : "";
    setenv("TZ", "UTC0", 1);
    // Makes the C library take up the changed TZ before local time is computed.
    tzset();
    // 2024-05-01 13:45:02.007 UTC.
    const auto when =
        std::chrono::system_clock::from_time_t(1714571102) + std::chrono::milliseconds(7);
    EXPECT_EQ(text_item_name(when), "20240501_134502_007.txt");
    // POSIX writes the offset with the opposite sign, so "-2" means local time is UTC plus two
    // hours.
    setenv("TZ", "XST-2", 1);  // two hours east of UTC
    tzset();
    // 7 + 992 = 999 ms stays within the same second, so only the hour moves, from 13 to 15.
    EXPECT_EQ(text_item_name(when + std::chrono::milliseconds(992)), "20240501_154502_999.txt");
    // An unset variable and an empty one differ, so the original condition is restored exactly for
    // tests that follow in this process.
    if (old) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ReceiveNaming, StemAndExtension) {
    struct Case {
        std::string name, stem, extension;
    };
    // The split is at the last dot, and a dot in first position does not begin an extension.
    for (const auto& c : std::vector<Case>{{"report.pdf", "report", ".pdf"},
                                           {"archive.tar.gz", "archive.tar", ".gz"},
                                           {".profile", ".profile", ""},
                                           {"notes", "notes", ""}}) {
        const auto [stem, extension] = split_stem_extension(c.name);
        EXPECT_EQ(stem, c.stem) << c.name;
        EXPECT_EQ(extension, c.extension) << c.name;
    }
}

class Publishing : public ::testing::Test {
protected:
    // Must stay the first member, since the initializers of the two paths below depend on it.
    TempDir dir;
    fs::path receive = dir.path() / "received";
    fs::path staging = receive / ".incoming";

    // Creating the inner folder creates the receive folder as well.
    void SetUp() override { fs::create_directories(staging); }

    fs::path stage(const std::string& bytes) {
        // The name is fixed, so staging again before the earlier file is published overwrites it.
        const fs::path path = staging / ("0123456789abcdef0123456789abcdef.part");
        write_file(path, bytes);
        return path;
    }
};

TEST_F(Publishing, CollisionsGainNumbersBeforeTheExtension) {
    struct Case {
        std::string name, existing, expected;
    };
    // An empty "existing" means no collision. The cases share one receive folder but use distinct
    // names, so they do not disturb each other.
    for (const auto& c : std::vector<Case>{{"a.txt", "a.txt", "a_1.txt"},
                                           {"archive.tar.gz", "archive.tar.gz", "archive.tar_1.gz"},
                                           {".profile", ".profile", ".profile_1"},
                                           {"notes", "notes", "notes_1"},
                                           {"fresh.bin", "", "fresh.bin"}}) {
        SCOPED_TRACE(c.name);
        if (!c.existing.empty()) write_file(receive / c.existing, "old");
        const auto source = stage("new bytes");
        const auto target = publish_received_file(source, receive, c.name);
        EXPECT_EQ(target, receive / c.expected);
        EXPECT_EQ(read_file(target), "new bytes");
        EXPECT_FALSE(fs::exists(source));
        if (!c.existing.empty()) {
            EXPECT_EQ(read_file(receive / c.existing), "old");
        }
    }
}

TEST_F(Publishing, TheTenThousandthNameFailsAndNothingIsTouched) {
    write_file(receive / "a.txt", "existing 0");
    // Together with "a.txt" this takes 10,000 names, the plain one and the suffixes 1 to 9999.
    // Each file has its own text, so an overwritten or swapped one would show up below.
    for (int n = 1; n <= 9999; ++n) {
        write_file(receive / ("a_" + std::to_string(n) + ".txt"), "existing " + std::to_string(n));
    }
    const auto source = stage("staged");
    try {
        publish_received_file(source, receive, "a.txt");
        FAIL() << "published";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "SAVE_FAILED");
        EXPECT_STREQ(error.what(), "Too many files with the same name");
    }
    EXPECT_EQ(read_file(receive / "a.txt"), "existing 0");
    for (int n = 1; n <= 9999; ++n) {
        ASSERT_EQ(read_file(receive / ("a_" + std::to_string(n) + ".txt")),
                  "existing " + std::to_string(n));
    }
    // The staging file is still there for its download to delete on release.
    EXPECT_EQ(read_file(source), "staged");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(receive)) ++count;
    EXPECT_EQ(count, 10001u);  // the 10000 files and ".incoming"
}

TEST_F(Publishing, LinkFallbackWhenTheRenameStepCannotRefuseReplacing) {
    int calls = 0;
    // EINVAL stands for a system that cannot rename without replacing. It must lead to the link
    // fallback, not to an error.
    const NoReplaceRename unsupported = [&calls](const char*, const char*) {
        ++calls;
        return EINVAL;
    };
    write_file(receive / "b.txt", "old");
    const auto source = stage("linked");
    const auto target = publish_received_file(source, receive, "b.txt", unsupported);
    EXPECT_EQ(target, receive / "b_1.txt");
    // One call for "b.txt" and one for "b_1.txt": the rename step is tried first for each
    // candidate name.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(read_file(receive / "b.txt"), "old");
    EXPECT_EQ(read_file(target), "linked");
    EXPECT_FALSE(fs::exists(source));

    // The fallback reports an existing target as such, never replacing it.
    const auto again = stage("second");
    EXPECT_EQ(move_file_no_replace(again, receive / "b.txt", unsupported), std::errc::file_exists);
    EXPECT_EQ(read_file(receive / "b.txt"), "old");
}

TEST_F(Publishing, OtherFailuresAreSaveFailed) {
    // EACCES means neither "name taken" nor "not supported", so no other name is tried and no
    // fallback is used.
    const NoReplaceRename denied = [](const char*, const char*) { return EACCES; };
    const auto source = stage("x");
    try {
        publish_received_file(source, receive, "c.txt", denied);
        FAIL() << "published";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), "SAVE_FAILED");
        EXPECT_STREQ(error.what(), "Cannot publish received file without replacing existing files");
    }
    // A name that would leave the receive folder is refused before any step.
    for (const std::string name : {"../escape", "sub/name", "..", "."}) {
        EXPECT_THROW(publish_received_file(source, receive, name), Error) << name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "escape"));
    // Neither the denied rename nor the refused names may consume the staged file.
    EXPECT_TRUE(fs::exists(source));
}

TEST_F(Publishing, RealRenameRefusesAnExistingTarget) {
    write_file(receive / "d.txt", "old");
    const auto source = stage("new");
    // No callable is passed, so the real rename step runs. Its refusal leaves the source in place,
    // which the second move relies on.
    EXPECT_EQ(move_file_no_replace(source, receive / "d.txt"), std::errc::file_exists);
    EXPECT_EQ(read_file(receive / "d.txt"), "old");
    // A false error code means success.
    EXPECT_FALSE(move_file_no_replace(source, receive / "e.txt"));
    EXPECT_EQ(read_file(receive / "e.txt"), "new");
}

}  // namespace
}  // namespace velvane::testing
