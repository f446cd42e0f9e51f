// The encoder stage of the sending side. Each encoder is used by one thread
// at a time; nothing here is shared between encoders except the codec
// table holder (immutable).

#include "bridge/encoder_wrappers.hpp"

#include "media/ffmpeg_library.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace velvane::bridge {

namespace {

// The variable only has to exist; its value is not looked at.
bool profiling() { return std::getenv("VL_CAST_PROFILE") != nullptr; }

// A null list means no request; one kKey at any position is enough.
bool key_requested(const std::vector<VideoFrameType>* types) {
    if (types == nullptr) return false;
    return std::find(types->begin(), types->end(), VideoFrameType::kKey) != types->end();
}

// The cast drops the fraction after clamping: 29.97 gives 29, 0.5 gives 1 and 120 gives 60.
// Callers must rule out NaN first, since clamp would let it through to the cast.
int clamp_fps(double fps) { return static_cast<int>(std::clamp(fps, 1.0, 60.0)); }

// Turns kilobits into bits with a floor of 1000: 2500 gives 2500000, while 0 and -5 both give
// 1000.
int start_bits(int kbps) { return std::max(kbps, 0) * 1000 < 1000 ? 1000 : kbps * 1000; }

// ---- built-in software H.264 encoder ----

class SoftwareH264Encoder final : public VideoEncoder {
    static constexpr int kOneThreadPixels = 1280 * 720;
    static constexpr int kSliceThreads = 4;

public:
    ~SoftwareH264Encoder() override { close(); }

    // Closing comes before the checks, so a refused configuration leaves no context and Encode
    // answers kEncoderUninitialized. The registered callback is kept across a new InitEncode.
    int InitEncode(const VideoCodecSettings& codec, const EncoderSettings&) override {
        close();
        if (codec.type != VideoCodecType::kH264 || codec.width < 2 || codec.height < 2) {
            return kEncoderBadParameter;
        }
        // 4:2:0 needs even sides: as in Encode, an odd last row or column
        // is left out.
        fps_ = std::clamp(codec.max_framerate, 1, 60);
        bps_ = start_bits(codec.start_bitrate_kbps);
        paused_ = false;
        force_keyframe_ = true;
        // Clearing the lowest bit rounds down to even: 1281x721 opens as 1280x720.
        return open(codec.width & ~1, codec.height & ~1) ? kEncoderOk : kEncoderError;
    }

    int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
        callback_ = callback;
        return kEncoderOk;
    }

    int Release() override {
        close();
        return kEncoderOk;
    }

