#pragma once
// A repetition that fails ends its benchmark. Google Benchmark 1.7 leaves a
// failed repetition's statistics pointer unset, and its aggregate step reads
// the first repetition's: when the first of a benchmark's repetitions failed
// and two others did not, the process crashes there and every later figure
// is lost. So once a repetition failed, the benchmark's remaining ones are
// skipped as failed too: the benchmark then has no aggregate at all (nothing
// is read), every figure of it is missing from the report, and the program
// exits non-zero through `repetition_failure::any()`.
//
// Keys name a benchmark (its registered name, or the function's for a plain
// BENCHMARK). Main thread only, as Google Benchmark runs repetitions.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

namespace repetition_failure {

inline std::set<std::string>& failed_keys() {
    static std::set<std::string> keys;
    return keys;
}

// True (and this repetition skipped as failed) when `key` failed before;
// call it before the benchmark's loop and return when it is true.
inline bool failed_before(benchmark::State& state, const std::string& key) {
    if (failed_keys().count(key) == 0) return false;
    state.SkipWithError("an earlier repetition failed");
    return true;
}

// Fails this repetition (and, through failed_before, the ones after it).
inline void fail(benchmark::State& state, const std::string& key, const std::string& why) {
    failed_keys().insert(key);
    state.SkipWithError(why.c_str());
}

// True when any repetition of any benchmark failed.
inline bool any() { return !failed_keys().empty(); }

}  // namespace repetition_failure
