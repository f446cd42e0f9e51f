/*
 * Connects a raop instance to a Program that records what its callbacks are told, so tests can
 * compare the library's behaviour with what a peer saw. The callbacks find their Program through
 * the context pointer and append under its lock, as the test may be reading at the same time. A
 * test changes the settings first, then calls start(), then runs peer() or sends requests itself.
 * Conn, Request and Reply supply the pieces for calling request code without a network, and
 * ScriptedRandom controls the random draws.
 */
#pragma once
// A library with a recording callback table for the PIN pairing and Digest
// tests, crafted requests, a scripted random source and the Python peer.
#include "airplay/crypto/crypto.h"
#include "airplay/crypto/pairing_pin.h"
#include "airplay/session/raop.h"
#include "airplay/session/raop_internal.h"

#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace pin_test {

// These two fill the table's media slots and drop what they get.
inline void audio(void *, raop_ntp_t *, raop_audio_packet *) {}
inline void video(void *, raop_ntp_t *, raop_video_unit *) {}

// The program's side: shown PINs, the password answer and the log.
struct Program {
    // Not recursive: shown(), count() and log() take it themselves, so calling one of them while
    // holding it would deadlock. Read the guarded fields directly in that case.
    std::mutex lock;
    std::vector<std::string> pins;                          // guarded by lock
    std::vector<std::pair<int, std::string>> lines;         // guarded by lock
    // Empty means the PIN is only recorded, not written to a file.
    std::string pin_file;                                   // immutable once started
    std::string password;                                   // immutable once started
    int password_length = 0;                                // immutable once started
    bool accept_clients = true;                             // immutable once started
    std::vector<std::string> verified;                      // guarded by lock
    std::vector<std::string> known;  // "id key name" of on_client_known, guarded by lock

