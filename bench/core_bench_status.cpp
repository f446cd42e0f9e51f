// Core::handle of "session.status" against parse_json plus dump of the same
// request text: the ratio is the cost of the envelope, the lock, dispatch
// and the response.
#include <benchmark/benchmark.h>

#include "bench/core_bench_common.hpp"

namespace {

const std::string kStatus = R"({"requestId":"1","op":"session.status"})";

void BM_reference_parse_dump_status(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(velvane::parse_json(kStatus).dump());
    }
}
BENCHMARK(BM_reference_parse_dump_status);

void BM_core_handle_status(benchmark::State& state) {
    velvane::testing::reset_fakes();
    velvane::Core core(velvane::bench::receiver_config());
    velvane::bench::attach(core);
    for (auto _ : state) {
        benchmark::DoNotOptimize(core.handle(kStatus));
    }
}
BENCHMARK(BM_core_handle_status);

}  // namespace

BENCHMARK_MAIN();
