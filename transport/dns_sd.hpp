#pragma once
// DnsSdService: one service type on one network interface over a
// DnsSdPlatform. As configured it announces one instance, browses for
// instances of the type, or both. Browsed instances are resolved about
// every 5 s while they stay known and handed to the owner as records through
// instances(); status() is the last error any operation reported (never
// reset).
//
// Limits: 128 known names, 256 waiting records, the first 32 TXT items of a
// resolved instance (a repeated key keeps its last value). Names are UTF-8
// and compare byte for byte; text that is not valid UTF-8 from the network
// becomes empty text.
//
// Threads: creation, instances(), status() and destruction on the owner's
// thread; platform completions on the platform's threads only record results
// under the service's lock. State that completions touch is shared with every
// pending completion, so a late one touches nothing freed. Destruction
// cancels what runs, deregisters, and waits for the completions at most
// about 2 s in all.
//
// Errors: make_dns_sd_service throws std::runtime_error with one of
// "Cannot enumerate discovery interfaces", "No active IPv4 discovery
// interface", "Cannot determine DNS-SD host name", "Cannot create DNS-SD
// service", "Invalid UTF-8 DNS-SD value"; all before anything starts.
// Afterwards only the status reports trouble.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dns_sd_platform.h"
#include "platform/ipv4_interfaces.hpp"

namespace velvane {

struct DnsSdConfig {
    std::string service_type;   // without domain, e.g. "_velvane._tcp"
    std::string instance_name;  // the instance label only
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;  // announced in key order
    bool announce = false;
    bool browse = false;
};

struct DnsSdInstance {
    std::string name;  // "<label>.<type>.local"
    std::string host;  // IPv4 or IPv6 text; link-local IPv6 carries "%<index>"
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
    bool removed = false;  // then only name is set

    bool operator==(const DnsSdInstance&) const = default;
};

class DnsSdService {
public:
    virtual ~DnsSdService() = default;
    // The records that arrived since the last call (moved out); starts the
    // resolves that are due.
    virtual std::vector<DnsSdInstance> instances() = 0;
    virtual std::uint32_t status() const = 0;
};

// What the service reaches of the system; each member may be replaced by a
// test.
struct DnsSdDependencies {
    std::function<std::unique_ptr<platform::DnsSdPlatform>(const ChosenInterface&)> platform;
    std::function<std::vector<Ipv4Adapter>()> adapters;
    std::function<std::string()> host_name;
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The real adapters, host name and an MdnsPlatform on the chosen interface.
DnsSdDependencies system_dns_sd_dependencies();

std::unique_ptr<DnsSdService> make_dns_sd_service(const DnsSdConfig& config);
std::unique_ptr<DnsSdService> make_dns_sd_service(const DnsSdConfig& config,
                                                  DnsSdDependencies dependencies);

}  // namespace velvane
