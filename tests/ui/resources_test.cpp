/*
 * Checks texts, colours, icons and language choice of the UI resources against fixed values and
 * against the raw string table. The installed language is state of the whole process, so the
 * fixture sets English before and after each of its tests, and a test that switches it affects
 * later lookups until then. Choosing a language from the system locale is tested in a child
 * process, where each case has its own environment.
 */
#include "ui/resources.hpp"

#include "tests/ui/qt_print.hpp"
#include "tests/support/harness.hpp"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Reads the table without any fallback: an absent key or locale ends in an empty string. Comparing
// with it therefore exposes a lookup that silently fell back to English.
QString table_text(const char* key, const char* locale) {
    return vlui::stringTable()
        .value(QStringLiteral("strings"))
        .toObject()
        .value(QString::fromUtf8(key))
        .toObject()
        .value(QString::fromUtf8(locale))
        .toString();
}

class VluiResources : public ::testing::Test {
protected:
    void SetUp() override { vlui::installLanguage(QStringLiteral("en")); }
    // Also resets after the test, so that tests outside this fixture do not inherit its language.
    void TearDown() override { vlui::installLanguage(QStringLiteral("en")); }
};

struct Lookup {
    const char* name;
    // A function rather than a value, so that it runs inside the loop; otherwise a case that
    // switches the language would do so while the array is still being built.
    std::function<QString()> actual;
    QString expected;
};

TEST_F(VluiResources, LookupsAndComposedTexts) {
    const QString sep = QStringLiteral("\n");
    // Some rules in the cases below: the pairing code is 30pt times the scale, so 1.2 gives 36pt
    // and 0.8 gives 24pt. Frame rates are rounded to one decimal, 29.97 to 30.0 and 59.94 to 59.9.
    // The picture size is wrapped in directional isolates, so that text running right to left
    // cannot reorder it. Upper text keeps four characters at most.
    const Lookup cases[] = {
        {"missing key gives the key", [] { return vlui::localized("no_such_key"); },
         QStringLiteral("no_such_key")},
        {"table text", [] { return vlui::localized("tab_settings"); }, QStringLiteral("Settings")},
        {"missing locale falls back to English",
         [] {
             // A locale the table does not have; the loop returns to English after the case.
             vlui::installLanguage(QStringLiteral("xx"));
             return vlui::localized("tab_devices");
         },
         QStringLiteral("Devices")},
        {"html escapes and breaks",
         [] { return vlui::htmlTemplate(QStringLiteral("a<b & c\nd {0} {1} {2}")); },
         QStringLiteral("a&lt;b &amp; c<br>d %1 %2 %3")},
        {"html of a table text", [] { return vlui::localizedHtml("device_identity"); },
         QStringLiteral("%1<br>Device ID: %2")},
        {"device message keeps %1 inside a name",
         [] { return vlui::deviceMessage("status_connected", QStringLiteral("TV %1 %2"), false); },
         QStringLiteral("Connected to <span style='color:#246bfd'>TV %1 %2</span>")},
        {"device message with three texts",
         [] {
             // The %1 inside the address must survive, so a text already inserted may not be
             // searched for placeholders again. The markup in the last text is escaped.
             return vlui::deviceMessage("discovered_device", QStringLiteral("Desk"), true,
                                        QStringLiteral("10.0.0.5 %1"), QStringLiteral("<9>"));
         },
         QStringLiteral("<span style='color:#168443'>Desk</span><br>10.0.0.5 %1 · &lt;9&gt;")},
        {"device span escapes", [] { return vlui::deviceSpan(QStringLiteral("<b>&"), false); },
         QStringLiteral("<span style='color:#246bfd'>&lt;b&gt;&amp;</span>")},
        {"control and bidi characters removed",
         [] {
             // Each gap between two letters holds a control, bidi or line separating character,
             // with CR and LF together between H and I, so exactly the ten letters remain.
             return vlui::displayText(QString::fromUtf16(
                 u"A\u202EB\u0007C\u2066D\u0085E\u200FF\u2028G\u061CH\r\nI\u007FJ"));
         },
         QStringLiteral("ABCDEFGHIJ")},
        {"device span cleans names",
         [] { return vlui::deviceSpan(QString::fromUtf16(u"ab\u202Ecd"), true); },
         QStringLiteral("<span style='color:#168443'>abcd</span>")},
        {"pairing code at scale 1.2",
         [] {
             return vlui::pairingMessage(QStringLiteral("Phone %1"), true, QStringLiteral("1234"),
                                         1.2);
         },
         QStringLiteral("Device: <span style='color:#168443'>Phone %1</span><br><br><b "
                        "style='font-size:36pt;color:#168443'>1234</b><br><br>Compare this code "
                        "on BOTH devices. Confirm only if the codes match. Both devices must "
                        "confirm within two minutes.")},
        {"pairing code at scale 0.8",
         [] {
             const QString m =
                 vlui::pairingMessage(QStringLiteral("x"), false, QStringLiteral("0001"), 0.8);
             // On a mismatch the whole message is returned, so the failure shows the actual text.
             return m.contains(QStringLiteral("<b style='font-size:24pt;color:#168443'>0001</b>"))
                        ? QStringLiteral("24pt")
                        : m;
         },
         QStringLiteral("24pt")},
        {"statistics",
         [] { return vlui::statisticsText(1920, 1080, 29.97, QStringLiteral("H.264")); },
         QString::fromUtf16(u"\u20661920 \u00D7 1080\u2069\n30.0 fps\nH.264")},
        {"statistics rounds down too",
         [] { return vlui::statisticsText(1280, 720, 59.94, QStringLiteral("HEVC")); },
         QString::fromUtf16(u"\u20661280 \u00D7 720\u2069\n59.9 fps\nHEVC")},
        {"upper text cut", [] { return vlui::upperText(QStringLiteral("abcdef12")); },
         QStringLiteral("ABCD")},
        {"upper text short", [] { return vlui::upperText(QStringLiteral("ab")); },
         QStringLiteral("AB")},
        {"version name", [] { return vlui::versionName(); }, QStringLiteral("0.6.0")},
        {"version code", [] { return QString::number(vlui::versionCode()); }, QStringLiteral("1")},
        {"product name", [] { return vlui::productName(); }, QStringLiteral("Velvane")},
    };
    for (const Lookup& c : cases) {
        EXPECT_EQ(c.actual(), c.expected) << c.name;
        // Runs even when the check fails, as EXPECT does not leave the loop.
        vlui::installLanguage(QStringLiteral("en"));
    }
}

