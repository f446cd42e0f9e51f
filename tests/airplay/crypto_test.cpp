/*
 * Checks the AirPlay crypto wrappers and the byte and text helpers. Key agreement, signatures,
 * ciphers and hashes are held against published vectors, and GCM also against Python's
 * cryptography package in both directions. The key file tests work in temporary folders, with a
 * child process wherever a pass-phrase prompt could block. A failure counter makes single
 * operations fail on purpose and is set back to 0 before that test ends. The helpers run from one
 * table, in which each row turns a result into text and compares it.
 */
#include "airplay/crypto/crypto.h"
#include "airplay/crypto/crypto_internal.h"
#include "airplay/base/utils.h"

#include "tests/airplay/support/hex.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using airplay_test::unhex;
using velvane::testing::TempDir;

// hex_string returns memory that the caller frees, so the text is copied first. A null result
// becomes an empty string, which then fails the comparison with the expected digits.
std::string hex(const uint8_t *bytes, size_t n) {
    char *text = hex_string(bytes, n);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}
std::string hex(const std::vector<uint8_t> &bytes) { return hex(bytes.data(), bytes.size()); }

// Frees X25519 keys even when an ASSERT leaves the test early; unique_ptr does not call it for a
// null key.
struct KeyDeleter {
    void operator()(x25519_key *key) const { x25519_key_destroy(key); }
};
using Key = std::unique_ptr<x25519_key, KeyDeleter>;

TEST(AirplayCrypto, X25519KnownAnswer) {
    // RFC 7748, section 5.2, first vector: scalar times u-coordinate.
    const auto scalar = unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    const auto u = unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    // The scalar serves as our private key and the u-coordinate as the peer's public key, so the
    // shared secret is the vector's product.
    Key ours(x25519_key_from_private_raw(scalar.data()));
    Key theirs(x25519_key_from_raw(u.data()));
    ASSERT_TRUE(ours && theirs);
    uint8_t secret[32];
    ASSERT_EQ(0, x25519_derive_secret(secret, ours.get(), theirs.get()));
    EXPECT_EQ("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552",
              hex(secret, 32));
}

TEST(AirplayCrypto, X25519GeneratedPairsAgreeAndSmallOrderPeerFails) {
    Key a(x25519_key_generate());
    Key b(x25519_key_generate());
    ASSERT_TRUE(a && b);
    uint8_t raw_a[32], raw_b[32];
    ASSERT_EQ(0, x25519_key_get_raw(raw_a, a.get()));
    ASSERT_EQ(0, x25519_key_get_raw(raw_b, b.get()));
    // Each side sees the other only as 32 exported bytes, so this covers export and import as well
    // as the derivation.
    Key pub_a(x25519_key_from_raw(raw_a));
    Key pub_b(x25519_key_from_raw(raw_b));
    uint8_t s1[32], s2[32];
    ASSERT_EQ(0, x25519_derive_secret(s1, a.get(), pub_b.get()));
    ASSERT_EQ(0, x25519_derive_secret(s2, b.get(), pub_a.get()));
    EXPECT_EQ(hex(s1, 32), hex(s2, 32));
    // A peer key of all zeros yields the all-zero secret: refused.
    const uint8_t zero[32] = {};
    // Importing such a key succeeds; the refusal comes only when the secret is derived, so callers
    // have to check that result.
    Key bad(x25519_key_from_raw(zero));
    ASSERT_TRUE(bad);
    EXPECT_EQ(-1, x25519_derive_secret(s1, a.get(), bad.get()));
}

