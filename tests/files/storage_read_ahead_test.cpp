// StorageClient::read_ahead, the player's reads, against real servers of
// every protocol: byte-exact sequential reads over one transfer, steps
// inside and outside the window, the file's end, a server that dies during
// the transfer, a slow server cancelled and closed while a read waits, and
// no descriptor or thread left behind.
#include "files/storage.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/seeded_file.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::StorageAccess;
using testing::StorageServer;
using testing::StorageServers;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 12 * kMiB + 12345;  // three windows and an odd tail
constexpr std::uint64_t kQuarter = 262144;

std::size_t count_in(const char* directory) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
    return n;
}

// A crash of the servers: SIGKILL for every process whose command line
// names the fixture's folder and everything below them (an SSH session
// process has its own name and would otherwise serve on).
void kill_server_tree(const StorageServers& servers) {
    std::map<pid_t, pid_t> parent;
    std::set<pid_t> doomed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::string line;
        std::string command;
        // A process that ends while it is read makes the read throw.
        try {
            std::ifstream stat(entry.path() / "stat");
            std::getline(stat, line);
            std::ifstream cmdline(entry.path() / "cmdline");
            command.assign((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;
        }
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
        if (command.find(servers.folder().string()) != std::string::npos) doomed.insert(pid);
    }
    for (const auto& [pid, ppid] : parent) {
        for (pid_t up = ppid; up > 1 && parent.count(up) != 0; up = parent[up]) {
            if (doomed.count(up) != 0) {
                doomed.insert(pid);
                break;
            }
        }
    }
    for (const pid_t pid : doomed) {
        if (pid != ::getpid()) ::kill(pid, SIGKILL);
    }
}

// Standard error into a file while it lives, with VL_STORAGE_TRACE set: the
// client writes one line per transfer it opens.
class Trace {
public:
    Trace() {
        ::setenv("VL_STORAGE_TRACE", "1", 1);
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int file = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, 2);
        ::close(file);
    }
    ~Trace() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::unsetenv("VL_STORAGE_TRACE");
    }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Transfers opened so far.
    std::size_t opens() const {
        std::fflush(stderr);
        const std::string text = testing::read_file(path());
        std::size_t n = 0;
        for (auto at = text.find("operation=read-ahead-open"); at != std::string::npos;
             at = text.find("operation=read-ahead-open", at + 1)) {
            ++n;
        }
        return n;
    }
    std::string text() const {
        std::fflush(stderr);
        return testing::read_file(path());
    }

private:
    std::filesystem::path path() const { return temp_.path() / "stderr"; }
    testing::TempDir temp_;
    int saved_ = -1;
};

using testing::failure_of;
using testing::Outcome;

struct Way {
    const char* name;
    StorageAccess access;
};

const std::vector<Way> kWays = {
    {"webdav", StorageAccess::apache_webdav},      {"ftp", StorageAccess::ftp},
    {"ftps explicit", StorageAccess::ftps_explicit}, {"ftps implicit", StorageAccess::ftps_implicit},
    {"sftp", StorageAccess::openssh_sftp},         {"smb", StorageAccess::smb},
};

class StorageReadAhead : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        testing::StorageServersOptions options;
        options.servers = {StorageServer::apache_webdav, StorageServer::proftpd,
                           StorageServer::openssh_sftp, StorageServer::samba};
        servers_ = new StorageServers(options);
        testing::write_seeded_file(servers_->data() / "film.bin", kSize, 21);
        ::chmod((servers_->data() / "film.bin").c_str(), 0644);
        film_ = testing::read_file(servers_->data() / "film.bin");
        ::setenv("SSL_CERT_FILE", servers_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
        ::unsetenv("SSL_CERT_FILE");
    }
    void SetUp() override { VL_REQUIRE_ROOT(); }

    static StorageClient client(StorageAccess access,
                                std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
        return StorageClient::create(servers_->endpoint(access), std::move(cancel));
    }

    // Reads [offset, offset + length) with read_ahead and checks every byte.
    static void expect_bytes(StorageClient& c, std::uint64_t offset, std::uint64_t length,
                             const char* name) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
        const auto n = c.read_ahead("/film.bin", offset, buffer.data(), length);
        ASSERT_EQ(n, static_cast<std::int64_t>(length)) << name << " at " << offset;
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), length) ==
                    film_.substr(offset, length))
            << name << " at " << offset;
    }

    static StorageServers* servers_;
    static std::string film_;
};

StorageServers* StorageReadAhead::servers_ = nullptr;
std::string StorageReadAhead::film_;

