#include "airplay/crypto/pairing_pin.h"

#include "tests/airplay/pin_test_support.hpp"
#include "tests/airplay/support/hex.hpp"
#include "tests/airplay/support/rtsp_sender.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pin_test::Library;
using pin_test::peer;
using velvane::testing::run_in_new_netns;
using namespace std::chrono_literals;

// The JSON lines of the peer, one per pairing.
std::vector<std::string> pairings(const std::string &output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '{') out.push_back(line);
    }
    return out;
}

std::string field(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\": \"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const size_t end = json.find('"', at + key.size());
    return end == std::string::npos ? "" : json.substr(at + key.size(), end - at - key.size());
}

bool four_digits(const std::string &text) {
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `word` standing alone, not as part of a longer run of letters or digits.
bool contains_word(const std::string &line, const std::string &word) {
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
        const bool before = at > 0 && alnum(line[at - 1]);
        const bool after = at + word.size() < line.size() && alnum(line[at + word.size()]);
        if (!before && !after) return true;
    }
    return false;
}

std::string pin_file() { return "/tmp/vl-airplay-pin-" + std::to_string(::getpid()); }

TEST(AirplayPin, ThePythonSenderPairsWithTheShownPinAndThenVerifies) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        lib.program.pin_file = pin_file();
        ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 0));  // PIN mode, random PINs
        lib.start();
        const auto result = peer({"pin", "--port", std::to_string(lib.port), "--pin-file",
                                  lib.program.pin_file, "--case", "second-step1"});
        std::remove(lib.program.pin_file.c_str());
        ASSERT_EQ(0, result.status) << result.output;
        const auto lines = pairings(result.output);
        ASSERT_EQ(1u, lines.size()) << result.output;
        const auto shown = lib.program.shown();
        ASSERT_EQ(1u, shown.size());
        EXPECT_TRUE(four_digits(shown[0])) << shown[0];
        EXPECT_NE("0000", shown[0]);
        EXPECT_EQ(shown[0], field(lines[0], "pin"));
        // The key sealed in step 3 is the identity's, as /pair-setup gives it.
        EXPECT_EQ(std::string(lib.raop->pk_hex), field(lines[0], "server_key"));
        EXPECT_EQ(1, lib.program.count("pair-pin-setup success"));
        EXPECT_EQ(1, lib.program.count("pair-verify: signature is verified"));
        // The PIN, the proof and the sealed key never reach the log.
        const std::string proof = field(lines[0], "proof"), epk = field(lines[0], "epk");
        ASSERT_EQ(40u, proof.size());
        for (const auto &[level, line] : lib.program.log()) {
            EXPECT_FALSE(contains_word(line, shown[0])) << level << " " << line;
            EXPECT_EQ(std::string::npos, line.find("epk")) << line;
            std::string lower = line;
            for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(std::string::npos, lower.find(proof.substr(0, 16))) << line;
            EXPECT_EQ(std::string::npos, lower.find(epk.substr(0, 16))) << line;
        }
    }));
}

TEST(AirplayPin, RefusedStepsAnswer470AndDropTheSrpState) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        lib.program.pin_file = pin_file();
        ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 0));  // PIN mode, random PINs
        lib.start();
        // Each case's expectations are checked by the peer: the statuses,
        // and for bad-proof that a correct proof right after also fails.
        const char *const cases[] = {"bad-proof", "pinx", "step2-first", "step3-first", "bad-tag"};
        for (const char *c : cases) {
            std::remove(lib.program.pin_file.c_str());
            const auto result = peer({"pin", "--port", std::to_string(lib.port), "--pin-file",
                                      lib.program.pin_file, "--case", c});
            EXPECT_EQ(0, result.status) << c << "\n" << result.output;
        }
        std::remove(lib.program.pin_file.c_str());
        EXPECT_EQ(0, lib.program.count("pair-pin-setup success"));
        EXPECT_GE(lib.program.count("Client Authentication Failure (client proof not validated)"), 2);
        // step3-first and bad-tag.
        EXPECT_EQ(2, lib.program.count("pair-pin-setup (step 3): client authentication failed"));
    }));
}

