#pragma once
// FileExchange: sending files and text between the two devices over the
// control link: offers, batches, progress, cancellation, safe naming and
// publishing into the receive folder. It also hands every received command
// that is not its own to the facade's peer-command handler and answers each
// command with an "ack" body.
//
// Name choices: the constructor takes (call, options, handler, publisher) in
// that order. TransferSource holds a std::filesystem::path (the native
// narrow form on this platform). desktop::Options is the facade's start-up
// record, declared with the facade.
//
// A handle: its public operations and one private Impl.
//
// Threads: the facade's thread only, under the facade's lock.
//
// Errors: velvane::Error where stated, std::exception for malformed input and
// failed core calls.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velvane {

namespace desktop {
struct Options;
class MediaPublisher;
}  // namespace desktop

// One local item to send.
struct TransferSource {
    std::filesystem::path path;
    std::string mimeType;  // "text/plain" for text items
    bool text = false;
};

class FileExchange {
public:
    using Call = std::function<Json(const std::string& op, const Json& args)>;
    using CommandHandler = std::function<bool(const Json& packet)>;

    FileExchange(Call call, desktop::Options options, CommandHandler handler,
                 std::shared_ptr<desktop::MediaPublisher> publisher);
    // Stops a running remote download (joining its worker and deleting its
    // partial file) and releases a running HTTPS download.
    ~FileExchange();
    FileExchange(const FileExchange&) = delete;
    FileExchange& operator=(const FileExchange&) = delete;

    // One message body of the current session, whatever its "kind".
    void on_message(const Json& body);
    void poll();
    // The queued "file.status" and "file.batchComplete" records, oldest
    // first; the queue is left empty.
    Json take_events();
    void set_session(Json session);
    void on_disconnected();
    // ("BUSY", "A file is being received") while a file arrives.
    void set_receive_directory(const std::filesystem::path& directory);
    void cancel();
    // Sending role: starts a batch of 1 to 28 items; returns its id.
    std::string send(const std::vector<TransferSource>& items);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
