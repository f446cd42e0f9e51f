/*
 * Exercises the raop library first through direct calls and then as a running server that answers
 * RTSP and HTTP requests. The direct tests call raop_init, read the fields of the returned object
 * and destroy it again, without opening a socket. The server tests run in a fresh network
 * namespace, where a Library object owns the started server and collects its log lines, and Client
 * objects connect to its port. A check therefore has two sources: the reply bytes and the number
 * of matching log lines. Since requests are handled while the test waits, a log count is
 * meaningful only after the matching reply was read.
 */
#include "airplay/session/raop.h"
#include "airplay/session/raop_internal.h"

#include "airplay/base/utils.h"

#include "tests/airplay/httpd_test_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

void audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void video(void *, raop_ntp_t *, raop_video_unit *) {}

// Value-initialising the table leaves the context and the remaining slots null, so a test starts
// from the smallest table that raop_init accepts.
raop_callbacks minimal() {
    raop_callbacks callbacks{};
    callbacks.on_audio_packet = audio;
    callbacks.on_video_unit = video;
    return callbacks;
}

TEST(AirplayDispatch, TheTableHasItsContextAndThirtyEightSlots) {
    // One context pointer plus 38 function pointers make 39, or 312 bytes with 8-byte pointers. A
    // slot added to or removed from the table changes the size and fails here.
    EXPECT_EQ(39 * sizeof(void *), sizeof(raop_callbacks));
}

TEST(AirplayDispatch, InitNeedsBothMandatorySlots) {
    raop_callbacks callbacks = minimal();
    raop_t *raop = raop_init(&callbacks);
    ASSERT_NE(raop, nullptr);
    EXPECT_EQ(1920, raop->width);
    EXPECT_EQ(1080, raop->height);
    EXPECT_EQ(60, raop->refresh_rate);
    EXPECT_EQ(30, raop->max_fps);
    EXPECT_EQ(250000u, raop->audio_delay_micros);
    EXPECT_FALSE(raop->hls);
    EXPECT_FALSE(raop->pin_set);
    EXPECT_EQ(0, raop_get_port(raop));
    raop_set_port(raop, 7000);
    EXPECT_EQ(7000, raop_get_port(raop));
    raop_destroy(raop);

    // The table is rebuilt between the two refusals, so that exactly one mandatory slot is missing
    // in each and neither can hide behind the other.
    callbacks.on_audio_packet = nullptr;
    EXPECT_EQ(nullptr, raop_init(&callbacks));
    callbacks = minimal();
    callbacks.on_video_unit = nullptr;
    EXPECT_EQ(nullptr, raop_init(&callbacks));
    EXPECT_EQ(nullptr, raop_init(nullptr));
    raop_destroy(nullptr);
}

