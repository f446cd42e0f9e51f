/*
 * Checks the icons and pictures that the program reads from Qt's resources under :/vl/assets. One
 * set of names drives both icon tests: the first compares it with the folder's contents, the
 * second opens the file for each name, walks its XML for elements and colours, and then renders it
 * plain and tinted. What Qt logs while parsing goes through a message handler into a shared list,
 * which has to be cleared for each icon. The last test checks the logos, the backdrop and the disc
 * by size, alpha and a few chosen pixels.
 */
#include "ui/resources.hpp"

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include "tests/ui/qt_print.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// File names without ".svg". Adding or removing an icon file means changing this set too, and a
// name starting with "ic_file_type_" is held to a different palette from the rest.
const std::set<std::string> icon_names = {"ic_album",
                                          "ic_audio",
                                          "ic_back",
                                          "ic_cancel",
                                          "ic_cast",
                                          "ic_check",
                                          "ic_clipboard",
                                          "ic_connected",
                                          "ic_delete",
                                          "ic_details_view",
                                          "ic_devices",
                                          "ic_disconnect",
                                          "ic_down",
                                          "ic_edit",
                                          "ic_file",
                                          "ic_file_type_archive",
                                          "ic_file_type_audio",
                                          "ic_file_type_code",
                                          "ic_file_type_document",
                                          "ic_file_type_ebook",
                                          "ic_file_type_file",
                                          "ic_file_type_folder",
                                          "ic_file_type_image",
                                          "ic_file_type_package",
                                          "ic_file_type_pdf",
                                          "ic_file_type_presentation",
                                          "ic_file_type_spreadsheet",
                                          "ic_file_type_text",
                                          "ic_file_type_video",
                                          "ic_fill_window",
                                          "ic_folder",
                                          "ic_fullscreen",
                                          "ic_fullscreen_exit",
                                          "ic_grid_view",
                                          "ic_list_view",
                                          "ic_loop",
                                          "ic_menu",
                                          "ic_movie",
                                          "ic_mute",
                                          "ic_order",
                                          "ic_pause",
                                          "ic_play",
                                          "ic_receive",
                                          "ic_refresh",
                                          "ic_repeat",
                                          "ic_restore_window",
                                          "ic_settings",
                                          "ic_shuffle",
                                          "ic_stop",
                                          "ic_storage",
                                          "ic_storage_add",
                                          "ic_storage_ftp",
                                          "ic_storage_ftps",
                                          "ic_storage_sftp",
                                          "ic_storage_smb",
                                          "ic_storage_webdav",
                                          "ic_tracks",
                                          "ic_transfer",
                                          "ic_transfer_failed",
                                          "ic_transfer_success",
                                          "ic_ummute",
                                          "ic_up",
                                          "ic_wave",
                                          "ic_web"};

// Qt messages raised while a renderer parses; any of them fails the icon.
QStringList messages;
// Qt takes a plain function pointer as its handler, which cannot carry state, so the messages go
// into a list at namespace scope. While it is installed they are collected here instead of being
// printed.
void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    messages.append(message);
}

// Maps "ic_play" to ":/vl/assets/icons/ic_play.svg".
QString path_of(const std::string& name) {
    return QStringLiteral(":/vl/assets/icons/") + QString::fromStdString(name) +
           QStringLiteral(".svg");
}

TEST(VluiIcons, ExactlyTheNamedSet) {
    std::set<std::string> found;
    QDirIterator it(QStringLiteral(":/vl/assets/icons"));
    while (it.hasNext()) {
        const QString file = it.next();
        EXPECT_TRUE(file.endsWith(QStringLiteral(".svg"))) << file.toStdString();
        // completeBaseName drops only the last suffix, so "a.b.svg" would be listed as "a.b" and
        // not pass for "a".
        found.insert(it.fileInfo().completeBaseName().toStdString());
    }
    // Comparing whole sets catches a missing icon as well as an extra one.
    EXPECT_EQ(found, icon_names);
}

