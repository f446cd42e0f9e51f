// Lock order: library_mutex() only; it is never held while calling back into
// the storage client except for list_directory's visit, which does not call
// the library.
#include "files/smb_session.hpp"
#include "files/smbclient_library.hpp"
#include "files/storage_replies.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace velvane {

namespace {

// libsmbclient keeps global state (its configuration, talloc stacks) that
// its calls share, so no two of them may run at once.
std::mutex& library_mutex() {
    // Built on first use and shared by every session in the process, so one session's call also
    // waits for another session's. It is not recursive: code that already holds it must not call a
    // method that locks it.
    static std::mutex mutex;
    return mutex;
}

// Copies into a buffer owned by the library. A value longer than capacity - 1 bytes is cut there
// and still ends in a zero byte. The check comes first because a negative capacity would turn into
// a huge size in the cast.
void copy_field(char* target, int capacity, const std::string& value) {
    if (capacity <= 0) return;
    std::snprintf(target, static_cast<std::size_t>(capacity), "%s", value.c_str());
}

}  // namespace

// The library keeps this object's address as its user data, so the object must stay at one place
// and outlive the context.
struct SmbSession::Impl {
    SmbSettings settings;  // immutable
    SMBCCTX* context = nullptr;
    std::string server;  // immutable: host or IPv6 literal name
    SMBCFILE* file = nullptr;      // the file kept open, if any
    std::uint64_t file_offset = 0;  // where the next read of it starts

    // Under library_mutex().
    void close_open_file() {
        // With no file open this only resets the fields, so callers need not check first. The
        // context must still be alive here.
        if (file != nullptr) lazy_smbc::smbc_getFunctionClose(context)(context, file);
        file = nullptr;
        file_offset = 0;
    }

    std::string url(const std::string& share, const std::string& rel) const {
        std::string u = "smb://" + server + "/";
        if (!share.empty()) u += storage::percent_encode_path(share) + "/";
        if (!rel.empty()) u += storage::percent_encode_path(rel);
        return u;
    }

    // The library calls this from inside its own calls, when this thread already holds
    // library_mutex(), so locking here would deadlock. The server and share arguments are ignored:
    // a session has a single set of credentials.
    static void authenticate(SMBCCTX* context, const char*, const char*, char* workgroup,
                             int workgroup_length, char* user, int user_length, char* password,
                             int password_length) {
        const auto* self = static_cast<const Impl*>(lazy_smbc::smbc_getOptionUserData(context));
        if (self == nullptr) return;
        copy_field(workgroup, workgroup_length, self->settings.domain);
        copy_field(user, user_length, self->settings.username);
        copy_field(password, password_length, self->settings.password);
    }
};

std::string SmbSession::server_name(const std::string& host) {
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    in6_addr address{};
    // Names and IPv4 addresses have no colon and go back as they are, as does text with a colon
    // that does not parse as an IPv6 address.
    if (bare.find(':') == std::string::npos || ::inet_pton(AF_INET6, bare.c_str(), &address) != 1) {
        return bare;
    }
    // smb://[::1]/ is refused; the Windows literal form reaches the address.
    std::string name;
    for (int group = 0; group < 8; ++group) {
        // The address bytes are in network order, high byte first: 0x0d and 0xb8 make 0xdb8,
        // printed as "db8" without leading zeros.
        const unsigned value = (unsigned(address.s6_addr[2 * group]) << 8) |
                               address.s6_addr[2 * group + 1];
        char digits[8];
        std::snprintf(digits, sizeof digits, "%x", value);
        // All eight groups are written out, with no "::" shortening, so "::1" becomes
        // "0-0-0-0-0-0-0-1.ipv6-literal.net".
        if (group > 0) name += '-';
        name += digits;
    }
    return name + ".ipv6-literal.net";
}

