// Recording stand-in for the chunked file receiver.
#include <stdexcept>
#include "files/file_receiver.hpp"

#include "tests/fakes/fakes.hpp"

namespace velvane {

namespace testing {
// One block serves each receiver in the process, so a test can configure it before the code under
// test creates its receiver.
FileReceiverControl& file_receiver_control() {
    static FileReceiverControl control;
    return control;
}

namespace {
const bool file_receiver_reset_registered = register_fake_reset([] {
    auto& receiver = file_receiver_control();
    receiver.results.clear();
    receiver.errors.clear();
    receiver.std_errors.clear();
    receiver.calls.clear();
});
}  // namespace
}  // namespace testing

// Empty because the scripted behaviour and the recorded calls live in the shared control, not in
// the receiver.
struct FileReceiver::Impl {};

FileReceiver::FileReceiver() : impl_(std::make_unique<Impl>()) {
    testing::log_call("FileReceiver::FileReceiver");
}

FileReceiver::~FileReceiver() { testing::log_call("FileReceiver::~FileReceiver"); }

Json FileReceiver::handle(const std::string& operation, const Json& arguments) {
    auto& control = testing::file_receiver_control();
    testing::log_call("FileReceiver::handle:" + operation);
    // Recorded before the lookups, so a call that ends in an exception is still in calls.
    control.calls.emplace_back(operation, arguments);
    // errors wins over std_errors, and both win over results. An operation with no entry, known or
    // not, answers an empty object.
    if (const auto error = control.errors.find(operation); error != control.errors.end()) {
        throw error->second;
    }
    if (const auto error = control.std_errors.find(operation); error != control.std_errors.end()) {
        throw std::runtime_error(error->second);
    }
    if (const auto result = control.results.find(operation); result != control.results.end()) {
        return result->second;
    }
    return Json::object();
}

// The bytes are ignored and only the length is logged; a zero-length write logs
// "FileReceiver::write:0".
void FileReceiver::write(const std::uint8_t*, std::size_t length) {
    testing::log_call("FileReceiver::write:" + std::to_string(length));
}

void FileReceiver::abort() noexcept {
    // Logging allocates and may throw. An exception leaving a noexcept function would terminate
    // the process, so it is swallowed here.
    try {
        testing::log_call("FileReceiver::abort");
    } catch (...) {
    }
}

}  // namespace velvane
