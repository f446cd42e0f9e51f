// Scripted stand-in for the control transport.
#include <array>
#include <string_view>

#include <stdexcept>

#include "tests/fakes/fakes.hpp"
#include "tests/fakes/paired_transport.hpp"
#include "transport/control_transport.hpp"

namespace velvane {

namespace testing {
TransportScript& transport_script() {
    static TransportScript script;
    return script;
}

namespace {
// The constant exists so that its initialiser registers the reset during static initialisation,
// without a call from the tests. instances is deliberately absent from the reset: a transport
// still alive will lower it in its destructor, and zeroing it first would make it negative.
const bool transport_reset_registered = register_fake_reset([] {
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
    transport.on_destroy = nullptr;
    transport.paired = false;
    transport.configuration = Json();
    transport.directory.clear();
    transport.calls.clear();
    transport.constructed = 0;
});
}  // namespace
}  // namespace testing

struct ControlTransport::Impl {
    // Chosen once in the constructor, so changing the script's paired flag later does not affect a
    // transport that already exists.
    std::shared_ptr<testing::PairedEndpoint> paired;  // null when scripted
};

ControlTransport::ControlTransport(const Json& configuration, const std::string& directory) {
    auto& script = testing::transport_script();
    testing::log_call("ControlTransport::ControlTransport");
    // Recorded before construct_error is thrown, so a test can inspect the arguments of a failed
    // construction as well.
    script.configuration = configuration;
    script.directory = directory;
    if (script.construct_error) throw *script.construct_error;
    impl_ = std::make_unique<Impl>();
    if (script.paired) impl_->paired = testing::open_paired_endpoint(configuration);
    ++script.constructed;
    ++script.instances;
}

ControlTransport::~ControlTransport() {
    if (!impl_) return;
    testing::log_call("ControlTransport::~ControlTransport");
    // The hook runs while the paired endpoint is still open and this transport still counts in
    // instances.
    if (testing::transport_script().on_destroy) testing::transport_script().on_destroy();
    if (impl_->paired) testing::close_paired_endpoint(impl_->paired);
    --testing::transport_script().instances;
}

Json ControlTransport::call(const std::string& operation, const Json& arguments) {
    static constexpr std::array<std::string_view, 11> known{
        "rename", "listen", "connect", "confirm", "send", "disconnect",
        "stop",   "forget", "peers",   "status",  "poll"};
    auto& script = testing::transport_script();
    testing::log_call("ControlTransport::call:" + operation);
    // Recorded before the name is checked, so unknown operations and calls that throw also appear
    // in calls.
    script.calls.emplace_back(operation, arguments);
    bool is_known = false;
    for (auto name : known) is_known = is_known || operation == name;
    if (!is_known) throw Error("UNKNOWN_OPERATION", "Unknown transport operation");
    // A paired transport returns here and never consults the scripted errors, results or pushed
    // records below.
    if (impl_->paired) return testing::paired_call(impl_->paired, operation, arguments);
    // Scripted outcomes are tried in a fixed order: errors, std_errors, listen_error, results,
    // then the built-in defaults. An entry in errors for "listen" therefore wins over
    // listen_error, and either one wins over a scripted result.
    if (const auto error = script.errors.find(operation); error != script.errors.end()) {
        throw error->second;
    }
    if (const auto error = script.std_errors.find(operation); error != script.std_errors.end()) {
        throw std::runtime_error(error->second);
    }
    if (operation == "listen" && script.listen_error) throw *script.listen_error;
    // A result set for "poll" is returned on each call and leaves the pushed records in place.
    if (const auto result = script.results.find(operation); result != script.results.end()) {
        return result->second;
    }
    if (operation == "listen") return Json{{"port", script.listen_port}};
    if (operation == "status") return script.status;
    if (operation == "poll") {
        Json records = Json::array();
        // One poll hands out at most 64 records, oldest first. With 70 pushed, the first poll
        // returns 64, the second 6 and the third an empty array.
        while (records.size() < 64 && !script.pushed.empty()) {
            records.push_back(std::move(script.pushed.front()));
            script.pushed.pop_front();
        }
        return records;
    }
    if (operation == "peers") return Json::array();
    // The other known operations, such as "send" or "connect", succeed with an empty object.
    return Json::object();
}

}  // namespace velvane
