// The main window's rough edges, on a real X server with a tray (the binary
// starts its own Xvfb and trayer): what the user sees and touches, checked on
// the widgets and on their pixels.
#include "ui/keyboard.hpp"

#include "tests/app/window_fixture.hpp"

#include "app/device_page.hpp"
#include "ui/resources.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QSplitterHandle>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextLayout>
#include <QUrl>
#include <QWheelEvent>

#include <map>
#include <string>
#include <vector>

namespace vlui::testing {

// Receives the addresses the program hands to the desktop for "https".
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

namespace {

namespace keys = vlui::settings;

// Notches of the mouse wheel over widget, as the window system delivers them
// (down for negative steps).
void wheel(QPointer<QWidget> widget, int notches) {
    for (int i = 0; i < std::abs(notches) && widget; ++i) {
        const QPointF local = widget->rect().center();
        QWheelEvent event(local, widget->mapToGlobal(local), QPoint(),
                          QPoint(0, notches < 0 ? -120 : 120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(widget, &event);
        QCoreApplication::processEvents();
    }
}

// Keeps a picture of widget for a person to look at, in
// artefacts/shell_edges/ below the test's working directory.
void keep(QWidget* widget, const char* name) {
    QDir().mkpath(QStringLiteral("artefacts/shell_edges"));
    widget->grab().save(QStringLiteral("artefacts/shell_edges/%1.png").arg(QLatin1String(name)));
}

void press(QWidget* widget, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &up);
}

std::string describe(const QWidget* widget) {
    if (!widget) return "(none)";
    return std::string(widget->metaObject()->className()) + " '" +
           widget->objectName().toStdString() + "'";
}

// The left and right ends of the text drawn in a label: the outermost
// columns whose pixels differ from the label's corner pixel.
std::pair<int, int> inkColumns(QWidget* label) {
    const QImage image = label->grab().toImage();
    const QRgb background = image.pixel(0, 0);
    int left = image.width();
    int right = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == background) continue;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    const qreal ratio = image.devicePixelRatio();
    return {static_cast<int>(left / ratio), static_cast<int>(right / ratio)};
}

// The visual x of each character of text laid out right to left in font.
std::vector<qreal> visualPositions(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setTextDirection(Qt::RightToLeft);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    std::vector<qreal> x;
    for (int i = 0; i < text.size(); ++i) x.push_back(line.cursorToX(i));
    return x;
}

class ShellEdges : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        qApp->installEventFilter(&keyboard);
    }
    void TearDown() override {
        WindowTest::TearDown();
        qApp->removeEventFilter(&keyboard);
    }
    // The window shown and active at size, on the page at index.
    Window& shown(QSize size, int page = 0) {
        Window& w = open();
        w.resize(size);
        w.show();
        QApplication::setActiveWindow(&w);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        go(page);
        return w;
    }
    void go(int page) {
        const auto buttons = window->findChildren<QPushButton*>();
        int index = 0;
        for (QPushButton* button : buttons) {
            if (!button->property("nav").toBool()) continue;
            if (index++ == page) button->click();
        }
        settle();
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
    }
    QScrollArea* currentArea() const {
        return qobject_cast<QScrollArea*>(window->pageStack()->currentWidget());
    }
    vlui::Keyboard keyboard;
};

