// The SMB side of StorageClient against samba: the share list, the share
// chosen by "share", root or path, connections kept per share, reads,
// directory stats and IPv6.
#include "files/storage.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "files/smb_session.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/seeded_file.hpp"

namespace velvane {
namespace {

using testing::StorageAccess;
using testing::StorageServer;
using testing::StorageServers;

// The result joins code and message with ": ", so one string comparison checks both. An action
// that returns normally gives "(none)", which matches no expected message, so a missing failure
// shows up as a mismatch. Exceptions other than Error pass through to the test.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.code() + ": " + error.what();
    }
    return "(none)";
}

// Local ports of this machine's established TCP connections to `port`.
std::set<std::string> connections_to(std::uint16_t port) {
    std::set<std::string> out;
    char wanted[8];
    // The kernel tables print ports as four upper-case hex digits, so port 445 is searched for as
    // ":01BD". A 16-bit port needs five characters and the terminator, which fit in the eight
    // bytes.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table is the column header and is dropped.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 01 is an established connection. Matching the remote column keeps only the
            // client's end, since the server's end has the port in its local column. The length
            // test keeps the subtraction from wrapping on a short or empty field.
            if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted) {
                out.insert(local);
            }
        }
    }
    return out;
}

// One samba server is shared by the whole suite. Without root, SetUpTestSuite returns before
// creating it and servers_ stays null, while the tests use the pointer unchecked; the root
// requirement in SetUp comes before each body for that reason.
class StorageSmbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        testing::StorageServersOptions options;
        options.servers = {StorageServer::samba};
        servers_ = new StorageServers(options);
        // Mode 0644 on the next line lets accounts other than the one running the setup read the
        // file.
        testing::write_seeded_file(servers_->data() / "clip.bin", 1'300'000, 3);
        ::chmod((servers_->data() / "clip.bin").c_str(), 0644);
        // The bytes are kept in memory so that the read test can compare any range with substr.
        clip_ = testing::read_file(servers_->data() / "clip.bin");
        // "inner\n" here and "hidden" below are both six bytes long, the size that the share cases
        // expect for these two files.
        servers_->put_file("dir/inner.txt", "inner\n");
        testing::write_file(servers_->hidden() / "h.txt", "hidden");
        ::chmod((servers_->hidden() / "h.txt").c_str(), 0644);
    }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }
    void SetUp() override { VL_REQUIRE_ROOT(); }

    // Only share, root and host are replaced; the port and credentials stay as the server object
    // supplies them.
    static Json endpoint(const std::string& share, const std::string& root,
                         const std::string& host = "127.0.0.1") {
        Json e = servers_->endpoint(StorageAccess::smb);
        e["share"] = share;
        e["root"] = root;
        e["host"] = host;
        return e;
    }

    static StorageServers* servers_;
    static std::string clip_;
};
StorageServers* StorageSmbTest::servers_ = nullptr;
std::string StorageSmbTest::clip_;

TEST_F(StorageSmbTest, ServerTopListsDiskSharesOnly) {
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto client = StorageClient::create(endpoint("", "/", host), nullptr);
        // With neither a share nor a root naming one, "/" is the server itself and the entries are
        // shares. They are reported as directories with zero size and time, and their path is the
        // name after a slash.
        const Json shares = client.list("/");
        std::set<std::string> names;
        for (const auto& entry : shares) {
            names.insert(entry["name"].get<std::string>());
            EXPECT_EQ(entry["directory"], true);
            EXPECT_EQ(entry["size"], 0);
            EXPECT_EQ(entry["modifiedMs"], 0);
            EXPECT_EQ(entry["path"], "/" + entry["name"].get<std::string>());
        }
        // The sets must be equal, so the administrative IPC$ share must not appear, while hidden$
        // must, although its name also ends in a dollar sign.
        EXPECT_EQ(names, (std::set<std::string>{"media", "hidden$"}));
    }
    Json wrong = endpoint("", "/");
    // The prefix makes the password differ from the real one whatever that is. Creating the client
    // lies outside failure_of, so the failure has to come from list.
    wrong["password"] = "not-" + servers_->password();
    auto client = StorageClient::create(wrong, nullptr);
    EXPECT_EQ(failure_of([&] { client.list("/"); }),
              "STORAGE_FAILED: SMB connection or authentication failed");
}

