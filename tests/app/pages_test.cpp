/*
 * Checks the parts a page is built from: the scrollable frame with its title row, optional card
 * grid and content, the header icon button, and the button that opens the receive folder. The
 * frame tests read the result through Qt's layout and geometry calls, so no window has to be
 * shown. cardGrid and cards reach into a built page, while whiteShare judges an icon by its
 * rendered pixels. The folder test changes the host's folder between clicks and counts the
 * recorded URLs and toasts.
 */
#include "app/shell/page_frame.hpp"

#include "tests/app/test_host.hpp"
#include "tests/support/harness.hpp"

#include "ui/resources.hpp"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

using vlui::testing::TestHost;
using vlui::testing::UrlRecorder;

// The entries are identical because the grid tests depend on their number and not on what they
// show.
const std::vector<vlui::PageCard> kFiveCards = {{"tab_receive", "ic_folder"},
                                                {"tab_receive", "ic_folder"},
                                                {"tab_receive", "ic_folder"},
                                                {"tab_receive", "ic_folder"},
                                                {"tab_receive", "ic_folder"}};

// The card grid is the page layout's item right after the title row.
QLayout* cardGrid(QScrollArea* area) {
    // Holds only for a page made with cards. Without them item 1 is the first content widget, and
    // layout() gives null.
    QLayout* page = area->widget()->layout();
    return page->itemAt(1)->layout();
}

// Picks the cards by their property, as a page may hold other tool buttons. The geometry checks
// rely on the result being in card order.
QList<QToolButton*> cards(QScrollArea* area) {
    QList<QToolButton*> result;
    for (QToolButton* button : area->widget()->findChildren<QToolButton*>())
        if (button->property("castCard").toBool()) result.append(button);
    return result;
}

TEST(PageFrame, ContentOrderAndNoGridWithoutCards) {
    auto* first = new QLabel("first");
    auto* second = new QLabel("second");
    auto* third = new QLabel("third");
    // The page has no parent, so the unique_ptr frees it, and the labels go with it as children.
    std::unique_ptr<QScrollArea> area(
        vlui::makePage("tab_receive", {}, nullptr, first, second, third));
    EXPECT_EQ(area->frameShape(), QFrame::NoFrame);
    EXPECT_TRUE(area->widgetResizable());
    EXPECT_EQ(area->focusPolicy(), Qt::NoFocus);
    QWidget* page = area->widget();
    EXPECT_EQ(page->objectName(), "page");
    QLayout* layout = page->layout();
    ASSERT_EQ(layout->count(), 5);  // title row, first, third, second, stretch
    EXPECT_EQ(layout->itemAt(1)->widget(), first);
    EXPECT_EQ(layout->itemAt(2)->widget(), third);
    EXPECT_EQ(layout->itemAt(3)->widget(), second);
    EXPECT_NE(layout->itemAt(4)->spacerItem(), nullptr);
    auto* title = page->findChild<QLabel*>("title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), vlui::localized("tab_receive"));

    // Null content takes no place in the layout: title row, label and stretch make 3.
    std::unique_ptr<QScrollArea> sparse(
        vlui::makePage("tab_receive", {}, nullptr, nullptr, new QLabel("only"), nullptr));
    EXPECT_EQ(sparse->widget()->layout()->count(), 3);
}

TEST(PageFrame, CardGridArithmetic) {
    std::unique_ptr<QScrollArea> area(
        vlui::makePage("tab_receive", kFiveCards, nullptr, nullptr, nullptr, nullptr));
    QLayout* grid = cardGrid(area.get());
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->count(), 5);
    EXPECT_EQ(grid->itemAt(5), nullptr);
    EXPECT_EQ(grid->itemAt(-1), nullptr);
    EXPECT_TRUE(grid->hasHeightForWidth());
    EXPECT_EQ(grid->expandingDirections(), Qt::Horizontal);
    // The card height depends on font and style, so it is read here and the sums below are written
    // in terms of it.
    const int h = grid->sizeHint().height();
    EXPECT_GE(h, 94);
    EXPECT_EQ(grid->sizeHint().width(), 160);
    // Cards are 160 wide with gaps of 12. Two need 332 and fit in 400, three need 504 and don't,
    // so five cards take 3 rows with 2 gaps, 24 in all. Five columns need 848, which fits in 860.
    EXPECT_EQ(grid->heightForWidth(400), 3 * h + 24);  // 2 columns
    EXPECT_EQ(grid->heightForWidth(100), 5 * h + 48);  // narrower than a card: 1 column
    EXPECT_EQ(grid->heightForWidth(860), h);           // 5 columns

    grid->setGeometry(QRect(0, 0, 400, 3 * h + 24));
    const auto buttons = cards(area.get());
    ASSERT_EQ(buttons.size(), 5);
    EXPECT_EQ(buttons[0]->geometry(), QRect(0, 0, 160, h));
    // The second column starts at 160 + 12 = 172. The 68 pixels left over in the row are not
    // shared out among the cards.
    EXPECT_EQ(buttons[1]->geometry(), QRect(172, 0, 160, h));
    EXPECT_EQ(buttons[2]->geometry(), QRect(0, h + 12, 160, h));
    EXPECT_EQ(buttons[4]->geometry(), QRect(0, 2 * (h + 12), 160, h));

    area->widget()->setLayoutDirection(Qt::RightToLeft);
    // Set again to place the cards in the new direction. Each x is mirrored within 400: 0 becomes
    // 400 - 160 = 240, and 172 becomes 400 - 172 - 160 = 68.
    grid->setGeometry(QRect(0, 0, 400, 3 * h + 24));
    EXPECT_EQ(buttons[0]->geometry(), QRect(240, 0, 160, h)) << "first card at the right edge";
    EXPECT_EQ(buttons[1]->geometry(), QRect(68, 0, 160, h));

    // takeAt hands the item to the caller, who must delete it; the button itself still belongs to
    // the page.
    QLayoutItem* taken = grid->takeAt(0);
    ASSERT_NE(taken, nullptr);
    delete taken;
    EXPECT_EQ(grid->count(), 4);
    EXPECT_EQ(grid->takeAt(9), nullptr);
}

