/*
 * Tests PIN pairing from the bottom up: the SRP arithmetic against published vectors and OpenSSL's
 * own groups, the drawing of random PINs, and then the pairing session and its RTSP replies. Where
 * the random bytes matter, a ScriptedRandom supplies them. The session tests follow the order the
 * session demands, pair_pin_begin, pair_pin_proof, pair_pin_confirm, and check what happens when a
 * step is missing, fails or is repeated. Client computes the other side with BIGNUMs, so that both
 * ends must arrive at the same key.
 */
#include "airplay/crypto/srp.h"

#include "airplay/base/utils.h"
#include "airplay/crypto/crypto.h"
#include "airplay/crypto/pairing_pin.h"

#include "tests/airplay/pin_test_support.hpp"

#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/srp.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Drops the spaces and line breaks that group the digits in the constants before decoding them.
std::vector<uint8_t> unhex(std::string text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\n') digits += c;
    }
    size_t n = 0;
    // hex_decode allocates the result and reports its length in n. The bytes are copied into the
    // vector and the buffer is released with std::free.
    uint8_t *bytes = hex_decode(digits.data(), digits.size(), &n);
    std::vector<uint8_t> out(bytes, bytes + n);
    std::free(bytes);
    return out;
}

// Gives upper-case digits, the form of the constants after clean(), so the tests can compare plain
// strings and a failure prints both values.
std::string hex(const uint8_t *bytes, size_t n) {
    char *text = hex_string(bytes, n);
    std::string out(text);
    std::free(text);
    // Goes through unsigned char because toupper is undefined for negative values, which a plain
    // char may hold.
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }
std::string clean(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\n') out += c;
    }
    return out;
}

// RFC 5054, Appendix B (1024-bit group, SHA-1).
const char *const kSalt = "BEB25379 D1A8581E B5A72767 3A2441EE";
const char *const kK = "7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F";
const char *const kX = "94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124";
const char *const kV =
    "7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53 "
    "0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 "
    "52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 "
    "DB2BE315 E2099AFB";
const char *const kB =
    "E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20";
const char *const kAPub =
    "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B "
    "2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 "
    "E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 "
    "72FAC47B 0769447B";
const char *const kBPub =
    "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 "
    "5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE "
    "7BD4FBAA 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 "
    "A8E3FB00 4B117B58";
const char *const kU = "CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019";
const char *const kS =
    "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C "
    "9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB "
    "2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE "
    "8A469FFE CA686E5A";

// Each result is compared with its vector before it feeds the next call, so the first mismatch
// points to the step that went wrong. The functions' return codes are ASSERTs, because the later
// steps would have nothing to work on.
TEST(AirplaySrp, ReproducesTheRfc5054TestVectors) {
    const srp_group *group = srp_group_1024();
    const std::vector<uint8_t> salt = unhex(kSalt), b = unhex(kB), a_pub = unhex(kAPub);
    // Each is one SHA-1 digest, 20 bytes.
    uint8_t k[20], x[20], u[20];
    ASSERT_EQ(0, srp_multiplier(group, k));
    EXPECT_EQ(clean(kK), hex(k, 20));
    ASSERT_EQ(0, srp_private_key(salt.data(), salt.size(), "alice", "password123", x));
    EXPECT_EQ(clean(kX), hex(x, 20));
    std::vector<uint8_t> v(group->n_length);
    ASSERT_EQ(0, srp_verifier(group, x, v.data()));
    EXPECT_EQ(clean(kV), hex(v));
    // Sized for the full modulus, 128 bytes in this group; the call then reports how many it used.
    std::vector<uint8_t> b_pub(group->n_length);
    size_t b_length = 0;
    ASSERT_EQ(0, srp_server_public(group, v.data(), v.size(), b.data(), b.size(), b_pub.data(),
                                   &b_length));
    // Cut to the reported length first, because srp_scrambler below hashes b_pub.size() bytes and
    // spare ones would change the digest.
    b_pub.resize(b_length);
    EXPECT_EQ(clean(kBPub), hex(b_pub));
    ASSERT_EQ(0, srp_scrambler(group, a_pub.data(), a_pub.size(), b_pub.data(), b_pub.size(), u));
    EXPECT_EQ(clean(kU), hex(u, 20));
    std::vector<uint8_t> s(group->n_length);
    size_t s_length = 0;
    // The server gets to the shared secret from the verifier and its own private value; the
    // password is not among the arguments.
    ASSERT_EQ(0, srp_server_premaster(group, a_pub.data(), a_pub.size(), v.data(), v.size(), u,
                                      b.data(), b.size(), s.data(), &s_length));
    s.resize(s_length);
    EXPECT_EQ(clean(kS), hex(s));
}

