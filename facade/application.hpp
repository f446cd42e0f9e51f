#pragma once
// desktop::Application: the one object the desktop shell drives. It holds the
// application data directory (exclusive lock, durable device record), owns
// the in-process core and every service built around it (media publisher,
// file exchange, remote-storage tasks, discovery, playback command executor,
// DLNA and AirPlay adapters), pumps their events into one array per poll,
// runs the paired sender's commands and, in the sending role, sends commands
// itself.
//
// Ownership: the receivers and the player come in through the options and
// are shared with the interface; everything else is owned here and destroyed
// by stop() or the destructor. The lock on "application.lock" is released
// only after the core and every service are gone.
//
// Threads: every operation takes the facade mutex for its whole run, so the
// object is safe to call from several threads, although the shell calls it
// from the interface thread only. The mutex is not recursive: the callbacks
// handed to the services (request forwarders, peer-command handler, take-over
// callbacks) take no lock and only run inside facade operations. Lock order:
// storage mutex, facade mutex, the core's mutex.
//
// Errors: velvane::Error with the codes of the operations below and of the
// core; std::invalid_argument for invalid cast settings; the JSON library's
// errors for malformed responses; std::filesystem::filesystem_error for
// folders. The facade logs nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cast/cast_sender.hpp"
#include "cast/cast_types.hpp"
#include "core/json.hpp"
#include "core/options.hpp"

namespace velvane {
struct TransferSource;
}

namespace velvane::desktop {

// A peer's address as the interface remembers it.
struct PeerAddress {
    std::string peerId;
    std::string host;
    std::uint16_t port = 0;
};

class Application {
public:
    // role 0: sending role "src"; any other value: receiving role "dst".
    // Validates the options, takes the directory (0700 when created here) and
    // its lock, reads or creates "device.json". Throws Error
    // ("INVALID_ARGUMENT", "DIRECTORY_BUSY", "CONFIG_IO", "WRONG_ROLE",
    // "WRONG_CHANNEL"), std::invalid_argument, filesystem and JSON errors.
    Application(int role, Options options);
    // Releases the services, the core, then the lock. Never throws.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Starts the core, the control transport and the services; all or
    // nothing. Returns {"device", "port", "dlnaPort", "airplayPort"}.
    // ("ALREADY_STARTED", "Application is already started").
    Json start();
    // Stops everything start built; harmless in every state.
    void stop();
    // One array of event records; an empty array when not started. Throws
    // the first failure of a poll only after the poll finished; that poll's
    // records are then returned alone by the next call.
    Json poll();
    // {"phase": "stopped", "port": 0} when not started; else the transport's
    // status plus "port", "session", "cast", "airplay", "dlna" and, with a
    // playback executor, "playback".
    Json status();
    Json identity();

    void set_cast_settings(const CastSettings& settings);
    // ("INVALID_ARGUMENT", "Invalid receive directory"), ("BUSY", ...).
    void set_receive_directory(const std::filesystem::path& directory);
    // The newest mirror or cast frame; an empty frame when none.
    CastFrame take_cast_frame();
    void cancel_transfers();
    void refresh_discovery();

    // Sending role: commands to the paired receiver; each returns the request
    // id whose "control.completed" a later poll reports.
    std::string control(const std::string& type, const Json& payload);
    std::string cast_media(const TransferSource& item, std::uint32_t image_duration_ms,
                           std::string* play_id = nullptr);
    std::string start_screen_cast(const std::string& mode, const CastSettings& settings);
    void stop_screen_cast();
    // Sending role: offers local files and texts to the paired device as one
    // batch through the file exchange; returns the batch id. ("WRONG_ROLE",
    // "Only senders publish files"), ("NOT_STARTED", "Start the application
    // first"), then the file exchange's own errors unchanged.
    std::string publish_files(const std::vector<TransferSource>& items);

    // Sending role's remote storage, under the storage mutex (the facade
    // mutex is taken inside it, never the other way round): "storageProfiles",
    // "storageRemove", "cancelRemote", "storageList", "storageStat",
    // "storageSave", "castRemote", "sendRemoteFiles" with their JSON
    // arguments; the endpoint is "config" or the saved profile "id".
    // ("WRONG_ROLE", "Remote storage management requires a cast sender") in
    // the receiving role and on the files channel; ("NOT_CONNECTED", "Connect
    // a receiver first"); ("INVALID_ARGUMENT", "Unknown storage operation");
    // the storage and profile Errors unchanged; every other failure
    // ("STORAGE_FAILED", "Storage configuration or operation failed").
    Json storage(const std::string& operation, const Json& arguments);
    // A saved profile's endpoint with its credentials, and saving one (an
    // empty id makes a new profile); the profile store's Errors unchanged.
    Json storage_credentials(const std::string& id);
    void save_storage_profile(const std::string& id, const std::string& name, const Json& endpoint);
    // The capture back-end's targets {"id", "name", "kind", "width",
    // "height", "primary", "monitorId"}; empty without a back-end (always in
    // the receiving program).
    Json displays();

    // Connections, pairing, trusted peers, discovered devices and the name.
    std::string connect(const PeerAddress& peer, std::uint32_t timeout_ms);
    std::string connect_device(const std::string& device_id, std::uint32_t timeout_ms,
                               bool auto_pair);
    void confirm_pairing(const std::string& connection_id, bool accept);
    void disconnect();
    Json peers();
    void forget_peer(const std::string& peer_id);
    // Renames the device record, the discovery and the core; once started
    // also the DLNA renderer and the AirPlay services, which announce
    // themselves again under the new name.
    void rename(const std::string& name);
    Json devices();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane::desktop
