/*
 * Turns start at login on and off through one desktop entry per role in the user's autostart
 * folder. The file on disk is the only state: isStartAtLoginEnabled reads it afresh on each call.
 * To enable, setStartAtLogin composes the whole text first, with both paths quoted by
 * desktopExecArgument, and only then touches the disk, so a path that cannot be put into an Exec
 * line leaves an existing entry as it was.
 */
#include "app/shell/autostart.hpp"

#include "platform/files.hpp"
#include "platform/utf8.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>
#include <filesystem>
#include <system_error>

namespace vlui {
namespace {

std::filesystem::path nativePath(const QString& path) {
    // encodeName gives the bytes QFile itself uses for a name, so the file written or removed here
    // is the one isStartAtLoginEnabled opens.
    const QByteArray bytes = QFile::encodeName(path);
    return std::filesystem::path(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
}

QString configHome() {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset.
    if (!config.isEmpty() && QDir::isAbsolutePath(config)) return config;
    return QDir::homePath() + QStringLiteral("/.config");
}

// The value of Hidden in the [Desktop Entry] group; other groups may hold
// their own keys of that name.
bool saysHidden(const QByteArray& content) {
    bool inEntry = false;
    for (const QByteArray& raw : content.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.startsWith('#')) continue;
        const int equals = line.indexOf('=');
        if (equals < 0) continue;
        // Spaces around key and value do not matter, so "Hidden = true" counts; "True" or a key
        // such as "Hidden[de]" does not.
        if (line.left(equals).trimmed() == "Hidden" && line.mid(equals + 1).trimmed() == "true")
            return true;
    }
    return false;
}

}  // namespace

QString autostartName(bool sending) {
    // The name is also the file's base name, so changing it would leave entries already written
    // behind under the old one.
    return sending ? QStringLiteral("VelvaneSrc") : QStringLiteral("VelvaneDst");
}

QString autostartFilePath(bool sending) {
    return configHome() + QStringLiteral("/autostart/") + autostartName(sending) +
           QStringLiteral(".desktop");
}

std::optional<QString> desktopExecArgument(const QString& path) {
    if (path.isEmpty() || !path.isValidUtf16()) return std::nullopt;
    const QByteArray utf8 = path.toUtf8();
    if (!velvane::platform::is_valid_utf8(std::string_view(utf8.constData(), utf8.size())))
        return std::nullopt;
    QString quoted = QStringLiteral("\"");
    for (QChar c : path) {
        const char16_t u = c.unicode();
        // A newline in a path would end the Exec line and begin a new key, so a control character
        // refuses the whole path.
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0)) return std::nullopt;
        if (u == '%') {
            quoted += QStringLiteral("%%");
            continue;
        }
        // Inside quotes the Exec rules escape these four with a backslash;
        // the string-value rules then double every backslash once more.
        if (u == '"' || u == '`' || u == '$' || u == '\\') quoted += QStringLiteral("\\\\");
        // A dollar sign comes out behind two backslashes, and a backslash comes out as four.
        // Undoing the string-value rule halves them, and undoing the quoting rule then leaves the
        // single original character.
        if (u == '\\')
            quoted += QStringLiteral("\\\\");
        else
            quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

std::optional<QString> autostartEntry(bool sending, const QString& executable,
                                      const QString& dataDirectory) {
    const auto exe = desktopExecArgument(executable);
    const auto dir = desktopExecArgument(dataDirectory);
    if (!exe || !dir) return std::nullopt;
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=") + autostartName(sending) +
           QStringLiteral("\nExec=") + *exe + QStringLiteral(" --start-in-tray --directory ") +
           *dir + QLatin1Char('\n');
}

bool isStartAtLoginEnabled(bool sending) {
    QFile file(autostartFilePath(sending));
    if (!QFileInfo(file).isFile()) return false;
    if (!file.open(QIODevice::ReadOnly)) return true;  // it exists; the launcher decides
    return !saysHidden(file.readAll());
}

bool setStartAtLogin(bool sending, bool enable, const QString& executable,
                     const QString& dataDirectory) {
    const QString target = autostartFilePath(sending);
    if (!enable) {
        std::error_code error;
        // Removing a file that is not there sets no error, so switching off twice succeeds.
        std::filesystem::remove(nativePath(target), error);
        return !error;
    }
    const auto entry = autostartEntry(sending, executable, dataDirectory);
    if (!entry) return false;
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) return false;
    try {
        const QByteArray bytes = entry->toUtf8();
        velvane::platform::write_file_atomically(
            nativePath(target), std::string_view(bytes.constData(), bytes.size()), 0644);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace vlui
