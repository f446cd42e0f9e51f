#pragma once
// Remote storage: the protocol test, the canonical endpoint, the storage
// client (WebDAV, FTP, FTPS, SFTP over libcurl; SMB) and the sending role's
// storage profiles. Nothing in the core calls the last three.
//
// StorageClient and StorageProfileStore are handles with one private Impl.
// Credentials of stored profiles are sealed for the current user (on this
// platform: AES-256-GCM with a per-user key file of mode 0600).
//
// Threads: a client is driven from one thread; a profile store is used under
// the facade's storage mutex.
//
// Errors: velvane::Error ("STORAGE_FAILED", "STORAGE_AUTH", "STORAGE_PATH",
// "STORAGE_TRUST", "CREDENTIAL_UNAVAILABLE", "CONFIG_IO", "INVALID_ARGUMENT")
// and file-system errors.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velvane {

// True exactly for "webdav", "ftp", "ftps", "sftp" and "smb".
bool is_storage_protocol(const std::string& protocol);

// The canonical endpoint (eleven keys) or Error "STORAGE_FAILED".
Json parse_storage_endpoint(const Json& input);

// The canonical absolute remote path, or Error "STORAGE_FAILED" "Invalid
// remote path" (relative, a backslash, "." or ".." segments, more than 4096
// printable characters).
std::string normalize_remote_path(const std::string& path);

// The WebDAV address rules: host may be a bare name or address, or an https
// URL whose authority and path replace host, port and root. Rewrites the
// three in place; Error "STORAGE_FAILED" on a refused address.
void parse_webdav_url(std::string& host, std::uint64_t& port, std::string& root);

// No byte below 0x20 and no 0x7F; bytes from 0x80 pass unchecked.
bool is_printable(const char* bytes, std::size_t length);

// Throws Error("STORAGE_FAILED", message) when condition is false.
void require_storage(bool condition, const char* message);

class StorageClient {
public:
    // endpoint: a canonical endpoint, validated again; cancel may be empty.
    static StorageClient create(Json endpoint, std::shared_ptr<std::atomic<bool>> cancel);
    ~StorageClient();
    StorageClient(StorageClient&&) noexcept;
    StorageClient& operator=(StorageClient&&) noexcept;
    StorageClient(const StorageClient&) = delete;
    StorageClient& operator=(const StorageClient&) = delete;

    // {"path", "name", "directory", "size", "modifiedMs"}.
    Json stat(const std::string& path);
    // An array of such entries.
    Json list(const std::string& path);
    // Bytes written to buffer, at most 262144. The player's random access.
    std::int64_t read(const std::string& path, std::uint64_t offset, std::uint8_t* buffer,
                      std::uint64_t length);

    // The player's reads: what read gives (at most 262144 bytes at offset;
    // fewer only at the file's end, 0 at or past it), served from one
    // transfer kept open while the reads go forward. The transfer runs at
    // most 4 MiB ahead of the last read and keeps 1 MiB behind it; a read
    // outside that closes it and opens one at the new offset (WebDAV: a
    // read that does not go on from the last one is one ranged request on
    // the kept connection, and the next read that goes on opens the
    // transfer; SFTP likewise, on the client's own session). The SFTP
    // stream asks for pieces that run to their end (growing from the read's
    // length to 4 MiB), so its SSH session outlives every seek; an FTP
    // transfer stopped short loses its control connection, so a seek there
    // logs in again. SMB keeps the file open and reads 4 MiB at a time
    // while the reads go forward. A transfer that breaks after it brought bytes
    // is opened once more where it stopped; 15 s without a byte while a
    // read waits fails the read. Called on the client's thread only; a
    // cancel from another thread ends a waiting read within 100 ms.
    // Destroying the client closes the transfer without waiting for it.
    std::int64_t read_ahead(const std::string& path, std::uint64_t offset, std::uint8_t* buffer,
                            std::uint64_t length);

    // Bytes of the file from offset on, at most length, handed to sink in
    // order as they arrive over one request (SMB: a loop of reads). Returns
    // the number delivered, which may be less than length for FTP, FTPS,
    // SFTP and SMB (the caller continues from the new offset); WebDAV
    // delivers exactly length or fails. The request ends only when the
    // server stops sending for 15 s, not after a fixed time. An exception
    // thrown by sink ends the transfer and propagates unchanged.
    using Sink = std::function<void(const std::uint8_t* bytes, std::size_t size)>;
    std::uint64_t read_sequential(const std::string& path, std::uint64_t offset,
                                  std::uint64_t length, const Sink& sink);

private:
    struct Impl;
    explicit StorageClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Error ("INVALID_ARGUMENT", "Invalid storage profile ID") unless id is 32
// lower-case hex digits.
void check_profile_id(const std::string& id);

// Seals (true) or unseals (false) bytes for the current user with the
// CredentialSealer on its default key file. Error ("CREDENTIAL_UNAVAILABLE",
// "Storage credentials unavailable for this user") on any failure.
std::vector<std::uint8_t> protect_credentials(const std::vector<std::uint8_t>& bytes, bool seal);

// One "storage" folder of profiles "<id>.json", written with mode 0600 in a
// folder of mode 0700: {"host", "name", "protected", "protocol"} compact,
// "protected" the sealed canonical endpoint as numbers 0..255.
class StorageProfileStore {
public:
    // Creates the directory with any missing parents, the last one 0700.
    explicit StorageProfileStore(std::filesystem::path directory);
    ~StorageProfileStore();
    StorageProfileStore(const StorageProfileStore&) = delete;
    StorageProfileStore& operator=(const StorageProfileStore&) = delete;

    // A new 32-digit hex id when id is empty; returns the id. The endpoint's
    // Errors, ("INVALID_ARGUMENT", "Invalid profile name"), the id check,
    // the sealing error, ("CONFIG_IO", "Cannot save storage profile") when
    // the new file cannot be written and ("CONFIG_IO", "Cannot publish
    // storage profile") when it cannot replace the old one, which then
    // stays as it was. No temporary file is left behind.
    std::string save(const std::string& id, const std::string& name, const Json& endpoint);
    // The canonical endpoint, credentials included. The id check, then
    // ("CREDENTIAL_UNAVAILABLE", "Cannot read storage profile credentials")
    // for every other failure.
    Json load(const std::string& id);
    // [{"id", "name", "protocol", "host"}] in directory order; unreadable or
    // foreign files are skipped. Nothing is unsealed.
    Json list();
    // A missing file is not an error; other deletion failures are
    // file-system errors.
    void remove(const std::string& id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
