/*
 * Checks that a connect call given no timeout of its own ends with TIMEOUT after about five
 * seconds when the other end takes the TCP connection but never says anything.
 */
#include "transport/control_transport.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/transport/transport_sides.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::Side;

TEST(TransportServiceSlow, DefaultConnectTimeoutIsFiveSeconds) {
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose. Nobody calls accept, yet the backlog completes the handshake,
    // so the client connects and then hears nothing.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(silent, 4);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    Side src("src", "src-device");
    const auto before = std::chrono::steady_clock::now();
    src.call(
        "connect",
        Json{{"host", "127.0.0.1"}, {"port", ntohs(address.sin_port)}, {"peerId", "dst-device"}});
    EXPECT_EQ(src.next_reason(20s), "TIMEOUT");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 15s);
    ::close(silent);
}

}  // namespace
}  // namespace velvane
