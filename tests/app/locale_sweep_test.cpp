// Every page of the window in every locale of the string table: each page is
// grabbed into a PNG for a person to look at, and every visible text is
// checked for what a missing or broken translation leaves behind (a raw
// table key, an unreplaced "{n}" or "%1$s").
#include "app/window.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSet>
#include <QStackedWidget>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "tests/app/window_fixture.hpp"
#include "app/device_page.hpp"

namespace vlui::testing {
namespace {

namespace keys = vlui::settings;

// The texts a person can see in the widget tree under root, with the object
// that shows each, for the failure message.
QList<QPair<QString, QString>> visibleTexts(QWidget* root) {
    QList<QPair<QString, QString>> texts;
    // Rich text is reduced to what is displayed, because the key pattern is anchored at both ends:
    // "<b>tab_receive</b>" would not match, while the plain "tab_receive" does. Empty texts are
    // dropped.
    auto add = [&](QObject* owner, QString text) {
        if (text.isEmpty()) return;
        if (Qt::mightBeRichText(text)) {
            QTextDocument document;
            document.setHtml(text);
            text = document.toPlainText();
        }
        texts.append({owner->metaObject()->className() + QStringLiteral(" ") +
                          owner->objectName(),
                      text});
    };
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        // Pages of the stack that are not in front are hidden and drop out here, so the caller has
        // to bring up each page in turn.
        if (!widget->isVisibleTo(root)) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) add(label, label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button, button->text());
        if (auto* box = qobject_cast<QGroupBox*>(widget)) add(box, box->title());
        // Only the placeholder is taken; what stands in the field itself is a value and not a
        // translation.
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) add(edit, edit->placeholderText());
        // All entries are collected, also those that a closed combo box does not show.
        if (auto* combo = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < combo->count(); ++i) add(combo, combo->itemText(i));
        add(widget, widget->toolTip());
    }
    return texts;
}

QSet<QString> tableKeys() {
    QSet<QString> names;
    const QJsonObject strings = stringTable().value(QStringLiteral("strings")).toObject();
    for (auto it = strings.begin(); it != strings.end(); ++it) names.insert(it.key());
    return names;
}

// A key of the table looks like "tab_receive": lower case, digits and "_".
// Only such texts are compared against the keys, so a translation that is
// legitimately one word ("OK") is never mistaken for one.
bool looksLikeKey(const QString& text) {
    // At least one "_" group is required: "tab_receive" is "tab" plus "_receive" and matches,
    // while "refresh" has no group and "tab_" has an empty one.
    static const QRegularExpression shape(QStringLiteral("^[a-z][a-z0-9]*(_[a-z0-9]+)+$"));
    return shape.match(text).hasMatch();
}

class LocaleSweep : public WindowTest {};

