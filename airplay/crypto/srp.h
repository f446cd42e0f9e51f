#pragma once
/* SRP-6a arithmetic with SHA-1 over a group given as a parameter, for PIN
 * pairing (the 2048-bit group with generator 2) and for checking the
 * arithmetic against published test vectors (the 1024-bit group).
 *
 * Numbers are big-endian byte strings. Unless a function says otherwise,
 * results are written without leading zero bytes; PAD(x) means x padded on
 * the left to the length of N. Inputs may carry leading zeros.
 *
 * H = SHA-1 throughout:
 *   k  = H(N || PAD(g))
 *   x  = H(s || H(user || ":" || password))
 *   v  = g^x mod N
 *   B  = (k*v + g^b) mod N
 *   u  = H(PAD(A) || PAD(B))
 *   S  = (A * v^u)^b mod N              (server side)
 *   K  = H(S || 00000000) || H(S || 00000001)   (40 bytes)
 *   M1 = H((H(N) xor H(g)) || H(user) || s || A || B || K)
 *   M2 = H(A || M1 || K)
 *
 * Results: 0 success; -1 refused input (A mod N = 0, a number longer than
 * N, an empty number); -2 missing arguments or too small an output; -3 a
 * local failure of OpenSSL ("SRP error at <where>: <text>" on standard
 * error). Nothing throws; no shared state except OpenSSL's; any thread. The
 * caller clears secrets it passed in; temporaries are cleared here. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SRP_HASH_LENGTH = 20, SRP_KEY_LENGTH = 40, SRP_MAX_N_LENGTH = 512 };

typedef struct {
    const uint8_t *n;  /* the safe prime N, big-endian, no leading zero */
    size_t n_length;
    uint8_t g;         /* the generator */
} srp_group;

/* The groups of RFC 5054 with generator 2; immutable, static storage. */
const srp_group *srp_group_2048(void);
const srp_group *srp_group_1024(void);

int srp_multiplier(const srp_group *group, uint8_t k[SRP_HASH_LENGTH]);
int srp_private_key(const uint8_t *salt, size_t salt_length, const char *user,
                    const char *password, uint8_t x[SRP_HASH_LENGTH]);
/* v written padded to group->n_length bytes. */
int srp_verifier(const srp_group *group, const uint8_t x[SRP_HASH_LENGTH], uint8_t *v);
/* B into `out` (room for n_length bytes), its length in *out_length. */
int srp_server_public(const srp_group *group, const uint8_t *v, size_t v_length,
                      const uint8_t *b, size_t b_length, uint8_t *out, size_t *out_length);
/* u; -1 when A mod N is 0. */
int srp_scrambler(const srp_group *group, const uint8_t *a_pub, size_t a_length,
                  const uint8_t *b_pub, size_t b_length, uint8_t u[SRP_HASH_LENGTH]);
/* S into `out` (room for n_length bytes), its length in *out_length; -1 when
 * A mod N is 0. */
int srp_server_premaster(const srp_group *group, const uint8_t *a_pub, size_t a_length,
                         const uint8_t *v, size_t v_length, const uint8_t u[SRP_HASH_LENGTH],
                         const uint8_t *b, size_t b_length, uint8_t *out, size_t *out_length);
int srp_session_key(const uint8_t *premaster, size_t length, uint8_t key[SRP_KEY_LENGTH]);
/* M1; A and B are hashed without leading zeros whatever their input form. */
int srp_client_proof(const srp_group *group, const char *user, const uint8_t *salt,
                     size_t salt_length, const uint8_t *a_pub, size_t a_length,
                     const uint8_t *b_pub, size_t b_length, const uint8_t key[SRP_KEY_LENGTH],
                     uint8_t m1[SRP_HASH_LENGTH]);
int srp_server_proof(const uint8_t *a_pub, size_t a_length, const uint8_t m1[SRP_HASH_LENGTH],
                     const uint8_t key[SRP_KEY_LENGTH], uint8_t m2[SRP_HASH_LENGTH]);

#ifdef __cplusplus
}
#endif
