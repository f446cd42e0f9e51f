// The storage test servers start, answer a probe of the client we did not
// write (curl, smbclient) and leave nothing behind.
#include "tests/files/storage_servers.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

namespace velvane::testing {
namespace {

// curl's "-w %{http_code}" is the last line of its output.
std::string http_code(const CommandResult& result) {
    // Output of "207\n" gives "207". Fewer than three characters give an empty text, which fails
    // the comparison in the test.
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.size() >= 3 ? text.substr(text.size() - 3) : "";
}

// Starts the full default set once and talks to each server with an outside client, then checks
// that stop() leaves no process and no folder.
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
        // 207 is the WebDAV answer to a PROPFIND. Getting it also shows that the certificate
        // matched the test CA and that the login was accepted.
        EXPECT_EQ(http_code(reply), "207") << reply.output;
    }

    struct FtpProbe {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string ftp = "ftp://127.0.0.1:" + at(StorageServer::proftpd) + "/";
    // The ftps scheme starts TLS with the first byte and so needs the second port. The explicit
    // probe below stays on the main port, where --ssl-reqd makes curl fail if the server won't
    // switch to TLS.
    const std::string ftps =
        "ftps://127.0.0.1:" + std::to_string(servers->implicit_tls_port()) + "/";
    const std::vector<FtpProbe> ftp_probes = {
        {"plain", {"-u", login, ftp}},
        {"explicit", {"--ssl-reqd", "--cacert", ca, "-u", login, ftp}},
        {"implicit", {"--cacert", ca, "-u", login, ftps}},
        {"anonymous", {ftp}},
    };
    for (const auto& probe : ftp_probes) {
        // MLSD has a fixed format, facts such as "type=file;" and then a space and the name, so
        // the checks below don't depend on how a server lays out a listing for people.
        std::vector<std::string> argv = {"curl", "-sS", "-X", "MLSD"};
        argv.insert(argv.end(), probe.args.begin(), probe.args.end());
        const auto reply = run_command(argv);
        EXPECT_EQ(reply.status, 0) << probe.name << ": " << reply.output;
        EXPECT_NE(reply.output.find("type=file;"), std::string::npos) << probe.name;
        EXPECT_NE(reply.output.find(" probe.txt"), std::string::npos) << probe.name;
    }

    // curl wants the bare base64 digest, so the seven characters of "SHA256:" are cut off.
    const std::string key = servers->host_key_sha256().substr(7);
    // sshd is asked for the real path of the data folder, while rclone shows that folder as its
    // root. The slash at the end makes curl list a folder and not fetch a file.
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
    // The spaces belong to smbclient's table, where the share name is padded to 16 characters:
    // five for "media" and eleven spaces.
    EXPECT_NE(shares.output.find("media           Disk"), std::string::npos) << shares.output;
    EXPECT_NE(shares.output.find("hidden$         Disk"), std::string::npos) << shares.output;
    EXPECT_NE(shares.output.find("IPC$            IPC"), std::string::npos) << shares.output;

    // This has to be a copy, because stop() empties the name that folder() refers to.
    const auto folder = servers->folder();
    // Without this check, the empty list expected after stop() would prove nothing, since it could
    // have been empty all along.
    EXPECT_FALSE(servers->remaining_processes().empty());
    servers->stop();
    EXPECT_TRUE(servers->remaining_processes().empty());
    EXPECT_FALSE(std::filesystem::exists(folder));
    for (const auto server : {StorageServer::apache_webdav, StorageServer::proftpd,
                              StorageServer::openssh_sftp, StorageServer::samba}) {
        EXPECT_FALSE(servers->running(server));
    }
}

// What this test needs to know of a process. It is read separately from the fixture, so the abort
// test does not rely on the code it checks.
struct Proc {
    pid_t ppid = 0;
    bool zombie = false;
    std::string cmdline;
};

// Every process in /proc; one that ends while it is read is left out.
std::map<pid_t, Proc> all_processes() {
    std::map<pid_t, Proc> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        Proc proc;
        try {
            stat = read_file(it->path() / "stat");
            proc.cmdline = read_file(it->path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        // The command name may contain a ')', so parsing starts after the last one. Both the state
        // and the parent must be found, or the entry is skipped.
        const auto close = stat.rfind(')');
        char state = 0;
        long ppid = 0;
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) {
            continue;
        }
        proc.ppid = static_cast<pid_t>(ppid);
        proc.zombie = state == 'Z';
        out[static_cast<pid_t>(std::stol(name))] = std::move(proc);
    }
    return out;
}

// Runs a set of servers inside a helper process that ends without unwinding, so no destructor does
// the cleaning. What was running is noted beforehand and must be gone shortly after.
TEST(StorageServers, ASuiteThatAbortsLeavesNoServerAndNoFolder) {
    VL_REQUIRE_ROOT();
    Process helper({{VL_STORAGE_ABORT_HELPER}, {}, std::nullopt, "abort-helper"});
    ASSERT_TRUE(helper.wait_for_line("ready ", std::chrono::seconds(120))) << helper.output();
    std::string folder;
    for (const auto& line : helper.lines()) {
        // The helper prints "ready " and its folder; the path begins after those six characters.
        if (line.rfind("ready ", 0) == 0) folder = line.substr(6);
    }
    // This must stop the test when no folder was found: an empty name would match every command
    // line below, and the end of the test kills what is left.
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    // What the suite started: everything below it and whatever names its
    // folder (samba's helpers leave smbd's tree).
    std::set<pid_t> started;
    // Taken while the helper is still alive, because the parent links to it are lost once it has
    // ended.
    const auto before = all_processes();
    for (const auto& [pid, proc] : before) {
        bool below = proc.cmdline.find(folder) != std::string::npos;
        // The walk starts at the parent, so the helper is not counted through this path. A parent
        // missing from the snapshot gives 0 and ends it.
        for (pid_t up = proc.ppid; !below && up > 1;) {
            if (up == helper.pid()) below = true;
            const auto parent = before.find(up);
            up = parent == before.end() ? 0 : parent->second.ppid;
        }
        if (below && !proc.zombie) started.insert(pid);
    }
    // Six servers with at least one process each.
    EXPECT_GE(started.size(), 6u) << "every server runs";
    // The helper ends after this file appears, and a nonzero status shows that it did not finish
    // normally.
    write_file(std::filesystem::path(folder) / "go", "");
    const auto status = helper.wait_for_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    const auto alive = [&] {
        std::vector<pid_t> left;
        const auto now = all_processes();
        // Only the processes noted before are looked up, and a zombie counts as ended.
        for (const pid_t pid : started) {
            const auto it = now.find(pid);
            if (it != now.end() && !it->second.zombie) left.push_back(pid);
        }
        return left;
    };
    // The servers may outlive the helper for a moment, so the state is polled for up to two
    // seconds.
    EXPECT_TRUE(wait_until(
        [&] { return alive().empty() && !std::filesystem::exists(folder); },
        std::chrono::seconds(2)));
    // Each leftover is reported with its command line and then killed, so that it can't disturb
    // later tests.
    for (const pid_t pid : alive()) {
        ADD_FAILURE() << "left running: " << pid << " " << all_processes()[pid].cmdline;
        ::kill(pid, SIGKILL);
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// Runs without the root check, as these two servers pass the constructor for any user and need
// neither the account nor the shared password.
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
