/*
 * Builds pages as a title row, an optional block of cards and content widgets stacked above a
 * stretch, all inside a scroll area. The card layout derives its column count from the width it is
 * given, and since the scroll area resizes the page with its viewport, the cards reflow with the
 * window. Texts are localized and icon sizes scaled once, while the widgets are built, so a change
 * of language or scale needs new ones. Cards and title-row buttons share one button class that
 * swaps its icon while pressed.
 */
#include "app/shell/page_frame.hpp"

#include "ui/resources.hpp"
#include "app/shell/fitting.hpp"
#include "app/shell/shell_host.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLayoutItem>
#include <QScrollArea>
#include <QStyleOptionToolButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace vlui {
namespace {

// Used both for the layout's cells and for the buttons' fixed width; the two must agree or cards
// would not fill their cells.
constexpr int kCardWidth = 160;
constexpr int kCardSpacing = 12;

// Cards of one width in as many columns as fit, rows filled from the leading
// edge; the last row may be partial.
class CardRows final : public QLayout {
public:
    CardRows() { setSpacing(kCardSpacing); }
    // QLayout leaves its items to the subclass, so they are deleted here. A widget's item does not
    // own the widget, which belongs to its parent.
    ~CardRows() override {
        while (!items_.empty()) {
            delete items_.back();
            items_.pop_back();
        }
    }

    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    QSize minimumSize() const override { return sizeHint(); }

    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        if (items_.empty()) return;
        const int s = spacing();
        const int h = itemHeight();
        const int columns = columnsFor(rect.width());
        const QWidget* parent = parentWidget();
        const Qt::LayoutDirection direction = parent ? parent->layoutDirection() : Qt::LeftToRight;
        for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
            const int column = i % columns;
            const int row = i / columns;
            QRect cell(rect.left() + column * (s + kCardWidth), rect.top() + row * (s + h),
                       kCardWidth, h);
            // Cells are computed left to right and then mirrored inside rect: in a right-to-left
            // page 504 pixels wide, the first cell moves from x = 0 to x = 344.
            items_[static_cast<size_t>(i)]->setGeometry(QStyle::visualRect(direction, rect, cell));
        }
    }

    QLayoutItem* itemAt(int index) const override {
        if (index < 0 || index >= count()) return nullptr;
        return items_[static_cast<size_t>(index)];
    }
    // Ownership passes to the caller, since the item leaves the list that the destructor deletes.
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = items_[static_cast<size_t>(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    int count() const override { return static_cast<int>(items_.size()); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        if (items_.empty()) return 0;
        const int s = spacing();
        // Division rounded up: 7 cards in 3 columns give (7 - 1) / 3 + 1 = 3 rows, and with cards
        // 94 high the height is 3 * 94 + 2 * 12 = 306.
        const int rows = (count() - 1) / columnsFor(width) + 1;
        return rows * itemHeight() + (rows - 1) * s;
    }
    QSize sizeHint() const override {
        if (items_.empty()) return {0, 0};
        // Asks for a single column, so the cards do not stop the page from narrowing; further
        // columns come from whatever width setGeometry receives.
        return {kCardWidth, itemHeight()};
    }

private:
    int columnsFor(int width) const {
        // The last column needs no gap after it, so one spacing is added to the width first: 504
        // gives 516 / 172 = 3 columns, 503 gives 2. At least one column is kept because callers
        // divide by the result.
        return std::max(1, (width + spacing()) / (spacing() + kCardWidth));
    }
    // The tallest card sets the height of all rows, which keeps the grid even when one label needs
    // more room.
    int itemHeight() const {
        int h = 0;
        for (const QLayoutItem* item : items_) h = std::max(h, item->sizeHint().height());
        return h;
    }

    std::vector<QLayoutItem*> items_;  // owned
};

QString iconPath(const char* icon) {
    return QStringLiteral(":/vl/assets/icons/") + QString::fromUtf8(icon) + QStringLiteral(".svg");
}

// A tool button whose icon is drawn white while the button is down.
class ActionButton final : public QToolButton {
public:
    explicit ActionButton(const char* icon) : pressedIcon_(tintedIcon(icon, themeColor("white"))) {
        setIcon(QIcon(iconPath(icon)));
    }
    ~ActionButton() override = default;

protected:
    void initStyleOption(QStyleOptionToolButton* option) const override {
        QToolButton::initStyleOption(option);
        // Changes only the option used for drawing. The button's own icon stays set, so nothing
        // has to be restored on release.
        if (isDown()) option->icon = pressedIcon_;
    }

private:
    QIcon pressedIcon_;
};

}  // namespace

QScrollArea* scrollPage(QWidget* page) {
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    // Without this the page would keep its own size instead of following the viewport, and the
    // cards could not reflow.
    area->setWidgetResizable(true);
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidget(page);
    return area;
}

QScrollArea* makePage(const char* titleKey, const std::vector<PageCard>& cards, QWidget* header,
                      QWidget* first, QWidget* second, QWidget* third) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(localized(titleKey));
    title->setObjectName(QStringLiteral("title"));
    titleRow->addWidget(title, 1, Qt::AlignVCenter);
    if (header) titleRow->addWidget(header, 0, Qt::AlignVCenter);
    layout->addLayout(titleRow);

    if (!cards.empty()) {
        auto* grid = new CardRows;
        layout->addLayout(grid);
        for (const PageCard& card : cards) {
            auto* button = new ActionButton(card.icon);
            // The untranslated key serves as object name, so a card can be found in whatever
            // language it shows.
            button->setObjectName(QString::fromUtf8(card.key));
            button->setProperty("castCard", true);
            button->setText(localized(card.key));
            button->setIconSize(scaledIconSize(28));
            button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            button->setMinimumHeight(94);
            button->setFixedWidth(kCardWidth);
            grid->addWidget(button);
        }
    }

    for (QWidget* content : {first, third, second}) {
        if (content) layout->addWidget(content);
    }
    // Takes up the spare height when the page is shorter than the viewport, so the content stays
    // at the top.
    layout->addStretch(1);
    return scrollPage(page);
}

QToolButton* headerButton(const char* icon, const char* key) {
    auto* button = new ActionButton(icon);
    button->setObjectName(QString::fromUtf8(key));
    button->setProperty("headerIcon", true);
    button->setIconSize(scaledIconSize(24));
    button->setFixedSize(scaledIconSize(40));
    const QString text = localized(key);
    // The button shows no text, so assistive tools need the name given to them separately.
    button->setAccessibleName(text);
    button->setToolTip(text);
    return button;
}

QToolButton* openReceiveFolderButton(ShellHost& host) {
    QToolButton* button = headerButton("ic_folder", "open_receive_folder");
    // The folder is read at each click, so a changed setting applies at once. The host is captured
    // by reference and must outlive the button.
    QObject::connect(button, &QToolButton::clicked, button, [&host] {
        const QString folder = host.receiveDirectory();
        // The order counts: an empty path is refused before anything is created, and mkpath also
        // succeeds for a folder that already exists.
        if (folder.isEmpty() || !QDir().mkpath(folder) ||
            !QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
            host.showToast(localized("folder_open_failed"));
        }
    });
    return button;
}

}  // namespace vlui
