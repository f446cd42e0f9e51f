#include "bridge/peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bridge/vl_webrtc.h"
#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

// Gathering candidates sends nothing to an Internet gateway: no SSDP
// discovery (UDP 1900 to 239.255.255.250) leaves a namespace in which a
// peer gathers, for a sending peer and a receiving one.

namespace {

using namespace velvane::testing;

constexpr const char* kGroup = "239.255.255.250";
constexpr int kPort = 1900;

// A listener on the SSDP group, joined on the namespace's interface. The
// kernel loops a member's own multicast back to it, so datagrams sent from
// this namespace arrive here as well.
int ssdp_listener(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(kPort);
    bound.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq join{};
    inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    inet_pton(AF_INET, address.c_str(), &join.imr_interface);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Datagrams that arrive within `wait`, as text.
std::vector<std::string> received(int fd, std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[2048];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

void send_probe(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    in_addr from{};
    inet_pton(AF_INET, address.c_str(), &from);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    const char probe[] = "PROBE";
    sendto(fd, probe, sizeof probe - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

struct Case {
    const char* name;
    int send_video;
    bool audio;  // a data channel in the offer as well
};

TEST(BridgeIce, NoSsdpDiscoveryLeavesWhileAPeerGathers) {
    VL_REQUIRE_ROOT();
    const Case cases[] = {
        {"sending peer", 1, false},
        {"sending peer with audio", 1, true},
        {"receive-only peer with a channel", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtcNetns net;
        const std::string address = net.pair.address(NetnsPair::B);
        run_in_b(net, [&] {
            const int fd = ssdp_listener(address);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            // The listener hears what this namespace sends to the group.
            send_probe(address);
            const auto probe = received(fd, std::chrono::milliseconds(1000));
            ASSERT_EQ(probe.size(), 1u);
            EXPECT_EQ(probe[0], "PROBE");

            RtcConfig config{};
            config.size = VL_RTC_CONFIG_SIZE;
            config.send_video = c.send_video;
            PeerDriver driver(&config);
            RtcPeer* peer = driver.peer();
            ASSERT_NE(peer, nullptr);
            if (c.audio) {
                ASSERT_EQ(vl_rtc_enable_audio(peer), 0);
            }
            ASSERT_EQ(vl_rtc_create_offer(peer), 0);
            ASSERT_TRUE(driver.wait_event([](const RtcEvent& e) {
                return e.type == VL_RTC_EVENT_GATHERING && e.value == 2;
            }));
            bool candidate = false;
            for (const auto& e : driver.events()) {
                candidate = candidate || e.type == VL_RTC_EVENT_ICE_CANDIDATE;
            }
            EXPECT_TRUE(candidate) << "the peer gathered no candidate on the interface";
            // The discovery would go out as soon as gathering starts and be
            // repeated; a few seconds cover both.
            const auto datagrams = received(fd, std::chrono::milliseconds(3000));
            for (const auto& d : datagrams) {
                ADD_FAILURE() << "sent to the SSDP group:\n" << d;
            }
            driver.destroy();
            close(fd);
        });
    }
}

}  // namespace