// Reads each file twice over: as XML, for structure and the colours in attributes, and as raw
// text, for hex colours anywhere else. Most checks are EXPECTs, so one run reports the problems of
// many icons.
TEST(VluiIcons, EachParsesCleanlyWithAllowedContent) {
    // Plain shapes and groups only; a <style>, <image> or <text> element fails.
    const std::set<QString> allowed_elements = {
        QStringLiteral("svg"),  QStringLiteral("g"),        QStringLiteral("path"),
        QStringLiteral("rect"), QStringLiteral("circle"),   QStringLiteral("ellipse"),
        QStringLiteral("line"), QStringLiteral("polyline"), QStringLiteral("polygon")};
    // Three to eight hex digits after a #, up to a word boundary, in either case.
    const QRegularExpression colour(QStringLiteral("#[0-9A-Fa-f]{3,8}\\b"));
    for (const std::string& name : icon_names) {
        QFile file(path_of(name));
        // A file that cannot be opened ends the whole test, so the icons after it are not looked
        // at.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const QByteArray svg = file.readAll();
        // rfind with position 0 tests for a prefix. "ic_file" lacks it and must be in one colour,
        // while "ic_file_type_file" has it and may use the three sheet colours.
        const bool sheet = name.rfind("ic_file_type_", 0) == 0;
        const std::set<QString> colours =
            sheet ? std::set<QString>{QStringLiteral("#F6DE87"), QStringLiteral("#E7C55D"),
                                      QStringLiteral("#715B24")}
                  : std::set<QString>{QStringLiteral("#152B4B")};

        QXmlStreamReader xml(svg);
        // True until the first start element has been seen, as only the outermost one must carry
        // the viewBox.
        bool root = true;
        std::set<QString> used;
        while (!xml.atEnd()) {
            // Text, comments and end tags are passed over. A parse error also makes atEnd() true,
            // so the loop stops on broken XML and hasError() reports it afterwards.
            if (xml.readNext() != QXmlStreamReader::StartElement) continue;
            const QString element = xml.name().toString();
            EXPECT_TRUE(allowed_elements.count(element))
                << name << ": <" << element.toStdString() << ">";
            if (root) {
                EXPECT_EQ(xml.attributes().value(QStringLiteral("viewBox")).toString(),
                          QStringLiteral("0 0 24 24"))
                    << name;
                root = false;
            }
            for (const QXmlStreamAttribute& attribute : xml.attributes()) {
                const QString value = attribute.value().toString();
                // name() is the part after the namespace prefix, so "xlink:href" is caught as well
                // as "href".
                EXPECT_FALSE(attribute.name().contains(QStringLiteral("href")))
                    << name << ": external reference";
                // A url(...) value would point to something like a gradient, whose colours are not
                // in this attribute.
                EXPECT_FALSE(value.contains(QStringLiteral("url("))) << name << ": reference";
                // Colours inside a style attribute would not pass through the fill and stroke
                // check below.
                if (attribute.name() == QStringLiteral("style"))
                    ADD_FAILURE() << name << ": style attribute";
                if (attribute.name() == QStringLiteral("fill") ||
                    attribute.name() == QStringLiteral("stroke")) {
                    // "none" paints nothing and is no colour. Everything else is kept in upper
                    // case to match the palette, so "#152b4b" passes, while a named colour such as
                    // "red" becomes "RED" and is rejected.
                    if (value != QStringLiteral("none")) used.insert(value.toUpper());
                }
            }
        }
        EXPECT_FALSE(xml.hasError()) << name << ": " << xml.errorString().toStdString();
        // Adds hex colours from the raw text, including those outside fill and stroke, such as a
        // stop-color. Repeats collapse in the set.
        for (auto it = colour.globalMatch(QString::fromUtf8(svg)); it.hasNext();)
            used.insert(it.next().captured(0).toUpper());
        // Without this an icon that names no colour would pass, since the palette loop below would
        // have nothing to check.
        EXPECT_FALSE(used.empty()) << name;
        for (const QString& c : used)
            EXPECT_TRUE(colours.count(c)) << name << ": colour " << c.toStdString();
        // Sheet icons may mix their colours and are left out of this rule.
        if (!sheet) {
            EXPECT_EQ(used.size(), 1u) << name << ": one colour";
        }

        // Drops what earlier icons left, so a failure names the right one.
        messages.clear();
        // The handler is process-wide. It is installed only around the parsing, which QSvgRenderer
        // does in its constructor, and the previous one is put back before the results are
        // checked.
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        QSvgRenderer renderer(svg);
        const bool valid = renderer.isValid();
        qInstallMessageHandler(previous);
        EXPECT_TRUE(valid) << name;
        EXPECT_TRUE(messages.isEmpty()) << name << ": " << messages.join(u'\n').toStdString();

        const QImage tinted = vlui::tintedIcon(name.c_str(), QColor(0x24, 0x6B, 0xFD))
                                  .pixmap(64, 64)
                                  .toImage()
                                  .convertToFormat(QImage::Format_ARGB32);
        // Counts pixels that are more than half opaque. In a 64 by 64 image at least 41 of 4096
        // are needed, about one percent, which a thin outline can reach and an empty render
        // cannot.
        int covered = 0;
        for (int y = 0; y < tinted.height(); ++y)
            for (int x = 0; x < tinted.width(); ++x)
                if (qAlpha(tinted.pixel(x, y)) > 128) ++covered;
        EXPECT_GT(covered, 40) << name << ": blank tinted render";
    }
}

