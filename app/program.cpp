#include "app/program.hpp"

#include "ui/keyboard.hpp"
#include "app/shell/page_frame.hpp"
#include "ui/resources.hpp"
#include "app/settings_page.hpp"
#include "app/shell/transfer_panel.hpp"
#include "cast/cast_types.hpp"
#include "facade/application.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "core/utf8_path.hpp"
#include "receivers/airplay_receiver.hpp"
#include "receivers/dlna_receiver.hpp"
#include "receivers/mirror_playback.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QLabel>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QCommandLineParser>
#include <QDir>
#include <QScrollArea>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QToolButton>

#include <fcntl.h>
#include <unistd.h>
#include <clocale>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vlui {
namespace {

int signalPipe[2] = {-1, -1};
// Set once SIGTERM or SIGINT has been read from the pipe. A signal that comes
// while the window is still being built is read by an event pass before the
// main loop runs, where quit() does nothing; the flag keeps it.
bool stopRequested = false;

void onSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here: the event loop reads the pipe.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void setIdentity(QCoreApplication& app, bool sending) {
    QCoreApplication::setOrganizationName(QStringLiteral("Velvane"));
    QCoreApplication::setApplicationName(sending ? QStringLiteral("VelvaneSrc")
                                                 : QStringLiteral("VelvaneDst"));
    QCoreApplication::setApplicationVersion(versionName());
    (void)app;
}

void addOptions(QCommandLineParser& parser) {
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(QStringLiteral("directory"),
                                        QStringLiteral("Application data directory"),
                                        QStringLiteral("path")));
    parser.addOption(QCommandLineOption(QStringLiteral("start-in-tray"),
                                        QStringLiteral("Start in the system tray")));
}

// The raw bytes of the --directory value as the user gave them, before Qt
// decoded them (Qt turns invalid UTF-8 into replacement characters).
std::optional<std::string_view> rawDirectory(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        for (std::string_view name : {"--directory", "-directory"}) {
            if (arg == name && i + 1 < argc) return std::string_view(argv[i + 1]);
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                arg[name.size()] == '=')
                return arg.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool asksHelpOrVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help" || arg == "-?" || arg == "--help-all" || arg == "-v" ||
            arg == "--version")
            return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<velvane::desktop::Application> makeApplication(velvane::desktop::Options options) {
    // The DLNA, cast, AirPlay and mirror receivers are created here, in that
    // order. Nothing is started here: the facade starts the DLNA renderer and
    // the AirPlay receiver. The cast receiver registers the program's codec
    // table with the WebRTC bridge; its failure ends the start. The cast
    // receiver and the mirror each keep their own copy of the cast-frame
    // notification, since either may be the one that fills the panel.
    options.dlna = velvane::make_dlna_backend();
    options.cast_receiver = velvane::make_cast_receiver(options.cast_frame_ready);
    options.airplay = velvane::make_airplay_receiver();
    options.mirror = velvane::make_mirror_playback(options.cast_frame_ready);
    return std::make_unique<velvane::desktop::Application>(1, std::move(options));
}

QWidget* buildReceivePage(Window& window) {
    // Until something arrives the page would be empty: say what comes here.
    auto* hint = new QLabel(localized("receive_hint"));
    hint->setObjectName(QStringLiteral("muted"));
    hint->setWordWrap(true);
    return makePage("tab_receive", {}, openReceiveFolderButton(window), window.playback().panel(),
                    window.transferPanel(), hint);
}

std::vector<Page> receivingPages() {
    return {Page{"tab_receive", "ic_receive", &buildReceivePage, nullptr},
            Page{"tab_settings", "ic_settings",
                 [](Window& window) { return buildSettingsPage(window); }, nullptr}};
}

namespace {

// One line per widget of the visible windows that has something on the
// screen: class, object name, global x y width height and what it shows.
void dumpWidgets(const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return;
    QByteArray out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        QList<QWidget*> widgets = top->findChildren<QWidget*>();
        widgets.prepend(top);
        for (QWidget* widget : widgets) {
            if (!widget->isVisible() || widget->visibleRegion().isEmpty()) continue;
            QString text;
            if (auto* label = qobject_cast<QLabel*>(widget))
                text = Qt::mightBeRichText(label->text())
                           ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                           : label->text();
            else if (auto* button = qobject_cast<QAbstractButton*>(widget))
                text = button->text();
            else if (auto* combo = qobject_cast<QComboBox*>(widget))
                text = combo->currentText();
            else if (auto* bar = qobject_cast<QScrollBar*>(widget))
                text = QStringLiteral("%1/%2").arg(bar->value()).arg(bar->maximum());
            else if (widget == top)
                text = top->windowTitle();
            else if (widget->metaObject() == &QWidget::staticMetaObject && widget->objectName().isEmpty())
                continue;
            text.replace(QLatin1Char('\n'), QLatin1Char(' '));
            const QRect r(widget->mapToGlobal(QPoint()), widget->size());
            out += QStringLiteral("%1|%2|%3 %4 %5 %6|%7\n")
                       .arg(QString::fromLatin1(widget->metaObject()->className()),
                            widget->objectName(), QString::number(r.x()), QString::number(r.y()),
                            QString::number(r.width()), QString::number(r.height()), text)
                       .toUtf8();
        }
    }
    file.write(out);
    file.commit();
}

}  // namespace