TEST(AirplayCrypto, Ed25519KnownAnswerAndVerify) {
    // RFC 8032, section 7.1, test 1 (empty message).
    const auto secret = unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    ed25519_key *key = ed25519_key_from_private_raw(secret.data());
    ASSERT_NE(key, nullptr);
    uint8_t raw[32];
    ASSERT_EQ(0, ed25519_key_get_raw(raw, key));
    EXPECT_EQ("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", hex(raw, 32));
    uint8_t signature[64];
    // A null pointer with length 0 stands for the empty message, in signing and in verifying.
    ASSERT_EQ(0, ed25519_sign(signature, nullptr, 0, key));
    EXPECT_EQ("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
              hex(signature, 64));

    ed25519_key *pub = ed25519_key_from_raw(raw);
    // The original is destroyed before the copy is used, which shows that the copy has a life of
    // its own.
    ed25519_key *copy = ed25519_key_copy(pub);
    ASSERT_NE(copy, nullptr);
    ed25519_key_destroy(pub);
    EXPECT_EQ(1, ed25519_verify(signature, nullptr, 0, copy));
    // Flips one bit, and the second flip further down restores the signature. The last check then
    // fails because of the changed message alone. A mismatch gives 0 and a match gives 1.
    signature[10] ^= 1;
    EXPECT_EQ(0, ed25519_verify(signature, nullptr, 0, copy));
    signature[10] ^= 1;
    const uint8_t other[1] = {0x72};
    EXPECT_EQ(0, ed25519_verify(signature, other, 1, copy));
    ed25519_key_destroy(copy);
    ed25519_key_destroy(key);
}

TEST(AirplayCrypto, Ed25519KeyFileIsPrivateAndKept) {
    TempDir dir;
    const std::string path = (dir / "identity.key").string();
    // Starts at -1, a value the function does not report here, so the check for 1 proves that the
    // call set it.
    int created = -1;
    ed25519_key *first = ed25519_key_generate("02:11:22:33:44:55", path.c_str(), &created);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(1, created);
    struct stat info {};
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    // The mask strips the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // The second call finds the file and loads it, so created becomes 0 and the public bytes equal
    // those of the first key.
    ed25519_key *again = ed25519_key_generate("02:11:22:33:44:55", path.c_str(), &created);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(0, created);
    uint8_t a[32], b[32];
    ed25519_key_get_raw(a, first);
    ed25519_key_get_raw(b, again);
    EXPECT_EQ(hex(a, 32), hex(b, 32));
    ed25519_key_destroy(again);

    ed25519_key_destroy(first);

    // No path: a fresh key each time, nothing written.
    const auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    // An empty path and a null path behave alike. created is 0 here although the keys are new: 1
    // means that a key file was written, not that a key was generated.
    ed25519_key *k1 = ed25519_key_generate("x", "", &created);
    EXPECT_EQ(0, created);
    ed25519_key *k2 = ed25519_key_generate("x", nullptr, &created);
    ASSERT_TRUE(k1 && k2);
    ed25519_key_get_raw(a, k1);
    ed25519_key_get_raw(b, k2);
    EXPECT_NE(hex(a, 32), hex(b, 32));
    EXPECT_EQ(before, std::distance(std::filesystem::directory_iterator(dir.path()), {}));
    ed25519_key_destroy(k1);
    ed25519_key_destroy(k2);

    // A folder that cannot be written: the key is used unstored.
    ed25519_key *unstored =
        ed25519_key_generate("x", (dir / "missing" / "identity.key").c_str(), &created);
    // The parent folder does not exist, so nothing can be stored, yet the caller gets a usable key
    // and created tells that no file was made.
    EXPECT_NE(unstored, nullptr);
    EXPECT_EQ(0, created);
    ed25519_key_destroy(unstored);
}

