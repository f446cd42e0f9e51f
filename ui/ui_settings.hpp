#pragma once
// UiSettings: the interface's settings store over "ui.ini" in the data
// directory, and the typed readers every part of the interface uses.
//
// Callers use the logical keys of settings_keys.hpp. Qt writes a group named
// "General" (in any case) as the INI section "[%General]" and reads it back as
// "General/..."; keys are case-sensitive on this platform, so the store maps a
// first segment "general" to "General" on every call. Without that, language
// and scale would be lost at every restart.
//
// Peer ids are chosen by peers and go into keys only through peerNameKey and
// peerAddressGroup, which percent-encode everything outside [0-9A-Za-z_-], so
// an id such as "/" cannot address the group itself or nest keys.
//
// Typed readers return the caller's default when a stored value does not
// convert, so a hand-edited file falls back to what the user had.
//
// Threads: interface thread only (one object, owned by the main window).
// Errors: none thrown; status() reports the file's access or format error.

#include <QByteArray>
#include <QColor>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace vlui {

class UiSettings {
public:
    // Opens dataDirectory + "/ui.ini". A missing file is an empty store.
    explicit UiSettings(const QString& dataDirectory);
    ~UiSettings();  // writes pending changes
    UiSettings(const UiSettings&) = delete;
    UiSettings& operator=(const UiSettings&) = delete;

    // An empty key addresses nothing: value gives the default, contains gives
    // false, and setValue and remove do nothing.
    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    void setValue(const QString& key, const QVariant& value);
    bool contains(const QString& key) const;
    // Removes the key and, for a group such as "address/" + id, every key in it.
    void remove(const QString& key);
    void sync();
    QSettings::Status status() const;

    QString fileName() const;
    // The underlying QSettings, for Qt APIs that want one.
    QSettings& qsettings();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The key as it stands in the file: "general" as first segment becomes
// "General"; everything else is unchanged.
QString storedKey(const QString& key);

// Percent-encoding of a peer id: upper-case %XX of the UTF-8 bytes of every
// character outside [0-9A-Za-z_-], "%" included. 32-hex ids are unchanged.
QString encodePeerId(const QString& id);

// "peers/" + encoded id, and "address/" + encoded id (the group holding
// "/host" and "/port"). Empty for an empty id: store and remove nothing.
QString peerNameKey(const QString& id);
QString peerAddressGroup(const QString& id);

// Typed readers: a missing key or a value that does not convert gives
// fallback.
// - booleans: true/false in any case, or 1/0;
// - unsigned integers: decimal digits that fit in 32 bits;
// - reals: finite numbers;
// - texts: a stored text (a list or other typed value does not convert);
// - byte arrays: the typed notation @ByteArray(...);
// - colours: Qt's colour strings (#RRGGBB, #AARRGGBB, names) or @Variant.
bool readBool(const UiSettings& settings, const QString& key, bool fallback);
unsigned readUInt(const UiSettings& settings, const QString& key, unsigned fallback);
double readReal(const UiSettings& settings, const QString& key, double fallback);
QString readText(const UiSettings& settings, const QString& key, const QString& fallback);
QByteArray readBytes(const UiSettings& settings, const QString& key,
                     const QByteArray& fallback = {});
QColor readColor(const UiSettings& settings, const QString& key, const QColor& fallback);

// "general/scale" when it lies within [0.5, 2.0], else 1.0.
double uiScale(const UiSettings& settings);

// Default of "files/directory": the standard writable download location.
QString defaultReceiveDirectory();

}  // namespace vlui
