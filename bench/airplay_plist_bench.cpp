// The property-list scan that every list from a sender passes, against
// libplist's own parse of the same bytes: a SETUP body as senders write it,
// and a list of 32,000 elements at the node limit. The ratio of each pair is
// the scan's cost on top of the parse. The array walks compare the iterator
// with indexing, which walks from the front each time in libplist 2.2 (the
// 3,200-element walk is the reference for the 32,000-element one: linear
// means a ratio near 10).
#include "airplay/base/plist_util.h"

#include "tests/airplay/support/bplist_builder.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using airplay_test::BplistBuilder;

std::string setup_body() {
    BplistBuilder b;
    const uint64_t type = b.string("type"), ct = b.string("ct"), spf = b.string("spf");
    const uint64_t stream = b.dict({{type, b.uint(96)}, {ct, b.uint(2)}, {spf, b.uint(352)}});
    const uint64_t streams = b.string("streams");
    const uint64_t name = b.string("name"), model = b.string("model"), device = b.string("deviceID");
    return b.bytes(b.dict({{streams, b.array({stream})},
                           {name, b.string("Kitchen iPad")},
                           {model, b.string("iPad8,1")},
                           {device, b.string("AA:BB:CC:DD:EE:FF")}}));
}

std::string wide_body(size_t elements) {
    BplistBuilder b;
    const uint64_t seven = b.uint(7);
    const uint64_t key = b.string("qualifier");
    return b.bytes(b.dict({{key, b.array(std::vector<uint64_t>(elements, seven))}}));
}

void parse_plain(benchmark::State &state, const std::string &bytes) {
    for (auto _ : state) {
        plist_t root = nullptr;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
}

void parse_scanned(benchmark::State &state, const std::string &bytes) {
    for (auto _ : state) {
        plist_util::owned root = plist_util::parse(bytes.data(), bytes.size());
        if (root == nullptr) {
            state.SkipWithError("refused");
            return;
        }
        benchmark::DoNotOptimize(root.get());
    }
}

void BM_reference_plist_from_bin_setup(benchmark::State &state) { parse_plain(state, setup_body()); }
BENCHMARK(BM_reference_plist_from_bin_setup);
void BM_plist_util_parse_setup(benchmark::State &state) { parse_scanned(state, setup_body()); }
BENCHMARK(BM_plist_util_parse_setup);

void BM_reference_plist_from_bin_32000(benchmark::State &state) { parse_plain(state, wide_body(32000)); }
BENCHMARK(BM_reference_plist_from_bin_32000);
void BM_plist_util_parse_32000(benchmark::State &state) { parse_scanned(state, wide_body(32000)); }
BENCHMARK(BM_plist_util_parse_32000);

void walk(benchmark::State &state, size_t elements, bool indexed) {
    const std::string bytes = wide_body(elements);
    plist_util::owned root = plist_util::parse(bytes.data(), bytes.size());
    plist_t array = plist_util::item(root.get(), "qualifier", PLIST_ARRAY);
    for (auto _ : state) {
        uint64_t sum = 0;
        if (indexed) {
            const uint32_t count = plist_array_get_size(array);
            for (uint32_t k = 0; k < count; ++k) {
                uint64_t value = 0;
                plist_get_uint_val(plist_array_get_item(array, k), &value);
                sum += value;
            }
        } else {
            plist_util::each(array, [&](plist_t element) {
                uint64_t value = 0;
                plist_get_uint_val(element, &value);
                sum += value;
                return true;
            });
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_reference_each_3200(benchmark::State &state) { walk(state, 3200, false); }
BENCHMARK(BM_reference_each_3200);
void BM_each_32000(benchmark::State &state) { walk(state, 32000, false); }
BENCHMARK(BM_each_32000);
void BM_reference_indexed_3200(benchmark::State &state) { walk(state, 3200, true); }
BENCHMARK(BM_reference_indexed_3200);
void BM_indexed_32000(benchmark::State &state) { walk(state, 32000, true); }
BENCHMARK(BM_indexed_32000);

}  // namespace