// Two notches over a closed combo box scroll the page and change nothing:
// neither the box, nor the stored key, nor the language. A box that the
// keyboard focused takes the wheel.
TEST_F(ShellEdges, WheelOverAClosedComboBoxScrollsThePage) {
    Window& w = shown({800, 480}, 2);
    QScrollArea* area = currentArea();
    ASSERT_NE(area, nullptr);
    const QList<QComboBox*> boxes = area->findChildren<QComboBox*>();
    ASSERT_GE(boxes.size(), 6);
    for (QComboBox* box : boxes) {
        SCOPED_TRACE(box->objectName().toStdString());
        const int index = box->currentIndex();
        const bool stored = w.settings().contains(box->objectName());
        area->verticalScrollBar()->setValue(0);
        area->ensureWidgetVisible(box);
        const int before = area->verticalScrollBar()->value();
        const QPointer<QComboBox> alive(box);
        wheel(box, -2);
        wheel(box, 1);
        wheel(box, -2);
        settle();
        ASSERT_TRUE(alive) << "the window was rebuilt: the wheel changed a general setting";
        EXPECT_EQ(box->currentIndex(), index);
        EXPECT_EQ(w.settings().contains(box->objectName()), stored);
        EXPECT_FALSE(box->hasFocus()) << "the wheel does not take the focus";
        if (area->verticalScrollBar()->maximum() > before) {
            EXPECT_GT(area->verticalScrollBar()->value(), before) << "the page scrolls instead";
        }
    }
    EXPECT_EQ(vlui::currentLanguage(), "en");

    // Focused from the keyboard, the close action box takes the wheel.
    auto* close = area->findChild<QComboBox*>(keys::windowCloseAction);
    ASSERT_NE(close, nullptr);
    close->setFocus(Qt::TabFocusReason);
    const int index = close->currentIndex();
    wheel(close, -1);
    EXPECT_EQ(close->currentIndex(), index + 1);
    EXPECT_EQ(w.settings().value(keys::windowCloseAction).toString(),
              close->itemData(index + 1).toString());
    // Focused by a click, it scrolls again.
    close->clearFocus();
    close->setFocus(Qt::MouseFocusReason);
    wheel(close, -1);
    EXPECT_EQ(close->currentIndex(), index + 1);
}

// Tab reaches the handle between rail and pages; focused it is painted in
// the accent colour, otherwise in the divider colour.
TEST_F(ShellEdges, TheFocusedSplitterHandleCarriesTheAccent) {
    Window& w = shown({940, 680});
    auto* splitter = w.findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    QSplitterHandle* handle = splitter->handle(1);
    ASSERT_NE(handle, nullptr);
    auto centre = [handle] {
        const QImage image = handle->grab().toImage();
        return QColor(image.pixel(image.width() / 2, image.height() / 2));
    };
    EXPECT_EQ(centre(), vlui::themeColor("divider"));
    // Tab from the last rail button goes on until it lands on the handle.
    bool reached = false;
    for (int i = 0; i < 60 && !reached; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, Qt::Key_Tab);
        reached = QApplication::focusWidget() == handle;
    }
    ASSERT_TRUE(reached) << "Tab never reached the handle";
    settle();
    EXPECT_EQ(centre().name(), vlui::themeColor("dst_device").name());
    keep(&w, "focused_handle");
    QTest::keyClick(handle, Qt::Key_Tab);
    settle();
    EXPECT_EQ(centre().name(), vlui::themeColor("divider").name());
}

// The close prompt from the keyboard: the arrows go along the row of
// buttons in the order they are drawn, up to the check box and back down.
TEST_F(ShellEdges, TheClosePromptsArrowsFollowTheButtonRow) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    Window& w = shown({940, 680});
    answerModal([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        QApplication::setActiveWindow(box);
        QTest::qWait(50);
        auto* tray = box->findChild<QPushButton*>("window_tray");
        auto* exitButton = box->findChild<QPushButton*>("window_exit");
        QAbstractButton* cancel = box->button(QMessageBox::Cancel);
        auto* check = box->findChild<QCheckBox*>("window_remember");
        ASSERT_TRUE(tray && exitButton && cancel && check);
        // The buttons as drawn, left to right.
        std::vector<QAbstractButton*> row{tray, exitButton, cancel};
        std::sort(row.begin(), row.end(), [](QAbstractButton* a, QAbstractButton* b) {
            return a->mapToGlobal(a->rect().center()).x() < b->mapToGlobal(b->rect().center()).x();
        });
        struct Step {
            QWidget* from;
            int key;
            QWidget* to;
        };
        const Step steps[] = {
            {row[2], Qt::Key_Left, row[1]}, {row[1], Qt::Key_Left, row[0]},
            {row[0], Qt::Key_Right, row[1]}, {row[1], Qt::Key_Right, row[2]},
            {row[0], Qt::Key_Up, check},     {check, Qt::Key_Down, row[0]},
        };
        for (const Step& step : steps) {
            step.from->setFocus(Qt::TabFocusReason);
            press(step.from, step.key);
            EXPECT_EQ(describe(QApplication::focusWidget()), describe(step.to))
                << "from " << describe(step.from) << " key " << step.key;
        }
        // Left from "Minimize to tray" is the one a user presses most.
        tray->setFocus(Qt::TabFocusReason);
        press(tray, Qt::Key_Left);
        if (row[0] != tray) {
            EXPECT_EQ(QApplication::focusWidget(),
                      row[static_cast<size_t>(std::find(row.begin(), row.end(), tray) -
                                              row.begin() - 1)]);
        }
        cancel->click();
    });
    EXPECT_FALSE(w.close());
}

