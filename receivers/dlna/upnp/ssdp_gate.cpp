/*
 * Decides whether a search request is answered, from its source address, its target and the time.
 * This host passes at once, a source outside the subnets is refused, and any other draws on a
 * reply budget kept per address in sources_. That order means only on-subnet addresses take up an
 * entry.
 */
#include "receivers/dlna/upnp/ssdp_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <utility>

namespace velvane::upnp {

SearchGate::SearchGate(std::vector<Subnet> subnets, std::size_t resources, ThisHost this_host)
    : subnets_(std::move(subnets)), resources_(resources), this_host_(std::move(this_host)) {}

bool SearchGate::admit(std::string_view source, std::string_view target, Clock::time_point now) {
    // inet_pton reads only the dotted quad: the form GSSDP writes.
    const std::string text(source.substr(0, 15));
    in_addr parsed{};
    if (source.size() > 15 || inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    const std::uint32_t from = ntohl(parsed.s_addr);
    const bool on_subnet = std::any_of(subnets_.begin(), subnets_.end(), [from](const Subnet& subnet) {
        return (from & subnet.netmask) == (subnet.address & subnet.netmask);
    });
    // Replies to this host stay on it: no budget.
    if (this_host_ && this_host_(from)) return true;
    if (!on_subnet) return false;

    auto found = sources_.find(from);
    if (found == sources_.end()) {
        if (sources_.size() >= kMaxSources) {
            // A full table drops the source whose budget was updated longest ago; if it returns,
            // it starts again with a full burst.
            auto stalest = std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
                return a.second.refilled < b.second.refilled;
            });
            sources_.erase(stalest);
        }
        found = sources_.emplace(from, Budget{kBurstReplies, now}).first;
    }
    Budget& budget = found->second;
    const double seconds = std::chrono::duration<double>(now - budget.refilled).count();
    // An earlier now adds nothing, and the max below keeps the stored time from moving back, so no
    // interval is credited twice.
    if (seconds > 0) budget.replies = std::min(kBurstReplies, budget.replies + seconds * kRepliesPerSecond);
    budget.refilled = std::max(budget.refilled, now);
    const double cost = target == "ssdp:all" ? static_cast<double>(resources_) : 1.0;
    // A refusal spends nothing, so the replies saved up still count towards the next request.
    if (budget.replies < cost) return false;
    budget.replies -= cost;
    return true;
}

}  // namespace velvane::upnp
