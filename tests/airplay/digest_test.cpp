/*
 * Tests Digest access control for AirPlay SETUP requests, from the header checks up to whole
 * exchanges with PINs, passwords and hold-ups. The first tests call the digest and nonce functions
 * directly; the later ones send a SETUP through raop_setup_access, take the challenge out of the
 * 401 reply, have a Python peer compute the answer and send the SETUP again. The outstanding
 * nonce, the PIN and the failure counts live in the raop_t, not in the connection, so the order of
 * the setups matters. An answer has to be built from the newest 401, because a later challenge
 * makes the earlier nonce stale.
 */
#include "airplay/crypto/digest.h"

#include "airplay/crypto/crypto.h"
#include "airplay/session/raop_internal.h"

#include "tests/airplay/pin_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using pin_test::Conn;
using pin_test::Library;
using pin_test::Reply;
using pin_test::Request;
using pin_test::setup_request;

// RFC 2617, section 3.5.
const std::string kExample =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
    "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// md5_hex hands back a C string that the caller owns, so the text is copied into a std::string
// before the block is released with free, not delete.
std::string md5(const std::string &text) {
    char *hex = md5_hex(text.c_str());
    std::string out(hex);
    std::free(hex);
    return out;
}

// Removes the first occurrence only and returns the header unchanged when the part is missing. A
// mistyped part would therefore leave a valid header, and the row that expects a refusal would
// fail instead of passing by accident.
std::string without(std::string header, const std::string &part) {
    const size_t at = header.find(part);
    return at == std::string::npos ? header : header.erase(at, part.size());
}

// Swaps the first occurrence for the new text, with the same rule as without(): if nothing
// matches, the header comes back as it was.
std::string replaced(std::string header, const std::string &from, const std::string &to) {
    const size_t at = header.find(from);
    return at == std::string::npos ? header : header.replace(at, from.size(), to);
}

// The header in a heap block of exactly its size, so that reading past the
// terminator is caught by the address sanitizer.
bool check_exact(const std::string &method, const std::string &header, const std::string &password) {
    // A std::string may own spare room behind its text, where an overread would go unnoticed. The
    // extra byte holds the terminator, so the block ends right after it.
    std::unique_ptr<char[]> block(new char[header.size() + 1]);
    std::memcpy(block.get(), header.c_str(), header.size() + 1);
    return pair_digest_check(method.c_str(), block.get(), password.c_str());
}

