#pragma once
/* Thin wrappers over OpenSSL 3 (EVP) for the AirPlay modules: AES-128 in
 * CTR, CBC and GCM, X25519, Ed25519, SHA-512, MD5, random bytes and Base64.
 *
 * Errors: every OpenSSL call is checked. A failure prints
 * "Crypto error at <wrapper>: <OpenSSL text>" on standard error and the
 * wrapper returns its failure value (null, or -1); nothing here ends the
 * process. Functions that succeed return 0 unless stated otherwise.
 *
 * Ownership: every *_new / *_init / *_generate / *_from_raw / *_copy result is
 * owned by the caller and released with the matching *_free / *_destroy
 * (null is accepted there).
 *
 * Threads: no shared state except OpenSSL's own; one context must not be
 * used by two threads at once. No function lets an exception escape. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { AES_CTR = 0, AES_CBC = 1 } aes_cipher_mode;
typedef enum { AES_ENCRYPT_DIRECTION = 0, AES_DECRYPT_DIRECTION = 1 } aes_direction;

/* AES-128 context with its saved key and IV, block padding off. */
typedef struct aes_ctx_s aes_ctx;

aes_ctx *aes_init(const uint8_t key[16], const uint8_t iv[16], aes_cipher_mode mode,
                  aes_direction direction);
/* Re-initialises the context with its saved key and IV (CTR offset back to 0). */
int aes_reset(aes_ctx *ctx);
void aes_free(aes_ctx *ctx);

/* CTR: encryption and decryption are the same operation. `apply` advances the
 * block offset by n modulo 16; `align` skips the rest of a started keystream
 * block; `apply_blocks` leaves the offset alone (callers pass whole blocks). */
aes_ctx *ctr_cipher_new(const uint8_t key[16], const uint8_t iv[16]);
int ctr_cipher_apply(aes_ctx *ctx, const uint8_t *in, uint8_t *out, size_t n);
int ctr_cipher_align(aes_ctx *ctx);
int ctr_cipher_apply_blocks(aes_ctx *ctx, const uint8_t *in, uint8_t *out, size_t n);
void ctr_cipher_free(aes_ctx *ctx);

/* CBC without padding: n must be a multiple of 16. */
aes_ctx *cbc_cipher_new(const uint8_t key[16], const uint8_t iv[16], aes_direction direction);
int cbc_cipher_decrypt(aes_ctx *ctx, const uint8_t *in, uint8_t *out, size_t n);
int cbc_cipher_restart(aes_ctx *ctx);
void cbc_cipher_free(aes_ctx *ctx);

/* AES-128-GCM, 16-byte IV, 16-byte tag, no additional data. Both return the
 * bytes written to `out` (n), or -1; a tag mismatch is -1. */
int gcm_encrypt(const uint8_t *plaintext, int n, uint8_t *out, const uint8_t key[16],
                const uint8_t iv[16], uint8_t tag[16]);
int gcm_decrypt(const uint8_t *ciphertext, int n, uint8_t *out, const uint8_t key[16],
                const uint8_t iv[16], const uint8_t tag[16]);

/* Key objects: an owned reference to an OpenSSL key. Raw keys are 32 bytes. */
typedef struct crypto_key_s x25519_key;
typedef struct crypto_key_s ed25519_key;

x25519_key *x25519_key_generate(void);
x25519_key *x25519_key_from_raw(const uint8_t raw[32]);
int x25519_key_get_raw(uint8_t out[32], const x25519_key *key);
/* The shared secret of our key pair and the peer's public key. */
int x25519_derive_secret(uint8_t out[32], const x25519_key *ours, const x25519_key *theirs);
void x25519_key_destroy(x25519_key *key);

ed25519_key *ed25519_key_from_raw(const uint8_t raw[32]);
int ed25519_key_get_raw(uint8_t out[32], const ed25519_key *key);
ed25519_key *ed25519_key_copy(const ed25519_key *key);
int ed25519_sign(uint8_t signature[64], const uint8_t *message, size_t length,
                 const ed25519_key *key);
/* 1 when the signature is valid, 0 when it is not (or cannot be checked). */
int ed25519_verify(const uint8_t signature[64], const uint8_t *message, size_t length,
                   const ed25519_key *key);
/* The identity key: read from `key_file` (unencrypted PKCS#8 PEM, never with
 * a pass-phrase prompt); when no file is there a new key is generated and
 * written there with mode 0600 (*created = 1 once it is stored); a key that
 * cannot be stored is still returned (*created = 0). A file that is there but
 * does not load (encrypted, damaged, another key type, unreadable) is left
 * unchanged: null, with the reason on standard error. An empty or null path
 * gives a fresh key that is never stored. `device_id` is not used to make
 * the key. */
ed25519_key *ed25519_key_generate(const char *device_id, const char *key_file, int *created);
void ed25519_key_destroy(ed25519_key *key);

/* SHA-512 (out 64 bytes) and MD5 (out 16 bytes). */
typedef struct hash_ctx_s sha_ctx;
typedef struct hash_ctx_s md5_ctx;

sha_ctx *sha_init(void);
int sha_update(sha_ctx *ctx, const uint8_t *data, size_t n);
int sha_final(sha_ctx *ctx, uint8_t out[64]);
int sha_reset(sha_ctx *ctx);
void sha_free(sha_ctx *ctx);

md5_ctx *md5_init(void);
int md5_update(md5_ctx *ctx, const uint8_t *data, size_t n);
int md5_final(md5_ctx *ctx, uint8_t out[16]);
int md5_reset(md5_ctx *ctx);
void md5_free(md5_ctx *ctx);
/* 32 lower-case hex digits of the MD5 of the text (free()), or null. */
char *md5_hex(const char *text);

/* n bytes from OpenSSL's generator: 1 on success, -1 on failure (the buffer
 * is then not to be used; there is no weaker fallback). */
int random_bytes(uint8_t *buffer, size_t n);

/* Standard Base64 without line breaks: 4 * ceil(n / 3) characters and a
 * terminator. The output is cleared first; returns the characters written, or
 * -1 when `out_size` has no room for them and the terminator. */
int base64_encode(const uint8_t *bytes, size_t n, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif
