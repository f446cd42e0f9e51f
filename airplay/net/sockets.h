#pragma once
/* Socket helpers of the AirPlay library (Linux sockets). Every socket made
 * here is close-on-exec; sends elsewhere in the library use MSG_NOSIGNAL.
 * No function keeps state; all are safe from any thread. */
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kept for the library's calling order; nothing to start on Linux. 0. */
int sock_startup(void);
void sock_cleanup(void);

/* A TCP or UDP socket of the family, SO_REUSEADDR on (IPv6: IPV6_V6ONLY on,
 * so it never collides with an IPv4 socket on the same port), bound to the
 * wildcard address and *port (0: the system chooses); the bound port is
 * written back. -1 on failure with errno kept for the caller. */
int sock_open_bound(uint16_t *port, int ipv6, int udp);

/* Numeric IPv4 or IPv6 text into `out`: the socket address length, or -1. */
int sock_parse_address(int family, const char *text, struct sockaddr_storage *out);

/* The address bytes (4 or 16; an IPv4-mapped IPv6 address gives its 4 IPv4
 * bytes and scope 0), scope id and port of a socket address. Returns the byte
 * count, or -1 for another family. `bytes` holds at least 16. */
int sock_address_bytes(const struct sockaddr *address, uint8_t *bytes, uint32_t *scope_id,
                       uint16_t *port);

#ifdef __cplusplus
}
#endif
