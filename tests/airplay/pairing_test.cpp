/*
 * Plays the pair-verify exchange from both ends: the library's session calls act as the server,
 * and Sender answers with its own OpenSSL code, so the two sides check each other. A complete run
 * gives the session the sender's keys, reads its public key and sealed signature, then hands back
 * the sender's sealed signature. The session state goes from 0 to 2 and then to 3 along the way,
 * and the tests fix which calls are refused in which state. Others cover a repeated first step and
 * an identity reloaded from its key file.
 */
#include "airplay/crypto/pairing.h"

#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

// The sender's side of pair-verify, on OpenSSL directly.
struct Sender {
    // Both start as null because EVP_PKEY_keygen allocates a key only when the pointer it gets is
    // null. The destructor frees them.
    EVP_PKEY *x = nullptr;
    EVP_PKEY *ed = nullptr;
    uint8_t x_raw[32] = {}, ed_raw[32] = {};

    Sender() {
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &x);
        EVP_PKEY_CTX_free(c);
        c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &ed);
        EVP_PKEY_CTX_free(c);
        size_t n = 32;
        EVP_PKEY_get_raw_public_key(x, x_raw, &n);
        // The getter reads the buffer size from n and writes the key length back, so n is set
        // again for the second key.
        n = 32;
        EVP_PKEY_get_raw_public_key(ed, ed_raw, &n);
    }
    ~Sender() {
        EVP_PKEY_free(x);
        EVP_PKEY_free(ed);
    }

    // Returns the plain X25519 result, not a hash of it, so it can be compared byte for byte with
    // what pair_shared_secret gives.
    std::vector<uint8_t> secret_with(const uint8_t server_x[32]) {
        EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_x, 32);
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(x, nullptr);
        std::vector<uint8_t> secret(32);
        size_t n = 32;
        EVP_PKEY_derive_init(c);
        EVP_PKEY_derive_set_peer(c, peer);
        EVP_PKEY_derive(c, secret.data(), &n);
        EVP_PKEY_CTX_free(c);
        EVP_PKEY_free(peer);
        return secret;
    }

    // Hashes the label without its terminating zero, then the secret, and keeps the first 16 of
    // the 64 digest bytes. That is the size of both an AES-128 key and a CTR counter block.
    static std::vector<uint8_t> half_hash(const char *label, const std::vector<uint8_t> &secret) {
        std::vector<uint8_t> in(label, label + std::strlen(label));
        in.insert(in.end(), secret.begin(), secret.end());
        uint8_t digest[64];
        unsigned n = 0;
        EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha512(), nullptr);
        return {digest, digest + 16};
    }

    // AES-128-CTR over `in` after skipping `skip` keystream bytes.
    static std::vector<uint8_t> ctr(const std::vector<uint8_t> &secret, const uint8_t *in,
                                    size_t skip) {
        // Key and IV come from the same secret under two labels, so both sides can work them out
        // alone. CTR only XORs a keystream, so this one function both opens the server's signature
        // and seals the sender's.
        const auto key = half_hash("Pair-Verify-AES-Key", secret);
        const auto iv = half_hash("Pair-Verify-AES-IV", secret);
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
        std::vector<uint8_t> pad(skip), out(64);
        int n = 0;
        if (skip > 0) {
            // Encrypting throwaway bytes moves the keystream on. A skip of 64 uses up four 16-byte
            // blocks, the ones that covered the server's signature, so the output starts at the
            // fifth.
            EVP_EncryptUpdate(c, pad.data(), &n, pad.data(), static_cast<int>(skip));
        }
        EVP_EncryptUpdate(c, out.data(), &n, in, 64);
        EVP_CIPHER_CTX_free(c);
        return out;
    }

    static bool verify(const uint8_t pub[32], const uint8_t *sig, const uint8_t *msg, size_t n) {
        EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        // Ed25519 hashes internally, so no digest is named and the message goes in whole. A failed
        // init gives false without trying the signature.
        const bool ok = EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestVerify(c, sig, 64, msg, n) == 1;
        EVP_MD_CTX_free(c);
        EVP_PKEY_free(key);
        return ok;
    }

    std::vector<uint8_t> sign(const uint8_t *msg, size_t n) {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        std::vector<uint8_t> sig(64);
        size_t len = 64;
        EVP_DigestSignInit(c, nullptr, nullptr, nullptr, ed);
        EVP_DigestSign(c, sig.data(), &len, msg, n);
        EVP_MD_CTX_free(c);
        return sig;
    }
};

