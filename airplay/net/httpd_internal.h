#pragma once
/* Internal seams of the server, for the library's tests. Each may be called
 * from any thread, also while the server runs. */
#include "airplay/net/httpd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds without received bytes before a connection is closed (60). */
void srv_set_idle_limit(srv *server, int seconds);
/* Milliseconds a reply may take to be sent before the connection is dropped (5000). */
void srv_set_send_deadline(srv *server, int milliseconds);
/* Milliseconds a request head may take from its first byte (10000); the
 * whole request gets the same plus its body's allowance. */
void srv_set_head_deadline(srv *server, int milliseconds);
/* Connections one remote host may hold (SRV_MAX_PER_HOST). */
void srv_set_address_limit(srv *server, int connections);
/* The next srv_start fails as if its thread could not be created. */
void srv_fail_next_thread_start(srv *server);
/* The next `count` accepts fail with these errno values instead of accepting. */
void srv_inject_accept_errors(srv *server, const int *errors, int count);

#ifdef __cplusplus
}
#endif
