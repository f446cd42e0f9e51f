/*
 * Gives the bridge a codec table that decodes H.264 and H.265 in software through libavcodec and
 * offers no encoder. A pushed access unit passes the drop and keyframe checks, goes through the
 * decoder, and each picture that comes out is handed to the callback as a reference-counted frame.
 * The bridge reads pixels through that frame's own function pointers and releases it when done.
 * Process-wide atomics, shared by all decoders, let a test inject faults and count pictures from
 * any thread.
 */
#include "tests/bridge/test_codecs.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstring>

#include "bridge/vl_webrtc.h"

// C linkage keeps the names unmangled and default visibility keeps them exported, so they can be
// looked up by name even in a library built with hidden symbols.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Access units still to be thrown away; each dropped push takes one off.
std::atomic<int> drop_next{0};
// Set by a drop and cleared by the next unit with a keyframe, whichever decoder gets it.
std::atomic<bool> awaiting_keyframe{false};
std::atomic<int> fail_read{0};
// Read by vl_hevc_create only; vl_video_decoder_create still opens H.265 when this is 0.
std::atomic<int> hevc_on{1};
// Pictures whose last reference has not been released; it is back at 0 once every holder has let
// go.
std::atomic<int> live_frames{0};
std::atomic<int> keyframes{0};
std::atomic<int> decoded{0};

struct Decoder {
    AVCodecContext* context = nullptr;
    int codec = 1;
};

// Whether an Annex B access unit holds an IDR (H.264) or IRAP (H.265) unit.
bool has_keyframe(const uint8_t* data, size_t size, int codec) {
    // Looks for the bytes 0, 0, 1 and reads the unit header after them. A four-byte start code
    // matches from its second zero. The bound keeps i + 3 inside the data, so input shorter than
    // four bytes gives false.
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t header = data[i + 3];
        // H.264 keeps the type in the low five bits, H.265 in the six bits above the lowest. 0x65
        // gives 5, an IDR; 0x26 gives 19, inside the H.265 range 16 to 23.
        const int type = codec == 1 ? (header & 0x1f) : ((header >> 1) & 0x3f);
        if (codec == 1 ? type == 5 : (type >= 16 && type <= 23)) return true;
    }
    return false;
}

// Owns the AVFrame. The count starts at 1 for the reference that the push itself holds during the
// callback.
struct DecodedFrame {
    std::atomic<int> count{1};
    AVFrame* frame = nullptr;
};

// Returns an opened context that the caller must free, or null when the codec is absent or does
// not open.
AVCodecContext* open_decoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr) return nullptr;
    // Frame threading would hold pictures back by some units, so one thread is used.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;  // a frame out for each unit in
    // Timestamps are counted in microseconds.
    context->pkt_timebase = AVRational{1, 1000000};
    if (avcodec_open2(context, codec, nullptr) != 0) {
        avcodec_free_context(&context);
        return nullptr;
    }
    return context;
}

void frame_addref(void* handle) { static_cast<DecodedFrame*>(handle)->count.fetch_add(1); }

void frame_release(void* handle) {
    auto* f = static_cast<DecodedFrame*>(handle);
    // fetch_sub returns the value before the subtraction, so exactly one caller sees 1 and frees
    // the picture, whatever thread it runs on.
    if (f->count.fetch_sub(1) == 1) {
        av_frame_free(&f->frame);
        delete f;
        live_frames.fetch_sub(1);
    }
}

// The pixels lie in ordinary memory and are only read after delivery, so there is nothing to lock.
void frame_lock(void*) {}
void frame_unlock(void*) {}

// Converts the picture to BGRA at the same size, with a scaler and buffer made for this call
// alone. Returns 0, or -1 on failure. The stride is in bytes and must hold a full row: a width of
// 640 needs at least 2560, and with a stride of 4096 row 2 starts at byte 8192.
int frame_read_bgra(void* handle, void* destination, std::uint32_t stride) {
    auto* f = static_cast<DecodedFrame*>(handle);
    const AVFrame* frame = f->frame;
    if (fail_read.load() != 0) return -1;
    if (destination == nullptr || stride < static_cast<std::uint32_t>(frame->width) * 4) return -1;
    SwsContext* sws = sws_getContext(frame->width, frame->height,
                                     static_cast<AVPixelFormat>(frame->format), frame->width,
                                     frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    if (sws == nullptr) return -1;
    // The scaler may write past a row of width x 4 bytes; it converts into
    // an aligned picture of its own and the rows are copied out.
    AVFrame* bgra = av_frame_alloc();
    int rows = 0;
    if (bgra != nullptr) {
        bgra->format = AV_PIX_FMT_BGRA;
        bgra->width = frame->width;
        bgra->height = frame->height;
        // Format and size must be set before this call, which works out the buffer from them.
        if (av_frame_get_buffer(bgra, 0) == 0) {
            rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, bgra->data,
                             bgra->linesize);
            // Copies width x 4 bytes a row, so the padding up to the caller's stride stays
            // untouched.
            for (int row = 0; row < rows; ++row) {
                std::memcpy(static_cast<uint8_t*>(destination) +
                                static_cast<std::size_t>(row) * stride,
                            bgra->data[0] + static_cast<std::ptrdiff_t>(row) * bgra->linesize[0],
                            static_cast<std::size_t>(frame->width) * 4);
            }
        }
    }
    // Failed steps end up here too: freeing a null frame does nothing, and rows is still 0, which
    // gives -1.
    av_frame_free(&bgra);
    sws_freeContext(sws);
    return rows > 0 ? 0 : -1;
}

}  // namespace

