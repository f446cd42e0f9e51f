/*
 * Keeps two process-wide lists, the log entries and the registered reset functions, each behind
 * its own mutex. Readers of the log get copies, so later calls cannot change what a test is
 * looking at. reset_fakes clears the log and the service blocks first, then runs the registered
 * functions in the order they were added.
 */
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/fakes/fakes.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane::testing {
namespace {

std::mutex log_mutex;
std::vector<std::string> entries;  // guarded by log_mutex

}  // namespace

void log_call(const std::string& entry) {
    std::lock_guard lock(log_mutex);
    entries.push_back(entry);
}

std::vector<std::string> call_log() {
    std::lock_guard lock(log_mutex);
    return entries;
}

std::vector<std::string> call_log(const std::string& prefix) {
    std::lock_guard lock(log_mutex);
    std::vector<std::string> matching;
    for (const auto& entry : entries) {
        // An empty prefix matches each entry.
        if (entry.compare(0, prefix.size(), prefix) == 0) matching.push_back(entry);
    }
    return matching;
}

void clear_call_log() {
    std::lock_guard lock(log_mutex);
    entries.clear();
}

namespace {
std::mutex resets_mutex;
// A function-local static is built on first use, so namespace-scope initialisers in other source
// files can register before this file's own globals are ready.
std::vector<std::function<void()>>& resets() {  // guarded by resets_mutex
    static std::vector<std::function<void()>> functions;
    return functions;
}
}  // namespace

bool register_fake_reset(std::function<void()> reset) {
    std::lock_guard lock(resets_mutex);
    resets().push_back(std::move(reset));
    return true;
}

void reset_fakes() {
    clear_call_log();
    reset_service_controls();
    std::vector<std::function<void()>> functions;
    {
        // The list is copied under the lock and run after it is released, so a reset function may
        // itself register another without deadlocking.
        std::lock_guard lock(resets_mutex);
        functions = resets();
    }
    for (const auto& reset : functions) reset();
}

}  // namespace velvane::testing
