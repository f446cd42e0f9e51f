// The start-up benchmark's reference: the least a Qt Widgets program does to
// put a styled main window on the screen (a style, a style sheet, a menu bar,
// a central widget and a status bar), then it waits to be ended.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyleFactory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setStyleSheet(QStringLiteral(
        "QMainWindow{background:#f6f7fb;}QLabel{color:#1d2433;font-size:15px;padding:24px;}"
        "QMenuBar{background:#ffffff;}QStatusBar{background:#ffffff;}"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Reference window"));
    window.menuBar()->addMenu(QStringLiteral("File"));
    window.setCentralWidget(new QLabel(QStringLiteral("Reference window")));
    window.statusBar()->showMessage(QStringLiteral("Ready"));
    window.resize(960, 640);
    window.show();
    return app.exec();
}