// Starts from an answer known to be right and changes one thing per refusal, so a row that fails
// points at one rule. The password differs only in the case of one letter, and "short response"
// drops 8 of the 32 hex digits, leaving 24.
TEST(AirplayDigest, ChecksTheRfc2617ExampleAndItsVariants) {
    const std::string ha1 = md5("Mufasa:testrealm@host.com:Circle Of Life");
    const std::string ha2 = md5("GET:/dir/index.html");
    // Without qop the response is the MD5 of ha1, the nonce and ha2 joined by colons; nc and
    // cnonce take no part. The published example has a qop, so this value has to be computed here.
    const std::string plain_response = md5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2);
    const std::string plain =
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", response=\"" +
        plain_response + "\"";
    // The same values as the example in another order, with qop in quotes and opaque left out.
    // cnonce now stands before nonce, so a parser that looks for the bare text "nonce=" would pick
    // up the wrong value.
    std::string reordered = "Digest cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
                            "nc=00000001, qop=\"auth\", uri=\"/dir/index.html\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", realm=\"testrealm@host.com\", "
                            "username=\"Mufasa\"";
    // Adds a parameter of 10240 characters to an otherwise correct header. The credentials still
    // match, so the refusal expected below can only be due to the padding.
    std::string padded = kExample + ", pad=\"" + std::string(10 * 1024, 'p') + "\"";
    struct Row {
        const char *name;
        std::string method, header, password;
        bool accepted;
    } rows[] = {
        {"rfc example", "GET", kExample, "Circle Of Life", true},
        {"without qop", "GET", plain, "Circle Of Life", true},
        {"any order, quoted qop", "GET", reordered, "Circle Of Life", true},
        {"wrong password", "GET", kExample, "Circle of Life", false},
        {"wrong method", "POST", kExample, "Circle Of Life", false},
        {"upper-case response", "GET", replaced(kExample, "6629fae49393a05397450978507c4ef1", "661836FB78CA348CA0BBFCB376B644AA"), "Circle Of Life", false},
        {"short response", "GET", without(kExample, "6629fae4"), "Circle Of Life", false},
        {"no username", "GET", without(kExample, "username=\"Mufasa\", "), "Circle Of Life", false},
        {"no realm", "GET", without(kExample, "realm=\"testrealm@host.com\", "), "Circle Of Life", false},
        {"no nonce", "GET", without(kExample, "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "),
         "Circle Of Life", false},
        {"no uri", "GET", without(kExample, "uri=\"/dir/index.html\", "), "Circle Of Life", false},
        {"no response", "GET", without(kExample, "response=\"6629fae49393a05397450978507c4ef1\", "),
         "Circle Of Life", false},
        {"qop without cnonce", "GET", without(kExample, "cnonce=\"0a4f113b\", "), "Circle Of Life", false},
        {"qop without nc", "GET", without(kExample, "nc=00000001, "), "Circle Of Life", false},
        {"unterminated quote", "GET", kExample.substr(0, kExample.size() - 1) + ", x=\"open",
         "Circle Of Life", false},
        {"unterminated response", "GET",
         kExample.substr(0, kExample.find("response=") + 20), "Circle Of Life", false},
        {"10 KiB header", "GET", padded, "Circle Of Life", false},
        {"10 KiB open quote", "GET", "Digest username=\"" + std::string(10 * 1024, 'u'),
         "Circle Of Life", false},
        {"empty", "GET", "", "Circle Of Life", false},
        {"no parameters", "GET", "Digest", "Circle Of Life", false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.accepted, check_exact(row.method, row.header, row.password)) << row.name;
    }
    // Each argument is null in turn while the other two stay valid, so each null has to be refused
    // by itself, without a crash.
    EXPECT_FALSE(pair_digest_check("GET", nullptr, "Circle Of Life"));
    EXPECT_FALSE(pair_digest_check(nullptr, kExample.c_str(), "Circle Of Life"));
    EXPECT_FALSE(pair_digest_check("GET", kExample.c_str(), nullptr));
}

// The value must be exactly 32 characters followed by the closing quote: 31, 33 or a header that
// ends early are refused. In the second row the cnonce is also 32 characters long (31 digits and
// an x) and comes first, so matching "nonce" inside "cnonce" would return the wrong text. The last
// row has only a cnonce and must give nothing.
TEST(AirplayDigest, TheNonceIsReadOnlyWhenItsThirtyTwoCharactersCloseTheValue) {
    const std::string hex32 = "0123456789abcdef0123456789abcdef";
    struct Row {
        std::string header;
        const char *nonce;  // null: refused
    } rows[] = {
        {"Digest username=\"a\", nonce=\"" + hex32 + "\", uri=\"u\"", "0123456789abcdef0123456789abcdef"},
        {"Digest cnonce=\"" + hex32.substr(1) + "x\", nonce=\"" + hex32 + "\"",
         "0123456789abcdef0123456789abcdef"},
        {"Digest nonce=\"" + hex32.substr(1) + "\"", nullptr},
        {"Digest nonce=\"" + hex32 + "0\"", nullptr},
        {"Digest nonce=\"" + hex32, nullptr},
        {"Digest nonce=\"" + hex32.substr(0, 10), nullptr},
        {"Digest cnonce=\"" + hex32 + "\"", nullptr},
    };
    for (const auto &row : rows) {
        std::unique_ptr<char[]> block(new char[row.header.size() + 1]);
        std::memcpy(block.get(), row.header.c_str(), row.header.size() + 1);
        // Left uninitialised on purpose of the check below: a refusal must still store an empty
        // string, so a caller never reads leftover bytes as a nonce.
        char out[DIGEST_NONCE_HEX + 1];
        const int result = digest_header_nonce(block.get(), out);
        if (row.nonce == nullptr) {
            EXPECT_EQ(-1, result) << row.header;
            EXPECT_STREQ("", out);
        } else {
            EXPECT_EQ(0, result) << row.header;
            EXPECT_STREQ(row.nonce, out);
        }
    }
}

