#pragma once
// DlnaReceiver: the DLNA/UPnP media renderer back-end. The UPnP kit runs the
// renderer's actions on its own threads, which only queue DlnaCommand records
// (at most 64); the DLNA adapter takes them on the facade's poll and reports
// the player's state back through update.
//
// Threads: start, stop, reset, take_commands and update come from the
// interface thread; the queue has its own lock.
//
// Errors: start throws std::runtime_error "DLNA renderer unavailable".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velvane {

struct DlnaCommand {
    std::string type;  // "SET_URI", "PLAY", "PAUSE", "STOP", "SEEK", "SET_VOLUME", "SET_MUTE"
    std::string uri;
    std::string metadata;
    std::string mime_type;
    std::string title;
    std::int64_t value = 0;
    std::uint64_t generation = 0;
    std::string error;
};

class DlnaReceiver {
public:
    virtual ~DlnaReceiver() = default;
    // Returns the HTTP port of the device.
    virtual std::uint16_t start(const std::string& name, const std::string& uuid) = 0;
    virtual void stop() = 0;
    virtual void reset() = 0;
    virtual std::vector<DlnaCommand> take_commands() = 0;
    virtual void update(std::uint64_t generation, const std::string& state,
                        std::int64_t position_ms, std::int64_t duration_ms, int volume) = 0;
};

// A back-end with nothing started (std::make_shared).
std::shared_ptr<DlnaReceiver> make_dlna_backend();

}  // namespace velvane
