/*
 * Makes one-second H.264 and H.265 clips with ffmpeg, lets the Python sender stream twelve access
 * units of them over loopback, and compares what arrives with the clip byte for byte. The AES key
 * and IV are derived with sha512_16 from a key and stream id that the sender gets on its command
 * line. receive() decrypts the packets and rewrites their length-prefixed units as Annex-B, while
 * nal_units() and annex_b() bring the clip into the same form. Each row runs in its own network
 * namespace, which needs root.
 */
#include "tests/support/media_fixtures.hpp"

#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// The Python sender's mirror stream (tests/peers/airplay_sender.py mirror)
// read by a receiver written here on OpenSSL alone, from
// docs/airplay-protocol.md: 128-byte headers, the avcC / hvc1 codec packet,
// and one AES-128-CTR key stream over all video payloads, across a
// reconnection and odd write sizes. The units must be the clip's access
// units with their delimiters left out.

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;

const uint8_t kKey[16] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                          0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};
// Enters the hashes as decimal text, not as eight raw bytes, and is passed to the sender in the
// same form.
constexpr uint64_t kStreamId = 8111222333444555666ull;

// Hashes the label, the id as text and the 16 raw key bytes, in that order, and keeps the first 16
// of the 64 digest bytes. Only the label differs between the key and the IV.
Bytes sha512_16(const std::string &label, const std::string &id, const uint8_t key[16]) {
    std::string in = label + id;
    // The explicit length matters: without it a zero byte in the key would end the append early.
    in.append(reinterpret_cast<const char *>(key), 16);
    uint8_t digest[64];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha512(), nullptr);
    return Bytes(digest, digest + 16);
}

// NAL units of an Annex-B byte run, without start codes.
std::vector<Bytes> nal_units(const Bytes &s) {
    // Holds the offset of the first byte after each 00 00 01.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            // With the loop's own increment this lands on the first byte of the unit, so a start
            // code is not matched twice.
            i += 2;
        }
    }
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // The next start code begins three bytes before its unit. A four-byte code leaves one more
        // zero, which the trim removes: in 00 00 00 01 67 AA 00 00 00 01 68 the starts are 4 and
        // 10, the end is first 7, then 6, and the unit is 67 AA. Nothing real is lost, since a NAL
        // unit may not end in a zero byte.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end;
        // Empty units are dropped, which is what lets nal_type() read the first byte without a
        // check.
        if (end > starts[k]) out.emplace_back(s.begin() + starts[k], s.begin() + end);
    }
    return out;
}

// H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits above the lowest
// (0x40 gives 32). The unit must not be empty.
int nal_type(const Bytes &unit, bool hevc) { return hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F; }

