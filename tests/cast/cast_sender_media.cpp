/*
 * Draws a synthetic picture or computes two sine tones, runs them through libavcodec and returns
 * the coded bytes. Each encoder owns one context, one frame and one packet, set up in its
 * constructor, reused by every call and released by its Impl. encode_next fills the frame, stamps
 * it from a running counter, sends it, and lets receive_packets drain whatever is ready. Video
 * takes one frame per call, while audio keeps feeding frames until some bytes appear.
 */
#include "tests/cast/cast_sender_media.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <stdexcept>

namespace cast_sender {

namespace {

// Turns a negative libav result into an exception carrying the library's own text; zero and
// positive results pass.
void check(int result, const char* what) {
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

// Drains every packet the encoder has ready into `out`.
bool receive_packets(AVCodecContext* context, AVPacket* packet, std::vector<std::uint8_t>& out) {
    bool key = false;
    for (;;) {
        const int result = avcodec_receive_packet(context, packet);
        // EAGAIN means the encoder wants more input and EOF that it is flushed. Both are normal
        // ends, so `out` may come back unchanged.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return key;
        }
        check(result, "avcodec_receive_packet");
        // Appends, so several packets drained in one call end up as one run of bytes. The copy has
        // to come before the unref below, which releases the packet's data.
        out.insert(out.end(), packet->data, packet->data + packet->size);
        key = key || (packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet);
    }
}

}  // namespace

// Owns the libav objects. The free functions accept null pointers, so a constructor that throws
// halfway still releases what it had allocated.
struct VideoEncoder::Impl {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<std::uint8_t> configuration;
    // Number of the next frame; it drives the pattern, the pts and the keyframe cadence.
    std::int64_t index = 0;

    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }

    // Plain pixel loops: kept out of the sanitizers so that a full-HD pattern
    // is drawn at the stream's rate in sanitizer builds too.
    __attribute__((no_sanitize("address", "undefined"))) void draw() {
        const int w = frame->width;
        const int h = frame->height;
        // The pattern moves 4 pixels per frame and repeats after 64 frames (4 * 64 = 256). Frame 3
        // at x = 10, y = 5 gives (10 + 12) ^ 5 = 19.
        const int shift = static_cast<int>(index * 4);
        for (int y = 0; y < h; ++y) {
            // Rows are addressed through linesize, since libav may pad a row beyond the visible
            // width.
            std::uint8_t* row =
                frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
            for (int x = 0; x < w; ++x) {
                row[x] = static_cast<std::uint8_t>(((x + shift) ^ y) & 0xff);
            }
        }
        // Both chroma planes have half the width and height. Plane 1 ramps from 128 to 191, plane
        // 2 stays at the neutral 128.
        for (int p = 1; p < 3; ++p) {
            for (int y = 0; y < h / 2; ++y) {
                std::uint8_t* row =
                    frame->data[p] + static_cast<std::ptrdiff_t>(y) * frame->linesize[p];
                for (int x = 0; x < w / 2; ++x) {
                    row[x] = static_cast<std::uint8_t>(p == 1 ? 128 + ((x + shift) & 63) : 128);
                }
            }
        }
        // The frame counter: 32 blocks of 16x16, black for a set bit.
        for (int bit = 0; bit < 32 && (bit + 1) * 16 <= w; ++bit) {
            // The leftmost block holds bit 31. Frame 5 (binary 101) blackens blocks 29 and 31. All
            // 32 blocks need a width of 512; a narrower picture loses the low bits first.
            const bool set = ((static_cast<std::uint64_t>(index) >> (31 - bit)) & 1U) != 0;
            const std::uint8_t luma = set ? 16 : 235;
            for (int y = 0; y < 16 && y < h; ++y) {
                std::uint8_t* row =
                    frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
                for (int x = 0; x < 16; ++x) {
                    row[bit * 16 + x] = luma;
                }
            }
            // Neutral chroma under the blocks keeps them pure black or white; 8x8 here covers
            // 16x16 luma pixels.
            for (int p = 1; p < 3; ++p) {
                for (int y = 0; y < 8; ++y) {
                    std::uint8_t* row =
                        frame->data[p] + static_cast<std::ptrdiff_t>(y) * frame->linesize[p];
                    for (int x = 0; x < 8; ++x) {
                        row[bit * 8 + x] = 128;
                    }
                }
            }
        }
    }
};