QString startFailureText(const std::exception& error) {
    const auto* coded = dynamic_cast<const velvane::Error*>(&error);
    if (coded && coded->code() == "DIRECTORY_BUSY") return localized("app_already_running");
    return QString::fromUtf8(error.what());
}

int run(int argc, char** argv, bool sending, ApplicationFactory factory, std::vector<Page> pages) {
    if (asksHelpOrVersion(argc, argv)) {
        // A QApplication needs a display; help and version do not.
        QCoreApplication core(argc, argv);
        setIdentity(core, sending);
        QCommandLineParser parser;
        addOptions(parser);
        parser.process(core);  // prints and ends the program
        return 0;
    }

    QApplication app(argc, argv);
    // The QCoreApplication constructor set LC_ALL from the environment; the
    // player needs "C" numbers, and the interface formats through QLocale.
    std::setlocale(LC_NUMERIC, "C");
    setIdentity(app, sending);
    QCommandLineParser parser;
    addOptions(parser);
    parser.process(app);

    Keyboard keyboard;
    app.installEventFilter(&keyboard);

    QTimer dumpTimer;
    if (const QString dump = qEnvironmentVariable("VL_WIDGET_DUMP"); !dump.isEmpty()) {
        QObject::connect(&dumpTimer, &QTimer::timeout, &app, [dump] { dumpWidgets(dump); });
        dumpTimer.start(250);
    }

    // SIGTERM and SIGINT end the loop, so the window saves and stops.
    std::unique_ptr<QSocketNotifier> notifier;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [] {
            char buffer[16];
            while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            stopRequested = true;
            // exit, not quit: quit asks the windows to close, and the close
            // action may ask the user or hide to the tray instead.
            QCoreApplication::exit(0);
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }

    int result = 1;
    try {
        QString directory;
        if (parser.isSet(QStringLiteral("directory"))) {
            const auto raw = rawDirectory(argc, argv);
            // Throws the platform check's own error for bytes that are not UTF-8.
            if (raw) velvane::utf8_path(std::filesystem::path(std::string(*raw)));
            directory = parser.value(QStringLiteral("directory"));
        } else {
            directory = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        }
        directory = QDir(directory).absolutePath();
        // The window comes first; the servers, players and discovery start
        // right after its first paint (the user sees their state arrive).
        Window window(sending, directory, factory, std::move(pages), {},
                      Window::StartMode::AfterFirstPaint);
        int startResult = 0;
        QObject::connect(&window, &Window::startFailed, &app,
                         [&startResult](const QString& message, const QString& code) {
                             const velvane::Error error(code.toStdString(), message.toStdString());
                             TitledMessageBox box(QMessageBox::Critical,
                                                  QCoreApplication::applicationName(),
                                                  startFailureText(error), QMessageBox::Ok);
                             box.setTextFormat(Qt::PlainText);
                             box.setDefaultButton(QMessageBox::Ok);
                             box.exec();
                             startResult = 1;
                             QCoreApplication::exit(1);
                         });
        if (parser.isSet(QStringLiteral("start-in-tray"))) {
            if (QSystemTrayIcon::isSystemTrayAvailable())
                window.hideToTray();
            else
                window.showMinimized();  // an invisible instance would hold the lock
            // Never painted in the tray: start now, from the event loop.
            QTimer::singleShot(0, &window, [&window] { window.startServices(); });
        } else {
            window.show();
        }
        // Pending events first: a signal already in the pipe is read here.
        QCoreApplication::processEvents();
        result = stopRequested ? 0 : app.exec();
        if (startResult != 0) result = startResult;
    } catch (const std::exception& error) {
        qCritical().noquote() << "start failed:" << error.what();
        TitledMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                             startFailureText(error), QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.setDefaultButton(QMessageBox::Ok);
        box.exec();
        result = 1;
    }
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    return result;
}

}  // namespace vlui
