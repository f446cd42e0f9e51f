#pragma once
// The DLNA renderer back-end's seam for tests and the rules it applies to
// what controllers send. make_dlna_backend() (dlna_receiver.hpp) is this
// with default options: the device is served on the interface with the best
// default route, else on "lo".
//
// The rule functions are pure; any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "receivers/dlna_receiver.hpp"

namespace velvane {

struct DlnaBackendOptions {
    std::string interface_name;  // empty: chosen at each start
    // Optional: told of every event message the renderer sends (SID, SEQ,
    // when its send began), on the device layer's thread; must not block.
    std::function<void(const std::string& sid, std::uint32_t seq,
                       std::chrono::steady_clock::time_point started)>
        on_event_sent = {};
};

std::shared_ptr<DlnaReceiver> make_dlna_backend(DlnaBackendOptions options);

// A Seek target "H:MM:SS[.fff]" in milliseconds: digits ":" digits ":"
// digits, optionally "." and digits; hours at most 9999, minutes at most 59,
// seconds below 60; the fraction truncated to milliseconds.
std::optional<std::int64_t> parse_seek_target(std::string_view target);

// A DesiredVolume: ASCII digits only, at most 100.
std::optional<unsigned> parse_desired_volume(std::string_view text);

// "HH:MM:SS" of a millisecond count; negative counts as 0; hours may have
// more than two digits.
std::string format_upnp_time(std::int64_t ms);

// Fills title, mime_type or error of a "SET_URI" command from its metadata
// (DIDL-Lite); does nothing for an empty metadata text.
void complete_set_uri(DlnaCommand& command);

}  // namespace velvane
