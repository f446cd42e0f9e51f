/*
 * Gives the application its look in three layers: a proxy style for behaviour and sizes, a font,
 * and a style sheet filled from the colour table. applyDesktopStyle ties them together: it stores
 * the scale, installs the style object as both style and application-wide event filter on its
 * first run, then sets font and sheet again on each call. The filter and the style share one flag,
 * through which a mouse press seen by the filter changes a later style answer. The stored scale
 * feeds the pixel metrics, while the sheet builder takes its scale as a parameter.
 */
#include "ui/desktop_style.hpp"

#include "ui/resources.hpp"

#include <QAbstractSlider>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWidget>

#include <algorithm>

namespace vlui {
namespace {

// Written by applyDesktopStyle, read while widgets are built and drawn;
// interface thread only.
double current_scale = 1.0;

class DesktopStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the Fusion style passed to it, so nothing here deletes it.
    DesktopStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    ~DesktopStyle() override = default;

    // Installed on the application, so it sees events before their receivers do. It only observes
    // and adjusts: each path returns false, and the event goes on to its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        // Qt sends a double click in place of the second press, so both count as a press.
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
            // Assigned rather than only set: a press on another object clears a mark left behind
            // when a release never arrived.
            seek_pressed_ = is_seek_slider(watched);
            return false;
        }
        if (type == QEvent::MouseButtonRelease) {
            seek_pressed_ = false;
            return false;
        }
        if (type != QEvent::Resize && type != QEvent::Show) return false;
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (!dialog) return false;
        const QSize minimum = dialog->minimumSize();
        // Each side is raised on its own and never lowered: a minimum of 500 × 100 becomes 500 ×
        // 240. Setting the minimum can resize the dialog and bring this filter back in; the
        // minimum then passes this test, so the recursion ends.
        if (minimum.width() < 400 || minimum.height() < 240) {
            const QSize wanted(std::max(minimum.width(), 400), std::max(minimum.height(), 240));
            const QSize maximum = dialog->maximumSize();
            // The maximum is lifted first so that it never lies below the new minimum. A dialog
            // fixed at 300 × 200 thus stays fixed, at 400 × 240.
            if (maximum.width() < wanted.width() || maximum.height() < wanted.height())
                dialog->setMaximumSize(maximum.expandedTo(wanted));
            dialog->setMinimumSize(wanted);
        }
        return false;
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect) return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    // Check boxes, radio buttons and the icons Qt sizes by itself grow with
    // the font, so a scaled page does not show text beside tiny marks.
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        const int value = QProxyStyle::pixelMetric(metric, option, widget);
        switch (metric) {
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
        case PM_ExclusiveIndicatorWidth:
        case PM_ExclusiveIndicatorHeight:
        case PM_SmallIconSize:
        case PM_ButtonIconSize:
        case PM_ListViewIconSize:
            // Rounded to the nearest pixel, halves upward: 13 at scale 1.5 gives 19.5 and so 20.
            return static_cast<int>(std::lround(value * current_scale));
        default:
            return value;
        }
    }

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // The base answer is kept and the left button is only added to it, so buttons that already
        // jump to the clicked position still do.
        int answer = QProxyStyle::styleHint(hint, option, widget, returnData);
        // QSlider asks this hint without naming itself, so a press that the
        // filter saw arrive at the seek slider stands in for the widget.
        if (hint == SH_Slider_AbsoluteSetButtons &&
            (widget ? is_seek_slider(widget) : seek_pressed_))
            answer |= Qt::LeftButton;
        return answer;
    }

private:
    // Name and type must both match, so another kind of object with the same name is not taken for
    // the slider.
    static bool is_seek_slider(const QObject* object) {
        return object->objectName() == QLatin1StringView("playback_seek") &&
               qobject_cast<const QAbstractSlider*>(object);
    }

    // Between a mouse press on the seek slider and the next release.
    // Interface thread only.
    bool seek_pressed_ = false;
};

// The one style of the process. The application owns it once installed; the
// guarded pointer only tells whether it still exists.
QPointer<DesktopStyle> desktop_style;

// HexRgb drops the alpha channel, so a translucent colour must be blended before it comes here.
QString hex(const QColor& color) { return color.name(QColor::HexRgb); }

// At most six significant digits, no trailing zeros (26.4, 16.8, 22).
QString point_size(double size) { return QString::number(size, 'g', 6); }

// Flattens the translucent selection colour onto white, channel by channel, because hex() would
// lose its alpha. With base 255, over 55 and alpha 0.5 a channel becomes 255 + 0.5 × (55 - 255) =
// 155.
QColor selection_color() {
    const QColor white = themeColor("white");
    const QColor selected = themeColor("list_item_selected");
    const double alpha = selected.alphaF();
    auto blend = [alpha](int base, int over) {
        return static_cast<int>(std::lround(base + alpha * (over - base)));
    };
    return QColor(blend(white.red(), selected.red()), blend(white.green(), selected.green()),
                  blend(white.blue(), selected.blue()));
}

