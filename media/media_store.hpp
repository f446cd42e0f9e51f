#pragma once
// The media catalog of published items with their time-limited access
// grants, the byte-source abstraction and the base64 encoder of "media.read".
//
// Name choices: MediaStore is a handle (its public operations and one
// private Impl that holds the mutex, the catalog and the grants, in that
// order); MediaSource is abstract with its virtual operations in slot order.
// Times are points of the steady clock of core/clock.hpp; operations that
// read the clock themselves use velvane::steady_now().
//
// Threads: every MediaStore operation locks the store's own mutex, so the
// core's thread and the HTTPS media server's thread may use one store at once.
//
// Errors: velvane::Error as stated per operation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace velvane {

// A readable byte source of fixed size.
class MediaSource {
public:
    virtual ~MediaSource() = default;
    // Length in bytes.
    virtual std::uint64_t size() const = 0;
    // The bytes from offset on, at most max_bytes of them.
    virtual std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t max_bytes) = 0;
};

// Result of MediaStore::open: the selected range of one request.
struct MediaResponse {
    std::uint32_t status = 200;  // 200, 206 or 416
    std::uint64_t offset = 0;    // first byte to send
    std::uint64_t length = 0;    // bytes to send (0 for 416)
    std::string contentRange;    // empty for 200
    std::uint64_t size = 0;      // the item's total size
    std::string mimeType;
};

class MediaStore {
public:
    MediaStore();
    ~MediaStore();
    MediaStore(const MediaStore&) = delete;
    MediaStore& operator=(const MediaStore&) = delete;

    // Adds the item under a new 32-digit hex id; returns {"mediaId", "size",
    // "mimeType", "name"}. ("INVALID_ARGUMENT", "Invalid media metadata"),
    // ("LIMIT_EXCEEDED", "Media catalog is full").
    Json register_media(std::shared_ptr<MediaSource> source, const std::string& mime_type,
                        const std::string& name);

    // Removes the item and every grant naming it; an unknown id is no error.
    void remove(const std::string& media_id);

    // Removes every grant issued to that session id; never fails.
    void revoke_session(const std::string& session_id);

    // Issues a 64-digit hex token; returns {"mediaId", "token", "ttlSeconds",
    // "path"}. ("INVALID_ARGUMENT", "Grant requires a session and TTL between
    // 1 and 86400 seconds"), ("NOT_FOUND", "Media item does not exist"),
    // ("LIMIT_EXCEEDED", "Media grant limit reached").
    Json grant(const std::string& media_id, const std::string& session_id,
               std::uint64_t ttl_seconds, SteadyTime now);

    // Authorises the token and resolves the Range header text (may be empty).
    // ("ACCESS_DENIED", "Media access denied").
    MediaResponse open(const std::string& media_id, const std::string& token,
                       const std::string& range, SteadyTime now);

    // Authorises again and reads at an absolute offset, at most max_bytes.
    // ("LIMIT_EXCEEDED", "Media reads are limited to 64 KiB"),
    // ("ACCESS_DENIED", "Media access denied"), the source's errors.
    std::vector<std::uint8_t> read(const std::string& media_id, const std::string& token,
                                   std::uint64_t offset, std::uint64_t max_bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A shared source over a local file (path in UTF-8). ("MEDIA_IO", "Cannot
// open media file"), ("MEDIA_IO", "Cannot determine media length").
std::shared_ptr<MediaSource> make_file_source(const std::string& path);

// Standard base64 (RFC 4648 alphabet) with "=" padding, no line breaks.
std::string encode_base64(const std::vector<std::uint8_t>& bytes);

}  // namespace velvane
