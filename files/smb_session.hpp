#pragma once
// SMB2/3 through Samba's libsmbclient, reduced to what the storage client
// needs: connect to a share, stat, directory entries, positional reads and
// the server's disk-share list. The storage client maps every failure to its
// own fixed messages; nothing of the library's text or errno leaves here.
//
// One session is one libsmbclient context for one server and one set of
// credentials, handed to the library through its authentication callback
// (never in a URL). The library is not thread-safe: every call into it, from
// any session, runs under one process-wide mutex.
//
// Threads: a session is driven by one thread at a time. Calls block for at
// most the library's time-out (5 s per request).
//
// Errors: none thrown; results say whether a call worked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velvane {

struct SmbSettings {
    std::string host;  // name or address literal (IPv6 with or without brackets)
    std::uint16_t port = 445;
    std::string username;
    std::string password;
    std::string domain;  // the workgroup the library offers
};

struct SmbEntry {
    std::string name;
    bool directory = false;
    std::uint64_t size = 0;
    std::uint64_t modified_seconds = 0;
};

class SmbSession {
public:
    // Null when the library cannot make or initialise a context.
    static std::unique_ptr<SmbSession> create(const SmbSettings& settings);
    ~SmbSession();
    SmbSession(const SmbSession&) = delete;
    SmbSession& operator=(const SmbSession&) = delete;

    // True when the share answers with these credentials: a disk share when
    // its top directory can be stat'ed, "IPC$" when the share list opens.
    bool connect(const std::string& share);

    // rel: a path inside the share without a leading slash ("" is its top).
    std::optional<SmbEntry> stat(const std::string& share, const std::string& rel);

    // Calls visit for every entry of the directory in the server's order
    // ("." and ".." included); false when the directory cannot be opened.
    // An exception from visit closes the directory and propagates.
    bool list_directory(const std::string& share, const std::string& rel,
                        const std::function<void(const SmbEntry&)>& visit);

    // The server's disk shares (hidden ones included, IPC and printers not),
    // in its order; nullopt when the list cannot be read.
    std::optional<std::vector<std::string>> disk_shares();

    // Opens the file, reads at most length bytes at offset, closes it.
    struct ReadResult {
        bool opened = false;
        std::int64_t count = -1;  // negative: the read failed
    };
    ReadResult read(const std::string& share, const std::string& rel, std::uint64_t offset,
                    std::uint8_t* buffer, std::uint64_t length);

    // One file kept open across reads, for copies and the player: a read at
    // the offset where the last one ended costs one request, any other one
    // a seek first. At most one per session; opening another closes the
    // last. Closed by close_file, by the session's destruction, or when a
    // read fails.
    bool open_file(const std::string& share, const std::string& rel);
    bool file_open() const;
    // Bytes read at offset (at most length; fewer only at the file's end),
    // or -1 when the read failed or no file is open.
    std::int64_t read_open(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length);
    void close_file();

    // The server part of this session's URLs: the host, or for an IPv6
    // address the literal name the library accepts ("0-0-...-1.ipv6-literal.net").
    static std::string server_name(const std::string& host);

private:
    struct Impl;
    explicit SmbSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