    // Converts the frame to I420, copies it into the reused AVFrame, sends it and drains the
    // packets that are ready, so the callback runs inside this call. While paused, frames are
    // dropped and reported as success.
    int Encode(const SendVideoFrame& frame, const std::vector<VideoFrameType>* types) override {
        if (context_ == nullptr || callback_ == nullptr) return kEncoderUninitialized;
        if (paused_) return kEncoderOk;
        const auto picture = frame.buffer ? frame.buffer->to_i420() : nullptr;
        if (!picture) return kEncoderError;
        // 4:2:0 needs even sides: an odd last row or column is left out.
        const int w = picture->width & ~1;
        const int h = picture->height & ~1;
        if (w < 2 || h < 2) return kEncoderError;
        // The picture size is fixed once the codec is open, so a new size needs a new context.
        // open reads fps_ and bps_, which carries a rate set by SetRates over to it.
        if (w != context_->width || h != context_->height) {
            close();
            if (!open(w, h)) return kEncoderError;
            force_keyframe_ = true;
        }
        // The encoder may still hold a reference to the buffer of the previous picture. This call
        // then swaps in a fresh buffer, so the copies below can't alter a picture that is still in
        // use.
        if (lazy_av::av_frame_make_writable(frame_) < 0) return kEncoderError;
        const int cw = picture->chroma_width();
        // Copied row by row because the two strides differ: linesize may be padded, and the source
        // steps by its own width, which is one more than w when that width is odd.
        for (int row = 0; row < h; ++row) {
            std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[0],
                        picture->y() + static_cast<std::ptrdiff_t>(row) * picture->width,
                        static_cast<std::size_t>(w));
        }
        // Source rows step by the picture's chroma width while w / 2 bytes are copied, so a column
        // left out at the right edge does not shift the rows below it.
        for (int row = 0; row < h / 2; ++row) {
            std::memcpy(frame_->data[1] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[1],
                        picture->u() + static_cast<std::ptrdiff_t>(row) * cw,
                        static_cast<std::size_t>(w / 2));
            std::memcpy(frame_->data[2] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[2],
                        picture->v() + static_cast<std::ptrdiff_t>(row) * cw,
                        static_cast<std::size_t>(w / 2));
        }
        const bool key = force_keyframe_ || key_requested(types);
        force_keyframe_ = false;
        frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        // The pushed timestamps, so rate control sees the real spacing of
        // the pictures; RTP timestamps wrap, so they come back from the
        // queue (output order = input order).
        frame_->pts = std::max<std::int64_t>(frame.timestamp_us, next_pts_);
        // Keeps pts strictly rising even when timestamps repeat or step back: after a picture at
        // 5000, another one stamped 5000 is sent as 5001.
        next_pts_ = frame_->pts + 1;
        pending_.push_back(frame.rtp_timestamp);
        width_ = picture->width;
        height_ = picture->height;
        if (lazy_av::avcodec_send_frame(context_, frame_) < 0) {
            // No packet will come for a refused picture. Leaving its timestamp queued would pair
            // every later packet with the wrong one.
            pending_.pop_back();
            return kEncoderError;
        }
        return drain();
    }

    // A bitrate of zero means pause. The first non-zero rate after that resumes with a keyframe.
    // The frame rate in the parameters is not used here.
    void SetRates(const RateControlParameters& parameters) override {
        if (parameters.bitrate_sum == 0) {
            paused_ = true;
            return;
        }
        if (paused_) {
            paused_ = false;
            force_keyframe_ = true;
        }
        // The cap of 40000000 is applied while the value is still unsigned, so a huge request
        // can't turn negative in the cast to int.
        bps_ = static_cast<int>(std::min<std::uint32_t>(parameters.bitrate_sum, 40000000u));
        if (context_ != nullptr) {
            // libavcodec's libx264 applies a changed rate before the next
            // frame.
            context_->bit_rate = bps_;
            context_->rc_max_rate = bps_;
            context_->rc_buffer_size = bps_;
        }
    }

    EncoderInfo GetEncoderInfo() const override {
        EncoderInfo info;
        info.implementation_name = "libx264 H264 software";
        info.requested_resolution_alignment = 2;
        return info;
    }