std::unique_ptr<SmbSession> SmbSession::create(const SmbSettings& settings) {
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    impl->server = server_name(settings.host);
    std::lock_guard<std::mutex> lock(library_mutex());
    SMBCCTX* context = lazy_smbc::smbc_new_context();
    if (context == nullptr) return nullptr;
    // The library also reads the machine's smb.conf: set everything that
    // decides how a login may happen, so no configuration there can turn a
    // refused login into an anonymous or guest session, and keep its debug
    // output (which can name users) off.
    lazy_smbc::smbc_setDebug(context, 0);
    // The raw pointer stays good when impl is moved into the session below, since moving a
    // unique_ptr does not move the object.
    lazy_smbc::smbc_setOptionUserData(context, impl.get());
    lazy_smbc::smbc_setFunctionAuthDataWithContext(context, &Impl::authenticate);
    lazy_smbc::smbc_setOptionNoAutoAnonymousLogin(context, 1);
    lazy_smbc::smbc_setOptionUseKerberos(context, 0);
    lazy_smbc::smbc_setOptionFallbackAfterKerberos(context, 0);
    lazy_smbc::smbc_setOptionUseCCache(context, 0);
    // The lowest and highest dialect to negotiate; the lower bound keeps SMB1 out.
    lazy_smbc::smbc_setOptionProtocols(context, "SMB2_02", "SMB3");
    // In milliseconds.
    lazy_smbc::smbc_setTimeout(context, 5000);
    lazy_smbc::smbc_setPort(context, settings.port);
    // The options above have to be in place before this call. On failure the context is freed
    // while impl, its user data, still exists.
    if (lazy_smbc::smbc_init_context(context) == nullptr) {
        lazy_smbc::smbc_free_context(context, 1);
        return nullptr;
    }
    // Set only after initialisation succeeded, so the methods and the destructor can use the
    // context without a null check.
    impl->context = context;
    return std::unique_ptr<SmbSession>(new SmbSession(std::move(impl)));
}

SmbSession::SmbSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SmbSession::~SmbSession() {
    // The order matters: the file is closed through the context, then the context is freed, and
    // impl_ goes last, after this body, because the context points to it.
    std::lock_guard<std::mutex> lock(library_mutex());
    impl_->close_open_file();
    lazy_smbc::smbc_free_context(impl_->context, 1);
}

bool SmbSession::connect(const std::string& share) {
    // The share list stands in for a stat here. disk_shares and stat take the mutex themselves, so
    // it must not be held in this method.
    if (share == "IPC$") return disk_shares().has_value();
    // A missing share and a missing path give the same error; only a stat of
    // the share's top tells the connection apart.
    return stat(share, "").has_value();
}

std::optional<SmbEntry> SmbSession::stat(const std::string& share, const std::string& rel) {
    const std::string target = impl_->url(share, rel);
    std::lock_guard<std::mutex> lock(library_mutex());
    struct stat st{};
    if (lazy_smbc::smbc_getFunctionStat(impl_->context)(impl_->context, target.c_str(), &st) != 0) {
        return std::nullopt;
    }
    SmbEntry entry;
    entry.directory = S_ISDIR(st.st_mode);
    // Negative sizes and times become 0 instead of wrapping to huge unsigned values. The entry's
    // name stays empty.
    entry.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    entry.modified_seconds = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    return entry;
}

bool SmbSession::list_directory(const std::string& share, const std::string& rel,
                                const std::function<void(const SmbEntry&)>& visit) {
    const std::string target = impl_->url(share, rel);
    std::lock_guard<std::mutex> lock(library_mutex());
    SMBCCTX* context = impl_->context;
    SMBCFILE* directory = lazy_smbc::smbc_getFunctionOpendir(context)(context, target.c_str());
    if (directory == nullptr) return false;
    // Declared after the lock, so it is destroyed before it: the directory is closed under the
    // mutex, also when visit throws.
    struct Closer {
        SMBCCTX* context;
        SMBCFILE* directory;
        ~Closer() { lazy_smbc::smbc_getFunctionClosedir(context)(context, directory); }
    } closer{context, directory};
    while (true) {
        struct stat st{};
        const libsmb_file_info* info =
            lazy_smbc::smbc_getFunctionReaddirPlus2(context)(context, directory, &st);
        if (info == nullptr) break;
        SmbEntry entry;
        entry.name = info->name ? info->name : "";
        entry.directory = S_ISDIR(st.st_mode);
        entry.size = info->size;
        entry.modified_seconds =
            info->mtime_ts.tv_sec > 0 ? static_cast<std::uint64_t>(info->mtime_ts.tv_sec) : 0;
        // Runs with the mutex held, so a visit that called any locking method of a session would
        // deadlock.
        visit(entry);
    }
    return true;
}