TEST_F(StorageReadAhead, SequentialReadsAreByteExactOverOneTransfer) {
    const std::size_t threads = count_in("/proc/self/task");
    const std::size_t descriptors = count_in("/proc/self/fd");
    for (const auto& way : kWays) {
        Trace trace;
        {
            auto c = client(way.access);
            // The player's reads are 256 KiB; odd sizes must line up too.
            for (const std::uint64_t step : {kQuarter, std::uint64_t{100'003}}) {
                std::vector<std::uint8_t> buffer(kQuarter);
                std::string all;
                for (std::uint64_t offset = 0;;) {
                    const auto n = c.read_ahead("/film.bin", offset, buffer.data(), step);
                    ASSERT_GE(n, 0) << way.name;
                    if (n == 0) break;
                    ASSERT_LE(static_cast<std::uint64_t>(n), step) << way.name;
                    // Short only at the end.
                    if (static_cast<std::uint64_t>(n) < step) {
                        EXPECT_EQ(offset + static_cast<std::uint64_t>(n), kSize) << way.name;
                    }
                    all.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
                    offset += static_cast<std::uint64_t>(n);
                }
                EXPECT_EQ(all.size(), kSize) << way.name << " step " << step;
                EXPECT_TRUE(all == film_) << way.name << " step " << step;
            }
        }
        // One transfer for the whole file, and one more for the second pass
        // that starts over at 0 (WebDAV, SFTP: the first read of each pass is a
        // ranged request, the stream opens with the second). SMB opens the
        // file once.
        EXPECT_EQ(trace.opens(), way.access == StorageAccess::smb ? 1u : 2u)
            << way.name << "\n" << trace.text();
    }
    EXPECT_EQ(count_in("/proc/self/fd"), descriptors);
    EXPECT_TRUE(testing::threads_back_to(threads))
        << testing::thread_count() << " threads, " << threads << " before";
}

TEST_F(StorageReadAhead, StepsInsideTheWindowKeepTheTransferAndStepsOutsideReopenIt) {
    struct Step {
        const char* what;
        std::int64_t from_here;  // relative to where the last read ended
        bool reopens;
    };
    const std::vector<Step> steps = {
        {"forward inside the window", static_cast<std::int64_t>(2 * kMiB), false},
        {"back inside what is kept", -static_cast<std::int64_t>(kQuarter), false},
        {"forward past the window", static_cast<std::int64_t>(5 * kMiB), true},
        {"back past what is kept", -static_cast<std::int64_t>(3 * kMiB), true},
    };
    for (const auto& way : kWays) {
        const bool smb = way.access == StorageAccess::smb;
        // WebDAV and SFTP read a seek as one ranged request; the stream
        // opens with the read that goes on from there.
        const bool webdav = way.access == StorageAccess::apache_webdav ||
                            way.access == StorageAccess::openssh_sftp;
        for (const auto& step : steps) {
            Trace trace;
            auto c = client(way.access);
            // Into the stream: WebDAV and SFTP open it with the second read.
            expect_bytes(c, 4 * kMiB, kQuarter, way.name);
            expect_bytes(c, 4 * kMiB + kQuarter, kQuarter, way.name);
            const std::size_t before = trace.opens();
            ASSERT_EQ(before, 1u) << way.name << "\n" << trace.text();
            const std::uint64_t target =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(4 * kMiB + 2 * kQuarter) + step.from_here);
            expect_bytes(c, target, kQuarter, way.name);
            // SMB keeps its file open whatever the offset.
            const bool reopened_now = step.reopens && !smb && !webdav;
            EXPECT_EQ(trace.opens(), before + (reopened_now ? 1 : 0)) << way.name << ": " << step.what;
            expect_bytes(c, target + kQuarter, kQuarter, way.name);
            const bool reopened = step.reopens && !smb;
            EXPECT_EQ(trace.opens(), before + (reopened ? 1 : 0)) << way.name << ": " << step.what;
            expect_bytes(c, target + 2 * kQuarter, 1000, way.name);
            EXPECT_EQ(trace.opens(), before + (reopened ? 1 : 0)) << way.name << ": " << step.what;
        }
    }
}

// Far seeks as a player makes them (a read at the new offset, one that goes
// on from there, then the next seek): where the protocol keeps a session
// across transfers it stays, counted at the server. SFTP keeps its one SSH
// login; an FTP transfer stopped short loses its control connection in
// libcurl (ABOR, then close), so FTP opens one session per seek, never more.
TEST_F(StorageReadAhead, FarSeeksKeepTheSessionWhereTheProtocolAllows) {
    struct Row {
        const char* name;
        StorageAccess access;
        StorageServer server;
        std::string marker;      // one line per session in the server's output
        bool whole_line;         // the line is the marker, or contains it
        std::size_t per_seek;    // new sessions a seek may open
    };
    const std::vector<Row> rows = {
        {"sftp", StorageAccess::openssh_sftp, StorageServer::openssh_sftp, "Accepted password for ", false, 0},
        {"ftp", StorageAccess::ftp, StorageServer::proftpd,
         "connection " + std::to_string(servers_->port(StorageServer::proftpd)), true, 1},
    };
    constexpr std::size_t kSeeks = 8;
    for (const auto& row : rows) {
        const auto sessions = [&] {
            std::istringstream text(servers_->output(row.server));
            std::size_t n = 0;
            for (std::string line; std::getline(text, line);) {
                if (row.whole_line ? line == row.marker : line.find(row.marker) != std::string::npos) ++n;
            }
            return n;
        };
        auto c = client(row.access);
        expect_bytes(c, 0, kQuarter, row.name);
        expect_bytes(c, kQuarter, kQuarter, row.name);
        // The server logs a little after the login.
        std::this_thread::sleep_for(300ms);
        const std::size_t before = sessions();
        for (std::size_t i = 0; i < kSeeks; ++i) {
            // Each seek lands past the window, forward and back in turn.
            const std::uint64_t target = (i % 2 == 0 ? 6 : 1) * kMiB + i * 100'003;
            expect_bytes(c, target, kQuarter, row.name);
            expect_bytes(c, target + kQuarter, kQuarter, row.name);
        }
        const std::size_t allowed = before + kSeeks * row.per_seek;
        EXPECT_FALSE(testing::wait_until([&] { return sessions() > allowed; }, 2s))
            << row.name << ": " << sessions() - before << " new sessions over " << kSeeks << " seeks";
    }
}

TEST_F(StorageReadAhead, TheEndGivesAShortReadThenNothing) {
    for (const auto& way : kWays) {
        auto c = client(way.access);
        std::vector<std::uint8_t> buffer(kQuarter);
        // Reading towards the end, the last read straddles it.
        std::uint64_t offset = kSize - 3 * kQuarter + 1000;
        expect_bytes(c, offset, kQuarter, way.name);
        offset += kQuarter;
        expect_bytes(c, offset, kQuarter, way.name);
        offset += kQuarter;
        const auto tail = c.read_ahead("/film.bin", offset, buffer.data(), kQuarter);
        EXPECT_EQ(tail, static_cast<std::int64_t>(kSize - offset)) << way.name;
        EXPECT_EQ(c.read_ahead("/film.bin", kSize, buffer.data(), kQuarter), 0) << way.name;
        EXPECT_EQ(c.read_ahead("/film.bin", kSize, buffer.data(), kQuarter), 0) << way.name;
        EXPECT_EQ(c.read_ahead("/film.bin", kSize, buffer.data(), 0), 0) << way.name;
        // The client stays usable: back to the start.
        expect_bytes(c, 0, 4096, way.name);
    }
}

// Servers of their own, stopped in the middle of a transfer.
TEST_F(StorageReadAhead, AServerThatDiesDuringTheTransferFailsTheReadAfterItsBytes) {
    constexpr std::uint64_t kBig = 96 * kMiB;
    for (const auto& way : kWays) {
        testing::StorageServersOptions options;
        switch (way.access) {
            case StorageAccess::apache_webdav: options.servers = {StorageServer::apache_webdav}; break;
            case StorageAccess::openssh_sftp: options.servers = {StorageServer::openssh_sftp}; break;
            case StorageAccess::smb: options.servers = {StorageServer::samba}; break;
            default: options.servers = {StorageServer::proftpd}; break;
        }
        options.same_keys_as = servers_;
        auto own = std::make_unique<StorageServers>(options);
        testing::write_seeded_file(own->data() / "big.bin", kBig, 5);
        ::chmod((own->data() / "big.bin").c_str(), 0644);
        const std::string big = testing::read_file(own->data() / "big.bin");
        auto c = StorageClient::create(own->endpoint(way.access), nullptr);
        std::vector<std::uint8_t> buffer(kQuarter);
        std::uint64_t offset = 0;
        for (int i = 0; i < 8; ++i) {
            const auto n = c.read_ahead("/big.bin", offset, buffer.data(), kQuarter);
            ASSERT_EQ(n, static_cast<std::int64_t>(kQuarter)) << way.name;
            offset += kQuarter;
        }
        kill_server_tree(*own);
        own->stop();
        const auto start = Clock::now();
        Outcome outcome;
        while (offset < kBig) {
            std::int64_t n = 0;
            outcome = failure_of([&] { n = c.read_ahead("/big.bin", offset, buffer.data(), kQuarter); });
            if (outcome.code != "(none)") break;
            ASSERT_GT(n, 0) << way.name << " at " << offset;
            ASSERT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n)) ==
                        big.substr(offset, static_cast<std::size_t>(n)))
                << way.name << ": what was read ahead is the file's bytes";
            offset += static_cast<std::uint64_t>(n);
        }
        EXPECT_EQ(outcome.code, "STORAGE_FAILED") << way.name << ": " << outcome.message;
        EXPECT_LT(offset, kBig) << way.name;
        EXPECT_LT(Clock::now() - start, 20s) << way.name;
        // The next read fails too, and no less clearly.
        EXPECT_EQ(failure_of([&] { c.read_ahead("/big.bin", offset, buffer.data(), kQuarter); }).code,
                  "STORAGE_FAILED")
            << way.name;
    }
}