private:
    // Callers close first, because the three pointers are overwritten here. Each failure after
    // that closes again, so a false result leaves all of them null.
    bool open(int w, int h) {
        const AVCodec* codec = lazy_av::avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) return false;
        context_ = lazy_av::avcodec_alloc_context3(codec);
        packet_ = lazy_av::av_packet_alloc();
        frame_ = lazy_av::av_frame_alloc();
        if (context_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
            close();
            return false;
        }
        context_->width = w;
        context_->height = h;
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        // Microsecond units, matching timestamp_us, which Encode uses as pts.
        context_->time_base = AVRational{1, 1000000};
        context_->framerate = AVRational{fps_, 1};
        // At most two seconds between keyframes: 60 pictures at 30 fps.
        context_->gop_size = 2 * fps_;
        // B-frames would make packets leave in another order than the pictures came in, and the
        // timestamp queue relies on equal order.
        context_->max_b_frames = 0;
        // Peak rate equals target rate and the buffer holds one second of it: at 4000000 bits per
        // second, 4000000 bits. SetRates changes the same three fields together.
        context_->bit_rate = bps_;
        context_->rc_max_rate = bps_;
        context_->rc_buffer_size = bps_;
        context_->profile = FF_PROFILE_H264_BASELINE;
        // One thread falls behind now and then above 1280x720 (1080p30 on
        // a busy machine): larger pictures are cut into slices encoded side
        // by side. Slice threads, never frame threads, which would hold
        // each picture back by a frame per thread.
        context_->thread_count = w * h > kOneThreadPixels ? kSliceThreads : 1;
        context_->thread_type = FF_THREAD_SLICE;
        lazy_av::av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
        lazy_av::av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        lazy_av::av_opt_set(context_->priv_data, "forced-idr", "1", 0);
        // Repeats the parameter sets with each keyframe, so a receiver that joins late or lost the
        // first packets can still decode.
        lazy_av::av_opt_set(context_->priv_data, "x264-params", "repeat-headers=1", 0);
        if (lazy_av::avcodec_open2(context_, codec, nullptr) < 0) {
            close();
            return false;
        }
        // av_frame_get_buffer works out the plane sizes from format, width and height, so these
        // must be set before it.
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = w;
        frame_->height = h;
        if (lazy_av::av_frame_get_buffer(frame_, 32) < 0) {
            close();
            return false;
        }
        return true;
    }

    // FFmpeg's free functions accept null and reset the pointer they are given, so closing twice,
    // or after a partly failed open, does no harm. The queue is emptied because the packets it
    // waits for are gone with the context.
    void close() {
        lazy_av::avcodec_free_context(&context_);
        lazy_av::av_packet_free(&packet_);
        lazy_av::av_frame_free(&frame_);
        pending_.clear();
    }

    int drain() {
        for (;;) {
            const int rc = lazy_av::avcodec_receive_packet(context_, packet_);
            // EAGAIN is the normal end: the encoder has nothing more to give until the next
            // picture is sent.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return kEncoderOk;
            if (rc < 0) return kEncoderError;
            EncodedImage image;
            image.data.assign(packet_->data, packet_->data + packet_->size);
            image.rtp_timestamp = pending_.empty() ? 0 : pending_.front();
            if (!pending_.empty()) pending_.pop_front();
            image.width = width_;
            image.height = height_;
            const bool key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
            image.type = key ? VideoFrameType::kKey : VideoFrameType::kDelta;
            image.codec = VideoCodecType::kH264;
            image.idr = key;
            // The bytes were copied into the image, so the packet can be released before the
            // callback runs, and no exit below has to do it.
            lazy_av::av_packet_unref(packet_);
            // A consumer failure stops the loop and becomes the result of Encode.
            if (callback_->OnEncodedImage(image) != 0) return kEncoderError;
        }
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    EncodedImageCallback* callback_ = nullptr;
    // RTP timestamps of pictures sent whose packets have not come back yet, oldest first.
    std::deque<std::uint32_t> pending_;
    // Lowest pts the next picture may take. It is not reset when the context is reopened.
    std::int64_t next_pts_ = 0;
    int fps_ = 30;
    int bps_ = 4000000;
    int width_ = 0;
    int height_ = 0;
    bool paused_ = false;
    // The next picture must be a keyframe: set at InitEncode, after a change of size and at the
    // end of a pause.
    bool force_keyframe_ = true;
};

// The texture path needs all four entries. A plug-in table can have gaps, so its table has to be
// tested before use.
bool gpu_entries(const CodecTable& t) {
    return t.vl_video_gpu_create && t.vl_video_gpu_destroy && t.vl_video_gpu_rates &&
           t.vl_video_gpu_encode;
}

bool h264_hw_entries(const CodecTable& t) {
    return t.vl_h264_hw_create && t.vl_h264_hw_rates && t.vl_h264_hw_encode &&
           t.vl_h264_hw_destroy;
}

// vl_hevc_encoder_hardware is not required here; the places that call it test it for null
// themselves.
bool hevc_entries(const CodecTable& t) {
    return t.vl_hevc_encoder_available && t.vl_hevc_encoder_create && t.vl_hevc_encoder_rates &&
           t.vl_hevc_encode && t.vl_hevc_encoder_destroy;
}

}  // namespace

// Null when FFmpeg can't be used or has no libx264. Testing here lets the factory refuse the
// format early instead of failing at InitEncode.
std::unique_ptr<VideoEncoder> make_software_h264_encoder() {
    if (!ffmpeg_library::available()) return nullptr;
    if (lazy_av::avcodec_find_encoder_by_name("libx264") == nullptr) return nullptr;
    return std::make_unique<SoftwareH264Encoder>();
}

// ---- texture path ----

void gpu_encode_destroy(GpuEncodeState& state) {
    // Only the encoder is dropped. The failed flag, device and size stay, so each caller decides
    // whether the same setup may be tried again.
    if (state.encoder != nullptr && state.codecs && state.codecs->table.vl_video_gpu_destroy) {
        state.codecs->table.vl_video_gpu_destroy(state.encoder);
    }
    state.encoder = nullptr;
}