TEST_EXPORT void* vl_video_decoder_create(int codec) {
    // 1 is H.264 and 2 is H.265; other values get no decoder.
    if (codec != 1 && codec != 2) return nullptr;
    auto* decoder = new Decoder();
    decoder->codec = codec;
    decoder->context = open_decoder(codec == 1 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (decoder->context == nullptr) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

TEST_EXPORT void vl_video_decoder_destroy(void* handle) {
    auto* decoder = static_cast<Decoder*>(handle);
    if (decoder == nullptr) return;
    // Pictures already handed out stay valid, because each AVFrame holds its own reference to its
    // buffers.
    avcodec_free_context(&decoder->context);
    delete decoder;
}

// Returns 1 when the unit was skipped, 0 when it was decoded, and -1 on bad arguments, a decoder
// error or a callback that asks to stop. A unit may be at most 4194304 bytes, so the cast of size
// to int below cannot overflow.
TEST_EXPORT int vl_video_decoder_push(void* handle, const uint8_t* data, size_t size,
                                      int64_t timestamp, vl_frame_callback callback,
                                      void* context) {
    auto* decoder = static_cast<Decoder*>(handle);
    if (decoder == nullptr || data == nullptr || callback == nullptr || size == 0 ||
        size > 4194304) {
        return -1;
    }
    // Dropped units break the reference chain: like a real decoder that
    // lost data, wait for the next keyframe afterwards.
    for (int left = drop_next.load(); left > 0; left = drop_next.load()) {
        // Takes one off only if no other thread changed the count meanwhile, so it cannot fall
        // below 0. With a count of 2, two pushes return 1 and the third goes on to the keyframe
        // check. A keyframe is dropped like any other unit.
        if (drop_next.compare_exchange_weak(left, left - 1)) {
            awaiting_keyframe = true;
            return 1;
        }
    }
    if (awaiting_keyframe.load()) {
        if (!has_keyframe(data, size, decoder->codec)) return 1;
        awaiting_keyframe = false;
    }
    AVPacket* packet = av_packet_alloc();
    // The decoder may read past the end of its input, so the data is copied into a packet that has
    // the padding it needs.
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(size)) != 0) {
        av_packet_free(&packet);
        return -1;
    }
    std::memcpy(packet->data, data, size);
    packet->pts = timestamp;
    const int sent = avcodec_send_packet(decoder->context, packet);
    // The decoder keeps its own reference to what it took, so the packet can go whether or not the
    // send worked.
    av_packet_free(&packet);
    if (sent != 0) return -1;
    // Takes out pictures until the decoder wants more input. EAGAIN is therefore the normal end,
    // and one push can call the callback several times or not at all.
    for (;;) {
        AVFrame* frame = av_frame_alloc();
        const int rc = avcodec_receive_frame(decoder->context, frame);
        if (rc != 0) {
            av_frame_free(&frame);
            return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF ? 0 : -1;
        }
        decoded.fetch_add(1);
        if (frame->key_frame) keyframes.fetch_add(1);
        auto* ref = new DecodedFrame();
        // The frame now belongs to ref and is freed by the last frame_release, no longer by this
        // loop.
        ref->frame = frame;
        live_frames.fetch_add(1);
        // The record lives for one round of the loop. A callback that keeps the picture must take
        // a reference on the handle and copy the fields it needs.
        RtcVideoFrame record{};
        record.handle = ref;
        record.width = frame->width;
        record.height = frame->height;
        // Set only when the stream says BT.709; an unspecified colour space counts as false.
        record.bt709 = frame->colorspace == AVCOL_SPC_BT709;
        record.full_range = frame->color_range == AVCOL_RANGE_JPEG;
        // A picture without a time of its own takes the one of the unit just pushed.
        record.timestamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : timestamp;
        record.addref = frame_addref;
        record.release = frame_release;
        record.lock = frame_lock;
        record.unlock = frame_unlock;
        record.read_bgra = frame_read_bgra;
        const int stop = callback(context, &record);
        // The push's reference is given back before stop is looked at, so a refused picture does
        // not leak.
        frame_release(ref);
        if (stop != 0) return -1;
    }
}

