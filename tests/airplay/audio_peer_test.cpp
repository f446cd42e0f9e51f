/*
 * Streams ALAC packets from a Python sender process to the RTP receiver over loopback, inside a
 * new network namespace for each table row. The receiver starts first, because the ports it
 * reports go onto the sender's command line. A callback collects sequence numbers and payloads
 * under a mutex. After the sender has ended and the receiver is destroyed, the test compares the
 * collection with the source packets, decodes it to samples, and reads the sender's JSON lines to
 * learn which packets were asked for again.
 */
#include "airplay/streams/raop_rtp.h"

#include "airplay/base/logger.h"
#include "airplay/streams/alac.h"
#include "airplay/streams/raop_ntp.h"

#include "tests/airplay/support/packet_file.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The receiver's audio side (timing client and RTP receiver) against the
// independent Python sender: its cipher, RTP, sync, timing and resend
// formats, written from docs/airplay-protocol.md, must meet the library's.
// The RTSP part of a session is left out here; the ports and the key are
// handed over on the command line.

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;

// Both ends must hold the same key and IV: the receiver gets these bytes directly, the sender gets
// them as hex arguments.
const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const uint8_t kIv[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                         0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

// Writes the high half of each byte first and keeps leading zeros, so 16 bytes give 32 digits and
// 0x0F becomes "0f".
std::string hex(const uint8_t *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        out.push_back(digits[data[k] >> 4]);
        out.push_back(digits[data[k] & 15]);
    }
    return out;
}

// Collects what the audio callback delivers. The callback appends under the lock; the test reads
// the vector without it, and so only after raop_rtp_destroy.
struct Delivered {
    std::mutex lock;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> packets;

    size_t count() {
        std::lock_guard guard(lock);
        return packets.size();
    }
};

