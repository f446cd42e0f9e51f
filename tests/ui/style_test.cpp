/*
 * Checks the look that applyDesktopStyle gives the whole application: font, style sheet, dialog
 * sizes, slider clicks and focus drawing. All of this is state of the one QApplication, so the
 * fixture applies the receiving role at scale 1.0 before each test. The sheet is compared with a
 * stored golden text, and the sending role is derived from that text by exchanging the accent
 * colour. The scroll bar test at the end works on a single widget and needs no fixture.
 */
#include "ui/desktop_style.hpp"

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QSlider>
#include <QStyleOptionFocusRect>
#include <QTest>
#include "tests/ui/qt_print.hpp"

#include <gtest/gtest.h>

namespace {

#include "style_golden.inc"

class VluiStyle : public ::testing::Test {
protected:
    // Undoes what an earlier test left behind, such as another scale or the sending role.
    void SetUp() override { vlui::applyDesktopStyle(false, 1.0); }
};

// The sizes are multiples of the scale: 11 * 1.2 = 13.2, 22 * 1.2 = 26.4 and 14 * 1.2 = 16.8.
// Going back to 1.0 must give exactly 11 again, which fails if the scale is applied to the current
// font instead of the base size.
TEST_F(VluiStyle, FontAndSheetFollowTheScale) {
    vlui::applyDesktopStyle(false, 1.2);
    EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 13.2);
    const QString sheet = qApp->styleSheet();
    EXPECT_TRUE(sheet.contains(QStringLiteral("font-size:26.4pt"))) << sheet.toStdString();
    EXPECT_TRUE(sheet.contains(QStringLiteral("font-size:16.8pt")));
    vlui::applyDesktopStyle(false, 1.0);
    EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), 11.0);
}

TEST_F(VluiStyle, WholeSheetInTheReceivingRole) {
    // Checks the sheet as installed and as generated, so a difference between the two is caught as
    // well.
    EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(golden_sheet));
    EXPECT_EQ(vlui::desktopStyleSheet(false, 1.0), QString::fromUtf8(golden_sheet));
}

TEST_F(VluiStyle, SendingRoleAccent) {
    // replace() changes each occurrence, so the comparison also fails if the roles differ in
    // anything besides this colour.
    QString expected = QString::fromUtf8(golden_sheet);
    expected.replace(QStringLiteral("#246bfd"), QStringLiteral("#168443"));
    EXPECT_EQ(vlui::desktopStyleSheet(true, 1.0), expected);
    vlui::applyDesktopStyle(true, 1.0);
    EXPECT_TRUE(
        qApp->styleSheet().contains(QStringLiteral("QPushButton:checked {background:#168443;")));
}

TEST_F(VluiStyle, InstalledOnce) {
    // Kept to compare the pointer later: a second installation would put a new style object in its
    // place.
    QStyle* first = QApplication::style();
    vlui::applyDesktopStyle(false, 1.0);
    vlui::applyDesktopStyle(false, 1.5);
    EXPECT_TRUE(qApp->property("vlDesktopStyle").toBool());
    // The style sheet wraps the style; the proxy underneath stays the same.
    EXPECT_EQ(QApplication::style(), first);

    // The filter is still the application's after the repeated calls: a
    // dialog shown now grows to the minimum.
    QDialog dialog;
    // The minimum is already set when show() returns, so no event loop has to run before the
    // check.
    dialog.show();
    EXPECT_EQ(dialog.minimumSize(), QSize(400, 240));
    vlui::applyDesktopStyle(false, 1.0);
}

// A default QSize is -1 by -1 and therefore invalid, which is how a case says that a size is not
// set or not checked.
struct DialogCase {
    const char* name;
    QSize minimum;  // invalid: none set
    QSize maximum;  // invalid: none set
    QSize expected_minimum;
    QSize expected_maximum;  // invalid: unchecked
};

