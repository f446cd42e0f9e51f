/*
 * Starts real RAOP receivers, runs the sender script against them as a child process, and judges
 * each handshake from the JSON events the sender prints. Receiver owns one server and its port,
 * and run_sender turns one child run into a SenderRun whose events the tests look up by name. The
 * wire tests vary the sender's arguments to provoke refusals, and the key file to see when an
 * identity lasts from one receiver to the next. They need root for the namespaces. The last test
 * uses no network and calls the pairing session functions directly.
 */
#include "airplay/session/raop.h"

#include "airplay/crypto/pairing.h"
#include "airplay/session/raop_internal.h"

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Pairing over the wire against the independent Python sender
// (tests/peers/airplay_sender.py). Every receiver runs inside a network
// namespace that the test makes, and the sender talks to it on loopback.

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;

// Empty sinks that fill the receiver's media callbacks; these tests look only at pairing.
void audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void video(void *, raop_ntp_t *, raop_video_unit *) {}

// Without VL_SOURCE_DIR the path is relative to the working directory.
std::string sender_script() {
    const char *root = std::getenv("VL_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/peers/airplay_sender.py";
}

// A receiver on a system-chosen port with its identity from `key_file`.
struct Receiver {
    raop_t *raop = nullptr;
    // Zero means the receiver did not start, whichever step failed. The constructor reports
    // failure in no other way, so tests check the port before they use the receiver.
    uint16_t port = 0;

    explicit Receiver(const std::string &key_file) {
        raop_callbacks callbacks{};
        callbacks.on_audio_packet = audio;
        callbacks.on_video_unit = video;
        raop = raop_init(&callbacks);
        if (raop == nullptr) return;
        // The identity is loaded first, and the || stops there on failure, so a receiver without a
        // key never opens a port. The two calls signal success differently: 0 for the load, 1 for
        // the server start.
        if (raop_load_identity(raop, "02:11:22:33:44:55", key_file.c_str()) != 0 ||
            raop_start_httpd(raop, &port) != 1) {
            port = 0;
        }
    }
    ~Receiver() { raop_destroy(raop); }
    // A copy would hold the same raop pointer, and both destructors would destroy it.
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // Reads the key from the receiver's internal struct, to compare with what went over the wire.
    // It needs a non-null raop, which a nonzero port guarantees.
    std::string public_key_hex() const { return raop->pk_hex; }
};

// The outcome of one sender run. A status of -1 stands for a sender that did not exit in time, so
// it cannot pass for success.
struct SenderRun {
    int status = -1;
    std::vector<Json> events;

    // The first event of that name; null when there was none.
    Json first(const std::string &name) const {
        for (const auto &e : events) {
            // An event without a name falls back to "" and is passed over. value() throws on
            // anything but an object, which holds here because run_sender keeps only lines that
            // start with a brace.
            if (e.value("event", "") == name) return e;
        }
        return nullptr;
    }
    std::string text() const {
        std::string out;
        for (const auto &e : events) out += e.dump() + "\n";
        return out;
    }
};

// Runs the script's "pair" command against the port, with `args` placed after the fixed arguments,
// and collects its output once it has ended.
SenderRun run_sender(uint16_t port, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {velvane::testing::debian_python3(), sender_script(), "pair",
                                     "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    Process sender(ProcessOptions{argv, {}, std::nullopt, "airplay_sender"});
    SenderRun run;
    const auto exited = sender.wait_for_exit(30s);
    run.status = exited ? *exited : -1;
    // After a timeout the child is still running, so it is stopped before its output is read.
    sender.stop();
    for (const auto &line : sender.lines()) {
        if (line.empty() || line[0] != '{') continue;
        // With exceptions turned off, a malformed line gives a discarded value and is dropped. Its
        // event is then simply absent, and first() returns null for it.
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) run.events.push_back(std::move(j));
    }
    return run;
}

// The receiver's public key as the sender got it, in hex. It is empty when there was no pair_setup
// event or the event holds no key object. The const operator[] needs the field to exist, so each
// pair_setup event must carry server_public_key, even if null.
std::string server_key_seen(const SenderRun &run) {
    const Json setup = run.first("pair_setup");
    if (setup.is_null() || !setup["server_public_key"].is_object()) return "";
    return setup["server_public_key"].value("data", "");
}

TEST(AirplayPairingPeer, BothHandshakesCompleteWithTheSetupKey) {
    VL_REQUIRE_ROOT();
    // An ASSERT inside the lambda returns from the lambda alone, so the status is checked again
    // outside.
    const int status = velvane::testing::run_in_new_netns([] {
        velvane::testing::TempDir dir;
        Receiver receiver((dir / "identity.key").string());
        ASSERT_NE(0, receiver.port);
        const SenderRun run = run_sender(receiver.port, {});
        ASSERT_EQ(0, run.status) << run.text();
        // The sender checked the receiver's signature with the key that
        // /pair-setup returned, and that key is the receiver's identity.
        EXPECT_EQ(receiver.public_key_hex(), server_key_seen(run));
        const Json one = run.first("pair_verify_1");
        ASSERT_FALSE(one.is_null()) << run.text();
        EXPECT_EQ(96, one["body_length"]);
        EXPECT_TRUE(one["signature_verified"].get<bool>());
        const Json two = run.first("pair_verify_2");
        EXPECT_EQ(200, two["status"]);
        EXPECT_EQ(0, two["body_length"]);
        EXPECT_FALSE(two["closed"].get<bool>());
        // The verified connection goes on serving.
        const Json options = run.first("options_after");
        ASSERT_FALSE(options.is_null()) << run.text();
        EXPECT_EQ(200, options["status"]);
        EXPECT_TRUE(run.first("pair_done")["verified"].get<bool>());
    });
    EXPECT_EQ(0, status);
}

TEST(AirplayPairingPeer, HostileHandshakesAreRefused) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int setup_body;          // /pair-setup reply length, -1: not sent
        int verify_one_body;     // step one's reply length
        std::optional<bool> closed;  // after step two; nullopt: no step two
    };
    // The rows for 31 and 33 bytes sit on either side of a 32-byte setup body. After such a
    // refused setup, step one gets an empty reply too, just as when setup was skipped. The two
    // rows with two step ones differ only in which one step two answers: the second is accepted
    // and the first is refused, so a new step one replaces the one before it.
    const std::vector<Row> rows = {
        {"flipped first signature byte", {"--flip-signature", "0"}, 32, 96, true},
        {"flipped last signature byte", {"--flip-signature", "63"}, 32, 96, true},
        {"step two against the first of two step ones", {"--step-ones", "2", "--against-first"},
         32, 96, true},
        {"step two for the second of two step ones", {"--step-ones", "2"}, 32, 96, false},
        {"first byte 2", {"--verify-first-byte", "2"}, 32, 0, std::nullopt},
        {"verify without setup", {"--skip-setup"}, -1, 0, std::nullopt},
        {"setup body of 31 bytes", {"--setup-length", "31"}, 0, 0, std::nullopt},
        {"setup body of 33 bytes", {"--setup-length", "33"}, 0, 0, std::nullopt},
        {"step one of 67 bytes", {"--verify-length", "67"}, 32, 0, std::nullopt},
        {"step one of 3 bytes", {"--verify-length", "3"}, 32, 0, std::nullopt},
    };
    const int status = velvane::testing::run_in_new_netns([&] {
        velvane::testing::TempDir dir;
        // One receiver serves all the rows, so a refused handshake must not spoil the next
        // sender's.
        Receiver receiver((dir / "identity.key").string());
        ASSERT_NE(0, receiver.port);
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            const SenderRun run = run_sender(receiver.port, row.args);
            const Json setup = run.first("pair_setup");
            // With setup skipped there must be no event at all, which differs from the empty reply
            // that a refused setup gets.
            if (row.setup_body < 0) {
                EXPECT_TRUE(setup.is_null());
            } else {
                ASSERT_FALSE(setup.is_null()) << run.text();
                EXPECT_EQ(200, setup["status"]);
                EXPECT_EQ(row.setup_body, setup["body_length"]);
            }
            const Json one = run.first("pair_verify_1");
            ASSERT_FALSE(one.is_null()) << run.text();
            EXPECT_EQ(200, one["status"]);  // refusals are empty 200 replies
            EXPECT_EQ(row.verify_one_body, one["body_length"]);
            const Json two = run.first("pair_verify_2");
            if (!row.closed) {
                EXPECT_TRUE(two.is_null()) << run.text();
                EXPECT_FALSE(run.first("pair_done")["verified"].get<bool>());
                // These rows end at step one. The checks below dereference row.closed, which is
                // empty here.
                continue;
            }
            ASSERT_FALSE(two.is_null()) << run.text();
            // The reply comes first, then the close.
            EXPECT_EQ(200, two["status"]);
            EXPECT_EQ(*row.closed, two["closed"].get<bool>());
            // Closed and verified must be opposites: a flipped signature byte gives closed and not
            // verified, while step two for the second step one gives open and verified.
            EXPECT_EQ(!*row.closed, run.first("pair_done")["verified"].get<bool>());
            // The size test keeps args[0] in range for a row without arguments.
            if (row.args.size() >= 2 && row.args[0] == "--step-ones") {
                EXPECT_TRUE(run.first("pair_done")["keys_differ"].get<bool>());
            }
        }
        // After all that the receiver still pairs a well-behaved sender.
        EXPECT_EQ(0, run_sender(receiver.port, {}).status);
    });
    EXPECT_EQ(0, status);
}