// Always writes four-byte start codes, so it does not matter whether the clip used three or four
// bytes.
Bytes annex_b(const std::vector<Bytes> &units) {
    Bytes out;
    for (const auto &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

struct Received {
    Bytes parameter_sets;  // from the codec packet, Annex-B
    // One entry per video packet, in order of arrival across all connections.
    std::vector<Bytes> units;
    int connections = 0;
    // Set anew by each codec packet, so it ends up true only if the last codec packet came before
    // any video, including after a reconnection.
    bool codec_first = false;
};

// Collects exactly n bytes, however TCP splits them; a 128-byte header written 7 bytes at a time
// can arrive in 19 pieces. Returns false on a timeout as well as on a close or error, but sets
// `closed` only for the latter two. With n of 0 it succeeds without reading.
bool read_exact(int fd, uint8_t *out, size_t n, bool &closed) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;  // a silent sender ends the read
        // Asks for no more than is missing, so bytes of the next packet stay in the socket.
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) {
            closed = true;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts so that a first byte of 0x80 or more does not run into the sign
// bit of an int.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Serves connections on `listener` until the sender stops reconnecting.
Received receive(int listener, bool hevc) {
    Received r;
    const std::string id = std::to_string(kStreamId);
    const Bytes key = sha512_16("AirPlayStreamKey", id, kKey);
    const Bytes iv = sha512_16("AirPlayStreamIV", id, kKey);
    // Created once, outside the connection loop: the key stream runs on over a reconnection, and a
    // fresh context per connection would decrypt everything after the first one to noise.
    EVP_CIPHER_CTX *ctr = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctr, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        // The normal way out: three seconds without a new connection mean the sender is done.
        if (::poll(&p, 1, 3000) <= 0) break;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) break;
        ++r.connections;
        for (;;) {
            uint8_t header[128];
            bool closed = false;
            if (!read_exact(fd, header, 128, closed)) break;  // a close between packets
            // The header's size is little-endian, while the lengths inside the payloads are
            // big-endian.
            const uint32_t size = header[0] | header[1] << 8 | header[2] << 16 |
                                  static_cast<uint32_t>(header[3]) << 24;
            // Checked before the buffer is allocated, so a misread header gives a clear failure
            // and not a huge allocation.
            if (size > (8u << 20)) throw std::runtime_error("payload too large");
            Bytes payload(size);
            // The sender may reconnect only between packets, so an end inside a payload is an
            // error here, unlike one at a header.
            if (!read_exact(fd, payload.data(), size, closed))
                throw std::runtime_error("close inside a payload");
            // Byte 4 tells the packets apart: 1 is the codec packet, which is read as it is, and 0
            // is encrypted video. The codec packet must not pass through `ctr`, or the key stream
            // would be out of step for all video after it.
            if (header[4] == 1) {
                r.codec_first = r.units.empty();
                std::vector<Bytes> sets;
                if (hevc) {
                    if (std::memcmp(payload.data() + 4, "hvc1", 4) != 0)
                        throw std::runtime_error("no hvc1");
                    // Offset of the first parameter-set array; the loop walks on from there.
                    size_t at = 117;
                    // Each array is a marker byte, a 16-bit count that must be 1, a 16-bit length
                    // and then the bytes. The low six bits of the markers are 32, 33 and 34, the
                    // unit types the test looks up in the clip.
                    for (const uint8_t marker : {0xA0, 0xA1, 0xA2}) {
                        if (payload.at(at) != marker || be16(&payload.at(at + 1)) != 1)
                            throw std::runtime_error("bad hvc1 array");
                        const uint32_t n = be16(&payload.at(at + 3));
                        sets.emplace_back(payload.begin() + static_cast<long>(at + 5),
                                          payload.begin() + static_cast<long>(at + 5 + n));
                        // With a 24-byte set at 117, the next marker is expected at 117 + 5 + 24 =
                        // 146.
                        at += 5 + n;
                    }
                } else {
                    const uint32_t sps = be16(&payload.at(6));
                    sets.emplace_back(payload.begin() + 8, payload.begin() + 8 + sps);
                    // Skips the SPS and the one count byte after it. For a 25-byte SPS the PPS
                    // length is at 8 + 25 + 1 = 34 and its bytes start at 36.
                    const size_t at = 8 + sps + 1;
                    const uint32_t pps = be16(&payload.at(at));
                    sets.emplace_back(payload.begin() + static_cast<long>(at + 2),
                                      payload.begin() + static_cast<long>(at + 2 + pps));
                }
                r.parameter_sets = annex_b(sets);
            } else if (header[4] == 0) {
                Bytes plain(size);
                int n = 0;
                // CTR mode needs no padding, so output and input have the same length and there is
                // no final call. The position in the key stream is kept even inside a block: after
                // a 20-byte payload the next packet starts with the 12 bytes left of the second
                // block.
                EVP_DecryptUpdate(ctr, plain.data(), &n, payload.data(), static_cast<int>(size));
                std::vector<Bytes> units;
                // Each unit is a four-byte big-endian length followed by its bytes, and the units
                // fill the payload completely.
                for (size_t at = 0; at < plain.size();) {
                    const uint32_t len = be32(&plain.at(at));
                    // A wrong key or a key stream out of step usually shows here first, as a
                    // length far beyond the payload.
                    if (len > plain.size() - at - 4) throw std::runtime_error("bad NAL length");
                    units.emplace_back(plain.begin() + static_cast<long>(at + 4),
                                       plain.begin() + static_cast<long>(at + 4 + len));
                    at += 4 + len;
                }
                r.units.push_back(annex_b(units));
            }
        }
        ::close(fd);
    }
    EVP_CIPHER_CTX_free(ctr);
    return r;
}

std::filesystem::path fixture_dir() {
    const char *build = std::getenv("VL_BUILD_DIR");
    return std::filesystem::path(build ? build : ".") / "fixtures" / "airplay";
}

