#pragma once
// Widgets that let a page narrow to its window in every language and at every
// font scale instead of scrolling sideways: a layout whose rows wrap, buttons
// and check boxes whose text is elided (the full text then in the tool tip)
// below their natural width, and a label that shows a name supplied by a
// peer elided to the label's width inside a rich-text message.
//
// Threads: interface thread only; needs a QApplication. Ownership is Qt's:
// the widgets belong to their parent, the layout to its widget.

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QPushButton>
#include <QString>

#include <functional>

class QLayoutItem;

namespace vlui {

// Lays its items out in rows from the leading edge (right in a right-to-left
// layout), starting a new row where the next one would not fit; an item wider
// than the row gets the row's width. Its height follows its width; its
// minimum width is that of its widest item's minimum.
class FlowLayout final : public QLayout {
public:
    FlowLayout(QWidget* parent, int spacing);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;  // owned
};

// A push button that may be narrower than its text: the text is then elided
// at its end and the full text becomes the tool tip (a tool tip set with
// setToolTip is kept otherwise), from the next resize or paint of the shown
// button. Its minimum width is the icon, the padding and a few characters.
class FittingButton : public QPushButton {
    Q_OBJECT
public:
    explicit FittingButton(const QString& text = {}, QWidget* parent = nullptr);
    FittingButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void updateTip();
    bool tipIsText_ = false;
};

// The same for a check box: the label is elided below its natural width and
// the full label is then the tool tip.
class FittingCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit FittingCheckBox(const QString& text, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateTip();
};

// A rich-text label whose text is message(shown name) for a name that a peer
// or the user supplied: the name is elided in the middle to the label's width
// (never the label widened by it) and the full name is the tool tip. The rest
// of the message wraps. Until the label is shown the whole name is used.
class NameLabel : public QLabel {
    Q_OBJECT
public:
    using Message = std::function<QString(const QString& shownName)>;
    explicit NameLabel(QWidget* parent = nullptr);

    void setName(const QString& name, Message message, const QString& toolTip = {});
    QString name() const { return name_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void render();

    QString name_;
    Message message_;
};

// An icon edge of base pixels at the current interface scale (the font scale
// that applyDesktopStyle last set), so icons grow with the text.
int scaledPixels(int base);
QSize scaledIconSize(int base);

}  // namespace vlui
