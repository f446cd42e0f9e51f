/*
 * Computes the server side of an SRP-6a exchange on OpenSSL big numbers and SHA-1 digests,
 * together with the client proof M1. The exported steps keep no state: the caller carries values
 * from one to the next, from salt and password to x and v, then B, u, S, the session key and the
 * two proofs. Most incoming numbers pass through number(), which drops leading zeros and checks
 * the length, while hash() makes the digests and failed() reports OpenSSL errors. Padding matters
 * throughout, because a digest over the padded form of a number differs from one over its short
 * form.
 */
#include "airplay/crypto/srp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t kN2048[] = {
    0xAC, 0x6B, 0xDB, 0x41, 0x32, 0x4A, 0x9A, 0x9B, 0xF1, 0x66, 0xDE, 0x5E, 0x13, 0x89, 0x58, 0x2F,
    0xAF, 0x72, 0xB6, 0x65, 0x19, 0x87, 0xEE, 0x07, 0xFC, 0x31, 0x92, 0x94, 0x3D, 0xB5, 0x60, 0x50,
    0xA3, 0x73, 0x29, 0xCB, 0xB4, 0xA0, 0x99, 0xED, 0x81, 0x93, 0xE0, 0x75, 0x77, 0x67, 0xA1, 0x3D,
    0xD5, 0x23, 0x12, 0xAB, 0x4B, 0x03, 0x31, 0x0D, 0xCD, 0x7F, 0x48, 0xA9, 0xDA, 0x04, 0xFD, 0x50,
    0xE8, 0x08, 0x39, 0x69, 0xED, 0xB7, 0x67, 0xB0, 0xCF, 0x60, 0x95, 0x17, 0x9A, 0x16, 0x3A, 0xB3,
    0x66, 0x1A, 0x05, 0xFB, 0xD5, 0xFA, 0xAA, 0xE8, 0x29, 0x18, 0xA9, 0x96, 0x2F, 0x0B, 0x93, 0xB8,
    0x55, 0xF9, 0x79, 0x93, 0xEC, 0x97, 0x5E, 0xEA, 0xA8, 0x0D, 0x74, 0x0A, 0xDB, 0xF4, 0xFF, 0x74,
    0x73, 0x59, 0xD0, 0x41, 0xD5, 0xC3, 0x3E, 0xA7, 0x1D, 0x28, 0x1E, 0x44, 0x6B, 0x14, 0x77, 0x3B,
    0xCA, 0x97, 0xB4, 0x3A, 0x23, 0xFB, 0x80, 0x16, 0x76, 0xBD, 0x20, 0x7A, 0x43, 0x6C, 0x64, 0x81,
    0xF1, 0xD2, 0xB9, 0x07, 0x87, 0x17, 0x46, 0x1A, 0x5B, 0x9D, 0x32, 0xE6, 0x88, 0xF8, 0x77, 0x48,
    0x54, 0x45, 0x23, 0xB5, 0x24, 0xB0, 0xD5, 0x7D, 0x5E, 0xA7, 0x7A, 0x27, 0x75, 0xD2, 0xEC, 0xFA,
    0x03, 0x2C, 0xFB, 0xDB, 0xF5, 0x2F, 0xB3, 0x78, 0x61, 0x60, 0x27, 0x90, 0x04, 0xE5, 0x7A, 0xE6,
    0xAF, 0x87, 0x4E, 0x73, 0x03, 0xCE, 0x53, 0x29, 0x9C, 0xCC, 0x04, 0x1C, 0x7B, 0xC3, 0x08, 0xD8,
    0x2A, 0x56, 0x98, 0xF3, 0xA8, 0xD0, 0xC3, 0x82, 0x71, 0xAE, 0x35, 0xF8, 0xE9, 0xDB, 0xFB, 0xB6,
    0x94, 0xB5, 0xC8, 0x03, 0xD8, 0x9F, 0x7A, 0xE4, 0x35, 0xDE, 0x23, 0x6D, 0x52, 0x5F, 0x54, 0x75,
    0x9B, 0x65, 0xE3, 0x72, 0xFC, 0xD6, 0x8E, 0xF2, 0x0F, 0xA7, 0x11, 0x1F, 0x9E, 0x4A, 0xFF, 0x73};

