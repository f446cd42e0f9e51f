/*
 * Keeps the server's signing identity and runs the pair-verify handshake of one connection as a
 * small state machine. pair_verify_keys agrees on a shared secret and opens state 2;
 * pair_verify_sign and pair_verify_check then work only in that state, and a good check moves to
 * state 3, where pair_shared_secret starts to answer. Signing and checking each rebuild the same
 * cipher from the secret, so they share no cipher object but depend on fixed keystream positions.
 * The session also owns the PIN pairing state, which it only stores, hands out and frees.
 */
#include "airplay/crypto/pairing.h"

#include "airplay/crypto/crypto.h"
#include "airplay/crypto/pairing_pin.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

struct pair_identity_s {
    ed25519_key *key = nullptr;
};

struct pair_session_s {
    // Gates the functions below: 2 is needed to sign or check, 3 to read the secret.
    int state = 0;
    // Obtained through ed25519_key_copy and destroyed with the session, independently of the
    // identity object.
    ed25519_key *identity = nullptr;
    ed25519_key *client_ed25519 = nullptr;
    x25519_key *client_x25519 = nullptr;
    x25519_key *server_x25519 = nullptr;
    // The raw forms are kept beside the key objects because the signed messages are built from
    // these exact bytes.
    uint8_t client_x25519_raw[32] = {};
    uint8_t client_ed25519_raw[32] = {};
    uint8_t server_x25519_raw[32] = {};
    uint8_t secret[32] = {};
    pair_pin_state *pin = nullptr;  // PIN pairing (pairing_pin.cpp)
};

