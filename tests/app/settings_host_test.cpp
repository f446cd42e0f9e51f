#include "app/settings_page.hpp"

#include "app/shell/page_host.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "tests/app/test_host.hpp"
#include "tests/support/harness.hpp"

#include <QComboBox>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

namespace keys = vlui::settings;

// The settings page's host without a main window: it counts what the page
// asks of it and runs guarded actions as the window does.
class CountingPageHost : public vlui::testing::BasicTestHost<vlui::PageHost> {
public:
    explicit CountingPageHost(const QString& directory)
        : store(std::make_unique<vlui::UiSettings>(directory)) {}

    std::unique_ptr<vlui::UiSettings> store;
    int rebuilds = 0;
    int castApplies = 0;
    bool castRefused = false;

    vlui::UiSettings& settings() override { return *store; }
    void scheduleRebuild() override { ++rebuilds; }
    void applyCastSettings() override {
        ++castApplies;
        if (castRefused) throw std::runtime_error("cast settings refused");
    }
    void applyDeviceName(const QString&) override { ADD_FAILURE() << "no rename on this page"; }
    void refreshDiscovery() override { ADD_FAILURE() << "no discovery on this page"; }
};

class SettingsHost : public ::testing::Test {
protected:
    velvane::testing::TempDir temp;
    CountingPageHost host{QString::fromStdString(temp.path().string())};

    // Moves the page's combo box for key off its current entry.
    void choose(QWidget* page, const char* key) {
        auto* box = page->findChild<QComboBox*>(QString::fromLatin1(key));
        ASSERT_NE(box, nullptr) << key;
        ASSERT_GT(box->count(), 1) << key;
        box->setCurrentIndex((box->currentIndex() + 1) % box->count());
    }
};

// Each row goes to the host the page was given: "general/" keys ask for a
// rebuild, "cast/" keys for the receive settings, other keys for neither;
// every change is stored at once.
TEST_F(SettingsHost, RowsReachTheHostTheyWereGiven) {
    struct Case {
        const char* key;
        int rebuilds;
        int castApplies;
    };
    const Case cases[] = {
        {keys::generalScale, 1, 0},
        {keys::windowCloseAction, 0, 0},
        {keys::castResolution, 0, 1},
        {keys::castFps, 0, 1},
        {keys::castCodec, 0, 1},
    };
    std::unique_ptr<QWidget> page(vlui::buildSettingsPage(host));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        host.rebuilds = host.castApplies = 0;
        host.store->remove(QString::fromLatin1(c.key));
        choose(page.get(), c.key);
        EXPECT_EQ(host.rebuilds, c.rebuilds);
        EXPECT_EQ(host.castApplies, c.castApplies);
        EXPECT_TRUE(host.store->contains(QString::fromLatin1(c.key)));
    }
    EXPECT_TRUE(host.toasts.isEmpty()) << host.toasts.join(u'|').toStdString();
}

// A refusal of the host's receive settings becomes the page's toast, not an
// exception out of the combo box's signal.
TEST_F(SettingsHost, RefusedCastSettingsAreAToast) {
    std::unique_ptr<QWidget> page(vlui::buildSettingsPage(host));
    host.castRefused = true;
    choose(page.get(), keys::castFps);
    EXPECT_EQ(host.castApplies, 1);
    EXPECT_EQ(host.toasts, QStringList{QStringLiteral("cast settings refused")});
}

}  // namespace