// Returns 0 when the texture was encoded, and -1 when the caller has to take the I420 path. The
// encoder is created on first use and kept while device and size stay the same. A failure is
// remembered for that device and size, so later frames don't repeat a costly attempt that just
// failed.
int gpu_encode_frame(GpuEncodeState& state, int codec, const SendVideoFrame& frame, int fps,
                     int bits_per_second, bool keyframe, vl_encoded_callback callback,
                     void* context) {
    // A frame without a texture ends the run: the encoder is freed and the remembered failure
    // wiped, so the next texture frame starts with a new attempt.
    if (!frame.buffer || !frame.buffer->native()) {
        gpu_encode_destroy(state);
        state.failed = false;
        state.device = nullptr;
        state.width = 0;
        state.height = 0;
        return -1;
    }
    if (!state.codecs || !gpu_entries(state.codecs->table)) return -1;
    const CodecTable& t = state.codecs->table;
    const RtcVideoFrame* record = frame.buffer->host_record();
    if (record == nullptr) return -1;
    // A failure counts only for the setup it happened on. If 1920x1080 failed, a frame of 1280x720
    // on the same device clears the flag and gets its own try.
    if (record->device != state.device || frame.buffer->width() != state.width ||
        frame.buffer->height() != state.height) {
        gpu_encode_destroy(state);
        state.failed = false;
        state.device = record->device;
        state.width = frame.buffer->width();
        state.height = frame.buffer->height();
    }
    if (state.failed) return -1;
    if (state.encoder == nullptr) {
        state.encoder = t.vl_video_gpu_create(codec, state.device, state.width, state.height, fps,
                                              bits_per_second);
        if (state.encoder == nullptr) {
            state.failed = true;
            return -1;
        }
        // A new encoder has no earlier picture to refer to, so its first one must be a keyframe
        // whatever the caller asked for.
        keyframe = true;
    }
    // Rates go in before each picture, which is why the wrappers' SetRates only has to store them
    // for this path.
    t.vl_video_gpu_rates(state.encoder, fps, bits_per_second);
    if (t.vl_video_gpu_encode(state.encoder, record, frame.rtp_timestamp, keyframe ? 1 : 0,
                              callback, context) == 0) {
        return 0;
    }
    // Marked as failed after the encoder is freed, so the next frame with this setup returns at
    // the failed test and does not create another.
    gpu_encode_destroy(state);
    state.failed = true;
    return -1;
}

// ---- HEVC wrapper ----

HevcEncoderWrapper::HevcEncoderWrapper(CodecHolder codecs) : codecs_(std::move(codecs)) {
    // Copied from the member, because the parameter has already been moved from.
    gpu_.codecs = codecs_;
}

// The body runs before the members are destroyed, so codecs_ still keeps the entries loaded while
// both encoders are freed through them.
HevcEncoderWrapper::~HevcEncoderWrapper() {
    gpu_encode_destroy(gpu_);
    destroy_host();
}

void HevcEncoderWrapper::destroy_host() {
    if (encoder_ != nullptr) codecs_->table.vl_hevc_encoder_destroy(encoder_);
    encoder_ = nullptr;
}

// Uses the current size and rates. Callers free the old handle first, as encoder_ is overwritten.
bool HevcEncoderWrapper::create_host() {
    encoder_ = codecs_->table.vl_hevc_encoder_create(width_, height_, fps_, bps_);
    return encoder_ != nullptr;
}

// Both encoders are freed before the checks, so a refused configuration leaves the wrapper
// uninitialised. A frame rate outside 1 to 60 is refused here, where the software H.264 encoder
// clamps it.
int HevcEncoderWrapper::InitEncode(const VideoCodecSettings& codec, const EncoderSettings&) {
    gpu_encode_destroy(gpu_);
    destroy_host();
    paused_ = false;
    force_keyframe_ = true;
    if (codec.type != VideoCodecType::kH265 || codec.simulcast_streams >= 2 ||
        codec.max_framerate < 1 || codec.max_framerate > 60) {
        return kEncoderBadParameter;
    }
    fps_ = codec.max_framerate;
    bps_ = start_bits(codec.start_bitrate_kbps);
    width_ = codec.width;
    height_ = codec.height;
    const bool created = create_host();
    // What the host encoder was last given. SetRates measures changes against these values, not
    // against fps_ and bps_.
    applied_fps_ = fps_;
    applied_bps_ = bps_;
    return created ? kEncoderOk : kEncoderError;
}

int HevcEncoderWrapper::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
    callback_ = callback;
    return kEncoderOk;
}

int HevcEncoderWrapper::Release() {
    gpu_encode_destroy(gpu_);
    destroy_host();
    paused_ = false;
    force_keyframe_ = true;
    return kEncoderOk;
}

