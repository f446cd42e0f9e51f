// StorageClient: WebDAV, FTP, FTPS and SFTP through one reused libcurl easy
// handle, SMB through SmbSession. Everything a request needs is set anew
// after curl_easy_reset, so one request's options never leak into the next;
// only libcurl's connection cache carries over.
//
// Shared state: only the cancel flag (atomic) is touched by other threads;
// everything else belongs to the thread driving the client.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "files/smb_session.hpp"
#include "files/storage.hpp"
#include "files/storage_replies.hpp"

namespace velvane {

namespace {

// libcurl's header callback for a ranged read: keeps the Content-Range
// value, trimmed, in `range`; returns the bytes taken (0 stops the transfer).
std::size_t keep_content_range(const char* data, std::size_t size, std::size_t count,
                               std::string& range) {
    std::size_t n = 0;
    if (__builtin_mul_overflow(size, count, &n)) return 0;
    try {
        if (n >= 14 && strncasecmp(data, "Content-Range:", 14) == 0) {
            std::string value(data + 14, n - 14);
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            range = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        }
    } catch (...) {
        return 0;
    }
    return n;
}

constexpr std::uint64_t kMaxRead = 262144;
constexpr std::size_t kStatBodyLimit = 65536;
constexpr std::size_t kWebDavStatBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kListBodyLimit = 4 * 1024 * 1024;
// libcurl's receive buffer for transfers that move a whole file or a
// stream: its 16 KiB default costs SFTP most of its speed.
constexpr long kReceiveBuffer = 262144;
// The player's read-ahead: how far the open transfer may run ahead of the
// last read before it is paused, and how much already read stays for a
// short step back.
constexpr std::uint64_t kWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kKeepBehind = 1024 * 1024;
// An open transfer that brings nothing for this long while a read waits
// ends that read.
constexpr auto kStall = std::chrono::seconds(15);
// How often a read waiting for the transfer looks at the cancel flag.
constexpr int kPollMs = 100;
// SMB copies and read-ahead read this much per request.
constexpr std::uint64_t kSmbPiece = 4 * 1024 * 1024;
// SFTP read-ahead asks for pieces of at most this size: a piece that runs
// to its end leaves the SSH session to the next one, while one stopped
// short costs the session and a new login.
constexpr std::uint64_t kSftpPiece = 4 * 1024 * 1024;
// When a stream opens elsewhere, how long the rest of an earlier SFTP
// piece may take to arrive before its session is given up instead.
constexpr auto kSftpDrain = std::chrono::milliseconds(200);

constexpr const char* kStatBody =
    "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/>"
    "<d:getcontentlength/></d:prop></d:propfind>";
constexpr const char* kListBody =
    "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/>"
    "<d:getcontentlength/><d:getlastmodified/></d:prop></d:propfind>";

// curl_global_init once per process; a failed start leaves the guard open so
// the next client tries again.
void start_library() {
    static std::mutex mutex;
    static bool started = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (started) return;
    require_storage(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK, "Storage initialization failed");
    started = true;
}

void cancelled() { require_storage(false, "Storage operation cancelled"); }

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const char* line) {
        curl_slist* next = curl_slist_append(list, line);
        require_storage(next != nullptr, "Cannot create WebDAV headers");
        list = next;
    }
};

}  // namespace

struct StorageClient::Impl {
    Json endpoint;                               // immutable after creation
    std::shared_ptr<std::atomic<bool>> cancel;   // set by any thread
    CURL* curl = nullptr;
    std::unique_ptr<SmbSession> smb;
    std::string protocol;                        // immutable
    std::string smb_share;                       // share smb is connected to
    std::string body;
    std::string content_range;
    const char* operation = "read";
    std::size_t body_limit = 0;
    bool overflow = false;
    // The current sequential read, when there is one.
    const Sink* sink = nullptr;
    std::uint64_t stream_offset = 0;
    std::uint64_t stream_length = 0;
    std::uint64_t delivered = 0;
    bool stream_checked = false;
    bool range_refused = false;
    std::exception_ptr sink_error;
    // The player's open transfer (read_ahead); made on first use.
    struct ReadAhead;
    std::unique_ptr<ReadAhead> ahead;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    bool is_cancelled() const { return cancel->load(); }
    std::string root() const { return endpoint.at("root").get<std::string>(); }

    template <typename Value>
    void option(CURLoption which, Value value) {
        if (curl_easy_setopt(curl, which, value) != CURLE_OK) {
            require_storage(false, "Storage option unsupported");
        }
    }

