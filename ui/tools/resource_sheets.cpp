// Draws the interface resources into sheets for a person to look at:
//   vlui_resource_sheets OUTPUT_FOLDER
// writes icons.png (every icon in its own colours, tinted with the receiving
// role's accent and tinted white on the text colour, the logos, and the audio
// backdrop with its disc), one locale-<code>.png per locale with the texts
// that wrap, break or carry placeholders, and locales.png with all of them.
#include "ui/desktop_style.hpp"
#include "ui/resources.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

// Lists the embedded icon folder itself, so a new icon appears on the sheet without a change here.
// Dropping the four characters of ".svg" leaves the bare name that tintedIcon expects.
QStringList icon_names() {
    QStringList names =
        QDir(QStringLiteral(":/vl/assets/icons")).entryList({QStringLiteral("*.svg")});
    for (QString& name : names) name.chop(4);
    return names;
}

QImage icons_sheet() {
    const QStringList names = icon_names();
    constexpr int columns = 4;
    constexpr int cell_width = 420;
    constexpr int cell_height = 64;
    // Rounds up so that a partly filled last row gets its space. Nine icons give (9 + 3) / 4 = 3
    // rows, an icon area of 3 * 64 + 16 = 208 px, art starting at 224 and a sheet of 1696 × 784.
    const int rows = static_cast<int>((names.size() + columns - 1) / columns);
    const int icons_height = rows * cell_height + 16;
    const int art_top = icons_height + 16;
    QImage sheet(columns * cell_width + 16, art_top + 560, QImage::Format_ARGB32);
    sheet.fill(vlui::themeColor("background"));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QFont font = p.font();
    font.setPixelSize(14);
    p.setFont(font);
    for (int i = 0; i < names.size(); ++i) {
        // Cells fill row by row: icon 5 is in column 1 of row 1, at x = 428, y = 72.
        const int x = 8 + (i % columns) * cell_width;
        const int y = 8 + (i / columns) * cell_height;
        const QByteArray name = names[i].toUtf8();
        QSvgRenderer own(QStringLiteral(":/vl/assets/icons/") + names[i] + QStringLiteral(".svg"));
        own.render(&p, QRectF(x, y + 8, 48, 48));
        p.drawPixmap(
            x + 56, y + 8,
            vlui::tintedIcon(name.constData(), vlui::themeColor("dst_device")).pixmap(48, 48));
        // The filled square is 4 px larger than the icon on each side, so a white glyph has a
        // visible border around it.
        p.fillRect(QRect(x + 112, y + 4, 56, 56), vlui::themeColor("text_primary"));
        p.drawPixmap(x + 116, y + 8, vlui::tintedIcon(name.constData(), Qt::white).pixmap(48, 48));
        p.setPen(vlui::themeColor("text_primary"));
        // The caption is 240 px wide and ends 4 px before the next cell.
        p.drawText(QRect(x + 176, y + 8, cell_width - 180, 48), Qt::AlignVCenter, names[i]);
    }

    // Logos at full size, rail size and tray size.
    int x = 8;
    for (const char* logo :
         {":/vl/assets/velvane_dst_logo.png", ":/vl/assets/velvane_src_logo.png"}) {
        const QImage image(QString::fromLatin1(logo));
        p.drawImage(QRect(x, art_top, 256, 256), image);
        p.drawImage(QRect(x + 264, art_top, 36, 36), image);
        p.drawImage(QRect(x + 264, art_top + 44, 16, 16), image);
        x += 320;
    }

    // The backdrop as the player panel draws it: the 1920 × 1080 design
    // rectangle scaled into the panel, the disc at (958, 516), 96 × 96.
    const QRect panel(x + 8, art_top, 960, 540);
    p.save();
    // The clip is set before the transform, while coordinates still mean sheet pixels.
    p.setClipRect(panel);
    p.translate(panel.topLeft());
    // Both factors are 0.5 here, so the design's disc centre (958, 516) lands at (479, 258) inside
    // the panel and the disc is 48 px wide.
    p.scale(panel.width() / 1920.0, panel.height() / 1080.0);
    p.drawImage(QRect(0, 0, 1920, 1080),
                QImage(QStringLiteral(":/vl/assets/images/music_play_bg.jpg")));
    // Moving the origin to the disc's centre and drawing from -48 makes the rotation turn the disc
    // in place. Rotating first would swing it around the panel's corner.
    p.translate(958, 516);
    p.rotate(30);
    p.drawImage(QRect(-48, -48, 96, 96),
                QImage(QStringLiteral(":/vl/assets/images/music_play_alpha.png")));
    p.restore();
    return sheet;
}

// The parent owns the label. The default width of 448 is the 480 px column less its two 16 px
// margins, and the two must change together.
QLabel* text_label(QWidget* parent, const QString& text, bool rich,
                   const QString& name = QString()) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setFixedWidth(448);
    // Rich text in a fixed column: give the label the height its text needs.
    label->ensurePolished();
    label->setMinimumHeight(label->heightForWidth(448));
    return label;
}