TEST_F(StorageSmbTest, ShareFromShareRootOrPath) {
    struct Case {
        const char* share;
        const char* root;
        const char* path;
        std::uint64_t size;
    };
    // The share is the "share" value if given, else the first component of root, else that of the
    // path. With root "/media", "/clip.bin" is clip.bin in media; with share "media" and root
    // "/dir", "/inner.txt" is dir/inner.txt in media.
    const std::vector<Case> cases = {
        {"media", "/", "/clip.bin", 1'300'000},
        {"", "/", "/media/clip.bin", 1'300'000},
        {"", "/media", "/clip.bin", 1'300'000},
        {"media", "/dir", "/inner.txt", 6},
        {"", "/hidden$", "/h.txt", 6},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.share) + " " + test.root + " " + test.path);
        auto client = StorageClient::create(endpoint(test.share, test.root), nullptr);
        const Json entry = client.stat(test.path);
        EXPECT_EQ(entry["size"], test.size);
        // The entry carries the path as the caller gave it, without the share or root that was put
        // in front to find the file.
        EXPECT_EQ(entry["path"], test.path);
        EXPECT_EQ(entry["directory"], false);
    }
    // A named share lists its own top, not the share list.
    auto client = StorageClient::create(endpoint("media", "/"), nullptr);
    std::set<std::string> names;
    for (const auto& entry : client.list("/")) names.insert(entry["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"clip.bin", "dir"}));
    // A missing share is a failed connection; a missing path in a share is not.
    auto missing = StorageClient::create(endpoint("", "/"), nullptr);
    // The same client serves all three failures, so a refused connection must not keep it from
    // reaching media in the next call.
    EXPECT_EQ(failure_of([&] { missing.stat("/nosuchshare/x"); }),
              "STORAGE_FAILED: SMB connection or authentication failed");
    EXPECT_EQ(failure_of([&] { missing.stat("/media/nosuchfile"); }),
              "STORAGE_FAILED: SMB path not found or inaccessible");
    EXPECT_EQ(failure_of([&] { missing.list("/media/nosuchdir"); }),
              "STORAGE_FAILED: SMB directory unavailable");
}

TEST_F(StorageSmbTest, SwitchingSharesReconnectsStayingReuses) {
    const auto port = servers_->port(StorageServer::samba);
    // Connections already open to the port are counted first, so the check below asks for exactly
    // one more rather than for one in total.
    const auto before = connections_to(port);
    auto client = StorageClient::create(endpoint("", "/"), nullptr);
    client.stat("/media/clip.bin");
    const auto first = connections_to(port);
    ASSERT_EQ(first.size(), before.size() + 1);
    client.stat("/media/dir");
    // Equal sets mean the same local port, hence the same connection, not merely the same number
    // of them.
    EXPECT_EQ(connections_to(port), first);
    client.stat("/hidden$/h.txt");
    // The old connection may stay established for a moment, so the count is polled until it is
    // back to one above the baseline.
    ASSERT_TRUE(testing::wait_until([&] { return connections_to(port).size() == first.size(); },
                                    std::chrono::seconds(3)));
    const auto second = connections_to(port);
    // The count is unchanged, so only a different local port proves that the connection was
    // replaced.
    EXPECT_NE(second, first);
    client.stat("/hidden$/h.txt");
    EXPECT_EQ(connections_to(port), second);
}

TEST_F(StorageSmbTest, ReadsAndDirectoryStat) {
    for (const std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto client = StorageClient::create(endpoint("media", "/", host), nullptr);
        std::vector<std::uint8_t> buffer(262144);
        for (const auto& [offset, length] :
             {std::pair<std::uint64_t, std::uint64_t>{1'000'000, 65536}, {0, 262144}, {1'299'990, 100}}) {
            const auto n = client.read("/clip.bin", offset, buffer.data(), length);
            // A read across the end is cut short: at offset 1,299,990 a request for 100 bytes
            // returns the 10 that are left.
            const auto expected = std::min<std::uint64_t>(length, 1'300'000 - offset);
            ASSERT_EQ(std::uint64_t(n), expected);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), expected),
                      clip_.substr(offset, expected));
        }
        // Reading exactly at the end gives 0 bytes and is not a failure.
        EXPECT_EQ(client.read("/clip.bin", 1'300'000, buffer.data(), 10), 0);
        std::string copy;
        EXPECT_EQ(client.read_sequential("/clip.bin", 5, 1'300'000 - 5,
                                         [&](const std::uint8_t* b, std::size_t s) {
                                             copy.append(reinterpret_cast<const char*>(b), s);
                                         }),
                  1'300'000u - 5);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings of about 1.3
        // MB.
        EXPECT_TRUE(copy == clip_.substr(5));
        const Json dir = client.stat("/dir");
        struct stat st{};
        ASSERT_EQ(::stat((servers_->data() / "dir").c_str(), &st), 0);
        EXPECT_EQ(dir["directory"], true);
        // The time is in milliseconds but compared at whole seconds, so a fraction in the reported
        // value would fail here.
        EXPECT_EQ(dir["modifiedMs"], std::uint64_t(st.st_mtime) * 1000);
        EXPECT_EQ(dir["path"], "/dir");
        EXPECT_EQ(failure_of([&] { client.read("/dir/none", 0, buffer.data(), 1); }),
                  "STORAGE_FAILED: SMB file unavailable");
    }
}

TEST(SmbSessionServerName, Ipv6LiteralsBecomeTheLiteralName) {
    // An IPv6 address loses its brackets, has "::" written out to eight groups and gets dashes for
    // colons. "fd00:12::ab:1" names four groups, so four zeros are filled in. IPv4 addresses and
    // host names stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"::1", "0-0-0-0-0-0-0-1.ipv6-literal.net"},
        {"[::1]", "0-0-0-0-0-0-0-1.ipv6-literal.net"},
        {"fd00:12::ab:1", "fd00-12-0-0-0-0-ab-1.ipv6-literal.net"},
        {"127.0.0.1", "127.0.0.1"},
        {"nas.local", "nas.local"},
    };
    for (const auto& [host, name] : cases) EXPECT_EQ(SmbSession::server_name(host), name) << host;
}

}  // namespace
}  // namespace velvane
