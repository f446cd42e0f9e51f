// Audio datagrams through the RTP receiver's packet steps, without sockets:
// the first byte picks the compression type and whether the sender has a
// control port; then records of [kind][length, 2 bytes][bytes] follow. Kind
// bit 0: control (else data) socket; bit 1: from another host; bit 2: the
// bytes also go through the ALAC decoder. Every ready packet is delivered
// after each record, and its payload read.
#include "airplay/streams/alac.h"
#include "airplay/streams/raop_rtp.h"
#include "airplay/streams/raop_rtp_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

volatile uint8_t sink;

void audio(void *, raop_ntp_t *, raop_audio_packet *packet) {
    uint8_t x = 0;
    for (uint32_t k = 0; k < packet->data_len; ++k) x ^= packet->data[k];
    sink = x;
}
void video(void *, raop_ntp_t *, raop_video_unit *) {}

sockaddr_storage address(const char *ip, uint16_t port) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static alac_decoder *decoder = alac_decoder_create(352);
    static std::vector<uint8_t> pcm(352 * 4);
    raop_callbacks callbacks{};
    callbacks.on_audio_packet = audio;
    callbacks.on_video_unit = video;
    raop_rtp_t *rtp = raop_rtp_init(nullptr, &callbacks, nullptr, "127.0.0.1", 4, kKey, kIv);
    if (rtp == nullptr) return 0;
    const uint8_t ct = (data[0] & 1) ? 8 : 2;
    raop_rtp_prepare(rtp, (data[0] & 2) ? 6001 : 0, ct, 44100);
    const sockaddr_storage peer = address("127.0.0.1", 6001);
    const sockaddr_storage other = address("127.0.0.2", 6001);
    size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        const uint8_t *bytes = data + at;
        at += length;
        const sockaddr_storage &from = (kind & 2) ? other : peer;
        if (kind & 1) {
            raop_rtp_process_control(rtp, bytes, static_cast<int>(length), &from, sizeof(sockaddr_in));
        } else {
            raop_rtp_process_data(rtp, bytes, static_cast<int>(length), &from);
        }
        if ((kind & 4) && decoder != nullptr) {
            alac_decode_packet(decoder, bytes, static_cast<int>(length), pcm.data(), static_cast<int>(pcm.size()));
        }
        raop_rtp_deliver(rtp);
    }
    raop_rtp_destroy(rtp);
    return 0;
}
