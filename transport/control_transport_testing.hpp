#pragma once
// Test hooks of ControlTransport: reach the io thread the way a fault would.
// For tests only; the program never calls these. Each call blocks until the
// io thread ran it, except post_raw, which only queues.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transport/control_transport.hpp"

namespace velvane {

struct ControlTransportTestAccess {
    // Queues `step` on the io thread outside the operation wrapper, so an
    // exception it throws escapes into the io loop like a failing handler.
    static void post_raw(ControlTransport& transport, std::function<void()> step);
    // Stops the io context from inside, ending the io thread.
    static void end_io_thread(ControlTransport& transport);
    // Raises one event record as a link would.
    static void raise(ControlTransport& transport, const std::string& type, const Json& data);
    // Closes the current link (active, else pending) twice with `reason`.
    static void close_link_twice(ControlTransport& transport, const std::string& reason);
    // Hands `texts` one by one to a fresh, unconnected link (accepting or
    // connecting) as received text messages; returns the reason it closed
    // with, or "open". Events it raised are discarded.
    static std::string feed(ControlTransport& transport, bool accepted,
                            const std::vector<std::string>& texts);
    // Queues `count` data messages on the active link at once; returns how
    // many were taken before the first refusal, and that refusal's message.
    static std::pair<int, std::string> queue_sends(ControlTransport& transport, int count);
};

}  // namespace velvane
