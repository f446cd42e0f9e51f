#pragma once
// HttpsDownload: one offered file fetched from the peer's media server over
// TLS pinned to the peer certificate's SHA-256 fingerprint, streamed into a
// staging file through a private FileReceiver. Receiving role.
//
// A handle: its public operations and one private Impl. The core keeps at
// most one (std::make_shared) between "file.download.start" and its release;
// dropping the last reference stops the io context and joins the io thread.
//
// The target carries the peer's access token: it never appears in a log line
// or an error text. The pin is the SHA-256 of the server's leaf certificate
// (64 lower-case hex digits); chain, names and dates play no part. "host" is
// an IP literal (IPv6 with an optional zone, or IPv4), never resolved; the
// Host header is the IPv4 text, or "[IPv6]" without the zone.
//
// Threads: all network work runs on the download's io thread; status() may be
// called from any thread and reads the state under the download's mutex.
//
// Errors: the constructor throws velvane::Error (readers' messages,
// ("INVALID_ARGUMENT", "Invalid file endpoint"), ("INVALID_ARGUMENT",
// "Invalid file port"), ("TLS_ERROR", "Cannot set TLS version"), the receive
// file's errors) before any thread exists; a "host" that is not an address
// literal throws boost::system::system_error, not an Error. Failures after
// the start show only as the state "failed", with the staging file deleted.

#include <chrono>
#include <memory>

#include "core/json.hpp"

namespace velvane {

class HttpsDownload {
public:
    // args: {"transferId", "size", "host", "target", "fingerprint", "port",
    // "directory"}; starts connecting on the io thread. Every network step
    // (connect, handshake, request write, header read, each body read) has
    // 15 s.
    explicit HttpsDownload(const Json& args);
    // The same with another expiry per step (tests stall a server for less).
    HttpsDownload(const Json& args, std::chrono::milliseconds step_expiry);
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