std::optional<std::vector<std::string>> SmbSession::disk_shares() {
    // An empty share and path address the server itself, whose entries are its shares.
    const std::string target = impl_->url("", "");
    std::lock_guard<std::mutex> lock(library_mutex());
    SMBCCTX* context = impl_->context;
    SMBCFILE* directory = lazy_smbc::smbc_getFunctionOpendir(context)(context, target.c_str());
    if (directory == nullptr) return std::nullopt;
    std::vector<std::string> shares;
    while (const smbc_dirent* entry = lazy_smbc::smbc_getFunctionReaddir(context)(context, directory)) {
        if (entry->smbc_type == SMBC_FILE_SHARE) shares.emplace_back(entry->name);
    }
    lazy_smbc::smbc_getFunctionClosedir(context)(context, directory);
    return shares;
}

SmbSession::ReadResult SmbSession::read(const std::string& share, const std::string& rel,
                                        std::uint64_t offset, std::uint8_t* buffer,
                                        std::uint64_t length) {
    const std::string target = impl_->url(share, rel);
    std::lock_guard<std::mutex> lock(library_mutex());
    SMBCCTX* context = impl_->context;
    // Starts as not opened with count -1, so a failed open gives {false, -1} and a failed seek
    // {true, -1}.
    ReadResult result;
    SMBCFILE* file = lazy_smbc::smbc_getFunctionOpen(context)(context, target.c_str(), O_RDONLY, 0);
    if (file == nullptr) return result;
    result.opened = true;
    if (lazy_smbc::smbc_getFunctionLseek(context)(context, file, static_cast<off_t>(offset), SEEK_SET) ==
        static_cast<off_t>(offset)) {
        // A single read, without the loop of read_open, so a short count here does not prove the
        // end of the file.
        const ssize_t count =
            lazy_smbc::smbc_getFunctionRead(context)(context, file, buffer, static_cast<std::size_t>(length));
        result.count = count;
    }
    lazy_smbc::smbc_getFunctionClose(context)(context, file);
    return result;
}

bool SmbSession::open_file(const std::string& share, const std::string& rel) {
    const std::string target = impl_->url(share, rel);
    std::lock_guard<std::mutex> lock(library_mutex());
    // The previous file is closed first, so it is gone even when the new open fails. This also
    // sets file_offset to 0, where a new handle starts.
    impl_->close_open_file();
    SMBCCTX* context = impl_->context;
    impl_->file = lazy_smbc::smbc_getFunctionOpen(context)(context, target.c_str(), O_RDONLY, 0);
    return impl_->file != nullptr;
}

// Reads the field without the mutex, which relies on the session being driven by one thread at a
// time.
bool SmbSession::file_open() const { return impl_->file != nullptr; }

std::int64_t SmbSession::read_open(std::uint64_t offset, std::uint8_t* buffer,
                                   std::uint64_t length) {
    std::lock_guard<std::mutex> lock(library_mutex());
    Impl& s = *impl_;
    if (s.file == nullptr) return -1;
    SMBCCTX* context = s.context;
    // After 100 bytes read at offset 0, file_offset is 100: a read at 100 skips the seek, one at
    // 40 needs it.
    if (offset != s.file_offset) {
        if (lazy_smbc::smbc_getFunctionLseek(context)(context, s.file, static_cast<off_t>(offset), SEEK_SET) !=
            static_cast<off_t>(offset)) {
            // After a failed seek or read the position is no longer known, so the file is dropped
            // and the caller must call open_file again.
            s.close_open_file();
            return -1;
        }
        s.file_offset = offset;
    }
    // The library may answer a large read in parts; go on until the length
    // or the file's end, so only the end gives a short count.
    std::uint64_t total = 0;
    // For a length of 100, parts of 60 and 40 return 100; parts of 60 and 30 followed by 0 return
    // 90, the file's end.
    while (total < length) {
        const ssize_t count = lazy_smbc::smbc_getFunctionRead(context)(
            context, s.file, buffer + total, static_cast<std::size_t>(length - total));
        if (count < 0) {
            // Parts already read in this call are not reported, though the buffer may hold them.
            s.close_open_file();
            return -1;
        }
        if (count == 0) break;
        total += static_cast<std::uint64_t>(count);
    }
    s.file_offset = offset + total;
    return static_cast<std::int64_t>(total);
}

void SmbSession::close_file() {
    std::lock_guard<std::mutex> lock(library_mutex());
    impl_->close_open_file();
}

}  // namespace velvane
