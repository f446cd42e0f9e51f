/*
 * Puts OpenSSL's EVP objects behind small C functions, each handing out a heap context or key that
 * its caller must free. The extern "C" functions are mostly thin: shared helpers in the unnamed
 * namespace check the arguments, make the OpenSSL call and turn its result into null or -1.
 * Results pass through one of two checks, `failed` or `local_failed`; both print the reason, and
 * the second can also be forced to fail by a process-wide counter. AES contexts keep their own key
 * and IV so that a stream can start again, and a counter-mode context also tracks how far into a
 * keystream block it is. Ed25519 identity keys can be loaded from or stored in a PEM file.
 */
#include "airplay/crypto/crypto.h"
#include "airplay/crypto/crypto_internal.h"

#include "platform/files.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Holds its own copies of everything `aes_reset` needs to start the stream again, so the caller's
// key and IV buffers need not outlive `aes_init`.
struct aes_ctx_s {
    EVP_CIPHER_CTX *cipher = nullptr;
    uint8_t key[16] = {};
    uint8_t iv[16] = {};
    aes_cipher_mode mode = AES_CTR;
    aes_direction direction = AES_ENCRYPT_DIRECTION;
    // Bytes already used of the current keystream block, 0 to 15. `ctr_cipher_apply`,
    // `ctr_cipher_align` and `aes_reset` maintain it; it has no meaning for CBC.
    unsigned block_offset = 0;
};

// Owns exactly one reference to `pkey`. X25519 and Ed25519 keys share this struct, so the compiler
// does not catch one being passed for the other.
struct crypto_key_s {
    EVP_PKEY *pkey = nullptr;
};

// `type` is remembered because `hash_reset` has to name the digest again; it points at OpenSSL's
// static description and is not freed.
struct hash_ctx_s {
    EVP_MD_CTX *md = nullptr;
    const EVP_MD *type = nullptr;
};

