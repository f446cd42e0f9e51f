/*
 * Loads the embedded JSON tables on first use, keeps them in function-local statics, and turns
 * their entries into the texts, colours and icons the interface shows. A text goes from
 * stringTable through localized, which picks the language by current_language, and for rich text
 * on through htmlTemplate, which prepares the placeholders for QString::arg. The HTML message
 * builders insert peer texts after displayText has stripped them and HTML escaping has run.
 * installLanguage alone writes current_language and the two translator pointers. The strings
 * handed out are copies, so texts already on screen must be built again after a language change.
 */
#include "ui/resources.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSvgRenderer>
#include <QTranslator>

#include <stdexcept>

// The resources sit in an object file of a static library; referencing the
// registration function here keeps the linker from dropping them, and
// registers them before main.
static void register_ui_resources() { Q_INIT_RESOURCE(velvane_ui); }
// Q_INIT_RESOURCE and Q_CLEANUP_RESOURCE do not work inside a namespace, so both wrappers stay at
// global scope.
static void unregister_ui_resources() { Q_CLEANUP_RESOURCE(velvane_ui); }

namespace {

// Ties the resources to static storage: registered when the constructor runs, released by the
// destructor at exit.
struct ResourceRegistration {
    ResourceRegistration() { register_ui_resources(); }
    ~ResourceRegistration() { unregister_ui_resources(); }
};
const ResourceRegistration registration;

// Language state, interface thread only.
QString current_language;
// Both translators are children of the application object, which deletes them with itself.
// QPointer then turns null, so a later installLanguage does not touch a dead object.
QPointer<QTranslator> installed_translator;

// The texts of Qt's standard buttons (message boxes, button boxes, input
// dialogs) from the program's own table, so they follow the chosen language
// also where the system has no Qt catalogue for it. Installed after Qt's
// catalogue, so it is asked first.
class StandardButtonTexts final : public QTranslator {
public:
    using QTranslator::QTranslator;
    // No catalogue file is ever loaded into this object, so the base class would call it empty,
    // and installTranslator reports an empty translator as not installed.
    bool isEmpty() const override { return false; }
    // A null string tells Qt to ask the next translator, so contexts and sources not handled here
    // still reach Qt's own catalogue. The lookup goes through localized at call time, so one
    // object serves every language.
    QString translate(const char* context, const char* source, const char* disambiguation,
                      int n) const override {
        (void)disambiguation;
        (void)n;
        if (!context || !source) return {};
        const QLatin1StringView where(context);
        if (where != QLatin1StringView("QPlatformTheme") &&
            where != QLatin1StringView("QGnomeTheme"))
            return {};
        // Qt marks some with an accelerator ("&Yes"); the table has none.
        QString text = QString::fromLatin1(source);
        text.remove(QLatin1Char('&'));
        const char* key = nullptr;
        if (text == QLatin1StringView("OK")) key = "storage_ok";
        else if (text == QLatin1StringView("Cancel")) key = "storage_cancel";
        else if (text == QLatin1StringView("Yes")) key = "button_yes";
        else if (text == QLatin1StringView("No")) key = "button_no";
        else if (text == QLatin1StringView("Close")) key = "button_close";
        else if (text == QLatin1StringView("Restore Defaults")) key = "button_restore_defaults";
        return key ? vlui::localized(key) : QString();
    }
};
QPointer<QTranslator> button_translator;

// HexRgb leaves out the alpha channel and gives the "#rrggbb" form that the style attributes need.
QString html_color(const char* name) { return vlui::themeColor(name).name(QColor::HexRgb); }

// Replaces one occurrence only and returns the text unchanged when the placeholder is absent, so a
// translation may omit one.
QString replace_first(QString text, QLatin1StringView what, const QString& with) {
    const qsizetype at = text.indexOf(what);
    if (at >= 0) text.replace(at, what.size(), with);
    return text;
}

// Tests single UTF-16 units. Surrogates (U+D800 to U+DFFF) lie outside all these ranges, so
// characters written as pairs, such as emoji, survive whole. Tab and line feed are below U+0020
// and count as hidden; the space itself does not.
bool is_hidden_character(char16_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0x2028:
        case 0x2029:
        case 0x200E:
        case 0x200F:
        case 0x061C:
            return true;
        default:
            break;
    }
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

namespace vlui {

QByteArray resourceBytes(const char* name) {
    QFile file(QStringLiteral(":/vl/") + QString::fromUtf8(name) + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("Cannot open UI resources");
    return file.readAll();
}

QJsonObject loadResourceJson(const char* name) {
    // A damaged table must not stop the program: texts fall back to keys.
    return QJsonDocument::fromJson(resourceBytes(name)).object();
}

const QJsonObject& stringTable() {
    static const QJsonObject table = loadResourceJson("LocalizedString");
    return table;
}

QStringList availableLocales() {
    // When "locales" is missing or is not an array, toArray gives an empty array and the list
    // stays empty.
    QStringList locales;
    for (const QJsonValue& value : stringTable().value(QLatin1StringView("locales")).toArray())
        locales.append(value.toString());
    return locales;
}

QString localized(const char* key) {
    static const QJsonObject strings = stringTable().value(QLatin1StringView("strings")).toObject();
    const QString name = QString::fromUtf8(key);
    const QJsonObject texts = strings.value(name).toObject();
    // isString separates a missing entry from an empty one: only a missing or non-text entry moves
    // on to English and then to the key, so a gap in the table shows up as the key's name.
    const QJsonValue text = texts.value(current_language);
    if (text.isString()) return text.toString();
    const QJsonValue english = texts.value(QLatin1StringView("en"));
    if (english.isString()) return english.toString();
    return name;
}

QString localizedHtml(const char* key) { return htmlTemplate(localized(key)); }

QString htmlTemplate(const QString& text) {
    // Escaping comes first; done later, it would turn the inserted "<br>" into visible text.
    // Braces are not affected by it, so the placeholders are still found. For example, "A &
    // {0}\nB" becomes "A &amp; %1<br>B".
    QString html = text.toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QLatin1StringView("<br>"));
    html.replace(QLatin1StringView("{0}"), QLatin1StringView("%1"));
    html.replace(QLatin1StringView("{1}"), QLatin1StringView("%2"));
    html.replace(QLatin1StringView("{2}"), QLatin1StringView("%3"));
    return html;
}

// Returns a reference to the live state: a caller that keeps it sees the value change at the next
// installLanguage and must copy it to remember the old one.
const QString& currentLanguage() { return current_language; }

void installLanguage(const QString& setting) {
    const bool system = setting == QLatin1StringView("system");
    const QLocale locale = system ? QLocale::system() : QLocale(setting);

    // An explicit setting is taken without checking it against the table; localized then falls
    // back to English for a code without texts. It is set before the translators are installed
    // because StandardButtonTexts looks its texts up by it.
    current_language = setting;
    if (system) {
        current_language = QStringLiteral("en");
        const QStringList available = availableLocales();
        // Tags come in the user's order of preference, and the first that matches wins; "en" stays
        // if none does. Each tag is tried whole, then as Chinese, then by its language part:
        // "fr-CA" becomes "fr" if the table lists that.
        for (const QString& tag : locale.uiLanguages()) {
            if (available.contains(tag)) {
                current_language = tag;
                break;
            }
            // Chinese is decided by script, not by the bare language: a tag such as "zh-TW" that
            // the table does not list gives "zh-Hant" when the locale's script is Traditional Han,
            // otherwise "zh-Hans".
            if (tag.startsWith(QLatin1StringView("zh"))) {
                current_language = locale.script() == QLocale::TraditionalHanScript
                                       ? QStringLiteral("zh-Hant")
                                       : QStringLiteral("zh-Hans");
                break;
            }
            const QString language = tag.section(QLatin1Char('-'), 0, 0);
            if (available.contains(language)) {
                current_language = language;
                break;
            }
        }
    }

    // The old catalogue goes first, so catalogues do not pile up over repeated language changes.
    // Deleting it clears the QPointer, which stays null if no new catalogue loads below.
    if (installed_translator) {
        QCoreApplication::removeTranslator(installed_translator);
        delete installed_translator;
    }
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QString directory = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), directory) ||
        translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"), directory)) {
        QCoreApplication::installTranslator(translator);
        installed_translator = translator;
    } else {
        delete translator;
    }

    if (!button_translator) {
        button_translator = new StandardButtonTexts(QCoreApplication::instance());
    } else {
        // Removed and installed again on each call: Qt asks the most recently installed translator
        // first, and the new catalogue has just been put in front of this one.
        QCoreApplication::removeTranslator(button_translator);
    }
    QCoreApplication::installTranslator(button_translator);

    // These follow the Qt locale built from the setting, not the table code found above. The
    // default locale applies to QLocale objects constructed without arguments from now on.
    QLocale::setDefault(locale);
    QGuiApplication::setLayoutDirection(locale.textDirection());
}