TEST_F(LocaleSweep, EveryPageInEveryLocaleShowsFinishedTexts) {
    // VL_BUILD_DIR must be set in the environment, as the path is built from it directly.
    const QString artefacts = QString::fromStdString(std::string(std::getenv("VL_BUILD_DIR")) +
                                                     "/artefacts/locale_sweep");
    QDir().mkpath(artefacts);
    // This set hides the namespace alias of the same name in plain expressions, yet
    // keys::generalLanguage below still works: before "::" the language looks up only namespaces
    // and types.
    const QSet<QString> keys = tableKeys();
    // Finds "{0}" or "%1$s" anywhere in a text; a plain percentage such as "50%" does not match.
    static const QRegularExpression placeholder(QStringLiteral("\\{\\d+\\}|%\\d+\\$s"));

    Window& w = open();
    w.resize(1100, 760);
    w.show();
    ASSERT_TRUE(waitUntil([&] { return w.isVisible(); }));

    const QStringList locales = availableLocales();
    // A fixed count, so a locale that is lost or added fails here instead of silently changing
    // what the sweep covers.
    ASSERT_EQ(locales.size(), 23);
    // The order matters: the position in this list is compared with the index of the page in the
    // stack, so "tab_settings" has to be page 2.
    const QStringList pages{QStringLiteral("tab_devices"), QStringLiteral("tab_receive"),
                            QStringLiteral("tab_settings")};
    for (const QString& locale : locales) {
        SCOPED_TRACE(locale.toStdString());
        w.settings().setValue(keys::generalLanguage, locale);
        // The button and the stack are looked up again after each rebuild, so no widget pointer is
        // carried over from one locale to the next.
        w.rebuild();
        for (int page = 0; page < pages.size(); ++page) {
            auto* button = w.findChild<QPushButton*>(pages[page]);
            ASSERT_NE(button, nullptr) << pages[page].toStdString();
            button->click();
            auto* stack = w.findChild<QStackedWidget*>(QStringLiteral("navigation_pages"));
            ASSERT_NE(stack, nullptr);
            ASSERT_TRUE(waitUntil([&] { return stack->currentIndex() == page; }));
            // Lets pending layout and paint work finish before the picture is taken.
            QCoreApplication::processEvents();
            // One picture for each locale and page, such as "ar_tab_devices.png"; 23 locales and 3
            // pages make 69. A later run overwrites them.
            EXPECT_TRUE(w.grab().save(artefacts + QStringLiteral("/%1_%2.png")
                                                      .arg(locale, pages[page])));
            for (const auto& [owner, text] : visibleTexts(&w)) {
                // Both conditions must hold for a failure: the text has the shape of a key and
                // really is one, so a device or file name like "my_file" does not fail unless the
                // table has that key.
                EXPECT_FALSE(looksLikeKey(text) && keys.contains(text))
                    << pages[page].toStdString() << ": raw key \"" << text.toStdString()
                    << "\" in " << owner.toStdString();
                EXPECT_FALSE(placeholder.match(text).hasMatch())
                    << pages[page].toStdString() << ": placeholder left in \""
                    << text.toStdString() << "\" in " << owner.toStdString();
            }
        }
        auto* rail = w.findChild<QWidget*>(QStringLiteral("rail"));
        auto* stack = w.findChild<QWidget*>(QStringLiteral("navigation_pages"));
        ASSERT_TRUE(rail && stack);
        // Both left edges are converted to window coordinates, which makes them comparable
        // wherever the two widgets sit in the tree.
        const int railX = rail->mapTo(&w, QPoint(0, 0)).x();
        const int pagesX = stack->mapTo(&w, QPoint(0, 0)).x();
        if (locale == QStringLiteral("ar")) {
            EXPECT_GT(railX, pagesX) << "Arabic puts the rail right of the pages";
            // ...but a folder path still reads left to right ("/tmp/x", not "tmp/x/").
            auto* folder = w.findChild<QPushButton*>(QString::fromLatin1(keys::filesDirectory));
            ASSERT_NE(folder, nullptr);
            const QString mark(QChar(0x200e));  // left-to-right mark
            // A slash has no direction of its own and would follow the Arabic text around it; the
            // invisible marks at both ends hold it in its place.
            EXPECT_TRUE(folder->text().startsWith(mark + "/") && folder->text().endsWith(mark))
                << folder->text().toStdString();
            // ...and so does the short device id after its Arabic label.
            const QString shortId = vlui::upperText(
                QString::fromStdString(w.application()->identity().at("deviceId").get<std::string>()));
            EXPECT_TRUE(w.devicePage()->identityLabel()->text().contains(mark + shortId))
                << w.devicePage()->identityLabel()->text().toStdString();
        } else {
            EXPECT_LT(railX, pagesX);
        }
    }
    // Leaves the settings in English and not in the last locale of the sweep.
    w.settings().setValue(keys::generalLanguage, QStringLiteral("en"));
    w.rebuild();
}

