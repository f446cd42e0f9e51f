// Installs the "system" language and prints what was chosen:
//   language=<currentLanguage> direction=<ltr|rtl> text=<localized tab_settings>
#include "ui/resources.hpp"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    vlui::installLanguage(argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("system"));
    std::printf("language=%s direction=%s text=%s\n", vlui::currentLanguage().toUtf8().constData(),
                QGuiApplication::layoutDirection() == Qt::RightToLeft ? "rtl" : "ltr",
                vlui::localized("tab_settings").toUtf8().constData());
    return 0;
}
