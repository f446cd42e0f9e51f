#pragma once
// HttpsDownload: one offered file fetched from the peer's media server over
// TLS pinned to the peer certificate's SHA-256 fingerprint, streamed into a
// staging file through a private FileReceiver. Receiving role.
//
// A handle: its public operations and one private Impl. The core keeps at
// most one (std::make_shared) between "file.download.start" and its release;
// dropping the last reference stops the io context and joins the io thread.
//
// Threads: all network work runs on the download's io thread; status() may be
// called from any thread and reads the state under the download's mutex.
//
// Errors: the constructor throws velvane::Error (readers' messages,
// ("INVALID_ARGUMENT", "Invalid file endpoint"), ("INVALID_ARGUMENT",
// "Invalid file port"), ("TLS_ERROR", "Cannot set TLS version"), the receive
// file's errors) before any thread exists.

#include <memory>

#include "core/json.hpp"

namespace velvane {

class HttpsDownload {
public:
    // args: {"transferId", "size", "host", "target", "fingerprint", "port",
    // "directory"}; starts connecting on the io thread.
    explicit HttpsDownload(const Json& args);
    ~HttpsDownload();
    HttpsDownload(const HttpsDownload&) = delete;
    HttpsDownload& operator=(const HttpsDownload&) = delete;

    // {"transferId", "state", "received", "size", "speed", "path"}.
    Json status() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
