#pragma once
// SearchGate: which M-SEARCH requests the renderer answers. A search is a
// small datagram whose source address nobody checks, and one "ssdp:all"
// draws a reply per resource (six here): answered blindly, the renderer
// would send a forged source twenty times the bytes it was sent. So:
//
// - a search is answered only when its source lies in a subnet of the
//   renderer's interface, or is this host itself (whose replies stay here);
// - each source other than this host has a budget of replies: at most
//   kBurstReplies at once, refilled by kRepliesPerSecond. A search whose
//   replies (all resources for "ssdp:all", else one) exceed what is left is
//   not answered at all. A normal control point's few searches fit; a flood
//   draws a few kilobytes in all, whatever its size.
// - at most kMaxSources sources are tracked; a new one beyond that takes the
//   place of the one heard from least recently.
//
// Threads: none of its own; one thread at a time (the renderer's GLib
// thread). Pure: the caller passes the time and says which addresses are
// this host's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velvane::upnp {

class SearchGate {
public:
    static constexpr double kBurstReplies = 24;
    static constexpr double kRepliesPerSecond = 2;
    static constexpr std::size_t kMaxSources = 256;

    struct Subnet {
        std::uint32_t address = 0;  // host order
        std::uint32_t netmask = 0;  // host order
    };
    using Clock = std::chrono::steady_clock;
    // Whether an IPv4 address (host order) is one of this host's.
    using ThisHost = std::function<bool(std::uint32_t)>;

    SearchGate(std::vector<Subnet> subnets, std::size_t resources, ThisHost this_host);

    // `source` as GSSDP gives it (dotted IPv4); `target` the search's ST.
    bool admit(std::string_view source, std::string_view target, Clock::time_point now);

    std::size_t tracked_sources() const { return sources_.size(); }

private:
    struct Budget {
        double replies = kBurstReplies;
        Clock::time_point refilled;
    };
    std::vector<Subnet> subnets_;
    std::size_t resources_;
    ThisHost this_host_;
    std::unordered_map<std::uint32_t, Budget> sources_;
};

}  // namespace velvane::upnp
