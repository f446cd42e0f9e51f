#pragma once
// A capture back-end double for the sending role: logs "CastSender::<op>",
// keeps the sources and local hosts it was started with, can be told to
// fail its start.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cast/cast_sender.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "tests/fakes/cast_receiver_double.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane::testing {

class CastSenderDouble : public desktop::CastSender {
public:
    bool supports(const std::string& mode) override { return modes.count(mode) != 0; }
    std::uint16_t start(const CastSource& source, const std::string& local_host) override {
        log_call("CastSender::start:" + source.streamId);
        if (start_error) throw *start_error;
        started.push_back(source);
        local_hosts.push_back(local_host);
        current.state = "connecting";
        current.streamId = source.streamId;
        return port;
    }
    void stop() override {
        log_call("CastSender::stop");
        ++stops;
        current.state = "stopped";
        if (stop_error) throw *stop_error;
    }
    CastStatus status() override { return current; }

    std::set<std::string> modes{"media", "webrtc"};
    std::optional<Error> start_error;
    std::optional<Error> stop_error;  // thrown by stop() after it stopped
    std::uint16_t port = 45000;
    std::vector<CastSource> started;
    std::vector<std::string> local_hosts;
    int stops = 0;
    CastStatus current = idle_status();
};

}  // namespace velvane::testing