constexpr uint8_t kN1024[] = {
    0xEE, 0xAF, 0x0A, 0xB9, 0xAD, 0xB3, 0x8D, 0xD6, 0x9C, 0x33, 0xF8, 0x0A, 0xFA, 0x8F, 0xC5, 0xE8,
    0x60, 0x72, 0x61, 0x87, 0x75, 0xFF, 0x3C, 0x0B, 0x9E, 0xA2, 0x31, 0x4C, 0x9C, 0x25, 0x65, 0x76,
    0xD6, 0x74, 0xDF, 0x74, 0x96, 0xEA, 0x81, 0xD3, 0x38, 0x3B, 0x48, 0x13, 0xD6, 0x92, 0xC6, 0xE0,
    0xE0, 0xD5, 0xD8, 0xE2, 0x50, 0xB9, 0x8B, 0xE4, 0x8E, 0x49, 0x5C, 0x1D, 0x60, 0x89, 0xDA, 0xD1,
    0x5D, 0xC7, 0xD7, 0xB4, 0x61, 0x54, 0xD6, 0xB6, 0xCE, 0x8E, 0xF4, 0xAD, 0x69, 0xB1, 0x5D, 0x49,
    0x82, 0x55, 0x9B, 0x29, 0x7B, 0xCF, 0x18, 0x85, 0xC5, 0x29, 0xF5, 0x66, 0x66, 0x0E, 0x57, 0xEC,
    0x68, 0xED, 0xBC, 0x3C, 0x05, 0x72, 0x6C, 0xC0, 0x2F, 0xD4, 0xCB, 0xF4, 0x97, 0x6E, 0xAA, 0x9A,
    0xFD, 0x51, 0x38, 0xFE, 0x83, 0x76, 0x43, 0x5B, 0x9F, 0xC6, 0x1D, 0x2F, 0xC0, 0xEB, 0x06, 0xE3};

// The groups only point at the static tables above, so their addresses stay valid for the whole
// program. The lengths come from sizeof: 256 bytes for 2048 bits, 128 for 1024.
const srp_group kGroup2048{kN2048, sizeof kN2048, 2};
const srp_group kGroup1024{kN1024, sizeof kN1024, 2};

constexpr int kOk = 0, kRefused = -1, kArguments = -2, kLocal = -3;

// Reports a local OpenSSL failure; true when `ok` is false.
bool failed(const char *where, bool ok) {
    if (!ok) {
        char text[256] = "unknown error";
        const unsigned long code = ERR_get_error();
        // ERR_get_error takes the oldest queued entry and returns 0 when there is none; the
        // default text then stands.
        if (code != 0) {
            ERR_error_string_n(code, text, sizeof text);
        }
        // Drops whatever else is queued on this thread, so a later report cannot show a stale
        // error.
        ERR_clear_error();
        std::fprintf(stderr, "SRP error at %s: %s\n", where, text);
    }
    return !ok;
}

