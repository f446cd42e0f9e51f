#pragma once
// The media catalog of published items with their time-limited access grants,
// the byte-source abstraction, the Range parser shared by the core's
// "media.read" and the HTTPS server, and the base64 encoder of "media.read".
//
// Ownership: the core creates one MediaStore with std::make_shared; the HTTPS
// media server and every connection in progress hold further references.
// Sources are shared between the catalog and transfers in progress.
//
// Threads: every MediaStore operation checks its plain arguments first and
// then holds the store's own mutex for the rest of its work, calls into the
// source included, so the core's thread and the media server's io thread may
// use one store at once. A FileSource's reads need no lock of their own
// (positioned reads on one descriptor).
// Lock order: core mutex, then store mutex (then a source's own, if it has one).
//
// Errors: velvane::Error as stated per operation. Range problems are never
// errors: they give the 416 answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velvane {

// A readable byte source of fixed size.
class MediaSource {
public:
    virtual ~MediaSource() = default;
    // Length in bytes, fixed for the source's life.
    virtual std::uint64_t size() const = 0;
    // The bytes from offset on, at most max_bytes of them.
    virtual std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t max_bytes) = 0;
};

// The selected range of one request. parse_range fills the first four fields,
// MediaStore::open the last two.
struct MediaResponse {
    std::uint32_t status = 200;  // 200 (whole item), 206 (one range) or 416
    std::uint64_t offset = 0;    // first byte to send
    std::uint64_t length = 0;    // bytes to send (0 for 416)
    std::string contentRange;    // empty for 200, "bytes a-b/n" for 206, "bytes */n" for 416
    std::uint64_t size = 0;      // the item's total size
    std::string mimeType;
};

class MediaStore {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    MediaStore();
    ~MediaStore();
    MediaStore(const MediaStore&) = delete;
    MediaStore& operator=(const MediaStore&) = delete;

    // Adds the item under a new 32-digit hex id; returns {"mediaId", "size",
    // "mimeType", "name"}. ("INVALID_ARGUMENT", "Invalid media metadata") for
    // no source, a MIME type that is not type/subtype or over 128 bytes, or a
    // name of 0 or more than 512 bytes; ("LIMIT_EXCEEDED", "Media catalog is
    // full") when 128 items exist.
    Json register_media(std::shared_ptr<MediaSource> source, const std::string& mime_type,
                        const std::string& name);

    // Removes the item and every grant naming it; an unknown id is no error.
    void remove(const std::string& media_id);

    // Removes every grant issued to that session id, expired or not.
    void revoke_session(const std::string& session_id);

    // Prunes grants expired at `now`, then issues a 64-digit hex token valid
    // while the clock is before now + ttl. Returns {"mediaId", "token",
    // "ttlSeconds", "path"}. ("INVALID_ARGUMENT", "Grant requires a session
    // and TTL between 1 and 86400 seconds"), ("NOT_FOUND", "Media item does
    // not exist"), ("LIMIT_EXCEEDED", "Media grant limit reached") when 512
    // remain after pruning.
    Json grant(const std::string& media_id, const std::string& session_id,
               std::uint64_t ttl_seconds, TimePoint now);

    // Authorises the token at `now` and resolves the Range text (may be empty).
    // ("ACCESS_DENIED", "Media access denied") for every cause.
    MediaResponse open(const std::string& media_id, const std::string& token,
                       const std::string& range, TimePoint now);

    // Authorises again at the steady clock's time and reads at an absolute
    // offset, at most max_bytes. ("LIMIT_EXCEEDED", "Media reads are limited
    // to 64 KiB") above 65536, ("ACCESS_DENIED", "Media access denied"), and
    // the source's errors.
    std::vector<std::uint8_t> read(const std::string& media_id, const std::string& token,
                                   std::uint64_t offset, std::uint64_t max_bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A shared source over a local regular file (path in UTF-8, used as is).
// ("MEDIA_IO", "Cannot open media file") when it cannot be opened or is not a
// regular file, ("MEDIA_IO", "Cannot determine media length"). Its reads give
// ("INVALID_RANGE", "Read offset exceeds media size") and ("MEDIA_IO", "Media
// changed or could not be read") when the file shrank.
// The file is opened once (non-blocking, no link in the last component) and
// only that descriptor is read, so a path replaced after the check changes
// nothing.
std::shared_ptr<MediaSource> make_file_source(const std::string& path);

namespace media_store_testing {
// Test seam: when set, called by make_file_source right after the opened
// file's type was checked.
extern void (*after_type_check)(const std::string& path);
}

// Selects the bytes of one Range header value on an item of `size` bytes:
// empty text gives 200 with the whole item; "bytes=a-b", "bytes=a-" and
// "bytes=-n" give 206; everything else gives 416 with "bytes */size".
MediaResponse parse_range(const std::string& range, std::uint64_t size);

// Plain ASCII decimal digits that fit in 64 bits; false otherwise.
bool parse_decimal(std::string_view text, std::uint64_t& value);

// Standard base64 (RFC 4648 alphabet) with "=" padding, no line breaks.
std::string encode_base64(const std::vector<std::uint8_t>& bytes);

}  // namespace velvane