// Takes OpenSSL's built-in groups as the reference, so a single wrong digit in the library's own
// prime or generator is caught.
TEST(AirplaySrp, TheGroupsAreTheStandardPrimes) {
    struct Row {
        const srp_group *group;
        const char *name;
    } rows[] = {{srp_group_1024(), "1024"}, {srp_group_2048(), "2048"}};
    for (const auto &row : rows) {
        // Points into a table inside OpenSSL, so it is not freed.
        SRP_gN *known = SRP_get_default_gN(row.name);
        ASSERT_NE(nullptr, known) << row.name;
        std::vector<uint8_t> n(static_cast<size_t>(BN_num_bytes(known->N)));
        BN_bn2bin(known->N, n.data());
        EXPECT_EQ(hex(n), hex(row.group->n, row.group->n_length)) << row.name;
        EXPECT_TRUE(BN_is_word(known->g, row.group->g)) << row.name;
    }
}

// A client key that is 0 modulo N would make the shared secret 0 whatever the password, so it has
// to be refused before any proof is looked at.
TEST(AirplaySrp, RefusesAZeroOrOverlongClientKey) {
    const srp_group *group = srp_group_2048();
    const std::vector<uint8_t> b_pub(256, 0x11);
    std::vector<uint8_t> n(group->n, group->n + group->n_length);
    uint8_t u[20];
    struct Row {
        // 256 zero bytes, the prime itself and a single zero byte are all 0 modulo N, and 257
        // bytes are longer than the modulus. The single byte 0x05 is accepted, which shows that a
        // short key is not an error in itself.
        std::vector<uint8_t> a;
        int result;
    } rows[] = {{std::vector<uint8_t>(256, 0), -1},
                {n, -1},
                {std::vector<uint8_t>(1, 0), -1},
                {std::vector<uint8_t>(257, 0x01), -1},
                {std::vector<uint8_t>(1, 0x05), 0}};
    for (const auto &row : rows) {
        EXPECT_EQ(row.result, srp_scrambler(group, row.a.data(), row.a.size(), b_pub.data(),
                                            b_pub.size(), u))
            << row.a.size();
    }
    // A missing key has a code of its own, -2, apart from the -1 for a key that was looked at and
    // refused.
    EXPECT_EQ(-2, srp_scrambler(group, nullptr, 0, b_pub.data(), b_pub.size(), u));
}

// The rows describe a two-byte big-endian draw taken modulo 10000: 0x270F is 9999 and stays,
// 0xFFFF is 65535 and gives 5535. A remainder of 0 is drawn again, and a failing generator gives
// -1 even after a redraw.
TEST(AirplaySrp, RandomPinsStayWithinOneToNineThousandNineHundredNinetyNine) {
    pin_test::ScriptedRandom random;
    struct Row {
        std::vector<std::vector<int>> draws;
        int pin;
    } rows[] = {
        {{{0x00, 0x01}}, 1},
        {{{0x27, 0x0F}}, 9999},
        {{{0xFF, 0xFF}}, 5535},
        {{{0x00, 0x00}, {0x27, 0x10}, {0x4E, 0x20}, {0x00, 0x07}}, 7},  // 0, 10000, 20000 redrawn
        {{{-1}}, -1},
        {{{0x00, 0x00}, {-1}}, -1},
    };
    for (const auto &row : rows) {
        // The scripted object is shared by the rows, so each row has to use up exactly its own
        // draws; one left over would be taken by the next row.
        for (const auto &draw : row.draws) random.push(draw);
        EXPECT_EQ(row.pin, pair_random_pin());
    }
    std::set<int> seen;
    // No draws are scripted for this loop; it checks the range and the spread over many pins.
    for (int i = 0; i < 2000; ++i) {
        const int pin = pair_random_pin();
        ASSERT_GE(pin, 1);
        ASSERT_LE(pin, 9999);
        seen.insert(pin);
    }
    // 2000 even draws from 9999 values give about 1800 different ones, so 1000 leaves plenty of
    // room for chance and still catches a generator that is stuck or confined to a small range.
    EXPECT_GT(seen.size(), 1000u);
}

