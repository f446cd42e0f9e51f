// Received control messages on a link that has not paired: the first byte
// picks the accepting or the connecting side, the rest is split at NUL bytes
// into up to eight messages. Every input must end in a known state: still
// open, or closed with a reason code.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <stdlib.h>
#include <filesystem>

#include "transport/control_transport.hpp"
#include "transport/control_transport_testing.hpp"

namespace {

velvane::ControlTransport& transport() {
    static std::unique_ptr<velvane::ControlTransport> instance = [] {
        char pattern[] = "/tmp/fuzz_control_message.XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        const velvane::Json config{
            {"role", "dst"}, {"deviceId", "dst-self"}, {"name", "Fuzz"}, {"channel", "cast"}};
        return std::make_unique<velvane::ControlTransport>(config, dir);
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool accepted = (data[0] & 1) == 0;
    std::vector<std::string> texts(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            if (texts.size() == 8) break;
            texts.emplace_back();
        } else {
            texts.back().push_back(static_cast<char>(data[i]));
        }
    }
    static const std::set<std::string> reasons{"open",
                                               "INVALID_PACKET",
                                               "INVALID_REQUEST",
                                               "INVALID_ARGUMENT",
                                               "VERSION_MISMATCH",
                                               "PEER_MISMATCH",
                                               "CERTIFICATE_CHANGED",
                                               "UNAUTHORIZED_PACKET",
                                               "EVENT_QUEUE_FULL",
                                               "LIMIT_EXCEEDED",
                                               "IDENTITY_IO",
                                               "INVALID_STATE",
                                               "NOT_CONNECTED"};
    const std::string reason =
        velvane::ControlTransportTestAccess::feed(transport(), accepted, texts);
    if (!reasons.count(reason)) std::abort();
    return 0;
}
