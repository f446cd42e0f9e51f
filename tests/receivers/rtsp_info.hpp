#pragma once
// GET /info as a sender asks it (RTSP/1.0 on the server's one port): the
// whole reply, head and body, read up to its Content-Length. Empty when the
// port does not answer within five seconds. Without CSeq it is the beacon
// form, whose URL names the TXT records wanted ("/info?txtAirPlay").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace velvane::testing {

inline std::string rtsp_get_info(std::uint16_t port, const std::string& path = "/info",
                                 bool cseq = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + path + " RTSP/1.0\r\n" + (cseq ? "CSeq: 1\r\n" : "") + "\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            while (reply.size() <= 65536) {
                const auto head_end = reply.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    std::size_t length = 0;
                    const auto at = reply.find("Content-Length: ");
                    if (at != std::string::npos && at < head_end) {
                        length = std::strtoul(reply.c_str() + at + 16, nullptr, 10);
                    }
                    if (reply.size() >= head_end + 4 + length) break;
                }
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace velvane::testing
