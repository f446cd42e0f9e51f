#pragma once
// desktop::Options: the start-up record of the application facade. The
// sending role's capture back-end interface (CastSender) is declared with the
// cast records in cast/cast_sender.hpp.
//
// Options is a plain value record: copies share the receivers and the player
// (shared pointers) and copy the two function objects and the cast settings.
// The shell fills it, the receiver factory adds the receivers, and the facade
// takes it over by move for its whole life.
//
// Threads: no state beyond its fields; CastSender implementations state their
// own threads (the facade calls them from the interface thread only, under
// its lock).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cast_settings.hpp"

namespace velvane {
class Player;
class CastReceiver;
class DlnaReceiver;
class AirPlayReceiver;
class MirrorPlayback;
}  // namespace velvane

namespace velvane::desktop {
class CastSender;
}  // namespace velvane::desktop

namespace velvane::desktop {

struct Options {
    std::filesystem::path directory;    // application data directory, required
    std::string name;                   // name of a new device record
    std::string bind;                   // control listen address; empty: transport default
    std::optional<std::uint16_t> port;  // control port; unset: transport default
    bool files = false;                 // files channel (sending role only)
    std::filesystem::path receive_directory;
    std::uint16_t media_port = 0;  // sending role's media server port
    bool discovery = false;        // start discovery in start()
    std::function<bool(const std::string& url)> open_url;
    std::shared_ptr<Player> player;
    std::shared_ptr<CastReceiver> cast_receiver;
    std::shared_ptr<CastSender> capture;
    std::shared_ptr<DlnaReceiver> dlna;
    std::shared_ptr<AirPlayReceiver> airplay;
    std::shared_ptr<MirrorPlayback> mirror;
    CastSettings cast;
    std::function<void()> cast_frame_ready;
};

}  // namespace velvane::desktop