// BN_clear_free wipes the digits before releasing them; x, b, v and S all live in such numbers.
struct BnFree {
    void operator()(BIGNUM *n) const { BN_clear_free(n); }
};
struct CtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// May hold null after a failed allocation. Callers test every pointer at the head of their &&
// chain, before any arithmetic uses it.
Bn bn_new() { return Bn(BN_new()); }
// The cast to int cannot overflow here: lengths are the hash size or at most a group's n_length,
// which valid_group caps.
Bn bn_from(const uint8_t *bytes, size_t length) {
    return Bn(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
}

// Bytes of a number without leading zeros, or padded to `pad` bytes.
bool to_bytes(const BIGNUM *n, std::vector<uint8_t> &out, size_t pad = 0) {
    // With pad 4 the number 0x0102 becomes 00 00 01 02; without padding it is 01 02. BN_bn2binpad
    // returns -1 when the number needs more than pad bytes, which makes the result false.
    if (pad > 0) {
        out.assign(pad, 0);
        return BN_bn2binpad(n, out.data(), static_cast<int>(pad)) == static_cast<int>(pad);
    }
    // Zero has no significant bytes, so it gives an empty vector.
    out.assign(static_cast<size_t>(BN_num_bytes(n)), 0);
    BN_bn2bin(n, out.data());
    return true;
}

// A borrowed view that owns nothing: the bytes must live until hash() returns.
struct Chunk {
    const uint8_t *data;
    size_t length;
};

// SHA-1 over the chunks in order.
bool hash(std::initializer_list<Chunk> chunks, uint8_t out[SRP_HASH_LENGTH]) {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    if (failed("hash_init", ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1)) {
        return false;
    }
    // Feeding the chunks one after another gives the same digest as hashing their concatenation,
    // without building a joined copy of secret data.
    for (const Chunk &chunk : chunks) {
        // An empty chunk adds nothing to the digest, and its pointer may be null, as with an empty
        // vector.
        if (chunk.length > 0 &&
            failed("hash_update", EVP_DigestUpdate(ctx.get(), chunk.data, chunk.length) == 1)) {
            return false;
        }
    }
    unsigned int written = 0;
    return !failed("hash_final", EVP_DigestFinal_ex(ctx.get(), out, &written) == 1 &&
                                     written == SRP_HASH_LENGTH);
}

Chunk bytes_of(const std::vector<uint8_t> &v) { return {v.data(), v.size()}; }
Chunk text_of(const char *t) { return {reinterpret_cast<const uint8_t *>(t), std::strlen(t)}; }

// The nonzero first byte makes n_length the exact byte length of N. Padding, the length check in
// number() and the size of output buffers all depend on that.
bool valid_group(const srp_group *group) {
    return group != nullptr && group->n != nullptr && group->n_length > 0 &&
           group->n_length <= SRP_MAX_N_LENGTH && group->n[0] != 0 && group->g > 1;
}

// A number given by the peer or the caller: not empty, not longer than N
// once leading zeros are dropped.
Bn number(const srp_group *group, const uint8_t *bytes, size_t length, int &result) {
    if (bytes == nullptr || length == 0) {
        result = bytes == nullptr ? kArguments : kRefused;
        return nullptr;
    }
    // Stops at the last byte, so 00 00 05 becomes 05 while 00 00 becomes a single 00, which is
    // accepted as the number zero.
    while (length > 1 && bytes[0] == 0) {
        ++bytes;
        --length;
    }
    // Compares byte counts, not values: a number as long as N but larger than it passes and is
    // reduced by the modular arithmetic later.
    if (length > group->n_length) {
        result = kRefused;
        return nullptr;
    }
    Bn n = bn_from(bytes, length);
    // A null return goes with a result other than kOk, so callers test the pointer and pass result
    // on.
    result = failed("bn_bin2bn", n != nullptr) ? kLocal : kOk;
    return n;
}

}  // namespace

