#include <mutex>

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
        if (entry.compare(0, prefix.size(), prefix) == 0) matching.push_back(entry);
    }
    return matching;
}

void clear_call_log() {
    std::lock_guard lock(log_mutex);
    entries.clear();
}

void reset_fakes() {
    clear_call_log();
    auto& transport = transport_script();
    transport.construct_error.reset();
    transport.listen_error.reset();
    transport.listen_port = 0;
    transport.pushed.clear();
    transport.status =
        Json{{"phase", "idle"}, {"peerId", ""}, {"connectionId", ""}, {"sessionId", ""}};
    transport.results.clear();
    transport.errors.clear();
    transport.std_errors.clear();
    transport.configuration = Json();
    transport.directory.clear();
    transport.calls.clear();
    transport.constructed = 0;

    auto& receiver = file_receiver_control();
    receiver.results.clear();
    receiver.errors.clear();
    receiver.std_errors.clear();
    receiver.calls.clear();

    reset_service_controls();

    media_store_control().revoked.clear();
    media_store_control().last_grant = Json();
    media_store_control().last_grant_time = SteadyTime{};

    auto& download = https_download_control();
    download.construct_error.reset();
    download.state = "receiving";
    download.constructed_with.clear();

    auto& server = https_server_control();
    server.start_error.reset();
    server.port = 0;
    server.started_with.clear();
}

}  // namespace velvane::testing