// Accepted lengths run from 1 to 64. Too long gives -1, while zero, negative lengths and null
// arguments give -2, so the two kinds of refusal stay distinct.
TEST(AirplayDigest, NonceMaterialBounds) {
    Library lib;
    pair_session *session = pair_session_new(lib.raop->identity);
    // Both buffers hold 64 bytes, the largest accepted length. The 65 row asks for one byte more
    // than fits and so relies on the length being refused before anything is written.
    uint8_t a[64], b[64];
    struct Row {
        int length, result;
    } rows[] = {{65, -1}, {0, -2}, {-3, -2}, {1, 0}, {16, 0}, {64, 0}};
    for (const auto &row : rows) {
        EXPECT_EQ(row.result, pair_make_nonce(session, 5, "rtsp://x/1", a, row.length)) << row.length;
    }
    EXPECT_EQ(-2, pair_make_nonce(nullptr, 5, "x", a, 16));
    EXPECT_EQ(-2, pair_make_nonce(session, 5, nullptr, a, 16));
    // The output depends only on the inputs: the same session, number and text give the same 64
    // bytes twice, and changing either the number (5 to 6) or the text (ending 1 to 2) changes
    // them. Buffer a keeps the reference value throughout, and only b is overwritten.
    ASSERT_EQ(0, pair_make_nonce(session, 5, "rtsp://x/1", a, 64));
    ASSERT_EQ(0, pair_make_nonce(session, 5, "rtsp://x/1", b, 64));
    EXPECT_EQ(0, std::memcmp(a, b, 64));
    ASSERT_EQ(0, pair_make_nonce(session, 6, "rtsp://x/1", b, 64));
    EXPECT_NE(0, std::memcmp(a, b, 64));
    ASSERT_EQ(0, pair_make_nonce(session, 5, "rtsp://x/2", b, 64));
    EXPECT_NE(0, std::memcmp(a, b, 64));
    pair_session_free(session);
}

// The nonce of a 401 reply, checking the exact challenge form.
std::string challenged_nonce(const std::string &reply) {
    const std::string start = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"raop\", nonce=\"";
    EXPECT_EQ(0u, reply.find(start)) << reply;
    // The expectation above does not stop the function, and the fatal ASSERT forms cannot be used
    // in a function that returns a value. Leaving here keeps the substr calls below from cutting
    // up a reply of another kind.
    if (reply.find(start) != 0) return "";
    const std::string nonce = reply.substr(start.size(), 32);
    // The nonce must be closed by a quote and the header line must end there, so a longer nonce or
    // a further challenge parameter would fail.
    EXPECT_EQ("\"\r\n", reply.substr(start.size() + 32, 3)) << reply;
    for (char c : nonce) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << nonce;
    }
    return nonce;
}

// The outcome of one SETUP: the return value of raop_setup_access and the text of the reply it
// filled in. Tests check both, since a 401, a 470 and a 503 all come with go_on false.
struct Access {
    bool go_on;
    std::string reply;
};

// Builds a fresh request and reply for each call, so whatever carries over from one setup to the
// next is held by the connection or its raop_t. The reply text is copied out before the Reply
// object goes away.
Access setup(raop_conn *conn, const std::string &device, const std::string &authorization,
             bool keyed = true) {
    Request request(setup_request(device, authorization, keyed));
    Reply reply;
    const bool go_on = raop_setup_access(conn, request.msg, reply.reply);
    return {go_on, reply.text()};
}

