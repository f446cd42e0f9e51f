// The storage test servers start, answer a probe of the client we did not
// write (curl, smbclient) and leave nothing behind.
#include "tests/files/storage_servers.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace velvane::testing {
namespace {

// curl's "-w %{http_code}" is the last line of its output.
std::string http_code(const CommandResult& result) {
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.size() >= 3 ? text.substr(text.size() - 3) : "";
}

TEST(StorageServers, EachServerAnswersItsProbeAndLeavesNothing) {
    VL_REQUIRE_ROOT();
    auto servers = std::make_unique<StorageServers>();
    servers->put_file("probe.txt", "probe\n");
    servers->put_file("sub/inner.bin", std::string(1000, 'x'));
    const std::string login = servers->user() + ":" + servers->password();
    const std::string ca = servers->ca_file().string();
    const auto at = [&](StorageServer s) { return std::to_string(servers->port(s)); };

    for (const auto server : {StorageServer::apache_webdav, StorageServer::rclone_webdav}) {
        const auto reply = run_command({"curl", "-s", "--cacert", ca, "-u", login, "-X",
                                        "PROPFIND", "-H", "Depth: 1", "-o", "/dev/null", "-w",
                                        "%{http_code}", "https://127.0.0.1:" + at(server) + "/"});
        EXPECT_EQ(http_code(reply), "207") << reply.output;
    }

    struct FtpProbe {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string ftp = "ftp://127.0.0.1:" + at(StorageServer::proftpd) + "/";
    const std::string ftps =
        "ftps://127.0.0.1:" + std::to_string(servers->implicit_tls_port()) + "/";
    const std::vector<FtpProbe> ftp_probes = {
        {"plain", {"-u", login, ftp}},
        {"explicit", {"--ssl-reqd", "--cacert", ca, "-u", login, ftp}},
        {"implicit", {"--cacert", ca, "-u", login, ftps}},
        {"anonymous", {ftp}},
    };
    for (const auto& probe : ftp_probes) {
        std::vector<std::string> argv = {"curl", "-sS", "-X", "MLSD"};
        argv.insert(argv.end(), probe.args.begin(), probe.args.end());
        const auto reply = run_command(argv);
        EXPECT_EQ(reply.status, 0) << probe.name << ": " << reply.output;
        EXPECT_NE(reply.output.find("type=file;"), std::string::npos) << probe.name;
        EXPECT_NE(reply.output.find(" probe.txt"), std::string::npos) << probe.name;
    }

    const std::string key = servers->host_key_sha256().substr(7);
    for (const auto& [server, path] :
         {std::pair{StorageServer::openssh_sftp, servers->data().string() + "/"},
          std::pair{StorageServer::rclone_sftp, std::string("/")}}) {
        const auto reply = run_command({"curl", "-sS", "--hostpubsha256", key, "-u", login,
                                        "sftp://127.0.0.1:" + at(server) + path});
        EXPECT_EQ(reply.status, 0) << reply.output;
        EXPECT_NE(reply.output.find("probe.txt"), std::string::npos) << reply.output;
    }

    const auto shares = run_command({"smbclient", "-p", at(StorageServer::samba), "-U",
                                     servers->user() + "%" + servers->password(), "-L",
                                     "//127.0.0.1"});
    EXPECT_NE(shares.output.find("media           Disk"), std::string::npos) << shares.output;
    EXPECT_NE(shares.output.find("hidden$         Disk"), std::string::npos) << shares.output;
    EXPECT_NE(shares.output.find("IPC$            IPC"), std::string::npos) << shares.output;

    const auto folder = servers->folder();
    EXPECT_FALSE(servers->remaining_processes().empty());
    servers->stop();
    EXPECT_TRUE(servers->remaining_processes().empty());
    EXPECT_FALSE(std::filesystem::exists(folder));
    for (const auto server : {StorageServer::apache_webdav, StorageServer::proftpd,
                              StorageServer::openssh_sftp, StorageServer::samba}) {
        EXPECT_FALSE(servers->running(server));
    }
}

TEST(StorageServers, UnprivilegedServersNeedNoSystemUser) {
    StorageServersOptions options;
    options.servers = {StorageServer::rclone_webdav, StorageServer::rclone_sftp};
    StorageServers servers(options);
    EXPECT_TRUE(tcp_port_accepts("127.0.0.1", servers.port(StorageServer::rclone_webdav)));
    EXPECT_TRUE(tcp_port_accepts("127.0.0.1", servers.port(StorageServer::rclone_sftp)));
    EXPECT_EQ(servers.endpoint(StorageAccess::rclone_sftp)["hostKeySha256"],
              servers.host_key_sha256());
}

}  // namespace
}  // namespace velvane::testing
