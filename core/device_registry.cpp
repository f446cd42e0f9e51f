/*
 * Keeps announced records in a map and drops expired ones whenever a record is stored or the list
 * is read, so expiry needs no timer. upsert checks all its arguments before it touches the map, so
 * a bad argument changes nothing.
 */
#include "core/device_registry.hpp"

#include <chrono>

#include "core/error.hpp"

namespace velvane {

void DeviceRegistry::upsert(const Json& args, SteadyTime now) {
    auto device_id = read_string(args, "deviceId", 128);
    read_string(args, "name", 256);
    read_string(args, "host", 256);
    const auto role = read_string(args, "role", 16);
    if (role != "src" && role != "dst") {
        throw Error("INVALID_ARGUMENT", "Device role must be src or dst");
    }
    if (read_integer(args, "port", 65535) == 0) {
        throw Error("INVALID_ARGUMENT", "Device port must be nonzero");
    }
    const auto ttl = read_integer(args, "ttlSeconds", 3600);
    if (ttl == 0) throw Error("INVALID_ARGUMENT", "Device TTL must be nonzero");

    // The purge has to come before the lookup, since it may erase the very entry the iterator
    // would point to. It also frees places before the capacity test.
    purge(now);
    const auto existing = entries_.find(device_id);
    if (existing == entries_.end() && entries_.size() >= kCapacity) {
        throw Error("LIMIT_EXCEEDED", "Device registry is full");
    }
    Entry entry{args, now + std::chrono::seconds(ttl)};
    if (existing != entries_.end()) {
        existing->second = std::move(entry);
    } else {
        entries_.emplace(std::move(device_id), std::move(entry));
    }
}

void DeviceRegistry::purge(SteadyTime now) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expiry <= now; });
}

Json DeviceRegistry::list(SteadyTime now) {
    purge(now);
    Json live = Json::array();
    for (const auto& [id, entry] : entries_) live.push_back(entry.record);
    return live;
}

void DeviceRegistry::remove(const std::string& device_id) { entries_.erase(device_id); }

}  // namespace velvane
