#pragma once
// RemoteDownload: copies one remote-storage file into a staging folder on a
// worker thread of its own, for the file exchange's FILE_REMOTE items. The
// worker checks that the remote file is still a file of the offered size,
// then copies it with the storage client's sequential read into
// "<32 hex digits>.part", publishing its progress as a small status.
//
// Ownership: the file exchange owns one per received item. The worker and
// the object share one state; the worker holds its own reference, so the
// state outlives whichever of the two ends last.
//
// Threads: construct, poll status() and destroy on the owner's thread.
// Destruction is the cancel: it sets the cancel flag (which also stops a
// storage transfer in progress) and waits at most about two seconds. A
// worker that ended by then is joined and the staging file deleted; one
// still blocked in a storage call (an SMB call may block for 5 s) is left
// to finish alone, and deletes the staging file itself when the call
// returns.
//
// Errors: the constructor throws the endpoint's and the path's
// Error("STORAGE_FAILED", ...) and the file-system error of the staging
// folder, leaving nothing behind. Every failure of the copy itself only
// ends the status "failed", without a reason.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/json.hpp"
#include "files/file_exchange.hpp"
#include "media/remote_media_reader.hpp"

namespace velvane {

class RemoteDownload final : public StagedDownload {
public:
    RemoteDownload(RemoteMedia item, const std::filesystem::path& staging_directory);
    ~RemoteDownload() override;
    RemoteDownload(const RemoteDownload&) = delete;
    RemoteDownload& operator=(const RemoteDownload&) = delete;

    // {"state": "receiving", "complete" or "failed", "received", "speed"}
    // plus "path" (UTF-8) once complete. Updated at most once per 256 KiB
    // and at the end.
    Json status() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The file exchange's starter (FileExchangeSettings::start_remote_download):
// a RemoteDownload of storage and path (a JSON string) with the offered
// size into the staging folder.
std::unique_ptr<StagedDownload> start_remote_download(const Json& storage, const Json& path,
                                                      std::uint64_t size,
                                                      const std::filesystem::path& staging_directory);

}  // namespace velvane