int HevcEncoderWrapper::Encode(const SendVideoFrame& frame,
                               const std::vector<VideoFrameType>* types) {
    // The host encoder must exist even when the frames carry textures, since it is the fallback
    // for any frame the texture path turns down.
    if (encoder_ == nullptr || callback_ == nullptr) return kEncoderUninitialized;
    if (paused_) return kEncoderOk;
    if (!frame.buffer) return kEncoderError;
    // Stored before encoding because on_encoded reads them to label the output.
    frame_width_ = frame.buffer->width();
    frame_height_ = frame.buffer->height();
    error_ = false;
    const bool keyframe = force_keyframe_ || key_requested(types);
    const bool had_gpu = gpu_.encoder != nullptr;
    // Codec number 2 is H.265 in the codec table. The fallback below starts when this returns
    // non-zero.
    if (gpu_encode_frame(gpu_, 2, frame, fps_, bps_, keyframe, on_encoded, this) == 0) {
        force_keyframe_ = false;
        // A consumer failure is reported but not retried: the picture was encoded, and sending it
        // down the I420 path would deliver it twice.
        return error_ ? kEncoderError : kEncoderOk;
    }
    // The stream moves from the texture encoder to the host encoder, which has not seen the
    // pictures sent so far, so it has to begin with a keyframe.
    if (had_gpu) force_keyframe_ = true;
    const auto picture = frame.buffer->to_i420();
    if (!picture) return kEncoderError;
    // The host encoder is bound to one size. The new one takes over the current fps_ and bps_ and
    // owes a keyframe.
    if (picture->width != width_ || picture->height != height_) {
        destroy_host();
        width_ = picture->width;
        height_ = picture->height;
        force_keyframe_ = true;
        if (!create_host()) return kEncoderError;
    }
    // Worked out again, because the steps since the first test may have set force_keyframe_.
    const bool key = force_keyframe_ || key_requested(types);
    // Cleared a second time: a texture attempt that failed may already have set it through the
    // callback.
    error_ = false;
    const auto started = std::chrono::steady_clock::now();
    const int cw = picture->chroma_width();
    const int rc = codecs_->table.vl_hevc_encode(encoder_, picture->y(), picture->width,
                                                 picture->u(), cw, picture->v(), cw,
                                                 frame.rtp_timestamp, key ? 1 : 0, on_encoded, this);
    if (profiling()) {
        encode_us_ += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                                started)
                          .count();
        // Prints one average per 120 pictures and starts over, about every four seconds at 30 fps.
        if (++encode_count_ == 120) {
            std::fprintf(stderr,
                         "[cast-profile] hevc.encode count=%u avg_us=%.1f target_bps=%u "
                         "target_fps=%u size=%dx%d\n",
                         120u, encode_us_ / 120.0, static_cast<unsigned>(bps_),
                         static_cast<unsigned>(fps_), width_, height_);
            encode_count_ = 0;
            encode_us_ = 0;
        }
    }
    // The flag is cleared only after success, so a keyframe owed through force_keyframe_ is asked
    // for again with the next frame.
    if (rc != 0 || error_) return kEncoderError;
    force_keyframe_ = false;
    return kEncoderOk;
}

void HevcEncoderWrapper::SetRates(const RateControlParameters& parameters) {
    if (encoder_ == nullptr) return;
    // A frame rate that is infinite, NaN or below 1 is ignored and the previous one stays in
    // force.
    const bool fps_usable = std::isfinite(parameters.framerate_fps) && parameters.framerate_fps >= 1;
    // Returns before bps_ is touched, so the last real bitrate survives the pause.
    if (parameters.bitrate_sum == 0) {
        paused_ = true;
        return;
    }
    if (paused_) {
        paused_ = false;
        force_keyframe_ = true;
    }
    const int bps = static_cast<int>(std::min<std::uint32_t>(parameters.bitrate_sum, 40000000u));
    if (profiling() && bps != bps_) {
        std::fprintf(stderr, "[cast-profile] hevc.rates bps=%u fps=%.2f\n",
                     static_cast<unsigned>(bps),
                     fps_usable ? parameters.framerate_fps : static_cast<double>(fps_));
    }
    bps_ = bps;
    if (fps_usable) fps_ = clamp_fps(parameters.framerate_fps);
    if (codecs_->table.vl_hevc_encoder_hardware != nullptr &&
        codecs_->table.vl_hevc_encoder_hardware(encoder_) != 0) {
        const int tenth = applied_bps_ / 10;
        // The threshold is a tenth of the applied bitrate, at least 1000. With 4000000 applied it
        // is 400000: a request for 4300000 is held back, one for 4500000 goes through.
        const int threshold = tenth > 1000 ? tenth : 1000;
        // Both changes must be small to skip the call. Comparing with the applied values lets
        // small steps add up: from 4000000, 4300000 is skipped, but a following 4600000 is 600000
        // away and is passed on.
        if (std::abs(bps_ - applied_bps_) < threshold && std::abs(fps_ - applied_fps_) < 5) return;
    }
    // A negative result means the running encoder can't take the rates, so a new one is created
    // with them. It starts a new sequence and therefore needs a keyframe.
    if (codecs_->table.vl_hevc_encoder_rates(encoder_, fps_, bps_) < 0) {
        destroy_host();
        force_keyframe_ = true;
        create_host();
    }
    applied_fps_ = fps_;
    applied_bps_ = bps_;
}

