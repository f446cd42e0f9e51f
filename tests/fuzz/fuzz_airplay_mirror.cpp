// Mirror-stream input through the receiver's packet steps, without sockets.
// The first byte: bit 0 logs at level 7 (the dump paths), bit 1 makes the
// format slot refuse. Then records follow, each starting with a kind byte:
//   kind % 4 == 0: a packet: 128 header bytes (zero-padded when short) and a
//     payload of the header's size, cut to the bytes left (the size field is
//     rewritten to match unless it is out of bounds, which must end the
//     stream); video payloads are encrypted with a second cipher of the same
//     keys first, so the receiver sees these bytes after decryption;
//   kind % 4 == 1, 2, 3: [length, 2 bytes][bytes] through the NAL walk (kind
//     bit 2: as H.265), the avcC parser or the "hvc1" parser directly.
// A stream that ends is finished (its slots called) and a new one begins.
#include "airplay/streams/raop_rtp_mirror_internal.h"

#include "airplay/base/logger.h"
#include "airplay/streams/raop_ntp.h"
#include "airplay/streams/raop_rtp_mirror.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint64_t kStreamId = 4242;
volatile uint8_t sink;

void video(void *, raop_ntp_t *, raop_video_unit *unit) {
    uint8_t x = 0;
    for (int k = 0; k < unit->data_len; ++k) x ^= unit->data[k];
    sink = static_cast<uint8_t>(x + unit->nal_count);
}
void audio(void *, raop_ntp_t *, raop_audio_packet *) {}
int refuse(void *, int, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) { return -1; }
int accept(void *, int, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) { return 0; }
void quiet(void *, int, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static airlog *log = [] {
        airlog *l = airlog_new();
        airlog_set_sink(l, quiet, nullptr);
        return l;
    }();
    airlog_set_level(log, (data[0] & 1) ? 7 : 4);
    raop_callbacks callbacks{};
    callbacks.on_audio_packet = audio;
    callbacks.on_video_unit = video;
    callbacks.on_video_format = (data[0] & 2) ? refuse : accept;
    raop_ntp_t *ntp = raop_ntp_init(log, nullptr, "127.0.0.1", 4, 7000, 0);
    raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(log, &callbacks, ntp, "127.0.0.1", 4, kKey);
    mirror_cipher *encrypt = mirror_cipher_new(nullptr, kKey);
    if (mirror == nullptr || encrypt == nullptr) {
        raop_rtp_mirror_destroy(mirror);
        raop_ntp_destroy(ntp);
        mirror_cipher_free(encrypt);
        return 0;
    }
    raop_rtp_mirror_set_key(mirror, kStreamId);
    mirror_cipher_keys(encrypt, kStreamId);
    mirror_stream *stream = mirror_stream_new(mirror, 1);
    std::vector<uint8_t> bytes;
    uint8_t sets[MIRROR_PARAMETER_SETS_MAX];
    size_t at = 1;
    while (at < size && stream != nullptr) {
        const uint8_t kind = data[at++];
        if (kind % 4 == 0) {
            uint8_t header[MIRROR_HEADER_SIZE] = {};
            const size_t take = size - at < MIRROR_HEADER_SIZE ? size - at : MIRROR_HEADER_SIZE;
            std::memcpy(header, data + at, take);
            at += take;
            const auto declared = static_cast<int32_t>(header[0] | header[1] << 8 | header[2] << 16 |
                                                       static_cast<uint32_t>(header[3]) << 24);
            if (declared >= 0 && declared <= MIRROR_PAYLOAD_MAX) {
                const size_t n = static_cast<size_t>(declared) < size - at ? static_cast<size_t>(declared) : size - at;
                for (int k = 0; k < 4; ++k) header[k] = static_cast<uint8_t>(n >> (8 * k));
            }
            size_t payload_size = 0;
            if (mirror_stream_header(stream, header, &payload_size) != 0) {
                mirror_stream_finish(stream);
                stream = mirror_stream_new(mirror, 1);
                continue;
            }
            bytes.assign(data + at, data + at + payload_size);
            at += payload_size;
            if (header[4] == 0) mirror_cipher_decrypt(encrypt, bytes.data(), bytes.data(), bytes.size());
            if (mirror_stream_payload(stream, bytes.data(), bytes.size()) != 0) {
                mirror_stream_finish(stream);
                stream = mirror_stream_new(mirror, 1);
            }
            continue;
        }
        if (size - at < 2) break;
        size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        bytes.assign(data + at, data + at + n);
        at += n;
        int count = 0;
        switch (kind % 4) {
            case 1:
                mirror_nal_walk(log, bytes.data(), bytes.size(), (kind & 4) ? 1 : 0, &count);
                break;
            case 2:
                mirror_h264_parameter_sets(log, bytes.data(), bytes.size(), sets);
                break;
            default:
                mirror_h265_parameter_sets(bytes.data(), bytes.size(), sets);
                break;
        }
        sink = static_cast<uint8_t>(count);
    }
    mirror_stream_finish(stream);
    mirror_cipher_free(encrypt);
    raop_rtp_mirror_destroy(mirror);
    raop_ntp_destroy(ntp);
    return 0;
}
