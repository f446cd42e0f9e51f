// PIN pairing: the three SRP steps on a pairing session and the key exchange
// under AES-128-GCM that ends them.
#include "airplay/crypto/pairing_pin.h"

#include "airplay/crypto/crypto.h"
#include "airplay/crypto/srp.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// Holds data of two lifetimes. The device id and client key outlast the SRP exchange and feed
// pair_client_info; the remaining fields belong to one exchange and are wiped by drop_srp.
struct pair_pin_state_s {
    char device_id[PAIR_PIN_MAX_USER + 1] = "";
    bool has_device_id = false;
    uint8_t client_key[32] = {};
    bool has_client_key = false;
    // SRP state, from step 1 until step 3 or a failed step.
    bool srp = false;
    uint8_t salt[PAIR_PIN_SALT_LENGTH] = {};
    uint8_t verifier[PAIR_PIN_PUBLIC_LENGTH] = {};
    uint8_t secret[32] = {};  // b
    uint8_t pk[PAIR_PIN_PUBLIC_LENGTH] = {};  // B
    size_t pk_length = 0;
    // The session key, between steps 2 and 3 only.
    bool has_key = false;
    uint8_t key[SRP_KEY_LENGTH] = {};
};

namespace {

// The test seam: guarded by `source_lock` so that a test may swap it while
// the server thread is idle without a data race.
std::mutex source_lock;
pair_random_source source_fn = nullptr;
void *source_context = nullptr;

// Takes function and context under one lock, so they always belong together, then calls outside
// it, so a slow source does not block pair_set_random_source. Returns 1 on success, as
// random_bytes does.
int draw(uint8_t *buffer, size_t n) {
    pair_random_source fn;
    void *context;
    {
        std::lock_guard guard(source_lock);
        fn = source_fn;
        context = source_context;
    }
    return fn != nullptr ? fn(context, buffer, n) : random_bytes(buffer, n);
}

// Ends an exchange from any point and may be repeated. The device id and client key stay.
void drop_srp(pair_pin_state_s *s) {
    OPENSSL_cleanse(s->salt, sizeof s->salt);
    OPENSSL_cleanse(s->verifier, sizeof s->verifier);
    OPENSSL_cleanse(s->secret, sizeof s->secret);
    OPENSSL_cleanse(s->pk, sizeof s->pk);
    OPENSSL_cleanse(s->key, sizeof s->key);
    s->pk_length = 0;
    s->srp = false;
    s->has_key = false;
}

// Only step 1 passes create = true. For the other steps a null result means that no step 1 has
// come before, or that the session is null.
pair_pin_state_s *state_of(pair_session *session, bool create) {
    pair_pin_state **slot = pair_session_pin_slot(session);
    if (slot == nullptr) {
        return nullptr;
    }
    if (*slot == nullptr && create) {
        *slot = new (std::nothrow) pair_pin_state_s;
    }
    return *slot;
}

// SHA-512(label || K)[0..16], the label without terminator.
bool derive(const char *label, const uint8_t key[SRP_KEY_LENGTH], uint8_t out[16]) {
    sha_ctx *sha = sha_init();
    uint8_t digest[64];
    const bool ok = sha != nullptr &&
                    sha_update(sha, reinterpret_cast<const uint8_t *>(label), std::strlen(label)) == 0 &&
                    sha_update(sha, key, SRP_KEY_LENGTH) == 0 && sha_final(sha, digest) == 0;
    sha_free(sha);
    if (ok) {
        std::memcpy(out, digest, 16);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

}  // namespace

extern "C" {

void pair_set_random_source(pair_random_source source, void *context) {
    std::lock_guard guard(source_lock);
    source_fn = source;
    source_context = context;
}

int pair_random_pin(void) {
    // The bias of 65536 mod 10000 is small and what a sender expects; the
    // draw is repeated rather than ever answering 0.
    for (;;) {
        uint8_t bytes[2];
        if (draw(bytes, sizeof bytes) != 1) {
            return -1;
        }
        // The bytes 0x27 0x0F give 9999; 0x27 0x10 give 10000, which becomes 0 and is drawn again.
        const int pin = ((bytes[0] << 8) | bytes[1]) % 10000;
        if (pin != 0) {
            return pin;
        }
    }
}

void pair_pin_state_free(pair_pin_state *state) {
    if (state != nullptr) {
        drop_srp(state);
        // drop_srp spares the device id and the client key, so the whole object is wiped as well
        // before it is released.
        OPENSSL_cleanse(state, sizeof *state);
        delete state;
    }
}

int pair_pin_begin(pair_session *session, const char *user, const char *pin,
                   uint8_t salt[PAIR_PIN_SALT_LENGTH], uint8_t pk[PAIR_PIN_PUBLIC_LENGTH],
                   size_t *pk_length) {
    if (session == nullptr || user == nullptr || pin == nullptr || salt == nullptr || pk == nullptr ||
        pk_length == nullptr) {
        return -2;
    }
    // This bound is what lets the strcpy below fit: 24 characters and the terminator fill the 25
    // bytes of device_id.
    if (std::strlen(user) > PAIR_PIN_MAX_USER) {
        return -1;
    }
    pair_pin_state_s *s = state_of(session, true);
    if (s == nullptr) {
        return -3;
    }
    // A new step 1 replaces an unfinished exchange. The device id is recorded before anything can
    // fail, so pair_client_info reports it even if the pairing is never completed.
    drop_srp(s);
    std::strcpy(s->device_id, user);
    s->has_device_id = true;
    const srp_group *group = srp_group_2048();
    uint8_t x[SRP_HASH_LENGTH];
    // The salt is used as drawn, so a leading zero byte is as good as any.
    int result = draw(s->salt, sizeof s->salt) == 1 ? 0 : -3;
    if (result == 0) {
        result = srp_private_key(s->salt, sizeof s->salt, user, pin, x);
    }
    if (result == 0) {
        result = srp_verifier(group, x, s->verifier);  // padded to 256 bytes
    }
    // x is computed from the PIN and is needed only for the verifier, so it is wiped on success
    // and failure alike.
    OPENSSL_cleanse(x, sizeof x);
    if (result == 0 && draw(s->secret, sizeof s->secret) != 1) {
        result = -3;
    }
    if (result == 0) {
        result = srp_server_public(group, s->verifier, sizeof s->verifier, s->secret,
                                   sizeof s->secret, s->pk, &s->pk_length);
    }
    if (result != 0) {
        drop_srp(s);
        // Keeps the result within the documented codes: -1 to -3 pass unchanged, while a 1 or a -5
        // from the SRP functions becomes -3.
        return result < -3 || result > 0 ? -3 : result;
    }
    s->srp = true;
    // The caller's buffers are written only after everything has succeeded. B may be shorter than
    // 256 bytes, so its length goes with it.
    std::memcpy(salt, s->salt, sizeof s->salt);
    std::memcpy(pk, s->pk, s->pk_length);
    *pk_length = s->pk_length;
    return 0;
}

// Each step 1 allows one guess of the PIN: a wrong proof wipes salt, verifier and b, and the
// client has to start over with new ones.
int pair_pin_proof(pair_session *session, const uint8_t *pk, size_t pk_length,
                   const uint8_t *proof, size_t proof_length, uint8_t server_proof[20]) {
    pair_pin_state_s *s = state_of(session, false);
    // A second step 2 after a good one is out of order too. It drops the session key, so a step 3
    // that follows fails as well.
    if (s == nullptr || !s->srp || s->has_key) {
        if (s != nullptr) {
            drop_srp(s);
        }
        return -2;
    }
    if (pk == nullptr || proof == nullptr || server_proof == nullptr) {
        drop_srp(s);
        return -2;
    }
    const srp_group *group = srp_group_2048();
    uint8_t u[SRP_HASH_LENGTH], m1[SRP_HASH_LENGTH];
    uint8_t premaster[PAIR_PIN_PUBLIC_LENGTH];
    size_t premaster_length = 0;
    int result = proof_length >= SRP_HASH_LENGTH ? 0 : -1;
    if (result == 0) {
        result = srp_scrambler(group, pk, pk_length, s->pk, s->pk_length, u);
    }
    if (result == 0) {
        result = srp_server_premaster(group, pk, pk_length, s->verifier, sizeof s->verifier, u,
                                      s->secret, sizeof s->secret, premaster, &premaster_length);
    }
    if (result == 0) {
        // The key is stored here before the client has proved anything, but has_key is still
        // false, so step 3 would refuse it.
        result = srp_session_key(premaster, premaster_length, s->key);
    }
    OPENSSL_cleanse(premaster, sizeof premaster);
    if (result == 0) {
        // Uses the user name remembered from step 1, so a client that computed its proof with
        // another name fails.
        result = srp_client_proof(group, s->device_id, s->salt, sizeof s->salt, pk, pk_length, s->pk,
                                  s->pk_length, s->key, m1);
    }
    if (result == 0 && CRYPTO_memcmp(m1, proof, SRP_HASH_LENGTH) != 0) {
        result = -1;
    }
    if (result == 0) {
        // M2 is computed only after M1 matched, so a client with the wrong PIN gets no server
        // proof to test guesses against.
        result = srp_server_proof(pk, pk_length, m1, s->key, server_proof);
    }
    if (result != 0) {
        drop_srp(s);
        return result;
    }
    // Only K goes on to step 3.
    uint8_t key[SRP_KEY_LENGTH];
    // drop_srp wipes the session key with the rest, so it is parked in a local, put back, and both
    // flags are set again.
    std::memcpy(key, s->key, sizeof key);
    drop_srp(s);
    std::memcpy(s->key, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    s->srp = true;
    s->has_key = true;
    return 0;
}

int pair_pin_confirm(pair_session *session, const pair_identity *identity, uint8_t epk[32],
                     uint8_t tag[16]) {
    pair_pin_state_s *s = state_of(session, false);
    if (s == nullptr || !s->has_key) {
        if (s != nullptr) {
            drop_srp(s);
        }
        return -2;
    }
    uint8_t aes_key[16], iv[16];
    const bool derived = derive("Pair-Setup-AES-Key", s->key, aes_key) &&
                         derive("Pair-Setup-AES-IV", s->key, iv);
    // Dropped before the arguments are judged, so the session key serves one step 3 whatever its
    // outcome. From here on only the derived key and IV are used.
    drop_srp(s);
    if (epk == nullptr || tag == nullptr || identity == nullptr || !derived) {
        OPENSSL_cleanse(aes_key, sizeof aes_key);
        OPENSSL_cleanse(iv, sizeof iv);
        return epk == nullptr || tag == nullptr || identity == nullptr ? -2 : -3;
    }
    int result = 0;
    uint8_t client_key[32], server_key[32];
    // Only the last byte counts up, without carry: 0xFF becomes 0x00. The client must have
    // encrypted with this same IV.
    ++iv[15];
    if (gcm_decrypt(epk, 32, client_key, aes_key, iv, tag) != 32) {
        result = -1;
    } else if (pair_public_key(identity, server_key) != 0) {
        result = -3;
    } else {
        // GCM must not use one IV twice under the same key, so the answer takes the next value: a
        // derived last byte of 0x10 means 0x11 for decrypting and 0x12 for encrypting.
        ++iv[15];
        if (gcm_encrypt(server_key, 32, epk, aes_key, iv, tag) != 32) {
            result = -3;
        }
    }
    // The client's key is kept and the state set only once the server's answer is ready, so a
    // failure in either direction does not mark the session as paired.
    if (result == 0) {
        std::memcpy(s->client_key, client_key, 32);
        s->has_client_key = true;
        pair_session_set_paired(session);
    }
    OPENSSL_cleanse(aes_key, sizeof aes_key);
    OPENSSL_cleanse(iv, sizeof iv);
    OPENSSL_cleanse(client_key, sizeof client_key);
    return result;
}

void pair_pin_abort(pair_session *session) {
    if (pair_pin_state_s *s = state_of(session, false)) {
        drop_srp(s);
    }
}

int pair_client_info(const pair_session *session, char **device_id, char **key_base64) {
    // Cleared before the argument check, so the caller can free both on every path.
    if (device_id != nullptr) *device_id = nullptr;
    if (key_base64 != nullptr) *key_base64 = nullptr;
    if (session == nullptr || device_id == nullptr || key_base64 == nullptr) {
        return -1;
    }
    const pair_pin_state *s = pair_session_pin_state(session);
    if (s == nullptr) {
        return 0;
    }
    if (s->has_device_id) {
        *device_id = strdup(s->device_id);
        if (*device_id == nullptr) {
            return -1;
        }
    }
    if (s->has_client_key) {
        // 32 bytes make 11 groups of three, the last one padded, and so 44 characters; the 45th
        // byte is for the terminator.
        char *text = static_cast<char *>(std::malloc(45));
        if (text == nullptr || base64_encode(s->client_key, 32, text, 45) != 44) {
            std::free(text);
            // The id copied above is given back too, so a failure never returns half a result. It
            // may be null here, which free accepts.
            std::free(*device_id);
            *device_id = nullptr;
            return -1;
        }
        *key_base64 = text;
    }
    return 0;
}

}  // extern "C"
