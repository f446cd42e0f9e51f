// Core::handle of "session.receive" carrying an 8 KiB packet with a fresh
// request id per iteration, against parse_json plus dump of such a request
// text. The session is renewed, and the events drained, outside the timed
// region before the request log or the event queue fills.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/core_bench_common.hpp"

namespace {

void BM_reference_parse_dump_receive(benchmark::State& state) {
    const std::string text = velvane::bench::receive_text(velvane::bench::receive_packet());
    for (auto _ : state) {
        benchmark::DoNotOptimize(velvane::parse_json(text).dump());
    }
}
BENCHMARK(BM_reference_parse_dump_receive);

void BM_core_handle_receive_8k(benchmark::State& state) {
    velvane::testing::reset_fakes();
    velvane::Core core(velvane::bench::receiver_config());
    velvane::bench::attach(core);
    const std::string base = velvane::bench::receive_text(velvane::bench::receive_packet());
    const std::string marker = "\"requestId\":\"" + std::string(32, '0') + "\"";
    const auto id_at = base.find(marker) + 13;
    std::string text = base;
    // The figure means nothing unless the packet is accepted.
    if (core.handle(base).find(R"("accepted":true)") == std::string::npos) {
        state.SkipWithError("the benchmark packet was refused");
        return;
    }
    unsigned long long counter = 0;
    int in_session = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (in_session == 200) {
            core.handle(R"({"requestId":"c","op":"session.close"})");
            velvane::bench::attach(core);
            in_session = 0;
        }
        if (in_session % 60 == 0) {
            core.handle(R"({"requestId":"p","op":"events.poll","args":{"limit":64}})");
        }
        char id[33];
        std::snprintf(id, sizeof id, "%032llx", ++counter);
        text.replace(id_at, 32, id);
        state.ResumeTiming();
        benchmark::DoNotOptimize(core.handle(text));
        ++in_session;
    }
}
BENCHMARK(BM_core_handle_receive_8k);

}  // namespace

BENCHMARK_MAIN();