TEST(AirplayDispatch, SetPlistTable) {
    struct Row {
        const char *name;
        unsigned value;
        int result;
        std::string stored;  // the field afterwards
    };
    // Result 1 does not mean that the field was left alone: 70000 keeps its low 16 bits, 70000 -
    // 65536 = 4464, and a refreshRate of 256 keeps its low 8 bits, 0. An audio delay of 20000000
    // is different and leaves the default 250000. The pin is cut to 4464 as well but reports 0,
    // and an unknown name gives -1.
    const Row rows[] = {
        {"width", 70000, 1, "width=4464"},
        {"width", 1280, 0, "width=1280"},
        {"height", 65535, 0, "height=65535"},
        {"height", 65536, 1, "height=0"},
        {"refreshRate", 256, 1, "refreshRate=0"},
        {"maxFPS", 255, 0, "maxFPS=255"},
        {"overscanned", 1, 0, "overscanned=1"},
        {"overscanned", 2, 1, "overscanned=1"},
        {"clientFPSdata", 0, 0, "clientFPSdata=0"},
        {"audio_delay_micros", 20000000, 1, "audio_delay_micros=250000"},
        {"audio_delay_micros", 10000000, 0, "audio_delay_micros=10000000"},
        {"pin", 1234, 0, "pin=1234 set=1"},
        {"pin", 70000, 0, "pin=4464 set=1"},
        {"hls", 1, 0, "hls=1"},
        {"hls", 0, 0, "hls=0"},
        {"colour", 1, -1, "width=1920"},
    };
    for (const auto &row : rows) {
        // Every row gets a new object, so the stored value is the effect of that one call on the
        // defaults and the order of the rows does not matter.
        raop_callbacks callbacks = minimal();
        raop_t *raop = raop_init(&callbacks);
        ASSERT_NE(raop, nullptr);
        EXPECT_EQ(row.result, raop_set_plist(raop, row.name, row.value)) << row.name << row.value;
        const std::string name = row.name;
        std::string stored;
        // The unknown name "colour" has no field of its own. Width stands in for it and must still
        // hold its default of 1920.
        if (name == "width" || name == "colour") stored = "width=" + std::to_string(raop->width);
        if (name == "height") stored = "height=" + std::to_string(raop->height);
        if (name == "refreshRate") stored = "refreshRate=" + std::to_string(raop->refresh_rate);
        if (name == "maxFPS") stored = "maxFPS=" + std::to_string(raop->max_fps);
        if (name == "overscanned") stored = "overscanned=" + std::to_string(raop->overscanned);
        if (name == "clientFPSdata") stored = "clientFPSdata=" + std::to_string(raop->client_fps_data);
        if (name == "audio_delay_micros")
            stored = "audio_delay_micros=" + std::to_string(raop->audio_delay_micros);
        if (name == "pin")
            stored = "pin=" + std::to_string(raop->pin) + " set=" + std::to_string(raop->pin_set);
        if (name == "hls") stored = "hls=" + std::to_string(raop->hls);
        EXPECT_EQ(row.stored, stored) << row.name << " " << row.value;
        raop_destroy(raop);
    }
}

TEST(AirplayDispatch, LogCallbackAndLevelPassThrough) {
    raop_callbacks callbacks = minimal();
    raop_t *raop = raop_init(&callbacks);
    std::vector<std::string> lines;
    raop_set_log_callback(
        raop,
        [](void *context, int level, const char *message) {
            // The context is the pointer given as the last argument of raop_set_log_callback, here
            // the vector, so the vector has to outlive the logging.
            static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(level) + " " +
                                                                        message);
        },
        &lines);
    // Written before the level is raised, so this line must be dropped. Info has level 6, as the
    // expected "6 shown" tells, and passes only once the limit is 6.
    airlog_write(raop->log, AIRLOG_INFO, "hidden at level 4");
    raop_set_log_level(raop, 6);
    airlog_write(raop->log, AIRLOG_INFO, "shown");
    EXPECT_EQ((std::vector<std::string>{"6 shown"}), lines);
    raop_destroy(raop);
}

// A started library with a recording log, in the caller's namespace.
struct Library {
    // Guards lines: the server logs while the test thread may be counting.
    std::mutex lock;
    std::vector<std::string> lines;
    raop_t *raop = nullptr;
    uint16_t port = 0;

