#pragma once
// RemoteStorageTasks: the sending role's remote-storage batches (probe, then
// LOAD_REMOTE or FILE_REMOTE commands) and their progress from the
// receiver's "ack", "playback" and "fileStatus" bodies. Owns no thread.
//
// A handle: its public operations and one private Impl.
//
// Threads: the facade's thread only, under the facade's lock.
//
// Errors: std::exception for malformed input and failed core calls.

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {

class RemoteStorageTasks {
public:
    using Call = std::function<Json(const std::string& op, const Json& args)>;

    explicit RemoteStorageTasks(Call call);
    ~RemoteStorageTasks();
    RemoteStorageTasks(const RemoteStorageTasks&) = delete;
    RemoteStorageTasks& operator=(const RemoteStorageTasks&) = delete;

    void on_message(const Json& body);
    void check_timeout();
    // The queued "storage.batch", "file.status" and "playback.changed"
    // records; the queue is left empty.
    Json take_events();
    void set_session(Json session);
    void cancel_all();
    void cancel();
    // Sending role: endpoint, items (array) and download (true: send as
    // files; false: cast one item); returns the batch id.
    std::string start(Json endpoint, Json items, bool download);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
