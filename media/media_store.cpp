/*
 * Keeps a bounded in-memory catalog of media items and the expiring grants that give access to
 * them, both under one mutex. An item is registered first, then granted to a session, which yields
 * a token; open checks that token and turns a range header into status, offset and length, and
 * read checks it again for each chunk before fetching bytes from the item's source. Removing an
 * item or revoking a session drops the matching grants, so later calls with those tokens are
 * denied. The free functions at the end parse decimals and ranges and encode base64 without
 * touching the store.
 */
#include "media/media_store.hpp"

// g++ 12 reports a false maybe-uninitialized inside std::regex's compiler
// once sanitizers change inlining; the pattern is a constant.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <regex>

#include <openssl/sha.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/random_hex.hpp"

// Lock order: core mutex (caller), store mutex (Impl::mutex). A FileSource
// needs no lock: pread keeps no shared position.

namespace velvane {
namespace {

constexpr std::size_t kMaxItems = 128;
constexpr std::size_t kMaxGrants = 512;
constexpr std::uint64_t kMaxTtlSeconds = 86400;
constexpr std::uint64_t kMaxRead = 65536;
constexpr std::size_t kMaxRangeText = 128;

// One open, and everything after it on that descriptor: a path swapped for a
// FIFO, a device or a link between a check and a second open cannot reach
// the core thread. Non-blocking so that opening a FIFO never waits for its
// writer; no links followed in the last component.
class FileSource final : public MediaSource {
public:
    explicit FileSource(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) throw Error("MEDIA_IO", "Cannot open media file");
        struct stat info {};
        // A destructor does not run for an object whose constructor throws, so the refusals here
        // and below close the descriptor themselves.
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd_);
            throw Error("MEDIA_IO", "Cannot open media file");
        }
        if (media_store_testing::after_type_check) media_store_testing::after_type_check(path);
        if (info.st_size < 0) {
            ::close(fd_);
            throw Error("MEDIA_IO", "Cannot determine media length");
        }
        // The length is fixed at open: bytes appended later are not served, and a file that
        // shrinks makes read fail.
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override { return size_; }

    // Returns exactly the clamped count or throws, never a short result. With size 100, offset 90
    // and max_bytes 64 give 10 bytes, offset 100 gives an empty vector, and offset 101 throws.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t max_bytes) override {
        if (offset > size_) throw Error("INVALID_RANGE", "Read offset exceeds media size");
        const std::uint64_t n = std::min(max_bytes, size_ - offset);
        if (n == 0) return {};
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                                        static_cast<off_t>(offset + done));
            // A signal can interrupt pread before it transfers anything; the same position is
            // simply tried again.
            if (got < 0 && errno == EINTR) continue;
            // Zero means end of file before the length recorded at open was reached, so it counts
            // as a failure; retrying it would loop forever.
            if (got <= 0) throw Error("MEDIA_IO", "Media changed or could not be read");
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }

private:
    int fd_ = -1;             // immutable after construction; pread keeps no position
    std::uint64_t size_ = 0;  // immutable after construction
};

// Compiled on first use and then shared, since building a regex costs far more than matching with
// it. Both sides of the slash need at least one character, and parameters such as "; charset" do
// not match.
const std::regex& mime_pattern() {
    static const std::regex pattern("^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+$",
                                    std::regex::ECMAScript);
    return pattern;
}

using TokenKey = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Grants are looked up by a digest of the token, so the ordered map never
// compares the secret itself byte by byte.
TokenKey token_key(const std::string& token) {
    TokenKey key{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), key.data());
    return key;
}

struct MediaItem {
    std::shared_ptr<MediaSource> source;
    std::string mimeType;
    std::string name;
};

struct MediaGrant {
    std::string mediaId;
    std::string sessionId;
    MediaStore::TimePoint expiry;
};

}  // namespace

struct MediaStore::Impl {
    std::mutex mutex;
    // Guarded by mutex.
    std::map<std::string, MediaItem> catalog;
    // Keyed by the token's digest; the token text itself is not stored, so it can be handed out
    // only when the grant is made.
    std::map<TokenKey, MediaGrant> grants;

