#include "transport/control_transport.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/system/system_error.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"
#include "tests/transport/transport_sides.hpp"

namespace velvane {
namespace {

using testing::Side;

// Holds a TCP port on every IPv4 address, listening, without SO_REUSEADDR.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 1) == 0;
    }
    ~PortBlocker() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(TransportListenNetns, PortWalk) {
    VL_REQUIRE_ROOT();
    const int status = testing::run_in_new_netns([] {
        {
            PortBlocker first(49628);
            ASSERT_TRUE(first.ok());
            Side dst("dst", "dst-device");
            EXPECT_EQ(dst.call("listen")["port"], 49629);
            // A second listen keeps the port.
            EXPECT_EQ(dst.call("listen")["port"], 49629);
            // After "stop" the acceptor is closed; listening again binds anew.
            dst.call("stop");
            EXPECT_EQ(dst.call("listen")["port"], 49629);
        }
        {
            std::vector<std::unique_ptr<PortBlocker>> all;
            for (int port = 49628; port <= 49638; ++port) {
                all.push_back(std::make_unique<PortBlocker>(static_cast<std::uint16_t>(port)));
                ASSERT_TRUE(all.back()->ok());
            }
            Side dst("dst", "dst-device");
            EXPECT_THROW(dst.call("listen"), boost::system::system_error);
            EXPECT_EQ(dst.call("listen", Json{{"port", 0}})["port"] > 0, true);

            Side explicit_port("dst", "dst-explicit");
            EXPECT_THROW(explicit_port.call("listen", Json{{"port", 49630}}),
                         boost::system::system_error);

            // A sender on the files channel has no upper bound at 49638.
            Side files("src", "files-device", "files");
            EXPECT_EQ(files.call("listen")["port"], 49639);
        }
        {
            // A quick restart reuses the port even with connections in TIME_WAIT.
            auto dst = std::make_unique<Side>("dst", "dst-device");
            ASSERT_EQ(dst->call("listen")["port"], 49628);
            Side src("src", "src-device");
            src.call("connect",
                     Json{{"host", "127.0.0.1"}, {"port", 49628}, {"peerId", "dst-device"}});
            ASSERT_TRUE(dst->next("transport.pairing"));
            dst->call("disconnect");
            dst->restart();
            EXPECT_EQ(dst->call("listen")["port"], 49628);
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velvane
