/*
 * Checks the ALAC packet decoder against packets from FFmpeg's encoder and against headers put
 * together bit by bit. Small generators produce interleaved 16-bit stereo samples, encode() turns
 * one block of them into one packet, and the first test compares what the decoder returns byte for
 * byte with the input. The second test expects -1 for each malformed packet or argument, then
 * decodes a good packet with the same decoder to show that a refusal leaves it usable.
 */
#include "airplay/streams/alac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

// Frames per packet the decoders under test are created for; with two 16-bit channels a full
// packet decodes to 352 * 4 = 1408 bytes.
constexpr int kFrames = 352;

// One packet of FFmpeg's ALAC encoder for `frames` stereo frames of
// interleaved samples. The encoder codes 4096 frames at a time and takes a
// shorter frame only as the last one, so each packet gets its own encoder.
std::vector<uint8_t> encode(const std::vector<int16_t> &interleaved, int frames) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (codec == nullptr) throw std::runtime_error("no ALAC encoder");
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 44100;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&ctx->ch_layout, 2);
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("open encoder");
    AVFrame *frame = av_frame_alloc();
    // Sample count, format and channel layout must be set before av_frame_get_buffer, which sizes
    // the planes from them.
    frame->nb_samples = frames;
    frame->format = AV_SAMPLE_FMT_S16P;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    frame->sample_rate = 44100;
    if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("frame buffer");
    // The encoder takes planar samples, one plane per channel, so the interleaved input is split:
    // sample 2k goes to the left plane and 2k + 1 to the right.
    auto *left = reinterpret_cast<int16_t *>(frame->data[0]);
    auto *right = reinterpret_cast<int16_t *>(frame->data[1]);
    for (int k = 0; k < frames; ++k) {
        left[k] = interleaved[2 * k];
        right[k] = interleaved[2 * k + 1];
    }
    std::vector<uint8_t> out;
    AVPacket *packet = av_packet_alloc();
    // The null frame tells the encoder that no more input follows, so it releases the short frame
    // and the receive loop below can run until the end.
    if (avcodec_send_frame(ctx, frame) < 0 || avcodec_send_frame(ctx, nullptr) < 0)
        throw std::runtime_error("send frame");
    while (avcodec_receive_packet(ctx, packet) == 0) {
        out.insert(out.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// The offset keeps the phase running from one packet to the next: packet p starts at p * 352, so
// eight packets form one unbroken tone. The channels differ in pitch and level, so swapped
// channels would not compare equal.
std::vector<int16_t> sine(int frames, int offset) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    for (int k = 0; k < frames; ++k) {
        const double t = (k + offset) / 44100.0;
        pcm[2 * k] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * t));
        pcm[2 * k + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 660 * t));
    }
    return pcm;
}

std::vector<int16_t> noise(int frames, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    // The cast keeps the low 16 bits of each draw, which spreads the samples over the whole range;
    // the fixed seed repeats the same samples on each run.
    for (auto &s : pcm) s = static_cast<int16_t>(random());
    return pcm;
}

TEST(AirplayAlac, EncodedPacketsDecodeBitForBit) {
    alac_decoder *decoder = alac_decoder_create(kFrames);
    ASSERT_NE(nullptr, decoder);
    struct Row {
        const char *name;
        std::vector<int16_t> pcm;
    };
    std::vector<Row> rows;
    for (int p = 0; p < 8; ++p) rows.push_back({"sine", sine(kFrames, p * kFrames)});
    rows.push_back({"noise (stored uncompressed)", noise(kFrames, 7)});
    rows.push_back({"silence", std::vector<int16_t>(kFrames * 2, 0)});
    rows.push_back({"extremes", std::vector<int16_t>(kFrames * 2, -32768)});
    // All rows share one decoder, so state left behind by one packet would show up in the next.
    for (const auto &row : rows) {
        const std::vector<uint8_t> packet = encode(row.pcm, kFrames);
        ASSERT_GE(packet.size(), 3u) << row.name;
        // The buffer is 16 bytes longer than the capacity passed on, and the 0xee filling makes a
        // write just past that capacity visible.
        std::vector<uint8_t> out(kFrames * 4 + 16, 0xee);
        ASSERT_EQ(kFrames * 4, alac_decode_packet(decoder, packet.data(), static_cast<int>(packet.size()),
                                                  out.data(), kFrames * 4))
            << row.name;
        EXPECT_EQ(0, std::memcmp(row.pcm.data(), out.data(), kFrames * 4)) << row.name;
        EXPECT_EQ(0xee, out[kFrames * 4]) << row.name;  // nothing beyond the capacity
    }
    // A shorter partial frame decodes to its own count.
    const auto partial = sine(100, 0);
    const auto packet = encode(partial, 100);
    std::vector<uint8_t> out(kFrames * 4);
    // 100 frames * 4 bytes = 400, although the buffer has room for 1408.
    ASSERT_EQ(400, alac_decode_packet(decoder, packet.data(), static_cast<int>(packet.size()), out.data(),
                                      static_cast<int>(out.size())));
    EXPECT_EQ(0, std::memcmp(partial.data(), out.data(), 400));
    alac_decoder_destroy(decoder);
}