// The key file of an earlier Ed25519 key under a pass-phrase.
std::string encrypted_key_pem() {
    // Returns an empty string when a step fails; the caller notices because the PEM heading it
    // looks for is then absent.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO *mem = BIO_new(BIO_s_mem());
    // The length passed along is sizeof phrase - 1, which leaves out the terminating zero.
    static char phrase[] = "correct horse";
    std::string pem;
    if (key != nullptr && mem != nullptr &&
        PEM_write_bio_PKCS8PrivateKey(mem, key, EVP_aes_256_cbc(), phrase, sizeof phrase - 1, nullptr,
                                      nullptr) == 1) {
        char *data = nullptr;
        // The pointer leads into the BIO's own memory, so the text must be copied before BIO_free.
        const long n = BIO_get_mem_data(mem, &data);
        pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(mem);
    EVP_PKEY_free(key);
    return pem;
}

// A key file that is there but does not load is never replaced, and nothing
// asks for a pass-phrase. Each case runs in a child without a controlling
// terminal and with standard input closed; a prompt would hang until the
// alarm kills it.
TEST(AirplayCrypto, KeyFileThatDoesNotLoadIsLeftAndRefused) {
    const std::string encrypted = encrypted_key_pem();
    ASSERT_NE(std::string::npos, encrypted.find("ENCRYPTED PRIVATE KEY"));
    EVP_PKEY *ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(ec, nullptr);
    BIO *mem = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(mem, ec, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const std::string foreign(data, static_cast<size_t>(BIO_get_mem_data(mem, &data)));
    BIO_free(mem);
    EVP_PKEY_free(ec);
    struct Case {
        const char *what;
        std::string contents;
    } cases[] = {
        {"encrypted", encrypted},
        {"garbage", "garbage, not a key\n"},
        {"another key type", foreign},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = (dir / "identity.key").string();
        velvane::testing::write_file(path, c.contents);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setsid();
            ::close(0);
            ::alarm(20);
            // created starts at -1, so the child exits with 0 only if the call returned no key and
            // also set created to 0.
            int created = -1;
            ed25519_key *key = ed25519_key_generate("x", path.c_str(), &created);
            ::_exit(key == nullptr && created == 0 ? 0 : 1);
        }
        // The child leaves through _exit, which runs no destructors, so the temporary folder is
        // still there for the parent to read.
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        // Checked apart from the exit code, because a child killed by the alarm has no exit code
        // and WEXITSTATUS alone could read as 0.
        EXPECT_TRUE(WIFEXITED(status)) << c.what << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(0, WEXITSTATUS(status)) << c.what << ": a key was made or loaded";
        // The file must hold the same bytes as before, so a refusal never costs the user an
        // existing key.
        EXPECT_EQ(c.contents, velvane::testing::read_file(path)) << c.what;
    }
}

// SP 800-38A, F.5.1 (CTR) and F.2.1 (CBC): one key, four plaintext blocks.
const char *kAesKey = "2b3f4c92420bce57e3989dce43c2c7c5";
// Four blocks of 16 bytes, written as hex; the CTR test encrypts them and the CBC test expects
// them back.
const char *kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(AirplayCrypto, CtrKnownAnswerInOddPiecesAndAligned) {
    const auto key = unhex(kAesKey);
    const auto iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const auto plain = unhex(kPlain);
    const std::string expected =
        "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
        "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";

    aes_ctx *ctx = ctr_cipher_new(key.data(), iv.data());
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> out(64);
    size_t at = 0;
    // The pieces add up to 64 bytes and end at 5, 16, 17, 47 and 64. They stop inside blocks, on a
    // block edge and run across edges, so the cipher must carry its place in the key stream from
    // call to call.
    for (size_t piece : {5u, 11u, 1u, 30u, 17u}) {
        ASSERT_EQ(0, ctr_cipher_apply(ctx, plain.data() + at, out.data() + at, piece));
        at += piece;
    }
    EXPECT_EQ(expected, hex(out));

    // Restarted: 5 bytes, then align skips to block 2, which apply_blocks
    // encrypts whole.
    ASSERT_EQ(0, aes_reset(ctx));
    // These 5 bytes leave 11 bytes of the first key stream block unused. Align drops them, so the
    // next call starts at byte 16.
    ASSERT_EQ(0, ctr_cipher_apply(ctx, plain.data(), out.data(), 5));
    ASSERT_EQ(0, ctr_cipher_align(ctx));
    ASSERT_EQ(0, ctr_cipher_apply_blocks(ctx, plain.data() + 16, out.data() + 16, 16));
    // Byte 16 of the output is digit 32 of the expected text, and 16 bytes are 32 digits.
    EXPECT_EQ(expected.substr(32, 32), hex(out.data() + 16, 16));
    ctr_cipher_free(ctx);
}

TEST(AirplayCrypto, CbcKnownAnswerRestartsFromTheIv) {
    const auto key = unhex(kAesKey);
    const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
    const auto cipher = unhex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    aes_ctx *ctx = cbc_cipher_new(key.data(), iv.data(), AES_DECRYPT_DIRECTION);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> out(64);
    // The second round needs the restart: without it, the first block would be combined with the
    // last ciphertext block of round one instead of the IV, and would come out wrong.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, cbc_cipher_decrypt(ctx, cipher.data(), out.data(), 64));
        EXPECT_EQ(kPlain, hex(out));
        ASSERT_EQ(0, cbc_cipher_restart(ctx));
    }
    // 20 is not a multiple of the 16-byte block, so the call is refused.
    EXPECT_EQ(-1, cbc_cipher_decrypt(ctx, cipher.data(), out.data(), 20));
    cbc_cipher_free(ctx);
}

