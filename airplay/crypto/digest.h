#pragma once
/* HTTP Digest (RFC 2617, MD5) for the access control of SETUP: nonce
 * material, the check of an "Authorization" header against a password, and
 * the bounded read of the header's nonce.
 *
 * The header is read as text up to its terminator and never beyond; values
 * are bounded (DIGEST_MAX_HEADER characters in all). Nothing is logged here;
 * passwords and responses never leave these functions. Threads: any; the
 * nonce secret is drawn once per process under a lock. Nothing throws. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "airplay/crypto/pairing.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { DIGEST_MAX_HEADER = 1024, DIGEST_NONCE_HEX = 32 };

/* The first `length` (1..64) bytes of SHA-512(8-byte big-endian value ||
 * text || 32 secret bytes) into `out`. The secret is drawn once with
 * random_bytes, so a sender cannot predict the nonce. 0; -1 for a length
 * above 64 or a failing generator; -2 for missing arguments or a length of 0
 * or less. The session is not used beyond being required. */
int pair_make_nonce(const pair_session *session, uint64_t value, const char *text, uint8_t *out,
                    int length);

/* True when the header's response matches: HA1 = MD5(username:realm:password),
 * HA2 = MD5(method:uri), response = MD5(HA1:nonce:HA2), or with qop
 * MD5(HA1:nonce:nc:cnonce:qop:HA2), all as lower-case hex. username, realm,
 * nonce, uri, cnonce and response are quoted values; qop and nc run from the
 * equals sign to the next comma (surrounding quotes dropped). Missing
 * username, realm, nonce, uri or response, qop without nc or cnonce, an
 * unterminated quote, or a header over DIGEST_MAX_HEADER characters fail. */
bool pair_digest_check(const char *method, const char *header, const char *password);

/* The 32 characters after the opening quote of the header's nonce
 * parameter, when they lie inside the header and the quote after them closes
 * the value: 0 and `out` terminated; -1 otherwise (out empty). */
int digest_header_nonce(const char *header, char out[DIGEST_NONCE_HEX + 1]);

#ifdef __cplusplus
}
#endif
