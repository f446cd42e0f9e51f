#pragma once
// Audio packet files for the AirPlay test senders: a sine encoded with
// FFmpeg's encoders into ALAC (ct 2, 352 frames a packet) or AAC-LC (ct 4,
// raw access units of 1024 frames), and the PCM they came from.
//
// File layout (all numbers big-endian), read by tests/peers/airplay_sender.py:
//   "VLAPKT1\0" (8 bytes), ct (1 byte), 3 zero bytes, frames per packet (u32),
//   packet count (u32), then per packet its length (u32) and its bytes.
// The reference PCM is 16-bit little-endian interleaved stereo at 44100 Hz,
// one packet's frames after another.
//
// Everything here is for one thread; failures throw std::runtime_error.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace airplay_test {

struct PacketFile {
    uint8_t ct = 0;
    uint32_t frames_per_packet = 0;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int16_t> pcm;  // interleaved stereo, the encoder's input
};

// Two tones, left and right, so that a swapped channel shows.
inline std::vector<int16_t> sine_pcm(int frames, int offset = 0) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    for (int k = 0; k < frames; ++k) {
        const double t = (k + offset) / 44100.0;
        pcm[2 * k] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * t));
        pcm[2 * k + 1] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 660 * t));
    }
    return pcm;
}

namespace detail {

struct Encoder {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;

    Encoder(AVCodecID id, AVSampleFormat format) {
        const AVCodec *codec = avcodec_find_encoder(id);
        if (codec == nullptr) throw std::runtime_error("FFmpeg has no such encoder");
        ctx = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (ctx == nullptr || frame == nullptr || packet == nullptr)
            throw std::runtime_error("out of memory");
        ctx->sample_rate = 44100;
        ctx->sample_fmt = format;
        ctx->bit_rate = id == AV_CODEC_ID_AAC ? 128000 : 0;
        av_channel_layout_default(&ctx->ch_layout, 2);
        if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("encoder open");
    }
    ~Encoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Sends `frames` frames of interleaved PCM (nullptr: drain) and collects
    // every packet the encoder gives back.
    void send(const int16_t *pcm, int frames, std::vector<std::vector<uint8_t>> &out) {
        if (pcm != nullptr) {
            av_frame_unref(frame);
            frame->nb_samples = frames;
            frame->format = ctx->sample_fmt;
            frame->sample_rate = 44100;
            av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("frame buffer");
            for (int c = 0; c < 2; ++c) {
                for (int k = 0; k < frames; ++k) {
                    const int16_t s = pcm[2 * k + c];
                    if (ctx->sample_fmt == AV_SAMPLE_FMT_S16P) {
                        reinterpret_cast<int16_t *>(frame->data[c])[k] = s;
                    } else {
                        reinterpret_cast<float *>(frame->data[c])[k] = s / 32768.0f;
                    }
                }
            }
        }
        if (avcodec_send_frame(ctx, pcm != nullptr ? frame : nullptr) < 0)
            throw std::runtime_error("send frame");
        while (avcodec_receive_packet(ctx, packet) == 0) {
            out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    }
};

}  // namespace detail

// `count` ALAC packets of 352 frames. FFmpeg's ALAC encoder codes 4096
// frames at a time and takes a shorter frame only as the last one, so each
// packet gets its own encoder.
inline PacketFile alac_packets(int count) {
    PacketFile file;
    file.ct = 2;
    file.frames_per_packet = 352;
    file.pcm = sine_pcm(352 * count);
    for (int p = 0; p < count; ++p) {
        detail::Encoder encoder(AV_CODEC_ID_ALAC, AV_SAMPLE_FMT_S16P);
        std::vector<std::vector<uint8_t>> out;
        encoder.send(file.pcm.data() + static_cast<size_t>(p) * 352 * 2, 352, out);
        encoder.send(nullptr, 0, out);
        if (out.size() != 1) throw std::runtime_error("ALAC: not one packet per 352 frames");
        file.packets.push_back(std::move(out[0]));
    }
    return file;
}

// AAC-LC access units of 1024 frames from `count` × 1024 frames of sine. The
// encoder adds its priming delay, so it may give one packet more than
// `count`; the reference PCM is its input.
inline PacketFile aac_packets(int count) {
    PacketFile file;
    file.ct = 4;
    file.frames_per_packet = 1024;
    file.pcm = sine_pcm(1024 * count);
    detail::Encoder encoder(AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP);
    if (encoder.ctx->frame_size != 1024) throw std::runtime_error("AAC frame size is not 1024");
    for (int p = 0; p < count; ++p) {
        encoder.send(file.pcm.data() + static_cast<size_t>(p) * 1024 * 2, 1024, file.packets);
    }
    encoder.send(nullptr, 0, file.packets);
    return file;
}

inline void put_u32(std::string &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline std::string serialise(const PacketFile &file) {
    std::string out("VLAPKT1\0", 8);
    out.push_back(static_cast<char>(file.ct));
    out.append(3, '\0');
    put_u32(out, file.frames_per_packet);
    put_u32(out, static_cast<uint32_t>(file.packets.size()));
    for (const auto &p : file.packets) {
        put_u32(out, static_cast<uint32_t>(p.size()));
        out.append(reinterpret_cast<const char *>(p.data()), p.size());
    }
    return out;
}

inline std::string pcm_bytes(const std::vector<int16_t> &pcm) {
    std::string out;
    out.reserve(pcm.size() * 2);
    for (const int16_t s : pcm) {
        const auto u = static_cast<uint16_t>(s);
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

}  // namespace airplay_test
