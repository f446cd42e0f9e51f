/*
 * Tests the translated texts in the form in which they are embedded in the program. table() parses
 * the resource once, on first use, and the tests after the raw byte checks share that parsed copy.
 * The included data file supplies the expected key order, the English texts and further shown
 * keys. From there the checks go from the header to the set of keys, then to each text, and
 * finally to whether shown texts were translated at all. The last test runs the merge script
 * against the source tree instead of looking at the resource.
 */
#include "ui/resources.hpp"

#include "platform/utf8.hpp"
#include "tests/support/harness.hpp"

#include <QResource>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Checks the embedded string table as the program reads it. Failures name the
// key and the locale at fault.

namespace {

#include "strings_data.inc"

using Table = nlohmann::ordered_json;

// The order matters: it is compared element by element with the table's header and with the
// locales of each key.
const std::vector<std::string> locales = {
    "en", "zh-Hans", "zh-Hant", "ar", "es-ES", "es-MX", "pt-BR", "pt-PT", "fr", "de", "ja", "ko",
    "ru", "id",      "vi",      "th", "hi",    "ms",    "it",    "tr",    "pl", "nl", "sv"};

// Shown texts that may equal English in another locale, each with its reason.
// Locales are listed separated by spaces; "*" stands for every locale.
struct Allowed {
    const char* key;
    const char* locale;
    // For the reader of the list only; no check looks at it.
    const char* reason;
};
const Allowed same_as_english[] = {
    {"app_display_name", "*", "product name"},
    {"app_dst_name", "*", "product name"},
    {"app_src_name", "*", "product name"},
    {"cast_codec_h264", "*", "codec name"},
    {"cast_codec_hevc", "*", "codec name"},
    {"discovered_device", "*", "placeholders and a middle dot only"},
    {"storage_ok", "pt-BR pt-PT fr de ja id ms it pl nl sv", "OK is the usual button text"},
    {"storage_port", "fr de id ms pl sv", "Port is the word in these languages"},
    {"button_no", "es-ES es-MX it", "No is the word in these languages"},
    {"storage_folder", "id ms pl", "Folder is the word in these languages"},
    {"dlna_video_name", "es-MX de id vi ms it tr nl sv", "Video is the word in these languages"},
    {"dlna_audio_name", "es-MX de id ms it", "Audio is the word in these languages"},
    {"general_settings", "es-ES es-MX", "General is the Spanish word"},
    {"volume_percent", "pt-BR pt-PT id it nl", "Volume is the word in these languages"},
    {"cast_statistics_value", "es-ES es-MX pt-PT ja id", "fps is the usual abbreviation there"},
};

// A key may have several entries, and one that covers the locale is enough.
bool allowed(const std::string& key, const std::string& locale) {
    return std::any_of(
        std::begin(same_as_english), std::end(same_as_english), [&](const Allowed& a) {
            if (key != a.key) return false;
            // Spaces around both sides make the search match whole names: " id " is found in " fr
            // de id ms pl sv ", while a part of a name such as "es" is not found in " es-ES es-MX
            // ".
            const std::string locales = std::string(" ") + a.locale + " ";
            return locales == " * " || locales.find(" " + locale + " ") != std::string::npos;
        });
}

const Table& table() {
    // The static is filled on the first call. If parsing throws, it stays unset and the next call
    // tries again, so each test that needs the table fails with the parse error.
    static const Table parsed = [] {
        const QByteArray bytes = vlui::resourceBytes("LocalizedString");
        return Table::parse(bytes.begin(), bytes.end());
    }();
    return parsed;
}

// Code points of a UTF-8 text (the table is checked to be valid UTF-8 first).
std::u32string code_points(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The first byte of a UTF-8 sequence tells its length: below 0x80 one byte, below 0xE0
        // two, below 0xF0 three, otherwise four.
        const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask drops the length bits of the first byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 it leaves 3, and the next byte adds its low six bits: 3 * 64 +
        // 0x29 = 0xE9.
        char32_t cp = length == 1 ? c : c & (0xFF >> (length + 1));
        // Reads the following bytes without a bounds check, which relies on the text being valid
        // UTF-8.
        for (int k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += length;
    }
    return out;
}

// Placeholders as a sorted list; "%1$s" counts as "{0}" where allowed. An
// unexpected form is reported in error.
std::vector<std::string> placeholders(const std::string& key, const std::string& text,
                                      std::string& error) {
    // Only these three keys may use the printf form, which is then recorded as "{0}" so that it
    // compares equal to a locale using braces.
    const bool printf_form = key == "local_ip" || key == "media_dated" || key == "captured_on";
    std::vector<std::string> found;
    // Returns the position after the last digit, or the start itself when there is none; callers
    // use that to detect a missing number.
    auto digits_at = [&](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        return end;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            const std::size_t end = digits_at(i + 1);
            // At least one digit and a closing brace are needed, so "{}" and "{name}" are treated
            // as plain text.
            if (end > i + 1 && end < text.size() && text[end] == '}') {
                const std::string n = text.substr(i + 1, end - i - 1);
                // A single digit from 0 to 3 is accepted; "{4}" and "{10}" are reported. The
                // placeholder is recorded either way, and error keeps the last problem found.
                if (n.size() != 1 || n[0] > '3')
                    error = "placeholder {" + n + "} is not one of {0}-{3}";
                found.push_back("{" + n + "}");
            }
        } else if (text[i] == '%') {
            const std::size_t end = digits_at(i + 1);
            // A percent sign without digits and "$s", as in "50%", is ordinary text.
            if (end > i + 1 && end + 1 < text.size() && text[end] == '$' && text[end + 1] == 's') {
                const std::string n = text.substr(i + 1, end - i - 1);
                if (printf_form && n == "1")
                    found.push_back("{0}");
                else
                    error = "placeholder %" + n + "$s is not allowed here";
            }
        }
    }
    // Sorting lets a translation change the order: "{1} {0}" equals "{0} {1}". Repeats are kept,
    // so using one twice still differs from using it once.
    std::sort(found.begin(), found.end());
    return found;
}