// Asks the live host encoder. Before one exists, the answer is the software name without
// acceleration.
EncoderInfo HevcEncoderWrapper::GetEncoderInfo() const {
    EncoderInfo info;
    const bool hardware = encoder_ != nullptr && codecs_->table.vl_hevc_encoder_hardware != nullptr &&
                          codecs_->table.vl_hevc_encoder_hardware(encoder_) != 0;
    info.implementation_name = hardware ? "Intel QSV HEVC Main" : "x265 HEVC Main";
    info.is_hardware_accelerated = hardware;
    info.supports_native_handle = true;
    info.requested_resolution_alignment = 2;
    return info;
}

// Receives each access unit during an encode call and passes on a copy. A consumer failure is kept
// in error_ while the host still gets 0, so the host's own result speaks only of encoding.
int HevcEncoderWrapper::on_encoded(void* context, const std::uint8_t* data, std::size_t size,
                                   int keyframe, std::int64_t timestamp) {
    auto* self = static_cast<HevcEncoderWrapper*>(context);
    EncodedImage image;
    image.data.assign(data, data + size);
    // The 32-bit RTP timestamp travelled through the host as 64 bits, so narrowing gives back the
    // same value.
    image.rtp_timestamp = static_cast<std::uint32_t>(timestamp);
    image.width = self->frame_width_;
    image.height = self->frame_height_;
    image.type = keyframe != 0 ? VideoFrameType::kKey : VideoFrameType::kDelta;
    image.codec = VideoCodecType::kH265;
    if (self->callback_ == nullptr || self->callback_->OnEncodedImage(image) != 0) {
        self->error_ = true;
    }
    return 0;
}

// ---- hardware H.264 wrapper ----

HwH264EncoderWrapper::HwH264EncoderWrapper(CodecHolder codecs,
                                           std::unique_ptr<VideoEncoder> software)
    : codecs_(std::move(codecs)), software_(std::move(software)) {
    // Both encoder paths share one holder, and the parameter is already empty at this point.
    gpu_.codecs = codecs_;
}

HwH264EncoderWrapper::~HwH264EncoderWrapper() {
    gpu_encode_destroy(gpu_);
    destroy_host();
}

void HwH264EncoderWrapper::destroy_host() {
    if (encoder_ != nullptr) codecs_->table.vl_h264_hw_destroy(encoder_);
    encoder_ = nullptr;
}

// Tries the hardware encoder and otherwise starts the software one; two or more simulcast streams
// go straight to software. From here on a null encoder_ means software mode, and Encode, SetRates
// and GetEncoderInfo all choose by it.
int HwH264EncoderWrapper::InitEncode(const VideoCodecSettings& codec,
                                     const EncoderSettings& settings) {
    gpu_encode_destroy(gpu_);
    destroy_host();
    initialized_ = false;
    paused_ = false;
    force_keyframe_ = true;
    // The software encoder may still be running from an earlier fallback.
    if (software_) software_->Release();
    if (codec.type != VideoCodecType::kH264) return kEncoderBadParameter;
    // Kept for later, because a fallback in mid-stream initialises the software encoder from these
    // settings.
    codec_settings_ = codec;
    encoder_settings_ = settings;
    initialized_ = true;
    fps_ = codec.max_framerate;
    bps_ = start_bits(codec.start_bitrate_kbps);
    width_ = codec.width;
    height_ = codec.height;
    if (codec.simulcast_streams < 2) {
        encoder_ = codecs_->table.vl_h264_hw_create(width_, height_, fps_, bps_);
        if (encoder_ != nullptr) return kEncoderOk;
    }
    return init_software();
}

