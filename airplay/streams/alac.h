#pragma once
/* The ALAC decoder wrapper for type-2 audio streams: 16-bit stereo at 44100
 * Hz, a fixed number of frames per packet, decoded by FFmpeg's ALAC decoder
 * into interleaved 16-bit PCM.
 *
 * Ownership: alac_decoder_create gives a decoder released with
 * alac_decoder_destroy (null accepted). One thread uses a decoder at a time.
 * Nothing throws across these functions. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct alac_decoder_s alac_decoder;

/* Null for frames_per_packet outside 1..4096 or when the decoder refuses the
 * stream description. */
alac_decoder *alac_decoder_create(int frames_per_packet);
/* Decodes one packet into `pcm` (interleaved left/right 16-bit samples): the
 * bytes written (frames * 4), or -1 for a missing decoder or packet, a length
 * outside 3..65536, a capacity below frames_per_packet * 4, a frame header
 * this stream cannot carry (not one channel pair, a shift, a partial count
 * outside 1..frames_per_packet, too few bytes) or a decoding failure. */
int alac_decode_packet(alac_decoder *decoder, const uint8_t *packet, int length, uint8_t *pcm,
                       int capacity);
void alac_decoder_destroy(alac_decoder *decoder);

#ifdef __cplusplus
}
#endif