// Width and height are raised separately: 600 x 100 becomes 600 x 240. A maximum below the minimum
// has to grow with it, so 350 x 200 becomes 400 x 240.
TEST_F(VluiStyle, DialogSizes) {
    const DialogCase cases[] = {
        {"no minimum", QSize(), QSize(), QSize(400, 240), QSize()},
        {"small maximum", QSize(), QSize(350, 200), QSize(400, 240), QSize(400, 240)},
        {"large minimum", QSize(500, 300), QSize(), QSize(500, 300), QSize()},
        {"wide only", QSize(600, 100), QSize(), QSize(600, 240), QSize()},
    };
    for (const DialogCase& c : cases) {
        QDialog dialog;
        if (c.minimum.isValid()) dialog.setMinimumSize(c.minimum);
        if (c.maximum.isValid()) dialog.setMaximumSize(c.maximum);
        dialog.show();
        EXPECT_EQ(dialog.minimumSize(), c.expected_minimum) << c.name;
        if (c.expected_maximum.isValid()) {
            EXPECT_EQ(dialog.maximumSize(), c.expected_maximum) << c.name;
        }
        EXPECT_GE(dialog.width(), c.expected_minimum.width()) << c.name;
        EXPECT_GE(dialog.height(), c.expected_minimum.height()) << c.name;
        dialog.hide();
    }
}

// The object name decides the behaviour. A click at 240 of 300 pixels means 80 on a range of 0 to
// 100, with 3 allowed for the width of the handle. The other slider keeps Qt's usual page step and
// moves from 0 to 10.
TEST_F(VluiStyle, LeftClickJumpsOnlyOnTheSeekSlider) {
    const std::pair<const char*, bool> sliders[] = {{"playback_seek", true}, {"volume", false}};
    for (const auto& [name, jumps] : sliders) {
        QSlider slider(Qt::Horizontal);
        slider.setObjectName(QString::fromLatin1(name));
        slider.setRange(0, 100);
        slider.setPageStep(10);
        // The fixed size is what ties the click position to an expected value.
        slider.setFixedSize(300, 30);
        slider.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&slider));
        QTest::mouseClick(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(240, 15));
        if (jumps) {
            EXPECT_NEAR(slider.value(), 80, 3) << name;
        } else {
            EXPECT_EQ(slider.value(), 10) << name;
        }
    }
}

// Records whether the base drawing reached the painter.
TEST_F(VluiStyle, NoFocusRectangle) {
    QImage image(40, 40, QImage::Format_ARGB32);
    // The image starts fully transparent, so a pixel with any alpha proves that something was
    // drawn.
    image.fill(Qt::transparent);
    QPushButton button;
    QStyleOptionFocusRect option;
    option.initFrom(&button);
    option.rect = QRect(5, 5, 30, 30);
    option.backgroundColor = Qt::white;
    {
        // The inner scope ends the painter before the pixels are read and before a second painter
        // opens on the same image.
        QPainter painter(&image);
        QApplication::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, &button);
    }
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;

    // Another primitive still draws.
    QStyleOption frame;
    frame.initFrom(&button);
    frame.rect = QRect(5, 5, 30, 30);
    {
        QPainter painter(&image);
        // The image is still empty here, as the loop above showed, so visible pixels can only come
        // from these two calls.
        QApplication::style()->drawPrimitive(QStyle::PE_FrameDefaultButton, &frame, &painter,
                                             &button);
        QApplication::style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &frame, &painter,
                                             &button);
    }
    bool drawn = false;
    for (int y = 0; y < 40 && !drawn; ++y)
        for (int x = 0; x < 40 && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) != 0;
    EXPECT_TRUE(drawn);
}

TEST(VluiScrollBarStyle, ThinHorizontalBar) {
    QWidget widget;
    vlui::applyScrollBarStyle(&widget);
    EXPECT_EQ(
        widget.styleSheet(),
        QStringLiteral("QScrollBar:horizontal{height:6px;margin:0;background:#dce2eb;border-"
                       "radius:3px;}QScrollBar::handle:horizontal{min-width:24px;background:"
                       "#57657a;border-radius:3px;}QScrollBar::add-line:horizontal,"
                       "QScrollBar::sub-line:horizontal{width:0;}QScrollBar::add-page:"
                       "horizontal,QScrollBar::sub-page:horizontal{background:transparent;}"));
}

}  // namespace
