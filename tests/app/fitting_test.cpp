#include "app/shell/fitting.hpp"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

using vlui::FittingButton;
using vlui::FittingCheckBox;
using vlui::FlowLayout;
using vlui::NameLabel;

const QString kLong = QStringLiteral("Manage the paired devices of this computer");

// A control at its natural width shows its whole text and no tool tip of
// its own; narrower it elides and the tool tip carries the whole text; a
// tool tip of the caller's stays.
TEST(Fitting, ButtonsAndCheckBoxesElideBelowTheirNaturalWidth) {
    struct Case {
        int less;  // pixels below the natural width
        bool elided;
    };
    const Case cases[] = {{0, false}, {1, true}, {120, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.less);
        FittingButton button(kLong);
        FittingCheckBox box(kLong);
        for (QWidget* widget : {static_cast<QWidget*>(&button), static_cast<QWidget*>(&box)}) {
            widget->show();
            widget->resize(widget->sizeHint().width() - c.less, widget->sizeHint().height());
            QCoreApplication::processEvents();
            EXPECT_LT(widget->minimumSizeHint().width(), widget->sizeHint().width() - 120);
        }
        EXPECT_EQ(button.shownText() != kLong, c.elided) << button.shownText().toStdString();
        EXPECT_EQ(box.shownText() != kLong, c.elided);
        EXPECT_EQ(button.toolTip(), c.elided ? kLong : QString());
        EXPECT_EQ(box.toolTip(), c.elided ? kLong : QString());
        if (c.elided) {
            EXPECT_TRUE(button.shownText().endsWith(QChar(0x2026)));
            EXPECT_LE(button.fontMetrics().horizontalAdvance(button.shownText()),
                      button.fontMetrics().horizontalAdvance(kLong) - c.less);
        }
    }
    FittingButton own(kLong);
    own.setToolTip(QStringLiteral("/the/full/path"));
    own.show();
    own.resize(60, own.sizeHint().height());
    QCoreApplication::processEvents();
    EXPECT_EQ(own.toolTip(), "/the/full/path");
    own.resize(own.sizeHint());
    QCoreApplication::processEvents();
    EXPECT_EQ(own.toolTip(), "/the/full/path");
    // A longer text without a resize: the tip follows at the next paint.
    FittingButton grown(QStringLiteral("OK"));
    grown.show();
    grown.resize(grown.sizeHint());
    QCoreApplication::processEvents();
    EXPECT_TRUE(grown.toolTip().isEmpty());
    grown.setText(kLong);
    grown.repaint();
    EXPECT_EQ(grown.toolTip(), kLong);
}

// Rows wrap where the next item would not fit, from the leading edge;
// an item wider than the row gets the row's width.
TEST(Fitting, FlowLayoutWrapsFromTheLeadingEdge) {
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        QWidget row;
        row.setLayoutDirection(direction);
        auto* layout = new FlowLayout(&row, 8);
        auto* a = new FittingButton(QStringLiteral("Refresh status"));
        auto* b = new FittingButton(QStringLiteral("Disconnect"));
        auto* c = new FittingButton(kLong + kLong);
        for (QWidget* w : {static_cast<QWidget*>(a), static_cast<QWidget*>(b),
                           static_cast<QWidget*>(c)})
            layout->addWidget(w);
        const int wide = a->sizeHint().width() + b->sizeHint().width() + c->sizeHint().width() + 16;
        EXPECT_EQ(layout->heightForWidth(wide), a->sizeHint().height());
        const int narrow = a->sizeHint().width() + b->sizeHint().width() + 8;
        EXPECT_EQ(layout->heightForWidth(narrow), 2 * a->sizeHint().height() + 8);
        layout->setGeometry(QRect(0, 0, narrow, layout->heightForWidth(narrow)));
        EXPECT_EQ(a->geometry().top(), b->geometry().top());
        EXPECT_GT(c->geometry().top(), a->geometry().top());
        EXPECT_EQ(c->width(), narrow) << "the long one takes the row and elides";
        EXPECT_NE(c->shownText(), c->text());
        if (direction == Qt::LeftToRight)
            EXPECT_LT(a->geometry().left(), b->geometry().left());
        else
            EXPECT_GT(a->geometry().left(), b->geometry().left());
        EXPECT_LE(layout->minimumSize().width(), c->minimumSizeHint().width());
    }
}

// A name elided to the label's width inside the message, the whole name in
// the tool tip; before the label is shown, the whole name.
TEST(Fitting, NameLabelElidesTheNameToItsWidth) {
    const QString name(114, QChar('W'));
    NameLabel label;
    label.setName(name, [](const QString& shown) { return QStringLiteral("To <b>%1</b>").arg(shown); });
    EXPECT_EQ(label.text(), "To <b>" + name + "</b>");
    EXPECT_EQ(label.toolTip(), name);
    label.resize(240, 40);
    label.show();
    EXPECT_FALSE(label.text().contains(name));
    EXPECT_TRUE(label.text().contains(QChar(0x2026)));
    const qsizetype at240 = label.text().count(QChar('W'));
    label.resize(480, 40);
    EXPECT_GT(label.text().count(QChar('W')), at240);
    label.setName(name, [](const QString&) { return QStringLiteral("Idle"); }, QStringLiteral("tip"));
    EXPECT_EQ(label.text(), "Idle");
    EXPECT_EQ(label.toolTip(), "tip");
}

}  // namespace