QString languageLabel(const QString& code) {
    // The native name with its first letter in upper case, and for a code with
    // a territory " · " and the native territory. Qt's own names for several of
    // these differ from that form, so the table is written out once.
    static const QHash<QString, QString> labels = {
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("zh-Hans"), QStringLiteral("简体中文")},
        {QStringLiteral("zh-Hant"), QStringLiteral("繁體中文")},
        {QStringLiteral("ar"), QStringLiteral("العربية")},
        {QStringLiteral("es-ES"), QStringLiteral("Español · España")},
        {QStringLiteral("es-MX"), QStringLiteral("Español · México")},
        {QStringLiteral("pt-BR"), QStringLiteral("Português · Brasil")},
        {QStringLiteral("pt-PT"), QStringLiteral("Português · Portugal")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("id"), QStringLiteral("Indonesia")},
        {QStringLiteral("vi"), QStringLiteral("Tiếng Việt")},
        {QStringLiteral("th"), QStringLiteral("ไทย")},
        {QStringLiteral("hi"), QStringLiteral("हिन्दी")},
        {QStringLiteral("ms"), QStringLiteral("Melayu")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("tr"), QStringLiteral("Türkçe")},
        {QStringLiteral("pl"), QStringLiteral("Polski")},
        {QStringLiteral("nl"), QStringLiteral("Nederlands")},
        {QStringLiteral("sv"), QStringLiteral("Svenska")},
    };
    const auto found = labels.constFind(code);
    if (found != labels.constEnd()) return *found;

    const QLocale locale(code);
    QString label = locale.nativeLanguageName();
    // Qt returns an empty name for a code it does not know, and indexing an empty string is not
    // allowed. Native names may start in lower case: "suomi" becomes "Suomi".
    if (!label.isEmpty()) label[0] = label[0].toUpper();
    if (code.contains(QLatin1Char('-')))
        label += QStringLiteral(" \u00B7 ") + locale.nativeTerritoryName();
    return label;
}

