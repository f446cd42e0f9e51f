#pragma once
/* A session's RTP audio receiver: encrypted audio packets on a UDP data port,
 * sync and retransmitted packets on a UDP control port, put in order through
 * the packet ring (raop_buffer.h), given a presentation time on the local
 * clock from the last sync packet and handed to `on_audio_packet` in sequence
 * order. Requests of the RTSP handlers (volume, flush, metadata, cover art,
 * progress, remote ids) are queued and delivered by the same thread.
 *
 * Peers: data, sync and retransmitted packets are taken only from the IP
 * address given at init (the session's RTSP peer); the control address that
 * resend requests go to is the source of the first such control packet.
 *
 * Ownership: raop_rtp_init gives a stopped receiver released with
 * raop_rtp_destroy (null accepted). The logger and the timing client are the
 * caller's and must outlive it; the callback table is copied.
 *
 * Threads: init, start, stop, destroy and the queue functions are called from
 * the server thread; the receiver runs one audio thread while started, which
 * calls every slot, never with the receiver's lock held. Nothing throws
 * across these functions. */
#include <stdint.h>

#include "airplay/base/callbacks.h"
#include "airplay/base/logger.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_rtp_s raop_rtp_t;

/* `remote` is numeric text of the family given by `remote_addr_len` (4 or
 * 16); `key` and `iv` are the session's 16 bytes each. Null when the ring
 * cannot be made or the address is refused. */
raop_rtp_t *raop_rtp_init(airlog *log, const raop_callbacks *callbacks, raop_ntp_t *ntp,
                          const char *remote, int remote_addr_len, const uint8_t *key,
                          const uint8_t *iv);
/* Opens the control and data sockets on *control_lport and *data_lport (0:
 * the system chooses; both written back) and starts the thread; only a
 * stopped receiver starts, and a running one writes back the ports it
 * already has (a repeated SETUP keeps its stream). `control_rport` 0 means the sender has no control
 * port: gaps are skipped at once and nothing is requested. */
void raop_rtp_start(raop_rtp_t *rtp, uint16_t control_rport, uint16_t *control_lport,
                    uint16_t *data_lport, uint8_t ct, int sample_rate);
void raop_rtp_stop(raop_rtp_t *rtp);
void raop_rtp_destroy(raop_rtp_t *rtp);
int raop_rtp_running(raop_rtp_t *rtp);

/* dB: above 0 stored as 0, below -144 as -144; a value that is not finite is
 * ignored. */
void raop_rtp_queue_volume(raop_rtp_t *rtp, float volume_db);
void raop_rtp_queue_metadata(raop_rtp_t *rtp, const void *data, int length);
void raop_rtp_queue_cover_art(raop_rtp_t *rtp, const void *data, int length);
void raop_rtp_queue_remote_ids(raop_rtp_t *rtp, const char *dacp_id, const char *active_remote);
void raop_rtp_queue_progress(raop_rtp_t *rtp, uint32_t start, uint32_t current, uint32_t end);
void raop_rtp_request_flush(raop_rtp_t *rtp, int next_seq);

#ifdef __cplusplus
}
#endif
