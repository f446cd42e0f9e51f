// The cast video decoder and the software HEVC decoder of the codec table.
//
// State: each decoder handle is used by one thread at a time and owns its
// FFmpeg context. Delivered frames own a reference to the FFmpeg frame and
// an atomic count; FFmpeg's buffer pools outlive the context while frames
// still refer to them. The test seams are process-wide atomics.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cast/decoder/annex_b.hpp"

#include "cast/codec_table.hpp"
#include "cast/decoder/ffmpeg_log.hpp"
#include "media/ffmpeg_library.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
#ifdef _WIN32
#include <libavutil/hwcontext_d3d11va.h>
#endif
}

namespace velvane {

namespace {

constexpr std::size_t max_access_unit = 4194304;  // 4 MiB
constexpr std::size_t max_parameter_set = 65536;
constexpr int max_picture_side = 4096;
constexpr int max_pixels = 16777216;
constexpr int decoder_threads = 2;
constexpr int extra_hardware_frames = 8;

// Test seams.
std::atomic<int> simulated_hardware_open{-1};  // good sends of the next hardware open
std::atomic<decoder_testing::ScaleFunction> scale_function{nullptr};

bool profiling() { return std::getenv("VL_CAST_PROFILE") != nullptr; }

// The parameter sets live here and not in the FFmpeg context because they must outlast it: after a
// hardware failure the new context has seen none, and push puts these in front of the first
// keyframe. The context of a live handle is null only after a failed software reopen.
struct CastVideoDecoder {
    AVCodecContext* context = nullptr;
    int codec = 0;
    bool hardware = false;
    bool awaiting_keyframe = false;
    bool first_frame_logged = false;
    // H.264: SPS, PPS; H.265: VPS, SPS, PPS. Each with its start code.
    std::vector<std::uint8_t> parameter_sets[3];
    // Seam: good sends left before the simulated hardware failure; -1 off.
    int simulated_sends_left = -1;
};

// The handle of every delivered frame.
struct DecodedFrameRef {
    // Starts at 1 for the reference that push holds during the callback and drops right after it.
    std::atomic<int> count{1};
    AVFrame* frame = nullptr;
};

// FFmpeg calls this with the formats it can produce, ended by AV_PIX_FMT_NONE. A hardware format
// is taken only while a device is attached; otherwise the first listed format that frame_read_bgra
// is meant to convert wins. A list with only 4:2:2 formats gives NONE, which tells FFmpeg that
// nothing offered is acceptable.
AVPixelFormat choose_pixel_format(AVCodecContext* context, const AVPixelFormat* offered) {
    if (context->hw_device_ctx != nullptr) {
        for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
            if (*f == AV_PIX_FMT_D3D11 || *f == AV_PIX_FMT_VIDEOTOOLBOX) return *f;
        }
    }
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
        // YUVJ420P is how the H.264 decoder names a full-range 4:2:0
        // picture; it is YUV420P with the range flag set.
        if (*f == AV_PIX_FMT_NV12 || *f == AV_PIX_FMT_YUV420P || *f == AV_PIX_FMT_YUV420P10LE ||
            *f == AV_PIX_FMT_YUVJ420P) {
            return *f;
        }
    }
    return AV_PIX_FMT_NONE;
}