    explicit Library(bool hls) {
        raop_callbacks callbacks = minimal();
        raop = raop_init(&callbacks);
        // The callback goes in before the identity is loaded and the server starts, so messages of
        // those steps are recorded too. It holds the address of this object, which must therefore
        // stay where it is.
        raop_set_log_callback(
            raop,
            [](void *context, int, const char *message) {
                auto *self = static_cast<Library *>(context);
                std::lock_guard guard(self->lock);
                self->lines.emplace_back(message);
            },
            this);
        raop_set_log_level(raop, 7);
        raop_set_plist(raop, "hls", hls ? 1 : 0);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow. The test goes on after a failure here.
        EXPECT_EQ(0, raop_load_identity(raop, "02:11:22:33:44:55", ""));
        // Success is 1 here, unlike the 0 of raop_load_identity. The call fills in the port that
        // the clients connect to.
        EXPECT_EQ(1, raop_start_httpd(raop, &port));
    }
    // The destructor body runs before the members are destroyed, so a message logged during
    // shutdown still finds the mutex and the vector alive.
    ~Library() { raop_destroy(raop); }
    // Counts the lines that contain the text; a line that holds it twice still counts once.
    int count(const std::string &part) {
        std::lock_guard guard(lock);
        int n = 0;
        for (const auto &line : lines) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

using airplay_test::Client;
using airplay_test::rtsp;
using namespace std::chrono_literals;

TEST(AirplayDispatch, CseqIsEchoedAsANumberAndBadOnesGetNoReply) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib(false);
        struct Row {
            const char *cseq;
            const char *expected;  // null: no reply
        };
        // The value is parsed and printed again, so "007" comes back as 7. A sign, trailing
        // letters or an empty value make the request invalid, and it is dropped without a reply.
        const Row rows[] = {{"007", "CSeq: 7\r\n"}, {"0", "CSeq: 0\r\n"}, {"-1", nullptr}, {"5x", nullptr},
                            {"", nullptr}};
        for (const auto &row : rows) {
            Client c(lib.port);
            ASSERT_TRUE(c.send(std::string("OPTIONS * RTSP/1.0\r\nCSeq: ") + row.cseq + "\r\n\r\n"));
            // Silence can only be shown by waiting, so the rows without a reply use a short 500 ms
            // limit. The others may take up to 5 s, which a prompt reply never uses up.
            const std::string reply = c.read_replies(1, row.expected ? 5000ms : 500ms);
            if (row.expected == nullptr) {
                EXPECT_EQ("", reply) << row.cseq;
            } else {
                EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK\r\n")) << reply;
                EXPECT_NE(std::string::npos, reply.find(row.expected)) << reply;
                EXPECT_NE(std::string::npos, reply.find("Server: AirTunes/220.68\r\n"));
                EXPECT_NE(std::string::npos, reply.find("Audio-Jack-Status: connected; type=digital"));
            }
        }
        // One line each for "-1", "5x" and the empty value.
        EXPECT_EQ(3, lib.count("rejecting request with invalid CSeq value"));
    }));
}

TEST(AirplayDispatch, MethodsProtocolsAndTheHlsSetting) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        {
            // The inner block destroys this library before the second one starts, so the two
            // settings of hls are tested on separate servers.
            Library lib(false);
            Client describe(lib.port);
            ASSERT_TRUE(describe.send(rtsp("DESCRIBE", "rtsp://a", 3)));
            const std::string reply = describe.read_replies(1);
            EXPECT_EQ(0u, reply.find("RTSP/1.0 501 Not Implemented\r\n")) << reply;
            EXPECT_NE(std::string::npos, reply.find("CSeq: 3"));
            // Video requests are ignored while hls is off.
            Client video(lib.port);
            ASSERT_TRUE(video.send("GET /server-info HTTP/1.1\r\nX-Apple-Session-ID: s1\r\n\r\n"));
            EXPECT_EQ("", video.read_replies(1, 500ms));
        }
        Library lib(true);
        Client old(lib.port);
        ASSERT_TRUE(old.send("GET / HTTP/1.0\r\nHost: x\r\n\r\n"));
        // The reply is HTTP/1.1 although the request was HTTP/1.0, and a request without CSeq or
        // session header gets no Server field.
        const std::string reply = old.read_replies(1);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 404 Not Found\r\n")) << reply;
        EXPECT_EQ(std::string::npos, reply.find("Server"));
        // The first request types the connection; a later CSeq does not change it.
        Client video(lib.port);
        ASSERT_TRUE(video.send("GET /server-info HTTP/1.1\r\nX-Apple-Session-ID: s1\r\n\r\n"));
        EXPECT_EQ(0u, video.read_replies(1).find("HTTP/1.1 200 OK"));
        ASSERT_TRUE(video.send(rtsp("OPTIONS", "*", 1)));
        // The client keeps what it has received, so 2 means the earlier /server-info reply plus
        // this one. Waiting for it makes sure that the second request was handled before the log
        // is counted.
        video.read_replies(2);
        EXPECT_EQ(1, lib.count("identified as Connection type AirPlay"));
        EXPECT_EQ(0, lib.count("identified as Connection type RAOP"));
        // SET_PARAMETER from a connection that does not own playback: plain reply.
        Client other(lib.port);
        ASSERT_TRUE(other.send(rtsp("SET_PARAMETER", "rtsp://a", 2)));
        EXPECT_EQ(0u, other.read_replies(1).find("RTSP/1.0 200 OK\r\n"));
    }));
}

