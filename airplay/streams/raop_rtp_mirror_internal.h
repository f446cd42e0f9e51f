#pragma once
/* The mirror receiver's inner steps, callable without sockets or its thread,
 * for the library's tests, fuzzers and benchmarks: the stream cipher, the
 * 128-byte packet header, the codec-packet parsers, the NAL-unit walk and the
 * receive loop's per-packet state.
 *
 * Threads: a mirror_cipher or a mirror_stream is used by one thread at a
 * time. mirror_stream_* calls the receiver's slots on the calling thread and
 * reads the receiver's immutable parts (logger, table, timing client) and its
 * cipher; never drive a stream of a receiver whose own thread runs. Nothing
 * throws across these functions. */
#include <stddef.h>
#include <stdint.h>

#include "airplay/base/logger.h"
#include "airplay/streams/raop_rtp_mirror.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MIRROR_HEADER_SIZE = 128,
    MIRROR_PARAMETER_SETS_MAX = 1024,     /* the pending parameter-set buffer */
    MIRROR_PAYLOAD_MAX = 8 * 1024 * 1024, /* larger sizes end the thread */
    MIRROR_INFO_TRAILER = 25000           /* type 5: trailer of longer payloads */
};

/* The stream cipher: AES-128-CTR keyed from the session key and a stream
 * connection id. Every payload decrypted since the last mirror_cipher_keys
 * continues one keystream, so payloads of any length decrypt as their
 * concatenation would. */
typedef struct mirror_cipher_s mirror_cipher;

/* Null when memory runs out or `session_key` is null; no keys until
 * mirror_cipher_keys. */
mirror_cipher *mirror_cipher_new(airlog *log, const unsigned char session_key[16]);
/* key = SHA-512("AirPlayStreamKey" <id in decimal> <session key>)[0..16],
 * IV = SHA-512("AirPlayStreamIV" <id in decimal> <session key>)[0..16];
 * a new keystream starts. 0, or -1 (then no keys are set). */
int mirror_cipher_keys(mirror_cipher *cipher, uint64_t stream_connection_id);
/* n bytes from `in` to `out` (may be the same buffer). -1 without keys or
 * on a crypto failure. */
int mirror_cipher_decrypt(mirror_cipher *cipher, const uint8_t *in, uint8_t *out, size_t n);
void mirror_cipher_free(mirror_cipher *cipher);

/* The fields of a 128-byte packet header (little-endian on the wire). */
typedef struct {
    int32_t payload_size;   /* bytes 0-3, signed */
    uint8_t type;           /* byte 4: 0 video, 1 codec, 2 old once-per-second, 5 info */
    uint8_t flags;          /* byte 6 with bit 3 (0x08) cleared */
    uint64_t timestamp;     /* bytes 8-15, NTP 32.32 counted from 1970 */
    /* bytes 40-63 in order: source width, source height, x offset, y
     * offset, width, height, each through mirror_size_from_float */
    uint16_t sizes[6];
    float floats[6];        /* the same six as sent */
    float compared[2];      /* bytes 16-23, a copy of width and height */
} mirror_header;

void mirror_header_parse(const uint8_t bytes[MIRROR_HEADER_SIZE], mirror_header *out);
/* A header float as a 16-bit size: truncated towards zero; a value that is
 * not finite or lies outside 0..65535 gives 0. */
uint16_t mirror_size_from_float(float value);

/* The SPS and PPS of an avcC codec payload as 00 00 00 01 SPS 00 00 00 01 PPS
 * into `out`: their length, or 0 when they do not fit in the payload or
 * exceed the buffer (logged; nothing is kept). */
int mirror_h264_parameter_sets(airlog *log, const uint8_t *payload, size_t n,
                               uint8_t out[MIRROR_PARAMETER_SETS_MAX]);
/* 1 when the codec payload is of the "hvc1" kind (bytes 4-7). */
int mirror_is_h265_payload(const uint8_t *payload, size_t n);
/* The VPS, SPS and PPS arrays of an "hvc1" codec payload (from offset 117),
 * each behind 00 00 00 01, into `out`: their length, or -1 when the payload
 * is malformed (shorter than 122 bytes, a wrong array byte, count, length or
 * NAL header, or more than the buffer holds). */
int mirror_h265_parameter_sets(const uint8_t *payload, size_t n,
                               uint8_t out[MIRROR_PARAMETER_SETS_MAX]);

/* Turns the 32-bit big-endian length prefixes of a decrypted video payload
 * into 00 00 00 01 start codes in place and counts the NAL units (*count).
 * 1 when the framing is sound: every length fits in what follows it, every
 * unit has a first byte with the forbidden bit clear, and the walk ends
 * exactly at the end. 0 at the first fault (the walk stops there). */
int mirror_nal_walk(airlog *log, uint8_t *payload, size_t n, int h265, int *count);

/* The receive loop's state of one thread: codec state, pause, pending
 * parameter sets, reset and teardown flags. */
typedef struct mirror_stream_s mirror_stream;

/* A fresh state (first packet still to come) for `mirror`, which must
 * outlive it; null when memory runs out. `performance_dump` logs type-5
 * payloads as XML at level 6. */
mirror_stream *mirror_stream_new(raop_rtp_mirror_t *mirror, int performance_dump);
/* A whole header: 0 and the payload size, or -1 when the size is negative or
 * above MIRROR_PAYLOAD_MAX (the thread then ends). Maps the timestamp; on
 * the first packet also sets the timing client's video offset. */
int mirror_stream_header(mirror_stream *stream, const uint8_t header[MIRROR_HEADER_SIZE],
                         size_t *payload_size);
/* The whole payload of the packet whose header was given last; it may be
 * changed. 0 to go on, -1 when the thread is to end (teardown). */
int mirror_stream_payload(mirror_stream *stream, uint8_t *payload, size_t n);
int mirror_stream_reset_flag(const mirror_stream *stream);
int mirror_stream_teardown_flag(const mirror_stream *stream);
/* Ends like the thread does: calls on_mirror_closed(1) when the reset flag
 * is set and on_stream_torn_down(1) when the teardown flag is, then frees. */
void mirror_stream_finish(mirror_stream *stream);

/* Makes the next `count` accepts of every receiver fail with `error` as if
 * the system had refused them (the pending connection stays queued). 0
 * clears it. Any thread. */
void raop_rtp_mirror_fail_next_accepts(int count, int error);

#ifdef __cplusplus
}
#endif
