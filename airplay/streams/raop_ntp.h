#pragma once
/* A session's timing client: asks the sender for its clock over UDP, NTP
 * style, keeps the last eight samples and filters them into an offset. It also
 * owns the conversions that the audio and mirror receivers apply to the
 * sender's timestamps.
 *
 * Times: local times come from the real-time clock as nanoseconds since 1970;
 * NTP timestamps are 32.32 fixed point, seconds since 1900 in the upper half.
 *
 * Ownership: raop_ntp_init gives a stopped client that the caller releases
 * with raop_ntp_destroy (null accepted); the logger and the callback table
 * stay the caller's and must outlive the client.
 *
 * Threads: start, stop and destroy are called from one owner thread (the
 * server thread). The client runs one thread of its own while started.
 * raop_ntp_set_fixed_offset, raop_ntp_timestamp_to_nano, the video offset
 * accessors and raop_ntp_remote_to_local may be called from any thread (the
 * timing, audio and mirror threads call them concurrently). Nothing throws
 * across these functions.
 *
 * Peers: replies are taken only from the remote address given at init (its
 * IP address; any source port); datagrams from any other host are ignored. */
#include <stdbool.h>
#include <stdint.h>

#include "airplay/base/callbacks.h"
#include "airplay/base/logger.h"

#ifdef __cplusplus
extern "C" {
#endif

/* `remote` is numeric text of `remote_addr_len` bytes' family: 4 IPv4, 16
 * IPv6; anything else, or text that does not parse, gives null.
 * `timing_protocol` 0 means the sender asked for "NTP" (its timestamps count
 * from 1900). `callbacks` may be null. */
raop_ntp_t *raop_ntp_init(airlog *log, const raop_callbacks *callbacks, const char *remote,
                          int remote_addr_len, uint16_t timing_rport, int timing_protocol);
/* Opens the UDP socket on *timing_lport (0: the system chooses; the bound
 * port is written back) and starts the thread. Only a stopped, never-started
 * client starts; on a socket failure it stays stopped, *timing_lport is left
 * unchanged and the failure is logged. */
void raop_ntp_start(raop_ntp_t *ntp, uint16_t *timing_lport);
/* Wakes and joins the thread, then closes the socket. Repeatable. */
void raop_ntp_stop(raop_ntp_t *ntp);
void raop_ntp_destroy(raop_ntp_t *ntp);

/* Maps a sender timestamp (NTP 32.32; with `from_1970` set, counting from
 * 1970) onto the local clock: the first caller of the session fixes the
 * offset local - remote, every caller gets timestamp + that offset. */
uint64_t raop_ntp_set_fixed_offset(raop_ntp_t *ntp, uint64_t remote_timestamp, bool from_1970);
/* NTP 32.32 to nanoseconds: with timing protocol 0 since 1970 (a time before
 * 1970 gives 0), otherwise counted from the timestamp's own zero. */
uint64_t raop_ntp_timestamp_to_nano(raop_ntp_t *ntp, uint64_t ntp_timestamp);
/* The real-time clock in nanoseconds since 1970. */
uint64_t raop_ntp_now_ns(void);
/* Always 0: the filtered offset is computed but not applied to media times. */
uint64_t raop_ntp_remote_to_local(raop_ntp_t *ntp, uint64_t time);

/* Local time minus the first mirror frame's timestamp (ns); 0 until set. */
void raop_ntp_set_video_offset(raop_ntp_t *ntp, int64_t offset_ns);
int64_t raop_ntp_video_offset(raop_ntp_t *ntp);

#ifdef __cplusplus
}
#endif
