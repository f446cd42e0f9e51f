#pragma once
// DeviceRegistry: a short-lived table of devices announced by a caller, each
// a record (a copy of the whole "device.upsert" arguments) with an expiry on
// the steady clock. At most 256 entries, ordered by the bytes of their ids.
//
// Threads: no lock of its own; used only inside core operations under the
// core's mutex. The registry never reads the clock: callers pass `now`.
//
// Errors: velvane::Error "INVALID_ARGUMENT" (readers' messages and the
// messages below), "LIMIT_EXCEEDED" ("Device registry is full").

#include <cstddef>
#include <map>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace velvane {

class DeviceRegistry {
public:
    static constexpr std::size_t kCapacity = 256;

    // Reads "deviceId" (<= 128), "name" (<= 256), "host" (<= 256), "role"
    // ("src" or "dst", else "Device role must be src or dst"), "port" (1 to
    // 65535, 0 is "Device port must be nonzero"), "ttlSeconds" (1 to 3600, 0
    // is "Device TTL must be nonzero"); then drops expired entries and stores
    // the record until now + ttlSeconds. An existing id is replaced even
    // when the registry is full.
    void upsert(const Json& args, SteadyTime now);

    // The live records in ascending byte order of their ids; expired entries
    // (expiry <= now) are removed.
    Json list(SteadyTime now);

    // Removes that entry if present; an unknown id is no error.
    void remove(const std::string& device_id);

private:
    void purge(SteadyTime now);

    struct Entry {
        Json record;
        SteadyTime expiry;
    };
    std::map<std::string, Entry> entries_;
};

}  // namespace velvane