// Arabic: the name and id block aligns right like the lines below it, and
// numbers with units keep their digits before the unit.
TEST_F(ShellEdges, RightToLeftAlignmentAndDigitOrder) {
    preset(keys::generalLanguage, "ar");
    Window& w = shown({940, 680});
    ASSERT_TRUE(QGuiApplication::isRightToLeft());
    DevicePage* page = w.devicePage();
    ASSERT_NE(page, nullptr);
    QLabel* identity = page->identityLabel();
    QLabel* address = page->addressLabel();
    const int identityRight = identity->mapTo(&w, QPoint(inkColumns(identity).second, 0)).x();
    const int addressRight = address->mapTo(&w, QPoint(inkColumns(address).second, 0)).x();
    const int identityLeft = identity->mapTo(&w, QPoint(inkColumns(identity).first, 0)).x();
    keep(&w, "devices_ar");
    EXPECT_NEAR(identityRight, addressRight, 12)
        << "identity ink " << identityLeft << ".." << identityRight;

    go(2);
    for (const char* key : {keys::castFps, keys::generalScale, keys::castResolution}) {
        auto* box = w.findChild<QComboBox*>(key);
        ASSERT_NE(box, nullptr) << key;
        for (int i = 0; i < box->count(); ++i) {
            const QString text = box->itemText(i);
            SCOPED_TRACE(text.toStdString());
            const std::vector<qreal> x = visualPositions(text, box->font());
            // Every visible character left of the one after it in memory.
            std::vector<int> shown;
            for (int c = 0; c < text.size(); ++c)
                if (text[c] != QChar(0x200e) && text[c] != QChar(' ')) shown.push_back(c);
            for (size_t c = 1; c < shown.size(); ++c)
                EXPECT_LT(x[static_cast<size_t>(shown[c - 1])], x[static_cast<size_t>(shown[c])])
                    << "characters " << shown[c - 1] << " and " << shown[c];
        }
    }
}

// At 800 × 600 the settings page (about links included) never scrolls
// sideways, in any language.
TEST_F(ShellEdges, NoSidewaysScrollingAt800x600InAnyLanguage) {
    for (const QString& language : vlui::availableLocales()) {
        SCOPED_TRACE(language.toStdString());
        TearDown();
        SetUp();
        preset(keys::generalLanguage, language);
        preset(keys::aboutSite, "https://site.test");
        Window& w = shown({800, 600}, 2);
        QScrollArea* area = currentArea();
        ASSERT_NE(area, nullptr);
        ASSERT_NE(w.findChild<QPushButton*>("sponsor"), nullptr);
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        settle();
        if (language == QLatin1String("de") || language == QLatin1String("ar"))
            keep(&w, language == QLatin1String("de") ? "settings_800x600_de" : "settings_800x600_ar");
        std::string wide;
        for (QWidget* child : area->widget()->findChildren<QWidget*>()) {
            const QRect r(child->mapTo(area->viewport(), QPoint()), child->size());
            if (child->isVisible() && r.right() > area->viewport()->width())
                wide += " " + describe(child) + "=" + std::to_string(child->minimumSizeHint().width());
        }
        EXPECT_FALSE(area->horizontalScrollBar()->isVisible())
            << "page " << area->widget()->minimumSizeHint().width() << " in "
            << area->viewport()->width() << ":" << wide;
        EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        settle();
        for (QPushButton* button : area->widget()->findChildren<QPushButton*>()) {
            if (!button->isVisible()) continue;
            const QRect r(button->mapTo(area->viewport(), QPoint()), button->size());
            EXPECT_GE(r.left(), 0) << button->objectName().toStdString();
            EXPECT_LE(r.right(), area->viewport()->width()) << button->objectName().toStdString();
        }
    }
}