QColor themeColor(const char* name) {
    static const QJsonObject colors = loadResourceJson("colors");
    return QColor(colors.value(QStringLiteral("velvane_") + QString::fromUtf8(name)).toString());
}

QIcon tintedIcon(const char* name, const QColor& color) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/vl/assets/icons/") + QString::fromUtf8(name) +
                          QStringLiteral(".svg"));
    QPainter painter(&pixmap);
    renderer.render(&painter);
    // SourceIn keeps the alpha already drawn and replaces only the colour: a pixel half covered by
    // the glyph becomes the tint at half opacity. If the SVG cannot be loaded, nothing was drawn
    // and the pixmap stays transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    // The painter must let go of the pixmap before the icon takes it.
    painter.end();
    return QIcon(pixmap);
}

const QJsonObject& versionRecord() {
    static const QJsonObject record = loadResourceJson("version_control");
    return record;
}

QString versionName() { return versionRecord().value(QLatin1StringView("ver_name")).toString(); }

// A member that is not a whole number, a quoted one included, also reads as 0.
int versionCode() { return versionRecord().value(QLatin1StringView("ver_code")).toInt(0); }

QString productName() { return versionRecord().value(QLatin1StringView("copyright")).toString(); }

QString displayText(const QString& text) {
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        if (!is_hidden_character(c.unicode())) clean.append(c);
    }
    return clean;
}

