/*
 * Keeps interface settings in one QSettings object and turns stored values into typed ones. Store
 * calls that take a key stop at an empty one and pass the rest through storedKey, so reads, writes
 * and removals agree on the spelling. The typed readers call value() without a default, so a
 * missing key yields an invalid QVariant that matches no accepted type and leads to the caller's
 * fallback. They branch on the type found, since text parsed from the file and values set in this
 * process can arrive as different types.
 */
#include "ui/ui_settings.hpp"

#include "ui/settings_keys.hpp"

#include <QStandardPaths>

#include <cmath>
#include <limits>

namespace vlui {

struct UiSettings::Impl {
    explicit Impl(const QString& path) : settings(path, QSettings::IniFormat) {}
    QSettings settings;
};

UiSettings::UiSettings(const QString& dataDirectory)
    : impl_(std::make_unique<Impl>(dataDirectory + QStringLiteral("/ui.ini"))) {}

// Defined here because deleting impl_ needs the complete Impl, which the header only declares.
UiSettings::~UiSettings() = default;

QVariant UiSettings::value(const QString& key, const QVariant& fallback) const {
    if (key.isEmpty()) return fallback;
    return impl_->settings.value(storedKey(key), fallback);
}

void UiSettings::setValue(const QString& key, const QVariant& value) {
    if (key.isEmpty()) return;
    impl_->settings.setValue(storedKey(key), value);
}

bool UiSettings::contains(const QString& key) const {
    if (key.isEmpty()) return false;
    return impl_->settings.contains(storedKey(key));
}

void UiSettings::remove(const QString& key) {
    // QSettings::remove("") would clear the whole file.
    if (key.isEmpty()) return;
    impl_->settings.remove(storedKey(key));
}

void UiSettings::sync() { impl_->settings.sync(); }

QSettings::Status UiSettings::status() const { return impl_->settings.status(); }

QString UiSettings::fileName() const { return impl_->settings.fileName(); }

// Keys used on this reference skip storedKey and the empty-key checks, so the caller must apply
// both.
QSettings& UiSettings::qsettings() { return impl_->settings; }

QString storedKey(const QString& key) {
    static const QString logical = QStringLiteral("general");
    // Matches the whole first segment only: "general/scale" becomes "General/scale", while
    // "generals/x" stays as it is. A key already mapped passes through unchanged.
    if (key == logical || key.startsWith(QStringLiteral("general/")))
        return QStringLiteral("General") + key.mid(logical.size());
    return key;
}

QString encodePeerId(const QString& id) {
    static const char hex[] = "0123456789ABCDEF";
    QString encoded;
    const QByteArray bytes = id.toUtf8();
    encoded.reserve(bytes.size());
    for (const char byte : bytes) {
        // char may be signed; without the cast a byte such as 0xC3 could be negative and index
        // outside hex.
        const auto c = static_cast<unsigned char>(byte);
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                           (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        if (plain) {
            encoded.append(QLatin1Char(static_cast<char>(c)));
        } else {
            // Each byte is escaped by itself: "/" (0x2F) gives "%2F" and "é" gives "%C3%A9". Since
            // "%" becomes "%25", the ids "/" and "%2F" keep different keys.
            encoded.append(QLatin1Char('%'));
            encoded.append(QLatin1Char(hex[c >> 4]));
            encoded.append(QLatin1Char(hex[c & 0x0F]));
        }
    }
    return encoded;
}

QString peerNameKey(const QString& id) {
    // The bare prefix would name the group shared by all peers, so removing it would drop every
    // entry there. The store ignores the empty key returned instead.
    if (id.isEmpty()) return {};
    return QLatin1StringView(settings::peersPrefix) + encodePeerId(id);
}

QString peerAddressGroup(const QString& id) {
    if (id.isEmpty()) return {};
    return QLatin1StringView(settings::addressPrefix) + encodePeerId(id);
}

namespace {

bool is_integer_type(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return true;
        default:
            return false;
    }
}

bool is_number_type(const QVariant& v) {
    return is_integer_type(v) || v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

}  // namespace

bool readBool(const UiSettings& settings, const QString& key, bool fallback) {
    const QVariant v = settings.value(key);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (is_integer_type(v)) {
        const qlonglong n = v.toLongLong();
        // Other integers are not taken as true: a stored 2 gives fallback.
        return n == 0 || n == 1 ? n == 1 : fallback;
    }
    if (v.typeId() != QMetaType::QString) return fallback;
    const QString text = v.toString().toLower();
    if (text == QLatin1StringView("true") || text == QLatin1StringView("1")) return true;
    if (text == QLatin1StringView("false") || text == QLatin1StringView("0")) return false;
    return fallback;
}

unsigned readUInt(const UiSettings& settings, const QString& key, unsigned fallback) {
    constexpr qulonglong limit = std::numeric_limits<std::uint32_t>::max();
    const QVariant v = settings.value(key);
    if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::UInt) {
        const qulonglong n = v.toULongLong();
        return n <= limit ? static_cast<unsigned>(n) : fallback;
    }
    if (is_integer_type(v)) {
        const qlonglong n = v.toLongLong();
        return n >= 0 && static_cast<qulonglong>(n) <= limit ? static_cast<unsigned>(n) : fallback;
    }
    if (v.typeId() != QMetaType::QString) return fallback;
    const QString text = v.toString();
    // 4294967295 has ten digits, so longer text is refused, even when padded with zeros. Ten
    // digits cannot overflow 64 bits, which leaves the range check below reliable.
    if (text.isEmpty() || text.size() > 10) return fallback;
    for (const QChar c : text) {
        // toULongLong would accept a sign or surrounding spaces, as in "+5"; this loop refuses
        // them.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return fallback;
    }
    const qulonglong n = text.toULongLong();
    return n <= limit ? static_cast<unsigned>(n) : fallback;
}

double readReal(const UiSettings& settings, const QString& key, double fallback) {
    const QVariant v = settings.value(key);
    double n = 0;
    if (is_number_type(v)) {
        n = v.toDouble();
    } else if (v.typeId() == QMetaType::QString) {
        bool ok = false;
        n = v.toString().toDouble(&ok);
        if (!ok) return fallback;
    } else {
        return fallback;
    }
    return std::isfinite(n) ? n : fallback;
}

QString readText(const UiSettings& settings, const QString& key, const QString& fallback) {
    const QVariant v = settings.value(key);
    if (v.typeId() == QMetaType::QString) return v.toString();
    // A value written by this process keeps its type until the file is read
    // again; numbers and booleans have a text form.
    if (is_number_type(v) || v.typeId() == QMetaType::Bool) return v.toString();
    return fallback;
}

QByteArray readBytes(const UiSettings& settings, const QString& key, const QByteArray& fallback) {
    const QVariant v = settings.value(key);
    // Plain text is not converted to bytes; it gives fallback.
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : fallback;
}

QColor readColor(const UiSettings& settings, const QString& key, const QColor& fallback) {
    const QVariant v = settings.value(key);
    if (v.typeId() == QMetaType::QColor) {
        const QColor color = v.value<QColor>();
        return color.isValid() ? color : fallback;
    }
    if (v.typeId() != QMetaType::QString) return fallback;
    const QColor color = QColor::fromString(v.toString());
    return color.isValid() ? color : fallback;
}

double uiScale(const UiSettings& settings) {
    const double scale =
        readReal(settings, QLatin1StringView(settings::generalScale), settings::defaultScale);
    // An out-of-range scale is not clamped: 3.0 gives 1.0, not 2.0. An unreadable one has already
    // become defaultScale.
    return scale >= settings::minimumScale && scale <= settings::maximumScale ? scale : 1.0;
}

// Qt returns an empty string when it cannot determine the location, and the directory may not
// exist yet.
QString defaultReceiveDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

}  // namespace vlui