QImage locale_sheet(const QString& code) {
    // This changes the language of the whole program, and it stays so after the function returns.
    // It must come first: every text below reads the current language, and the column copies the
    // layout direction it sets.
    vlui::installLanguage(code);
    vlui::applyDesktopStyle(false, 1.0);
    QWidget column;
    column.setObjectName(QStringLiteral("page"));
    column.setFixedWidth(480);
    column.setLayoutDirection(QGuiApplication::layoutDirection());
    auto* layout = new QVBoxLayout(&column);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(6);

    // Adds a caption with the key or function name, always plain, and the text below it. Pass rich
    // for texts built as HTML, or their tags would be shown literally.
    auto add = [&](const char* caption, const QString& text, bool rich = false) {
        auto* key = text_label(&column, QString::fromUtf8(caption), false, QStringLiteral("muted"));
        layout->addWidget(key);
        layout->addWidget(text_label(&column, text, rich));
    };
    auto* title = text_label(
        &column, vlui::languageLabel(code) + QStringLiteral("  (") + code + QStringLiteral(")"),
        false, QStringLiteral("title"));
    layout->addWidget(title);
    add("tab_devices · tab_receive · tab_settings",
        vlui::localized("tab_devices") + QStringLiteral(" · ") + vlui::localized("tab_receive") +
            QStringLiteral(" · ") + vlui::localized("tab_settings"));
    // The "%1" in the sample name shows that a placeholder inside a peer's name survives the
    // substitution.
    add("pairingMessage",
        vlui::pairingMessage(QStringLiteral("Living-room PC %1"), true, QStringLiteral("4821"),
                             1.0),
        true);
    add("device_identity",
        vlui::deviceMessage("device_identity", QStringLiteral("Velcast_Studio"), false,
                            QStringLiteral("3F9A")),
        true);
    add("status_connected",
        vlui::deviceMessage("status_connected", QStringLiteral("Pixel Tablet"), true), true);
    add("connecting", vlui::localized("connecting"));
    // This text carries "%1$s" instead of "{0}", so it is filled by a plain replace.
    add("local_ip",
        vlui::localized("local_ip").replace(QStringLiteral("%1$s"), QStringLiteral("192.0.2.24")));
    add("file_open_failed", vlui::localized("file_open_failed"));
    add("invalid_device_name", vlui::localized("invalid_device_name"));
    add("certificate_changed", vlui::localized("certificate_changed"));
    add("cast_capture_unsupported",
        vlui::localized("cast_capture_unsupported")
            .replace(QStringLiteral("{0}"), vlui::localized("audio_forward")));
    add("statisticsText", vlui::statisticsText(1920, 1080, 29.97, QStringLiteral("H.264")));
    add("volume_percent",
        vlui::localized("volume_percent").replace(QStringLiteral("{0}"), QStringLiteral("65")));
    add("audio_track_channels", vlui::localized("audio_track_channels")
                                    .replace(QStringLiteral("{0}"), QStringLiteral("6")));
    // The size is fixed only after all labels are in. Showing the column and running the event
    // loop once lets pending layout and polish work finish before grab paints it.
    column.adjustSize();
    column.show();
    QApplication::processEvents();
    const QImage image = column.grab().toImage();
    column.hide();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin while the application object is constructed, so the variable
    // has to be set before that. A value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Checked after QApplication is built, because its constructor removes the options Qt itself
    // understands from argc and argv. Exit code 2 means wrong usage, 1 a folder or image that
    // could not be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: vlui_resource_sheets OUTPUT_FOLDER\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Creates the output folder itself, with its parents, and succeeds when it already exists.
    if (!out.mkpath(QStringLiteral("."))) return 1;
    // Needs no installLanguage beforehand: the captions are file names, not table texts.
    if (!icons_sheet().save(out.filePath(QStringLiteral("icons.png")))) return 1;

    QList<QImage> sheets;
    for (const QString& code : vlui::availableLocales()) {
        sheets.append(locale_sheet(code));
        if (!sheets.last().save(
                out.filePath(QStringLiteral("locale-") + code + QStringLiteral(".png"))))
            return 1;
    }
    constexpr int columns = 6;
    int row_height = 0;
    // Sheets differ in height because translations wrap differently; the tallest sets the height
    // of every row.
    for (const QImage& s : sheets) row_height = std::max(row_height, s.height());
    const int rows = static_cast<int>((sheets.size() + columns - 1) / columns);
    // Each slot is the 480 px column plus an 8 px gap, in which the divider colour shows. Seven
    // sheets give 2 rows and a width of 2928 px, with sheet 6 starting the second row.
    QImage montage(columns * 488, rows * (row_height + 8), QImage::Format_ARGB32);
    montage.fill(vlui::themeColor("divider"));
    QPainter p(&montage);
    for (int i = 0; i < sheets.size(); ++i)
        p.drawImage((i % columns) * 488, (i / columns) * (row_height + 8), sheets[i]);
    p.end();
    if (!montage.save(out.filePath(QStringLiteral("locales.png")))) return 1;
    std::printf("resource sheets written to %s\n", argv[1]);
    return 0;
}