// Needs decoder.codec set and decoder.context null or already freed, since success overwrites the
// pointer. Failure leaves the context field alone and the hardware mode off. The keyframe wait and
// the stored parameter sets are not touched, so a fallback can set them up before reopening.
bool video_decoder_open(CastVideoDecoder& decoder, bool hardware_wish) {
    decoder.hardware = false;
    decoder.simulated_sends_left = -1;
    const AVCodec* codec =
        lazy_av::avcodec_find_decoder(decoder.codec == 1 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (codec == nullptr) return false;
    AVCodecContext* context = lazy_av::avcodec_alloc_context3(codec);
    if (context == nullptr) return false;
    context->max_pixels = max_pixels;
    context->thread_count = decoder_threads;
    // Slice threads: frame threads would hold each picture back by one
    // packet, and a cast sends the next unit only after the previous one.
    context->thread_type = FF_THREAD_SLICE;
    // Delivered frames may be kept by the receiver and then hold surfaces of the decoder's pool;
    // the extra ones let decoding go on meanwhile.
    context->extra_hw_frames = extra_hardware_frames;
    context->pkt_timebase = AVRational{1, 1000000};
    context->get_format = choose_pixel_format;
    if (hardware_wish && std::getenv("VL_DISABLE_D3D11VA") == nullptr) {
        AVBufferRef* device = nullptr;
        // A device that cannot be created is no error: the same context is then opened in
        // software.
        if (lazy_av::av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_D3D11VA, nullptr, nullptr,
                                            0) == 0) {
            // The context owns this reference from here on, and avcodec_free_context drops it.
            context->hw_device_ctx = device;
            decoder.hardware = true;
        }
        // Swapping in -1 makes the seam serve a single open. It is left armed when hardware is not
        // wished for or is disabled by the environment.
        const int good_sends = simulated_hardware_open.exchange(-1);
        if (good_sends >= 0) {
            decoder.hardware = true;
            decoder.simulated_sends_left = good_sends;
        }
    }
    if (lazy_av::avcodec_open2(context, codec, nullptr) != 0) {
        lazy_av::avcodec_free_context(&context);
        decoder.hardware = false;
        decoder.simulated_sends_left = -1;
        return false;
    }
    decoder.context = context;
    return true;
}

void frame_addref(void* handle) {
    // Relaxed order is enough: the caller already holds a reference, so the count cannot reach
    // zero meanwhile.
    static_cast<DecodedFrameRef*>(handle)->count.fetch_add(1, std::memory_order_relaxed);
}

void frame_release(void* handle) {
    auto* ref = static_cast<DecodedFrameRef*>(handle);
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder.
    // Acquire-release order makes the other threads' earlier use of the picture complete before it
    // is freed.
    if (ref->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        lazy_av::av_frame_free(&ref->frame);
        delete ref;
    }
}

#ifdef _WIN32
// Null for a software frame, which turns lock and unlock into no-ops and leaves the record without
// device and texture.
AVD3D11VADeviceContext* d3d11_device_of(const AVFrame* frame) {
    if (frame->format != AV_PIX_FMT_D3D11 || frame->hw_frames_ctx == nullptr) return nullptr;
    auto* frames = reinterpret_cast<AVHWFramesContext*>(frame->hw_frames_ctx->data);
    return static_cast<AVD3D11VADeviceContext*>(frames->device_ctx->hwctx);
}
#endif

void lock_frame_device([[maybe_unused]] void* handle) {
#ifdef _WIN32
    if (AVD3D11VADeviceContext* device =
            d3d11_device_of(static_cast<DecodedFrameRef*>(handle)->frame)) {
        device->lock(device->lock_ctx);
    }
#endif
}

void unlock_frame_device([[maybe_unused]] void* handle) {
#ifdef _WIN32
    if (AVD3D11VADeviceContext* device =
            d3d11_device_of(static_cast<DecodedFrameRef*>(handle)->frame)) {
        device->unlock(device->lock_ctx);
    }
#endif
}

// Per-thread conversion context and picture, reused while frame size and
// format stay. The scaler converts into the scratch picture, never into the
// caller's buffer: its vector loops may write past the end of a row or leave
// the last pixels of a row unwritten when the width or the row's address is
// not a multiple of their step, and the caller's buffer is only
// width x 4 x height bytes (the sender chooses the width).
struct ScalerCache {
    SwsContext* context = nullptr;
    AVFrame* scratch = nullptr;
    ~ScalerCache() {
        lazy_av::sws_freeContext(context);
        lazy_av::av_frame_free(&scratch);
    }
    // A BGRA picture of the size, with FFmpeg's alignment and padding.
    AVFrame* picture(int width, int height) {
        // A reused picture still holds the previous conversion, which is why its rows are copied
        // out only after a complete new one.
        if (scratch != nullptr && scratch->width == width && scratch->height == height) {
            return scratch;
        }
        lazy_av::av_frame_free(&scratch);
        scratch = lazy_av::av_frame_alloc();
        if (scratch == nullptr) return nullptr;
        scratch->format = AV_PIX_FMT_BGRA;
        scratch->width = width;
        scratch->height = height;
        // On failure av_frame_free also nulls scratch, so the caller gets null and the next call
        // allocates afresh.
        if (lazy_av::av_frame_get_buffer(scratch, 0) != 0) lazy_av::av_frame_free(&scratch);
        return scratch;
    }
};

