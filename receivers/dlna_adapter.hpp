#pragma once
// DlnaAdapter: plays the DLNA renderer's commands on the player and reports
// the player's state back, as status JSON and "dlna.changed" events on the
// facade's poll.
//
// A handle: its public operations and one private Impl.
//
// Threads: the facade's thread only, under the facade's lock.
//
// Errors: the constructor throws std::invalid_argument "DLNA requires a
// receiver and player"; start lets the renderer's exceptions pass.

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {

class DlnaReceiver;
class Player;

class DlnaAdapter {
public:
    DlnaAdapter(std::shared_ptr<DlnaReceiver> receiver, std::shared_ptr<Player> player,
                std::function<void()> take_over);
    // Stops the player when DLNA media holds it (exceptions swallowed), then
    // stops the renderer.
    ~DlnaAdapter();
    DlnaAdapter(const DlnaAdapter&) = delete;
    DlnaAdapter& operator=(const DlnaAdapter&) = delete;

    void start(const std::string& device_name, const std::string& device_id);
    // After a rename: releases DLNA playback and restarts the renderer under
    // the new name, which sends the byebyes of the old description and then
    // the alives of the new one (a changed device, as UPnP asks). A failure
    // to restart leaves the renderer stopped with port 0 and its message in
    // status()["error"]; it does not throw.
    void rename(const std::string& device_name, const std::string& device_id);
    void release();
    Json poll();
    Json status();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
