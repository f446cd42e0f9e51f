/*
 * Turns compressed ALAC packets into interleaved stereo samples through FFmpeg, checking each
 * packet's header before the library gets it. Creation builds the stream description FFmpeg
 * expects as extradata and opens the codec once. Each decode call then copies the packet into a
 * zero-padded buffer, parses its first bits, sends it and collects one frame. The codec context,
 * packet, frame and input buffer are reused from call to call, so a decoder works on one packet at
 * a time.
 */
#include "airplay/streams/alac.h"

#include "media/ffmpeg_library.hpp"

#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int kMaxPacket = 65536;
constexpr int kPadding = 512;  // zeros behind every packet; covers FFmpeg's padding

void put_be32(uint8_t *b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// Reads big-endian bit fields; past the end reads zeros (the padding).
struct Bits {
    // Carries no length, so the caller must supply enough readable bytes; the reads in this
    // decoder end at bit 55 at most, inside the seventh byte.
    const uint8_t *data;
    size_t bit = 0;
    uint32_t read(int count) {
        uint32_t v = 0;
        for (int k = 0; k < count; ++k, ++bit) {
            // Bits count from the top of each byte: bit 19 lies in byte 19 >> 3 = 2 and is shifted
            // right by 7 - 3 = 4.
            v = (v << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
        }
        return v;
    }
};

}  // namespace

struct alac_decoder_s {
    int frames_per_packet = 0;
    AVCodecContext *context = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    std::vector<uint8_t> input;  // packet bytes and the zero padding
};

extern "C" {

void alac_decoder_destroy(alac_decoder *decoder) {
    if (decoder == nullptr) return;
    // The context frees its extradata as well. These calls accept null members, so creation can
    // use this function on a half-built decoder.
    velvane::lazy_av::avcodec_free_context(&decoder->context);
    velvane::lazy_av::av_packet_free(&decoder->packet);
    velvane::lazy_av::av_frame_free(&decoder->frame);
    delete decoder;
}

alac_decoder *alac_decoder_create(int frames_per_packet) {
    if (frames_per_packet < 1 || frames_per_packet > 4096) return nullptr;
    if (!velvane::ffmpeg_library::available()) return nullptr;
    try {
        const AVCodec *codec = velvane::lazy_av::avcodec_find_decoder(AV_CODEC_ID_ALAC);
        if (codec == nullptr) return nullptr;
        auto *decoder = new alac_decoder_s;
        decoder->frames_per_packet = frames_per_packet;
        // Sized once for the largest accepted packet, 65536 + 512 = 66048 bytes, so decoding never
        // has to resize it.
        decoder->input.assign(kMaxPacket + kPadding, 0);
        decoder->context = velvane::lazy_av::avcodec_alloc_context3(codec);
        decoder->packet = velvane::lazy_av::av_packet_alloc();
        decoder->frame = velvane::lazy_av::av_frame_alloc();
        if (decoder->context == nullptr || decoder->packet == nullptr || decoder->frame == nullptr) {
            alac_decoder_destroy(decoder);
            return nullptr;
        }
        // The decoder wants the cookie inside its atom: size, "alac", version
        // and flags, then the 24 bytes of the stream description.
        auto *extra = static_cast<uint8_t *>(
            velvane::lazy_av::av_mallocz(36 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (extra == nullptr) {
            alac_decoder_destroy(decoder);
            return nullptr;
        }
        // 36 counts the whole atom: 4 bytes of size, 4 of tag, 4 of version and flags left zero by
        // av_mallocz, and the 24-byte description from offset 12.
        put_be32(extra, 36);
        std::memcpy(extra + 4, "alac", 4);
        uint8_t *cookie = extra + 12;
        put_be32(cookie, static_cast<uint32_t>(frames_per_packet));
        cookie[4] = 0;   // compatible version
        cookie[5] = 16;  // bit depth
        cookie[6] = 40;  // rice history mult
        cookie[7] = 10;  // rice initial history
        cookie[8] = 14;  // rice limit
        cookie[9] = 2;   // channels
        cookie[10] = 0;  // maximum run 255
        cookie[11] = 255;
        put_be32(cookie + 12, 0);      // maximum frame bytes
        put_be32(cookie + 16, 0);      // average bit rate
        put_be32(cookie + 20, 44100);  // sample rate
        // From here the context owns the block, so it has to come from FFmpeg's allocator, and
        // later failures need only the destroy call. It must be set before avcodec_open2, which
        // reads it.
        decoder->context->extradata = extra;
        decoder->context->extradata_size = 36;
        decoder->context->sample_rate = 44100;
        velvane::lazy_av::av_channel_layout_default(&decoder->context->ch_layout, 2);
        if (velvane::lazy_av::avcodec_open2(decoder->context, codec, nullptr) < 0) {
            alac_decoder_destroy(decoder);
            return nullptr;
        }
        return decoder;
    } catch (...) {
        return nullptr;
    }
}

int alac_decode_packet(alac_decoder *decoder, const uint8_t *packet, int length, uint8_t *pcm,
                       int capacity) {
    if (decoder == nullptr || packet == nullptr || pcm == nullptr || length < 3 || length > kMaxPacket ||
        capacity < decoder->frames_per_packet * 4) {
        return -1;
    }
    uint8_t *input = decoder->input.data();
    std::memcpy(input, packet, static_cast<size_t>(length));
    // FFmpeg's bit reader may run past the packet's end; clearing the tail also wipes what a
    // longer earlier packet left there.
    std::memset(input + length, 0, kPadding);

    Bits bits{input};
    // The fixed header is 3 + 4 + 12 + 1 + 2 + 1 = 23 bits, which is why a packet needs at least
    // three bytes.
    if (bits.read(3) != 1) return -1;  // one channel pair only
    bits.read(4);
    if (bits.read(12) != 0) return -1;
    const uint32_t partial = bits.read(1);
    const uint32_t shift = bits.read(2);
    const uint32_t escape = bits.read(1);
    if (shift != 0) return -1;
    uint32_t count = static_cast<uint32_t>(decoder->frames_per_packet);
    // A partial packet states its own frame count in the next 32 bits, so its header ends at bit
    // 55 and needs 7 bytes.
    if (partial != 0) {
        if (length < 7) return -1;
        count = bits.read(32);
        if (count < 1 || count > static_cast<uint32_t>(decoder->frames_per_packet)) return -1;
    }
    // An uncompressed packet stores 32 bits per stereo frame, so its size is known beforehand: 352
    // frames without a count need 352 * 32 + 23 = 11287 bits, so 1411 bytes pass and 1410 do not.
    if (escape != 0) {
        const uint64_t needed = uint64_t{count} * 32 + 23 + (partial != 0 ? 32 : 0);
        if (uint64_t(length) * 8 < needed) return -1;
    }

    AVPacket *p = decoder->packet;
    velvane::lazy_av::av_packet_unref(p);
    p->data = input;
    p->size = length;
    int result = velvane::lazy_av::avcodec_send_packet(decoder->context, p);
    // The packet only borrowed the input buffer and holds no reference to it, so the pointer is
    // dropped once the send returns.
    p->data = nullptr;
    p->size = 0;
    if (result < 0) return -1;
    AVFrame *frame = decoder->frame;
    result = velvane::lazy_av::avcodec_receive_frame(decoder->context, frame);
    if (result < 0) return -1;
    const int frames = frame->nb_samples;
    int written = -1;
    // The capacity was checked against frames_per_packet, so this bound on the frame count keeps
    // the writes below inside pcm.
    if (frames >= 0 && frames <= decoder->frames_per_packet && frame->ch_layout.nb_channels == 2) {
        auto *out = reinterpret_cast<int16_t *>(pcm);
        // Planar output has one array per channel and must be woven into left/right pairs; the
        // interleaved format below is copied whole.
        if (frame->format == AV_SAMPLE_FMT_S16P) {
            const auto *left = reinterpret_cast<const int16_t *>(frame->data[0]);
            const auto *right = reinterpret_cast<const int16_t *>(frame->data[1]);
            for (int k = 0; k < frames; ++k) {
                out[2 * k] = left[k];
                out[2 * k + 1] = right[k];
            }
            written = frames * 4;
        } else if (frame->format == AV_SAMPLE_FMT_S16) {
            std::memcpy(pcm, frame->data[0], static_cast<size_t>(frames) * 4);
            written = frames * 4;
        }
    }
    velvane::lazy_av::av_frame_unref(frame);
    return written;
}

}  // extern "C"
