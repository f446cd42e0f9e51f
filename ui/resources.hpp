#pragma once
// Interface resources: the embedded string table, colour table, version
// record and icons, and the composed texts built from them.
//
// Everything lives under the resource root ":/vl/", compiled into this
// library and registered before main runs. Tables are parsed on first use
// (thread-safe one-time initialisation; a failed load is retried by the next
// call) and kept until exit.
//
// Threads: every function runs on the interface thread. The language state
// (currentLanguage and the installed Qt translator) is not guarded.
//
// Texts that come from peers (device names, file names) pass through
// displayText before they are shown, so a name cannot hide or reorder the text
// around it.

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace vlui {

// Raw bytes of ":/vl/" + name + ".json". Throws std::runtime_error
// "Cannot open UI resources" when the resource cannot be opened.
QByteArray resourceBytes(const char* name);

// resourceBytes parsed as a JSON object; a file that does not parse (or is
// not an object) gives an empty object. Throws as resourceBytes.
QJsonObject loadResourceJson(const char* name);

// The whole string table ("LocalizedString"), cached.
const QJsonObject& stringTable();

// The table's "locales", in file order.
QStringList availableLocales();

// Text of key (UTF-8) in the current language, else English, else the key.
// An empty text in the table is returned as it stands.
QString localized(const char* key);

// localized, HTML-escaped, "\n" as "<br>", and "{0}" "{1}" "{2}" turned into
// "%1" "%2" "%3" for QString::arg.
QString localizedHtml(const char* key);

// The same conversion for any text (localizedHtml applies it to a table text).
QString htmlTemplate(const QString& text);

// Locale code used for lookups; empty until installLanguage first runs.
const QString& currentLanguage();

// setting: "system" or a locale code of the table. Sets currentLanguage, Qt's
// own catalogue ("qtbase_", else "qt_") for that locale, the texts of Qt's
// standard buttons (OK, Cancel, Yes, No, Close, Restore Defaults) from this
// table in every language (asked before Qt's catalogue), the default locale
// and the application's layout direction. Needs a QCoreApplication.
void installLanguage(const QString& setting);

// Name of the language in that language, for the language picker.
QString languageLabel(const QString& code);

// Colour "velvane_" + name of the colour table; invalid when absent.
QColor themeColor(const char* name);

// ":/vl/assets/icons/" + name + ".svg" rendered into a transparent 64 × 64
// pixmap and recoloured with color, keeping the glyph's coverage. Needs a
// QGuiApplication.
QIcon tintedIcon(const char* name, const QColor& color);

// The version record ("version_control") and its members.
const QJsonObject& versionRecord();
QString versionName();
int versionCode();  // 0 when absent
QString productName();

// A peer's text made safe to show: C0 and C1 controls, DEL, the line and
// paragraph separators and the bidi controls (U+200E, U+200F, U+061C,
// U+202A-U+202E, U+2066-U+2069) are removed.
QString displayText(const QString& text);

// "<span style='color:#rrggbb'>name</span>" in the role colour of the device.
QString deviceSpan(const QString& name, bool sender);

// localizedHtml(key) with %1 the device span and, where the text has them,
// %2 and %3 the escaped second and third texts, substituted in one pass;
// in a right-to-left language it starts with a right-to-left mark, so the
// whole message reads and aligns right to left whatever the name is.
QString deviceMessage(const char* key, const QString& name, bool sender, const QString& second = {},
                      const QString& third = {});

// The pairing prompt: "pairing_message" with the device span and the code in
// bold at 30 × scale pt in the colour pairing_code.
QString pairingMessage(const QString& name, bool sender, const QString& code, double scale);

// "cast_statistics_value" filled with the frame size (inside a left-to-right
// isolate), the frame rate with one decimal and the codec line.
QString statisticsText(unsigned width, unsigned height, double fps, const QString& codec);

// Short form of an identifier: its first four characters in upper case.
QString upperText(const QString& text);

}  // namespace vlui