TEST(VluiResourceFiles, MissingAndDamagedFiles) {
    try {
        vlui::loadResourceJson("no_such_table");
        // A file that cannot be opened throws, unlike one that opens with bad content; a caller
        // can tell the two apart.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open UI resources");
    }
    // A file that opens but does not parse, or is no object, gives an empty object.
    EXPECT_TRUE(vlui::loadResourceJson("broken_table").isEmpty());
    EXPECT_TRUE(vlui::loadResourceJson("not_an_object").isEmpty());
    EXPECT_FALSE(vlui::loadResourceJson("colors").isEmpty());
    // Fixes the number of entries, so adding or removing a colour means changing this line too.
    EXPECT_EQ(vlui::loadResourceJson("colors").size(), 27);
}

TEST_F(VluiResources, ThemeColors) {
    // An unknown name gives an invalid colour rather than black, so a caller can notice it.
    EXPECT_FALSE(vlui::themeColor("no_such_colour").isValid());
    const QColor selected = vlui::themeColor("list_item_selected");
    EXPECT_EQ(selected.alpha(), 0x33);
    // rgb() fills the top byte with full opacity; the mask drops it, as the alpha is checked
    // separately.
    EXPECT_EQ(selected.rgb() & 0xFFFFFF, 0x246BFDu);
    // The comparison includes the alpha, so this entry has to be fully opaque.
    EXPECT_EQ(vlui::themeColor("dst_device"), QColor(0x24, 0x6B, 0xFD));
    EXPECT_EQ(vlui::themeColor("controls_scrim").alpha(), 0x66);
}

TEST_F(VluiResources, TintedFolderIsWhiteOnTransparent) {
    // ARGB32 stores colours not multiplied by alpha, so a half transparent white pixel still reads
    // as white.
    const QImage image = vlui::tintedIcon("ic_folder", Qt::white)
                             .pixmap(64, 64)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(64, 64));
    int covered = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) == 0) continue;
            ++covered;
            // Fainter edge pixels are left out, because converting from a premultiplied format
            // loses colour precision at low alpha.
            if (qAlpha(p) >= 128) {
                EXPECT_GE(qRed(p), 250) << x << "," << y;
                EXPECT_GE(qGreen(p), 250) << x << "," << y;
                EXPECT_GE(qBlue(p), 250) << x << "," << y;
            }
        }
    }
    // Without this an empty image would pass, since the colour checks only look at covered pixels.
    EXPECT_GT(covered, 200);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(32, 32)), 0) << "the folder is drawn as an outline";
}