// Freeing the host encoder first is what switches the other methods to software mode. The callback
// is handed over again here; if none is registered yet, RegisterEncodeCompleteCallback passes it
// on later.
int HwH264EncoderWrapper::init_software() {
    destroy_host();
    if (profiling()) std::fprintf(stderr, "[cast-encoder] H264 software fallback\n");
    if (!software_) return kEncoderError;
    const int rc = software_->InitEncode(codec_settings_, encoder_settings_);
    if (rc != kEncoderOk) return rc;
    software_->RegisterEncodeCompleteCallback(callback_);
    return kEncoderOk;
}

// Takes over in mid-stream with the frame the hardware could not encode, so that picture is not
// lost. The stored settings are brought up to the frame's size and current rates, and a keyframe
// is asked for because the encoder changes. The wrapper then stays in software mode until the next
// InitEncode. The frame must have a buffer.
int HwH264EncoderWrapper::encode_software(const SendVideoFrame& frame) {
    codec_settings_.width = frame.buffer->width();
    codec_settings_.height = frame.buffer->height();
    codec_settings_.max_framerate = fps_;
    // Rounds up to whole kilobits: 2500500 becomes 2501, and 1000 stays 1.
    codec_settings_.start_bitrate_kbps = (bps_ + 999) / 1000;
    if (init_software() != kEncoderOk) return kEncoderError;
    const std::vector<VideoFrameType> key = {VideoFrameType::kKey};
    return software_->Encode(frame, &key);
}

int HwH264EncoderWrapper::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
    callback_ = callback;
    if (software_) software_->RegisterEncodeCompleteCallback(callback);
    return kEncoderOk;
}

int HwH264EncoderWrapper::Release() {
    gpu_encode_destroy(gpu_);
    destroy_host();
    initialized_ = false;
    paused_ = false;
    force_keyframe_ = true;
    if (software_) software_->Release();
    return kEncoderOk;
}

int HwH264EncoderWrapper::Encode(const SendVideoFrame& frame,
                                 const std::vector<VideoFrameType>* types) {
    if (!initialized_ || callback_ == nullptr) return kEncoderUninitialized;
    if (paused_) return kEncoderOk;
    if (!frame.buffer) return kEncoderError;
    // In software mode the texture path is not tried; the frame goes whole to the software
    // encoder, which keeps its own pause and keyframe state.
    if (encoder_ == nullptr) {
        return software_ ? software_->Encode(frame, types) : kEncoderError;
    }
    frame_width_ = frame.buffer->width();
    frame_height_ = frame.buffer->height();
    // 0, or -1 once the consumer has refused an image. It is cleared before encoding and becomes
    // the result of Encode.
    error_result_ = 0;
    const bool keyframe = force_keyframe_ || key_requested(types);
    const bool had_gpu = gpu_.encoder != nullptr;
    // Codec number 1 is H.264 in the codec table.
    if (gpu_encode_frame(gpu_, 1, frame, fps_, bps_, keyframe, on_encoded, this) == 0) {
        force_keyframe_ = false;
        return error_result_;
    }
    // The host encoder knows nothing of the pictures the texture encoder sent, so its part of the
    // stream must open with a keyframe.
    if (had_gpu) force_keyframe_ = true;
    const auto picture = frame.buffer->to_i420();
    if (!picture) return kEncoderError;
    if (picture->width != width_ || picture->height != height_) {
        destroy_host();
        width_ = picture->width;
        height_ = picture->height;
        force_keyframe_ = true;
        encoder_ = codecs_->table.vl_h264_hw_create(width_, height_, fps_, bps_);
        // The old encoder is already gone, so there is no hardware left for this size and the same
        // frame goes to software.
        if (encoder_ == nullptr) return encode_software(frame);
    }
    const bool key = force_keyframe_ || key_requested(types);
    const int cw = picture->chroma_width();
    const int rc = codecs_->table.vl_h264_hw_encode(encoder_, picture->y(), picture->width,
                                                    picture->u(), cw, picture->v(), cw,
                                                    frame.rtp_timestamp, key ? 1 : 0, on_encoded,
                                                    this);
    if (rc != 0) return encode_software(frame);
    force_keyframe_ = false;
    return error_result_;
}

