#pragma once
// RemoteMediaReader: random access to one remote item for the player's
// stream callbacks. Peer media is read by byte ranges over HTTPS from the
// connected peer's address only, accepting the server only when the SHA-256
// of its certificate equals the control session's fingerprint; no
// certificate authority, host name, proxy or redirect plays a part. A
// remote-storage item is read through the storage client.
//
// Ownership: one reader per opened stream, owned by that stream. The cancel
// flag is shared with the player; the reader never clears it.
//
// Threads: one thread at a time (the player's stream thread) constructs,
// reads, seeks and destroys; `cancel` may be set from any thread and stops a
// transfer in progress. libcurl's global set-up runs once per process.
//
// Errors: std::runtime_error with fixed messages ("Invalid pinned peer
// identity", "Invalid media URL", "Invalid authenticated media URL",
// "Pinned HTTPS read failed", "Unexpected media HTTP response", "Media length
// is unavailable", "Media range or length changed", ...). A failed read keeps
// the position, so the reader stays usable. The storage route adds "Remote
// media size changed" and "Remote media truncated" and passes the storage
// client's Errors unchanged; it answers "Remote storage is not available"
// while no storage opener is installed.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <openssl/x509.h>

#include "core/json.hpp"
#include "media/media_request.hpp"

namespace velvane {

// One remote-storage file: its endpoint, its path there and its listed size.
struct RemoteMedia {
    Json endpoint;
    std::string path;
    std::uint64_t size = 0;
};

// What the storage route needs of a storage client: the client itself lives
// in the file exchange's library, above this one, which installs an opener
// here (install_storage_opener) when the program starts. Without an opener
// the route refuses every item ("Remote storage is not available").
class StorageFile {
public:
    virtual ~StorageFile() = default;
    // The storage client's directory entry and byte-range read, their
    // Errors unchanged. read is called on the reader's thread only, mostly
    // at the offset where the last one ended, so the file may serve it from
    // a transfer it keeps open (the installed one does).
    virtual Json stat(const std::string& path) = 0;
    virtual std::int64_t read(const std::string& path, std::uint64_t offset,
                              std::uint8_t* buffer, std::uint64_t length) = 0;
};
// A client for a copy of endpoint that stops when cancel is set.
using StorageOpener = std::unique_ptr<StorageFile> (*)(const Json& endpoint,
                                                       std::shared_ptr<std::atomic<bool>> cancel);
// Process-wide; any thread; nullptr removes the opener. Readers already open
// keep their client.
void install_storage_opener(StorageOpener opener) noexcept;

class RemoteMediaReader {
public:
    // Opens the media and takes its size (a HEAD request on the peer route);
    // throws on any failure, leaving nothing open.
    RemoteMediaReader(const MediaRequest& request, std::shared_ptr<std::atomic<bool>> cancel);
    ~RemoteMediaReader();
    RemoteMediaReader(const RemoteMediaReader&) = delete;
    RemoteMediaReader& operator=(const RemoteMediaReader&) = delete;

    // Copies up to min(max, size - position, 262144) bytes at position into
    // buffer and advances position. Returns the count, 0 at the end or for
    // max 0 (no request is made), -1 once cancelled.
    std::int64_t read(std::uint8_t* buffer, std::uint64_t max);

    // libcurl callbacks of the peer route; the user pointer is the reader.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* reader);
    static std::size_t on_header(char* line, std::size_t size, std::size_t count, void* reader);
    static int on_progress(void* reader, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static CURLcode ssl_context_callback(CURL* easy, void* ssl_ctx, void* reader);
    static int verify_pin(X509_STORE_CTX* store, void* reader);

private:
    struct SlistDeleter {
        void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
    };
    struct EasyDeleter {
        void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
    };

    void open_peer(const MediaRequest& request);
    void open_storage(const RemoteMedia& media);
    std::int64_t read_peer(std::uint8_t* buffer, std::uint64_t chunk);
    std::int64_t read_storage(std::uint8_t* buffer, std::uint64_t chunk);
    bool cancelled() const noexcept { return cancel && cancel->load(); }

    std::unique_ptr<StorageFile> storage;
    std::string path;

public:
    // Shared with the player; read before every read, transfer and callback.
    std::shared_ptr<std::atomic<bool>> cancel;

private:
    std::array<unsigned char, 32> pin{};
    std::unique_ptr<curl_slist, SlistDeleter> route;
    std::unique_ptr<CURL, EasyDeleter> easy;

public:
    // Fixed after construction; position is also set by the seek callback
    // (never beyond size).
    std::uint64_t size = 0;
    std::uint64_t position = 0;

private:
    std::uint8_t* destination = nullptr;
    std::uint64_t expected = 0;
    std::uint64_t written = 0;
    std::string content_range;
};

// curl_global_init(CURL_GLOBAL_ALL); ("Cannot initialize HTTPS reader") on
// failure. Run only through the reader's process-wide once-flag.
void init_https_reader();

// printf into stream; the storage route's size-mismatch trace line.
void trace_media_mismatch(std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace velvane