TEST(AirplaySrp, AFailingGeneratorShowsNoPinAndAnswers470) {
    pin_test::Library lib;
    pin_test::Conn conn(lib.raop);
    ASSERT_NE(nullptr, conn.conn);
    // PIN mode with an old random PIN, which must not survive the failure.
    ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 4321));
    pin_test::ScriptedRandom random;
    // Makes the one draw for the new PIN fail.
    random.push({-1});
    pin_test::Request request("POST /pair-pin-start RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    rtsp_reply *reply = nullptr;
    // Calls the request handler directly, without a socket, and gets the reply object back to
    // inspect and free.
    conn_request(conn.conn, request.msg, &reply);
    ASSERT_NE(nullptr, reply);
    size_t n = 0;
    const char *data = rtsp_reply_data(reply, &n);
    // Copied before the reply is freed, because the text is still needed for the check and its
    // failure message.
    const std::string text(data, n);
    rtsp_reply_free(reply);
    // Position 0 means the reply must start with this status line, not just contain it.
    EXPECT_EQ(0u, text.find("RTSP/1.0 470 Client Authentication Failure\r\n")) << text;
    EXPECT_TRUE(lib.program.shown().empty());
    EXPECT_EQ(1, lib.program.count("Failed to generate random pin"));
    // The old 4321 is gone as well: a PIN that was not shown for this attempt must not be usable
    // for it.
    EXPECT_EQ(0, lib.raop->pin);
    // Step 1 then has no PIN to pair with.
    const std::string body = pin_test::bplist({{"method", "pin"}, {"user", "AA"}}, {});
    pin_test::Request step1("POST /pair-setup-pin RTSP/1.0\r\nCSeq: 2\r\nContent-Type: "
                            "application/x-apple-binary-plist\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
    // Sent on the same connection, so it meets the state that the failed start left behind.
    conn_request(conn.conn, step1.msg, &reply);
    ASSERT_NE(nullptr, reply);
    data = rtsp_reply_data(reply, &n);
    const std::string second(data, n);
    rtsp_reply_free(reply);
    EXPECT_EQ(0u, second.find("RTSP/1.0 470 Client Authentication Failure\r\n")) << second;
}

TEST(AirplaySrp, ADrawnSaltWithALeadingZeroAndAShortVerifierAreKept) {
    // Step 1 straight on a session: the salt comes back as drawn and v
    // stays 256 bytes whatever its top byte.
    pin_test::Library lib;
    pair_session *session = pair_session_new(lib.raop->identity);
    pin_test::ScriptedRandom random;
    // 2036 bits are 12 short of 2048, so the first byte of the verifier is zero. Code that stored
    // it in its shortest form would lose that byte.
    random.salt = unhex("dfdf811def29e4ddd98b594b8e893ea4");  // v has 2036 bits with PIN 3579
    uint8_t salt[16], pk[256];
    size_t pk_length = 0;
    ASSERT_EQ(0, pair_pin_begin(session, "AA:BB:CC:DD:EE:FF", "3579", salt, pk, &pk_length));
    EXPECT_EQ("DFDF811DEF29E4DDD98B594B8E893EA4", hex(salt, 16));
    uint8_t x[20];
    std::vector<uint8_t> v(256);
    // Computed again from the salt that came back, to confirm that this salt and PIN really give
    // the leading zero.
    ASSERT_EQ(0, srp_private_key(salt, 16, "AA:BB:CC:DD:EE:FF", "3579", x));
    ASSERT_EQ(0, srp_verifier(srp_group_2048(), x, v.data()));
    EXPECT_EQ(0, v[0]);  // the fixture still is what it claims
    // The fixed salt is dropped so that the next draw can have a zero as its first byte instead.
    random.salt.clear();
    random.zero_salt_byte = true;
    // Step 1 may be repeated on the same session, here with another PIN.
    ASSERT_EQ(0, pair_pin_begin(session, "AA:BB:CC:DD:EE:FF", "1234", salt, pk, &pk_length));
    EXPECT_EQ(0, salt[0]);
    // A 25-character user name is refused with -1, while the 17-character device address above is
    // accepted.
    EXPECT_EQ(-1, pair_pin_begin(session, std::string(25, 'u').c_str(), "1234", salt, pk, &pk_length));
    pair_session_free(session);
}

// The sender's side of the three steps, in process, so that the session's
// records can be read afterwards.
struct Client {
    const srp_group *group = srp_group_2048();
    // Filled by prove(); aes() needs `key`, so it has to be called after it.
    std::vector<uint8_t> a_pub, m1, key;

    // A and M1 for the server's salt and B.
    void prove(const char *user, const char *pin, const uint8_t *salt, const uint8_t *b_pub,
               size_t b_length) {
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *n = BN_bin2bn(group->n, static_cast<int>(group->n_length), nullptr);
        BIGNUM *g = BN_new(), *a = BN_new(), *A = BN_new(), *B = BN_bin2bn(b_pub, static_cast<int>(b_length), nullptr);
        BN_set_word(g, group->g);
        BN_rand(a, 256, 0, 0);
        BN_mod_exp(A, g, a, n, ctx);
        // BN_num_bytes gives the shortest form, without leading zeros. The same bytes go into the
        // hashes here and to the session, so both sides hash the same thing.
        a_pub.assign(static_cast<size_t>(BN_num_bytes(A)), 0);
        BN_bn2bin(A, a_pub.data());
        uint8_t k[20], x[20], u[20];
        srp_multiplier(group, k);
        srp_private_key(salt, 16, user, pin, x);
        srp_scrambler(group, a_pub.data(), a_pub.size(), b_pub, b_length, u);
        // S = (B - k g^x) ^ (a + u x) mod N
        BIGNUM *kn = BN_bin2bn(k, 20, nullptr), *xn = BN_bin2bn(x, 20, nullptr),
               *un = BN_bin2bn(u, 20, nullptr), *gx = BN_new(), *kgx = BN_new(), *base = BN_new(),
               *exp = BN_new(), *S = BN_new();
        BN_mod_exp(gx, g, xn, n, ctx);
        BN_mod_mul(kgx, kn, gx, n, ctx);
        // The modular subtraction keeps the result from 0 to N - 1 even when k g^x is the larger.
        // With N = 23, 5 - 9 becomes 19.
        BN_mod_sub(base, B, kgx, n, ctx);
        // u and x are 160 bits each, so the product has at most 320 bits, far below the 2048-bit
        // N, and the exponent can stay unreduced.
        BN_mul(exp, un, xn, ctx);
        BN_add(exp, exp, a);
        BN_mod_exp(S, base, exp, n, ctx);
        std::vector<uint8_t> s(static_cast<size_t>(BN_num_bytes(S)));
        BN_bn2bin(S, s.data());
        // Twice the length of a SHA-1 digest; all 40 bytes go into the proof and into the AES
        // derivation.
        key.assign(40, 0);
        srp_session_key(s.data(), s.size(), key.data());
        m1.assign(20, 0);
        srp_client_proof(group, user, salt, 16, a_pub.data(), a_pub.size(), b_pub, b_length,
                         key.data(), m1.data());
        for (BIGNUM *v : {n, g, a, A, B, kn, xn, un, gx, kgx, base, exp, S}) BN_free(v);
        BN_CTX_free(ctx);
    }
    // Derives the AES key and IV for step 3 from the session key. The label is hashed first, then
    // the 40 key bytes, and the first 16 bytes of the digest are kept.
    void aes(uint8_t out_key[16], uint8_t out_iv[16]) {
        for (int i = 0; i < 2; ++i) {
            const std::string label = i == 0 ? "Pair-Setup-AES-Key" : "Pair-Setup-AES-IV";
            sha_ctx *sha = sha_init();
            uint8_t digest[64];
            sha_update(sha, reinterpret_cast<const uint8_t *>(label.data()), label.size());
            sha_update(sha, key.data(), key.size());
            sha_final(sha, digest);
            sha_free(sha);
            std::memcpy(i == 0 ? out_key : out_iv, digest, 16);
        }
    }
};

TEST(AirplaySrp, TheSessionRecordsTheDeviceAndItsKeyAfterStepThree) {
    pin_test::Library lib;
    pair_session *session = pair_session_new(lib.raop->identity);
    char *device = nullptr, *key = nullptr;
    // Asking before any pairing succeeds, but leaves both strings null.
    ASSERT_EQ(0, pair_client_info(session, &device, &key));
    EXPECT_EQ(nullptr, device);
    EXPECT_EQ(nullptr, key);
    uint8_t salt[16], b_pub[256], m2[20], epk[32], tag[16];
    size_t b_length = 0;
    // Without step 1, steps 2 and 3 fail.
    EXPECT_EQ(-2, pair_pin_proof(session, b_pub, 1, b_pub, 20, m2));
    // -2 stands for a step out of order, -1 below for a step that was tried and refused.
    EXPECT_EQ(-2, pair_pin_confirm(session, lib.raop->identity, epk, tag));

    struct Row {
        const char *name;
        int proof_length;  // 0: the right proof
        bool zero_a;
        int result;
    } rows[] = {{"short proof", 19, false, -1}, {"A = 0", 0, true, -1}, {"right", 0, false, 0}};
    // Outside the loop on purpose: after the last row it still holds the values of the successful
    // run, which the checks below need.
    Client client;
    for (const auto &row : rows) {
        // Each row starts over with step 1, because a refused proof throws the session's state
        // away.
        ASSERT_EQ(0, pair_pin_begin(session, "AA:BB:CC:DD:EE:FF", "2468", salt, b_pub, &b_length));
        client.prove("AA:BB:CC:DD:EE:FF", "2468", salt, b_pub, b_length);
        // Only the key that is sent is replaced. The proof still belongs to the real one, so the
        // refusal must come from the zero key.
        std::vector<uint8_t> a = row.zero_a ? std::vector<uint8_t>(256, 0) : client.a_pub;
        const size_t proof_length = row.proof_length > 0 ? static_cast<size_t>(row.proof_length) : 20;
        EXPECT_EQ(row.result, pair_pin_proof(session, a.data(), a.size(), client.m1.data(),
                                             proof_length, m2))
            << row.name;
        if (row.result != 0) {
            // The state is gone: even the right proof fails now.
            EXPECT_EQ(-2, pair_pin_proof(session, client.a_pub.data(), client.a_pub.size(),
                                         client.m1.data(), 20, m2))
                << row.name;
        }
    }
    uint8_t expected_m2[20];
    // Computed from the client's values alone, so a match shows that the server reached the same
    // session key.
    srp_server_proof(client.a_pub.data(), client.a_pub.size(), client.m1.data(), client.key.data(),
                     expected_m2);
    EXPECT_EQ(hex(expected_m2, 20), hex(m2, 20));
    // The proof alone does not complete the pairing; the state turns to 1 only with step 3.
    EXPECT_EQ(0, pair_session_state(session));

    uint8_t aes_key[16], iv[16], client_key[32];
    client.aes(aes_key, iv);
    // A recognisable pattern for the device's public key; the largest value, 31 * 7 = 217, fits a
    // byte.
    for (int i = 0; i < 32; ++i) client_key[i] = static_cast<uint8_t>(i * 7);
    // The derived IV is not used as it is: its last byte goes up by one for the client's message
    // and by one more for the server's answer. Both use the same AES key, and GCM must not see one
    // IV twice under a key.
    ++iv[15];
    ASSERT_EQ(32, gcm_encrypt(client_key, 32, epk, aes_key, iv, tag));
    // epk and tag work in both directions: they bring in the client's encrypted key and are
    // overwritten with the server's.
    ASSERT_EQ(0, pair_pin_confirm(session, lib.raop->identity, epk, tag));
    EXPECT_EQ(1, pair_session_state(session));
    ++iv[15];
    uint8_t server_key[32], identity_key[32];
    // The return value is the plain length, so 32 also means that the tag matched.
    ASSERT_EQ(32, gcm_decrypt(epk, 32, server_key, aes_key, iv, tag));
    ASSERT_EQ(0, pair_public_key(lib.raop->identity, identity_key));
    EXPECT_EQ(hex(identity_key, 32), hex(server_key, 32));
    // Step 3 once only.
    EXPECT_EQ(-2, pair_pin_confirm(session, lib.raop->identity, epk, tag));

    // Both strings now belong to the caller, who frees them with std::free.
    ASSERT_EQ(0, pair_client_info(session, &device, &key));
    ASSERT_NE(nullptr, device);
    ASSERT_NE(nullptr, key);
    EXPECT_STREQ("AA:BB:CC:DD:EE:FF", device);
    // 32 bytes make 11 groups of four Base64 characters, 44 in all, and one byte for the
    // terminator.
    char expected[45];
    base64_encode(client_key, 32, expected, sizeof expected);
    EXPECT_STREQ(expected, key);
    std::free(device);
    std::free(key);
    pair_session_free(session);
}

}  // namespace