// A peer that takes the connection and never says a word (the kernel
// completes the handshake; nobody accepts): the stream's read fails within
// the stall limit instead of waiting for the protocol's own time-outs.
TEST_F(StorageReadAhead, ASilentServerFailsTheReadWithinTheStallLimit) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned port = ntohs(address.sin_port);
    for (const auto& way : {Way{"ftp", StorageAccess::ftp}, Way{"ftps implicit", StorageAccess::ftps_implicit}}) {
        Json endpoint = servers_->endpoint(way.access);
        endpoint["port"] = port;
        auto c = StorageClient::create(endpoint, nullptr);
        std::vector<std::uint8_t> buffer(kQuarter);
        const auto start = Clock::now();
        const auto outcome = failure_of([&] { c.read_ahead("/film.bin", 0, buffer.data(), kQuarter); });
        EXPECT_EQ(outcome.code, "STORAGE_FAILED") << way.name << ": " << outcome.message;
        EXPECT_LT(Clock::now() - start, 20s) << way.name;
    }
    ::close(listener);
}

class SlowReadAhead : public StorageReadAhead {
protected:
    static void SetUpTestSuite() {
        StorageReadAhead::SetUpTestSuite();
        if (::geteuid() != 0) return;
        testing::StorageServersOptions slow;
        slow.servers = {StorageServer::apache_webdav, StorageServer::proftpd};
        slow.rate_kib = 64;
        slow.same_keys_as = servers_;
        throttled_ = new StorageServers(slow);
        testing::write_seeded_file(throttled_->data() / "slow.bin", 8 * kMiB, 3);
        ::chmod((throttled_->data() / "slow.bin").c_str(), 0644);
    }
    static void TearDownTestSuite() {
        delete throttled_;
        throttled_ = nullptr;
        StorageReadAhead::TearDownTestSuite();
    }
    static StorageServers* throttled_;
};

