#pragma once
// Test stand-ins for the services the facade builds around the core: media
// publisher, file exchange, remote-storage tasks, discovery, playback command
// executor, the two receiver adapters and the storage protocol test. Each
// lives in its own file; they share the call log of fakes.hpp.
//
// Every fake reads its behaviour from one ServiceControl block per class name
// ("MediaPublisher", "FileExchange", ...): a method listed in `errors` throws
// that Error, one listed in `std_errors` a std::runtime_error, and a method
// that hands out records returns (and removes) the front of `queued[method]`.
// reset_fakes() clears every block.
//
// Threads: blocks are set by the test while no facade operation runs.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "files/file_exchange.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane::testing {

struct ServiceControl {
    std::map<std::string, Error> errors;
    std::map<std::string, std::string> std_errors;
    std::map<std::string, Json> results;
    std::map<std::string, std::deque<Json>> queued;
    std::vector<std::pair<std::string, Json>> calls;
    std::function<void()> on_poll;  // run inside poll (a take-over, say)
    std::atomic<int> instances{0};
    int constructed = 0;
    int next_id = 1;

    // Logs "Class::method", records the call and throws as configured.
    void enter(const std::string& class_name, const std::string& method,
               const Json& arguments = Json());
    // The front of queued[method], or an empty array.
    Json take(const std::string& method);
    // results[method] when set, else fallback.
    Json result(const std::string& method, const Json& fallback) const;
    std::vector<Json> calls_of(const std::string& method) const;
};

ServiceControl& service_control(const std::string& class_name);
void reset_service_controls();

// The handler the file exchange fake was built with (empty before).
std::function<bool(const Json&)>& file_exchange_handler();
// The settings the file exchange fake was built with (default before).
FileExchangeSettings& file_exchange_settings();
// Answers of that handler as the fake got them: {"packet", "ok"} or
// {"packet", "threw": what()}.
std::vector<Json>& file_exchange_answers();

}  // namespace velvane::testing
