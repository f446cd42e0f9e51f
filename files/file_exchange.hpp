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
// The controller never touches the network itself: every action goes
// through `call` (core operations such as "session.receive",
// "session.request", "transport.send", "transport.disconnect" and the
// "file.download." family) and the media publisher; every outcome leaves as
// a queued event or a body sent to the peer. Received files are staged in
// ".incoming" inside the receive folder and moved out without replacing
// anything; constructing the controller removes the ".part" files there that
// an earlier run left (written before this program started, open nowhere). The clocks, the progress cadence (250 ms), the no-progress
// deadline (150 s) and the start of remote-storage downloads come in through
// FileExchangeSettings; without a starter a remote-storage item is refused
// ("STORAGE_FAILED", "Remote storage is not available").
//
// Offer URLs carry an access token: they never enter a record, an event, a
// log line or an error text.
//
// A handle: its public operations and one private Impl.
//
// Threads: the facade's thread only, under the facade's lock.
//
// Errors: velvane::Error where stated, std::exception for malformed input and
// failed core calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "media/media_publisher.hpp"

namespace velvane {

namespace desktop {
struct Options;
class MediaPublisher;
}  // namespace desktop

// A download of one remote-storage item into the staging folder, copying on
// its own thread from construction on. Destruction stops it and deletes
// whatever is still at its staging path; it waits a bounded time for the
// thread, and a thread still blocked in a storage call then deletes the
// file itself once the call returns.
class StagedDownload {
public:
    virtual ~StagedDownload() = default;
    // {"state": "receiving", "complete" or "failed", "received", "speed",
    // "path" when complete}. Called on the controller's thread.
    virtual Json status() = 0;
};

// Starts the download of a remote-storage item: the offer's "storage" and
// "path" members, its size and the staging folder. Throws when the item is
// refused or cannot start.
using StagedDownloadStarter = std::function<std::unique_ptr<StagedDownload>(
    const Json& storage, const Json& path, std::uint64_t size,
    const std::filesystem::path& staging_directory)>;

struct FileExchangeSettings {
    // Empty: steady_now() and the system clock.
    std::function<SteadyTime()> steady_clock;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // Least time between two progress reports of a received file.
    std::chrono::nanoseconds report_interval = std::chrono::milliseconds(250);
    // A sent item without progress for this long is cancelled.
    std::chrono::nanoseconds progress_deadline = std::chrono::seconds(150);
    // Empty: remote-storage items are refused.
    StagedDownloadStarter start_remote_download;
};

class FileExchange {
public:
    using Call = std::function<Json(const std::string& op, const Json& args)>;
    using CommandHandler = std::function<bool(const Json& packet)>;

    // publisher null: the controller makes and drives a publisher of its
    // own. Receive folder: the options' receive directory, or "received" in
    // the data directory, made absolute; nothing is created on disk here.
    FileExchange(Call call, desktop::Options options, CommandHandler handler,
                 std::shared_ptr<desktop::MediaPublisher> publisher);
    FileExchange(Call call, desktop::Options options, CommandHandler handler,
                 std::shared_ptr<desktop::MediaPublisher> publisher, FileExchangeSettings settings);
    // Stops a running remote download (its partial file is deleted) and
    // releases a running HTTPS download.
    ~FileExchange();
    FileExchange(const FileExchange&) = delete;
    FileExchange& operator=(const FileExchange&) = delete;

    // One message body of the current session, whatever its "kind":
    // "command" is checked with "session.receive" and answered with exactly
    // one "ack"; "ack" and "fileStatus" go to the sending half; other kinds
    // are ignored. Throws for an unreadable "kind", "packet" or "requestId",
    // a failed send and an invalid progress report ("INVALID_STATUS"); the
    // facade then closes the link.
    void on_message(const Json& body);
    // The no-progress deadline of the sent item, then the progress of the
    // received one (reported at most once per report interval), publishing
    // it when complete. A failed status read propagates.
    void poll();
    // The queued "file.status" and "file.batchComplete" records, oldest
    // first; the queue is left empty.
    Json take_events();
    // Runs on_disconnected(), then adopts the "transport.connected" data.
    void set_session(Json session);
    // Ends both transfers "failed" "DISCONNECTED" without a word to the
    // peer and forgets the session, the batch counters and the answers.
    void on_disconnected();
    // ("BUSY", "A file is being received") while a file arrives.
    void set_receive_directory(const std::filesystem::path& directory);
    // Cancels the sent item (FILE_CANCEL) and the received one; on the
    // files channel the link is then closed.
    void cancel();
    // Sending role: starts a batch of 1 to 28 items; returns its id.
    // ("NOT_CONNECTED", ...), ("BUSY", "A transfer is already active"),
    // ("INVALID_ARGUMENT", "A batch requires 1 to 28 files"),
    // ("INVALID_ARGUMENT", "Invalid transfer source") for an item that is
    // not a regular file, a text item not typed "text/plain" or a path that
    // is not valid UTF-8; nothing starts before these checks pass.
    std::string send(const std::vector<TransferSource>& items);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
