/*
 * Lays items out in wrapping rows and draws control text shortened when the width runs out. The
 * layout's height query and its placement share one routine, so the height reported for a width
 * matches the rows set later. The button and the check box compare their width with their size
 * hint at each paint, draw through a changed style option while text() stays whole, and then bring
 * the tool tip in line. The name label instead re-runs a stored message function with a freshly
 * elided name when it is named, shown or changes width.
 */
#include "app/shell/fitting.hpp"

#include "ui/desktop_style.hpp"

#include <QLayoutItem>
#include <QResizeEvent>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>
#include <cmath>

namespace vlui {
namespace {

// How many characters of its text a fitting control keeps at least.
constexpr int kShortestText = 4;

// The count is in UTF-16 units: "Settings" becomes "Sett…", while a text of up to four units comes
// back whole, without an ellipsis.
QString shortText(const QString& text) {
    if (text.size() <= kShortestText) return text;
    return text.left(kShortestText) + QChar(0x2026);
}

// The text of a control of natural width natural drawn in width: elided at
// its end when the room left by the control's own frame, icon and padding is
// less than the text needs.
QString fittedText(const QString& text, const QFontMetrics& metrics, int natural, int width) {
    const int textWidth = metrics.horizontalAdvance(text);
    if (width >= natural) return text;
    // Frame, icon and padding keep their size, so the text bears the whole shortfall: natural 120,
    // text 80 and width 100 leave 80 - 20 = 60 pixels.
    const int room = std::max(0, textWidth - (natural - width));
    return metrics.elidedText(text, Qt::ElideRight, room);
}

}  // namespace

// ---- FlowLayout -------------------------------------------------------------

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
// QList::value yields null for an index out of range, which Qt's walks over a layout take as the
// end.
QLayoutItem* FlowLayout::itemAt(int index) const { return items_.value(index); }
QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
Qt::Orientations FlowLayout::expandingDirections() const { return {}; }
bool FlowLayout::hasHeightForWidth() const { return true; }
int FlowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    // A dry run: the rect's zero height is not used, and only the width decides where rows break.
    return arrange(QRect(0, 0, width - m.left() - m.right(), 0), false) + m.top() + m.bottom();
}
void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect.marginsRemoved(contentsMargins()), true);
}
QSize FlowLayout::sizeHint() const { return minimumSize(); }
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size.grownBy(m);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const bool mirrored = parentWidget() && parentWidget()->isRightToLeft();
    int x = 0;
    int y = 0;
    int rowHeight = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        // The minimum is applied last and so wins over the cap: an item whose minimum exceeds the
        // row sticks out instead of being squeezed.
        const QSize hint = item->sizeHint()
                               .boundedTo(QSize(rect.width(), QWIDGETSIZE_MAX))
                               .expandedTo(item->minimumSize());
        // With width 200 and spacing 10, items of 90 and 90 end at 190; a third of 50 would end at
        // 250 and starts a new row. The x > 0 test keeps an item that is too wide from leaving an
        // empty row above it.
        if (x > 0 && x + hint.width() > rect.width()) {
            x = 0;
            y += rowHeight + spacing();
            rowHeight = 0;
        }
        if (apply) {
            // QRect::right() is left + width - 1, hence the + 1: in a mirrored rect covering 0 to
            // 199, a first item 90 wide starts at 110.
            const int left = mirrored ? rect.right() + 1 - x - hint.width() : rect.x() + x;
            item->setGeometry(QRect(QPoint(left, rect.y() + y), hint));
        }
        x += hint.width() + spacing();
        rowHeight = std::max(rowHeight, hint.height());
    }
    return y + rowHeight;
}

// ---- FittingButton ----------------------------------------------------------

FittingButton::FittingButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // A push button's default horizontal policy keeps layouts from going below the size hint;
    // Preferred lets them shrink it down to minimumSizeHint.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
}

FittingButton::FittingButton(const QIcon& icon, const QString& text, QWidget* parent)
    : QPushButton(icon, text, parent) {
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
}

