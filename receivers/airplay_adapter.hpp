#pragma once
// AirPlayAdapter: turns the AirPlay receiver's events into player and mirror
// operations, status JSON and "airplay.changed" events on the facade's poll.
//
// A handle: its public operations and one private Impl.
//
// Threads: the facade's thread only, under the facade's lock.
//
// Errors: the constructor throws std::invalid_argument "AirPlay requires
// player and mirror backends"; start lets the receiver's exceptions pass.

#include <functional>
#include <memory>

#include "cast/cast_types.hpp"
#include "core/json.hpp"

namespace velvane {

class AirPlayReceiver;
class MirrorPlayback;
class Player;
struct AirPlayConfig;

namespace desktop {
struct CastSettings;
}

class AirPlayAdapter {
public:
    AirPlayAdapter(std::shared_ptr<AirPlayReceiver> receiver, std::shared_ptr<Player> player,
                   std::shared_ptr<MirrorPlayback> mirror, std::function<void()> take_over);
    // Resets the adapter's playback (exceptions swallowed), then stops the
    // receiver.
    ~AirPlayAdapter();
    AirPlayAdapter(const AirPlayAdapter&) = delete;
    AirPlayAdapter& operator=(const AirPlayAdapter&) = delete;

    void start(AirPlayConfig config);
    void apply_settings(const desktop::CastSettings& settings);
    // After a rename: ends AirPlay playback and restarts the receiver under
    // the new name, so its services are registered again with it. A failure
    // is kept as the "error" state, as for apply_settings; it does not throw.
    void rename(const std::string& name);
    void release();
    Json poll();
    Json status();
    CastStatus mirror_status();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