    std::vector<std::string> shown() {
        std::lock_guard guard(lock);
        return pins;
    }
    // Counts lines, not occurrences: a line holding the text twice adds one. The match is
    // case-sensitive.
    int count(const std::string &part) {
        std::lock_guard guard(lock);
        int n = 0;
        for (const auto &line : lines) {
            n += line.second.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::vector<std::pair<int, std::string>> log() {
        std::lock_guard guard(lock);
        return lines;
    }
};

inline void show_pin(void *context, const char *pin) {
    auto *p = static_cast<Program *>(context);
    std::lock_guard guard(p->lock);
    p->pins.emplace_back(pin);
    if (!p->pin_file.empty()) {
        // Written under another name and then renamed, so a process waiting for pin_file finds a
        // whole PIN and not a half-written one.
        const std::string tmp = p->pin_file + ".tmp";
        if (FILE *f = std::fopen(tmp.c_str(), "w")) {
            std::fputs(pin, f);
            std::fclose(f);
            std::rename(tmp.c_str(), p->pin_file.c_str());
        }
    }
}

inline bool verify_client(void *context, const char *key) {
    auto *p = static_cast<Program *>(context);
    std::lock_guard guard(p->lock);
    // Recorded before the answer, so a refused client's key is in the list too.
    p->verified.emplace_back(key);
    return p->accept_clients;
}

inline void client_known(void *context, const char *id, const char *key, const char *name) {
    auto *p = static_cast<Program *>(context);
    std::lock_guard guard(p->lock);
    // The name goes last because it may contain spaces, as in "Kitchen iPad".
    p->known.push_back(std::string(id) + " " + key + " " + name);
}

inline const char *query_password(void *context, int *length) {
    auto *p = static_cast<Program *>(context);
    *length = p->password_length;
    // Points into the Program's own string, so the password must not change while the library may
    // still use it.
    return p->password_length > 0 ? p->password.c_str() : nullptr;
}

// A library with the recording table; started only by start().
struct Library {
    // The library keeps this address as its callback context. The destructor body calls
    // raop_destroy before the members are destroyed, so a callback during shutdown still finds a
    // live Program.
    Program program;
    raop_t *raop = nullptr;
    uint16_t port = 0;

    explicit Library(bool with_password_slot = true) {
        raop_callbacks callbacks{};
        callbacks.context = &program;
        callbacks.on_audio_packet = audio;
        callbacks.on_video_unit = video;
        callbacks.show_pin = show_pin;
        callbacks.verify_client = verify_client;
        callbacks.on_client_known = client_known;
        // Without the slot the pointer stays null from the {} above, which is a different case
        // from a callback that answers with no password.
        if (with_password_slot) {
            callbacks.query_password = query_password;
        }
        raop = raop_init(&callbacks);
        // Set before the identity is loaded, so that messages from loading are recorded as well.
        raop_set_log_callback(
            raop,
            [](void *context, int level, const char *message) {
                auto *p = static_cast<Program *>(context);
                std::lock_guard guard(p->lock);
                p->lines.emplace_back(level, message);
            },
            &program);
        raop_set_log_level(raop, 7);
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        EXPECT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
    }
    // The port goes in as 0 and is read back for the peer to connect to. A failed ASSERT leaves
    // only start(), not the test that called it.
    void start() { ASSERT_EQ(1, raop_start_httpd(raop, &port)); }
    ~Library() { raop_destroy(raop); }
};

// A connection record of the library, without a socket.
struct Conn {
    raop_conn *conn;
    explicit Conn(raop_t *raop) {
        const uint8_t local[4] = {127, 0, 0, 1}, remote[4] = {127, 0, 0, 2};
        conn = static_cast<raop_conn *>(conn_init(raop, local, 4, remote, 4, 0));
    }
    ~Conn() { conn_destroy(conn); }
};

// A request parsed from its bytes, as the server would hand it over.
struct Request {
    rtsp_msg *msg = rtsp_msg_new();
    // The bytes must hold one whole request, including as much body as its Content-Length
    // announces, or the second expectation fails.
    explicit Request(const std::string &bytes) {
        size_t used = 0;
        EXPECT_EQ(0, rtsp_msg_feed(msg, bytes.data(), bytes.size(), &used));
        EXPECT_EQ(1, rtsp_msg_complete(msg)) << bytes;
    }
    ~Request() { rtsp_msg_free(msg); }
};

// A finished reply's bytes.
struct Reply {
    rtsp_reply *reply = rtsp_reply_new();
    Reply() { rtsp_reply_status(reply, "RTSP/1.0", 200, "OK"); }
    ~Reply() { rtsp_reply_free(reply); }
    std::string text() {
        // A reply that is already finished is left alone; any other is finished here with an empty
        // body. This also makes a second call to text() harmless.
        if (!rtsp_reply_finished(reply)) {
            rtsp_reply_finish(reply, nullptr, 0);
        }
        size_t n = 0;
        const char *data = rtsp_reply_data(reply, &n);
        return std::string(data, n);
    }
};

// A binary plist of string and data items.
inline std::string bplist(const std::vector<std::pair<std::string, std::string>> &strings,
                          const std::vector<std::pair<std::string, std::string>> &data) {
    plist_t dict = plist_new_dict();
    for (const auto &[key, value] : strings) {
        // The dictionary takes ownership of each value node, so the single plist_free below
        // releases them all.
        plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    }
    for (const auto &[key, value] : data) {
        plist_dict_set_item(dict, key.c_str(), plist_new_data(value.data(), value.size()));
    }
    char *bin = nullptr;
    uint32_t size = 0;
    plist_to_bin(dict, &bin, &size);
    // Built with an explicit size because a binary plist contains zero bytes.
    std::string out(bin, size);
    plist_to_bin_free(bin);
    plist_free(dict);
    return out;
}

inline std::string setup_request(const std::string &device_id, const std::string &authorization,
                                 bool keyed = true) {
    // The keyed form adds filler of 72 bytes for ekey and 16 for eiv; the other form carries only
    // the device id.
    const std::string body =
        keyed ? bplist({{"deviceID", device_id}, {"model", "iPhone"}},
                       {{"ekey", std::string(72, 'e')}, {"eiv", std::string(16, 'i')}})
              : bplist({{"deviceID", device_id}}, {});
    std::string head = "SETUP rtsp://127.0.0.1/1234 RTSP/1.0\r\nCSeq: 3\r\n";
    if (!authorization.empty()) {
        head += "Authorization: " + authorization + "\r\n";
    }
    head += "Content-Type: application/x-apple-binary-plist\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
    return head + body;
}

// Scripted random bytes: queued answers first (a negative entry fails one
// draw), then OpenSSL. Installed for the object's lifetime.
struct ScriptedRandom {
    std::mutex lock;
    // Entries are ints rather than bytes to leave room for the negative failure mark.
    std::deque<std::vector<int>> queue;  // guarded by lock
    bool zero_salt_byte = false;         // 16-byte draws get a first byte of 0
    // Used only when exactly 16 bytes long, and then it wins over zero_salt_byte.
    std::vector<uint8_t> salt;           // 16-byte draws get these bytes

    // The source is set without naming a library, so keep one of these at a time. Declare it
    // before the Library, so that the server is gone before the source is reset.
    ScriptedRandom() { pair_set_random_source(draw, this); }
    ~ScriptedRandom() { pair_set_random_source(nullptr, nullptr); }
    void push(std::vector<int> bytes) {
        std::lock_guard guard(lock);
        queue.push_back(std::move(bytes));
    }
    static int draw(void *context, uint8_t *buffer, size_t n) {
        auto *self = static_cast<ScriptedRandom *>(context);
        std::lock_guard guard(self->lock);
        if (!self->queue.empty()) {
            const std::vector<int> next = self->queue.front();
            self->queue.pop_front();
            if (!next.empty() && next[0] < 0) {
                return -1;
            }
            for (size_t i = 0; i < n; ++i) {
                // A short answer is padded with zeros and a long one is cut: {7} for a 4-byte draw
                // gives 7, 0, 0, 0. Queued answers skip the salt rules below.
                buffer[i] = static_cast<uint8_t>(i < next.size() ? next[i] : 0);
            }
            return 1;
        }
        if (random_bytes(buffer, n) != 1) {
            return -1;
        }
        // Salt draws are recognised by their length alone, so any other 16-byte draw would be
        // changed too. With zero_salt_byte the remaining 15 bytes stay random.
        if (n == 16 && self->salt.size() == 16) {
            std::memcpy(buffer, self->salt.data(), 16);
        } else if (n == 16 && self->zero_salt_byte) {
            buffer[0] = 0;
        }
        return 1;
    }
};

inline std::string peer_script() {
    // Falls back to the current directory, so without the variable the tests must run from the
    // source root.
    const char *source = std::getenv("VL_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/tests/peers/airplay_sender.py";
}

inline velvane::testing::CommandResult peer(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{velvane::testing::debian_python3(), peer_script()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return velvane::testing::run_command(argv);
}

}  // namespace pin_test
