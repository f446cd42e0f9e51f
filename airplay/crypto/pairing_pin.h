#pragma once
/* PIN pairing on a connection's pairing session: SRP-6a (SHA-1, the 2048-bit
 * group, g = 2) over a four-digit PIN in three steps, then the Ed25519 public
 * keys of both sides exchanged under AES-128-GCM with a key and IV hashed
 * from the SRP session key.
 *
 *   step 1 pair_pin_begin:   user and PIN in; salt and B out
 *   step 2 pair_pin_proof:   A and the client's proof M1 in; M2 out
 *   step 3 pair_pin_confirm: the client's encrypted key and tag in; the
 *                            server's encrypted key and tag out; state 1
 *
 * The SRP state exists from step 1 until step 3 or a failed step; a step 2
 * or 3 without it fails. Results: 0 success, negative failure (-1 refused by
 * the data, -2 missing arguments or no SRP state, -3 a local failure).
 *
 * Random numbers come from OpenSSL (random_bytes), or from the source set by
 * pair_set_random_source (tests only).
 *
 * Ownership: the PIN state lives in the session and is freed with it. Texts
 * returned by pair_client_info are the caller's (free()). Threads: a session
 * is used by one thread; pair_random_pin and the random source are safe from
 * any thread. Secrets (salt, b, v, K, PINs) are cleared when dropped and
 * never logged. Nothing throws. */
#include <stddef.h>
#include <stdint.h>

#include "airplay/crypto/pairing.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PAIR_PIN_SALT_LENGTH = 16, PAIR_PIN_MAX_USER = 24, PAIR_PIN_PUBLIC_LENGTH = 256 };

/* A random number 1..9999 (two random bytes modulo 10000, drawn again while
 * the result is 0), or -1 when the generator fails. */
int pair_random_pin(void);

/* Step 1: `user` (at most 24 characters, else -1) is kept; salt (16 bytes)
 * and B (at most 256 bytes, its length in *pk_length) are written. */
int pair_pin_begin(pair_session *session, const char *user, const char *pin,
                   uint8_t salt[PAIR_PIN_SALT_LENGTH], uint8_t pk[PAIR_PIN_PUBLIC_LENGTH],
                   size_t *pk_length);
/* Step 2: A (1..256 bytes; A mod N = 0 fails) and the client's proof, of
 * which the first 20 bytes must equal M1 (a shorter proof fails). Writes M2.
 * Any failure discards the SRP state. */
int pair_pin_proof(pair_session *session, const uint8_t *pk, size_t pk_length,
                   const uint8_t *proof, size_t proof_length, uint8_t server_proof[20]);
/* Step 3: `epk` holds the client's encrypted Ed25519 key and `tag` its GCM
 * tag; on success both are overwritten with the server's (the identity's)
 * key encrypted and its tag, the client's key is kept and the session is in
 * state 1. The SRP state is gone afterwards either way. */
int pair_pin_confirm(pair_session *session, const pair_identity *identity, uint8_t epk[32],
                     uint8_t tag[16]);
/* Drops the SRP state after a step the caller refused (null accepted). */
void pair_pin_abort(pair_session *session);
/* The device id of the PIN pairing (or null) and, once step 3 succeeded, the
 * client's key as 44 Base64 characters (else null): 0, or -1 for a null
 * session or no memory (then both are null). */
int pair_client_info(const pair_session *session, char **device_id, char **key_base64);

/* Test seam: replaces random_bytes for this module (the PIN, salt and b);
 * null restores OpenSSL. The source returns 1 on success like random_bytes.
 * Set it only while no pairing runs on another thread. */
typedef int (*pair_random_source)(void *context, uint8_t *buffer, size_t n);
void pair_set_random_source(pair_random_source source, void *context);

/* For the pairing module: frees a session's PIN state (null accepted). */
typedef struct pair_pin_state_s pair_pin_state;
void pair_pin_state_free(pair_pin_state *state);
/* For this module: the session's PIN state slot (defined with the session). */
pair_pin_state **pair_session_pin_slot(pair_session *session);
const pair_pin_state *pair_session_pin_state(const pair_session *session);

#ifdef __cplusplus
}
#endif