// The share of white among the icon's pixels in a grab of the button.
double whiteShare(QToolButton* button) {
    // grab() renders the button without showing it. All pixels count, background included, and
    // blended edges below the threshold count as coloured.
    const QImage image = button->grab().toImage();
    int white = 0, coloured = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 240 && c.green() > 240 && c.blue() > 240)
                ++white;
            else
                ++coloured;
        }
    }
    return static_cast<double>(white) / (white + coloured);
}

TEST(PageFrame, HeaderButtonTurnsWhileDown) {
    std::unique_ptr<QToolButton> button(vlui::headerButton("ic_folder", "open_receive_folder"));
    EXPECT_EQ(button->objectName(), "open_receive_folder");
    EXPECT_TRUE(button->property("headerIcon").toBool());
    EXPECT_EQ(button->size(), QSize(40, 40));
    EXPECT_EQ(button->toolTip(), vlui::localized("open_receive_folder"));
    EXPECT_EQ(button->accessibleName(), vlui::localized("open_receive_folder"));
    // A plain black background leaves the icon as the only source of white, so the two shares can
    // be compared.
    button->setStyleSheet("background: black; border: 0;");
    const double up = whiteShare(button.get());
    button->setDown(true);
    const double down = whiteShare(button.get());
    button->setDown(false);
    // At a pixel ratio of 1 the button has 1600 pixels, so the margin of 0.02 is 32 of them.
    EXPECT_GT(down, up + 0.02) << "the pressed icon is the white variant";
    EXPECT_NEAR(whiteShare(button.get()), up, 1e-9);
}

TEST(PageFrame, FolderButtonCreatesAndOpensTheFolder) {
    velvane::testing::TempDir temp;
    TestHost host;
    UrlRecorder recorder({"file"});
    std::unique_ptr<QToolButton> button(vlui::openReceiveFolderButton(host));

    const auto folder = temp.path() / "not" / "yet";
    // Set after the button was made, so the click has to ask the host for the current folder. Two
    // levels of it are missing.
    host.folder = QString::fromStdString(folder.string());
    button->click();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(host.folder));
    EXPECT_TRUE(host.toasts.isEmpty());

    // A plain file stands where a parent folder is needed, so creating the folder fails whatever
    // the user's rights. The empty folder name below is the second failing case.
    velvane::testing::write_file(temp.path() / "file", "x");
    host.folder = QString::fromStdString((temp.path() / "file" / "below").string());
    button->click();
    host.folder.clear();
    button->click();
    // Still the one URL from the first click: a failed click opens nothing and adds one toast.
    EXPECT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(host.toasts, QStringList({vlui::localized("folder_open_failed"),
                                        vlui::localized("folder_open_failed")}));
}

}  // namespace