TEST(AirplayAudioPeer, ThePythonSendersAlacStreamArrivesExactly) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *name;
        std::vector<std::string> extra;
        std::set<uint16_t> requested;  // first sequence numbers asked for again
    };
    // The dropped packet is counted from zero. Starting at 1, packet 5 has sequence number 6;
    // starting at 65530, packet 7 would be 65537, which wraps to 1 in 16 bits.
    const std::vector<Row> rows = {
        {"in order", {}, {}},
        {"packet 5 lost until asked for", {"--drop", "5"}, {6}},
        {"across the sequence wrap", {"--first-seq", "65530", "--drop", "7"}, {1}},
    };
    const auto file = airplay_test::alac_packets(30);
    velvane::testing::TempDir dir;
    const auto path = dir / "alac.pkt";
    // The sender reads its packets from this file, while the test keeps the same data in memory to
    // compare against.
    velvane::testing::write_file(path, airplay_test::serialise(file));
    const char *root = std::getenv("VL_SOURCE_DIR");
    const std::string script = std::string(root ? root : ".") + "/tests/peers/airplay_sender.py";

    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // An ASSERT that fails inside the lambda leaves only the lambda, so the later rows still
        // run.
        const int status = velvane::testing::run_in_new_netns([&] {
            const uint16_t timing_port = velvane::testing::free_udp_port();
            const uint16_t control_port = velvane::testing::free_udp_port();
            airlog *log = airlog_new();
            airlog_set_level(log, 4);
            airlog_set_sink(log, [](void *, int, const char *m) { std::cerr << m << "\n"; },
                            nullptr);
            Delivered delivered;
            raop_callbacks cb{};
            cb.context = &delivered;
            cb.on_audio_packet = [](void *context, raop_ntp_t *, raop_audio_packet *p) {
                auto *d = static_cast<Delivered *>(context);
                std::lock_guard guard(d->lock);
                // The payload is copied into the vector, so the comparison after the run does not
                // depend on the packet structure passed to the callback.
                d->packets.emplace_back(p->seqnum,
                                        std::vector<uint8_t>(p->data, p->data + p->data_len));
            };
            cb.on_video_unit = [](void *, raop_ntp_t *, raop_video_unit *) {};
            raop_ntp_t *ntp = raop_ntp_init(log, &cb, "127.0.0.1", 4, timing_port, 0);
            ASSERT_NE(nullptr, ntp);
            uint16_t timing_lport = 0, control_lport = 0, data_lport = 0;
            // The timing client is started before the RTP receiver, which takes it as an argument.
            // It sends its requests to timing_port, where the sender answers.
            raop_ntp_start(ntp, &timing_lport);
            raop_rtp_t *rtp = raop_rtp_init(log, &cb, ntp, "127.0.0.1", 4, kKey, kIv);
            ASSERT_NE(nullptr, rtp);
            // control_port is the sender's side; the receiver's own control and data ports come
            // back through the two pointers and are handed to the sender below.
            raop_rtp_start(rtp, control_port, &control_lport, &data_lport, 2, 44100);
            ASSERT_TRUE(raop_rtp_running(rtp));

            std::vector<std::string> argv = {velvane::testing::debian_python3(), script, "audio",
                                             "--data-port", std::to_string(data_lport),
                                             "--receiver-control-port",
                                             std::to_string(control_lport), "--key",
                                             hex(kKey, 16), "--iv", hex(kIv, 16),
                                             "--timing-port", std::to_string(timing_port),
                                             "--control-port", std::to_string(control_port),
                                             "--audio", path.string(), "--pace", "--linger", "1"};
            argv.insert(argv.end(), row.extra.begin(), row.extra.end());
            Process sender(ProcessOptions{argv, {}, std::nullopt, "airplay_sender"});
            // The sender has to end by itself with status 0 within 60 seconds; another outcome
            // fails the comparison below.
            const auto exited = sender.wait_for_exit(60s);
            sender.stop();
            EXPECT_EQ(std::optional<int>(0), exited);
            std::set<uint16_t> requested;
            int timing_requests = 0;
            for (const auto &line : sender.lines()) {
                // Only lines that start with a brace and parse as JSON count as events. Parsing is
                // told not to throw, so a broken line comes back as discarded and is skipped.
                if (line.empty() || line[0] != '{') continue;
                const Json j = Json::parse(line, nullptr, false);
                if (j.is_discarded()) continue;
                // A set, so asking several times for the same packet still counts as one entry.
                if (j.value("event", "") == "resend_request") requested.insert(j["first"].get<uint16_t>());
                if (j.value("event", "") == "audio_done") timing_requests = j["timing_requests"];
            }
            // The receiver was given the timing client's pointer, so it is destroyed first, and
            // the logger that both use goes last.
            raop_rtp_destroy(rtp);
            raop_ntp_destroy(ntp);
            airlog_free(log);

            // Every payload arrives, in order, decrypted to what was encoded.
            ASSERT_EQ(file.packets.size(), delivered.packets.size());
            // The start number is taken from the row's options, which works only while --first-seq
            // is the first of them. The 16-bit counter then wraps from 65535 to 0 just as the
            // stream does.
            uint16_t seq = static_cast<uint16_t>(
                row.extra.size() >= 2 && row.extra[0] == "--first-seq" ? 65530 : 1);
            std::vector<int16_t> pcm;
            alac_decoder *decoder = alac_decoder_create(352);
            std::vector<uint8_t> out(352 * 4);
            for (size_t k = 0; k < file.packets.size(); ++k, ++seq) {
                EXPECT_EQ(seq, delivered.packets[k].first) << k;
                EXPECT_EQ(file.packets[k], delivered.packets[k].second) << k;
                const auto &p = delivered.packets[k].second;
                // One packet holds 352 stereo frames: 1408 bytes, or the 704 samples appended
                // below.
                ASSERT_EQ(1408, alac_decode_packet(decoder, p.data(), static_cast<int>(p.size()),
                                                   out.data(), static_cast<int>(out.size())));
                const auto *s = reinterpret_cast<const int16_t *>(out.data());
                pcm.insert(pcm.end(), s, s + 704);
            }
            alac_decoder_destroy(decoder);
            EXPECT_EQ(file.pcm, pcm);
            // Lost packets were asked for by their sequence number; the
            // sender's timing responder was asked for its clock.
            EXPECT_EQ(row.requested, requested);
            EXPECT_GT(timing_requests, 0);
        });
        EXPECT_EQ(0, status);
    }
}

}  // namespace