TEST(AirplayMirrorPeer, ThePythonSendersMirrorStreamDecryptsToTheClip) {
    VL_REQUIRE_ROOT();
    struct Row {
        const char *name;
        bool hevc;
        std::vector<std::string> extra;
        int connections;
    };
    // Twelve units with a break after 5 give 2 connections, not 3, so the sender is expected to
    // reconnect once and not after every fifth unit. The 7-byte writes split headers and lengths
    // at odd places.
    const std::vector<Row> rows = {
        {"H.264 in one write each", false, {}, 1},
        {"H.264 in 7-byte writes, reconnecting after 5 units", false,
         {"--chunk", "7", "--reconnect-after", "5"}, 2},
        {"H.265 reconnecting after 3 units", true, {"--reconnect-after", "3", "--chunk", "1000"}, 2},
    };
    // Delimiters are inserted on purpose, so that leaving them out is something the sender has to
    // do. A key frame at least every 10 frames puts a second one among the twelve units sent.
    const auto h264 = velvane::testing::ffmpeg_fixture(
        fixture_dir(), "mirror_640x360.h264",
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "1", "-pix_fmt", "yuv420p",
         "-c:v", "libx264", "-g", "10", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
    const auto h265 = velvane::testing::ffmpeg_fixture(
        fixture_dir(), "mirror_640x360.hevc",
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "1", "-pix_fmt", "yuv420p",
         "-c:v", "libx265", "-x265-params", "keyint=10:log-level=error", "-bsf:v",
         "hevc_metadata=aud=insert", "-f", "hevc"});
    const char *root = std::getenv("VL_SOURCE_DIR");
    const std::string script = std::string(root ? root : ".") + "/tests/peers/airplay_sender.py";
    // The key as lower-case hex, two digits a byte: 0xA0 becomes "a0".
    std::string key_hex;
    for (const uint8_t b : kKey) {
        static const char digits[] = "0123456789abcdef";
        key_hex += digits[b >> 4];
        key_hex += digits[b & 15];
    }

    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto clip_path = row.hevc ? h265 : h264;
        const std::string clip = velvane::testing::read_file(clip_path);
        const Bytes stream(clip.begin(), clip.end());
        const int status = velvane::testing::run_in_new_netns([&] {
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // The port stays 0, so the kernel picks a free one, which getsockname() reads back for
            // the sender's command line.
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof a;
            ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr *>(&a), n));
            // Listening starts before the sender does, so its connection is queued even if
            // receive() has not reached accept() yet.
            ASSERT_EQ(0, ::listen(listener, 1));
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
            std::vector<std::string> argv = {velvane::testing::debian_python3(), script, "mirror",
                                             "--data-port", std::to_string(ntohs(a.sin_port)),
                                             "--key", key_hex, "--stream-id",
                                             std::to_string(kStreamId), "--clip",
                                             clip_path.string(), "--frames", "12"};
            if (row.hevc) argv.push_back("--hevc");
            argv.insert(argv.end(), row.extra.begin(), row.extra.end());
            Process sender(ProcessOptions{argv, {}, std::nullopt, "airplay_sender"});
            Received got;
            try {
                // An exception is turned into a test failure here, so that the sender is still
                // waited for and stopped. `got` then stays empty and the checks below fail too.
                got = receive(listener, row.hevc);
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
            }
            // Comparing with an optional makes a timeout fail as well as a nonzero exit code.
            EXPECT_EQ(std::optional<int>(0), sender.wait_for_exit(30s));
            sender.stop();
            ::close(listener);

            const auto clip_units = velvane::testing::annex_b_access_units(stream, row.hevc ? 2 : 1);
            // Guards the indexing of clip_units in the loop below, as the ASSERT on got.units does
            // for the received side.
            ASSERT_GE(clip_units.size(), 12u);
            EXPECT_EQ(row.connections, got.connections);
            EXPECT_TRUE(got.codec_first);
            ASSERT_EQ(12u, got.units.size());
            std::vector<Bytes> all;
            for (size_t k = 0; k < 12; ++k) {
                std::vector<Bytes> units;
                for (auto &u : nal_units(clip_units[k])) {
                    // Types 9 in H.264 and 35 in H.265 are the access unit delimiters.
                    if (nal_type(u, row.hevc) != (row.hevc ? 35 : 9)) units.push_back(u);
                }
                all.insert(all.end(), units.begin(), units.end());
                // A key stream that slipped at a reconnection would show from the first unit after
                // it.
                EXPECT_EQ(annex_b(units), got.units[k]) << "unit " << k;
            }
            // The codec packet carried the clip's first parameter sets.
            std::vector<Bytes> sets;
            // The same order in which receive() collects them: VPS, SPS, PPS for H.265, and SPS,
            // PPS for H.264.
            for (const int type : row.hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8}) {
                for (const auto &u : all) {
                    if (nal_type(u, row.hevc) == type) {
                        sets.push_back(u);
                        // Only the first of each type is taken, since the sets can come again at a
                        // later key frame.
                        break;
                    }
                }
            }
            EXPECT_EQ(annex_b(sets), got.parameter_sets);
        });
        EXPECT_EQ(0, status);
    }
}

}  // namespace
