// The behaviour blocks of the facade's service stand-ins.
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/fakes/facade_fakes.hpp"

namespace velvane::testing {

namespace {
// Holds one ServiceControl block per class name, through which tests script the facade's fakes and
// read back their calls. A fake runs enter first and then asks result or take for its answer. File
// exchange state lives outside the map in function statics, and reset_service_controls clears
// both.
std::mutex controls_mutex;
std::map<std::string, std::unique_ptr<ServiceControl>>& controls() {
    static std::map<std::string, std::unique_ptr<ServiceControl>> blocks;
    return blocks;
}
}  // namespace

void ServiceControl::enter(const std::string& class_name, const std::string& method,
                           const Json& arguments) {
    log_call(class_name + "::" + method);
    calls.emplace_back(method, arguments);
    // The call is already logged and recorded when an error is thrown. If both maps name the
    // method, the Error wins. Entries are not used up, so the method fails on each call until they
    // are removed.
    if (const auto error = errors.find(method); error != errors.end()) throw error->second;
    if (const auto error = std_errors.find(method); error != std_errors.end()) {
        throw std::runtime_error(error->second);
    }
}

Json ServiceControl::take(const std::string& method) {
    auto& queue = queued[method];
    // An empty array stands for nothing queued, so polling more often than the test queued entries
    // is no error.
    if (queue.empty()) return Json::array();
    Json front = std::move(queue.front());
    queue.pop_front();
    return front;
}

Json ServiceControl::result(const std::string& method, const Json& fallback) const {
    const auto found = results.find(method);
    // Returns a copy, so a scripted result answers repeated calls, unlike a queued entry, which
    // take removes.
    return found == results.end() ? fallback : found->second;
}

std::vector<Json> ServiceControl::calls_of(const std::string& method) const {
    std::vector<Json> matching;
    for (const auto& [name, arguments] : calls) {
        if (name == method) matching.push_back(arguments);
    }
    return matching;
}

// Makes the block on first request and returns the same one from then on, so a test can script a
// service before it is constructed. The lock covers only the lookup, not later use of the block.
ServiceControl& service_control(const std::string& class_name) {
    std::lock_guard lock(controls_mutex);
    auto& block = controls()[class_name];
    if (!block) block = std::make_unique<ServiceControl>();
    return *block;
}

void reset_service_controls() {
    std::lock_guard lock(controls_mutex);
    // Cleared in place: a live fake keeps its reference, and instance
    // counts survive so that a leaked instance stays visible.
    for (auto& [name, block] : controls()) {
        block->errors.clear();
        block->std_errors.clear();
        block->results.clear();
        block->queued.clear();
        block->calls.clear();
        block->on_poll = nullptr;
        block->constructed = 0;
        // Ids start again, so the first default item published after a reset is "media-1".
        block->next_id = 1;
    }
    file_exchange_handler() = nullptr;
    file_exchange_answers().clear();
    file_exchange_settings() = FileExchangeSettings();
}

std::function<bool(const Json&)>& file_exchange_handler() {
    static std::function<bool(const Json&)> handler;
    return handler;
}

FileExchangeSettings& file_exchange_settings() {
    static FileExchangeSettings settings;
    return settings;
}

std::vector<Json>& file_exchange_answers() {
    static std::vector<Json> answers;
    return answers;
}

}  // namespace velvane::testing
