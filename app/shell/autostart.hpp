#pragma once
// Start at login: an XDG autostart entry that starts the program hidden in
// the tray with the data directory it runs with now.
//
// The entry is "$XDG_CONFIG_HOME/autostart/<Name>.desktop" (an unset or
// relative XDG_CONFIG_HOME means "$HOME/.config"), Name "VelvaneDst" in the
// receiving role and "VelvaneSrc" in the sending role. Its Exec line is
//   <exe> --start-in-tray --directory <dataDir>
// with both paths quoted and escaped by the Desktop Entry rules, so no path
// can add arguments or field codes to the login command.
//
// Threads: any; no state is kept. Errors: none thrown; false means the entry
// could not be written or removed (or a path cannot be written into it).

#include <QString>

#include <optional>

namespace vlui {

// The entry's name for the role.
QString autostartName(bool sending);

// Where the role's entry lives.
QString autostartFilePath(bool sending);

// One Exec argument: "%" doubled, then quoted with '"', '`', '$' and '\'
// backslash-escaped, then every backslash doubled once more for the string
// value. Empty for a path with a control character (C0, DEL, C1) or one that
// is not valid Unicode.
std::optional<QString> desktopExecArgument(const QString& path);

// The whole entry text; empty when either path is refused.
std::optional<QString> autostartEntry(bool sending, const QString& executable,
                                      const QString& dataDirectory);

// true when the role's entry exists and does not say Hidden=true.
bool isStartAtLoginEnabled(bool sending);

// enable: writes the entry atomically, creating the folder; disable: deletes
// it, a missing entry being success. false on any refusal or I/O error.
bool setStartAtLogin(bool sending, bool enable, const QString& executable,
                     const QString& dataDirectory);

}  // namespace vlui
