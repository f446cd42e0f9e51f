#pragma once
// Real storage servers for the remote-storage tests: Debian's apache2 and
// rclone (WebDAV over HTTPS), proftpd (FTP, explicit and implicit FTPS,
// anonymous FTP), OpenSSH and rclone (SFTP) and samba (SMB2/3), each started
// by its script in tests/peers/ as a child process on loopback ports from
// free_tcp_port, with its whole state in one suite folder.
//
// One StorageServers per test suite (create it in SetUpTestSuite): it makes
// a throwaway CA with a P-256 server certificate for 127.0.0.1 and ::1 and an
// ed25519 host key, one folder of files that every server serves, and starts
// the servers asked for. Destruction (or stop()) stops every server by pid,
// ends what they left running (samba's RPC helpers) and removes the folder.
//
// proftpd, sshd and smbd need root: asking for them as another user throws
// (tests call VL_REQUIRE_ROOT first). The SFTP (OpenSSH) and SMB servers log
// in the system user storage_test_user(); it is created when missing. Every
// server accepts user() with password(): one random password per boot,
// shared by suites running at the same time (each setting its own would log
// the others out), kept in a root-only file under /run.
//
// Threads: build, use and destroy on one test thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/json.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {

enum class StorageServer { apache_webdav, rclone_webdav, proftpd, openssh_sftp, rclone_sftp, samba };

// The endpoints the servers offer. ftp, the two FTPS and anonymous FTP share
// one proftpd; ftps_implicit is its second port.
enum class StorageAccess {
    apache_webdav,
    rclone_webdav,
    ftp,
    ftps_explicit,
    ftps_implicit,
    ftp_anonymous,
    openssh_sftp,
    rclone_sftp,
    smb,
};

struct StorageServersOptions {
    std::vector<StorageServer> servers = {
        StorageServer::apache_webdav, StorageServer::rclone_webdav, StorageServer::proftpd,
        StorageServer::openssh_sftp,  StorageServer::rclone_sftp,   StorageServer::samba};
    // Above 0: apache2 and proftpd send file bodies at this many KiB/s.
    unsigned rate_kib = 0;
    // Use this fixture's CA, certificate and host key instead of new ones, so
    // one SSL_CERT_FILE and one fingerprint fit both (for instance a
    // throttled second set beside the suite's servers).
    const class StorageServers* same_keys_as = nullptr;
};

// The system user of the SFTP and SMB servers ("vlstorage", no home, shell
// /usr/sbin/nologin); created when missing (root only).
std::string storage_test_user();

class StorageServers {
public:
    explicit StorageServers(StorageServersOptions options = {});
    ~StorageServers();  // stop()
    StorageServers(const StorageServers&) = delete;
    StorageServers& operator=(const StorageServers&) = delete;

    // Served by every server (the [media] share for samba): the remote path
    // "/x" of every endpoint below is data() / "x".
    const std::filesystem::path& data() const { return data_; }
    // The [hidden$] share.
    const std::filesystem::path& hidden() const { return hidden_; }
    // The throwaway CA: point SSL_CERT_FILE here to trust the servers.
    std::filesystem::path ca_file() const;
    // The certificate, its key, and both in one PEM (for CannedHttpsServer).
    std::filesystem::path certificate_file() const;
    std::filesystem::path key_file() const;
    std::string certificate_and_key() const;
    // "SHA256:" and the base64 digest of the host key (ssh-keygen's form).
    const std::string& host_key_sha256() const { return host_key_sha256_; }
    std::filesystem::path host_key_file() const;

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    bool running(StorageServer server) const;
    std::uint16_t port(StorageServer server) const;
    // What the server printed so far: sshd logs "Accepted password for"
    // per login, proftpd's launcher "connection PORT" per session.
    std::string output(StorageServer server) const;
    std::uint16_t implicit_tls_port() const { return implicit_port_; }

    // An endpoint object (input form, accepted by parse_storage_endpoint) with
    // the right credentials, port and root; "smb" names the share "media".
    Json endpoint(StorageAccess access) const;

    // Writes a file below data() (parents created), readable by the servers.
    void put_file(const std::string& relative, const std::string& bytes) const;
    void put_directory(const std::string& relative) const;

    // Processes still alive that this fixture started or that its servers
    // started (pid and start time checked); empty after stop().
    std::vector<pid_t> remaining_processes() const;
    const std::filesystem::path& folder() const { return folder_; }

    // Stops every server; idempotent.
    void stop();

private:
    struct Running;
    void start(StorageServer server, unsigned rate_kib);
    void remember_descendants();

    std::filesystem::path folder_;
    std::filesystem::path data_;
    std::filesystem::path hidden_;
    std::string user_;
    std::string password_;
    std::string host_key_sha256_;
    std::uint16_t implicit_port_ = 0;
    std::vector<std::unique_ptr<Running>> running_;
    // (pid, start time) of every process seen under a server
    std::vector<std::pair<pid_t, unsigned long long>> seen_;
};

}  // namespace velvane::testing
