/*
 * Each test builds a small packet file in memory and passes its packets to a consumer that did not
 * make them. ALAC is lossless, so its decoded samples must equal the PCM carried in the same file
 * object. AAC is lossy and is judged by frame shape and loudness instead. The last test serialises
 * a file to disk and compares hashes of what Python parsed with hashes of the packets still in
 * memory.
 */
#include "tests/airplay/support/packet_file.hpp"

#include "airplay/streams/alac.h"

#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The packet files the test senders stream: the ALAC packets decode bit for
// bit to the reference PCM through the receiver's decoder, the AAC-LC units
// decode with FFmpeg, and the Python sender reads the file as written.

namespace {

using Json = nlohmann::json;

TEST(AirplayPacketFile, AlacPacketsDecodeToTheReferencePcm) {
    const auto file = airplay_test::alac_packets(12);
    ASSERT_EQ(12u, file.packets.size());
    EXPECT_EQ(2, file.ct);
    alac_decoder *decoder = alac_decoder_create(352);
    ASSERT_NE(nullptr, decoder);
    std::vector<int16_t> decoded;
    // One packet's output: 352 stereo frames of 16-bit samples, 352 * 4 = 1408 bytes or 704
    // samples. The buffer is reused, so each packet's samples are copied out before the next
    // decode.
    std::vector<uint8_t> out(352 * 4);
    for (const auto &packet : file.packets) {
        ASSERT_EQ(1408, alac_decode_packet(decoder, packet.data(), static_cast<int>(packet.size()),
                                           out.data(), static_cast<int>(out.size())));
        const auto *samples = reinterpret_cast<const int16_t *>(out.data());
        decoded.insert(decoded.end(), samples, samples + 704);
    }
    alac_decoder_destroy(decoder);
    // Vector equality also checks the length, so a short or overlong decode fails: 12 packets give
    // 12 * 704 = 8448 samples.
    EXPECT_EQ(file.pcm, decoded);
}

TEST(AirplayPacketFile, AacUnitsDecodeToFullFrames) {
    const auto file = airplay_test::aac_packets(20);
    EXPECT_EQ(4, file.ct);
    ASSERT_GE(file.packets.size(), 20u);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    ASSERT_NE(nullptr, codec);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 44100;
    av_channel_layout_default(&ctx->ch_layout, 2);
    // AudioSpecificConfig: AAC-LC, 44100 Hz, two channels.
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    // The bits of 0x12 0x10 read 00010 0100 0010 000: object type 2 (LC), frequency index 4 (44100
    // Hz), channel configuration 2, then three zero bits.
    ctx->extradata[0] = 0x12;
    ctx->extradata[1] = 0x10;
    // The size leaves out the zeroed padding, which FFmpeg wants because its bit readers may run
    // past the end. It must all be set before avcodec_open2, where the decoder reads it.
    ctx->extradata_size = 2;
    ASSERT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int frames = 0;
    double energy = 0;
    for (const auto &unit : file.packets) {
        ASSERT_EQ(0, av_new_packet(packet, static_cast<int>(unit.size())));
        std::memcpy(packet->data, unit.data(), unit.size());
        ASSERT_EQ(0, avcodec_send_packet(ctx, packet));
        // The decoder holds its own reference by now. This one is dropped so that av_new_packet
        // can fill the same packet again.
        av_packet_unref(packet);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(1024, frame->nb_samples);
            EXPECT_EQ(2, frame->ch_layout.nb_channels);
            // FFmpeg's AAC decoder gives planar float, so data[0] holds the left channel alone and
            // is indexed without a stride.
            const auto *left = reinterpret_cast<const float *>(frame->data[0]);
            for (int k = 0; k < frame->nb_samples; ++k) energy += left[k] * left[k];
            frames += frame->nb_samples;
        }
    }
    EXPECT_GE(frames, 20 * 1024);
    // The 440 Hz tone at 12000/32768 carries about A²/2 of energy per sample.
    const double rms = std::sqrt(energy / frames);
    // 12000/32768 is about 0.366, and 0.366 / √2 gives an RMS near 0.26. The bounds leave room for
    // coding loss but catch silence or a wrong scale.
    EXPECT_GT(rms, 0.15);
    EXPECT_LT(rms, 0.35);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}

TEST(AirplayPacketFile, ThePythonSenderReadsTheFile) {
    velvane::testing::TempDir dir;
    const auto file = airplay_test::alac_packets(3);
    const auto path = dir / "alac.pkt";
    velvane::testing::write_file(path, airplay_test::serialise(file));
    const char *root = std::getenv("VL_SOURCE_DIR");
    const std::string peers = std::string(root ? root : ".") + "/tests/peers";
    // With -c, sys.argv[0] is "-c" itself, so the peers directory arrives as argv[1] and the
    // packet file as argv[2].
    const std::string code =
        "import sys, json, hashlib; sys.path.insert(0, sys.argv[1]); import airplay_sender as s\n"
        "ct, fpp, packets = s.read_packet_file(sys.argv[2])\n"
        "print(json.dumps({'ct': ct, 'fpp': fpp, "
        "'sha256': [hashlib.sha256(p).hexdigest() for p in packets]}))\n";
    const auto result = velvane::testing::run_command(
        {velvane::testing::debian_python3(), "-c", code, peers, path.string()});
    ASSERT_EQ(0, result.status) << result.output;
    // The whole output has to be one JSON document; any other text in it makes parse throw and
    // fails the test.
    const Json j = Json::parse(result.output);
    EXPECT_EQ(2, j["ct"]);
    EXPECT_EQ(352, j["fpp"]);
    ASSERT_EQ(3u, j["sha256"].size());
    // Each packet's hash, from Python's side, against the bytes written.
    for (size_t k = 0; k < 3; ++k) {
        const std::string bytes(file.packets[k].begin(), file.packets[k].end());
        velvane::testing::write_file(dir / "one", bytes);
        const auto digest = velvane::testing::run_command({"sha256sum", (dir / "one").string()});
        // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters
        // are compared.
        EXPECT_EQ(j["sha256"][k].get<std::string>(), digest.output.substr(0, 64)) << k;
    }
}

}  // namespace