TEST(AirplayPin, AFixedPinShowsItsLastFourDigitsEveryTime) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 11234));
        lib.start();
        const auto result =
            peer({"pin", "--port", std::to_string(lib.port), "--pin", "1234", "--count", "3"});
        ASSERT_EQ(0, result.status) << result.output;
        EXPECT_EQ(3u, pairings(result.output).size());
        EXPECT_EQ((std::vector<std::string>{"1234", "1234", "1234"}), lib.program.shown());
        EXPECT_EQ(11234, lib.raop->pin);
    }));
}

TEST(AirplayPin, SaltsAndVerifiersWithLeadingZerosPair) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        pin_test::ScriptedRandom random;
        struct Row {
            const char *name;
            unsigned pin;
            const char *salt;  // hex, or null for a drawn salt with a first byte of 0
        } rows[] = {{"zero first salt byte", 11234, nullptr},
                    // Found once by search: with this salt and PIN, v has 2036 bits.
                    {"short verifier", 13579, "dfdf811def29e4ddd98b594b8e893ea4"}};
        for (const auto &row : rows) {
            // Settings are made before the server runs: one library a row.
            Library lib;
            ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", row.pin));
            lib.start();
            {
                std::lock_guard guard(random.lock);
                random.zero_salt_byte = row.salt == nullptr;
                random.salt.clear();
                if (row.salt != nullptr) random.salt = airplay_test::unhex(row.salt);
            }
            const std::string pin = std::to_string(row.pin % 10000);
            const auto result = peer({"pin", "--port", std::to_string(lib.port), "--pin", pin});
            ASSERT_EQ(0, result.status) << row.name << "\n" << result.output;
            const auto lines = pairings(result.output);
            ASSERT_EQ(1u, lines.size());
            const std::string salt = field(lines[0], "salt");
            if (row.salt != nullptr) {
                EXPECT_EQ(row.salt, salt) << row.name;
            } else {
                EXPECT_EQ("00", salt.substr(0, 2)) << row.name;
            }
        }
    }));
}

std::string base64_of_hex(const std::string &hex) {
    const std::vector<uint8_t> bytes = airplay_test::unhex(hex);
    char out[64];
    base64_encode(bytes.data(), bytes.size(), out, sizeof out);
    return out;
}

TEST(AirplayPin, InPinModeTheProgramDecidesAVerifyWithoutSetup) {
    VL_REQUIRE_ROOT();
    for (const bool accept : {true, false}) {
        EXPECT_EQ(0, run_in_new_netns([accept] {
            Library lib;
            lib.program.accept_clients = accept;
            ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 11234));
            lib.start();
            const auto result = peer({"pin", "--port", std::to_string(lib.port), "--case",
                                      accept ? "verify-only" : "verify-refused"});
            ASSERT_EQ(0, result.status) << result.output;
            const auto lines = pairings(result.output);
            ASSERT_EQ(1u, lines.size());
            std::lock_guard guard(lib.program.lock);
            ASSERT_EQ(1u, lib.program.verified.size());
            EXPECT_EQ(base64_of_hex(field(lines[0], "client_key")), lib.program.verified[0]);
        }));
    }
}

TEST(AirplayPin, ThreeHundredPairingsInARowAllSucceed) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 18642));
        raop_set_log_level(lib.raop, 4);
        lib.start();
        const auto result =
            peer({"pin", "--port", std::to_string(lib.port), "--pin", "8642", "--count", "300"});
        ASSERT_EQ(0, result.status) << result.output.substr(0, 2000);
        EXPECT_EQ(300u, pairings(result.output).size());
        EXPECT_EQ(300u, lib.program.shown().size());
    }));
}

// A keyed SETUP on a connection that completed PIN pairing reports the
// client with the device id and key it paired with, once per SETUP.
TEST(AirplayPin, SetupAfterPinPairingReportsTheKnownClient) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 13579));
        lib.start();
        const auto result = peer({"pin", "--port", std::to_string(lib.port), "--pin", "3579",
                                  "--setup-name", "Kitchen iPad"});
        ASSERT_EQ(0, result.status) << result.output;
        const auto lines = pairings(result.output);
        ASSERT_EQ(1u, lines.size()) << result.output;
        {
            std::lock_guard guard(lib.program.lock);
            ASSERT_EQ(1u, lib.program.known.size());
            EXPECT_EQ("AA:BB:CC:DD:EE:FF " + base64_of_hex(field(lines[0], "client_key")) +
                          " Kitchen iPad",
                      lib.program.known[0]);
        }
        // A second client, under its own device id.
        const auto other = peer({"pin", "--port", std::to_string(lib.port), "--pin", "3579",
                                 "--user", "11:22:33:44:55:66", "--setup-name", "Other"});
        ASSERT_EQ(0, other.status) << other.output;
        std::lock_guard guard(lib.program.lock);
        EXPECT_EQ(2u, lib.program.known.size());
    }));
}