// A toast floats: every control stays where it was while it shows.
TEST_F(ShellEdges, AToastMovesNoControl) {
    Window& w = shown({940, 680});
    std::map<QWidget*, QRect> before;
    for (QWidget* widget : w.findChildren<QWidget*>())
        if (widget->isVisible()) before[widget] = QRect(widget->mapTo(&w, QPoint()), widget->size());
    ASSERT_NE(w.findChild<QPushButton*>("manage_pairing"), nullptr);
    w.showToast(QStringLiteral("A message long enough to need a line of its own in the bar"));
    settle();
    ASSERT_TRUE(w.toastVisible());
    keep(&w, "toast");
    auto* toast = w.findChild<QLabel*>("toast");
    ASSERT_NE(toast, nullptr);
    const QRect toastRect(toast->mapTo(&w, QPoint()), toast->size());
    EXPECT_GT(toastRect.top(), w.height() / 2) << "at the bottom";
    EXPECT_LE(toastRect.bottom(), w.height());
    for (const auto& [widget, rect] : before) {
        if (widget == toast || !widget->isVisible()) continue;
        EXPECT_EQ(QRect(widget->mapTo(&w, QPoint()), widget->size()), rect) << describe(widget);
    }
    // The toast's own pixels: drawn over the window, in its dark colour.
    const QImage image = w.grab().toImage();
    EXPECT_EQ(QColor(image.pixel(toastRect.center())).name(),
              vlui::themeColor("text_primary").name());
}

// A toast lies over no control: at each size and on each page, no visible
// widget outside the toast's own strip shares a pixel with it, the bottom
// row of buttons and the rail's Settings button included; a message longer
// than the strip is cut there and whole in the tool tip.
TEST_F(ShellEdges, AToastCoversNoControl) {
    const QSize sizes[] = {{940, 680}, {800, 600}, {640, 480}};
    for (const QSize& size : sizes) {
        for (int page = 0; page < 3; ++page) {
            SCOPED_TRACE(std::to_string(size.width()) + " page " + std::to_string(page));
            TearDown();
            SetUp();
            Window& w = shown(size, page);
            w.showToast(QStringLiteral("A message long enough to need a line of its own in the bar"));
            settle();
            ASSERT_TRUE(w.toastVisible());
            auto* toast = w.findChild<QLabel*>("toast");
            ASSERT_NE(toast, nullptr);
            QWidget* strip = toast->parentWidget();
            const QRect toastRect(toast->mapTo(&w, QPoint()), toast->size());
            EXPECT_GT(toastRect.top(), w.height() / 2);
            EXPECT_LE(toastRect.bottom(), w.height());
            if (page == 0) {
                auto* bottom = w.findChild<QPushButton*>("manage_pairing");
                ASSERT_NE(bottom, nullptr);
                const QRect r(bottom->mapTo(&w, QPoint()), bottom->size());
                EXPECT_LT(r.bottom(), toastRect.top()) << "the bottom row stays above the toast";
            }
            std::string covered;
            for (QWidget* widget : w.findChildren<QWidget*>()) {
                if (!widget->isVisible() || widget == toast || widget == strip ||
                    widget->isAncestorOf(toast) || toast->isAncestorOf(widget) ||
                    strip->isAncestorOf(widget))
                    continue;
                // Only what is drawn in the window: parts scrolled out of a
                // viewport are clipped by it.
                QRect visible = widget->visibleRegion().boundingRect();
                if (visible.isEmpty()) continue;
                const QRect r(widget->mapTo(&w, visible.topLeft()), visible.size());
                if (r.intersects(toastRect)) covered += " " + describe(widget);
            }
            EXPECT_TRUE(covered.empty()) << "under the toast:" << covered;
            if (size.width() == 800 && page == 0) keep(&w, "toast_800x600");
        }
    }
    // Far too long for two lines: cut, with the whole text as tool tip.
    TearDown();
    SetUp();
    Window& w = shown({640, 480});
    const QString longText = QString("word ").repeated(200).trimmed();
    w.showToast(longText);
    settle();
    auto* toast = w.findChild<QLabel*>("toast");
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(w.toastText(), longText);
    EXPECT_TRUE(toast->text().endsWith(QChar(0x2026))) << toast->text().toStdString();
    EXPECT_EQ(toast->toolTip(), longText);
    EXPECT_LE(toast->heightForWidth(toast->width()), toast->height() + 2)
        << "the cut text fits the strip";
}