TEST(AirplayDispatch, PairSetupAnswersTheIdentityKey) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib(false);
        // The key has 32 bytes, written as two hex digits each, hence 64 characters.
        const std::string pk = lib.raop->pk_hex;
        ASSERT_EQ(64u, pk.size());
        Client c(lib.port);
        // Verify before setup: an empty 200.
        ASSERT_TRUE(c.send("POST /pair-verify RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 68\r\n\r\n" +
                           std::string(1, '\x01') + std::string(67, 'v')));
        std::string reply = c.read_replies(1);
        EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK\r\n"));
        EXPECT_EQ(std::string::npos, reply.find("Content-Length"));
        ASSERT_TRUE(c.send("POST /pair-setup RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 32\r\n\r\n" +
                           std::string(32, 'k')));
        reply = c.read_replies(2);
        // The buffer holds both replies by now. Searching from the end finds the blank line of the
        // second one, after which the raw key bytes follow.
        const size_t at = reply.rfind("\r\n\r\n");
        ASSERT_NE(std::string::npos, at);
        const std::string key = reply.substr(at + 4);
        ASSERT_EQ(32u, key.size()) << reply;
        // 64 digits and the terminating null.
        char hex[65];
        hex_upper(hex, sizeof hex, reinterpret_cast<const uint8_t *>(key.data()), 32);
        std::string lower(hex);
        // hex_upper writes capitals while pk_hex is in lower case. The cast to unsigned char is
        // needed because tolower is undefined for negative values.
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(pk, lower);
        EXPECT_NE(std::string::npos, reply.find("Content-Type: application/octet-stream"));
        // The pairing bodies never reach the log, only their length.
        EXPECT_EQ(0, lib.count(std::string(32, 'k')));
        EXPECT_GE(lib.count("(32 bytes of body)"), 1);
    }));
}

TEST(AirplayDispatch, OptionsAndTheVolumeParameter) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        Library lib(false);
        Client c(lib.port);
        ASSERT_TRUE(c.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nApple-Challenge: abc\r\n\r\n"));
        EXPECT_NE(std::string::npos,
                  c.read_replies(1).find("Public: SETUP, RECORD, FLUSH, TEARDOWN, OPTIONS, "
                                         "GET_PARAMETER, SET_PARAMETER\r\n"));
        struct Row {
            std::string body, type;
            const char *expected;  // found in the reply
            bool has_body;
        };
        // A name counts only when its line ends in CRLF, so a bare "volume" gets an empty 200. An
        // unknown name is logged and skipped, and the names after it are still answered. Another
        // content type gives an empty 200, while a missing one gives 451.
        const Row rows[] = {
            {"volume\r\n", "text/parameters", "\r\n\r\nvolume: 0.0\r\n", true},
            {"volume", "text/parameters", "RTSP/1.0 200 OK", false},
            {"colour\r\nvolume\r\n", "text/parameters", "volume: 0.0\r\n", true},
            {"volume\r\n", "text/plain", "RTSP/1.0 200 OK", false},
            {"volume\r\n", "", "RTSP/1.0 451 Parameter not understood", false},
        };
        int cseq = 2;
        for (const auto &row : rows) {
            Client g(lib.port);
            std::string request = "GET_PARAMETER rtsp://a RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                                  "\r\n";
            // An empty type leaves the header out altogether, which is the case that gives 451.
            if (!row.type.empty()) {
                request += "Content-Type: " + row.type + "\r\n";
            }
            request += "Content-Length: " + std::to_string(row.body.size()) + "\r\n\r\n" + row.body;
            ASSERT_TRUE(g.send(request));
            const std::string reply = g.read_replies(1);
            EXPECT_NE(std::string::npos, reply.find(row.expected)) << row.body << "\n" << reply;
            // Replies without a body carry no Content-Length, so the presence of the field tells
            // the two kinds apart.
            EXPECT_EQ(row.has_body, reply.find("Content-Length") != std::string::npos) << reply;
        }
        EXPECT_EQ(1, lib.count("Found an unknown parameter: colour"));
    }));
}

}  // namespace