TEST(AirplayCrypto, GcmWithSixteenByteIvMatchesPythonCryptography) {
    const auto key = unhex("000102030405060708090a0b0c0d0e0f");
    // GCM uses a 12-byte IV directly but hashes one of another length to get its starting counter;
    // with 16 bytes both sides have to take that longer way.
    const auto iv = unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    // 77 bytes are four whole blocks and 13 bytes more, so the last block is a partial one.
    std::vector<uint8_t> plain(77);
    for (size_t i = 0; i < plain.size(); ++i) {
        // The cast wraps at 256: index 0 gives 3, and index 37 gives 262, stored as 6.
        plain[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::vector<uint8_t> cipher(plain.size());
    uint8_t tag[16];
    ASSERT_EQ(77, gcm_encrypt(plain.data(), 77, cipher.data(), key.data(), iv.data(), tag));

    // Key, IV and plaintext arrive as hex arguments, with None for no associated data. AESGCM
    // returns the ciphertext with the tag behind it, hence the joined text in the comparison.
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k, n, p = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
        "print(AESGCM(k).encrypt(n, p, None).hex())\n";
    const auto result = velvane::testing::run_command(
        {velvane::testing::debian_python3(), "-c", script, hex(key), hex(iv), hex(plain)});
    ASSERT_EQ(0, result.status) << result.output;
    std::string theirs = result.output;
    // print ends its output with a newline, which would spoil both the comparison and the
    // conversion back to bytes.
    while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) {
        theirs.pop_back();
    }
    EXPECT_EQ(hex(cipher) + hex(tag, 16), theirs);

    // And back: their bytes decrypt here; a flipped tag bit is refused.
    const auto theirs_bytes = unhex(theirs);
    std::vector<uint8_t> back(77);
    // The tag starts right behind the 77 bytes of ciphertext.
    ASSERT_EQ(77, gcm_decrypt(theirs_bytes.data(), 77, back.data(), key.data(), iv.data(),
                              theirs_bytes.data() + 77));
    EXPECT_EQ(plain, back);
    // One changed tag bit is enough: decryption reports -1 instead of a length.
    tag[0] ^= 0x80;
    EXPECT_EQ(-1, gcm_decrypt(cipher.data(), 77, back.data(), key.data(), iv.data(), tag));
}

TEST(AirplayCrypto, Sha512AndMd5) {
    sha_ctx *sha = sha_init();
    ASSERT_NE(sha, nullptr);
    uint8_t digest[64];
    ASSERT_EQ(0, sha_update(sha, reinterpret_cast<const uint8_t *>("abc"), 3));
    ASSERT_EQ(0, sha_final(sha, digest));
    // FIPS 180-2 example "abc".
    EXPECT_EQ("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
              hex(digest, 64));
    // After sha_final the context has to be reset before it takes new data; the equal digests show
    // that nothing of the first run remains.
    ASSERT_EQ(0, sha_reset(sha));
    ASSERT_EQ(0, sha_update(sha, reinterpret_cast<const uint8_t *>("abc"), 3));
    uint8_t again[64];
    ASSERT_EQ(0, sha_final(sha, again));
    EXPECT_EQ(hex(digest, 64), hex(again, 64));
    sha_free(sha);

    // The text belongs to the caller, who releases it with free.
    char *md5 = md5_hex("abc");
    ASSERT_NE(md5, nullptr);
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", md5);
    std::free(md5);
}

TEST(AirplayCrypto, InjectedLocalFailureReturnsAnErrorAndTheProcessGoesOn) {
    // The argument is the number of coming operations that shall fail. With 1, the next call fails
    // and the one after it works, so the count is set again before each case below.
    crypto_fail_local_operations(1);
    EXPECT_EQ(nullptr, sha_init());
    sha_ctx *sha = sha_init();  // the next one works again
    EXPECT_NE(nullptr, sha);
    sha_free(sha);

    const uint8_t key[16] = {};
    crypto_fail_local_operations(1);
    EXPECT_EQ(nullptr, ctr_cipher_new(key, key));
    crypto_fail_local_operations(1);
    EXPECT_EQ(nullptr, x25519_key_generate());
    crypto_fail_local_operations(1);
    uint8_t buffer[8];
    // random_bytes reports success as 1, as the last line of this test shows, whereas many calls
    // in these tests report it as 0; a check for zero would be wrong here.
    EXPECT_EQ(-1, random_bytes(buffer, sizeof buffer));
    crypto_fail_local_operations(1);
    EXPECT_EQ(nullptr, md5_hex("abc"));
    crypto_fail_local_operations(1);
    uint8_t tag[16];
    uint8_t sealed[16];
    EXPECT_EQ(-1, gcm_encrypt(key, 16, sealed, key, key, tag));
    // Clears the count, so that no failure is left waiting for the last call or for a later test.
    crypto_fail_local_operations(0);
    EXPECT_EQ(1, random_bytes(buffer, sizeof buffer));
}

// One table for the byte and text helpers: each row is a call and its text.
struct HelperCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and each row
    // brings its own input.
    std::string (*call)();
    const char *expected;
};

