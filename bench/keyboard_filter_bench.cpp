// The keyboard filter sees every event of the program, so two figures matter:
// - a non-key event with the filter installed, against the same event with an
//   empty filter (the price every event pays);
// - one arrow-key focus move in a window of 300 buttons, against one
//   findChildren<QWidget*>() walk of that window (the move walks the window
//   once and maps each candidate to the screen).
// Each figure's reference shares its name's tail (see scripts/bench).
#include "ui/keyboard.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

class EmptyFilter : public QObject {
public:
    bool eventFilter(QObject*, QEvent*) override { return false; }
};

void send_non_key_events(benchmark::State& state, QObject* filter) {
    qApp->installEventFilter(filter);
    QObject receiver;
    QEvent event(QEvent::User);
    for (auto _ : state) benchmark::DoNotOptimize(QCoreApplication::sendEvent(&receiver, &event));
    qApp->removeEventFilter(filter);
}

void BM_reference_empty_filter_nonkey_event(benchmark::State& state) {
    EmptyFilter filter;
    send_non_key_events(state, &filter);
}
BENCHMARK(BM_reference_empty_filter_nonkey_event);

void BM_keyboard_filter_nonkey_event(benchmark::State& state) {
    vlui::Keyboard filter;
    send_non_key_events(state, &filter);
}
BENCHMARK(BM_keyboard_filter_nonkey_event);

// A window of 20 × 15 focusable buttons, shown and active.
struct ButtonWindow {
    ButtonWindow() : window(std::make_unique<QWidget>()) {
        auto* grid = new QGridLayout(window.get());
        for (int i = 0; i < 300; ++i) {
            auto* button = new QPushButton(QString::number(i));
            button->setFocusPolicy(Qt::StrongFocus);
            grid->addWidget(button, i / 20, i % 20);
            buttons.push_back(button);
        }
        window->resize(1600, 900);
        window->show();
        window->activateWindow();
        for (int i = 0; i < 100 && !window->isActiveWindow(); ++i) QApplication::processEvents();
    }
    std::unique_ptr<QWidget> window;
    std::vector<QPushButton*> buttons;
};

void BM_reference_window_walk_300_buttons(benchmark::State& state) {
    ButtonWindow w;
    for (auto _ : state) benchmark::DoNotOptimize(w.window->findChildren<QWidget*>().size());
}
BENCHMARK(BM_reference_window_walk_300_buttons);

void BM_arrow_focus_move_300_buttons(benchmark::State& state) {
    ButtonWindow w;
    vlui::Keyboard filter;
    qApp->installEventFilter(&filter);
    w.buttons[150]->setFocus();
    QApplication::processEvents();
    if (!w.buttons[150]->hasFocus()) state.SkipWithError("window not active");
    bool right = true;
    for (auto _ : state) {
        // Back and forth between two neighbours, so every press moves focus.
        QWidget* focused = QApplication::focusWidget();
        QKeyEvent press(QEvent::KeyPress, right ? Qt::Key_Right : Qt::Key_Left, Qt::NoModifier);
        QCoreApplication::sendEvent(focused, &press);
        right = !right;
    }
    qApp->removeEventFilter(&filter);
    QWidget* const expected = right ? w.buttons[150] : w.buttons[151];
    if (QApplication::focusWidget() != expected) state.SkipWithError("focus did not move");
}
BENCHMARK(BM_arrow_focus_move_300_buttons);

}  // namespace

// The offscreen platform warns about every window's size hints.
void quiet(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && !message.contains(QLatin1StringView("propagateSizeHints")))
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(quiet);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