// Without the "pin" setting nobody reads a PIN: /pair-pin-start is refused,
// draws nothing and tells the program nothing, and step 1 finds no PIN.
TEST(AirplayPin, WithoutPinModePairPinStartIsRefusedAndChangesNothing) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        pin_test::ScriptedRandom random;
        random.push({-1});  // a draw would fail loudly
        Library lib;
        lib.start();
        airplay_test::RtspSender sender(lib.port);
        ASSERT_TRUE(sender.connected());
        for (int i = 0; i < 3; ++i) {
            const auto reply = sender.request("POST", "/pair-pin-start");
            EXPECT_EQ("RTSP/1.0 470 Client Authentication Failure", reply.status_line) << i;
        }
        EXPECT_TRUE(lib.program.shown().empty());
        EXPECT_EQ(0, lib.raop->pin);
        EXPECT_EQ(0, lib.program.count("Failed to generate random pin"));
        EXPECT_EQ(3, lib.program.count("PIN pairing is off"));
        // Still one queued answer: nothing was drawn.
        {
            std::lock_guard guard(random.lock);
            EXPECT_EQ(1u, random.queue.size());
        }
        const auto result = peer({"pin", "--port", std::to_string(lib.port), "--pin", "1234",
                                  "--no-start"});
        EXPECT_NE(0, result.status) << result.output;
        EXPECT_EQ(0, lib.program.count("pair-pin-setup success"));
    }));
}

// Each random PIN drawn is one try at it, so draws are held up like failed
// answers, counted over all addresses: seventeen addresses (more than the
// failure table holds), two draws each, are held up from the tenth draw on
// with nothing shown meanwhile; a fixed PIN draws nothing and is not held up.
TEST(AirplayPin, PinDrawsFromSeventeenAddressesAreHeldUp) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 0));
        lib.start();
        int answered = 0, held_up = 0;
        for (int round = 0; round < 2; ++round) {
            for (int host = 2; host < 19; ++host) {
                const std::string source = "127.0.0." + std::to_string(host);
                airplay_test::RtspSender sender(lib.port, source.c_str());
                ASSERT_TRUE(sender.connected()) << source;
                const auto reply = sender.request("POST", "/pair-pin-start");
                if (reply.code == 200) {
                    ++answered;
                } else {
                    ASSERT_EQ("RTSP/1.0 503 Service Unavailable", reply.status_line) << source;
                    EXPECT_FALSE(reply.header("Retry-After").empty());
                    ++held_up;
                }
            }
        }
        EXPECT_EQ(RAOP_AUTH_SHARED_FREE_FAILURES, answered);
        EXPECT_EQ(34 - RAOP_AUTH_SHARED_FREE_FAILURES, held_up);
        EXPECT_EQ(static_cast<size_t>(answered), lib.program.shown().size());
    }));
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 11234));
        lib.start();
        for (int host = 2; host < 40; ++host) {
            const std::string source = "127.0.0." + std::to_string(host);
            airplay_test::RtspSender sender(lib.port, source.c_str());
            EXPECT_EQ(200, sender.request("POST", "/pair-pin-start").code) << source;
        }
    }));
}

// A pairing that succeeds forgets the draws before it: one sender pairing
// again and again with random PINs is never held up.
TEST(AirplayPin, SuccessfulPairingsWithRandomPinsAreNeverHeldUp) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        Library lib;
        lib.program.pin_file = pin_file() + "-again";
        ASSERT_EQ(0, raop_set_plist(lib.raop, "pin", 0));
        lib.start();
        const auto result = peer({"pin", "--port", std::to_string(lib.port), "--pin-file",
                                  lib.program.pin_file, "--count", "7"});
        std::remove(lib.program.pin_file.c_str());
        ASSERT_EQ(0, result.status) << result.output;
        EXPECT_EQ(7u, pairings(result.output).size());
    }));
}

}  // namespace