TEST_F(VluiResources, LanguageLabels) {
    const std::pair<const char*, const char16_t*> labels[] = {
        {"en", u"English"},
        {"zh-Hans", u"简体中文"},
        {"zh-Hant", u"繁體中文"},
        {"ar", u"العربية"},
        {"es-ES", u"Español · España"},
        {"es-MX", u"Español · México"},
        {"pt-BR", u"Português · Brasil"},
        {"pt-PT", u"Português · Portugal"},
        {"fr", u"Français"},
        {"de", u"Deutsch"},
        {"ja", u"日本語"},
        {"ko", u"한국어"},
        {"ru", u"Русский"},
        {"id", u"Indonesia"},
        {"vi", u"Tiếng Việt"},
        {"th", u"ไทย"},
        {"hi", u"हिन्दी"},
        {"ms", u"Melayu"},
        {"it", u"Italiano"},
        {"tr", u"Türkçe"},
        {"pl", u"Polski"},
        {"nl", u"Nederlands"},
        {"sv", u"Svenska"},
    };
    // The 23 labels must match the number of available locales, so a locale added without a label
    // here fails the test.
    ASSERT_EQ(std::size(labels), static_cast<std::size_t>(vlui::availableLocales().size()));
    for (const auto& [code, label] : labels)
        EXPECT_EQ(vlui::languageLabel(QString::fromUtf8(code)), QString::fromUtf16(label)) << code;
    // Outside the table the rule runs through QLocale.
    EXPECT_EQ(vlui::languageLabel(QStringLiteral("da")), QStringLiteral("Dansk"));
    // Only the start and the end are fixed, because the text in between comes from QLocale's own
    // data.
    const QString canadian = vlui::languageLabel(QStringLiteral("fr-CA"));
    EXPECT_TRUE(canadian.startsWith(QString::fromUtf16(u"Français"))) << canadian;
    EXPECT_TRUE(canadian.endsWith(QString::fromUtf16(u" · Canada"))) << canadian;
}

TEST_F(VluiResources, ArabicIsRightToLeft) {
    vlui::installLanguage(QStringLiteral("ar"));
    EXPECT_EQ(vlui::currentLanguage(), QStringLiteral("ar"));
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    for (const char* key : {"tab_settings", "tab_devices", "pairing_title", "connecting"})
        EXPECT_EQ(vlui::localized(key), table_text(key, "ar")) << key;
    // Guards against an Arabic entry that merely repeats the English text, which the comparison
    // with the table would accept.
    EXPECT_NE(vlui::localized("tab_settings"), QStringLiteral("Settings"));
    vlui::installLanguage(QStringLiteral("en"));
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
}

TEST_F(VluiResources, GermanLoadsQtCatalogue) {
    vlui::installLanguage(QStringLiteral("de"));
    // Created after the switch, because the standard button gets its text from Qt's catalogue when
    // it is made.
    QDialogButtonBox box(QDialogButtonBox::Cancel);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
    vlui::installLanguage(QStringLiteral("de"));  // replaces the translator, no second one
    QDialogButtonBox again(QDialogButtonBox::Cancel);
    EXPECT_EQ(again.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
    // English must also drop the German translator, or new boxes would still say "Abbrechen".
    vlui::installLanguage(QStringLiteral("en"));
    QDialogButtonBox english(QDialogButtonBox::Cancel);
    EXPECT_EQ(english.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
}

struct SystemCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
};

// Starts the probe anew for each case, since the system locale comes from the environment a
// process starts with.
TEST(VluiSystemLanguage, FollowsTheSystemLocale) {
    // Names every locale variable and leaves unused ones blank, so that no case depends on values
    // from the machine running the test.
    auto env = [](std::string language, std::string all, std::string lang) {
        return std::map<std::string, std::string>{{"LANGUAGE", language},
                                                  {"LC_ALL", all},
                                                  {"LC_MESSAGES", ""},
                                                  {"LANG", lang},
                                                  {"QT_QPA_PLATFORM", "offscreen"}};
    };
    // A listed language with an exact match wins over a guess at a region: pt_AO:pt_BR gives
    // pt-BR, and es_US:de gives German rather than one of the two Spanish variants. Canadian
    // French falls back to the plain French entry. Hebrew has no texts, so English is used, yet
    // the direction still follows the system.
    const SystemCase cases[] = {
        {"pt-AO then pt-BR", env("pt_AO:pt_BR", "", "pt_AO.UTF-8"), "language=pt-BR direction=ltr"},
        {"Taiwan", env("", "zh_TW.UTF-8", ""), "language=zh-Hant direction=ltr"},
        {"mainland China", env("", "zh_CN.UTF-8", ""), "language=zh-Hans direction=ltr"},
        {"Canadian French", env("", "fr_CA.UTF-8", ""), "language=fr direction=ltr"},
        {"es-US then de", env("es_US:de", "", "es_US.UTF-8"), "language=de direction=ltr"},
        {"only Hebrew", env("", "he_IL.UTF-8", ""), "language=en direction=rtl text=Settings"},
    };
    for (const SystemCase& c : cases) {
        velvane::testing::Process probe({{VLUI_LANGUAGE_PROBE}, c.env, std::nullopt, c.name});
        // No value means that the probe had not ended within 30 seconds.
        const auto status = probe.wait_for_exit(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, 0) << c.name;
        bool seen = false;
        // Looks for the expected text as part of a line, so cases may leave out the text field and
        // other output does not matter.
        for (const std::string& line : probe.lines())
            if (line.find(c.expected) != std::string::npos) seen = true;
        EXPECT_TRUE(seen) << c.name << ": " << probe.output();
    }
}

}  // namespace
