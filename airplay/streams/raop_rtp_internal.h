#pragma once
/* The audio receiver's packet steps, callable without its thread, for the
 * library's tests and fuzzers. The same single-thread rule as the thread's
 * own state applies: never call these while the receiver runs. */
#include <sys/socket.h>

#include "airplay/streams/raop_buffer.h"
#include "airplay/streams/raop_rtp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares a receiver that is not started as `start` would (type, rate,
 * sender control port), without sockets. */
void raop_rtp_prepare(raop_rtp_t *rtp, uint16_t control_rport, uint8_t ct, int sample_rate);
/* One datagram from `from` on the control or the data socket. */
void raop_rtp_process_control(raop_rtp_t *rtp, const uint8_t *packet, int length,
                              const struct sockaddr_storage *from, socklen_t from_length);
void raop_rtp_process_data(raop_rtp_t *rtp, const uint8_t *packet, int length,
                           const struct sockaddr_storage *from);
/* Delivers every ready payload, then asks for resends when the sender has a
 * control port. */
void raop_rtp_deliver(raop_rtp_t *rtp);
/* The 8-byte resend request for (seqnum, count) to the control address. */
void raop_rtp_resend_request(void *rtp, uint16_t seqnum, uint16_t count);
raop_buffer_t *raop_rtp_buffer(raop_rtp_t *rtp);
/* The stored volume (dB) and whether a change is queued. */
float raop_rtp_queued_volume(raop_rtp_t *rtp, int *changed);

#ifdef __cplusplus
}
#endif
