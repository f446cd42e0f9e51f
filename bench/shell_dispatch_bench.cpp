// The main window's event dispatch over the real facade and the scripted
// transport: one poll cycle of 64 transport records plus 64 progress updates
// of existing transfer rows, handled by Window::pollEvents, against the
// facade's own poll of the same records (the part the window adds is the
// difference). Also a language-change rebuild against building the window.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "ui/settings_keys.hpp"
#include "ui/ui_settings.hpp"
#include "app/window.hpp"
#include "facade/application.hpp"
#include "core/options.hpp"
#include "tests/fakes/facade_fakes.hpp"
#include "tests/fakes/fakes.hpp"

namespace {

using velvane::Json;
namespace vt = velvane::testing;

// Temporary tree for one benchmark: a data folder, a receive folder and a config home. Declare it
// before the window or facade that uses it, as the benchmarks here do, so that the tree is removed
// after they are destroyed. XDG_CONFIG_HOME stays set after destruction, until the next BenchDir
// points it at its own tree.
struct BenchDir {
    BenchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "shell-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer itself, so the path may be taken
        // from the pattern only after this call.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
        std::filesystem::create_directories(path / "receive");
        std::filesystem::create_directories(path / "data");
        ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
        // The receive folder is stored before a benchmark builds its window or facade on the same
        // data directory.
        vlui::UiSettings settings(QString::fromStdString((path / "data").string()));
        settings.setValue(vlui::settings::filesDirectory,
                          QString::fromStdString((path / "receive").string()));
    }
    ~BenchDir() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the whole run.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    QString data() const { return QString::fromStdString((path / "data").string()); }
    std::filesystem::path path;
};

// Even indexes connect and the following odd index disconnects the same connection: 6 and 7 both
// give "c-3". Records 0 to 63 therefore form 32 complete links and leave none open at the end of a
// cycle.
Json link_record(int i) {
    const std::string id = "c-" + std::to_string(i / 2);
    if (i % 2 == 0) {
        return Json{{"type", "transport.connected"},
                    {"data",
                     {{"connectionId", id},
                      {"peerId", "peer"},
                      {"name", "Phone"},
                      {"sessionId", "S" + std::to_string(i / 2)},
                      {"fingerprint", std::string(64, 'f')},
                      {"localHost", "127.0.0.1"},
                      {"remoteHost", "127.0.0.2"}}}};
    }
    return Json{{"type", "transport.disconnected"},
                {"data", {{"connectionId", id}, {"reason", "REMOTE_CLOSED"}}}};
}

// The transfer id depends on the row alone, so a later status for the same row refers to the same
// transfer, with a new received count.
Json file_status(int row, std::int64_t received) {
    return Json{{"type", "file.status"},
                {"data",
                 {{"direction", "incoming"},
                  {"transferId", "t" + std::to_string(row)},
                  {"name", "file " + std::to_string(row) + ".bin"},
                  {"state", "receiving"},
                  {"received", received},
                  {"size", std::int64_t{1} << 30},
                  {"speed", 1.0e7}}}};
}

// Queues one cycle: 64 transport records and 64 file events.
void queue_cycle(int round) {
    for (int i = 0; i < 64; ++i) vt::transport_script().pushed.push_back(link_record(i));
    Json events = Json::array();
    // The received count differs for each row and grows by 1024 per round (round 3, row 5 gives
    // 3077), so no update repeats the values of the cycle before.
    for (int row = 0; row < 64; ++row) events.push_back(file_status(row, round * 1024 + row));
    vt::service_control("FileExchange").queued["take_events"].push_back(events);
}

// Empties the call records of the fakes, which would otherwise grow with the number of iterations.
// Pushed records and queued replies are left alone.
void trim_records() {
    vt::clear_call_log();
    vt::transport_script().calls.clear();
    for (const char* name :
         {"FileExchange", "RemoteStorageTasks", "PlaybackController", "MediaPublisher"}) {
        vt::service_control(name).calls.clear();
    }
}

// Runs twelve repetitions and adds a p99 over their results, one value per repetition and not per
// iteration. With 12 values the index is 12 * 99 / 100 = 11, the slowest repetition; up to 100
// values it stays the maximum.
void add_p99(benchmark::internal::Benchmark* b) {
    b->Repetitions(12)->ComputeStatistics("p99", [](const std::vector<double>& v) {
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    });
}

// The baseline: the same 64 records and 64 file events, taken by the facade alone. Its data
// directory comes from BenchDir, as the window's does.
void BM_reference_facade_poll(benchmark::State& state) {
    vt::reset_fakes();
    vt::transport_script().listen_port = 47001;
    BenchDir dir;
    velvane::desktop::Options options;
    options.directory = dir.path / "data";
    velvane::desktop::Application app(1, std::move(options));
    app.start();
    int round = 0;
    for (auto _ : state) {
        // Building the JSON of a cycle is kept out of the figure; only the poll is timed.
        state.PauseTiming();
        trim_records();
        queue_cycle(round++);
        state.ResumeTiming();
        benchmark::DoNotOptimize(app.poll());
    }
}
BENCHMARK(BM_reference_facade_poll)->Unit(benchmark::kMicrosecond)->Apply(add_p99);

void BM_window_dispatch_poll(benchmark::State& state) {
    vt::reset_fakes();
    vt::transport_script().listen_port = 47001;
    BenchDir dir;
    vlui::Window window(false, dir.data(), &vlui::makeApplication, vlui::receivingPages());
    // The rows exist before the measured cycles, as during a running batch.
    queue_cycle(0);
    // This unmeasured poll takes round 0, which creates the 64 rows; measured rounds start at 1
    // and only update them.
    window.pollEvents();
    int round = 1;
    for (auto _ : state) {
        state.PauseTiming();
        trim_records();
        queue_cycle(round++);
        state.ResumeTiming();
        window.pollEvents();
    }
}
BENCHMARK(BM_window_dispatch_poll)->Unit(benchmark::kMicrosecond)->Apply(add_p99);

// Times only the window's construction. Both objects are held by unique_ptr so that they can be
// destroyed while the timer is paused, the window before the directory it works in.
void BM_reference_window_first_build(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        vt::reset_fakes();
        vt::transport_script().listen_port = 47001;
        auto dir = std::make_unique<BenchDir>();
        state.ResumeTiming();
        auto window = std::make_unique<vlui::Window>(false, dir->data(), &vlui::makeApplication,
                                                     vlui::receivingPages());
        state.PauseTiming();
        window.reset();
        dir.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_reference_window_first_build)->Unit(benchmark::kMillisecond);

void BM_window_language_change_build(benchmark::State& state) {
    vt::reset_fakes();
    vt::transport_script().listen_port = 47001;
    BenchDir dir;
    vlui::Window window(false, dir.data(), &vlui::makeApplication, vlui::receivingPages());
    const QStringList languages{QStringLiteral("de"), QStringLiteral("ja")};
    int round = 0;
    for (auto _ : state) {
        // The language alternates between the two entries, so every rebuild after the first
        // follows a real change. Storing the setting is part of the measured time.
        window.settings().setValue(vlui::settings::generalLanguage, languages[round++ % 2]);
        window.rebuild();
    }
}
BENCHMARK(BM_window_language_change_build)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The platform is read when QApplication is constructed, so the default has to be set before
    // that. A value given by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Every disconnect shows a toast, and each toast is logged; the log lines
    // would drown the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("velvane.ui.info=false"));
    QApplication application(argc, argv);
    // QApplication has already taken Qt's own options out of argv and Initialize takes the
    // benchmark's; whatever is left is unknown and ends the run with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