// The placeholders are numbered by the argument order in desktopStyleSheet: %1 background, %2
// text, %3 divider, %4 and %5 title and brand sizes, %6 secondary text, %7 accent, %8 selection.
// Change both together. Rule order matters too: between equally specific rules the later one wins,
// so a pressed button, which is usually hovered as well, shows the pressed colours.
const char* const style_sheet =
    "QMainWindow,QScrollArea,QWidget#page {background:%1;} QWidget {color:%2;} "
    "QWidget#rail,QFrame#card,QGroupBox {background:white;} QFrame#card,QGroupBox {border:1px "
    "solid %3;border-radius:12px;}QGroupBox#settings_section {margin-top:0;padding:8px;} "
    "QGroupBox {margin-top:1.4em;padding:12px;} QGroupBox::title "
    "{subcontrol-origin:margin;left:8px;font-weight:bold;}QLabel#title "
    "{font-size:%4pt;font-weight:700;} QLabel#brand {font-size:%5pt;font-weight:700;}QLabel#muted "
    "{color:%6;} QPushButton,QToolButton,QComboBox,QSpinBox,QLineEdit,QListWidget "
    "{background:white;border:1px solid %3;border-radius:7px;padding:6px;}QAbstractItemView "
    "{outline:0;selection-background-color:%8;selection-color:%2;} "
    "QAbstractItemView::item:selected {background:%8;color:%2;}QComboBox,QSpinBox "
    "{padding-right:22px;}QComboBox::drop-down {subcontrol-origin:padding;subcontrol-position:"
    "center right;width:18px;margin-right:3px;border:0;background:transparent;}QComboBox::down-"
    "arrow,QSpinBox::down-arrow {image:url(:/vl/assets/icons/ic_down.svg);width:12px;height:10px;"
    "}QSpinBox::up-arrow {image:url(:/vl/assets/icons/ic_up.svg);width:12px;height:10px;}QSpinBox"
    "::up-button,QSpinBox::down-button {subcontrol-origin:padding;width:16px;height:11px;margin-"
    "right:3px;border:0;background:transparent;}QSpinBox::up-button {subcontrol-position:top "
    "right;margin-top:2px;}QSpinBox::down-button {subcontrol-position:bottom right;margin-bottom:"
    "2px;}QPushButton {padding:7px 12px;} QPushButton[nav=true] {text-align:left;border:2px solid "
    "transparent;padding:10px;}QPushButton:hover,QToolButton:hover {background:%1;} "
    "QPushButton:checked {background:%7;color:white;}QPushButton:focus,QToolButton:focus,"
    "QComboBox:focus,QSpinBox:focus,QLineEdit:focus,QListWidget:focus,QCheckBox:focus,"
    "QRadioButton:focus {border:2px solid %7;}QPushButton:checked:focus {border:2px solid %2;} "
    "QPushButton:pressed,QToolButton:pressed {background:%2;color:white;}QPushButton:disabled "
    "{color:%6;background:%1;} QSplitter::handle {background:%3;} QSplitter::handle:focus "
    "{background:%7;}QToolButton[roundIcon=true] {background:transparent;border:2px solid "
    "transparent;border-radius:16px;padding:0;}QToolButton[roundIcon=true]:hover "
    "{background:%3;}QToolButton[roundIcon=true]:focus {border-color:%7;}QToolButton[roundIcon="
    "true]:pressed {background:%8;}QToolButton[castCard=true] {padding-top:10px;}QToolButton["
    "headerIcon=true] {border-radius:20px;padding:0;}QLabel#toast {background:%2;color:white;"
    "border-radius:8px;padding:9px;}";

}  // namespace

QString desktopStyleSheet(bool sending, double scale) {
    const QString accent = hex(themeColor(sending ? "src_device" : "dst_device"));
    // Multi-argument arg fills %1-%8 in one pass.
    return QString::fromLatin1(style_sheet)
        .arg(hex(themeColor("background")), hex(themeColor("text_primary")),
             hex(themeColor("divider")), point_size(22 * scale), point_size(14 * scale),
             hex(themeColor("text_secondary")), accent, hex(selection_color()));
}

double interfaceScale() { return current_scale; }

void applyDesktopStyle(bool sending, double scale) {
    // Stored before anything else, because setting the style, font or sheet can make widgets ask
    // for pixel metrics, which read it. It is also kept when there is no QApplication and the
    // function returns early.
    current_scale = scale;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    // The mark sits on the application object, so a new application gets its own installation. The
    // guarded pointer is null once the previous style was deleted, and a fresh one is then
    // created.
    if (!app->property("vlDesktopStyle").toBool()) {
        if (!desktop_style) desktop_style = new DesktopStyle;
        QApplication::setStyle(desktop_style);
        app->installEventFilter(desktop_style);
        app->setProperty("vlDesktopStyle", true);
    }
    // Starts from the current font to keep its family and weight. The size is absolute, so
    // repeated calls do not add up: scale 1.5 gives 16.5 pt each time.
    QFont font = QApplication::font();
    font.setPointSizeF(11 * scale);
    QApplication::setFont(font);
    app->setStyleSheet(desktopStyleSheet(sending, scale));
}

// Replaces whatever style sheet the widget had of its own. Colours are filled in at the time of
// the call and sizes are fixed pixels, independent of the interface scale; the 3-pixel radius is
// half the 6-pixel height, which rounds the ends fully.
void applyScrollBarStyle(QWidget* widget) {
    if (!widget) return;
    widget->setStyleSheet(
        QStringLiteral(
            "QScrollBar:horizontal{height:6px;margin:0;background:%1;border-radius:3px;}"
            "QScrollBar::handle:horizontal{min-width:24px;background:%2;border-radius:3px;}"
            "QScrollBar::add-line:horizontal,QScrollBar::sub-line:horizontal{width:0;}"
            "QScrollBar::add-page:horizontal,QScrollBar::sub-page:horizontal{background:"
            "transparent;}")
            .arg(hex(themeColor("divider")), hex(themeColor("text_secondary"))));
}

}  // namespace vlui
