/*
 * Builds the list of IPv4 interfaces from two system sources and picks one of them.
 * list_ipv4_adapters folds the per-address entries of getifaddrs into one adapter per name, then
 * joins the parsed route table to them by that same name. choose_interface is a pure pass over
 * such a list and leans on its index order to settle ties. The host name functions stand apart:
 * one reads the system name, the other applies the label rule to a given string.
 */
#include "platform/ipv4_interfaces.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace velvane {

namespace {

// Bits of the hexadecimal flags column, with the values of RTF_UP and RTF_GATEWAY.
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

[[noreturn]] void enumeration_failed() {
    throw std::runtime_error("Cannot enumerate discovery interfaces");
}

struct RouteInfo {
    bool has_gateway = false;
    std::optional<std::uint32_t> default_metric;
    std::optional<std::uint32_t> other_metric;
};

// Folds the table into one entry per interface name, with the lowest metric kept apart for default
// and other routes.
std::map<std::string, RouteInfo> read_routes() {
    std::ifstream in("/proc/net/route");
    if (!in) enumeration_failed();
    std::map<std::string, RouteInfo> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long destination = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0,
                      mask = 0;
        // Destination, gateway and mask are only compared with zero later, so their byte order
        // does not matter here.
        fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refcnt >>
            use >> metric >> std::hex >> mask;
        // A short or malformed line leaves the stream failed and is skipped without failing the
        // whole listing.
        if (!fields || !(flags & kRouteUp)) continue;
        auto& info = out[name];
        const auto m = static_cast<std::uint32_t>(std::min<unsigned long>(metric, UINT32_MAX));
        // Both must be zero: a zero destination with a non-zero mask counts as another route.
        if (destination == 0 && mask == 0) {
            if (gateway != 0 && (flags & kRouteGateway)) info.has_gateway = true;
            info.default_metric = std::min(info.default_metric.value_or(UINT32_MAX), m);
        } else {
            info.other_metric = std::min(info.other_metric.value_or(UINT32_MAX), m);
        }
    }
    return out;
}

// The bytes stay in network order; a null or non-IPv4 address gives all zeros.
std::array<std::uint8_t, 4> bytes_of(const sockaddr* address) {
    std::array<std::uint8_t, 4> out{};
    if (address && address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(out.data(), &in->sin_addr, 4);
    }
    return out;
}

}  // namespace

std::vector<Ipv4Adapter> list_ipv4_adapters() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) enumeration_failed();
    std::map<std::string, Ipv4Adapter> by_name;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        // getifaddrs lists an interface once per address, so later entries of a known name only
        // add addresses.
        auto [it, fresh] = by_name.try_emplace(a->ifa_name);
        Ipv4Adapter& adapter = it->second;
        if (fresh) {
            adapter.name = a->ifa_name;
            adapter.index = ::if_nametoindex(a->ifa_name);
            adapter.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
            adapter.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        }
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            adapter.addresses.push_back({bytes_of(a->ifa_addr), bytes_of(a->ifa_netmask)});
        }
    }
    ::freeifaddrs(list);
    std::map<std::string, RouteInfo> routes;
    // read_routes can throw, so the getifaddrs list has to be freed before this call.
    routes = read_routes();
    std::vector<Ipv4Adapter> out;
    for (auto& [name, adapter] : by_name) {
        // if_nametoindex gives 0 when the name no longer exists; such an interface is dropped.
        if (adapter.index == 0) continue;
        if (auto r = routes.find(name); r != routes.end()) {
            adapter.has_gateway = r->second.has_gateway;
            // A default route at 600 beside another route at 100 gives 600.
            adapter.metric =
                r->second.default_metric.value_or(r->second.other_metric.value_or(UINT32_MAX));
        }
        out.push_back(std::move(adapter));
    }
    std::sort(out.begin(), out.end(),
              [](const Ipv4Adapter& a, const Ipv4Adapter& b) { return a.index < b.index; });
    return out;
}

std::optional<ChosenInterface> choose_interface(const std::vector<Ipv4Adapter>& adapters) {
    std::optional<ChosenInterface> best;
    const Ipv4Adapter* best_adapter = nullptr;
    for (const auto& adapter : adapters) {
        if (!adapter.up || adapter.loopback) continue;
        auto address = std::find_if(adapter.addresses.begin(), adapter.addresses.end(),
                                    [](const Ipv4InterfaceAddress& a) {
                                        return a.address != std::array<std::uint8_t, 4>{};
                                    });
        if (address == adapter.addresses.end()) continue;
        bool better = !best_adapter;
        // The metric counts only between equals: a gateway at metric 600 beats no gateway at 100.
        if (best_adapter) {
            if (adapter.has_gateway != best_adapter->has_gateway) {
                better = adapter.has_gateway;
            } else {
                better = adapter.metric < best_adapter->metric;
            }
        }
        if (better) {
            best_adapter = &adapter;
            best = ChosenInterface{adapter.index, *address};
        }
    }
    return best;
}

std::string dns_sd_host_name_from(std::string_view system_name) {
    // Without a dot, find gives npos and the whole name is the label; "player.example" becomes
    // "player.local".
    const auto label = system_name.substr(0, system_name.find('.'));
    if (label.empty() || label.size() > 63) {
        throw std::runtime_error("Cannot determine DNS-SD host name");
    }
    return std::string(label) + ".local";
}

std::string dns_sd_host_name() {
    char buffer[256] = {};
    // gethostname is not told of the last, zeroed byte, so the text stays terminated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        throw std::runtime_error("Cannot determine DNS-SD host name");
    }
    return dns_sd_host_name_from(buffer);
}

}  // namespace velvane
