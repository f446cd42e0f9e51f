// The facade's poll over the scripted transport and the service fakes: an
// idle poll of a started receiving facade with a current link, against
// Core::handle of "session.status"; and a poll of 64 commands of the current
// session (each through "session.receive", the handler and an ack), to be
// read beside 64 "session.receive" round trips of the same packets.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/core_bench_common.hpp"
#include "facade/application.hpp"
#include "tests/fakes/cast_receiver_double.hpp"
#include "tests/fakes/facade_fakes.hpp"
#include "tests/fakes/player_double.hpp"

namespace {

using velvane::Json;
namespace vt = velvane::testing;

// Builds the event that announces a link. The connectionId is "c-" plus the session, and the
// command benchmark below builds the same id for its messages, so the two must change together.
Json connected(const std::string& session) {
    return Json{{"type", "transport.connected"},
                {"data",
                 {{"connectionId", "c-" + session},
                  {"peerId", "peer"},
                  {"name", "Phone"},
                  {"sessionId", session},
                  {"fingerprint", std::string(64, 'f')},
                  {"localHost", "127.0.0.1"},
                  {"remoteHost", "127.0.0.2"}}}};
}

// 64 distinct PLAY, SEEK and SET_VOLUME packets of one session.
std::vector<Json> command_packets(const std::string& session, int round) {
    std::vector<Json> packets;
    for (int i = 0; i < 64; ++i) {
        // An explicit empty object, since a default Json is null and PLAY adds no field of its
        // own.
        Json payload = Json::object();
        std::string type = "PLAY";
        // The remainder picks the type: i = 0 gives PLAY, 1 a SEEK to 1000 ms, 2 SET_VOLUME, 3
        // PLAY again. Over 64 packets that makes 22 PLAY, 21 SEEK and 21 SET_VOLUME.
        if (i % 3 == 1) {
            type = "SEEK";
            payload["positionMs"] = i * 1000;
        } else if (i % 3 == 2) {
            type = "SET_VOLUME";
            payload["volume"] = 0.5;
        }
        // Round and index together keep request ids distinct across the rounds that share a
        // session, as in "3-17" for packet 17 of round 3.
        packets.push_back(Json{{"version", 1},
                               {"sessionId", session},
                               {"requestId", std::to_string(round) + "-" + std::to_string(i)},
                               {"type", type},
                               {"payload", payload}});
    }
    return packets;
}

// Keeps the fakes' records from growing without bound.
void trim_records() {
    vt::clear_call_log();
    vt::transport_script().calls.clear();
    for (const char* name :
         {"FileExchange", "RemoteStorageTasks", "PlaybackController", "MediaPublisher"}) {
        vt::service_control(name).calls.clear();
    }
    vt::file_exchange_answers().clear();
}

// A private folder for one benchmark's facade, removed afterwards.
struct BenchDir {
    BenchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "facade-bench-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so pattern must be writable and holds the real
        // folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~BenchDir() {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// A started facade on the fakes, with one session already announced when the constructor returns.
struct Receiver {
    Receiver() {
        // The fakes are shared by the benchmarks in this process, so they are reset before the
        // facade is built on them.
        vt::reset_fakes();
        velvane::desktop::Options options;
        options.directory = temp.path / "data";
        options.cast_receiver = std::make_shared<vt::CastReceiverDouble>();
        options.player = std::make_shared<vt::PlayerDouble>();
        app = std::make_unique<velvane::desktop::Application>(1, std::move(options));
        app->start();
        renew();
    }
    // A new link and session, so that the session's request log starts empty.
    void renew() {
        // Counts from S1, so each renewal has a name this facade has not seen.
        session = "S" + std::to_string(++sessions);
        vt::transport_script().pushed.push_back(connected(session));
        app->poll();
        app->poll();
    }
    // Declared before app, so it is destroyed after it: the facade is gone before its folder is
    // removed.
    BenchDir temp;
    std::unique_ptr<velvane::desktop::Application> app;
    std::string session;
    int sessions = 0;
};

void BM_reference_core_session_status(benchmark::State& state) {
    vt::reset_fakes();
    velvane::Core core(velvane::bench::receiver_config());
    velvane::bench::attach(core);
    const std::string request = R"({"requestId":"1","op":"session.status"})";
    for (auto _ : state) benchmark::DoNotOptimize(core.handle(request));
}
BENCHMARK(BM_reference_core_session_status);

void BM_facade_idle_poll(benchmark::State& state) {
    Receiver receiver;
    std::int64_t polls = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(receiver.app->poll());
        // Trimming happens once in 4096 polls because pausing and resuming the timer has a cost of
        // its own, which would weigh on a short poll.
        if (++polls % 4096 == 0) {
            state.PauseTiming();
            trim_records();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_facade_idle_poll);

void BM_core_receive_64(benchmark::State& state) {
    vt::reset_fakes();
    velvane::Core core(velvane::bench::receiver_config());
    int round = 0;
    std::string session;
    for (auto _ : state) {
        state.PauseTiming();
        // Rounds 0, 16, 32 and so on open a new session, so each one receives 16 * 64 = 1024
        // requests.
        if (round % 16 == 0) {
            session = "S" + std::to_string(round);
            core.handle(R"({"requestId":"c","op":"session.close"})");
            core.handle(Json{{"requestId", "a"},
                             {"op", "session.attach"},
                             {"args", {{"peerId", "peer"}, {"sessionId", session}}}}
                            .dump());
        }
        // Polls for up to 256 events while the clock is stopped, keeping this call out of the
        // measured time.
        core.handle(R"({"requestId":"e","op":"events.poll","args":{"limit":256}})");
        std::vector<std::string> texts;
        // The request texts are built before timing resumes, so the loop below measures handling
        // alone.
        for (const auto& packet : command_packets(session, round)) {
            texts.push_back(velvane::bench::receive_text(packet));
        }
        ++round;
        state.ResumeTiming();
        for (const auto& text : texts) benchmark::DoNotOptimize(core.handle(text));
    }
}
BENCHMARK(BM_core_receive_64);

void BM_facade_poll_64_commands(benchmark::State& state) {
    Receiver receiver;
    // The constructor has already opened S1, which serves rounds 0 to 14 (960 requests); the
    // renewal at round 15 starts a session that serves rounds 15 to 30, the full 1024.
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // 1024 requests per session: renew every 16 polls of 64.
        if (round % 16 == 15) receiver.renew();
        trim_records();
        // Reads receiver.session after any renewal, so packets and envelopes name the current
        // session.
        for (const auto& packet : command_packets(receiver.session, round)) {
            vt::transport_script().pushed.push_back(
                Json{{"type", "transport.message"},
                     {"data",
                      {{"connectionId", "c-" + receiver.session},
                       {"sessionId", receiver.session},
                       {"body", {{"kind", "command"}, {"packet", packet}}}}}});
        }
        ++round;
        state.ResumeTiming();
        benchmark::DoNotOptimize(receiver.app->poll());
    }
}
// Shown in milliseconds, while BM_core_receive_64 keeps the default nanoseconds; convert before
// comparing the two.
BENCHMARK(BM_facade_poll_64_commands)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
