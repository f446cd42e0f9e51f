#pragma once
/* A receive context around one UDP socket of a session module: each datagram
 * comes with its source address and its arrival time on the real-time clock.
 *
 * Ownership: the context owns the socket; hp_session_destroy closes it and
 * frees the context (null accepted). One thread uses a context at a time. */
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "airplay/base/callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hp_session_s hp_session;

/* Null when memory runs out (the socket is then still the caller's). */
hp_session *hp_session_init(raop_ntp_t *ntp, int socket);
int hp_session_socket(hp_session *session);
/* One datagram, without waiting: the bytes received (a longer datagram is cut
 * to `size`), or -1 with errno (EAGAIN when nothing is queued). `from` and
 * `arrival_ns` may be null. */
ssize_t hp_session_recvfrom(hp_session *session, void *buffer, size_t size,
                            struct sockaddr_storage *from, socklen_t *from_length,
                            uint64_t *arrival_ns);
void hp_session_destroy(hp_session *session);

#ifdef __cplusplus
}
#endif