TEST_EXPORT void* vl_hevc_create(void) {
    if (hevc_on.load() == 0) return nullptr;
    auto* decoder = new Decoder();
    decoder->context = open_decoder(AV_CODEC_ID_HEVC);
    if (decoder->context == nullptr) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

TEST_EXPORT int vl_hevc_decode(void*, const uint8_t*, size_t, int64_t, vl_planes_callback,
                               void*) {
    return -1;  // the bridge never decodes through this entry
}

// Both create functions return the same Decoder type, so one destroy serves both, null included.
TEST_EXPORT void vl_hevc_destroy(void* handle) { vl_video_decoder_destroy(handle); }

// Encoder stubs: no encoder is available.
TEST_EXPORT void* vl_video_gpu_create(int, void*, int, int, int, int) { return nullptr; }
TEST_EXPORT void vl_video_gpu_destroy(void*) {}
TEST_EXPORT int vl_video_gpu_rates(void*, int, int) { return -1; }
TEST_EXPORT int vl_video_gpu_encode(void*, const RtcVideoFrame*, int64_t, int,
                                    vl_encoded_callback, void*) {
    return -1;
}
TEST_EXPORT int vl_hevc_encoder_available(void) { return 0; }
TEST_EXPORT int vl_hevc_encoder_hardware(void*) { return 0; }
TEST_EXPORT void* vl_hevc_encoder_create(int, int, int, int) { return nullptr; }
TEST_EXPORT int vl_hevc_encoder_rates(void*, int, int) { return -1; }
TEST_EXPORT int vl_hevc_encode(void*, const uint8_t*, int, const uint8_t*, int, const uint8_t*,
                               int, int64_t, int, vl_encoded_callback, void*) {
    return -1;
}
TEST_EXPORT void vl_hevc_encoder_destroy(void*) {}
TEST_EXPORT void* vl_h264_hw_create(int, int, int, int) { return nullptr; }
TEST_EXPORT int vl_h264_hw_rates(void*, int, int) { return -1; }
TEST_EXPORT int vl_h264_hw_encode(void*, const uint8_t*, int, const uint8_t*, int,
                                  const uint8_t*, int, int64_t, int, vl_encoded_callback,
                                  void*) {
    return -1;
}
TEST_EXPORT void vl_h264_hw_destroy(void*) {}

TEST_EXPORT const CodecTable* test_codec_table(void) {
    // The entries are matched by position and must follow the field order of CodecTable. Swapping
    // two functions of the same type, such as the two video destroy entries, would still compile.
    // Being static, the table stays valid after the call.
    static const CodecTable table = {
        1,
        168,
        vl_video_gpu_create,
        vl_video_gpu_destroy,
        vl_video_gpu_rates,
        vl_video_gpu_encode,
        vl_video_decoder_create,
        vl_video_decoder_destroy,
        vl_video_decoder_push,
        vl_hevc_create,
        vl_hevc_decode,
        vl_hevc_destroy,
        vl_hevc_encoder_available,
        vl_hevc_encoder_hardware,
        vl_hevc_encoder_create,
        vl_hevc_encoder_rates,
        vl_hevc_encode,
        vl_hevc_encoder_destroy,
        vl_h264_hw_create,
        vl_h264_hw_rates,
        vl_h264_hw_encode,
        vl_h264_hw_destroy,
    };
    return &table;
}

// Replaces the remaining count and does not add to it. Setting 0 stops further drops but does not
// end a wait for a keyframe.
TEST_EXPORT void test_codecs_drop_next(int access_units) { drop_next.store(access_units); }
TEST_EXPORT int test_codecs_awaiting_keyframe(void) { return awaiting_keyframe.load() ? 1 : 0; }
// Any value but 0 makes reads fail, also for pictures that were delivered earlier.
TEST_EXPORT void test_codecs_fail_read_bgra(int fail) { fail_read.store(fail); }
TEST_EXPORT void test_codecs_enable_hevc(int on) { hevc_on.store(on); }
TEST_EXPORT int test_codecs_live_frames(void) { return live_frames.load(); }
// This count and the decoded one only grow, so a test should compare against a value read
// beforehand.
TEST_EXPORT int test_codecs_keyframes(void) { return keyframes.load(); }
TEST_EXPORT int test_codecs_decoded(void) { return decoded.load(); }