StorageServers* SlowReadAhead::throttled_ = nullptr;

const std::vector<Way> kSlowWays = {
    {"webdav", StorageAccess::apache_webdav},
    {"ftp", StorageAccess::ftp},
    {"ftps explicit", StorageAccess::ftps_explicit},
};

TEST_F(SlowReadAhead, ACancelEndsAWaitingReadAndClosingDoesNotWaitForTheTransfer) {
    const std::size_t threads = count_in("/proc/self/task");
    const std::size_t descriptors = count_in("/proc/self/fd");
    for (const auto& way : kSlowWays) {
        // A cancel while the read waits for a slow server (a 256 KiB read
        // takes 4 s at this rate).
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        {
            auto c = StorageClient::create(throttled_->endpoint(way.access), cancel);
            std::vector<std::uint8_t> buffer(kQuarter);
            // Into the stream first (WebDAV opens it on the second read).
            ASSERT_GT(c.read_ahead("/slow.bin", 0, buffer.data(), 1000), 0) << way.name;
            ASSERT_GT(c.read_ahead("/slow.bin", 1000, buffer.data(), 1000), 0) << way.name;
            std::thread setter([&] {
                std::this_thread::sleep_for(300ms);
                cancel->store(true);
            });
            const auto start = Clock::now();
            const auto outcome = failure_of([&] { c.read_ahead("/slow.bin", 2000, buffer.data(), kQuarter); });
            const auto waited = Clock::now() - start;
            setter.join();
            EXPECT_EQ(outcome.message, "Storage operation cancelled") << way.name;
            EXPECT_LT(waited, 2s) << way.name;
        }
        // Closing a client whose transfer runs.
        {
            auto c = StorageClient::create(throttled_->endpoint(way.access), nullptr);
            std::vector<std::uint8_t> buffer(kQuarter);
            ASSERT_GT(c.read_ahead("/slow.bin", 0, buffer.data(), 1000), 0) << way.name;
            ASSERT_GT(c.read_ahead("/slow.bin", 1000, buffer.data(), 1000), 0) << way.name;
            const auto start = Clock::now();
            { auto gone = std::move(c); }
            EXPECT_LT(Clock::now() - start, 1s) << way.name;
        }
    }
    // The servers close their side in their own time.
    const auto deadline = Clock::now() + 5s;
    while (count_in("/proc/self/fd") > descriptors && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count_in("/proc/self/fd"), descriptors);
    EXPECT_TRUE(testing::threads_back_to(threads))
        << testing::thread_count() << " threads, " << threads << " before";
}

}  // namespace
}  // namespace velvane
