#pragma once
/* The server of the AirPlay port: RTSP/1.0, HTTP/1.1 and reverse-HTTP event
 * channels on one TCP port (IPv4, and IPv6 when available), at most
 * SRV_MAX_CONNECTIONS connections, one thread.
 *
 * The server knows nothing of AirPlay. For each accepted connection it calls
 * `conn_init` and keeps the returned record; every complete request goes to
 * `conn_request`, whose reply it sends; a closed connection goes to
 * `conn_destroy`. `tick` runs once per loop pass (about once a second).
 * A reply starting "HTTP/1.1 101" turns its connection into an event channel
 * whose input is only logged. Heads that break the request bounds
 * (http_request.h) are answered 431 "Request Header Fields Too Large" and
 * closed; other parse errors close the connection.
 *
 * Connections are closed when the peer closes, on a receive error, after the
 * idle limit (60 s) without received bytes, when a request is not complete
 * in time (its head within the head deadline, 10 s, of its first byte; the
 * whole request within that deadline plus the time its body bytes received
 * so far take at SRV_MIN_BODY_RATE, so a body trickled in a byte at a time
 * is cut off about 10 s after it began while one sent at any usable rate is
 * not), when marked, when a reply asks to close (once it is sent), when a
 * reply cannot be sent within the send deadline (5 s), and when the server
 * stops. One remote host holds at most SRV_MAX_PER_HOST connections; more
 * are closed when accepted. A host is an IPv4 address (an IPv4-mapped IPv6
 * address counts as its IPv4 address) or the /64 of an IPv6 address, except
 * that a link-local IPv6 address counts whole.
 *
 * A request whose body length cannot be known (a Transfer-Encoding whose
 * last coding is not chunked, Transfer-Encoding with Content-Length, a
 * Content-Length repeated or not a number) is answered 400 "Bad Request"
 * and closed.
 *
 * Replies are sent without blocking: a connection has at most one reply in
 * flight, and the bytes received behind it are parsed only once it is out,
 * so a peer that does not read holds up only itself. A listening error of accept() that is transient is
 * retried; running out of descriptors, buffers or memory pauses accepting for 100 ms.
 *
 * Threads: srv_new/start/stop/free are called from one owner thread. Every
 * operation of `srv_ops` and every table helper below runs on the server
 * thread only. srv_stop wakes and joins the thread (within about 2 s; no
 * send ever waits) and only then are the sockets closed.
 * Nothing throws across these functions. */
#include "airplay/base/logger.h"
#include "airplay/net/http_request.h"
#include "airplay/net/http_response.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SRV_MAX_CONNECTIONS = 12,
    SRV_MAX_PER_HOST = 8,
    SRV_MAX_PER_ADDRESS = SRV_MAX_PER_HOST, /* the former name */
    /* Bytes per second a request body must keep up on average (after the
     * head deadline's slack): 8 MiB, the largest body, in about 4 minutes. */
    SRV_MIN_BODY_RATE = 32768
};

enum {
    SRV_KIND_UNKNOWN = 0,
    SRV_KIND_RAOP = 1,
    SRV_KIND_AIRPLAY = 2,
    SRV_KIND_EVENT = 3,
    SRV_KIND_HLS = 4
};

typedef struct srv_ops_s {
    void *context;
    void (*tick)(void *context);
    /* Null refuses the connection. Addresses are 4 or 16 bytes. */
    void *(*conn_init)(void *context, const uint8_t *local, int local_length,
                       const uint8_t *remote, int remote_length, uint32_t zone_id);
    /* Puts a reply into *reply (the server frees it), or leaves it null. */
    void (*conn_request)(void *conn, rtsp_msg *request, rtsp_reply **reply);
    void (*conn_destroy)(void *conn);
    /* Optional: nonzero keeps an idle connection open past the idle limit
     * (an event channel that still serves a playback). */
    int (*keep_when_idle)(void *context, void *conn);
} srv_ops;

typedef struct srv_s srv;

/* Borrows `log` (must outlive the server); copies `ops`. Null on failure. */
srv *srv_new(airlog *log, const srv_ops *ops);
/* Opens the listeners on *port (0: the system chooses; the bound port is
 * written back) and starts the thread. 1 started; 0 already running (or
 * ended and not yet stopped); -1 the IPv4 socket or the thread failed; -2 a
 * listen failed. On failure nothing is left open. */
int srv_start(srv *server, uint16_t *port);
void srv_stop(srv *server);
void srv_free(srv *server);

/* Server-thread table helpers. */
const char *srv_kind_name(int kind);
int srv_set_connection_kind(srv *server, void *conn, int kind);
int srv_count_connections(srv *server, int kind);
void *srv_find_connection(srv *server, int kind, int n);
int srv_connection_socket(srv *server, void *conn);
void srv_drop_connection_later(srv *server, void *conn);
void srv_drop_kind_later(srv *server, int kind);

#ifdef __cplusplus
}
#endif