VideoEncoder::VideoEncoder(int codec, int width, int height, int fps, int bitrate,
                           bool global_header)
    : impl_(std::make_unique<Impl>()) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec == 2 ? "libx265" : "libx264");
    if (encoder == nullptr) {
        throw std::runtime_error("video encoder not available");
    }
    impl_->context = avcodec_alloc_context3(encoder);
    AVCodecContext* c = impl_->context;
    c->width = width;
    c->height = height;
    // One tick is one frame, which lets encode_next use the frame index as pts.
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = 30;
    c->max_b_frames = 0;
    c->bit_rate = bitrate;
    c->thread_count = 2;
    if (global_header) {
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    // The private options must be set before avcodec_open2, which is where the encoder reads them.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (codec == 2) {
        av_opt_set(c->priv_data, "x265-params",
                   "log-level=error:keyint=30:min-keyint=30:bframes=0:frame-threads=1:"
                   "rc-lookahead=0",
                   0);
    } else {
        av_opt_set(c->priv_data, "x264-params", "keyint=30:min-keyint=30:bframes=0", 0);
    }
    check(avcodec_open2(c, encoder, nullptr), "avcodec_open2");
    // The extradata belongs to the context, so the parameter sets are copied out for
    // configuration().
    if (global_header && c->extradata != nullptr) {
        impl_->configuration.assign(c->extradata, c->extradata + c->extradata_size);
    }
    impl_->frame = av_frame_alloc();
    impl_->frame->format = AV_PIX_FMT_YUV420P;
    impl_->frame->width = width;
    impl_->frame->height = height;
    // Format, width and height have to be set before this call, which sizes the planes from them.
    check(av_frame_get_buffer(impl_->frame, 0), "av_frame_get_buffer");
    impl_->packet = av_packet_alloc();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
VideoEncoder::~VideoEncoder() = default;

const std::vector<std::uint8_t>& VideoEncoder::configuration() const {
    return impl_->configuration;
}

VideoUnit VideoEncoder::encode_next() {
    // The encoder may still hold a reference to the previous picture; this gives the frame its own
    // buffer before draw() overwrites it.
    check(av_frame_make_writable(impl_->frame), "av_frame_make_writable");
    impl_->draw();
    impl_->frame->pts = impl_->index;
    // Keyframes on a fixed cadence regardless of the encoder's own choices.
    impl_->frame->pict_type = impl_->index % 30 == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    ++impl_->index;
    check(avcodec_send_frame(impl_->context, impl_->frame), "avcodec_send_frame");
    VideoUnit unit;
    unit.keyframe = receive_packets(impl_->context, impl_->packet, unit.bytes);
    return unit;
}

struct AudioEncoder::Impl {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Position of the next frame's first sample, counted from the start of the stream.
    std::int64_t sample = 0;

    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

AudioEncoder::AudioEncoder() : impl_(std::make_unique<Impl>()) {
    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    if (encoder == nullptr) {
        throw std::runtime_error("aac encoder not available");
    }
    impl_->context = avcodec_alloc_context3(encoder);
    AVCodecContext* c = impl_->context;
    c->sample_rate = 44100;
    // Planar float: each channel has its own plane, data[0] for left and data[1] for right.
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = 128000;
    c->profile = FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&c->ch_layout, 2);
    c->time_base = AVRational{1, 44100};
    check(avcodec_open2(c, encoder, nullptr), "avcodec_open2 aac");
    impl_->frame = av_frame_alloc();
    impl_->frame->format = AV_SAMPLE_FMT_FLTP;
    // frame_size is filled in by avcodec_open2, so the frame can only be sized after it.
    impl_->frame->nb_samples = c->frame_size;
    impl_->frame->sample_rate = 44100;
    check(av_channel_layout_copy(&impl_->frame->ch_layout, &c->ch_layout), "layout");
    check(av_frame_get_buffer(impl_->frame, 0), "av_frame_get_buffer aac");
    impl_->packet = av_packet_alloc();
}

AudioEncoder::~AudioEncoder() = default;

std::vector<std::uint8_t> AudioEncoder::encode_next() {
    std::vector<std::uint8_t> out;
    // The encoder holds a couple of frames back at the start: feed until a
    // unit comes out.
    while (out.empty()) {
        check(av_frame_make_writable(impl_->frame), "av_frame_make_writable aac");
        auto* left = reinterpret_cast<float*>(impl_->frame->data[0]);
        auto* right = reinterpret_cast<float*>(impl_->frame->data[1]);
        for (int i = 0; i < impl_->frame->nb_samples; ++i) {
            // Time comes from the absolute sample position, so both sines run on across frame
            // borders without a jump in phase.
            const double t = static_cast<double>(impl_->sample + i) / 44100.0;
            left[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * t));
            right[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * t));
        }
        impl_->frame->pts = impl_->sample;
        impl_->sample += impl_->frame->nb_samples;
        check(avcodec_send_frame(impl_->context, impl_->frame), "avcodec_send_frame aac");
        // Leaves `out` empty while the encoder is still holding frames back, which sends the loop
        // round again.
        receive_packets(impl_->context, impl_->packet, out);
    }
    return out;
}

}  // namespace cast_sender