// Takes nanoseconds since 1970 and shows the 8-byte NTP form: seconds since 1900 in the first four
// bytes, the fraction in units of 2^-32 in the last four. Half a second is therefore 80000000.
std::string ntp_text(uint64_t ns) {
    uint8_t b[8];
    bytes_put_ntp(b, 0, ns);
    return hex(b, 8);
}

std::string addr(int length, std::vector<uint8_t> bytes, uint32_t zone, size_t size = 64) {
    // The buffer starts full of x with no zero in it, so an empty result means that the helper
    // itself wrote the terminator when it refused the input.
    std::vector<char> out(size + 1, 'x');
    addr_to_text(length, bytes.data(), zone, out.data(), size);
    return out.data();
}

std::string b64(std::vector<uint8_t> bytes, size_t size = 64) {
    // The result is the return value, a colon and the text. The text is read even after a refusal,
    // so the "-1:" row also requires an empty, terminated buffer.
    std::vector<char> out(size, 'x');
    const int n = base64_encode(bytes.data(), bytes.size(), out.data(), size);
    return std::to_string(n) + ":" + std::string(out.data());
}

// Six bytes take 12 digits, 5 colons and a terminator, so 18 is the smallest size that fits and 17
// is refused. The text is looked at only after success.
std::string colon(size_t n, size_t size) {
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0xab};
    std::vector<char> out(size + 1, 0);
    const int r = hex_colon(out.data(), size, mac, n);
    return std::to_string(r) + ":" + (r == 0 ? std::string(out.data()) : "");
}

