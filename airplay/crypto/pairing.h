#pragma once
/* Pairing: the server's long-lived Ed25519 identity and, per connection, the
 * pair-verify handshake (X25519 agreement, Ed25519 signatures encrypted with
 * AES-128-CTR under a key and IV hashed from the shared secret).
 *
 * Session states: 0 new, 1 set up (after /pair-setup), 2 verify begun (after
 * step one), 3 verified (after a good step two).
 *
 * Ownership: identities and sessions are released with their *_free (null
 * accepted). A session keeps its own reference to the identity key, so it may
 * outlive the identity. Threads: an identity may be shared by sessions on any
 * thread; a session is used by one thread (the server thread). Secrets are
 * cleared when freed and never logged. Nothing throws. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pair_identity_s pair_identity;
typedef struct pair_session_s pair_session;

/* The identity key from `key_file` (see ed25519_key_generate): loaded, or
 * made and stored (*new_key = 1) when no file is there; with an empty path a
 * fresh key that is never stored. Null on failure, and for a file that is
 * there but does not load (it is left unchanged, never replaced). */
pair_identity *pair_identity_new(const char *device_id, const char *key_file, int *new_key);
void pair_identity_free(pair_identity *identity);
/* The raw 32-byte public key; 0, or -1. */
int pair_public_key(const pair_identity *identity, uint8_t out[32]);

/* A session in state 0; null for a null identity. */
pair_session *pair_session_new(const pair_identity *identity);
void pair_session_free(pair_session *session);
int pair_session_state(const pair_session *session);
/* State 1. */
void pair_session_set_paired(pair_session *session);
/* 0 in states 1 and 2, -1 otherwise. */
int pair_session_can_verify(const pair_session *session);
/* Step one: refused (-1) in state 3 or for keys that cannot be used;
 * otherwise imports both client keys, makes a new server X25519 key pair,
 * derives the shared secret and sets state 2. */
int pair_verify_keys(pair_session *session, const uint8_t client_x25519[32],
                     const uint8_t client_ed25519[32]);
/* The server's X25519 public key; -1 unless in state 2. */
int pair_verify_public_key(const pair_session *session, uint8_t out[32]);
/* The identity's signature over server X25519 key || client X25519 key,
 * encrypted; -1 unless in state 2. */
int pair_verify_sign(pair_session *session, uint8_t out[64]);
/* Step two: decrypts the client's 64 bytes (after the 64 keystream bytes of
 * the server's signature) and checks them as the client's signature over
 * client X25519 key || server X25519 key. 0 and state 3; -1 wrong state;
 * -2 bad signature. */
int pair_verify_check(pair_session *session, const uint8_t encrypted[64]);
/* The shared secret: 1 and the 32 bytes only once verified (state 3);
 * 0 otherwise (out untouched). */
int pair_shared_secret(const pair_session *session, uint8_t out[32]);
/* The client's Ed25519 public key of step one; 0, or -1 before it. */
int pair_client_public_key(const pair_session *session, uint8_t out[32]);

#ifdef __cplusplus
}
#endif