// A 64-character name is elided inside the card, the full name in the tool
// tip, and the buttons beside and below stay on the page.
TEST_F(ShellEdges, ALongNameStaysInsideThePage) {
    const QString name(64, QChar('W'));
    preset(keys::deviceNameSuffix, name);
    Window& w = shown({800, 600});
    QScrollArea* area = currentArea();
    ASSERT_NE(area, nullptr);
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    for (const char* key : {"edit_device_name", "manage_pairing", "check_status"}) {
        auto* button = w.findChild<QPushButton*>(key);
        ASSERT_NE(button, nullptr);
        const QRect r(button->mapTo(area->viewport(), QPoint()), button->size());
        EXPECT_TRUE(area->viewport()->rect().contains(r)) << key;
    }
    keep(&w, "long_name_800x600");
    QLabel* identity = w.devicePage()->identityLabel();
    EXPECT_TRUE(identity->toolTip().endsWith(name));
    EXPECT_FALSE(identity->text().contains(name)) << "elided";
    EXPECT_TRUE(identity->text().contains(QChar(0x2026)));
    // Wider, more of the name shows.
    const qsizetype shown800 = identity->text().count(QChar('W'));
    w.resize(1200, 700);
    settle();
    EXPECT_GT(identity->text().count(QChar('W')), shown800);
}

// The about links: hidden without a site (the default), hidden for a site
// that is no web address, and opening pages below the configured site.
TEST_F(ShellEdges, AboutLinksFollowTheConfiguredSite) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    struct Case {
        const char* site;  // null: the key is not set
        const char* opened;  // null: no buttons
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"javascript:alert(1)", nullptr},
        {"file:///etc/passwd", nullptr},
        {"https://site.test", "https://site.test/download"},
        {"https://site.test/product/", "https://site.test/product/download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site ? c.site : "(unset)");
        TearDown();
        SetUp();
        if (c.site) preset(keys::aboutSite, c.site);
        Window& w = shown({940, 680}, 2);
        for (const char* key : {"check_update", "report_issue", "sponsor"}) {
            auto* button = w.findChild<QPushButton*>(key);
            EXPECT_EQ(button && button->isVisible(), c.opened != nullptr) << key;
        }
        catcher.opened.clear();
        if (auto* button = w.findChild<QPushButton*>("check_update"); button && c.opened) {
            button->click();
            ASSERT_EQ(catcher.opened.size(), 1);
            EXPECT_EQ(catcher.opened.front().toString().toStdString(), c.opened);
            EXPECT_TRUE(w.toastText().isEmpty());
        }
    }
    QDesktopServices::unsetUrlHandler("https");
}

}  // namespace
}  // namespace vlui::testing

#include "shell_edges_test.moc"