// Three bytes take 6 digits and a terminator: size 7 fits, size 6 does not.
std::string upper(size_t size) {
    const uint8_t bytes[3] = {0x0a, 0xbc, 0xff};
    std::vector<char> out(size + 1, 0);
    const int r = hex_upper(out.data(), size, bytes, 3);
    return std::to_string(r) + ":" + (r == 0 ? std::string(out.data()) : "");
}

// Encodes the decoded bytes again in lower case, so mixed-case input can be compared; a refusal
// shows as "null".
std::string decode(const char *text) {
    size_t n = 0;
    uint8_t *bytes = hex_decode(text, std::strlen(text), &n);
    if (bytes == nullptr) {
        return "null";
    }
    std::string out = hex(bytes, n);
    std::free(bytes);
    return out;
}

// Any result other than 0 counts as refused, and the number is printed only after success.
std::string number(const char *text) {
    double value = -7;
    if (parse_decimal_number(text, &value) != 0) {
        return "refused";
    }
    char out[64];
    std::snprintf(out, sizeof out, "%g", value);
    return out;
}

// Takes over a string allocated by a helper: copies it, frees it and shows a null pointer as
// "null".
std::string owned(char *text) {
    std::string out = text != nullptr ? text : "null";
    std::free(text);
    return out;
}

