#pragma once
// desktop::CastSender: the sending role's screen-capture and cast-serving
// back-end, with its capture target record. The facade holds one through
// desktop::Options; the receiving program never sets one.
//
// Threads: implementations state their own threads (the facade calls them
// from the interface thread only, under its lock).

#include <cstdint>
#include <string>
#include <vector>

#include "cast/cast_types.hpp"
#include "core/cast_settings.hpp"

namespace velvane::desktop {

// One capturable screen or window as the capture back-end reports it.
struct CaptureTarget {
    std::string id;
    std::string name;
    std::string kind;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    std::string monitorId;
};

// The sending role's screen-capture and cast-serving back-end. The receiving
// program never sets one.
class CastSender {
public:
    virtual ~CastSender() = default;
    virtual bool supports(const std::string& mode) = 0;
    virtual std::vector<CaptureTarget> targets() { return {}; }
    // Throws std::invalid_argument as CastSettings::validate does.
    virtual void validate(const CastSettings& settings, const std::string& mode) {
        settings.validate(mode);
    }
    // Starts capturing and serving; returns the cast port.
    virtual std::uint16_t start(const CastSource& source, const std::string& local_host) = 0;
    virtual void stop() = 0;
    virtual CastStatus status() = 0;
};

}  // namespace velvane::desktop