    std::string url(const std::string& path) const {
        std::string host = endpoint.at("host").get<std::string>();
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        std::string scheme = protocol;
        if (protocol == "webdav") scheme = "https";
        if (protocol == "ftps") scheme = endpoint.at("implicitTls").get<bool>() ? "ftps" : "ftp";
        std::string out = scheme + "://" + host + ":" +
                          std::to_string(endpoint.at("port").get<std::uint64_t>());
        if (protocol == "ftp" || protocol == "ftps") out += "/";
        out += storage::percent_encode_path(storage::resolve_path(root(), path));
        if (!path.empty() && path.back() == '/') out += "/";
        return out;
    }

    void prepare(const std::string& path, std::size_t limit) {
        if (is_cancelled()) cancelled();
        curl_easy_reset(curl);
        body.clear();
        content_range.clear();
        body_limit = limit;
        overflow = false;
        operation = "read";
        sink = nullptr;
        delivered = 0;
        stream_checked = false;
        range_refused = false;
        sink_error = nullptr;

        common_options(curl, path);
    }

    template <typename Value>
    static void set(CURL* handle, CURLoption which, Value value) {
        if (curl_easy_setopt(handle, which, value) != CURLE_OK) {
            require_storage(false, "Storage option unsupported");
        }
    }

    // The options every request starts from, on the client's own handle or
    // on the read-ahead transfer's.
    void common_options(CURL* handle, const std::string& path) {
        const std::string address = url(path);
        set(handle, CURLOPT_URL, address.c_str());
        set(handle, CURLOPT_PROTOCOLS_STR, "https,ftp,ftps,sftp");
        set(handle, CURLOPT_PROXY, "");
        set(handle, CURLOPT_FOLLOWLOCATION, 0L);
        // An empty user name makes libcurl send "USER " for FTP, which no
        // server accepts; without one it logs in as "anonymous".
        const std::string username = endpoint.at("username").get<std::string>();
        const std::string password = endpoint.at("password").get<std::string>();
        const bool anonymous_ftp = username.empty() && (protocol == "ftp" || protocol == "ftps");
        if (!anonymous_ftp) {
            set(handle, CURLOPT_USERNAME, username.c_str());
            set(handle, CURLOPT_PASSWORD, password.c_str());
        }
        set(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        set(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
        const char* ca_file = std::getenv("SSL_CERT_FILE");
        if (ca_file != nullptr && *ca_file != '\0') {
            set(handle, CURLOPT_CAINFO, ca_file);
        } else {
            // The system bundle is parsed whole (144 certificates) on every
            // handshake, after the ClientHello and inside the connect timeout:
            // on a slow or loaded machine that alone ran past it, so an
            // untrusted server came back as "Timeout was reached". The hashed
            // directory holds the same certificates and is read only for the
            // issuer a chain names.
            char* ca_path = nullptr;
            if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &ca_path) == CURLE_OK &&
                ca_path != nullptr && *ca_path != '\0') {
                set(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            }
        }
        set(handle, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        set(handle, CURLOPT_TIMEOUT_MS, 15000L);
        set(handle, CURLOPT_NOSIGNAL, 1L);
        set(handle, CURLOPT_FAILONERROR, 1L);
        set(handle, CURLOPT_NOPROGRESS, 0L);
        set(handle, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
        set(handle, CURLOPT_XFERINFODATA, this);
        set(handle, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        set(handle, CURLOPT_WRITEDATA, this);
        set(handle, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        set(handle, CURLOPT_HEADERDATA, this);
        set(handle, CURLOPT_ACCEPT_ENCODING, "identity");
        // Over HTTP/2 this libcurl loses a status that a server sends before
        // it has read the PROPFIND body (a 404 came back as a stream error);
        // one request at a time gains nothing from HTTP/2 anyway.
        if (protocol == "webdav") {
            set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        }
        if (protocol == "ftps") set(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        if (protocol == "sftp") {
            set(handle, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD));
            const std::string key = endpoint.at("hostKeySha256").get<std::string>().substr(7);
            set(handle, CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, key.c_str());
        }
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Impl*>(user)->is_cancelled() ? 1 : 0;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->is_cancelled()) return 0;
        std::size_t n = 0;
        if (__builtin_mul_overflow(size, count, &n)) return 0;
        if (self->sink != nullptr) return self->stream(data, n);
        const std::size_t room = self->body_limit - self->body.size();
        try {
            self->body.append(data, std::min(n, room));
        } catch (...) {
            return 0;
        }
        if (n <= room) return n;
        self->overflow = true;
        return 0;
    }

    std::size_t stream(const char* data, std::size_t n) {
        if (!stream_checked) {
            stream_checked = true;
            // Nothing reaches the sink before a WebDAV server has shown it
            // serves the asked range: a 200 would hand over the file's start.
            if (protocol == "webdav" && !range_answered()) {
                range_refused = true;
                return 0;
            }
        }
        const std::uint64_t room = stream_length - delivered;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
        try {
            if (take > 0) (*sink)(reinterpret_cast<const std::uint8_t*>(data), take);
        } catch (...) {
            sink_error = std::current_exception();
            return 0;
        }
        delivered += take;
        if (n <= room) return n;
        overflow = true;
        return 0;
    }

    bool range_answered() const {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        const std::string expected = "bytes " + std::to_string(stream_offset) + "-" +
                                     std::to_string(stream_offset + stream_length - 1) + "/";
        return status == 206 && content_range.rfind(expected, 0) == 0;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        return keep_content_range(data, size, count, self->content_range);
    }

    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    void perform(bool allow_stop_at_length) {
        const CURLcode rc = curl_easy_perform(curl);
        if (is_cancelled()) cancelled();
        const long code = status();
        if (std::getenv("VL_STORAGE_TRACE") != nullptr) {
            const std::size_t bytes = sink != nullptr ? static_cast<std::size_t>(delivered)
                                                      : body.size();
            std::fprintf(stderr,
                         "[storage] protocol=%s operation=%s curl=%d status=%ld bytes=%zu "
                         "overflow=%d\n",
                         protocol.c_str(), operation, static_cast<int>(rc), code, bytes,
                         overflow ? 1 : 0);
            std::fflush(stderr);
        }
        if (sink_error) std::rethrow_exception(sink_error);
        if (range_refused) require_storage(false, "Storage server does not honor byte ranges");
        outcome(rc, code, allow_stop_at_length && overflow);
    }

    // Maps a finished request to success or its Error; stopped_at_length:
    // the body callback ended a ranged read once it had what was asked.
    void outcome(CURLcode rc, long code, bool stopped_at_length) const {
        if (rc == CURLE_LOGIN_DENIED || code == 401 || code == 403 || code == 530) {
            throw Error("STORAGE_AUTH", "Storage authentication or permission denied");
        }
        if (code == 404 || code == 550) {
            throw Error("STORAGE_PATH", "Storage path not found or inaccessible");
        }
        if (rc == CURLE_OK) return;
        if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
            throw Error("STORAGE_TRUST", "Storage certificate or host key verification failed");
        }
        if (rc == CURLE_REMOTE_FILE_NOT_FOUND) {
            throw Error("STORAGE_PATH", "Storage path not found or inaccessible");
        }
        if (stopped_at_length && protocol != "webdav" && rc == CURLE_WRITE_ERROR) return;
        throw Error("STORAGE_FAILED", std::string("Storage operation failed: ") +
                                          curl_easy_strerror(rc));
    }

    // SMB ---------------------------------------------------------------

    // The share-relative path for a remote path; connects (anew when the
    // share changes or the last attempt failed).
    std::string connect_smb(const std::string& path) {
        std::string rel = storage::resolve_path(root(), path).substr(1);
        std::string share = endpoint.at("share").get<std::string>();
        if (share.empty()) {
            const auto slash = rel.find('/');
            share = rel.substr(0, slash);
            rel = slash == std::string::npos ? "" : rel.substr(slash + 1);
        }
        if (share.empty()) share = "IPC$";
        if (!smb || smb_share != share) {
            smb_share.clear();
            smb.reset();
            SmbSettings settings;
            settings.host = endpoint.at("host").get<std::string>();
            settings.port = static_cast<std::uint16_t>(endpoint.at("port").get<std::uint64_t>());
            settings.username = endpoint.at("username").get<std::string>();
            settings.password = endpoint.at("password").get<std::string>();
            settings.domain = endpoint.at("domain").get<std::string>();
            smb = SmbSession::create(settings);
            require_storage(smb != nullptr, "SMB initialization failed");
            if (!smb->connect(share)) {
                smb.reset();
                require_storage(false, "SMB connection or authentication failed");
            }
            smb_share = share;
        }
        if (is_cancelled()) cancelled();
        return rel;
    }

    Json stat_smb(const std::string& p) {
        const std::string rel = connect_smb(p);
        const auto entry = smb->stat(smb_share, rel);
        require_storage(entry.has_value(), "SMB path not found or inaccessible");
        return storage::make_entry_json(p, entry->directory, entry->size,
                                        entry->modified_seconds * 1000);
    }

    Json list_smb(const std::string& p) {
        const std::string rel = connect_smb(p);
        Json listing = Json::array();
        if (smb_share == "IPC$" && rel.empty()) {
            const auto shares = smb->disk_shares();
            require_storage(shares.has_value(), "SMB share enumeration failed");
            for (const auto& name : *shares) {
                storage::add_directory_entry(listing, p, name, true, 0, 0);
            }
            return listing;
        }
        const bool opened = smb->list_directory(smb_share, rel, [&](const SmbEntry& entry) {
            if (is_cancelled()) cancelled();
            storage::add_directory_entry(listing, p, entry.name, entry.directory, entry.size,
                                         entry.modified_seconds * 1000);
        });
        require_storage(opened, "SMB directory unavailable");
        return listing;
    }

    std::int64_t read_smb(const std::string& path, std::uint64_t offset, std::uint8_t* buffer,
                          std::uint64_t length) {
        const std::string rel = connect_smb(path);
        const auto result = smb->read(smb_share, rel, offset, buffer, length);
        require_storage(result.opened, "SMB file unavailable");
        require_storage(result.count >= 0, "SMB read failed");
        if (is_cancelled()) cancelled();
        return result.count;
    }

    // One ranged request (SMB: open, read, close); length 1..262144.
    std::int64_t ranged_read(const std::string& path, std::uint64_t offset, std::uint8_t* buffer,
                             std::uint64_t length) {
        if (protocol == "smb") return read_smb(path, offset, buffer, length);
        prepare(path, static_cast<std::size_t>(length));
        operation = "read";
        const std::string last = std::to_string(offset + length - 1);
        const std::string range = std::to_string(offset) + "-" + last;
        option(CURLOPT_RANGE, range.c_str());
        perform(true);
        if (protocol == "webdav") {
            const std::string expected = "bytes " + range + "/";
            require_storage(status() == 206 && content_range.rfind(expected, 0) == 0 &&
                                body.size() == length,
                            "Storage server does not honor byte ranges");
        }
        std::memcpy(buffer, body.data(), body.size());
        return static_cast<std::int64_t>(body.size());
    }
};

// The player's reads over one open transfer. For the libcurl protocols one
// easy handle in a multi handle of its own, driven only from inside a read
// (no thread of its own): the body callback takes what arrives and pauses
// the transfer once it runs a window ahead of the reader. For SMB the
// session's one open file, read a large piece at a time while the reads go
// forward. Owned by the client and used on its thread only.
struct StorageClient::Impl::ReadAhead {
    using Clock = std::chrono::steady_clock;

    explicit ReadAhead(Impl& owner) : client(owner) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        close();
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    Impl& client;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool open = false;      // a stream exists: its transfer runs, or it ended with bytes kept
    bool added = false;     // easy is in multi
    bool done = false;      // the transfer ended with result and status
    CURLcode result = CURLE_OK;
    long status = 0;
    bool paused = false;
    bool checked = false;   // the first body bytes were looked at
    bool refused = false;   // a WebDAV server did not answer with the asked range
    std::string content_range;
    std::string path;       // the stream's file
    std::uint64_t start = 0;   // where the transfer was asked to begin
    // SFTP asks for pieces: the running transfer ends at stop, and the next
    // piece asked for is piece bytes long. Open-ended transfers: stop is the
    // largest offset.
    bool pieces = false;
    std::uint64_t stop = 0;
    std::uint64_t piece = 0;
    std::uint64_t base = 0;    // offset of blocks.front()'s first byte
    std::uint64_t next = 0;    // offset of the next byte the transfer brings
    std::uint64_t reader = 0;  // where the reader is
    std::deque<std::string> blocks;
    Clock::time_point last_data;
    // Where the last read ended, to tell going on from a step elsewhere.
    std::string last_path;
    std::uint64_t last_end = 0;
    bool any_read = false;
    // SMB: bytes [smb_base, smb_base + smb_data.size()) of the open file.
    std::string smb_file;
    std::vector<std::uint8_t> smb_data;
    std::uint64_t smb_base = 0;

    std::int64_t read(const std::string& p, std::uint64_t offset, std::uint8_t* buffer,
                      std::uint64_t length) {
        const bool continues = any_read && p == last_path && offset == last_end;
        const std::int64_t n = client.protocol == "smb" ? read_smb(p, offset, buffer, length, continues)
                                                        : read_stream(p, offset, buffer, length, continues);
        any_read = true;
        last_path = p;
        last_end = offset + static_cast<std::uint64_t>(n);
        return n;
    }

    // libcurl ---------------------------------------------------------

    std::int64_t read_stream(const std::string& p, std::uint64_t offset, std::uint8_t* buffer,
                             std::uint64_t length, bool continues) {
        const bool in_window = open && p == path && offset >= base && offset < reader + kWindow;
        if (!in_window) {
            // A WebDAV server answers one range on the kept-alive connection
            // faster than a new connection starts a stream, and an SFTP
            // range on the client's own session costs no more than one, so
            // a step elsewhere (a seek) reads the old way; going on from
            // there opens the stream. An SFTP piece still arriving is left
            // until then: its session serves the stream once it has ended.
            if (client.protocol == "sftp" && !continues) {
                open = false;
                blocks.clear();
                return client.ranged_read(p, offset, buffer, length);
            }
            finish_piece();
            close();
            if (client.protocol == "webdav" && !continues) {
                return client.ranged_read(p, offset, buffer, length);
            }
            start_stream(p, offset, length);
        }
        reader = offset;
        trim();
        const std::uint64_t want = offset + length;
        while (true) {
            bring(want);
            if (next > offset || !done) break;
            // The transfer ended before the offset.
            if (result == CURLE_OK && !refused) return 0;  // the file's end
            // A stream that had brought bytes and then broke (a connection
            // the server dropped while the player paused) is opened once
            // more where it stopped; a fresh one that fails ends the read.
            // A refusal (login, permission, path) is final; an FTP 4xx
            // reply is a transient failure like a dropped connection.
            const bool final_answer = client.protocol == "webdav"
                                          ? status >= 400
                                          : status == 530 || status == 550;
            const bool resume = next > start && !refused && !client.is_cancelled() &&
                                result != CURLE_LOGIN_DENIED && !final_answer;
            if (!resume) fail();
            start_stream(p, offset, length);
        }
        const std::uint64_t count = std::min(length, next - offset);
        copy_out(offset, buffer, count);
        reader = offset + count;
        trim();
        // Pieces are asked for ahead only while the reads go on: a read
        // after a seek costs what one ranged request would.
        top_up(continues);
        return static_cast<std::int64_t>(count);
    }

    // A new stream at offset; SFTP's first piece is just the read's length.
    void start_stream(const std::string& p, std::uint64_t offset, std::uint64_t length) {
        close();
        if (multi == nullptr) multi = curl_multi_init();
        require_storage(multi != nullptr, "Storage initialization failed");
        if (easy == nullptr) easy = curl_easy_init();
        require_storage(easy != nullptr, "Storage initialization failed");
        open = true;
        pieces = client.protocol == "sftp";
        piece = std::min(length, kSftpPiece);
        path = p;
        base = next = reader = offset;
        blocks.clear();
        start_transfer(offset, true);
    }

    // A transfer from offset on into the open stream: open-ended, or the
    // next SFTP piece (which then grows towards kSftpPiece).
    void start_transfer(std::uint64_t offset, bool opening) {
        curl_easy_reset(easy);
        client.common_options(easy, path);
        set(easy, CURLOPT_WRITEFUNCTION, &ReadAhead::on_body);
        set(easy, CURLOPT_WRITEDATA, this);
        set(easy, CURLOPT_HEADERFUNCTION, &ReadAhead::on_header);
        set(easy, CURLOPT_HEADERDATA, this);
        set(easy, CURLOPT_XFERINFOFUNCTION, &ReadAhead::on_progress);
        set(easy, CURLOPT_XFERINFODATA, this);
        // The stream lasts as long as the player reads; a stall is timed
        // by bring(), not by a limit on the whole transfer.
        set(easy, CURLOPT_TIMEOUT_MS, 0L);
        set(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        // Open-ended: an FTP transfer stopped short costs an abort and a new
        // login whatever its range, so it runs towards the file's end. An
        // SFTP piece that ends where it was asked to keeps the session for
        // the next (an SFTP server clips a range past the file's end).
        std::string range = std::to_string(offset) + "-";
        stop = std::numeric_limits<std::uint64_t>::max();
        if (pieces) {
            stop = offset + piece;
            range += std::to_string(stop - 1);
            piece = std::min(piece * 2, kSftpPiece);
        }
        set(easy, CURLOPT_RANGE, range.c_str());
        require_storage(curl_multi_add_handle(multi, easy) == CURLM_OK,
                        "Storage initialization failed");
        added = true;
        done = false;
        result = CURLE_OK;
        status = 0;
        paused = false;
        checked = false;
        refused = false;
        content_range.clear();
        last_data = Clock::now();
        start = offset;
        trace_open(client.protocol, offset, opening ? "read-ahead-open" : "read-ahead-piece");
    }

    // The running SFTP piece ended where it was asked to: the file goes on
    // (or ends exactly there, which the next piece tells).
    bool piece_complete() const {
        return pieces && done && result == CURLE_OK && !refused && next == stop;
    }

    // Before a stream opens elsewhere: lets a running SFTP piece arrive (its
    // bytes are dropped) so its session stays for the new stream, unless
    // that takes longer than a new session would.
    void finish_piece() {
        if (!pieces || !added || done) return;
        const auto deadline = Clock::now() + kSftpDrain;
        while (!done && Clock::now() < deadline && !client.is_cancelled()) {
            blocks.clear();
            base = reader = next;
            if (paused) {
                paused = false;
                curl_easy_pause(easy, CURLPAUSE_CONT);
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) return;
            collect();
            if (!done) curl_multi_poll(multi, nullptr, 0, 10, nullptr);
        }
        blocks.clear();
    }

    // operation: "read-ahead-open" for a new stream (a new transfer or SMB
    // file), "read-ahead-piece" for an SFTP piece that goes on from the last.
    static void trace_open(const std::string& protocol, std::uint64_t offset,
                           const char* operation = "read-ahead-open") {
        if (std::getenv("VL_STORAGE_TRACE") == nullptr) return;
        std::fprintf(stderr, "[storage] protocol=%s operation=%s offset=%llu\n", protocol.c_str(),
                     operation, static_cast<unsigned long long>(offset));
        std::fflush(stderr);
    }

    // Removing a running transfer drops its connection at once (libcurl
    // does not wait for the rest of the file or the server's answer).
    void close() {
        if (added) curl_multi_remove_handle(multi, easy);
        added = false;
        open = false;
        done = false;
        paused = false;
        blocks.clear();
    }

    // Runs the transfer until it has brought the bytes before want or
    // ended. Throws on cancel and on a stall.
    void bring(std::uint64_t want) {
        // A stall counts from when this read began to wait: the transfer
        // may have sat paused for long while the player did not read.
        last_data = Clock::now();
        while (next < want) {
            if (done) {
                // An SFTP piece went to its end: the next one goes on over
                // the same session.
                if (!piece_complete()) break;
                start_transfer(next, false);
            }
            if (client.is_cancelled()) {
                close();
                cancelled();
            }
            if (paused) {
                paused = false;
                curl_easy_pause(easy, CURLPAUSE_CONT);
            }
            int running = 0;
            const CURLMcode code = curl_multi_perform(multi, &running);
            collect();
            if (next >= want) break;
            if (done) {
                if (piece_complete()) continue;
                break;
            }
            if (code != CURLM_OK) {
                close();
                throw Error("STORAGE_FAILED", std::string("Storage operation failed: ") +
                                                  curl_multi_strerror(code));
            }
            if (Clock::now() - last_data > kStall) {
                close();
                throw Error("STORAGE_FAILED", std::string("Storage operation failed: ") +
                                                  curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
            }
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        }
    }

    // After a read: lets the transfer run on without waiting, up to the
    // window, so the next read finds its bytes here; going_on: the read
    // went on from the last one (SFTP asks for the next piece only then).
    void top_up(bool going_on) {
        if (going_on && piece_complete() && next - reader < kWindow) start_transfer(next, false);
        if (!added || done) return;
        if (paused && next - reader < kWindow) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        if (paused) return;
        int running = 0;
        curl_multi_perform(multi, &running);
        collect();
    }

    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE || message->easy_handle != easy) continue;
            done = true;
            result = message->data.result;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (std::getenv("VL_STORAGE_TRACE") != nullptr && !client.is_cancelled()) {
                std::fprintf(stderr,
                             "[storage] protocol=%s operation=read-ahead curl=%d status=%ld "
                             "bytes=%llu overflow=0\n",
                             client.protocol.c_str(), static_cast<int>(result), status,
                             static_cast<unsigned long long>(next - start));
                std::fflush(stderr);
            }
            // A finished transfer leaves the multi handle, so its connection
            // goes back to the cache; the bytes it brought stay.
            curl_multi_remove_handle(multi, easy);
            added = false;
        }
    }

    [[noreturn]] void fail() {
        const CURLcode rc = result;
        const long code = status;
        const bool range_refused = refused;
        close();
        if (client.is_cancelled()) cancelled();
        if (range_refused) require_storage(false, "Storage server does not honor byte ranges");
        client.outcome(rc, code, false);
        // A transfer that ended well before the offset was handled by the
        // caller; outcome() returns only for success.
        throw Error("STORAGE_FAILED", "Storage operation failed");
    }

    void copy_out(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t count) {
        std::uint64_t at = base;
        for (const std::string& block : blocks) {
            if (count == 0) break;
            const std::uint64_t end = at + block.size();
            if (offset < end) {
                const std::uint64_t from = offset - at;
                const std::uint64_t take = std::min<std::uint64_t>(count, block.size() - from);
                std::memcpy(buffer, block.data() + from, static_cast<std::size_t>(take));
                buffer += take;
                offset += take;
                count -= take;
            }
            at = end;
        }
    }

    // Drops what lies more than kKeepBehind behind the reader.
    void trim() {
        while (!blocks.empty() && base + blocks.front().size() + kKeepBehind <= reader) {
            base += blocks.front().size();
            blocks.pop_front();
        }
        if (blocks.empty() && next <= reader) base = next;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<ReadAhead*>(user);
        if (self->client.is_cancelled()) return 0;
        std::size_t n = 0;
        if (__builtin_mul_overflow(size, count, &n)) return 0;
        if (!self->checked) {
            self->checked = true;
            // Nothing is taken before a WebDAV server has shown it serves
            // the asked range: a 200 would hand over the file's start.
            if (self->client.protocol == "webdav") {
                long code = 0;
                curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
                const std::string expected = "bytes " + std::to_string(self->start) + "-";
                if (code != 206 || self->content_range.rfind(expected, 0) != 0) {
                    self->refused = true;
                    return 0;
                }
            }
        }
        if (self->next > self->reader && self->next - self->reader >= kWindow) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        try {
            self->blocks.emplace_back(data, n);
        } catch (...) {
            return 0;
        }
        self->next += n;
        self->last_data = Clock::now();
        return n;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<ReadAhead*>(user);
        return keep_content_range(data, size, count, self->content_range);
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<ReadAhead*>(user)->client.is_cancelled() ? 1 : 0;
    }

    // SMB -------------------------------------------------------------

    std::int64_t read_smb(const std::string& p, std::uint64_t offset, std::uint8_t* buffer,
                          std::uint64_t length, bool continues) {
        const std::string rel = client.connect_smb(p);
        const std::string file = client.smb_share + "/" + rel;
        SmbSession& session = *client.smb;
        // A new session (another share, a failed read) has no file open.
        if (!session.file_open() || smb_file != file) {
            smb_data.clear();
            smb_file.clear();
            require_storage(session.open_file(client.smb_share, rel), "SMB file unavailable");
            smb_file = file;
            trace_open(client.protocol, offset);
        }
        std::uint64_t got = 0;
        while (got < length) {
            const std::uint64_t at = offset + got;
            if (at >= smb_base && at < smb_base + smb_data.size()) {
                const std::uint64_t take = std::min(length - got, smb_base + smb_data.size() - at);
                std::memcpy(buffer + got, smb_data.data() + (at - smb_base),
                            static_cast<std::size_t>(take));
                got += take;
                continue;
            }
            smb_data.clear();
            if (got == 0 && !continues) {
                // A seek: one request for just what was asked.
                const std::int64_t n = session.read_open(at, buffer, length);
                require_storage(n >= 0, "SMB read failed");
                if (client.is_cancelled()) cancelled();
                return n;
            }
            smb_data.resize(static_cast<std::size_t>(kSmbPiece));
            const std::int64_t n = session.read_open(at, smb_data.data(), kSmbPiece);
            if (n < 0) smb_data.clear();
            require_storage(n >= 0, "SMB read failed");
            smb_data.resize(static_cast<std::size_t>(n));
            smb_base = at;
            if (client.is_cancelled()) cancelled();
            if (n == 0) break;  // the file's end
        }
        return static_cast<std::int64_t>(got);
    }
};

StorageClient::Impl::~Impl() {
    ahead.reset();
    smb.reset();
    if (curl) curl_easy_cleanup(curl);
}

StorageClient StorageClient::create(Json endpoint, std::shared_ptr<std::atomic<bool>> cancel) {
    auto impl = std::make_unique<Impl>();
    impl->endpoint = parse_storage_endpoint(endpoint);
    impl->cancel = cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false);
    impl->protocol = impl->endpoint.at("protocol").get<std::string>();
    start_library();
    impl->curl = curl_easy_init();
    require_storage(impl->curl != nullptr, "Storage initialization failed");
    return StorageClient(std::move(impl));
}

StorageClient::StorageClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StorageClient::~StorageClient() = default;
StorageClient::StorageClient(StorageClient&&) noexcept = default;
StorageClient& StorageClient::operator=(StorageClient&&) noexcept = default;

Json StorageClient::stat(const std::string& path) {
    Impl& c = *impl_;
    const std::string p = normalize_remote_path(path);
    if (c.protocol == "smb") return c.stat_smb(p);
    if (c.protocol == "webdav") {
        c.prepare(p, kWebDavStatBodyLimit);
        c.operation = "stat-propfind";
        c.option(CURLOPT_CUSTOMREQUEST, "PROPFIND");
        HeaderList headers;
        headers.add("Depth: 0");
        headers.add("Content-Type: application/xml; charset=utf-8");
        c.option(CURLOPT_HTTPHEADER, headers.list);
        c.option(CURLOPT_POSTFIELDS, kStatBody);
        c.perform(false);
        char* effective = nullptr;
        curl_easy_getinfo(c.curl, CURLINFO_EFFECTIVE_URL, &effective);
        return storage::webdav_stat_reply(c.endpoint, p, c.status(),
                                          effective ? std::string(effective) : std::string(),
                                          c.body);
    }
    c.prepare(p, kStatBodyLimit);
    c.operation = "stat-head";
    c.option(CURLOPT_NOBODY, 1L);
    c.option(CURLOPT_FILETIME, 1L);
    c.perform(false);
    curl_off_t size = -1;
    curl_off_t time = -1;
    curl_easy_getinfo(c.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    curl_easy_getinfo(c.curl, CURLINFO_FILETIME_T, &time);
    require_storage(size >= 0, "Remote file size unavailable");
    return storage::make_entry_json(p, false, static_cast<std::uint64_t>(size),
                                    time >= 1 ? static_cast<std::uint64_t>(time) * 1000 : 0);
}

Json StorageClient::list(const std::string& path) {
    Impl& c = *impl_;
    const std::string p = normalize_remote_path(path);
    if (c.protocol == "smb") return c.list_smb(p);
    c.prepare(p == "/" ? "/" : p + "/", kListBodyLimit);
    c.operation = "list";
    if (c.protocol == "webdav") {
        c.option(CURLOPT_CUSTOMREQUEST, "PROPFIND");
        HeaderList headers;
        headers.add("Depth: 1");
        c.option(CURLOPT_HTTPHEADER, headers.list);
        c.option(CURLOPT_POSTFIELDS, kListBody);
        c.perform(false);
        return storage::webdav_list_reply(c.endpoint, p, c.status(), c.body);
    }
    if (c.protocol == "ftp" || c.protocol == "ftps") {
        c.option(CURLOPT_CUSTOMREQUEST, "MLSD");
        c.perform(false);
        return storage::parse_mlsd_listing(p, c.body);
    }
    c.perform(false);
    return storage::parse_sftp_listing(p, c.body, static_cast<std::int64_t>(std::time(nullptr)));
}

std::int64_t StorageClient::read(const std::string& path, std::uint64_t offset,
                                 std::uint8_t* buffer, std::uint64_t length) {
    Impl& c = *impl_;
    if (c.is_cancelled()) cancelled();
    length = std::min(length, kMaxRead);
    if (length == 0) return 0;
    return c.ranged_read(path, offset, buffer, length);
}

std::int64_t StorageClient::read_ahead(const std::string& path, std::uint64_t offset,
                                       std::uint8_t* buffer, std::uint64_t length) {
    Impl& c = *impl_;
    if (c.is_cancelled()) cancelled();
    length = std::min(length, kMaxRead);
    if (length == 0) return 0;
    const std::string p = normalize_remote_path(path);
    if (!c.ahead) c.ahead = std::make_unique<Impl::ReadAhead>(c);
    return c.ahead->read(p, offset, buffer, length);
}

std::uint64_t StorageClient::read_sequential(const std::string& path, std::uint64_t offset,
                                             std::uint64_t length, const Sink& sink) {
    Impl& c = *impl_;
    if (c.is_cancelled()) cancelled();
    if (length == 0) return 0;
    if (c.protocol == "smb") {
        // One open file for the whole copy, read in large pieces: opening,
        // seeking and closing per piece costs several requests each.
        const std::string rel = c.connect_smb(path);
        require_storage(c.smb->open_file(c.smb_share, rel), "SMB file unavailable");
        struct Closer {
            SmbSession* session;
            ~Closer() { session->close_file(); }
        } closer{c.smb.get()};
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, kSmbPiece)));
        std::uint64_t total = 0;
        while (total < length) {
            const std::uint64_t piece = std::min<std::uint64_t>(buffer.size(), length - total);
            const std::int64_t n = c.smb->read_open(offset + total, buffer.data(), piece);
            require_storage(n >= 0, "SMB read failed");
            if (c.is_cancelled()) cancelled();
            if (n == 0) break;
            sink(buffer.data(), static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
        return total;
    }
    c.prepare(path, 0);
    c.operation = "read-stream";
    c.sink = &sink;
    c.stream_offset = offset;
    c.stream_length = length;
    // A long copy may take any time while data flows; a server that stops
    // sending for 15 s ends it.
    c.option(CURLOPT_TIMEOUT_MS, 0L);
    c.option(CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.option(CURLOPT_LOW_SPEED_TIME, 15L);
    c.option(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // An FTP transfer stopped before the file's end costs an ABOR and a new
    // login for the next request: ask for everything from the offset on.
    const std::string range =
        (c.protocol == "ftp" || c.protocol == "ftps")
            ? std::to_string(offset) + "-"
            : std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    c.option(CURLOPT_RANGE, range.c_str());
    try {
        c.perform(true);
    } catch (...) {
        c.sink = nullptr;
        throw;
    }
    c.sink = nullptr;
    if (c.protocol == "webdav") {
        require_storage(c.delivered == length, "Storage server does not honor byte ranges");
    }
    return c.delivered;
}

}  // namespace velvane