extern "C" {

const srp_group *srp_group_2048(void) { return &kGroup2048; }
const srp_group *srp_group_1024(void) { return &kGroup1024; }

int srp_multiplier(const srp_group *group, uint8_t k[SRP_HASH_LENGTH]) {
    if (!valid_group(group) || k == nullptr) {
        return kArguments;
    }
    // PAD(g): for the 2048-bit group this is 255 zero bytes followed by 2.
    std::vector<uint8_t> g(group->n_length, 0);
    g.back() = group->g;
    return hash({{group->n, group->n_length}, bytes_of(g)}, k) ? kOk : kLocal;
}

int srp_private_key(const uint8_t *salt, size_t salt_length, const char *user,
                    const char *password, uint8_t x[SRP_HASH_LENGTH]) {
    if (salt == nullptr || salt_length == 0 || user == nullptr || password == nullptr || x == nullptr) {
        return kArguments;
    }
    // The inner digest depends only on user and password, without the salt, so it is wiped whether
    // or not the outer hash succeeds.
    uint8_t inner[SRP_HASH_LENGTH];
    const bool ok = hash({text_of(user), text_of(":"), text_of(password)}, inner) &&
                    hash({{salt, salt_length}, {inner, sizeof inner}}, x);
    OPENSSL_cleanse(inner, sizeof inner);
    return ok ? kOk : kLocal;
}

int srp_verifier(const srp_group *group, const uint8_t x[SRP_HASH_LENGTH], uint8_t *v) {
    if (!valid_group(group) || x == nullptr || v == nullptr) {
        return kArguments;
    }
    Ctx ctx(BN_CTX_new());
    Bn n = bn_from(group->n, group->n_length), g = bn_new(), xn = bn_from(x, SRP_HASH_LENGTH),
       out = bn_new();
    // The && chain stops at the first failure, so no null pointer reaches OpenSSL. With toy values
    // N = 23, g = 5 and x = 3, v is 125 mod 23 = 10. Padding keeps the output at n_length bytes
    // even when v is small.
    if (failed("srp_verifier", ctx && n && g && xn && out && BN_set_word(g.get(), group->g) == 1 &&
                                   BN_mod_exp(out.get(), g.get(), xn.get(), n.get(), ctx.get()) == 1 &&
                                   BN_bn2binpad(out.get(), v, static_cast<int>(group->n_length)) ==
                                       static_cast<int>(group->n_length))) {
        return kLocal;
    }
    return kOk;
}

int srp_server_public(const srp_group *group, const uint8_t *v, size_t v_length,
                      const uint8_t *b, size_t b_length, uint8_t *out, size_t *out_length) {
    if (!valid_group(group) || out == nullptr || out_length == nullptr) {
        return kArguments;
    }
    int result = kOk;
    // A null v or b yields kArguments from number(), an empty one kRefused.
    Bn vn = number(group, v, v_length, result);
    if (!vn) return result;
    Bn bn = number(group, b, b_length, result);
    if (!bn) return result;
    uint8_t k[SRP_HASH_LENGTH];
    if (srp_multiplier(group, k) != kOk) {
        return kLocal;
    }
    Ctx ctx(BN_CTX_new());
    Bn n = bn_from(group->n, group->n_length), g = bn_new(), kn = bn_from(k, sizeof k),
       kv = bn_new(), gb = bn_new(), sum = bn_new();
    // Continuing the toy values with k = 3, v = 10 and b = 4: k*v is 30 mod 23 = 7, g^b is 625 mod
    // 23 = 4, and B is 11.
    if (failed("srp_server_public",
               ctx && n && g && kn && kv && gb && sum && BN_set_word(g.get(), group->g) == 1 &&
                   BN_mod_mul(kv.get(), kn.get(), vn.get(), n.get(), ctx.get()) == 1 &&
                   BN_mod_exp(gb.get(), g.get(), bn.get(), n.get(), ctx.get()) == 1 &&
                   BN_mod_add(sum.get(), kv.get(), gb.get(), n.get(), ctx.get()) == 1)) {
        return kLocal;
    }
    std::vector<uint8_t> bytes;
    // The sum is below N, so it fits the n_length bytes the caller provides. The output is written
    // only after all arithmetic has succeeded.
    to_bytes(sum.get(), bytes);
    std::memcpy(out, bytes.data(), bytes.size());
    *out_length = bytes.size();
    return kOk;
}

int srp_scrambler(const srp_group *group, const uint8_t *a_pub, size_t a_length,
                  const uint8_t *b_pub, size_t b_length, uint8_t u[SRP_HASH_LENGTH]) {
    if (!valid_group(group) || u == nullptr) {
        return kArguments;
    }
    int result = kOk;
    Bn a = number(group, a_pub, a_length, result);
    if (!a) return result;
    Bn b = number(group, b_pub, b_length, result);
    if (!b) return result;
    Ctx ctx(BN_CTX_new());
    Bn n = bn_from(group->n, group->n_length), rem = bn_new();
    if (failed("srp_scrambler", ctx && n && rem && BN_mod(rem.get(), a.get(), n.get(), ctx.get()) == 1)) {
        return kLocal;
    }
    // When A is a multiple of N, S is 0 whatever v is, and the session key would no longer depend
    // on the password. Testing the remainder also catches A = N, not just A = 0.
    if (BN_is_zero(rem.get())) {
        return kRefused;
    }
    // Both sides must hash the same bytes, so A and B are brought to the length of N however they
    // arrived. A comes first; swapping them would change u.
    std::vector<uint8_t> pa, pb;
    if (!to_bytes(a.get(), pa, group->n_length) || !to_bytes(b.get(), pb, group->n_length)) {
        return kRefused;  // longer than N: cannot be padded
    }
    return hash({bytes_of(pa), bytes_of(pb)}, u) ? kOk : kLocal;
}

// Takes the same A that went into u, and the same b that produced B; with any other pair the
// client arrives at a different S.
int srp_server_premaster(const srp_group *group, const uint8_t *a_pub, size_t a_length,
                         const uint8_t *v, size_t v_length, const uint8_t u[SRP_HASH_LENGTH],
                         const uint8_t *b, size_t b_length, uint8_t *out, size_t *out_length) {
    if (!valid_group(group) || u == nullptr || out == nullptr || out_length == nullptr) {
        return kArguments;
    }
    int result = kOk;
    Bn a = number(group, a_pub, a_length, result);
    if (!a) return result;
    Bn vn = number(group, v, v_length, result);
    if (!vn) return result;
    Bn bn = number(group, b, b_length, result);
    if (!bn) return result;
    Ctx ctx(BN_CTX_new());
    Bn n = bn_from(group->n, group->n_length), un = bn_from(u, SRP_HASH_LENGTH), am = bn_new(),
       vu = bn_new(), base = bn_new(), s = bn_new();
    if (failed("srp_server_premaster", ctx && n && un && am && vu && base && s &&
                                           BN_mod(am.get(), a.get(), n.get(), ctx.get()) == 1)) {
        return kLocal;
    }
    // Repeated here although srp_scrambler makes the same test, so this step does not rely on
    // having been called after it.
    if (BN_is_zero(am.get())) {
        return kRefused;
    }
    // Toy values again, with A = 8, v = 10, u = 2 and b = 4: v^u is 100 mod 23 = 8, the base is 64
    // mod 23 = 18, and S is 18^4 mod 23 = 4. A client with a = 6 and x = 3 also reaches 4.
    if (failed("srp_server_premaster",
               BN_mod_exp(vu.get(), vn.get(), un.get(), n.get(), ctx.get()) == 1 &&
                   BN_mod_mul(base.get(), am.get(), vu.get(), n.get(), ctx.get()) == 1 &&
                   BN_mod_exp(s.get(), base.get(), bn.get(), n.get(), ctx.get()) == 1)) {
        return kLocal;
    }
    std::vector<uint8_t> bytes;
    to_bytes(s.get(), bytes);
    std::memcpy(out, bytes.data(), bytes.size());
    *out_length = bytes.size();
    // The vector is ordinary heap memory, so S is wiped once it has been copied out.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return kOk;
}

// Hashes the premaster exactly as given, so pass the form without leading zeros that
// srp_server_premaster writes.
int srp_session_key(const uint8_t *premaster, size_t length, uint8_t key[SRP_KEY_LENGTH]) {
    if (premaster == nullptr || length == 0 || key == nullptr) {
        return kArguments;
    }
    static const uint8_t zero[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
    // One SHA-1 gives 20 bytes and the key needs 40, so two digests that differ in the counter
    // fill bytes 0 to 19 and 20 to 39.
    return hash({{premaster, length}, {zero, 4}}, key) &&
                   hash({{premaster, length}, {one, 4}}, key + SRP_HASH_LENGTH)
               ? kOk
               : kLocal;
}

int srp_client_proof(const srp_group *group, const char *user, const uint8_t *salt,
                     size_t salt_length, const uint8_t *a_pub, size_t a_length,
                     const uint8_t *b_pub, size_t b_length, const uint8_t key[SRP_KEY_LENGTH],
                     uint8_t m1[SRP_HASH_LENGTH]) {
    if (!valid_group(group) || user == nullptr || salt == nullptr || key == nullptr || m1 == nullptr) {
        return kArguments;
    }
    int result = kOk;
    Bn a = number(group, a_pub, a_length, result);
    if (!a) return result;
    Bn b = number(group, b_pub, b_length, result);
    if (!b) return result;
    // Short forms here, unlike the padded ones in srp_scrambler.
    std::vector<uint8_t> ab, bb;
    to_bytes(a.get(), ab);
    to_bytes(b.get(), bb);
    uint8_t hn[SRP_HASH_LENGTH], hg[SRP_HASH_LENGTH], hu[SRP_HASH_LENGTH];
    // g is hashed as a single byte, not padded as in srp_multiplier.
    const uint8_t g = group->g;
    if (!hash({{group->n, group->n_length}}, hn) || !hash({{&g, 1}}, hg) || !hash({text_of(user)}, hu)) {
        return kLocal;
    }
    // Folds H(g) into hn in place; from here on hn holds H(N) xor H(g).
    for (size_t i = 0; i < SRP_HASH_LENGTH; ++i) {
        hn[i] ^= hg[i];
    }
    // The order of the chunks is part of the protocol: moving one changes M1 and the proofs no
    // longer match.
    return hash({{hn, sizeof hn}, {hu, sizeof hu}, {salt, salt_length}, bytes_of(ab), bytes_of(bb),
                 {key, SRP_KEY_LENGTH}},
                m1)
               ? kOk
               : kLocal;
}

int srp_server_proof(const uint8_t *a_pub, size_t a_length, const uint8_t m1[SRP_HASH_LENGTH],
                     const uint8_t key[SRP_KEY_LENGTH], uint8_t m2[SRP_HASH_LENGTH]) {
    if (a_pub == nullptr || a_length == 0 || m1 == nullptr || key == nullptr || m2 == nullptr) {
        return kArguments;
    }
    // No group is passed in, so number() cannot be used. This strips leading zeros the same way,
    // to give M2 the form of A that M1 was computed over.
    while (a_length > 1 && a_pub[0] == 0) {
        ++a_pub;
        --a_length;
    }
    return hash({{a_pub, a_length}, {m1, SRP_HASH_LENGTH}, {key, SRP_KEY_LENGTH}}, m2) ? kOk : kLocal;
}

}  // extern "C"