// A hardware picture is first downloaded to memory, then the picture is converted into this
// thread's scratch picture and copied row by row to the destination. The result stays -1 until
// that copy is done, and no failure path writes to the destination.
int frame_read_bgra(void* handle, void* destination, std::uint32_t stride) {
    const AVFrame* frame = static_cast<DecodedFrameRef*>(handle)->frame;
    const int width = frame->width;
    const int height = frame->height;
    if (destination == nullptr || width < 1 || height < 1) return -1;
    if (!ffmpeg_library::swscale_available()) return -1;
    // The product is formed in 64 bits so it cannot wrap. A width of 1366 needs a stride of at
    // least 5464; a larger stride leaves the bytes between rows untouched. The upper bound is the
    // largest 32-bit signed value.
    if (stride < static_cast<std::uint64_t>(width) * 4 || stride > 0x7fffffffu) return -1;

    AVFrame* downloaded = nullptr;
    if (frame->hw_frames_ctx != nullptr) {
        downloaded = lazy_av::av_frame_alloc();
        if (downloaded == nullptr || lazy_av::av_hwframe_transfer_data(downloaded, frame, 0) != 0) {
            lazy_av::av_frame_free(&downloaded);
            return -1;
        }
        frame = downloaded;
    }
    auto format = static_cast<AVPixelFormat>(frame->format);
    const bool full_range = frame->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
    // The range is passed explicitly below; the J format only says the same.
    if (format == AV_PIX_FMT_YUVJ420P) format = AV_PIX_FMT_YUV420P;

    thread_local ScalerCache cache;
    // Returns the same context while size and format match, else frees it and makes another, so
    // the stored pointer must be replaced by the result even when that is null.
    cache.context =
        lazy_av::sws_getCachedContext(cache.context, width, height, format, width, height,
                                      AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* scratch = cache.context != nullptr ? cache.picture(width, height) : nullptr;
    int result = -1;
    if (scratch != nullptr) {
        // Pictures not marked BT.709, unmarked ones included, are converted with the BT.601
        // coefficients.
        const int* coefficients = lazy_av::sws_getCoefficients(
            frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
        // Set on each call because the cached context may still carry the colour settings of
        // another frame. The output is full range; brightness 0 and 1 << 16 for contrast and
        // saturation (1.0 in 16.16 fixed point) leave the picture unadjusted.
        if (lazy_av::sws_setColorspaceDetails(cache.context, coefficients, full_range ? 1 : 0,
                                              coefficients, 1, 0, 1 << 16, 1 << 16) >= 0) {
            decoder_testing::ScaleFunction scale = scale_function.load();
            if (scale == nullptr) {
                scale = [](SwsContext* context, const std::uint8_t* const source[],
                           const int source_stride[], int top, int rows,
                           std::uint8_t* const target[], const int target_stride[]) {
                    return lazy_av::sws_scale(context, source, source_stride, top, rows, target,
                                              target_stride);
                };
            }
            const int rows = scale(cache.context, frame->data, frame->linesize, 0, height,
                                   scratch->data, scratch->linesize);
            // A partly converted picture must not be shown as a whole one.
            if (rows == height) {
                const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
                auto* out = static_cast<std::uint8_t*>(destination);
                for (int row = 0; row < height; ++row) {
                    std::memcpy(out + static_cast<std::size_t>(row) * stride,
                                scratch->data[0] +
                                    static_cast<std::ptrdiff_t>(row) * scratch->linesize[0],
                                row_bytes);
                }
                result = 0;
            }
        }
    }
    lazy_av::av_frame_free(&downloaded);
    return result;
}

// Keeps the latest parameter set of each kind, start code included, so that the sets can be joined
// in front of a packet as they are. Reading data[unit.header] is within bounds because split_units
// yields only units with a header byte.
void capture_parameter_sets(CastVideoDecoder& decoder, const std::uint8_t* data, std::size_t size) {
    for (const annex_b::NalUnit& unit : annex_b::split_units(data, size)) {
        const int slot = annex_b::parameter_set_slot(
            decoder.codec, annex_b::unit_type(decoder.codec, data[unit.header]));
        if (slot < 0) continue;
        const std::size_t length = unit.end - unit.start;
        // An oversized set is ignored and the slot keeps its earlier content. This also bounds the
        // prefix that push may add.
        if (length > max_parameter_set) continue;
        decoder.parameter_sets[slot].assign(data + unit.start, data + unit.end);
    }
}

// A send or receive error: a hardware decoder reopens in software and waits
// for a keyframe, a software decoder reports the error.
int fall_back_or_fail(CastVideoDecoder& decoder) {
    // Software has nothing to fall back to. The error goes to the caller and the context stays
    // open.
    if (!decoder.hardware) return -1;
    // Freed before the reopen, which stores a new pointer in the same field. If the reopen fails
    // the field stays null, and each later push returns -1.
    lazy_av::avcodec_free_context(&decoder.context);
    decoder.hardware = false;
    decoder.first_frame_logged = false;
    // The new context has no reference pictures, so units that depend on earlier ones cannot be
    // decoded. The unit that failed is not sent again, even if it was a keyframe.
    decoder.awaiting_keyframe = true;
    const bool reopened = video_decoder_open(decoder, false);
    if (profiling()) {
        std::fputs("[cast-decoder] hardware failure, software fallback awaiting keyframe\n",
                   stderr);
        std::fflush(stderr);
    }
    return reopened ? 1 : -1;
}

// Counts down only on successful sends. With 2 good sends the counter goes 2, 1, 0, and the third
// call returns the error without reaching FFmpeg. Resetting to -1 makes it fail once.
int send_packet(CastVideoDecoder& decoder, const AVPacket* packet) {
    if (decoder.simulated_sends_left == 0) {
        decoder.simulated_sends_left = -1;
        return AVERROR_EXTERNAL;
    }
    const int sent = lazy_av::avcodec_send_packet(decoder.context, packet);
    if (sent == 0 && decoder.simulated_sends_left > 0) --decoder.simulated_sends_left;
    return sent;
}

// Fills the record of a decoded frame; the record takes over `frame`.
void fill_record(RtcVideoFrame& record, DecodedFrameRef* ref, std::int64_t timestamp) {
    const AVFrame* frame = ref->frame;
    // Cleared first so that device and texture stay null for software pictures.
    record = RtcVideoFrame{};
    record.handle = ref;
    record.width = frame->width;
    record.height = frame->height;
    // The picture's own time comes first, since a picture that comes out now may belong to an
    // earlier packet than the one just pushed.
    record.timestamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : timestamp;
    record.bt709 = frame->colorspace == AVCOL_SPC_BT709 ? 1 : 0;
    record.full_range =
        (frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P) ? 1 : 0;
#ifdef _WIN32
    if (AVD3D11VADeviceContext* device = d3d11_device_of(frame)) {
        // Borrowed pointers: no reference is added to the device or texture, so they are good only
        // while the frame's count is held. FFmpeg stores the texture in data[0] and its array
        // index, as a pointer-sized integer, in data[1].
        record.device = device->device;
        record.texture = frame->data[0];
        record.array_index =
            static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(frame->data[1]));
    }
#endif
    record.addref = frame_addref;
    record.release = frame_release;
    record.lock = lock_frame_device;
    record.unlock = unlock_frame_device;
    record.read_bgra = frame_read_bgra;
}

// A handle returned by vl_hevc_create has an open context until it is destroyed, so decode does
// not check for null there.
struct HevcDecoder {
    AVCodecContext* context = nullptr;
};

// The pixel limit given to FFmpeg does not bound a side: 8192x2048 has exactly as many pixels as
// 4096x4096. Decoded pictures are therefore checked by side as well.
bool valid_side(int side) { return side >= 1 && side <= max_picture_side; }

}  // namespace