TEST(VluiStrings, TableIsValidUtf8AndParses) {
    const QByteArray bytes = vlui::resourceBytes("LocalizedString");
    // Fatal on failure, since nothing after it is meaningful on broken bytes.
    ASSERT_TRUE(velvane::platform::is_valid_utf8(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
    ASSERT_NO_THROW(table());
    // The program's own loader must see the same table.
    EXPECT_FALSE(vlui::stringTable().isEmpty());
}

TEST(VluiStrings, TableIsStoredZlibCompressed) {
    const QResource resource(QStringLiteral(":/vl/LocalizedString.json"));
    ASSERT_TRUE(resource.isValid());
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::ZlibCompression);
    // size() is the stored, compressed size here. Requiring less than half of the full size shows
    // that the compression is worth having, not merely switched on.
    EXPECT_LT(resource.size(), resource.uncompressedSize() / 2);
}

TEST(VluiStrings, HeaderMembers) {
    EXPECT_EQ(table().at("version"), 1);
    EXPECT_EQ(table().at("defaultLocale"), "en");
    EXPECT_EQ(table().at("locales").get<std::vector<std::string>>(), locales);
}

// The ordered JSON type keeps the order of the file, so this test can compare positions. A plain
// JSON object would sort the keys and hide a wrong order.
TEST(VluiStrings, KeysInOrderEachWithEveryLocale) {
    const Table& strings = table().at("strings");
    std::vector<std::string> keys;
    for (const auto& [key, value] : strings.items()) keys.push_back(key);
    // Must be fatal: the loop below indexes both lists with the same counter.
    ASSERT_EQ(keys.size(), std::size(expected_keys));
    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(keys[i], expected_keys[i]) << "key at position " << i;

    for (const auto& [key, texts] : strings.items()) {
        ASSERT_TRUE(texts.is_object()) << key;
        std::vector<std::string> have;
        for (const auto& [locale, text] : texts.items()) have.push_back(locale);
        // One comparison catches a missing, an additional and a misplaced locale.
        EXPECT_EQ(have, locales) << "locales of " << key;
    }
}

// English is the reference for each key: the other locales must have the same placeholders and the
// same number of line breaks. English runs through the loop as well, so its own text also gets the
// checks for emptiness and control characters.
TEST(VluiStrings, EveryTextIsCleanAndKeepsPlaceholdersAndLineBreaks) {
    for (const auto& [key, texts] : table().at("strings").items()) {
        const std::string english = texts.value("en", "");
        std::string error;
        const auto english_placeholders = placeholders(key, english, error);
        EXPECT_TRUE(error.empty()) << key << " en: " << error;
        const auto english_breaks = std::count(english.begin(), english.end(), '\n');
        for (const auto& [locale, value] : texts.items()) {
            // Fatal, because the conversion to a string below would throw for another JSON type.
            ASSERT_TRUE(value.is_string()) << key << " " << locale;
            const std::string text = value.get<std::string>();
            EXPECT_FALSE(text.empty()) << key << " " << locale;
            // Looks at code points, not bytes: 0x80 to 0x9F are control characters as code points,
            // but as bytes they occur inside ordinary letters.
            for (const char32_t c : code_points(text)) {
                EXPECT_FALSE((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F))
                    << key << " " << locale << ": control character " << static_cast<int>(c);
            }
            // placeholders() only sets the error and does not clear it, so without this a problem
            // in one locale would be reported for the next ones too.
            error.clear();
            EXPECT_EQ(placeholders(key, text, error), english_placeholders) << key << " " << locale;
            EXPECT_TRUE(error.empty()) << key << " " << locale << ": " << error;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), english_breaks)
                << key << " " << locale << ": line breaks";
        }
    }
}