    // Caller holds mutex. Never prunes.
    MediaItem& authorize(const std::string& media_id, const std::string& token, TimePoint now) {
        // An unknown token, a token for another item, an expired grant and a missing item all end
        // in the same error, which does not tell the caller which check failed. The expiry is
        // exclusive: a grant expiring exactly at now is refused.
        const auto grant = grants.find(token_key(token));
        if (grant != grants.end() && grant->second.mediaId == media_id &&
            now < grant->second.expiry) {
            const auto item = catalog.find(media_id);
            if (item != catalog.end()) return item->second;
        }
        throw Error("ACCESS_DENIED", "Media access denied");
    }
};

MediaStore::MediaStore() : impl_(std::make_unique<Impl>()) {}
MediaStore::~MediaStore() = default;

Json MediaStore::register_media(std::shared_ptr<MediaSource> source, const std::string& mime_type,
                                const std::string& name) {
    // The length test stands before the regex match, so the pattern only runs on text of at most
    // 128 characters.
    if (!source || mime_type.size() > 128 || !std::regex_match(mime_type, mime_pattern()) ||
        name.empty() || name.size() > 512) {
        throw Error("INVALID_ARGUMENT", "Invalid media metadata");
    }
    std::lock_guard lock(impl_->mutex);
    if (impl_->catalog.size() >= kMaxItems) {
        throw Error("LIMIT_EXCEEDED", "Media catalog is full");
    }
    std::string id = random_hex(16);
    // Read before the emplace below, which moves source away and leaves it null.
    const std::uint64_t size = source->size();
    impl_->catalog.emplace(id, MediaItem{std::move(source), mime_type, name});
    return Json{{"mediaId", id}, {"size", size}, {"mimeType", mime_type}, {"name", name}};
}

// Grants go together with their item, so none is left naming an absent id. An unknown id changes
// nothing.
void MediaStore::remove(const std::string& media_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->catalog.erase(media_id);
    std::erase_if(impl_->grants, [&](const auto& entry) { return entry.second.mediaId == media_id; });
}

// Drops access only: the items stay in the catalog and can be granted again to another session.
void MediaStore::revoke_session(const std::string& session_id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->grants,
                  [&](const auto& entry) { return entry.second.sessionId == session_id; });
}

Json MediaStore::grant(const std::string& media_id, const std::string& session_id,
                       std::uint64_t ttl_seconds, TimePoint now) {
    if (session_id.empty() || ttl_seconds < 1 || ttl_seconds > kMaxTtlSeconds) {
        throw Error("INVALID_ARGUMENT",
                    "Grant requires a session and TTL between 1 and 86400 seconds");
    }
    std::lock_guard lock(impl_->mutex);
    if (impl_->catalog.find(media_id) == impl_->catalog.end()) {
        throw Error("NOT_FOUND", "Media item does not exist");
    }
    // Expired grants are pruned before the count is checked, so they cannot use up the limit. The
    // test matches authorize, where a grant expiring at now is already invalid.
    std::erase_if(impl_->grants, [&](const auto& entry) { return entry.second.expiry <= now; });
    if (impl_->grants.size() >= kMaxGrants) {
        throw Error("LIMIT_EXCEEDED", "Media grant limit reached");
    }
    std::string token = random_hex(32);
    // The TTL check above keeps the value at 86400 or less, so the signed conversion cannot change
    // it.
    const auto expiry = now + std::chrono::seconds(static_cast<std::int64_t>(ttl_seconds));
    impl_->grants.insert_or_assign(token_key(token), MediaGrant{media_id, session_id, expiry});
    return Json{{"mediaId", media_id},
                {"token", token},
                {"ttlSeconds", ttl_seconds},
                {"path", "/media/" + media_id + "?token=" + token}};
}

