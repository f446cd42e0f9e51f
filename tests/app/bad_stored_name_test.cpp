// A stored device name that fails the name check: the window still opens,
// with the default name (display name, "_", host name) and a toast, and the
// rest of ui.ini stays as it was.
#include "app/window.hpp"

#include "tests/app/window_fixture.hpp"

#include "ui/resources.hpp"

#include <QFile>
#include <QSysInfo>

#include <fstream>
#include <string>
#include <vector>

namespace vlui::testing {
namespace {

class BadStoredName : public WindowTest {};

TEST_F(BadStoredName, FallsBackToTheDefaultNameWithAToast) {
    struct Row {
        const char* name;
        QString storedSuffix;     // empty: none in ui.ini
        std::string recordName;   // empty: no device.json yet
    };
    // The first two rows fail through a suffix stored in ui.ini; the third stores no suffix, so
    // the name has to come from device.json.
    const std::vector<Row> rows = {
        {"suffix of 260 characters", QString(260, QLatin1Char('x')), ""},
        {"suffix with a control character", QStringLiteral("Desk\x01"), ""},
        {"record name of 245 bytes without the prefix", QString(), std::string(245, 'n')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The framework has already run SetUp once for the first row. Tearing down, deleting the
        // data folder and setting up again gives every row a fresh start, and the framework's
        // final TearDown pairs with the last SetUp.
        TearDown();
        std::filesystem::remove_all(temp.path() / "data");
        SetUp();
        // These three settings have nothing to do with the name; they are read back at the end to
        // show that the repair left them alone.
        preset(settings::castFps, 60U);
        preset(settings::playbackMode, QStringLiteral("loop"));
        preset(settings::connectionAutoPair, true);
        if (!row.storedSuffix.isEmpty()) preset(settings::deviceNameSuffix, row.storedSuffix);
        if (!row.recordName.empty()) {
            const velvane::Json record{{"role", "dst"},
                                       {"channel", "cast"},
                                       {"deviceId", std::string(32, 'a')},
                                       {"name", row.recordName}};
            // The stream is a temporary, closed at the end of this statement, so the record is
            // fully on disk before the window opens.
            std::ofstream(temp.path() / "data" / "device.json") << record.dump();
        }

        Window& w = open();
        const QString prefix = localized("app_display_name") + QLatin1Char('_');
        const QString expected = prefix + QSysInfo::machineHostName();
        EXPECT_TRUE(w.windowTitle().startsWith(expected + QStringLiteral(" - ")))
            << w.windowTitle().toStdString();
        EXPECT_TRUE(w.toastVisible());
        EXPECT_EQ(w.toastText(), localized("invalid_device_name"));

        // The window goes first, so the settings read below are what it left on disk rather than
        // its live state.
        window.reset();
        UiSettings stored(dataDirectory());
        // Only the host name is stored; the display name and underscore are put in front when the
        // full name is built.
        EXPECT_EQ(stored.value(settings::deviceNameSuffix).toString(),
                  QSysInfo::machineHostName());
        EXPECT_EQ(stored.value(settings::castFps).toUInt(), 60U);
        EXPECT_EQ(stored.value(settings::playbackMode).toString(), QStringLiteral("loop"));
        EXPECT_EQ(stored.value(settings::connectionAutoPair).toBool(), true);
        EXPECT_EQ(stored.value(settings::filesDirectory).toString(), qpath(temp.path() / "receive"));
    }
}

// A good stored suffix is kept and no toast appears.
TEST_F(BadStoredName, AGoodSuffixIsKept) {
    preset(settings::deviceNameSuffix, QStringLiteral("Living room"));
    Window& w = open();
    const QString prefix = localized("app_display_name") + QLatin1Char('_');
    EXPECT_TRUE(w.windowTitle().startsWith(prefix + QStringLiteral("Living room - ")));
    EXPECT_FALSE(w.toastVisible());
}

}  // namespace
}  // namespace vlui::testing