void* vl_video_decoder_create(int codec) {
    route_ffmpeg_log();
    if (codec != 1 && codec != 2) return nullptr;
    if (!ffmpeg_library::available()) return nullptr;
    auto* decoder = new (std::nothrow) CastVideoDecoder();
    if (decoder == nullptr) return nullptr;
    decoder->codec = codec;
    // The first call already ends in software when no device can be made. The second helps when
    // opening with the hardware wish fails altogether.
    if (!video_decoder_open(*decoder, true) && !video_decoder_open(*decoder, false)) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

void vl_video_decoder_destroy(void* handle) {
    auto* decoder = static_cast<CastVideoDecoder*>(handle);
    if (decoder == nullptr) return;
    lazy_av::avcodec_free_context(&decoder->context);
    delete decoder;
}

// Stores the unit's parameter sets, drops the unit if a keyframe is awaited and it has none, sends
// a copy to FFmpeg, then delivers pictures until FFmpeg asks for more input. Send and receive
// errors both end in fall_back_or_fail.
int vl_video_decoder_push(void* handle, const std::uint8_t* data, std::size_t size,
                          std::int64_t timestamp, vl_frame_callback callback, void* context) {
    auto* decoder = static_cast<CastVideoDecoder*>(handle);
    if (decoder == nullptr || data == nullptr || callback == nullptr || size < 1 ||
        size > max_access_unit) {
        return -1;
    }
    // A failed software reopen leaves no context: nothing can be decoded.
    if (decoder->context == nullptr) return -1;

    // Done before the keyframe check so that sets arriving in a dropped unit are still there when
    // the keyframe comes.
    capture_parameter_sets(*decoder, data, size);

    std::size_t prefix_size = 0;
    if (decoder->awaiting_keyframe) {
        // Four bytes hold at most a start code and one header byte, so there is no picture data to
        // decode.
        if (size <= 4) return 1;
        if (!annex_b::contains_keyframe(decoder->codec, data, size)) return 1;
        for (const auto& set : decoder->parameter_sets) prefix_size += set.size();
        decoder->awaiting_keyframe = false;
    }

    // The copy gives FFmpeg the zeroed padding that its bit readers need behind the data, which
    // the caller's buffer need not have. The largest total, 4194304 + 3 x 65536 = 4390912 bytes,
    // fits an int.
    AVPacket* packet = lazy_av::av_packet_alloc();
    if (packet == nullptr ||
        lazy_av::av_new_packet(packet, static_cast<int>(prefix_size + size)) != 0) {
        lazy_av::av_packet_free(&packet);
        return -1;
    }
    std::uint8_t* out = packet->data;
    if (prefix_size > 0) {
        // Slot order puts each set after the one it refers to: VPS, SPS, PPS. With an H.264 SPS of
        // 20 bytes and a PPS of 8, the third slot is empty and the unit itself starts at offset
        // 28.
        for (const auto& set : decoder->parameter_sets) {
            if (set.empty()) continue;
            std::memcpy(out, set.data(), set.size());
            out += set.size();
        }
    }
    std::memcpy(out, data, size);
    packet->pts = timestamp;
    const int sent = send_packet(*decoder, packet);
    // FFmpeg keeps its own reference to the data it still needs.
    lazy_av::av_packet_free(&packet);
    if (sent < 0) return fall_back_or_fail(*decoder);

    for (;;) {
        // A new frame each round, because the previous one now belongs to its DecodedFrameRef and
        // may still be in use.
        AVFrame* frame = lazy_av::av_frame_alloc();
        if (frame == nullptr) return -1;
        const int received = lazy_av::avcodec_receive_frame(decoder->context, frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            lazy_av::av_frame_free(&frame);
            return 0;
        }
        if (received < 0) {
            lazy_av::av_frame_free(&frame);
            return fall_back_or_fail(*decoder);
        }
        if (!valid_side(frame->width) || !valid_side(frame->height)) {
            lazy_av::av_frame_free(&frame);
            return -1;
        }
        auto* ref = new (std::nothrow) DecodedFrameRef();
        if (ref == nullptr) {
            lazy_av::av_frame_free(&frame);
            return -1;
        }
        // From here frame_release frees the picture, so later paths must not free it directly.
        ref->frame = frame;
        RtcVideoFrame record;
        fill_record(record, ref, timestamp);
        // The fallback clears this flag, so a second line reports the format in use after it.
        if (!decoder->first_frame_logged) {
            decoder->first_frame_logged = true;
            if (profiling()) {
                const char* format =
                    lazy_av::av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
                std::fprintf(
                    stderr, "[cast-decoder] %s backend=%s size=%ux%u\n",
                    decoder->codec == 1 ? "h264" : "hevc", format != nullptr ? format : "unknown",
                    static_cast<unsigned>(frame->width), static_cast<unsigned>(frame->height));
                std::fflush(stderr);
            }
        }
        // The record is a local variable: a receiver that keeps the picture must copy what it
        // needs and call addref before returning. The count then goes 1, 2 and back to 1 at the
        // release below; without addref the picture is freed there.
        const int stop = callback(context, &record);
        frame_release(ref);
        if (stop != 0) return -1;
    }
}

void* vl_hevc_create() {
    route_ffmpeg_log();
    if (!ffmpeg_library::available()) return nullptr;
    const AVCodec* codec = lazy_av::avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) return nullptr;
    auto* decoder = new (std::nothrow) HevcDecoder();
    if (decoder == nullptr) return nullptr;
    decoder->context = lazy_av::avcodec_alloc_context3(codec);
    if (decoder->context == nullptr) {
        delete decoder;
        return nullptr;
    }
    decoder->context->thread_count = decoder_threads;
    decoder->context->thread_type = FF_THREAD_SLICE;
    decoder->context->max_pixels = max_pixels;
    decoder->context->pkt_timebase = AVRational{1, 90000};
    if (lazy_av::avcodec_open2(decoder->context, codec, nullptr) != 0) {
        lazy_av::avcodec_free_context(&decoder->context);
        delete decoder;
        return nullptr;
    }
    return decoder;
}

