/*
 * Tests how the media HTTPS server treats its connections: malformed requests, clients that stall,
 * the limit on live connections, revocation in the middle of a body, shutdown, a throwing handler
 * and a lack of descriptors. The clients are a Python TLS script, curl and bare TCP sockets that
 * occupy a connection without starting a handshake. The server accepts and closes on its own
 * threads, so tests poll its connection counter until it reaches the expected number before they
 * take the next step.
 */
#include "media/https_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "media/remote_media_reader.hpp"
#include "tests/media/media_server_fixture.hpp"

namespace velvane {
namespace {

using namespace velvane::testing;
using namespace std::chrono_literals;

// Brings the step deadline down to 1.5 seconds, so tests with a client that stalls finish quickly;
// the other timings keep their defaults.
HttpsServer::Timings short_deadline() {
    HttpsServer::Timings timings;
    timings.step_deadline = std::chrono::milliseconds(1500);
    return timings;
}

// Runs one named behaviour of the script and returns its output. The exit status is not looked at,
// so callers judge by the RECEIVED and RESPONSES figures in the text.
std::string tls_client(const std::string& name, std::uint16_t port, const std::string& target) {
    const auto result = run_command({debian_python3(),
                                     std::string(std::getenv("VL_SOURCE_DIR")) +
                                         "/tests/peers/media_tls_client.py",
                                     name, std::to_string(port), target});
    return result.output;
}

// A plain TCP connection that never starts TLS.
int raw_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds as soon as the kernel has queued the connection, even if the server has not
    // accepted it. Callers must therefore wait on the counter, and they own the returned
    // descriptor; -1 means failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds a later recv to ten seconds; it then returns -1, which stays distinct from the 0 of
    // an orderly close.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Returns curl's exit status, not the HTTP status. Without -f an HTTP error answer still gives 0,
// so a non-zero value means the transfer itself failed. -k leaves the certificate out of the
// question.
int curl_status(const std::string& url) {
    return run_command({"curl", "-sk", "--max-time", "30", "-o", "/dev/null", url}).status;
}

TEST(MediaServerConn, MalformedAndExtraRequestsGetNoAnswer) {
    ServedMedia served(short_deadline());
    const auto path = served.add(random_bytes(1000));
    EXPECT_NE(tls_client("big-header", served.port, path).find("RECEIVED 0 RESPONSES 0"),
              std::string::npos);
    EXPECT_NE(tls_client("post-body", served.port, path).find("RECEIVED 0 RESPONSES 0"),
              std::string::npos);
    // Of two requests on one connection only the first may be answered.
    EXPECT_NE(tls_client("two-requests", served.port, path).find("RESPONSES 1"),
              std::string::npos);
}

TEST(MediaServerConn, ReaderThatStopsIsCut) {
    ServedMedia served(short_deadline());
    // Far more than socket buffers normally hold, so the server's writes block once the client
    // stops reading, and the step deadline has to end the connection.
    const std::size_t size = std::size_t{64} << 20;
    const auto path = served.add(random_bytes(size));
    const std::string output = tls_client("stop-reading", served.port, path);
    const auto at = output.find("RECEIVED ");
    ASSERT_NE(at, std::string::npos) << output;
    // The number begins nine characters on, after "RECEIVED ". Less than the full size proves that
    // the body was cut.
    EXPECT_LT(std::stoull(output.substr(at + 9)), size);
    // The connection must also give its place back, not merely stop sending.
    EXPECT_TRUE(wait_until([&] { return served.server->connection_counter()->load() == 0; }));
}

TEST(MediaServerConn, SixteenLiveThenSeventeenthClosed) {
    // Default timings on purpose: with the short deadline the idle connections could be cut while
    // they are still being counted.
    ServedMedia served;
    const auto url = served.url(served.add("abc"));
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(raw_connect(served.port));
        ASSERT_GE(held.back(), 0);
    }
    // All sixteen must be counted before the next one connects, or the extra one might still find
    // a free place.
    ASSERT_TRUE(wait_until([&] { return served.server->connection_counter()->load() == 16; }));
    const int extra = raw_connect(served.port);
    ASSERT_GE(extra, 0);
    char byte = 0;
    EXPECT_EQ(::recv(extra, &byte, 1, 0), 0);  // closed before any handshake
    ::close(extra);
    ::close(held.back());
    held.pop_back();
    // The server notices the closed socket a little later; curl may connect only once the place is
    // really free.
    ASSERT_TRUE(wait_until([&] { return served.server->connection_counter()->load() == 15; }));
    EXPECT_EQ(curl_status(url), 0);
    for (const int fd : held) ::close(fd);
}

TEST(MediaServerConn, RevokeMidBodyGivesShortBody) {
    ServedMedia served;
    const std::size_t size = std::size_t{32} << 20;
    const auto path = served.add(random_bytes(size));
    TempDir out;
    const auto body = out / "body";
    // At about 2 MB per second, 32 MiB takes roughly sixteen seconds, which leaves time to revoke
    // while the body is still being sent.
    Process curl(ProcessOptions{{"curl", "-sk", "--limit-rate", "2M", "-o", body.string(),
                                 served.url(path)},
                                {},
                                {},
                                "curl"});
    // Bytes on disk prove that the response has begun, so the revocation strikes the body and not
    // the request.
    ASSERT_TRUE(wait_until([&] {
        return std::filesystem::exists(body) && std::filesystem::file_size(body) > 0;
    }, 30s));
    served.store->revoke_session("session");
    const auto status = curl.wait_for_exit(60s);
    ASSERT_TRUE(status.has_value());
    // The connection ends before the announced length is reached, which curl reports as a failed
    // transfer.
    EXPECT_NE(*status, 0);
    EXPECT_LT(std::filesystem::file_size(body), size);
}

TEST(MediaServerConn, DestroyWithLiveConnectionsReturns) {
    auto served = std::make_unique<ServedMedia>();
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(raw_connect(served->port));
    ASSERT_TRUE(wait_until([&] { return served->server->connection_counter()->load() == 4; }));
    // Keeps its own handle on the counter, so the value can still be read after the server is
    // gone.
    const auto counter = served->server->connection_counter();
    // Must return although four clients never began a handshake, and must leave no connection
    // counted.
    served->server.reset();
    EXPECT_EQ(counter->load(), 0u);
    for (const int fd : held) {
        char byte = 0;
        // An orderly close gives 0 and a reset gives -1; only received data would be wrong.
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
}

TEST(MediaServerConn, ThrowingHandlerDropsOnlyItsConnection) {
    std::string poisoned;
    HttpsServer::Timings timings;
    // Captures `poisoned` by reference because the path is known only after the server exists. It
    // is assigned before the first request, so the hook never reads it during the change.
    timings.before_respond = [&](const std::string& target) {
        if (target == poisoned) throw std::runtime_error("handler failure");
    };
    ServedMedia served(timings);
    poisoned = served.add("bad");
    const auto good = served.add("good");
    EXPECT_NE(curl_status(served.url(poisoned)), 0);
    EXPECT_EQ(curl_status(served.url(good)), 0);
    // Repeated to show that the first failure left no lasting damage, neither for the bad target
    // nor for the good one.
    EXPECT_NE(curl_status(served.url(poisoned)), 0);
    EXPECT_EQ(curl_status(served.url(good)), 0);
}

// In a child with few descriptors, accept runs into EMFILE; once descriptors
// are free again the server serves. The child is a fresh run of this binary
// (gtest's threadsafe death-test style): a plain fork of this process, whose
// server threads may hold the allocator's or OpenSSL's locks at that moment,
// can leave the child waiting on a lock no thread of it will release.
TEST(MediaServerConn, AcceptSurvivesDescriptorExhaustion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ServedMedia served;
    // The fixed seed matters: the fresh run executes this test again from its start and builds the
    // same bytes for itself.
    const std::string bytes = random_bytes(300000, 5);
    const auto url = served.url(served.add(bytes));
    // The child fills its table of 256 descriptors and frees exactly one, which its client socket
    // takes, so accept finds none. After 300 ms it releases them and reads an item from its own
    // server. Exit codes name the step that failed: 9 open, 10 setrlimit, 11 connect, 12 a read
    // that ended early, 13 wrong bytes, 14 an exception, 15 no spare descriptor.
    EXPECT_EXIT(
        {
            ::alarm(120);  // a hang ends as a failure with a signal, not a ctest timeout
            ServedMedia mine;
            const std::string path = mine.add(bytes);
            const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (base < 0) std::_Exit(9);
            std::vector<int> spare;
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 256;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(10);
            for (int fd; (fd = ::dup(base)) >= 0;) spare.push_back(fd);
            if (spare.empty()) std::_Exit(15);
            ::close(spare.back());
            spare.pop_back();
            const int client = raw_connect(mine.port);  // queued; accept now fails with EMFILE
            if (client < 0) std::_Exit(11);
            std::this_thread::sleep_for(300ms);
            for (const int fd : spare) ::close(fd);
            ::close(client);
            try {
                MediaRequest request;
                request.url = mine.url(path);
                request.remoteHost = "127.0.0.1";
                request.fingerprint = mine.fingerprint;
                RemoteMediaReader reader(request, std::make_shared<std::atomic<bool>>(false));
                std::vector<std::uint8_t> buffer(bytes.size());
                std::size_t got = 0;
                // One read delivers at most 262144 bytes, so 300000 need at least two, the second
                // starting where the first stopped.
                while (got < bytes.size()) {
                    const auto n = reader.read(buffer.data() + got, bytes.size() - got);
                    if (n <= 0) std::_Exit(12);
                    got += static_cast<std::size_t>(n);
                }
                std::_Exit(std::string(buffer.begin(), buffer.end()) == bytes ? 0 : 13);
            } catch (...) {
                std::_Exit(14);
            }
        },
        ::testing::ExitedWithCode(0), "");
    // The lowered limit applied to the child process alone, so the parent's server must still
    // answer.
    EXPECT_EQ(curl_status(url), 0);
}

}  // namespace
}  // namespace velvane