namespace {

// Number of `local_failed` checks still to be forced to fail. Atomic because the checks may run on
// several threads at once.
std::atomic<int> g_local_failures{0};

// Reports one failed step with OpenSSL's newest error text and clears the
// queue, so that a later failure does not print a stale reason.
void report(const char *where) {
    // This default is printed when OpenSSL's queue is empty, as with an injected failure of a call
    // that really succeeded.
    char text[256] = "unknown error";
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    std::fprintf(stderr, "Crypto error at %s: %s\n", where, text);
}

// True when a local operation is to fail: the injected test failure, or the
// OpenSSL result `ok` being false.
bool local_failed(const char *where, bool ok) {
    // Takes at most one injected failure per call. A failed exchange reloads `left`, so two
    // threads never use up the same one and the count cannot drop below 0. With a count of 2, the
    // next two checks fail and the third reports its real result.
    int left = g_local_failures.load();
    while (left > 0) {
        if (g_local_failures.compare_exchange_weak(left, left - 1)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        report(where);
    }
    return !ok;
}

// Like `local_failed`, but leaves the injection counter alone: only the real result decides.
bool failed(const char *where, bool ok) {
    if (!ok) {
        report(where);
    }
    return !ok;
}

// Every mode other than AES_CBC selects CTR.
const EVP_CIPHER *cipher_of(aes_cipher_mode mode) {
    return mode == AES_CBC ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
}

// OpenSSL's cipher, random and Base64 calls take an int length; a larger size_t would turn into a
// wrong or negative number in the cast.
bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// Common path of the CTR and CBC functions. A null context is refused even when n is 0, so callers
// may use `ctx` after a 0 result; an empty input succeeds without reaching OpenSSL and may have
// null buffers.
int cipher_update(aes_ctx *ctx, const uint8_t *in, uint8_t *out, size_t n, const char *where) {
    if (ctx == nullptr || !fits_int(n) || (n > 0 && (in == nullptr || out == nullptr))) {
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    // The count is not handed back: CTR writes as many bytes as it reads, and so does CBC on whole
    // blocks with padding off.
    int written = 0;
    if (failed(where, EVP_CipherUpdate(ctx->cipher, out, &written, in, static_cast<int>(n)) == 1)) {
        return -1;
    }
    return 0;
}

// Takes over the caller's reference in every case: it ends up in the new object or, when memory
// runs out, is released here. Callers must not free `pkey` afterwards.
crypto_key_s *wrap(EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        return nullptr;
    }
    auto *key = new (std::nothrow) crypto_key_s;
    if (key == nullptr) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    key->pkey = pkey;
    return key;
}

// Makes a new key pair of the given OpenSSL type; shared by X25519 and Ed25519.
crypto_key_s *generate(int type, const char *where) {
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_id(type, nullptr);
    bool ok = pctx != nullptr && EVP_PKEY_keygen_init(pctx) == 1 &&
              EVP_PKEY_keygen(pctx, &pkey) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (local_failed(where, ok)) {
        // An injected failure can arrive after a key was really made, so it is freed here; a null
        // `pkey` is accepted.
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return wrap(pkey);
}

// `raw` must point at 32 readable bytes; only null is checked. With a private key OpenSSL works
// out the public half itself, so the result can also serve `get_raw`.
crypto_key_s *from_raw(int type, const uint8_t raw[32], bool is_private, const char *where) {
    if (raw == nullptr) {
        return nullptr;
    }
    EVP_PKEY *pkey = is_private ? EVP_PKEY_new_raw_private_key(type, nullptr, raw, 32)
                                : EVP_PKEY_new_raw_public_key(type, nullptr, raw, 32);
    if (failed(where, pkey != nullptr)) {
        return nullptr;
    }
    return wrap(pkey);
}

int get_raw(uint8_t out[32], const crypto_key_s *key, const char *where) {
    if (out == nullptr || key == nullptr) {
        return -1;
    }
    // Goes in as the room in `out` and comes back as the bytes written, hence the second
    // comparison with 32.
    size_t length = 32;
    if (failed(where, EVP_PKEY_get_raw_public_key(key->pkey, out, &length) == 1 && length == 32)) {
        return -1;
    }
    return 0;
}

// Returns a context that is ready for `hash_update`; running out of memory for the struct gives
// null without a message.
hash_ctx_s *hash_new(const EVP_MD *type, const char *where) {
    auto *ctx = new (std::nothrow) hash_ctx_s;
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->type = type;
    ctx->md = EVP_MD_CTX_new();
    if (local_failed(where, ctx->md != nullptr && EVP_DigestInit_ex(ctx->md, type, nullptr) == 1)) {
        // `md` may be null here, which EVP_MD_CTX_free accepts.
        EVP_MD_CTX_free(ctx->md);
        delete ctx;
        return nullptr;
    }
    return ctx;
}

int hash_update(hash_ctx_s *ctx, const uint8_t *data, size_t n, const char *where) {
    if (ctx == nullptr || (n > 0 && data == nullptr)) {
        return -1;
    }
    return local_failed(where, EVP_DigestUpdate(ctx->md, data, n) == 1) ? -1 : 0;
}

// `out` must have room for the whole digest, 64 bytes for SHA-512 and 16 for MD5; the size is not
// checked. Afterwards the context takes no more data until `hash_reset`.
int hash_final(hash_ctx_s *ctx, uint8_t *out, const char *where) {
    if (ctx == nullptr || out == nullptr) {
        return -1;
    }
    unsigned length = 0;
    return local_failed(where, EVP_DigestFinal_ex(ctx->md, out, &length) == 1) ? -1 : 0;
}

// Starts a new digest of the same type and drops any data not yet finalised.
int hash_reset(hash_ctx_s *ctx, const char *where) {
    if (ctx == nullptr) {
        return -1;
    }
    return local_failed(where, EVP_DigestInit_ex(ctx->md, ctx->type, nullptr) == 1) ? -1 : 0;
}

void hash_free(hash_ctx_s *ctx) {
    if (ctx != nullptr) {
        EVP_MD_CTX_free(ctx->md);
        delete ctx;
    }
}

// A PEM pass-phrase is never asked for: OpenSSL's default would prompt on
// the terminal and block the start-up.
int refuse_passphrase(char *, int, int, void *) { return -1; }

// Kept as three states because `ed25519_key_generate` may create a file only for `missing`;
// `unusable` must stop it.
enum class key_file_state { loaded, missing, unusable };

// The key in `path`; `missing` only when no file is there at all, so that a
// file that exists but does not load (encrypted, damaged, another key type,
// unreadable) is never replaced by a new key.
key_file_state read_key_file(const char *path, ed25519_key **out) {
    *out = nullptr;
    // Cleared first so that an ENOENT left by some earlier call is not taken for a missing file
    // when the open fails without setting errno.
    errno = 0;
    BIO *bio = BIO_new_file(path, "r");
    if (bio == nullptr) {
        // Read before any further library call can change errno.
        const bool missing = errno == ENOENT;
        ERR_clear_error();
        return missing ? key_file_state::missing : key_file_state::unusable;
    }
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, refuse_passphrase, nullptr);
    BIO_free(bio);
    // A PEM file may hold a valid private key of another type, for instance RSA; that counts as
    // unusable too.
    if (pkey == nullptr || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(pkey);
        ERR_clear_error();
        return key_file_state::unusable;
    }
    *out = wrap(pkey);
    // Running out of memory in `wrap` also gives `unusable`, so a good file is not mistaken for a
    // missing one.
    return *out != nullptr ? key_file_state::loaded : key_file_state::unusable;
}

// Writes the key as unencrypted PEM, the form `read_key_file` can load without a pass-phrase; mode
// 0600 is therefore what limits who can read it. The caller keeps ownership of `key` whatever the
// result.
bool store_key_file(const ed25519_key *key, const char *path) {
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr ||
        PEM_write_bio_PrivateKey(mem, key->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        report("ed25519_key_generate");
        BIO_free(mem);
        return false;
    }
    bool stored = true;
    char *data = nullptr;
    // `data` points into the BIO's own buffer and has no terminator, so the length travels with it
    // and the BIO must stay alive until the bytes have been used and wiped.
    const long length = BIO_get_mem_data(mem, &data);
    // Write errors are turned into a false result here, because the caller is an extern "C"
    // function that lets no exception out.
    try {
        velvane::platform::write_file_atomically(
            path, std::string_view(data, static_cast<size_t>(length)), 0600);
    } catch (const std::exception &error) {
        // The key is used unstored: the next start makes a new one.
        std::fprintf(stderr, "cannot store the pairing key in %s: %s\n", path, error.what());
        stored = false;
    }
    // Wipes the private key text while the buffer still exists; after BIO_free the pointer would
    // dangle.
    OPENSSL_cleanse(data, static_cast<size_t>(length));
    BIO_free(mem);
    return stored;
}

}  // namespace

extern "C" {

// Replaces the pending count instead of adding to it; 0 or a negative number switches injection
// off.
void crypto_fail_local_operations(int count) { g_local_failures.store(count > 0 ? count : 0); }

aes_ctx *aes_init(const uint8_t key[16], const uint8_t iv[16], aes_cipher_mode mode,
                  aes_direction direction) {
    if (key == nullptr || iv == nullptr) {
        return nullptr;
    }
    auto *ctx = new (std::nothrow) aes_ctx;
    if (ctx == nullptr) {
        return nullptr;
    }
    std::memcpy(ctx->key, key, 16);
    std::memcpy(ctx->iv, iv, 16);
    ctx->mode = mode;
    ctx->direction = direction;
    ctx->cipher = EVP_CIPHER_CTX_new();
    // Padding is switched off so that CBC output is as long as its input and no block is held back
    // for a final call.
    const bool ok = ctx->cipher != nullptr &&
                    EVP_CipherInit_ex(ctx->cipher, cipher_of(mode), nullptr, key, iv,
                                      direction == AES_ENCRYPT_DIRECTION ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx->cipher, 0) == 1;
    if (local_failed("aes_init", ok)) {
        // `aes_free` copes with a context whose `cipher` was never created.
        aes_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Uses the saved mode and direction, so the context keeps its kind. The offset goes back to 0 only
// on success, in step with OpenSSL's restarted counter.
int aes_reset(aes_ctx *ctx) {
    if (ctx == nullptr) {
        return -1;
    }
    const bool ok = EVP_CipherInit_ex(ctx->cipher, cipher_of(ctx->mode), nullptr, ctx->key,
                                      ctx->iv, ctx->direction == AES_ENCRYPT_DIRECTION ? 1 : 0) ==
                        1 &&
                    EVP_CIPHER_CTX_set_padding(ctx->cipher, 0) == 1;
    if (local_failed("aes_reset", ok)) {
        return -1;
    }
    ctx->block_offset = 0;
    return 0;
}

void aes_free(aes_ctx *ctx) {
    if (ctx != nullptr) {
        EVP_CIPHER_CTX_free(ctx->cipher);
        // OPENSSL_cleanse is used because a plain memset just before the delete could be optimised
        // away.
        OPENSSL_cleanse(ctx->key, sizeof ctx->key);
        delete ctx;
    }
}

aes_ctx *ctr_cipher_new(const uint8_t key[16], const uint8_t iv[16]) {
    return aes_init(key, iv, AES_CTR, AES_ENCRYPT_DIRECTION);
}

int ctr_cipher_apply(aes_ctx *ctx, const uint8_t *in, uint8_t *out, size_t n) {
    if (cipher_update(ctx, in, out, n, "ctr_cipher_apply") != 0) {
        return -1;
    }
    // Follows OpenSSL's own position inside the keystream block: from offset 10, 20 more bytes
    // give 30 % 16 = 14. `ctx` was checked for null by `cipher_update`.
    ctx->block_offset = static_cast<unsigned>((ctx->block_offset + n) % 16);
    return 0;
}

// Moves the stream to the next block boundary, and does nothing when it is already there.
int ctr_cipher_align(aes_ctx *ctx) {
    if (ctx == nullptr) {
        return -1;
    }
    if (ctx->block_offset == 0) {
        return 0;
    }
    // CTR has no skip call, so the unused keystream is spent on throwaway bytes: at offset 14,
    // `rest` is 2 and two bytes are processed in place. `rest` is at most 15, so `scratch` is
    // large enough.
    uint8_t scratch[16] = {};
    const size_t rest = 16 - ctx->block_offset;
    if (cipher_update(ctx, scratch, scratch, rest, "ctr_cipher_align") != 0) {
        return -1;
    }
    ctx->block_offset = 0;
    return 0;
}

// The length is not checked here. Anything but a multiple of 16 would leave `block_offset` out of
// step with OpenSSL, and a later `ctr_cipher_align` would skip the wrong number of bytes.
int ctr_cipher_apply_blocks(aes_ctx *ctx, const uint8_t *in, uint8_t *out, size_t n) {
    return cipher_update(ctx, in, out, n, "ctr_cipher_apply_blocks");
}

void ctr_cipher_free(aes_ctx *ctx) { aes_free(ctx); }

aes_ctx *cbc_cipher_new(const uint8_t key[16], const uint8_t iv[16], aes_direction direction) {
    return aes_init(key, iv, AES_CBC, direction);
}

// Successive calls continue one chain, since the last ciphertext block of a call feeds the first
// block of the next; `cbc_cipher_restart` goes back to the saved IV.
int cbc_cipher_decrypt(aes_ctx *ctx, const uint8_t *in, uint8_t *out, size_t n) {
    if (n % 16 != 0) {
        return -1;
    }
    return cipher_update(ctx, in, out, n, "cbc_cipher_decrypt");
}

int cbc_cipher_restart(aes_ctx *ctx) { return aes_reset(ctx); }

void cbc_cipher_free(aes_ctx *ctx) { aes_free(ctx); }

int gcm_encrypt(const uint8_t *plaintext, int n, uint8_t *out, const uint8_t key[16],
                const uint8_t iv[16], uint8_t tag[16]) {
    if (n < 0 || (n > 0 && (plaintext == nullptr || out == nullptr)) || key == nullptr ||
        iv == nullptr || tag == nullptr) {
        return -1;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The only injection point of this function, so one call uses up at most one injected failure;
    // the later steps go through `failed`.
    if (local_failed("gcm_encrypt", ctx != nullptr)) {
        EVP_CIPHER_CTX_free(ctx);
        return -1;
    }
    int length = 0;
    int total = 0;
    // Done in two steps because the IV length has to be set after the cipher is chosen but before
    // the IV is loaded; GCM would otherwise read only its default 12 bytes.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1;
    if (ok && n > 0) {
        ok = EVP_EncryptUpdate(ctx, out, &length, plaintext, n) == 1;
        total = length;
    }
    if (ok) {
        // Stands in for `out`, which may be null when n is 0. GCM writes nothing in the final
        // call, so `total` stays n.
        uint8_t last[16];
        ok = EVP_EncryptFinal_ex(ctx, n > 0 ? out + total : last, &length) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
        total += length;
    }
    EVP_CIPHER_CTX_free(ctx);
    return failed("gcm_encrypt", ok) ? -1 : total;
}

int gcm_decrypt(const uint8_t *ciphertext, int n, uint8_t *out, const uint8_t key[16],
                const uint8_t iv[16], const uint8_t tag[16]) {
    if (n < 0 || (n > 0 && (ciphertext == nullptr || out == nullptr)) || key == nullptr ||
        iv == nullptr || tag == nullptr) {
        return -1;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (local_failed("gcm_decrypt", ctx != nullptr)) {
        EVP_CIPHER_CTX_free(ctx);
        return -1;
    }
    // A writable copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
    uint8_t expected[16];
    std::memcpy(expected, tag, 16);
    int length = 0;
    int total = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1;
    if (ok && n > 0) {
        // Plaintext reaches `out` before the tag has been checked, so callers must not use it
        // until the function has returned something other than -1.
        ok = EVP_DecryptUpdate(ctx, out, &length, ciphertext, n) == 1;
        total = length;
    }
    if (ok) {
        // The expected tag must be in place before the final call, which does the comparison.
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, expected) == 1;
    }
    if (ok) {
        uint8_t last[16];
        // A mismatching tag fails here; the bytes already written are then
        // not to be trusted, so they are cleared.
        ok = EVP_DecryptFinal_ex(ctx, n > 0 ? out + total : last, &length) == 1;
        total += length;
        if (!ok && n > 0) {
            OPENSSL_cleanse(out, static_cast<size_t>(n));
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    return failed("gcm_decrypt", ok) ? -1 : total;
}

x25519_key *x25519_key_generate(void) { return generate(EVP_PKEY_X25519, "x25519_key_generate"); }

x25519_key *x25519_key_from_raw(const uint8_t raw[32]) {
    return from_raw(EVP_PKEY_X25519, raw, false, "x25519_key_from_raw");
}

x25519_key *x25519_key_from_private_raw(const uint8_t raw[32]) {
    return from_raw(EVP_PKEY_X25519, raw, true, "x25519_key_from_private_raw");
}

int x25519_key_get_raw(uint8_t out[32], const x25519_key *key) {
    return get_raw(out, key, "x25519_key_get_raw");
}

// `ours` must hold a private key; `theirs` needs only its public half. The output is the raw
// X25519 result, with no hashing applied.
int x25519_derive_secret(uint8_t out[32], const x25519_key *ours, const x25519_key *theirs) {
    if (out == nullptr || ours == nullptr || theirs == nullptr) {
        return -1;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(ours->pkey, nullptr);
    if (local_failed("x25519_derive_secret", ctx != nullptr)) {
        EVP_PKEY_CTX_free(ctx);
        return -1;
    }
    // Room in `out` on entry, length of the secret on return.
    size_t length = 32;
    // Deriving fails for a peer key of small order (an all-zero secret).
    const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs->pkey) == 1 &&
                    EVP_PKEY_derive(ctx, out, &length) == 1 && length == 32;
    EVP_PKEY_CTX_free(ctx);
    return failed("x25519_derive_secret", ok) ? -1 : 0;
}

// Drops this object's reference; the OpenSSL key itself lives on while a copy from
// `ed25519_key_copy` still refers to it.
void x25519_key_destroy(x25519_key *key) {
    if (key != nullptr) {
        EVP_PKEY_free(key->pkey);
        delete key;
    }
}

ed25519_key *ed25519_key_from_raw(const uint8_t raw[32]) {
    return from_raw(EVP_PKEY_ED25519, raw, false, "ed25519_key_from_raw");
}

ed25519_key *ed25519_key_from_private_raw(const uint8_t raw[32]) {
    return from_raw(EVP_PKEY_ED25519, raw, true, "ed25519_key_from_private_raw");
}

int ed25519_key_get_raw(uint8_t out[32], const ed25519_key *key) {
    return get_raw(out, key, "ed25519_key_get_raw");
}

// Shares the same OpenSSL key through its reference count instead of duplicating it. Original and
// copy are each destroyed once, in either order.
ed25519_key *ed25519_key_copy(const ed25519_key *key) {
    if (key == nullptr) {
        return nullptr;
    }
    const bool referenced = EVP_PKEY_up_ref(key->pkey) == 1;
    if (local_failed("ed25519_key_copy", referenced)) {
        // After an injected failure the extra reference was really taken and must be given back;
        // if taking it failed, freeing here would release the original's own reference.
        if (referenced) {
            EVP_PKEY_free(key->pkey);
        }
        return nullptr;
    }
    return wrap(key->pkey);
}

int ed25519_sign(uint8_t signature[64], const uint8_t *message, size_t length,
                 const ed25519_key *key) {
    if (signature == nullptr || key == nullptr || (length > 0 && message == nullptr)) {
        return -1;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t size = 64;
    // Gives OpenSSL a valid address when an empty message comes with a null pointer; with length 0
    // the byte is not read.
    const uint8_t empty = 0;
    // No digest is named because Ed25519 does its own hashing, which is also why the message goes
    // in as a whole in one call.
    const bool ok = ctx != nullptr &&
                    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key->pkey) == 1 &&
                    EVP_DigestSign(ctx, signature, &size, message ? message : &empty, length) == 1 &&
                    size == 64;
    EVP_MD_CTX_free(ctx);
    return local_failed("ed25519_sign", ok) ? -1 : 0;
}

int ed25519_verify(const uint8_t signature[64], const uint8_t *message, size_t length,
                   const ed25519_key *key) {
    if (signature == nullptr || key == nullptr || (length > 0 && message == nullptr)) {
        return 0;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (local_failed("ed25519_verify", ctx != nullptr)) {
        EVP_MD_CTX_free(ctx);
        return 0;
    }
    const uint8_t empty = 0;
    int result = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key->pkey);
    if (result == 1) {
        result = EVP_DigestVerify(ctx, signature, 64, message ? message : &empty, length);
    }
    EVP_MD_CTX_free(ctx);
    // A wrong signature is an ordinary answer: its error entry is dropped without being printed,
    // so that a later `report` does not show it.
    ERR_clear_error();
    // OpenSSL may also return 0 or a negative number; only 1 counts as valid.
    return result == 1 ? 1 : 0;
}

ed25519_key *ed25519_key_generate(const char * /*device_id*/, const char *key_file, int *created) {
    // Set before anything else so that every early return, including a key loaded from the file,
    // leaves 0.
    if (created != nullptr) {
        *created = 0;
    }
    // A null or empty path skips both reading and storing.
    const bool stored = key_file != nullptr && key_file[0] != '\0';
    if (stored) {
        ed25519_key *key = nullptr;
        switch (read_key_file(key_file, &key)) {
        case key_file_state::loaded:
            return key;
        case key_file_state::unusable:
            std::fprintf(stderr,
                         "cannot load the pairing key in %s (encrypted, damaged, not an Ed25519 "
                         "key, or not readable); the file is left unchanged\n",
                         key_file);
            return nullptr;
        case key_file_state::missing:
            break;
        }
    }
    // Reached only without a path or when the file is missing, so an existing key file that fails
    // to load is not replaced.
    ed25519_key *key = generate(EVP_PKEY_ED25519, "ed25519_key_generate");
    if (key == nullptr) {
        return nullptr;
    }
    // The flag tells that a new key now lies in the file; an unstored key
    // (no path, or the file cannot be written) is used all the same.
    if (stored && store_key_file(key, key_file) && created != nullptr) {
        *created = 1;
    }
    return key;
}

// Works for both key kinds because they are the same struct.
void ed25519_key_destroy(ed25519_key *key) { x25519_key_destroy(key); }

// The SHA-512 and MD5 functions differ only in the digest chosen at init and the name used in
// messages; the context remembers the digest for everything after that.
sha_ctx *sha_init(void) { return hash_new(EVP_sha512(), "sha_init"); }
int sha_update(sha_ctx *ctx, const uint8_t *data, size_t n) {
    return hash_update(ctx, data, n, "sha_update");
}
int sha_final(sha_ctx *ctx, uint8_t out[64]) { return hash_final(ctx, out, "sha_final"); }
int sha_reset(sha_ctx *ctx) { return hash_reset(ctx, "sha_reset"); }
void sha_free(sha_ctx *ctx) { hash_free(ctx); }

md5_ctx *md5_init(void) { return hash_new(EVP_md5(), "md5_init"); }
int md5_update(md5_ctx *ctx, const uint8_t *data, size_t n) {
    return hash_update(ctx, data, n, "md5_update");
}
int md5_final(md5_ctx *ctx, uint8_t out[16]) { return hash_final(ctx, out, "md5_final"); }
int md5_reset(md5_ctx *ctx) { return hash_reset(ctx, "md5_reset"); }
void md5_free(md5_ctx *ctx) { hash_free(ctx); }

char *md5_hex(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    md5_ctx *ctx = md5_init();
    uint8_t digest[16];
    const bool ok = ctx != nullptr &&
                    md5_update(ctx, reinterpret_cast<const uint8_t *>(text), std::strlen(text)) == 0 &&
                    md5_final(ctx, digest) == 0;
    // Runs on success and failure alike; `md5_free` accepts the null left by a failed `md5_init`.
    md5_free(ctx);
    if (!ok) {
        return nullptr;
    }
    // 32 digits and the terminator, from malloc because the caller releases it with free().
    char *out = static_cast<char *>(std::malloc(33));
    if (out == nullptr) {
        std::fprintf(stderr, "memory allocation failed (md5_hex)\n");
        return nullptr;
    }
    static const char digits[] = "0123456789abcdef";
    // The high half of each byte comes first: 0xA7 gives digits[10] and digits[7], "a7".
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[32] = '\0';
    return out;
}

// Success is 1 here, not 0, even for n = 0; a null buffer is refused whatever n is.
int random_bytes(uint8_t *buffer, size_t n) {
    if (buffer == nullptr || !fits_int(n)) {
        return -1;
    }
    if (n == 0) {
        return 1;
    }
    return local_failed("random_bytes", RAND_bytes(buffer, static_cast<int>(n)) == 1) ? -1 : 1;
}

int base64_encode(const uint8_t *bytes, size_t n, char *out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return -1;
    }
    // Cleared before the remaining checks so that a refusal after this point leaves an empty,
    // terminated text.
    std::memset(out, 0, out_size);
    if (n > 0 && bytes == nullptr) {
        return -1;
    }
    // Rounds up to whole groups of three bytes: n = 4 gives (4 + 2) / 3 = 2 groups, 8 characters,
    // so `out_size` must be at least 9. If n is so large that n + 2 wraps round, `fits_int`
    // refuses it below.
    const size_t needed = 4 * ((n + 2) / 3);
    if (needed + 1 > out_size || !fits_int(n)) {
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), bytes,
                                        static_cast<int>(n));
    return written == static_cast<int>(needed) ? written : -1;
}

}  // extern "C"
