#pragma once
// The network interface that discovery runs on, and the host name it
// announces.
//
// list_ipv4_adapters: one entry per interface, in interface-index order, from
// getifaddrs and the IPv4 routing table (/proc/net/route). The metric is that
// of the interface's default route; without one, the lowest metric among its
// other IPv4 routes; without any route, UINT32_MAX. Throws
// std::runtime_error("Cannot enumerate discovery interfaces") when either
// listing fails.
//
// choose_interface: a candidate is up, not loopback, and has an IPv4 address
// other than 0.0.0.0 (its first such address counts). A gateway beats no
// gateway; a strictly lower metric wins; on a tie the earlier one stays.
//
// dns_sd_host_name: the system host name up to the first dot, then ".local".
// Throws std::runtime_error("Cannot determine DNS-SD host name") when the
// name cannot be read, or its label is empty or longer than 63 bytes.
//
// Pure except for the two system reads; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velvane {

struct Ipv4InterfaceAddress {
    std::array<std::uint8_t, 4> address{};
    std::array<std::uint8_t, 4> netmask{};
};

struct Ipv4Adapter {
    std::uint32_t index = 0;
    std::string name;
    bool up = false;  // IFF_UP and IFF_RUNNING
    bool loopback = false;
    std::vector<Ipv4InterfaceAddress> addresses;  // in the order getifaddrs lists them
    bool has_gateway = false;                     // an IPv4 default route with a gateway
    std::uint32_t metric = UINT32_MAX;
};

struct ChosenInterface {
    std::uint32_t index = 0;
    Ipv4InterfaceAddress address;
};

std::vector<Ipv4Adapter> list_ipv4_adapters();

std::optional<ChosenInterface> choose_interface(const std::vector<Ipv4Adapter>& adapters);

std::string dns_sd_host_name();
// The rule applied to a given system host name.
std::string dns_sd_host_name_from(std::string_view system_name);

}  // namespace velvane