// The Python sender's answer to a challenge.
std::string answer(const std::string &reply, const std::string &password, bool qop) {
    // The header name with its colon and space is 18 characters, so the challenge starts at at +
    // 18 and runs up to the next line end. The reply must hold a challenge; a 503 cannot be
    // answered.
    const size_t at = reply.find("WWW-Authenticate: ");
    const std::string challenge = reply.substr(at + 18, reply.find("\r\n", at) - at - 18);
    std::vector<std::string> args{"digest",   "--challenge", challenge, "--user", "iPhone",
                                  "--password", password,    "--uri",   "rtsp://127.0.0.1/1234"};
    if (qop) args.push_back("--qop");
    const auto result = pin_test::peer(args);
    // A peer that failed is reported with its output here, next to the cause, and not only later
    // as a puzzling refusal.
    EXPECT_EQ(0, result.status) << result.output;
    std::string line = result.output;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Runs the whole exchange without and with qop, each time on a new Library so that no nonce or
// authentication is left over from the first pass.
TEST(AirplayDigest, APasswordChallengesAndTheSendersAnswerGoesOn) {
    for (const bool qop : {false, true}) {
        Library lib;
        lib.program.password = "sesame";
        lib.program.password_length = 6;
        Conn conn(lib.raop);
        const Access first = setup(conn.conn, "AA:BB", "");
        EXPECT_FALSE(first.go_on);
        const std::string nonce = challenged_nonce(first.reply);
        // The nonce sent to the client is the one remembered in the raop_t; the next answer is
        // compared with it.
        EXPECT_EQ(nonce, lib.raop->digest_nonce);
        const Access second = setup(conn.conn, "AA:BB", answer(first.reply, "sesame", qop));
        EXPECT_TRUE(second.go_on) << second.reply;
        EXPECT_EQ(0u, second.reply.find("RTSP/1.0 200 OK\r\n"));
        EXPECT_TRUE(conn.conn->authenticated);
        // Success clears the stored nonce, so the same answer cannot match it a second time.
        EXPECT_STREQ("", lib.raop->digest_nonce);
        EXPECT_EQ(1, lib.program.count("Client authentication success"));
        // Once authenticated the connection is not asked again.
        EXPECT_TRUE(setup(conn.conn, "AA:BB", "").go_on);
        // The password and the answer stay out of the log.
        EXPECT_EQ(0, lib.program.count("sesame"));
    }
}

// Follows three nonces: a wrong password on the first brings the second, a right password on the
// now replaced first brings the third, and only an answer to the third goes on.
TEST(AirplayDigest, WrongPasswordsAndStaleNoncesAreChallengedAgain) {
    Library lib;
    lib.program.password = "sesame";
    lib.program.password_length = 6;
    Conn conn(lib.raop);
    const Access first = setup(conn.conn, "AA:BB", "");
    const std::string nonce1 = challenged_nonce(first.reply);
    const Access wrong = setup(conn.conn, "AA:BB", answer(first.reply, "open", false));
    EXPECT_FALSE(wrong.go_on);
    const std::string nonce2 = challenged_nonce(wrong.reply);
    // A failed attempt must bring a new nonce, otherwise the stale answer below would match the
    // stored one and be accepted.
    EXPECT_NE(nonce1, nonce2);
    EXPECT_EQ(1, lib.program.count("*** authentication failure: count = 1"));
    EXPECT_EQ(1, lib.program.count("Client authentication failure"));
    // A correct answer to the earlier nonce is refused.
    const Access stale = setup(conn.conn, "AA:BB", answer(first.reply, "sesame", false));
    // The password was right here, so the refusal and the log line come from the nonce alone.
    EXPECT_FALSE(stale.go_on);
    EXPECT_EQ(1, lib.program.count("authentication rejected (nonce mismatch)"));
    EXPECT_FALSE(conn.conn->authenticated);
    const std::string nonce3 = challenged_nonce(stale.reply);
    EXPECT_TRUE(setup(conn.conn, "AA:BB", answer(stale.reply, "sesame", true)).go_on);
    EXPECT_NE(nonce2, nonce3);
}

// The password length selects the mode: 0 leaves access open, a positive length asks for the
// password, and -2 is refused with 470 instead of being treated as open. PIN mode, length -1, has
// its own tests.
TEST(AirplayDigest, SetupsWithoutAccessControlGoOn) {
    struct Row {
        const char *name;
        bool slot;
        int length;
        // False makes the "streams only" request, which goes on although a password of length 6 is
        // set.
        bool keyed;
        bool go_on;
        const char *status;
    } rows[] = {
        {"no slot", false, 6, true, true, "RTSP/1.0 200 OK"},
        {"length 0", true, 0, true, true, "RTSP/1.0 200 OK"},
        {"streams only", true, 6, false, true, "RTSP/1.0 200 OK"},
        {"password", true, 6, true, false, "RTSP/1.0 401 Unauthorized"},
        {"unusable length", true, -2, true, false, "RTSP/1.0 470 Client Authentication Failure"},
    };
    for (const auto &row : rows) {
        Library lib(row.slot);
        lib.program.password = "sesame";
        lib.program.password_length = row.length;
        Conn conn(lib.raop);
        const Access access = setup(conn.conn, "AA:BB", "", row.keyed);
        EXPECT_EQ(row.go_on, access.go_on) << row.name;
        EXPECT_EQ(0u, access.reply.find(row.status)) << row.name << "\n" << access.reply;
        // No row uses PIN mode, so nothing may be displayed, not even when access is refused.
        EXPECT_TRUE(lib.program.shown().empty()) << row.name;
    }
}

// Each SETUP without an answer displays the PIN again. The first three show 1234, and the fourth
// draws a new one and shows 5678.
TEST(AirplayDigest, PinModeShowsThePinAndRenewsItAfterThreeDisplays) {
    Library lib;
    lib.program.password_length = -1;
    pin_test::ScriptedRandom random;
    random.push({0x04, 0xD2});  // 1234
    random.push({0x16, 0x2E});  // 5678
    Conn conn(lib.raop);
    for (int i = 0; i < 3; ++i) {
        const Access access = setup(conn.conn, "AA:BB:CC:DD:EE:FF", "");
        EXPECT_FALSE(access.go_on);
        challenged_nonce(access.reply);
    }
    EXPECT_EQ((std::vector<std::string>{"1234", "1234", "1234"}), lib.program.shown());
    EXPECT_EQ(0, lib.program.count("Too many authentication failures"));
    const Access fourth = setup(conn.conn, "AA:BB:CC:DD:EE:FF", "");
    EXPECT_EQ(1, lib.program.count("Too many authentication failures: generate new random password"));
    EXPECT_EQ("5678", lib.program.shown().back());
    // The PIN shown last is the password of the Digest answer.
    const Access wrong = setup(conn.conn, "AA:BB:CC:DD:EE:FF", answer(fourth.reply, "1234", false));
    // The replaced PIN is refused even with a fresh nonce. That reply carries a new challenge,
    // which is why the next answer is built from wrong.reply and not from fourth.reply.
    EXPECT_FALSE(wrong.go_on);
    const Access right = setup(conn.conn, "AA:BB:CC:DD:EE:FF", answer(wrong.reply, "5678", false));
    EXPECT_TRUE(right.go_on) << right.reply;
    EXPECT_TRUE(conn.conn->authenticated);
    // A PIN serves for one success: it is wiped once the client is authenticated.
    EXPECT_STREQ("", lib.raop->pin_password);
    for (const auto &[level, line] : lib.program.log()) {
        EXPECT_EQ(std::string::npos, line.find("5678")) << line;
    }
}

// The failure record of a remote address, or null.
raop_auth_client *failures_of(raop_t *raop, const raop_conn *conn) {
    for (raop_auth_client &client : raop->auth_clients) {
        // Lengths are compared first, so memcmp never reads past either address and a 4-byte
        // address cannot match the beginning of a longer one.
        if (client.length == conn->remote_length &&
            std::memcmp(client.address, conn->remote, static_cast<size_t>(client.length)) == 0) {
            return &client;
        }
    }
    return nullptr;
}

// Online guessing: after five wrong answers from one address that client is
// answered 503 until its wait is over, the wait doubles with each further
// failure, a PIN is renewed and shown again, and a right answer after the
// wait goes on and clears the record. Other addresses are not held up.
TEST(AirplayDigest, GuessingIsHeldUpAfterFiveFailuresFromOneClient) {
    struct Row {
        const char *name;
        int length;
        const char *wrong;
        const char *right;  // the password, or the renewed PIN
        // What the display must have shown after five failures: in PIN mode the first PIN and its
        // renewal, in password mode nothing.
        std::vector<std::string> shown;
    } rows[] = {
        {"pin", -1, "0000", "5678", {"1234", "5678"}},
        {"password", 6, "open", "sesame", {}},
    };
    for (const Row &row : rows) {
        Library lib;
        lib.program.password = "sesame";
        lib.program.password_length = row.length;
        pin_test::ScriptedRandom random;
        random.push({0x04, 0xD2});  // 1234
        random.push({0x16, 0x2E});  // 5678
        Conn conn(lib.raop);
        const std::string device = "AA:BB:CC:DD:EE:FF";
        std::string last = setup(conn.conn, device, "").reply;
        // The fifth failure is itself still answered with a 401 and a new challenge; the hold-up
        // applies from the next request on. Each answer uses the challenge of the reply before it,
        // so the password is what fails, not the nonce.
        for (int i = 1; i <= 5; ++i) {
            const Access wrong = setup(conn.conn, device, answer(last, row.wrong, false));
            EXPECT_FALSE(wrong.go_on) << row.name << i;
            challenged_nonce(wrong.reply);
            last = wrong.reply;
        }
        EXPECT_EQ(row.shown, lib.program.shown()) << row.name;
        // Even the right answer waits now, and nothing is shown meanwhile.
        const Access early = setup(conn.conn, device, answer(last, row.right, false));
        EXPECT_FALSE(early.go_on) << row.name;
        EXPECT_EQ(0u, early.reply.find("RTSP/1.0 503 Service Unavailable\r\nRetry-After: 1\r\n"))
            << row.name << "\n" << early.reply;
        EXPECT_FALSE(conn.conn->authenticated);
        EXPECT_EQ(0u, setup(conn.conn, device, "").reply.find("RTSP/1.0 503")) << row.name;
        EXPECT_EQ(row.shown, lib.program.shown()) << row.name;
        raop_auth_client *record = failures_of(lib.raop, conn.conn);
        ASSERT_NE(nullptr, record) << row.name;
        // Still five after two requests answered with 503: attempts made during the wait are not
        // counted and do not lengthen it.
        EXPECT_EQ(5u, record->failures);
        // After the wait one more failure doubles it.
        record->not_before_ms = 0;
        const Access sixth = setup(conn.conn, device, answer(last, row.wrong, false));
        challenged_nonce(sixth.reply);
        last = sixth.reply;
        EXPECT_EQ(0u, setup(conn.conn, device, answer(last, row.right, false))
                          .reply.find("RTSP/1.0 503 Service Unavailable\r\nRetry-After: 2\r\n"))
            << row.name;
        // Another host is not held up by this one's failures.
        {
            const uint8_t local[4] = {127, 0, 0, 1}, remote[4] = {127, 0, 0, 9};
            auto *other = static_cast<raop_conn *>(conn_init(lib.raop, local, 4, remote, 4, 0));
            Request request(pin_test::setup_request("11:22:33:44:55:66", answer(last, row.wrong, false)));
            Reply reply;
            EXPECT_FALSE(raop_setup_access(other, request.msg, reply.reply));
            EXPECT_EQ(0u, reply.text().find("RTSP/1.0 401 Unauthorized")) << row.name;
            // The new address has a record of its own that starts at one. In PIN mode this is the
            // seventh failure overall, still below the shared limit of ten, so the other host is
            // challenged and not held up.
            EXPECT_EQ(1u, failures_of(lib.raop, other)->failures);
            conn_destroy(other);
            // The nonce belongs to the raop_t, so the challenge to the other host replaced the one
            // sent to the first. The right answer must be built from this reply or it would fail
            // as stale.
            last = reply.text();
        }
        // The right answer after the wait goes on and forgets the failures.
        failures_of(lib.raop, conn.conn)->not_before_ms = 0;
        const Access right = setup(conn.conn, device, answer(last, row.right, false));
        EXPECT_TRUE(right.go_on) << row.name << "\n" << right.reply;
        EXPECT_TRUE(conn.conn->authenticated);
        // The record is removed, not just set to zero, so a later failure from this address starts
        // counting afresh.
        EXPECT_EQ(nullptr, failures_of(lib.raop, conn.conn)) << row.name;
        for (const auto &[level, line] : lib.program.log()) {
            EXPECT_EQ(std::string::npos, line.find("5678")) << line;
        }
    }
}

// A PIN is tied to the device it was shown for. The id with ":extra" agrees on all 17 compared
// characters and gets 1234 again, while a different id makes a new PIN, 5678.
TEST(AirplayDigest, APinForAnotherDeviceIsForgotten) {
    Library lib;
    lib.program.password_length = -1;
    pin_test::ScriptedRandom random;
    random.push({0x04, 0xD2});  // 1234
    random.push({0x16, 0x2E});  // 5678
    Conn conn(lib.raop);
    // Ids equal on their first 17 characters count as the same device.
    setup(conn.conn, "AA:BB:CC:DD:EE:FF", "");
    setup(conn.conn, "AA:BB:CC:DD:EE:FF:extra", "");
    const Access other = setup(conn.conn, "11:22:33:44:55:66", "");
    EXPECT_EQ((std::vector<std::string>{"1234", "1234", "5678"}), lib.program.shown());
    // The first device's PIN no longer opens the door.
    EXPECT_FALSE(setup(conn.conn, "AA:BB:CC:DD:EE:FF", answer(other.reply, "1234", false)).go_on);
    // A generator failure shows nothing and refuses.
    Library failing;
    failing.program.password_length = -1;
    // Both earlier values are used up by now, so this failure is what the second Library meets
    // when it needs its first PIN.
    random.push({-1});
    Conn conn2(failing.raop);
    const Access refused = setup(conn2.conn, "AA:BB", "");
    EXPECT_FALSE(refused.go_on);
    EXPECT_EQ(0u, refused.reply.find("RTSP/1.0 470 Client Authentication Failure\r\n")) << refused.reply;
    EXPECT_TRUE(failing.program.shown().empty());
}

// Guesses spread over more addresses than the failure table holds: in PIN
// mode all addresses count against one budget, so from the tenth wrong
// answer on every address is held up, the PIN having been renewed at each
// fifth failure; once the wait is over the PIN shown last goes on.
TEST(AirplayDigest, PinGuessesFromSeventeenAddressesAreHeldUp) {
    Library lib;
    lib.program.password_length = -1;
    const std::string device = "AA:BB:CC:DD:EE:FF";
    std::vector<raop_conn *> conns;
    for (uint8_t host = 1; host <= 17; ++host) {
        const uint8_t local[4] = {10, 0, 0, 100}, remote[4] = {10, 0, 0, host};
        conns.push_back(static_cast<raop_conn *>(conn_init(lib.raop, local, 4, remote, 4, 0)));
    }
    std::string last = setup(conns[0], device, "").reply;
    std::string guess = answer(last, "0000", false);  // never a PIN: those are 1..9999
    int wrong = 0, held_up = 0;
    for (int round = 0; round < 4; ++round) {
        for (raop_conn *conn : conns) {
            const Access access = setup(conn, device, guess);
            EXPECT_FALSE(access.go_on);
            // Calling rfind with position 0 checks only the start of the reply. The seconds are
            // left open, since they are not what this test is about.
            if (access.reply.rfind("RTSP/1.0 503 Service Unavailable\r\nRetry-After: ", 0) == 0) {
                ++held_up;
                continue;
            }
            challenged_nonce(access.reply);
            ++wrong;
            last = access.reply;
            // A new answer is worked out only after a 401, as a 503 brings no new challenge. This
            // also keeps the peer from being started during the hold-up, so the remaining requests
            // run quickly enough to fall inside it.
            guess = answer(last, "0000", false);
        }
    }
    EXPECT_EQ(RAOP_AUTH_SHARED_FREE_FAILURES, wrong);
    // Four rounds of 17 hosts make 68 requests. With ten of them counted as wrong, the other 58
    // must have been held up: hosts 11 to 17 in the first round and all 17 in the three after it.
    EXPECT_EQ(4 * 17 - RAOP_AUTH_SHARED_FREE_FAILURES, held_up);
    const auto shown = lib.program.shown();
    ASSERT_EQ(3u, shown.size());  // the first PIN, renewed after the fifth and the tenth
    // Even the right PIN waits now. Working out its answer starts python3,
    // which on a loaded machine can outlast the first hold-up (a second from
    // the tenth failure), so the hold-up in force is made to last for the
    // check.
    const std::string right_answer = answer(last, shown.back(), false);
    // Checks that the tenth failure really set a hold-up before the next line overwrites it;
    // otherwise the 503 below would only prove the value written by the test.
    ASSERT_GT(lib.raop->auth_shared.not_before_ms, 0);
    lib.raop->auth_shared.not_before_ms = INT64_MAX / 2;
    EXPECT_EQ(0u, setup(conns[16], device, right_answer).reply.find("RTSP/1.0 503"));
    lib.raop->auth_shared.not_before_ms = 0;
    const Access right = setup(conns[16], device, right_answer);
    EXPECT_TRUE(right.go_on) << right.reply;
    // Success also clears the shared count, so the failures of the other addresses no longer weigh
    // on anyone.
    EXPECT_EQ(0u, lib.raop->auth_shared.failures);
    // These connections come straight from conn_init and have no owning wrapper, so they are
    // destroyed by hand while lib, which they were created from, still exists.
    for (raop_conn *conn : conns) conn_destroy(conn);
}

}  // namespace