const HelperCase kHelpers[] = {
    {"ntp 0", [] { return ntp_text(0); }, "83aa7e8000000000"},
    {"ntp half second", [] { return ntp_text(500000000); }, "83aa7e8080000000"},
    {"ntp wraps at 2^32 s", [] { return ntp_text((4294967296ULL - 2208988800ULL) * 1000000000ULL); },
     "0000000000000000"},
    {"be64 round trip",
     [] {
         // Offset 1 makes the access unaligned. The first digit of the result is the comparison, 1
         // for equal; then follow 0x01020304 = 16909060 and, from bytes 7 and 8, 0x0708 = 1800.
         uint8_t b[9] = {};
         bytes_put_be64(b, 1, 0x0102030405060708ULL);
         return std::to_string(bytes_be64(b, 1) == 0x0102030405060708ULL) +
                std::to_string(bytes_be32(b, 1)) + "," + std::to_string(bytes_be16(b, 7));
     },
     "116909060,1800"},
    {"le", [] {
         // Read lowest byte first, the first four bytes are 0x3f800000, the float 1.0, and the
         // next four are 1. Together they make 4294967296 + 1065353216 = 5360320512.
         const uint8_t b[8] = {0x00, 0x00, 0x80, 0x3f, 0x01, 0, 0, 0};
         return std::to_string(bytes_le_float(b, 0)) + "," + std::to_string(bytes_le32(b, 4)) +
                "," + std::to_string(bytes_le64(b, 0));
     },
     "1.000000,1,5360320512"},
    {"addr ipv4", [] { return addr(4, {127, 0, 0, 1}, 0); }, "127.0.0.1"},
    {"addr ipv4 small buffer", [] { return addr(4, {127, 0, 0, 1}, 0, 9); }, ""},
    {"addr ipv6", [] { return addr(16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0); },
     "0000:0000:0000:0000:0000:0000:0000:0001"},
    {"addr link-local with zone",
     [] { return addr(16, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}, 3); },
     "fe80::0211:22ff:fe33:4455%3"},
    {"addr zone outside fe80::/64",
     [] { return addr(16, {0xfe, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3); }, ""},
    {"addr other length", [] { return addr(5, {1, 2, 3, 4, 5}, 0); }, ""},
    {"hex_upper fits", [] { return upper(7); }, "0:0ABCFF"},
    {"hex_upper one short", [] { return upper(6); }, "-1:"},
    {"hex_colon mac in 18", [] { return colon(6, 18); }, "0:02:11:22:33:44:ab"},
    {"hex_colon in 17", [] { return colon(6, 17); }, "-1:"},
    {"hex_decode mixed case", [] { return decode("0aBcFf"); }, "0abcff"},
    {"hex_decode bad digit", [] { return decode("0g"); }, "null"},
    {"hex_decode odd", [] { return decode("abc"); }, "null"},
    {"hex_dump", [] {
         // Two bytes per row: the third starts a new row, and each byte is followed by a space,
         // even at the end of a row.
         const uint8_t b[3] = {1, 0xab, 2};
         return owned(hex_dump(b, 3, 2));
     },
     "01 ab \n02 \n"},
    {"no cr", [] { return owned(text_copy_no_cr(reinterpret_cast<const uint8_t *>("a\rb\r\n"), 5)); },
     "a b \n"},
    {"base64 of 32 bytes", [] { return b64(std::vector<uint8_t>(32, 0xff)); },
     "44://////////////////////////////////////////8="},
    {"base64 abc", [] { return b64({'a', 'b', 'c', 'd'}); }, "8:YWJjZA=="},
    {"base64 no room", [] { return b64({'a', 'b', 'c'}, 4); }, "-1:"},
    {"decimal 0", [] { return std::to_string(parse_decimal("0")); }, "0"},
    {"decimal 007", [] { return std::to_string(parse_decimal("007")); }, "7"},
    {"decimal 12a", [] { return std::to_string(parse_decimal("12a")); }, "-1"},
    {"decimal -1", [] { return std::to_string(parse_decimal("-1")); }, "-1"},
    {"decimal empty", [] { return std::to_string(parse_decimal("")); }, "-1"},
    {"decimal space", [] { return std::to_string(parse_decimal(" 5")); }, "-1"},
    {"decimal overflow", [] { return std::to_string(parse_decimal("9223372036854775808")); }, "-1"},
    {"decimal max", [] { return std::to_string(parse_decimal("9223372036854775807")); },
     "9223372036854775807"},
    {"number 0.25", [] { return number("0.25"); }, "0.25"},
    {"number 90", [] { return number("90"); }, "90"},
    {"number .5", [] { return number(".5"); }, "0.5"},
    {"number 1.", [] { return number("1."); }, "1"},
    {"number point only", [] { return number("."); }, "refused"},
    {"number empty", [] { return number(""); }, "refused"},
    {"number inf", [] { return number("inf"); }, "refused"},
    {"number nan", [] { return number("nan"); }, "refused"},
    {"number hex float", [] { return number("0x1p3"); }, "refused"},
    {"number exponent", [] { return number("1e10"); }, "refused"},
    {"number sign", [] { return number("-3"); }, "refused"},
    {"number plus", [] { return number("+3"); }, "refused"},
    {"number space", [] { return number(" 1"); }, "refused"},
    {"number trailing", [] { return number("1 "); }, "refused"},
    {"number huge", [] { return number(std::string(400, '9').c_str()); }, "refused"},
    {"plist shorten",
     [] {
         // The data block that spans lines is replaced by a count of its two lines, while the
         // block on a single line stays as it is. Text without a data block gives a null pointer,
         // as the next row shows.
         return owned(plist_xml_shorten("<data>\n\tAAAA\n\tBBBB\n\t</data><data>QQ==</data>"));
     },
     "<data>\n        (2 lines data omitted, 64 chars/line)\n\t</data><data>QQ==</data>"},
    {"plist without data", [] { return owned(plist_xml_shorten("<string>x</string>")); }, "null"},
    {"system error text", [] { return std::string(system_error_text(ECONNRESET)); },
     "Connection reset by peer"},
};

TEST(AirplayCrypto, HelperTable) {
    for (const auto &row : kHelpers) {
        // The right side is a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(row.expected, row.call()) << row.name;
    }
}

TEST(AirplayCrypto, TimeTextHasNineDigitsOfNanoseconds) {
    // 29 characters and the terminator: 19 for date and time, then the point and nine digits. Only
    // the part from position 19 on is compared by value.
    char out[30];
    time_text(1700000000123456789ULL, out);
    const std::string text(out);
    ASSERT_EQ(29u, text.size()) << text;
    EXPECT_EQ(".123456789", text.substr(19));
}

}  // namespace