namespace {

// Runs on fresh sessions too, so it relies on the destroy functions accepting null. Setting the
// pointers to null keeps a later call, such as the one in pair_session_free, from destroying a key
// twice. The state and the raw public keys are left alone.
void drop_handshake(pair_session_s *s) {
    ed25519_key_destroy(s->client_ed25519);
    x25519_key_destroy(s->client_x25519);
    x25519_key_destroy(s->server_x25519);
    s->client_ed25519 = nullptr;
    s->client_x25519 = nullptr;
    s->server_x25519 = nullptr;
    OPENSSL_cleanse(s->secret, sizeof s->secret);
}

// Key or IV of the handshake cipher: SHA-512(label || secret)[0..16].
bool derive(const char *label, const uint8_t secret[32], uint8_t out[16]) {
    sha_ctx *sha = sha_init();
    uint8_t digest[64];
    const bool ok = sha != nullptr &&
                    sha_update(sha, reinterpret_cast<const uint8_t *>(label), std::strlen(label)) == 0 &&
                    sha_update(sha, secret, 32) == 0 && sha_final(sha, digest) == 0;
    sha_free(sha);
    if (ok) {
        std::memcpy(out, digest, 16);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

// Two labels draw separate key and IV values from one secret. Each call returns a cipher at the
// start of its keystream, which the caller must free; null when a hash or the cipher setup fails.
aes_ctx *handshake_cipher(const uint8_t secret[32]) {
    uint8_t key[16], iv[16];
    aes_ctx *ctx = nullptr;
    if (derive("Pair-Verify-AES-Key", secret, key) && derive("Pair-Verify-AES-IV", secret, iv)) {
        ctx = ctr_cipher_new(key, iv);
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return ctx;
}

}  // namespace

extern "C" {

pair_identity *pair_identity_new(const char *device_id, const char *key_file, int *new_key) {
    if (new_key != nullptr) {
        *new_key = 0;
    }
    ed25519_key *key = ed25519_key_generate(device_id, key_file, new_key);
    if (key == nullptr) {
        return nullptr;
    }
    // Until the identity object exists nothing owns the key, so the failure path has to destroy it
    // here.
    auto *identity = new (std::nothrow) pair_identity_s;
    if (identity == nullptr) {
        ed25519_key_destroy(key);
        return nullptr;
    }
    identity->key = key;
    return identity;
}

void pair_identity_free(pair_identity *identity) {
    if (identity != nullptr) {
        ed25519_key_destroy(identity->key);
        delete identity;
    }
}

int pair_public_key(const pair_identity *identity, uint8_t out[32]) {
    return identity == nullptr ? -1 : ed25519_key_get_raw(out, identity->key);
}

pair_session *pair_session_new(const pair_identity *identity) {
    if (identity == nullptr) {
        return nullptr;
    }
    auto *session = new (std::nothrow) pair_session_s;
    if (session == nullptr) {
        return nullptr;
    }
    session->identity = ed25519_key_copy(identity->key);
    if (session->identity == nullptr) {
        delete session;
        return nullptr;
    }
    return session;
}

// Frees everything the session owns, with drop_handshake clearing the shared secret before the
// memory goes back.
void pair_session_free(pair_session *session) {
    if (session != nullptr) {
        drop_handshake(session);
        pair_pin_state_free(session->pin);
        ed25519_key_destroy(session->identity);
        delete session;
    }
}

int pair_session_state(const pair_session *session) { return session != nullptr ? session->state : 0; }

// The earlier state is not looked at: a session in state 2 falls back to 1 and needs
// pair_verify_keys again before it can sign or check.
void pair_session_set_paired(pair_session *session) {
    if (session != nullptr) {
        session->state = 1;
    }
}

// 0 means yes, so the result must not be used as a truth value.
int pair_session_can_verify(const pair_session *session) {
    return session != nullptr && (session->state == 1 || session->state == 2) ? 0 : -1;
}

int pair_verify_keys(pair_session *s, const uint8_t client_x25519[32],
                     const uint8_t client_ed25519[32]) {
    // A verified session is refused here, so its keys and secret cannot be swapped afterwards.
    // State 0 is let through; pair_session_can_verify is the separate test that excludes it.
    if (s == nullptr || s->state == 3 || client_x25519 == nullptr || client_ed25519 == nullptr) {
        return -1;
    }
    drop_handshake(s);
    s->client_x25519 = x25519_key_from_raw(client_x25519);
    s->client_ed25519 = ed25519_key_from_raw(client_ed25519);
    // A new server key for each handshake gives each one a secret of its own.
    s->server_x25519 = x25519_key_generate();
    if (s->client_x25519 == nullptr || s->client_ed25519 == nullptr || s->server_x25519 == nullptr ||
        x25519_key_get_raw(s->server_x25519_raw, s->server_x25519) != 0 ||
        x25519_derive_secret(s->secret, s->server_x25519, s->client_x25519) != 0) {
        drop_handshake(s);
        return -1;
    }
    std::memcpy(s->client_x25519_raw, client_x25519, 32);
    std::memcpy(s->client_ed25519_raw, client_ed25519, 32);
    s->state = 2;
    return 0;
}

int pair_verify_public_key(const pair_session *s, uint8_t out[32]) {
    if (s == nullptr || s->state != 2 || out == nullptr) {
        return -1;
    }
    std::memcpy(out, s->server_x25519_raw, 32);
    return 0;
}

int pair_verify_sign(pair_session *s, uint8_t out[64]) {
    if (s == nullptr || s->state != 2 || out == nullptr) {
        return -1;
    }
    // Bytes 0..31 are the server's key and 32..63 the client's. pair_verify_check uses the
    // opposite order, so the server's signature sent back to it does not fit the message it
    // checks.
    uint8_t message[64], signature[64];
    std::memcpy(message, s->server_x25519_raw, 32);
    std::memcpy(message + 32, s->client_x25519_raw, 32);
    aes_ctx *cipher = handshake_cipher(s->secret);
    const bool ok = cipher != nullptr && ed25519_sign(signature, message, 64, s->identity) == 0 &&
                    ctr_cipher_apply(cipher, signature, out, 64) == 0;
    ctr_cipher_free(cipher);
    return ok ? 0 : -1;
}

int pair_verify_check(pair_session *s, const uint8_t encrypted[64]) {
    if (s == nullptr || s->state != 2 || encrypted == nullptr) {
        return -1;
    }
    aes_ctx *cipher = handshake_cipher(s->secret);
    // Encrypting 64 zero bytes in place serves only to advance the counter by four AES blocks, so
    // that the client's signature meets keystream bytes 64..127.
    uint8_t skip[64] = {}, signature[64], message[64];
    // The first 64 keystream bytes covered the server's own signature.
    bool ok = cipher != nullptr && ctr_cipher_apply(cipher, skip, skip, 64) == 0 &&
              ctr_cipher_apply(cipher, encrypted, signature, 64) == 0;
    ctr_cipher_free(cipher);
    if (!ok) {
        return -2;
    }
    std::memcpy(message, s->client_x25519_raw, 32);
    std::memcpy(message + 32, s->server_x25519_raw, 32);
    // Anything but 1 counts as a bad signature. The state then stays 2, and the same handshake can
    // be checked again.
    if (ed25519_verify(signature, message, 64, s->client_ed25519) != 1) {
        return -2;
    }
    s->state = 3;
    return 0;
}

// Returns 1 for success, unlike the neighbouring functions, where 0 is success.
int pair_shared_secret(const pair_session *s, uint8_t out[32]) {
    // Before verification the secret proves nothing (and in state 1 it is
    // still all zeros), so nothing is handed out.
    if (s == nullptr || s->state != 3 || out == nullptr) {
        return 0;
    }
    std::memcpy(out, s->secret, 32);
    return 1;
}

int pair_client_public_key(const pair_session *s, uint8_t out[32]) {
    // The key object marks that step one succeeded, so this answers in state 2 as well, before the
    // client has proved that it holds the key.
    if (s == nullptr || s->client_ed25519 == nullptr || out == nullptr) {
        return -1;
    }
    std::memcpy(out, s->client_ed25519_raw, 32);
    return 0;
}

// Gives out the address of the pointer so that the PIN module can create the state on first use
// while the session remains its owner.
pair_pin_state **pair_session_pin_slot(pair_session *s) { return s != nullptr ? &s->pin : nullptr; }

const pair_pin_state *pair_session_pin_state(const pair_session *s) {
    return s != nullptr ? s->pin : nullptr;
}

}  // extern "C"