TEST(AirplayPairing, BothSidesVerifyAndAgreeOnTheSecret) {
    pair_identity *identity = pair_identity_new("02:11:22:33:44:55", "", nullptr);
    ASSERT_NE(identity, nullptr);
    uint8_t server_ed[32];
    ASSERT_EQ(0, pair_public_key(identity, server_ed));
    pair_session *session = pair_session_new(identity);
    pair_identity_free(identity);  // the session keeps its own reference
    ASSERT_NE(session, nullptr);
    // A new session may not verify until it is marked as paired. The mark is set directly here,
    // with no setup exchange.
    EXPECT_EQ(-1, pair_session_can_verify(session));
    pair_session_set_paired(session);
    EXPECT_EQ(0, pair_session_can_verify(session));

    Sender sender;
    ASSERT_EQ(0, pair_verify_keys(session, sender.x_raw, sender.ed_raw));
    EXPECT_EQ(2, pair_session_state(session));
    uint8_t server_x[32], encrypted[64], secret[32];
    ASSERT_EQ(0, pair_verify_public_key(session, server_x));
    ASSERT_EQ(0, pair_verify_sign(session, encrypted));
    EXPECT_EQ(0, pair_shared_secret(session, secret));  // not before state 3

    const auto shared = sender.secret_with(server_x);
    const auto signature = Sender::ctr(shared, encrypted, 0);
    uint8_t message[64];
    // Each side signs its own X25519 key followed by the other's. The server's message is
    // therefore server_x then x_raw, and the sender's below is the reverse.
    std::memcpy(message, server_x, 32);
    std::memcpy(message + 32, sender.x_raw, 32);
    EXPECT_TRUE(Sender::verify(server_ed, signature.data(), message, 64));

    std::memcpy(message, sender.x_raw, 32);
    std::memcpy(message + 32, server_x, 32);
    const auto ours = sender.sign(message, 64);
    auto sealed = Sender::ctr(shared, ours.data(), 64);
    // In CTR a flipped bit in the sealed bytes flips the same bit of the opened signature, so the
    // check fails with -2. The state stays at 2, which is why flipping it back lets the same
    // session succeed.
    sealed[5] ^= 1;
    EXPECT_EQ(-2, pair_verify_check(session, sealed.data()));
    EXPECT_EQ(2, pair_session_state(session));
    sealed[5] ^= 1;
    ASSERT_EQ(0, pair_verify_check(session, sealed.data()));
    EXPECT_EQ(3, pair_session_state(session));
    ASSERT_EQ(1, pair_shared_secret(session, secret));
    EXPECT_EQ(shared, std::vector<uint8_t>(secret, secret + 32));
    uint8_t client_ed[32];
    ASSERT_EQ(0, pair_client_public_key(session, client_ed));
    EXPECT_EQ(0, std::memcmp(client_ed, sender.ed_raw, 32));

    // Verified: no second step one, no second check.
    EXPECT_EQ(-1, pair_verify_keys(session, sender.x_raw, sender.ed_raw));
    EXPECT_EQ(-1, pair_verify_check(session, sealed.data()));
    EXPECT_EQ(-1, pair_session_can_verify(session));
    pair_session_free(session);
}

TEST(AirplayPairing, WrongStatesAndUnusableKeysAreRefused) {
    pair_identity *identity = pair_identity_new("x", nullptr, nullptr);
    pair_session *session = pair_session_new(identity);
    uint8_t out32[32], out64[64] = {};
    EXPECT_EQ(-1, pair_verify_public_key(session, out32));
    EXPECT_EQ(-1, pair_verify_sign(session, out64));
    EXPECT_EQ(-1, pair_verify_check(session, out64));
    EXPECT_EQ(-1, pair_client_public_key(session, out32));
    // For this call 0 means no secret is available and 1 is success, unlike the others here, where
    // 0 is success.
    EXPECT_EQ(0, pair_shared_secret(session, out32));
    const uint8_t zero[32] = {};  // a small-order X25519 key
    Sender sender;
    EXPECT_EQ(-1, pair_verify_keys(session, zero, sender.ed_raw));
    // A refused step one leaves the session where it was, not half started.
    EXPECT_EQ(0, pair_session_state(session));
    EXPECT_EQ(nullptr, pair_session_new(nullptr));
    pair_session_free(session);
    pair_identity_free(identity);
}

TEST(AirplayPairing, TwoStepOnesGiveTwoKeysAndOnlyTheLastVerifies) {
    pair_identity *identity = pair_identity_new("x", nullptr, nullptr);
    pair_session *session = pair_session_new(identity);
    pair_session_set_paired(session);
    Sender sender;
    uint8_t first[32], second[32];
    ASSERT_EQ(0, pair_verify_keys(session, sender.x_raw, sender.ed_raw));
    ASSERT_EQ(0, pair_verify_public_key(session, first));
    // State 2 still accepts another step one, which replaces the server's key pair. After state 3
    // it would be refused.
    ASSERT_EQ(0, pair_verify_keys(session, sender.x_raw, sender.ed_raw));
    ASSERT_EQ(0, pair_verify_public_key(session, second));
    EXPECT_NE(0, std::memcmp(first, second, 32));
    // A step two made against the first key fails.
    const auto shared = sender.secret_with(first);
    uint8_t message[64];
    std::memcpy(message, sender.x_raw, 32);
    std::memcpy(message + 32, first, 32);
    // The signature and its sealing are correct for the first key, so only the replaced key can
    // make the check fail. The temporary from sign() lives until the whole statement ends, so its
    // data() pointer holds through the ctr call.
    const auto sealed = Sender::ctr(shared, sender.sign(message, 64).data(), 64);
    EXPECT_EQ(-2, pair_verify_check(session, sealed.data()));
    pair_session_free(session);
    pair_identity_free(identity);
}

TEST(AirplayPairing, IdentityKeyFileKeepsTheKey) {
    velvane::testing::TempDir dir;
    const std::string path = (dir / "identity.key").string();
    // Starts at a value that neither expectation accepts, so the first call has to write it: 1 for
    // a newly made key, then 0 for one that was already in the file.
    int created = -1;
    pair_identity *a = pair_identity_new("x", path.c_str(), &created);
    EXPECT_EQ(1, created);
    pair_identity *b = pair_identity_new("x", path.c_str(), &created);
    EXPECT_EQ(0, created);
    uint8_t ka[32], kb[32];
    pair_public_key(a, ka);
    pair_public_key(b, kb);
    EXPECT_EQ(0, std::memcmp(ka, kb, 32));
    pair_identity_free(a);
    pair_identity_free(b);
}

}  // namespace
