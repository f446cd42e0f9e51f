#pragma once
/* Internal seams of the crypto wrappers, for the library's tests only. */
#include "airplay/crypto/crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the next `count` local operations (context creation, key generation,
 * hashing, random bytes) fail as if OpenSSL had failed. 0 clears it. Safe to
 * call from any thread. */
void crypto_fail_local_operations(int count);

/* Key objects from raw private keys (32 bytes), for known-answer tests. */
x25519_key *x25519_key_from_private_raw(const uint8_t raw[32]);
ed25519_key *ed25519_key_from_private_raw(const uint8_t raw[32]);

#ifdef __cplusplus
}
#endif