QString deviceSpan(const QString& name, bool sender) {
    // Colour and name go in with one arg call, so a "%1" in the name stays as typed. Stripping
    // runs before escaping, on the characters the peer sent.
    return QStringLiteral("<span style='color:%1'>%2</span>")
        .arg(html_color(sender ? "src_device" : "dst_device"), displayText(name).toHtmlEscaped());
}

namespace {
// The second and third texts are ids, addresses and codes, which read left
// to right: in a right-to-left layout a left-to-right mark in front keeps a
// short id such as "3BA5" from being split around the Arabic label.
QString leftToRightText(const QString& text) {
    // The mark is added after displayText, which would otherwise remove it.
    const QString escaped = displayText(text).toHtmlEscaped();
    return QGuiApplication::isRightToLeft() ? QChar(0x200e) + escaped : escaped;
}
}  // namespace

QString deviceMessage(const char* key, const QString& name, bool sender, const QString& second,
                      const QString& third) {
    QString html = localizedHtml(key);
    // The message starts with a name, which is often in Latin letters: a
    // right-to-left mark in front makes the paragraph right to left, so it
    // is aligned and ordered like the plain lines around it.
    if (QGuiApplication::isRightToLeft()) html.prepend(QChar(0x200f));
    const QString span = deviceSpan(name, sender);
    // Multi-argument arg substitutes in one pass: "%1" inside a name stays.
    if (html.contains(QLatin1StringView("%3")))
        return html.arg(span, leftToRightText(second), leftToRightText(third));
    // The argument count follows the highest placeholder in the text, because QString::arg warns
    // about surplus arguments. The test reads the text before substitution, so a "%2" in a name
    // cannot influence it.
    if (html.contains(QLatin1StringView("%2"))) return html.arg(span, leftToRightText(second));
    return html.arg(span);
}

QString pairingMessage(const QString& name, bool sender, const QString& code, double scale) {
    // QString::number writes a decimal point whatever the locale, as the style needs, and the
    // shortest form adds no digits: scale 1.0 gives "30pt", 1.25 gives "37.5pt".
    const QString block = QStringLiteral("<b style='font-size:%1pt;color:%2'>%3</b>")
                              .arg(QString::number(scale * 30, 'g', QLocale::FloatingPointShortest),
                                   html_color("pairing_code"), displayText(code).toHtmlEscaped());
    return localizedHtml("pairing_message").arg(deviceSpan(name, sender), block);
}

QString statisticsText(unsigned width, unsigned height, double fps, const QString& codec) {
    QString text = localized("cast_statistics_value");
    // The isolate opens before the width and closes after the height, so the size keeps its order
    // in right-to-left text. The table text must therefore place {0} before {1}.
    text = replace_first(text, QLatin1StringView("{0}"),
                         QStringLiteral("\u2066") + QString::number(width));
    text = replace_first(text, QLatin1StringView("{1}"),
                         QString::number(height) + QStringLiteral("\u2069"));
    // One decimal, rounded: 29.97 reads "30.0" and 59.94 reads "59.9".
    text = replace_first(text, QLatin1StringView("{2}"), QString::number(fps, 'f', 1));
    // The codec goes in last, so braces inside it are not taken for a placeholder.
    text = replace_first(text, QLatin1StringView("{3}"), codec);
    return text;
}

// "3f9ab2" gives "3F9A"; a shorter identifier is used whole.
QString upperText(const QString& text) { return text.left(4).toUpper(); }

}  // namespace vlui
