// parse_json against nlohmann's plain parse of the same 64 KiB request: the
// ratio is the cost of the nesting and duplicate-key checks.
#include "core/json.hpp"

#include <benchmark/benchmark.h>

namespace {

// A realistic request body of exactly 65536 bytes: many small members and
// nested arrays, the shape the control link carries.
std::string make_request() {
    std::string text = "{\"requestId\":\"1\",\"op\":\"session.receive\",\"args\":{\"items\":[";
    int i = 0;
    while (text.size() < 65000) {
        if (i) text += ',';
        text += "{\"id\":\"" + std::to_string(i) + "\",\"name\":\"item" + std::to_string(i) +
                "\",\"size\":" + std::to_string(i * 37) + ",\"tags\":[1,2,3]}";
        ++i;
    }
    text += "]},\"pad\":\"";
    text += std::string(65536 - text.size() - 2, 'p');
    text += "\"}";
    return text;
}

const std::string& request() {
    static const std::string text = make_request();
    return text;
}

void BM_reference_nlohmann_parse(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(request()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request().size()));
}
BENCHMARK(BM_reference_nlohmann_parse);

void BM_parse_json(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(velvane::parse_json(request()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request().size()));
}
BENCHMARK(BM_parse_json);

}  // namespace

BENCHMARK_MAIN();