QSize FittingButton::minimumSizeHint() const {
    const QSize natural = sizeHint();
    const QFontMetrics metrics = fontMetrics();
    const int textWidth = metrics.horizontalAdvance(text());
    const int shortWidth = metrics.horizontalAdvance(shortText(text()));
    // A natural width of 120 with a text of 80 and a short form of 30 gives 70. The max covers
    // texts just over the limit, where the ellipsis can be wider than the letter it replaces.
    return {natural.width() - std::max(0, textWidth - shortWidth), natural.height()};
}

QString FittingButton::shownText() const {
    return fittedText(text(), fontMetrics(), sizeHint().width(), width());
}

void FittingButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = shownText();
    painter.drawControl(QStyle::CE_PushButton, option);
    // A new text arrives without a resize: the tip follows at the next paint.
    updateTip();
}

void FittingButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    updateTip();
}

bool FittingButton::event(QEvent* event) {
    // A new text or font changes what fits without a resize.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::LayoutRequest)
        updateTip();
    return QPushButton::event(event);
}

void FittingButton::updateTip() {
    const bool elided = shownText() != text();
    // tipIsText_ records that the tip was put there by this method, so a tip the caller set first
    // is neither overwritten nor cleared. While the text stays elided, a changed text replaces the
    // old tip.
    if (elided && (toolTip().isEmpty() || tipIsText_)) {
        if (toolTip() != text()) setToolTip(text());
        tipIsText_ = true;
    } else if (!elided && tipIsText_) {
        setToolTip({});
        tipIsText_ = false;
    }
}

// ---- FittingCheckBox --------------------------------------------------------

FittingCheckBox::FittingCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

QSize FittingCheckBox::minimumSizeHint() const {
    const QSize natural = sizeHint();
    const QFontMetrics metrics = fontMetrics();
    const int textWidth = metrics.horizontalAdvance(text());
    const int shortWidth = metrics.horizontalAdvance(shortText(text()));
    return {natural.width() - std::max(0, textWidth - shortWidth), natural.height()};
}

QString FittingCheckBox::shownText() const {
    return fittedText(text(), fontMetrics(), sizeHint().width(), width());
}

void FittingCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = shownText();
    painter.drawControl(QStyle::CE_CheckBox, option);
    updateTip();
}

void FittingCheckBox::resizeEvent(QResizeEvent* event) {
    QCheckBox::resizeEvent(event);
    updateTip();
}

void FittingCheckBox::updateTip() {
    // No flag is kept here, unlike in the button: a tip from elsewhere is replaced or cleared at
    // the next paint or resize.
    const QString tip = shownText() != text() ? text() : QString();
    if (tip != toolTip()) setToolTip(tip);
}

// ---- NameLabel --------------------------------------------------------------

NameLabel::NameLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    // The page decides the width; the name follows it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(80);
}

void NameLabel::setName(const QString& name, Message message, const QString& toolTip) {
    name_ = name;
    // The function is kept and called again on later width changes, so whatever it captures must
    // live as long as the label.
    message_ = std::move(message);
    setToolTip(toolTip.isEmpty() ? name : toolTip);
    render();
}

void NameLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // A new text can change the wrapped height and so cause another resize; reacting to width
    // alone keeps that from rendering again.
    if (event->size().width() != event->oldSize().width()) render();
}

void NameLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    render();
}

void NameLabel::render() {
    // Show and resize events can come before the first setName, and calling an empty std::function
    // would throw.
    if (!message_) return;
    QString shown = name_;
    if (isVisible()) {
        const int room = std::max(40, contentsRect().width() - 8);
        // The plain name is cut before the message is built, so the cut cannot fall inside the
        // markup.
        shown = fontMetrics().elidedText(name_, Qt::ElideMiddle, room);
    }
    const QString text = message_(shown);
    if (text != QLabel::text()) setText(text);
}

// ---- Scale ------------------------------------------------------------------

int scaledPixels(int base) {
    // Rounds to the nearest pixel: 28 at scale 1.25 gives 35, and 24 at 1.1 gives 26.
    return static_cast<int>(std::lround(base * interfaceScale()));
}

QSize scaledIconSize(int base) {
    const int edge = scaledPixels(base);
    return {edge, edge};
}

}  // namespace vlui