void HwH264EncoderWrapper::SetRates(const RateControlParameters& parameters) {
    if (!initialized_) return;
    const bool fps_usable = std::isfinite(parameters.framerate_fps) && parameters.framerate_fps >= 1;
    // The software encoder gets the parameters untouched, zero included, and handles the pause
    // itself. The wrapper's own paused_ stays false in this mode.
    if (encoder_ == nullptr) {
        if (software_) software_->SetRates(parameters);
        return;
    }
    if (parameters.bitrate_sum == 0) {
        paused_ = true;
        return;
    }
    if (paused_) {
        paused_ = false;
        force_keyframe_ = true;
    }
    if (fps_usable) fps_ = clamp_fps(parameters.framerate_fps);
    bps_ = static_cast<int>(std::min<std::uint32_t>(parameters.bitrate_sum, 40000000u));
    // Each change is passed straight on, without the threshold the HEVC wrapper applies to
    // hardware.
    codecs_->table.vl_h264_hw_rates(encoder_, fps_, bps_);
}

// The answer can change in mid-stream: after a fallback it is the software encoder's description,
// without native handles if that encoder does not claim them.
EncoderInfo HwH264EncoderWrapper::GetEncoderInfo() const {
    if (encoder_ == nullptr) return software_ ? software_->GetEncoderInfo() : EncoderInfo{};
    EncoderInfo info;
    info.implementation_name = "Intel QSV H264";
    info.is_hardware_accelerated = true;
    info.supports_native_handle = true;
    info.requested_resolution_alignment = 2;
    return info;
}

// Runs inside a host or texture encode call and copies the bytes into the image. A refusal by the
// consumer is noted in error_result_ and not returned to the host, so it does not set off the
// software fallback.
int HwH264EncoderWrapper::on_encoded(void* context, const std::uint8_t* data, std::size_t size,
                                     int keyframe, std::int64_t timestamp) {
    auto* self = static_cast<HwH264EncoderWrapper*>(context);
    EncodedImage image;
    image.data.assign(data, data + size);
    image.rtp_timestamp = static_cast<std::uint32_t>(timestamp);
    image.width = self->frame_width_;
    image.height = self->frame_height_;
    image.type = keyframe != 0 ? VideoFrameType::kKey : VideoFrameType::kDelta;
    image.codec = VideoCodecType::kH264;
    image.idr = keyframe != 0;
    if (self->callback_ == nullptr || self->callback_->OnEncodedImage(image) != 0) {
        self->error_result_ = -1;
    }
    return 0;
}

// ---- factory ----

bool hevc_encoding_available(const LoadedCodecTable& codecs) {
    // The entries are tested first because the second half calls one of them.
    return hevc_entries(codecs.table) && codecs.table.vl_hevc_encoder_available() != 0;
}

// Picks an encoder by format name, or returns null if the format can't be encoded. H.265 without a
// working encoder ends up null through the H.264 name test. For H.264 the software encoder must
// exist even if hardware entries do, since the hardware wrapper takes it as its fallback.
std::unique_ptr<VideoEncoder> create_video_encoder(const CodecHolder& codecs,
                                                   const VideoFormat& format) {
    if ((format.name == "H265" || format.name == "h265") && codecs &&
        hevc_encoding_available(*codecs)) {
        return std::make_unique<HevcEncoderWrapper>(codecs);
    }
    if (format.name != "H264" && format.name != "h264") return nullptr;
    auto builtin = make_software_h264_encoder();
    if (!builtin) return nullptr;
    const auto mode = format.parameters.find("packetization-mode");
    const auto profile = format.parameters.find("profile-level-id");
    // Hardware is used only for packetization mode 1 and a profile-level-id that begins with 42,
    // the Baseline family: 42e01f qualifies, while 640c1f gets the software encoder. A missing
    // parameter also means software, as does the lower-case name.
    if (codecs && h264_hw_entries(codecs->table) && format.name == "H264" &&
        mode != format.parameters.end() && mode->second == "1" &&
        profile != format.parameters.end() && profile->second.rfind("42", 0) == 0) {
        return std::make_unique<HwH264EncoderWrapper>(codecs, std::move(builtin));
    }
    return builtin;
}

}  // namespace velvane::bridge
