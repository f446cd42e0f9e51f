#pragma once
/* The audio receiver's packet ring: 256 entries indexed by sequence number
 * modulo 256, each payload decrypted (AES-128-CBC from the session IV for
 * every packet; a tail shorter than a block stays as sent) when it is put.
 *
 * Gaps: a missing packet holds delivery at most `gap bound` (200 ms) after
 * the gap was first seen, or until 256 packets are queued, then the gap is
 * skipped; with the no-wait flag it is skipped at once. A gap's resend request
 * goes out when the gap is seen and is repeated at most every 20 ms.
 *
 * Restarts: a packet 256 or more ahead of the next one wanted, the second of
 * two consecutive numbers more than 256 behind it, or a late packet after 256
 * in a row were dropped as late, means the sender's numbering started over:
 * the ring is emptied and goes on from that packet.
 *
 * Ownership: raop_buffer_create gives a ring freed with raop_buffer_free
 * (null accepted); raop_buffer_take hands out a payload the caller frees with
 * free(). Threads: one thread uses a ring at a time (the audio thread). */
#include <stdint.h>

#include "airplay/base/logger.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_buffer_s raop_buffer_t;
typedef void (*raop_resend_cb_t)(void *opaque, uint16_t seqnum, uint16_t count);

/* The 4-byte payload of an empty packet; never delivered. */
extern const uint8_t RAOP_EMPTY_PACKET_MARKER[4];

raop_buffer_t *raop_buffer_create(airlog *log, const uint8_t key[16], const uint8_t iv[16]);
void raop_buffer_free(raop_buffer_t *buffer);
/* An RTP packet of `length` bytes (12-byte header): 1 stored, 0 dropped
 * (12 bytes, late, duplicate, out of memory), -1 refused (outside 12..32768). */
int raop_buffer_put(raop_buffer_t *buffer, const uint8_t *packet, int length, int use_seqnum);
/* The next payload in order, or null when none is ready. */
uint8_t *raop_buffer_take(raop_buffer_t *buffer, int *length, uint32_t *rtp_timestamp,
                          uint16_t *seqnum, int no_wait);
void raop_buffer_handle_resends(raop_buffer_t *buffer, raop_resend_cb_t request, void *opaque);
/* Frees every entry; next_seqnum below 65536 restarts the ring there, 65536
 * and above leaves it empty. */
void raop_buffer_clear(raop_buffer_t *buffer, int next_seqnum);

/* The next sequence number to deliver (first). */
uint16_t raop_buffer_next_seqnum(raop_buffer_t *buffer);

/* Seams for tests: the gap bound (ns) and the monotonic clock (ns). */
void raop_buffer_set_gap_bound(raop_buffer_t *buffer, uint64_t nanoseconds);
void raop_buffer_set_clock(raop_buffer_t *buffer, uint64_t (*clock)(void *), void *context);

#ifdef __cplusplus
}
#endif