// Sends and drains like vl_video_decoder_push, but lends the planes instead of handing over a
// counted frame: they must be used or copied within the callback. An error may come after some
// pictures were already delivered.
int vl_hevc_decode(void* handle, const std::uint8_t* data, std::size_t size, std::int64_t timestamp,
                   vl_planes_callback callback, void* context) {
    auto* decoder = static_cast<HevcDecoder*>(handle);
    if (decoder == nullptr || data == nullptr || callback == nullptr || size < 1 ||
        size > max_access_unit) {
        return -1;
    }
    AVPacket* packet = lazy_av::av_packet_alloc();
    if (packet == nullptr || lazy_av::av_new_packet(packet, static_cast<int>(size)) != 0) {
        lazy_av::av_packet_free(&packet);
        return -1;
    }
    std::memcpy(packet->data, data, size);
    packet->pts = timestamp;
    const int sent = lazy_av::avcodec_send_packet(decoder->context, packet);
    lazy_av::av_packet_free(&packet);
    if (sent < 0) return -1;
    AVFrame* frame = lazy_av::av_frame_alloc();
    if (frame == nullptr) return -1;
    int result = 0;
    for (;;) {
        const int received = lazy_av::avcodec_receive_frame(decoder->context, frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
        // A 10-bit stream decodes without error but ends here, as the callback takes 8-bit planes.
        if (received < 0 || frame->format != AV_PIX_FMT_YUV420P || !valid_side(frame->width) ||
            !valid_side(frame->height)) {
            result = -1;
            break;
        }
        callback(context, frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                 frame->data[2], frame->linesize[2], frame->width, frame->height,
                 frame->pts != AV_NOPTS_VALUE ? frame->pts : timestamp);
        // Gives the buffers back so that the same frame object can take the next picture.
        lazy_av::av_frame_unref(frame);
    }
    lazy_av::av_frame_free(&frame);
    return result;
}

void vl_hevc_destroy(void* handle) {
    auto* decoder = static_cast<HevcDecoder*>(handle);
    if (decoder == nullptr) return;
    lazy_av::avcodec_free_context(&decoder->context);
    delete decoder;
}

namespace decoder_testing {

void simulate_next_hardware_open(int good_sends) {
    // Negative counts become 0, which fails the first send, because -1 in this variable means that
    // nothing is armed.
    simulated_hardware_open.store(good_sends < 0 ? 0 : good_sends);
}

// The handle must be a live one from vl_video_decoder_create; it is used without a null check.
bool is_hardware(void* handle) { return static_cast<CastVideoDecoder*>(handle)->hardware; }

bool awaiting_keyframe(void* handle) {
    return static_cast<CastVideoDecoder*>(handle)->awaiting_keyframe;
}

// A conversion already running keeps the function it loaded; the next read_bgra uses the new one.
ScaleFunction replace_scale_function(ScaleFunction scale) { return scale_function.exchange(scale); }

}  // namespace decoder_testing

}  // namespace velvane