// What one picture must be once decoded. `alpha` is about the image format having an alpha
// channel, not about any pixel being transparent.
struct Raster {
    const char* path;
    int width;
    int height;
    bool alpha;
};

TEST(VluiIcons, LogosBackdropAndDisc) {
    const Raster rasters[] = {
        {":/vl/assets/velvane_dst_logo.png", 256, 256, true},
        {":/vl/assets/velvane_src_logo.png", 256, 256, true},
        {":/vl/assets/images/music_play_bg.jpg", 1920, 1080, false},
    };
    for (const Raster& r : rasters) {
        const QImage image(QString::fromLatin1(r.path));
        // QImage is null both when the resource is missing and when it cannot be decoded.
        ASSERT_FALSE(image.isNull()) << r.path;
        EXPECT_EQ(image.size(), QSize(r.width, r.height)) << r.path;
        EXPECT_EQ(image.hasAlphaChannel(), r.alpha) << r.path;
    }
    // Each logo is a mark in its role colour.
    const std::pair<const char*, const char*> logos[] = {
        {":/vl/assets/velvane_dst_logo.png", "dst_device"},
        {":/vl/assets/velvane_src_logo.png", "src_device"}};
    // The second entry is a theme colour name, looked up through themeColor, so the picture and
    // the theme have to change together.
    for (const auto& [path, colour] : logos) {
        const QImage logo =
            QImage(QString::fromLatin1(path)).convertToFormat(QImage::Format_ARGB32);
        // Samples one point, 40 pixels in at half height of the 256 pixel logo, and needs an exact
        // match. QColor built from a pixel ignores its alpha, so this compares colour only.
        EXPECT_EQ(QColor(logo.pixel(40, 128)).rgb(), vlui::themeColor(colour).rgb()) << path;
        // Still a recognisable mark at rail size: both colours survive.
        const QImage small = logo.scaled(36, 36, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // At 36 pixels each one stands for about 7 of the original, so this point covers roughly x
        // 128 to 135 and y 21 to 28 of the logo and must stay nearly opaque.
        EXPECT_GT(qAlpha(small.pixel(18, 3)), 200) << path;
    }

    const QImage disc = QImage(QStringLiteral(":/vl/assets/images/music_play_alpha.png"))
                            .convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(disc.isNull());
    // The disc must be square; the corner points below use `last` for both axes.
    EXPECT_EQ(disc.width(), disc.height());
    EXPECT_GE(disc.width(), 192);
    const int last = disc.width() - 1;
    for (const QPoint corner : {QPoint(0, 0), QPoint(last, 0), QPoint(0, last), QPoint(last, last)})
        EXPECT_EQ(qAlpha(disc.pixel(corner)), 0) << corner.x() << "," << corner.y();
    // On the vertical midline, a quarter of the way down: (96, 48) for a disc of 192 pixels. It
    // must be fully opaque, unlike the corners.
    EXPECT_EQ(qAlpha(disc.pixel(disc.width() / 2, disc.height() / 4)), 255);
    // The mark is off-centre, so a turned disc looks different.
    QTransform turn;
    // A quarter turn keeps a square image at the same size and moves pixels without blending them,
    // so a difference can come only from the drawing itself.
    turn.rotate(90);
    const QImage turned = disc.transformed(turn);
    EXPECT_NE(turned, disc);
}

}  // namespace
