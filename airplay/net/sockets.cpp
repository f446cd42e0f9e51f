/*
 * Creates TCP or UDP sockets bound to the wildcard address and converts between address text,
 * socket address structures and raw bytes. An opened socket is only bound; listening, accepting
 * and closing it are left to the caller. The opener reads the bound address back through the byte
 * converter, which is how a system-chosen port reaches the caller. The functions share no state,
 * and ports cross this interface in host byte order.
 */
#include "airplay/net/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

extern "C" {

int sock_startup(void) { return 0; }

void sock_cleanup(void) {}

int sock_open_bound(uint16_t *port, int ipv6, int udp) {
    if (port == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // SOCK_CLOEXEC sets the flag atomically, so a concurrent fork and exec cannot inherit the
    // descriptor.
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET,
                            (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        a6->sin6_port = htons(*port);
        length = sizeof *a6;
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&address);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        a4->sin_port = htons(*port);
        length = sizeof *a4;
    }
    // IPV6_V6ONLY must precede bind; it keeps the IPv6 socket off IPv4 traffic, so an IPv4 socket
    // can hold the same port number.
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              (!ipv6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0) &&
              ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    if (ok) {
        length = sizeof address;
        ok = ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    }
    if (!ok) {
        // close() may overwrite errno, so the value from the failed step is kept for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    uint8_t bytes[16];
    uint32_t scope = 0;
    sock_address_bytes(reinterpret_cast<sockaddr *>(&address), bytes, &scope, port);
    return fd;
}

// Returns the structure length to pass on to socket calls, or -1. Port and scope stay zero from
// the memset.
int sock_parse_address(int family, const char *text, struct sockaddr_storage *out) {
    if (text == nullptr || out == nullptr) {
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        auto *a4 = reinterpret_cast<sockaddr_in *>(out);
        if (::inet_pton(AF_INET, text, &a4->sin_addr) != 1) {
            return -1;
        }
        a4->sin_family = AF_INET;
        return sizeof *a4;
    }
    if (family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(out);
        if (::inet_pton(AF_INET6, text, &a6->sin6_addr) != 1) {
            return -1;
        }
        a6->sin6_family = AF_INET6;
        return sizeof *a6;
    }
    return -1;
}

// Returns 4 or 16, or -1 for another family, in which case no output is written. `bytes` needs
// room for 16.
int sock_address_bytes(const struct sockaddr *address, uint8_t *bytes, uint32_t *scope_id,
                       uint16_t *port) {
    if (address == nullptr || bytes == nullptr) {
        return -1;
    }
    uint32_t scope = 0;
    uint16_t number = 0;
    int length = -1;
    if (address->sa_family == AF_INET) {
        const auto *a4 = reinterpret_cast<const sockaddr_in *>(address);
        std::memcpy(bytes, &a4->sin_addr, 4);
        number = ntohs(a4->sin_port);
        length = 4;
    } else if (address->sa_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(address);
        number = ntohs(a6->sin6_port);
        // An IPv4-mapped address yields its last four bytes and scope 0, so one IPv4 peer looks
        // the same on either socket family.
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            std::memcpy(bytes, a6->sin6_addr.s6_addr + 12, 4);
            length = 4;
        } else {
            std::memcpy(bytes, a6->sin6_addr.s6_addr, 16);
            scope = a6->sin6_scope_id;
            length = 16;
        }
    }
    if (length > 0) {
        if (scope_id != nullptr) {
            *scope_id = scope;
        }
        if (port != nullptr) {
            *port = number;
        }
    }
    return length;
}

}  // extern "C"