// Every page (Settings scrolled to its end) fits its window without
// sideways scrolling in every locale, at the smallest window and at twice
// the font size, with a sender whose name is 114 characters long connected;
// icons and check boxes grow with the text.
TEST_F(LocaleSweep, NoPageScrollsSidewaysInAnyLocaleOrScale) {
    struct Case {
        QSize size;
        double scale;
    };
    // The second window is larger but tighter: at twice the font size 1280 pixels hold about as
    // much text as 640 at normal size, less than the 800 of the first case.
    const Case cases[] = {{{800, 600}, 1.0}, {{1280, 800}, 2.0}};
    const QString peerName =
        QStringLiteral("Living room television of the whole family on the second floor, "
                       "next to the big window, left").leftJustified(114, QChar('x'));
    // leftJustified() only pads and does not shorten, so a literal longer than 114 characters
    // would be caught here.
    ASSERT_EQ(peerName.size(), 114);
    // Set before the window opens, so that it starts with a connected sender. The id must be the
    // one used for the name setting below, or the long name would not belong to this sender.
    velvane::testing::transport_script().status =
        velvane::Json{{"phase", "connected"}, {"peerId", "peer-1"}, {"sessionId", "s1"}};

    Window& w = open();
    w.settings().setValue(vlui::peerNameKey("peer-1"), peerName);
    w.show();
    ASSERT_TRUE(waitUntil([&] { return w.isVisible(); }));
    // Handling one event can post another, for example a layout request after a resize, so the
    // queue is run several times before anything is measured.
    auto settle = [] {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    };
    // Read before the loop changes the scale, as the base for the later comparison. The window
    // therefore has to open at scale 1.0.
    const int indicator = w.style()->pixelMetric(QStyle::PM_IndicatorWidth);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        w.settings().setValue(keys::generalScale, c.scale);
        for (const QString& locale : availableLocales()) {
            SCOPED_TRACE(locale.toStdString());
            w.settings().setValue(keys::generalLanguage, locale);
            w.rebuild();
            w.resize(c.size);
            settle();
            // Qt does not shrink a window below its minimum size, so this shows that the content
            // really allows the requested size; otherwise the checks below would measure a larger
            // window.
            ASSERT_EQ(w.size(), c.size);
            auto* stack = w.findChild<QStackedWidget*>(QStringLiteral("navigation_pages"));
            ASSERT_NE(stack, nullptr);
            for (const char* name : {"tab_devices", "tab_receive", "tab_settings"}) {
                SCOPED_TRACE(name);
                auto* button = w.findChild<QPushButton*>(QString::fromLatin1(name));
                ASSERT_NE(button, nullptr);
                // The icon is 22 pixels wide at scale 1.0 and 44 at 2.0.
                EXPECT_EQ(button->iconSize().width(), qRound(22 * c.scale));
                EXPECT_LE(button->sizeHint().width(), button->width()) << "rail button cut";
                button->click();
                settle();
                auto* area = qobject_cast<QScrollArea*>(stack->currentWidget());
                ASSERT_NE(area, nullptr);
                // On a page that fits in height the maximum is 0 and nothing moves.
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
                settle();
                // Collects every child that sticks out, with its left and right edge, so one
                // failure message names them all.
                std::string wide;
                for (QWidget* child : area->widget()->findChildren<QWidget*>()) {
                    if (!child->isVisibleTo(area->widget())) continue;
                    const QRect r(child->mapTo(area->viewport(), QPoint()), child->size());
                    // QRect::right() is the last pixel inside, left + width - 1. In a viewport 784
                    // wide, a child at 84 with width 700 ends at 783 and fits; one pixel more
                    // reaches 784 and is reported.
                    if (r.left() < 0 || r.right() >= area->viewport()->width())
                        wide += " " + std::string(child->metaObject()->className()) + " '" +
                                child->objectName().toStdString() + "' " +
                                std::to_string(r.left()) + ".." + std::to_string(r.right());
                }
                EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0)
                    << "page " << area->widget()->minimumSizeHint().width() << " in "
                    << area->viewport()->width() << ":" << wide;
                // Checked apart from the scroll range, which can be 0 even though a child reaches
                // past the edge of its parent.
                EXPECT_TRUE(wide.empty()) << "outside " << area->viewport()->width() << ":" << wide;
            }
            auto* brand = w.findChild<QLabel*>(QStringLiteral("brand"));
            ASSERT_NE(brand, nullptr);
            EXPECT_LE(brand->minimumSizeHint().width(), brand->width()) << "brand cut";
            EXPECT_EQ(w.style()->pixelMetric(QStyle::PM_IndicatorWidth), qRound(indicator * c.scale));
            if (locale == QStringLiteral("ru")) {
                const QString folder = QString::fromStdString(
                    std::string(std::getenv("VL_BUILD_DIR")) + "/artefacts/locale_sweep");
                QDir().mkpath(folder);
                // The settings page, clicked last, is in front here, scrolled to its end. The
                // scale is written in short form, giving "fit_ru_1.png" and "fit_ru_2.png".
                w.grab().save(folder + QStringLiteral("/fit_ru_%1.png").arg(c.scale));
            }
            // The sender's name is elided, the whole name in the tool tip.
            QLabel* status = w.devicePage()->statusLabel();
            // The label belongs to the devices page, which is behind the settings page by now but
            // was laid out in front earlier in this pass.
            EXPECT_EQ(status->toolTip(), peerName);
            EXPECT_FALSE(status->text().contains(peerName));
        }
    }
    // Scale and language both go back to their plain values, followed by one rebuild for the two.
    w.settings().setValue(keys::generalScale, 1.0);
    w.settings().setValue(keys::generalLanguage, QStringLiteral("en"));
    w.rebuild();
}

}  // namespace
}  // namespace vlui::testing
