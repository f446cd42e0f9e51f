#pragma once
/* The mirror stream receiver of one session: a TCP listener on the port that
 * SETUP announces for stream type 110, one sender connection at a time, the
 * AES-128-CTR stream cipher, and the Annex-B access units handed to
 * `on_video_unit`.
 *
 * Ownership: raop_rtp_mirror_init copies the callback table and keeps the
 * logger and timing client (not owned, they outlive the receiver);
 * raop_rtp_mirror_destroy stops and frees it (null accepted).
 * Threads: init, set_key, start, stop and destroy run on the server thread;
 * the receiver's own thread calls the slots, except `on_mirror_state(true)`,
 * which start calls. stop wakes and joins the thread before closing sockets,
 * and returns within about 2 s whatever the sender does. */
#include <stdint.h>

#include "airplay/base/callbacks.h"
#include "airplay/base/logger.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_rtp_mirror_s raop_rtp_mirror_t;

/* Null when the cipher cannot be created, remote_length is not 4 or 16, or
 * `remote` (address text) does not parse. */
raop_rtp_mirror_t *raop_rtp_mirror_init(airlog *log, const raop_callbacks *callbacks,
                                        raop_ntp_t *ntp, const char *remote, int remote_length,
                                        const unsigned char *session_key);
/* Derives the stream key and IV from "streamConnectionID". */
void raop_rtp_mirror_set_key(raop_rtp_mirror_t *mirror, uint64_t stream_connection_id);
/* Listens on *data_port (0: system-chosen, written back) and starts the
 * thread; on a socket failure nothing starts and *data_port is unchanged. A
 * running stream writes back the port it already listens on. */
void raop_rtp_mirror_start(raop_rtp_mirror_t *mirror, unsigned short *data_port,
                           uint8_t performance_dump);
void raop_rtp_mirror_stop(raop_rtp_mirror_t *mirror);
void raop_rtp_mirror_destroy(raop_rtp_mirror_t *mirror);

#ifdef __cplusplus
}
#endif