TEST(AirplayAlac, RefusedPacketsAndDecoders) {
    // The accepted frame counts end at 4096: 0 and 4097 give no decoder. Destroying a null decoder
    // must do nothing.
    EXPECT_EQ(nullptr, alac_decoder_create(0));
    EXPECT_EQ(nullptr, alac_decoder_create(4097));
    alac_decoder *big = alac_decoder_create(4096);
    EXPECT_NE(nullptr, big);
    alac_decoder_destroy(big);
    alac_decoder_destroy(nullptr);

    alac_decoder *decoder = alac_decoder_create(kFrames);
    ASSERT_NE(nullptr, decoder);
    const std::vector<uint8_t> good = encode(sine(kFrames, 0), kFrames);
    std::vector<uint8_t> out(kFrames * 4);
    const int capacity = static_cast<int>(out.size());

    // Header: tag(3) instance(4) unused(12) partial(1) shift(2) escape(1)
    // [count(32)] ...
    const auto with_bits = [](uint32_t tag, uint32_t unused, uint32_t partial, uint32_t shift,
                              uint32_t escape, uint32_t count, size_t length) {
        std::vector<uint8_t> p(length, 0);
        // The instance field stays zero between tag and unused bits. Tag 1 lands on bit 20 here
        // and on bit 61 of the word, so the first byte becomes 0x20.
        uint64_t bits = (uint64_t{tag} << 20) | (uint64_t{unused} << 4) | (partial << 3) | (shift << 1) | escape;
        // 23 header bits then the 32-bit count: 55 bits at the top of 64.
        uint64_t word = (bits << 41) | (uint64_t{count} << 9);
        // Bytes go out most significant first and stop at the requested length; a 6-byte packet
        // therefore ends inside the 55 bits of header and count.
        for (size_t k = 0; k < 8 && k < length; ++k) p[k] = static_cast<uint8_t>(word >> (56 - 8 * k));
        return p;
    };
    struct Row {
        const char *name;
        std::vector<uint8_t> packet;
        int capacity;
    };
    std::vector<uint8_t> tag_two = good;
    // Replaces the top three bits, the tag, and keeps the other five bits of the first byte.
    tag_two[0] = static_cast<uint8_t>((tag_two[0] & 0x1f) | (2 << 5));
    // The two escaped rows fall just short of their raw samples. A full frame needs 23 bits plus
    // 1408 bytes but gets 1408 bytes in all; a partial one of 10 frames needs 55 bits plus 40
    // bytes, so 47 bytes, and gets 46.
    const Row rows[] = {
        {"first tag 2", tag_two, capacity},
        {"first tag 0", with_bits(0, 0, 0, 0, 0, 0, 64), capacity},
        {"unused bits set", with_bits(1, 5, 0, 0, 0, 0, 64), capacity},
        {"a shift", with_bits(1, 0, 0, 1, 0, 0, 64), capacity},
        {"partial count fpp + 1", with_bits(1, 0, 1, 0, 0, kFrames + 1, 64), capacity},
        {"partial count 0", with_bits(1, 0, 1, 0, 0, 0, 64), capacity},
        {"partial in 6 bytes", with_bits(1, 0, 1, 0, 0, 10, 6), capacity},
        {"escaped frame too short", with_bits(1, 0, 0, 0, 1, 0, kFrames * 4), capacity},
        {"escaped partial too short", with_bits(1, 0, 1, 0, 1, 10, 10 * 4 + 6), capacity},
        {"length 2", std::vector<uint8_t>(good.begin(), good.begin() + 2), capacity},
        {"length 65537", std::vector<uint8_t>(65537, 0x20), capacity},
        {"small output buffer", good, capacity - 1},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(-1, alac_decode_packet(decoder, row.packet.data(), static_cast<int>(row.packet.size()),
                                         out.data(), row.capacity))
            << row.name;
    }
    EXPECT_EQ(-1, alac_decode_packet(nullptr, good.data(), static_cast<int>(good.size()), out.data(), capacity));
    EXPECT_EQ(-1, alac_decode_packet(decoder, nullptr, 10, out.data(), capacity));
    // The decoder is still good after the refusals.
    EXPECT_EQ(kFrames * 4,
              alac_decode_packet(decoder, good.data(), static_cast<int>(good.size()), out.data(), capacity));
    alac_decoder_destroy(decoder);
}

}  // namespace
