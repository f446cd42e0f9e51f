// Renders one SVG source into a raster file with Qt's SVG renderer:
//   render_art SOURCE.svg WIDTH HEIGHT OUTPUT.(png|jpg)
// PNG keeps the alpha channel; JPEG is written opaque at quality 92.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: render_art SOURCE.svg WIDTH HEIGHT OUTPUT\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "render_art: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString output = QString::fromLocal8Bit(argv[4]);
    QImage image(QString::fromLatin1(argv[2]).toInt(), QString::fromLatin1(argv[3]).toInt(),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    const bool jpeg = output.endsWith(QLatin1StringView(".jpg"));
    const QImage result = jpeg ? image.convertToFormat(QImage::Format_RGB32)
                               : image.convertToFormat(QImage::Format_ARGB32);
    if (!result.save(output, nullptr, jpeg ? 92 : -1)) {
        std::fprintf(stderr, "render_art: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