// Delivers no bytes: the caller takes offset and length from the response and fetches the body
// through read. A range that cannot be met is not an exception but a response with status 416,
// still carrying size and type.
MediaResponse MediaStore::open(const std::string& media_id, const std::string& token,
                               const std::string& range, TimePoint now) {
    std::lock_guard lock(impl_->mutex);
    MediaItem& item = impl_->authorize(media_id, token, now);
    const std::uint64_t size = item.source->size();
    MediaResponse response = parse_range(range, size);
    response.size = size;
    response.mimeType = item.mimeType;
    return response;
}

std::vector<std::uint8_t> MediaStore::read(const std::string& media_id, const std::string& token,
                                           std::uint64_t offset, std::uint64_t max_bytes) {
    if (max_bytes > kMaxRead) throw Error("LIMIT_EXCEEDED", "Media reads are limited to 64 KiB");
    std::lock_guard lock(impl_->mutex);
    // Authorized again for each chunk, so removal, revocation or expiry takes effect in the middle
    // of a transfer. The mutex stays held during the source's read, so the item cannot be removed
    // under it, but other store calls wait.
    MediaItem& item = impl_->authorize(media_id, token, steady_now());
    return item.source->read(offset, max_bytes);
}

namespace media_store_testing {
void (*after_type_check)(const std::string& path) = nullptr;
}

std::shared_ptr<MediaSource> make_file_source(const std::string& path) {
    return std::make_shared<FileSource>(path);
}

// Accepts digits only, without sign or spaces, and leaves value untouched on failure.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    std::uint64_t result = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With result 1844674407370955161, digit 5 gives
        // exactly the 64-bit maximum and passes, while digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

MediaResponse parse_range(const std::string& range, std::uint64_t size) {
    MediaResponse response;
    if (range.empty()) {
        response.status = 200;
        response.offset = 0;
        response.length = size;
        return response;
    }
    MediaResponse refusal;
    refusal.status = 416;
    refusal.offset = 0;
    refusal.length = 0;
    refusal.contentRange = "bytes */" + std::to_string(size);

    constexpr std::string_view prefix = "bytes=";
    // An empty item has no byte a range could name; refusing it here also keeps size - 1 below
    // from wrapping around.
    if (size == 0 || range.size() > kMaxRangeText || !range.starts_with(prefix)) return refusal;
    const std::string_view spec = std::string_view(range).substr(prefix.size());
    // Splits at the first dash. In a list such as "0-1,5-6" the second part becomes "1,5-6", which
    // parse_decimal rejects, so multiple ranges get the refusal.
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return refusal;
    const std::string_view first = spec.substr(0, dash);
    const std::string_view second = spec.substr(dash + 1);

    std::uint64_t start = 0;
    std::uint64_t last = 0;
    if (!first.empty()) {
        if (!parse_decimal(first, start) || start >= size) return refusal;
        if (second.empty()) {
            last = size - 1;
        } else {
            std::uint64_t end = 0;
            if (!parse_decimal(second, end) || end < start) return refusal;
            // An end past the item is cut to the last byte: "bytes=200-5000" on 1000 bytes gives
            // start 200, last 999 and length 800.
            last = std::min(end, size - 1);
        }
    } else {
        // Without a first number the second counts bytes from the end: "bytes=-300" on 1000 bytes
        // gives 700 to 999, and a count above the size gives the whole item. "bytes=-" fails
        // because parse_decimal rejects empty text.
        std::uint64_t n = 0;
        if (!parse_decimal(second, n) || n == 0) return refusal;
        const std::uint64_t count = std::min(n, size);
        start = size - count;
        last = size - 1;
    }
    response.status = 206;
    response.offset = start;
    // Both ends are inclusive, hence the added one.
    response.length = last - start + 1;
    response.contentRange = "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                            std::to_string(size);
    return response;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes, so 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 77, 97, 110 become
        // "TWFu".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One or two leftover bytes are padded with zero bits and filled up to four characters with
    // "=": 77 alone gives "TQ==", and 77, 97 give "TWE=". With no remainder nothing is added.
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace velvane
