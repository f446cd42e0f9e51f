// One process of the settings round trip:
//   settings_probe write DIR      stores the sample values
//   settings_probe read DIR       prints key=value for each of them
//   settings_probe forget DIR ID  removes one peer's name and address group
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace {

// The position in this list decides the port, so the order must match the ids in the round trip
// test.
const char* const peer_ids[] = {"/",   "a/b", "a\\b",
                                "%41", "Ünï", "0123456789abcdef0123456789abcdef"};

// The temporary byte array lives until printf returns, which is what keeps the pointer valid.
void print(const char* key, const QString& value) {
    std::printf("%s=%s\n", key, value.toUtf8().constData());
}

}  // namespace

// Exits with 0 on success, 1 when the settings could not be stored, and 2 for missing arguments or
// an unknown command.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return 2;
    const QString directory = QString::fromUtf8(argv[2]);
    vlui::UiSettings settings(directory);
    using namespace vlui::settings;

    if (std::strcmp(argv[1], "write") == 0) {
        settings.setValue(QLatin1StringView(generalLanguage), QStringLiteral("ar"));
        settings.setValue(QLatin1StringView(generalScale), 1.5);
        settings.setValue(QLatin1StringView(windowCloseAction), QStringLiteral("tray"));
        // Ports count up from 40000, so each peer has its own and a mix-up between two peers shows
        // in the output.
        int port = 40000;
        for (const char* id : peer_ids) {
            const QString peer = QString::fromUtf8(id);
            settings.setValue(vlui::peerNameKey(peer), QStringLiteral("name of ") + peer);
            // Host and port sit below one group for each peer, so that "forget" can drop both by
            // removing the group.
            settings.setValue(vlui::peerAddressGroup(peer) + QStringLiteral("/host"),
                              QStringLiteral("host of ") + peer);
            settings.setValue(vlui::peerAddressGroup(peer) + QStringLiteral("/port"), port++);
        }
        // Writes the file now; only after this does status() tell whether the write worked.
        settings.sync();
        return settings.status() == QSettings::NoError ? 0 : 1;
    }
    if (std::strcmp(argv[1], "read") == 0) {
        print("language", vlui::readText(settings, QLatin1StringView(generalLanguage),
                                         QLatin1StringView(defaultLanguage)));
        // QString::number uses six significant digits by default, so 1.5 prints as "1.5".
        print("scale", QString::number(vlui::uiScale(settings)));
        print("closeAction", vlui::readText(settings, QLatin1StringView(windowCloseAction),
                                            QLatin1StringView(defaultCloseAction)));
        for (const char* id : peer_ids) {
            const QString peer = QString::fromUtf8(id);
            const QString group = vlui::peerAddressGroup(peer);
            // "-" and 0 mark what is not stored. All of the temporaries live to the end of this
            // printf call.
            std::printf(
                "peer[%s]=%s|%s|%u\n", id,
                vlui::readText(settings, vlui::peerNameKey(peer), QStringLiteral("-"))
                    .toUtf8()
                    .constData(),
                vlui::readText(settings, group + QStringLiteral("/host"), QStringLiteral("-"))
                    .toUtf8()
                    .constData(),
                vlui::readUInt(settings, group + QStringLiteral("/port"), 0));
        }
        return 0;
    }
    // Without an ID the command falls through to exit code 2.
    if (std::strcmp(argv[1], "forget") == 0 && argc > 3) {
        const QString peer = QString::fromUtf8(argv[3]);
        // The name and the address are stored under separate keys, so both must go.
        settings.remove(vlui::peerNameKey(peer));
        settings.remove(vlui::peerAddressGroup(peer));
        settings.sync();
        return settings.status() == QSettings::NoError ? 0 : 1;
    }
    return 2;
}