TEST(AirplayPairingPeer, IdentityKeyFileIsPrivateAndSurvivesRestarts) {
    VL_REQUIRE_ROOT();
    const int status = velvane::testing::run_in_new_netns([] {
        velvane::testing::TempDir dir;
        const auto path = dir / "identity.key";
        std::string first;
        {
            // The inner scope destroys this receiver before the next one starts, so the key can
            // only carry over through the file.
            Receiver receiver(path.string());
            ASSERT_NE(0, receiver.port);
            first = server_key_seen(run_sender(receiver.port, {}));
            EXPECT_EQ(receiver.public_key_hex(), first);
        }
        // 32 key bytes make 64 hex digits. The check also rules out an empty string, which would
        // match another empty result from the restarted receiver below.
        ASSERT_EQ(64u, first.size());
        struct stat info {};
        ASSERT_EQ(0, ::stat(path.c_str(), &info));
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for others.
        EXPECT_EQ(0600u, info.st_mode & 0777);
        {
            Receiver receiver(path.string());
            EXPECT_EQ(first, server_key_seen(run_sender(receiver.port, {})));
        }
        // A file that does not load is never replaced: no identity, no
        // server, and the file stays as it was.
        velvane::testing::write_file(path, "not a key\n");
        {
            Receiver receiver(path.string());
            // The load fails, so the server start is skipped and the port stays 0.
            EXPECT_EQ(0, receiver.port);
        }
        EXPECT_EQ("not a key\n", velvane::testing::read_file(path));
    });
    EXPECT_EQ(0, status);
}