TEST(VluiStrings, EnglishTextsAndProductNames) {
    const Table& strings = table().at("strings");
    for (const auto& [key, text] : english_texts) EXPECT_EQ(strings.at(key).at("en"), text) << key;
    const std::map<std::string, std::string> names = {{"app_display_name", "Velcast"},
                                                      {"app_dst_name", "Velcast Dst"},
                                                      {"app_src_name", "Velcast Src"}};
    // These names stay the same in each locale.
    for (const auto& [key, name] : names)
        for (const auto& locale : locales)
            EXPECT_EQ(strings.at(key).at(locale), name) << key << " " << locale;
}

TEST(VluiStrings, ShownKeysAreTranslated) {
    const Table& strings = table().at("strings");
    // A set, because the same key may come from more than one of the three sources and must count
    // once.
    std::set<std::string> shown = {"src_subtitle"};
    for (const auto& [key, text] : english_texts) shown.insert(key);
    for (const char* key : shown_extra_keys) shown.insert(key);
    // Pins the number of different keys, so that a shorter list does not quietly check less.
    ASSERT_EQ(shown.size(), 136u);
    for (const std::string& key : shown) {
        const Table& texts = strings.at(key);
        for (const auto& locale : locales) {
            // English is skipped since it would be compared with itself.
            if (locale == "en" || allowed(key, locale)) continue;
            EXPECT_NE(texts.at(locale), texts.at("en")) << key << " " << locale << " is English";
        }
    }
}

TEST(VluiStrings, MergedTableMatchesItsSources) {
    // VL_SOURCE_DIR must be set in the environment of the test run.
    const std::string script =
        std::string(std::getenv("VL_SOURCE_DIR")) + "/ui/resources/strings/merge_strings.py";
    const auto result =
        velvane::testing::run_command({velvane::testing::debian_python3(), script, "--check"});
    EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