TEST(AirplayPairingPeer, EmptyPathGivesANewUnstoredKeyEachStart) {
    VL_REQUIRE_ROOT();
    const int status = velvane::testing::run_in_new_netns([] {
        velvane::testing::TempDir dir;
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());  // a stray relative write would land here
        std::string keys[2];
        // Each pass builds and destroys its own receiver, so the two keys come from separate
        // starts.
        for (auto &key : keys) {
            Receiver receiver("");
            ASSERT_NE(0, receiver.port);
            const SenderRun run = run_sender(receiver.port, {});
            EXPECT_EQ(0, run.status) << run.text();
            key = server_key_seen(run);
            EXPECT_EQ(receiver.public_key_hex(), key);
        }
        // Restored before `dir` goes out of scope, so the process is not left in a directory that
        // is being removed.
        std::filesystem::current_path(cwd);
        EXPECT_EQ(64u, keys[0].size());
        EXPECT_NE(keys[0], keys[1]);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    });
    EXPECT_EQ(0, status);
}

// The secret that SETUP hashes the media key with exists only after a good
// step two; the wire cannot show this before SETUP, so it is asked here.
TEST(AirplayPairingPeer, NoSharedSecretBeforeVerified) {
    pair_identity *identity = pair_identity_new("x", "", nullptr);
    pair_session *session = pair_session_new(identity);
    uint8_t secret[32] = {};
    // A return of 0 means that no secret was handed out.
    EXPECT_EQ(0, pair_shared_secret(session, secret));  // state 0
    // Moves the session to state 1 directly, without a setup exchange.
    pair_session_set_paired(session);
    EXPECT_EQ(0, pair_shared_secret(session, secret));  // state 1
    // The array is 9 followed by 31 zeros, the little-endian form of the base point. The Ed25519
    // key is the identity's own, which gives a well-formed key without a second identity.
    uint8_t x[32] = {9}, ed[32];
    pair_public_key(identity, ed);
    ASSERT_EQ(0, pair_verify_keys(session, x, ed));  // the X25519 base point as a peer key
    EXPECT_EQ(2, pair_session_state(session));
    // The peer keys are in place, but no step two signature has been checked, so the secret is
    // still withheld.
    EXPECT_EQ(0, pair_shared_secret(session, secret));  // state 2
    // The session was made from the identity, so it is freed first.
    pair_session_free(session);
    pair_identity_free(identity);
}

}  // namespace
