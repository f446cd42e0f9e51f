// The encoder entries of the codec table.
//
// State: each handle owns its FFmpeg or x265 encoder and is used by one
// thread at a time. The test seams are process-wide (a mutex for the
// substitute names, atomics for the counters).

#include "cast/encoder/video_encoder.hpp"

#include "media/ffmpeg_library.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "bridge/letterbox.hpp"
#include "cast/codec_table.hpp"
#include "cast/decoder/ffmpeg_log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}
#include <x265.h>

namespace velvane {

namespace encoder_limits {

bool rates_ok(int fps, int bits_per_second) {
    return fps >= min_fps && fps <= max_fps && bits_per_second >= min_bps &&
           bits_per_second <= max_bps;
}

bool create_ok(int codec, int width, int height, int fps, int bits_per_second) {
    if (codec != 1 && codec != 2) return false;
    auto side_ok = [](int v) { return v >= min_side && v <= max_side && v % 2 == 0; };
    return side_ok(width) && side_ok(height) && rates_ok(fps, bits_per_second);
}

}  // namespace encoder_limits

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

bool profiling() { return std::getenv("VL_CAST_PROFILE") != nullptr; }
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

constexpr int family_qsv = 1;
constexpr int family_nvenc = 2;
constexpr int family_amf = 3;

struct FamilyNames {
    std::string h264;
    std::string h265;
    Options options;  // empty: the family's own table
    bool substituted = false;
};

std::mutex substitutes_mutex;  // guards substitutes
FamilyNames substitutes[4];

std::atomic<int> failing_sends{0};
std::atomic<std::size_t> access_unit_limit{0};
std::atomic<int> opens{0};

FamilyNames family_names(int family) {
    {
        std::lock_guard lock(substitutes_mutex);
        if (substitutes[family].substituted) return substitutes[family];
    }
    FamilyNames names;
    switch (family) {
    case family_qsv:
        names.h264 = "h264_qsv";
        names.h265 = "hevc_qsv";
        break;
    case family_nvenc:
        names.h264 = "h264_nvenc";
        names.h265 = "hevc_nvenc";
        break;
    default:
        names.h264 = "h264_amf";
        names.h265 = "hevc_amf";
        break;
    }
    return names;
}

Options family_options(int family, int codec) {
    switch (family) {
    case family_qsv:
        return {{"preset", "veryfast"},
                {"async_depth", "1"},
                {codec == 1 ? "look_ahead" : "look_ahead_depth", "0"},
                {"forced_idr", "1"}};
    case family_nvenc:
        return {{"preset", "p1"},        {"tune", "ull"},        {"rc", "cbr"},
                {"rc-lookahead", "0"},   {"zerolatency", "1"},   {"forced-idr", "1"}};
    default:
        return {{"usage", "ultralowlatency"},
                {"quality", "speed"},
                {"rc", "cbr"},
                {"preanalysis", "0"},
                {"forced_idr", "1"}};
    }
}

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    lazy_av::av_strerror(code, text, sizeof text);
    return text;
}

// The rate change that makes a running encoder reopen: a bit rate that
// moved by the threshold (1000 below 10010, else a tenth) or a frame rate
// that moved by more than 4.
bool rates_need_reopen(int current_fps, int current_bps, int fps, int bps) {
    const int threshold = current_bps < 10010 ? 1000 : current_bps / 10;
    return std::abs(bps - current_bps) >= threshold || std::abs(fps - current_fps) > 4;
}

struct HwEncoder {
    int family = 0;
    int codec = 0;
    std::string name;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int width = 0;
    int height = 0;
    int fps = 0;
    int bps = 0;
    int pending_fps = 0;  // 0: none
    int pending_bps = 0;
    bool force_keyframe = false;
    // Planar 4:2:0 instead of NV12: only a software stand-in that cannot
    // take NV12 (libx265) uses it.
    bool planar = false;
};

void hw_encoder_free(HwEncoder* encoder) {
    if (encoder == nullptr) return;
    lazy_av::avcodec_free_context(&encoder->context);
    lazy_av::av_frame_free(&encoder->frame);
    lazy_av::av_packet_free(&encoder->packet);
    delete encoder;
}

bool accepts_nv12(const AVCodec* codec) {
    if (codec->pix_fmts == nullptr) return true;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_NV12) return true;
    }
    return false;
}

HwEncoder* hw_encoder_open(int family, int codec, int width, int height, int fps, int bps) {
    if (env_set(codec == 2 ? "VL_DISABLE_HEVC_HW" : "VL_DISABLE_H264_HW")) return nullptr;
    if (!encoder_limits::create_ok(codec, width, height, fps, bps)) return nullptr;
    const FamilyNames names = family_names(family);
    const std::string& name = codec == 2 ? names.h265 : names.h264;
    const AVCodec* found = lazy_av::avcodec_find_encoder_by_name(name.c_str());
    if (found == nullptr) return nullptr;

    auto* encoder = new (std::nothrow) HwEncoder();
    if (encoder == nullptr) return nullptr;
    encoder->family = family;
    encoder->codec = codec;
    encoder->name = name;
    encoder->width = width;
    encoder->height = height;
    encoder->fps = fps;
    encoder->bps = bps;
    int rc = 0;
    auto fail = [&](int code) -> HwEncoder* {
        if (profiling()) {
            std::fprintf(stderr, "[cast-encoder] %s unavailable: %s\n", name.c_str(),
                         av_error_text(code).c_str());
        }
        hw_encoder_free(encoder);
        return nullptr;
    };
    encoder->context = lazy_av::avcodec_alloc_context3(found);
    encoder->packet = lazy_av::av_packet_alloc();
    if (encoder->context == nullptr || encoder->packet == nullptr) return fail(AVERROR(ENOMEM));
    AVCodecContext* c = encoder->context;
    if (family == family_qsv && !names.substituted) {
        rc = lazy_av::av_hwdevice_ctx_create(&c->hw_device_ctx, AV_HWDEVICE_TYPE_QSV, "hw", nullptr,
                                             0);
        if (rc < 0) return fail(rc);
    }
    encoder->planar = names.substituted && !accepts_nv12(found);
    c->pix_fmt = encoder->planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    c->width = width;
    c->height = height;
    c->framerate = AVRational{fps, 1};
    c->time_base = AVRational{1, 90000};
    c->max_b_frames = 0;
    c->bit_rate = bps;
    c->rc_max_rate = bps;
    c->rc_buffer_size = bps;
    c->gop_size = 2 * fps;
    c->profile = codec == 2 ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_BASELINE;
    if (family == family_amf && !names.substituted) c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    const Options options = names.substituted ? names.options : family_options(family, codec);
    for (const auto& [key, value] : options) {
        rc = lazy_av::av_opt_set(c->priv_data, key.c_str(), value.c_str(), 0);
        if (rc < 0) return fail(rc);
    }
    rc = lazy_av::avcodec_open2(c, found, nullptr);
    if (rc < 0) return fail(rc);
    encoder->frame = lazy_av::av_frame_alloc();
    if (encoder->frame == nullptr) return fail(AVERROR(ENOMEM));
    encoder->frame->format = c->pix_fmt;
    encoder->frame->width = width;
    encoder->frame->height = height;
    rc = lazy_av::av_frame_get_buffer(encoder->frame, 32);
    if (rc < 0) return fail(rc);
    opens.fetch_add(1);
    if (profiling()) {
        std::fprintf(stderr, "[cast-encoder] %s hardware=1 size=%dx%d fps=%u bitrate=%u\n",
                     name.c_str(), width, height, static_cast<unsigned>(fps),
                     static_cast<unsigned>(bps));
    }
    return encoder;
}

HwEncoder* hw_encoder_create(int codec, int width, int height, int fps, int bps) {
    route_ffmpeg_log();
    if (!ffmpeg_library::available()) return nullptr;
    const char* choice = std::getenv("VL_VIDEO_ENCODER");
    if (choice == nullptr || std::strcmp(choice, "auto") == 0) {
        for (int family : {family_qsv, family_nvenc, family_amf}) {
            if (HwEncoder* e = hw_encoder_open(family, codec, width, height, fps, bps)) return e;
        }
        return nullptr;
    }
    if (std::strcmp(choice, "qsv") == 0) {
        return hw_encoder_open(family_qsv, codec, width, height, fps, bps);
    }
    if (std::strcmp(choice, "nvenc") == 0) {
        return hw_encoder_open(family_nvenc, codec, width, height, fps, bps);
    }
    if (std::strcmp(choice, "amf") == 0) {
        return hw_encoder_open(family_amf, codec, width, height, fps, bps);
    }
    return nullptr;
}

int hw_encoder_set_rates(HwEncoder* encoder, int fps, int bps) {
    if (encoder == nullptr || !encoder_limits::rates_ok(fps, bps)) return -1;
    encoder->pending_fps = fps;
    encoder->pending_bps = bps;
    return 0;
}

// Every packet the encoder has ready goes to the callback. 0 when the
// encoder needs input again or ended, -1 on an error or a refusing callback.
int drain(HwEncoder* encoder, vl_encoded_callback callback, void* context) {
    for (;;) {
        const int rc = lazy_av::avcodec_receive_packet(encoder->context, encoder->packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) return -1;
        const int consumer =
            callback(context, encoder->packet->data, static_cast<std::size_t>(encoder->packet->size),
                     (encoder->packet->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0, encoder->packet->pts);
        lazy_av::av_packet_unref(encoder->packet);
        if (consumer != 0) return -1;
    }
}

// Applies pending rates that moved far enough: a new encoder with them
// replaces the old one, after the old one handed out what it still held.
// The pending rates are taken either way, so a refused reopen is not tried
// again on every frame.
int apply_pending_rates(HwEncoder* encoder, vl_encoded_callback callback, void* context) {
    if (encoder->pending_fps == 0) return 0;
    const int fps = encoder->pending_fps;
    const int bps = encoder->pending_bps;
    if (!rates_need_reopen(encoder->fps, encoder->bps, fps, bps)) return 0;
    encoder->pending_fps = 0;
    encoder->pending_bps = 0;
    HwEncoder* fresh =
        hw_encoder_open(encoder->family, encoder->codec, encoder->width, encoder->height, fps, bps);
    if (fresh == nullptr) return -1;
    int rc = lazy_av::avcodec_send_frame(encoder->context, nullptr);
    if (rc >= 0 || rc == AVERROR_EOF) rc = drain(encoder, callback, context);
    if (rc < 0) {
        hw_encoder_free(fresh);
        return -1;
    }
    // The handle keeps its address: the new encoder's state moves into it.
    std::swap(*encoder, *fresh);
    hw_encoder_free(fresh);
    encoder->force_keyframe = true;
    return 0;
}

bool planes_ok(const std::uint8_t* y, int y_stride, const std::uint8_t* u, int u_stride,
               const std::uint8_t* v, int v_stride, int width) {
    return y != nullptr && u != nullptr && v != nullptr && y_stride >= width &&
           u_stride >= width / 2 && v_stride >= width / 2;
}

int hw_encoder_encode(HwEncoder* encoder, const std::uint8_t* y, int y_stride,
                      const std::uint8_t* u, int u_stride, const std::uint8_t* v, int v_stride,
                      std::int64_t timestamp, int keyframe, vl_encoded_callback callback,
                      void* context) {
    if (encoder == nullptr || callback == nullptr ||
        !planes_ok(y, y_stride, u, u_stride, v, v_stride, encoder->width)) {
        return -1;
    }
    if (apply_pending_rates(encoder, callback, context) != 0) return -1;
    AVFrame* frame = encoder->frame;
    // The encoder may still hold the previous picture's buffer.
    if (lazy_av::av_frame_make_writable(frame) < 0) return -1;
    for (int row = 0; row < encoder->height; ++row) {
        std::memcpy(frame->data[0] + static_cast<std::ptrdiff_t>(row) * frame->linesize[0],
                    y + static_cast<std::ptrdiff_t>(row) * y_stride,
                    static_cast<std::size_t>(encoder->width));
    }
    const int chroma_w = encoder->width / 2;
    for (int row = 0; row < encoder->height / 2 && encoder->planar; ++row) {
        std::memcpy(frame->data[1] + static_cast<std::ptrdiff_t>(row) * frame->linesize[1],
                    u + static_cast<std::ptrdiff_t>(row) * u_stride,
                    static_cast<std::size_t>(chroma_w));
        std::memcpy(frame->data[2] + static_cast<std::ptrdiff_t>(row) * frame->linesize[2],
                    v + static_cast<std::ptrdiff_t>(row) * v_stride,
                    static_cast<std::size_t>(chroma_w));
    }
    for (int row = 0; row < encoder->height / 2 && !encoder->planar; ++row) {
        std::uint8_t* out = frame->data[1] + static_cast<std::ptrdiff_t>(row) * frame->linesize[1];
        const std::uint8_t* cu = u + static_cast<std::ptrdiff_t>(row) * u_stride;
        const std::uint8_t* cv = v + static_cast<std::ptrdiff_t>(row) * v_stride;
        for (int x = 0; x < chroma_w; ++x) {
            out[2 * x] = cu[x];
            out[2 * x + 1] = cv[x];
        }
    }
    frame->pts = timestamp;
    const bool key = keyframe != 0 || encoder->force_keyframe;
    frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    encoder->force_keyframe = false;
    int failing = failing_sends.load();
    while (failing > 0 && !failing_sends.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing > 0) return -1;
    int rc = lazy_av::avcodec_send_frame(encoder->context, frame);
    if (rc == AVERROR(EAGAIN)) {
        if (drain(encoder, callback, context) != 0) return -1;
        rc = lazy_av::avcodec_send_frame(encoder->context, frame);
    }
    if (rc < 0) return -1;
    return drain(encoder, callback, context);
}

struct HevcEncoder {
    HwEncoder* hardware = nullptr;
    int width = 0;
    int height = 0;
    int fps = 0;  // configured at open
    int bps = 0;
    int current_fps = 0;
    int current_bps = 0;
    const x265_api* api = nullptr;
    x265_param* param = nullptr;
    x265_encoder* x265 = nullptr;
    x265_picture* picture = nullptr;
    bool force_keyframe = false;
    // x265 3.5 takes a new rate mid-stream only through its zones: its
    // reconfigure accepts a bit rate and VBV, reports them back, and the
    // delivered rate stays the opened one. So x265 is opened in zone mode and
    // every window of `zone_window` pictures starts with a zone carrying
    // the rates in force then; a rate change lands at the next window
    // start, with no keyframe and no reopen. The rate control waits inside
    // x265 for the zone of each window start, so one is handed over before
    // each such picture goes in, without exception. In this mode x265 aims
    // every picture at its share of the second (`zone_share`): a keyframe
    // left at a uniform share came out at a fifth of a plain open's size
    // (1280x720, 8 Mbit/s), so the keyframe its interval places in a window
    // gets a larger share (see zone_shares). A keyframe asked for inside a
    // window keeps the share its window was given. The buffer size stays
    // as opened (zones carry none). A reopen is left for a frame-rate move
    // of more than 4 (the keyframe interval and window follow the frame
    // rate); each open costs a keyframe and about 400 KB at 1080p that
    // x265 never gives back (its frame filters' buffers).
    bool reopen_pending = false;
    x265_param* zone_param = nullptr;  // the zone's rates; x265 copies them
    std::vector<double> zone_share;    // each picture's part of a second
    int zone_window = 0;               // pictures per zone: one second
    std::int64_t pictures_in = 0;      // pictures x265 took since it opened
    std::int64_t zone_at = -1;         // picture whose window has its zone
    std::int64_t last_key = 0;         // picture x265 last made a keyframe
    std::vector<std::uint8_t> unit;
};

void close_x265(HevcEncoder* e) {
    if (e->api == nullptr) return;
    if (e->x265 != nullptr) e->api->encoder_close(e->x265);
    if (e->picture != nullptr) e->api->picture_free(e->picture);
    if (e->param != nullptr) e->api->param_free(e->param);
    if (e->zone_param != nullptr) e->api->param_free(e->zone_param);
    e->x265 = nullptr;
    e->picture = nullptr;
    e->param = nullptr;
    e->zone_param = nullptr;
    e->pictures_in = 0;
    e->zone_at = -1;
    e->last_key = 0;
}

// Two pictures in flight. x265's pool is its count of worker threads, which
// the wavefront rows of both pictures share: sized to the machine, so that a
// 1080p picture spreads over the cores (a pool of two held 1080p to about
// 20 pictures per second on 15 cores), and capped, as threads beyond about
// half of a 1080p picture's rows of coding units only wait.
constexpr int x265_frame_threads = 2;
constexpr unsigned x265_pool_cap = 16;

// Zones x265 keeps in its ring. Handing over a zone waits while the one
// written to the same slot a ring ago is still unread; with two pictures in
// flight and at least one picture per window, four slots keep that wait
// from ever happening.
constexpr int x265_zone_slots = 4;

// In zone mode x265 fits each picture's size to its share of the second
// through its size predictor, which at low rates swings: a uniform aim
// left about a sixth of the pictures of noisy content at 2 Mbit/s nearly
// empty (under 300 bytes), against one in a hundred after a plain open.
// Aiming every picture a little above its share leaves the rate to the
// buffer model (whose rate is the zone's) and halves those. A keyframe
// aimed at 8 pictures' worth comes out at 0.7 to 0.9 times a plain open's
// on noisy content; on a still screen with little detail, where the
// quantizer reaches 0 either way, at up to twice (about 240 KB at 1280x720
// and 8 Mbit/s), which the sender's queue and the receivers take whole.
constexpr double x265_zone_aim = 1.15;
constexpr double x265_keyframe_weight = 8.0;

// The pool string lives as long as the process: x265 reads it while opening.
const std::string& x265_pool() {
    static const std::string pool = [] {
        unsigned threads = std::thread::hardware_concurrency();
        if (threads < 2) threads = 2;
        if (threads > x265_pool_cap) threads = x265_pool_cap;
        return std::to_string(threads);
    }();
    return pool;
}

bool open_x265(HevcEncoder* e) {
    e->api = lazy_av::x265_api_get(8);
    if (e->api == nullptr) return false;
    const x265_api* api = e->api;
    e->param = api->param_alloc();
    if (e->param == nullptr) return false;
    x265_param* p = e->param;
    if (api->param_default_preset(p, "ultrafast", "zerolatency") < 0) return false;
    p->frameNumThreads = x265_frame_threads;
    p->numaPools = x265_pool().c_str();
    p->logLevel = X265_LOG_NONE;
    p->internalBitDepth = 8;
    p->internalCsp = X265_CSP_I420;
    p->fpsNum = static_cast<std::uint32_t>(e->fps);
    p->fpsDenom = 1;
    p->sourceWidth = e->width;
    p->sourceHeight = e->height;
    // The preset's 32-pixel coding tree units do not fit a picture below
    // 32 pixels; x265 refuses to open for one.
    if (e->width < 32 || e->height < 32) {
        p->maxCUSize = 16;
        p->minCUSize = 8;
    }
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->keyframeMax = 2 * e->fps;
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = (e->bps + 999) / 1000;
    // Without a buffer model the average-rate control gives the first
    // picture of a detailed screen most of a second's budget (about 390 KB
    // at 1280x720 and 4 Mbit/s), which leaves as one burst of hundreds of
    // packets and which receivers that assemble a picture in a bounded
    // buffer never complete. Half a second of buffer at the target rate
    // bounds every picture, the keyframe included.
    p->rc.vbvMaxBitrate = p->rc.bitrate;
    p->rc.vbvBufferSize = std::max(1, p->rc.bitrate / 2);
    // x265's rate control runs its quantizer up to 69, where the stream's
    // stops at 51: a keyframe that cannot shrink to its share drove it
    // there, and the pictures after it came out nearly empty while it
    // stepped back down.
    p->rc.qpMax = 51;
    // Zone mode without reset (see HevcEncoder): one window per second, so
    // that the VBV rate a zone carries is the rate itself.
    e->zone_window = e->fps;
    p->rc.zonefileCount = x265_zone_slots;
    p->bResetZoneConfig = 0;
    p->reconfigWindowSize = static_cast<std::uint32_t>(e->zone_window);
    if (api->param_apply_profile(p, "main") < 0) return false;
    e->zone_param = api->param_alloc();
    if (e->zone_param == nullptr) return false;
    api->param_default(e->zone_param);
    e->zone_share.assign(static_cast<std::size_t>(e->zone_window), 1.0 / e->fps);
    e->x265 = api->encoder_open(p);
    if (e->x265 == nullptr) return false;
    e->pictures_in = 0;
    e->zone_at = -1;
    e->last_key = 0;
    e->picture = api->picture_alloc();
    if (e->picture == nullptr) return false;
    if (profiling()) std::fprintf(stderr, "[cast-encoder] x265 HEVC software fallback\n");
    return true;
}

void destroy_hevc(HevcEncoder* e) {
    if (e == nullptr) return;
    hw_encoder_free(e->hardware);
    close_x265(e);
    delete e;
}

// One call of x265's encode (`in` null: flushing); the access unit it gave,
// if any, goes to the callback. 1 when a unit came out, 0 when none, -1 on
// an error or a refusing callback.
int x265_step(HevcEncoder* e, x265_picture* in, vl_encoded_callback callback, void* context) {
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture out;
    e->api->picture_init(e->param, &out);
    const int rc = e->api->encoder_encode(e->x265, &nals, &count, in, &out);
    if (rc < 0) return -1;
    if (in != nullptr) ++e->pictures_in;
    if (rc == 0 || count == 0) return 0;
    std::size_t limit = access_unit_limit.load();
    if (limit == 0) limit = encoder_limits::max_access_unit;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) total += nals[i].sizeBytes;
    if (total > limit) return -1;
    e->unit.resize(total);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::memcpy(e->unit.data() + at, nals[i].payload, nals[i].sizeBytes);
        at += nals[i].sizeBytes;
    }
    const bool key = out.sliceType == X265_TYPE_IDR || out.sliceType == X265_TYPE_I;
    if (callback(context, e->unit.data(), e->unit.size(), key ? 1 : 0, out.pts) != 0) return -1;
    return 1;
}

// The x265 target for a frame rate and bit rate when x265 runs at the frame
// rate it was opened with: the same bits per picture.
double x265_target_bps(const HevcEncoder* e, int fps, int bps) {
    return static_cast<double>(bps) * e->fps / fps;
}

// Each picture's share of the second in the window that starts with the
// next picture. The keyframe that x265's interval (counted from its last
// keyframe, forced ones too) places in the window, or the next picture
// when it is to be a keyframe, gets `x265_keyframe_weight` pictures' worth,
// at most half the window when the window is longer than one picture; the
// others split the rest. Every share is then raised by `x265_zone_aim`.
void zone_shares(HevcEncoder* e, bool keyframe) {
    const int window = e->zone_window;
    const std::int64_t interval = std::max(1, e->param->keyframeMax);
    int key = keyframe ? 0 : -1;
    for (int i = 0; i < window && key < 0; ++i) {
        if ((e->pictures_in + i - e->last_key) % interval == 0) {
            key = i;
            break;
        }
    }
    const double picture = 1.0 / window;
    double key_share = picture;
    if (key >= 0) {
        key_share = window == 1 ? 1.0 : std::min(x265_keyframe_weight * picture, 0.5);
    }
    const int others = key >= 0 ? window - 1 : window;
    const double other_share = others > 0 ? (1.0 - (key >= 0 ? key_share : 0.0)) / others : 0.0;
    for (int i = 0; i < window; ++i) {
        const double share = i == key ? key_share : other_share;
        e->zone_share[static_cast<std::size_t>(i)] = share * x265_zone_aim;
    }
}

// Hands x265 the rates in force as the zone of the window that starts with
// the next picture; x265 copies it, so the zone and its parameters are ours
// to reuse. When that picture was refused and comes again, its window
// already has its zone: a second one would sit in the ring unread, and the
// next zone written to its slot would wait for it for good.
int hand_over_zone(HevcEncoder* e, bool keyframe) {
    if (e->zone_at == e->pictures_in) return 0;
    const double target = x265_target_bps(e, e->current_fps, e->current_bps);
    const int kbps = std::max(1, static_cast<int>(std::ceil(target / 1000.0)));
    e->zone_param->rc.bitrate = kbps;
    e->zone_param->rc.vbvMaxBitrate = kbps;
    x265_zone zone{};
    zone.startFrame = static_cast<int>(e->pictures_in);
    zone.endFrame = static_cast<int>(e->pictures_in + e->zone_window - 1);
    zone.zoneParam = e->zone_param;
    zone_shares(e, keyframe);
    zone.relativeComplexity = e->zone_share.data();
    if (e->api->encoder_reconfig_zone(e->x265, &zone) != 0) return -1;
    e->zone_at = e->pictures_in;
    return 0;
}

int encode_x265(HevcEncoder* e, const std::uint8_t* y, int y_stride, const std::uint8_t* u,
                int u_stride, const std::uint8_t* v, int v_stride, std::int64_t timestamp,
                bool keyframe, vl_encoded_callback callback, void* context) {
    if (e->pictures_in % e->zone_window == 0 && hand_over_zone(e, keyframe) != 0) return -1;
    x265_picture* in = e->picture;
    e->api->picture_init(e->param, in);
    in->planes[0] = const_cast<std::uint8_t*>(y);
    in->planes[1] = const_cast<std::uint8_t*>(u);
    in->planes[2] = const_cast<std::uint8_t*>(v);
    in->stride[0] = y_stride;
    in->stride[1] = u_stride;
    in->stride[2] = v_stride;
    in->bitDepth = 8;
    in->colorSpace = X265_CSP_I420;
    in->pts = timestamp;
    in->sliceType = keyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    const std::int64_t at = e->pictures_in;
    const int stepped = x265_step(e, in, callback, context);
    // x265 counts its keyframe interval from a forced keyframe as well, and
    // took the picture even when what came out was refused.
    if (keyframe && e->pictures_in > at) e->last_key = at;
    return stepped < 0 ? -1 : 0;
}

// Only a frame-rate move of more than 4 reopens x265 (the keyframe interval
// and the zone window follow the frame rate); bit rates go through zones.
bool x265_rates_need_reopen(const HevcEncoder* e, int fps) { return std::abs(fps - e->fps) > 4; }

// Opens x265 with the rates in force now; its first picture is a keyframe.
// False when it would not open (the handle then has no encoder).
bool open_x265_now(HevcEncoder* e) {
    e->fps = e->current_fps;
    e->bps = e->current_bps;
    if (!open_x265(e)) {
        close_x265(e);
        return false;
    }
    e->force_keyframe = true;
    return true;
}

// Hands out the pictures the old x265 holds, then opens one with the rates
// asked for last; its first picture is a keyframe. -1 when the flush or the
// open failed (the handle then has no encoder and refuses pictures).
int reopen_x265(HevcEncoder* e, vl_encoded_callback callback, void* context) {
    e->reopen_pending = false;
    int rc = 1;
    while (rc == 1) rc = x265_step(e, nullptr, callback, context);
    close_x265(e);
    if (rc < 0) return -1;
    return open_x265_now(e) ? 0 : -1;
}

}  // namespace

void report_gpu_fallback(const char* text) {
    if (profiling()) {
        std::fprintf(stderr, "[cast-encoder] GPU input unavailable: %s; CPU fallback\n",
                     text != nullptr ? text : "");
    }
}

// ---- the H.265 entries ----

int vl_hevc_encoder_available() { return lazy_av::x265_api_get(8) != nullptr ? 1 : 0; }

void* vl_hevc_encoder_create(int width, int height, int fps, int bits_per_second) {
    if (!encoder_limits::create_ok(2, width, height, fps, bits_per_second)) return nullptr;
    auto* e = new (std::nothrow) HevcEncoder();
    if (e == nullptr) return nullptr;
    e->width = width;
    e->height = height;
    e->fps = fps;
    e->bps = bits_per_second;
    e->current_fps = fps;
    e->current_bps = bits_per_second;
    e->hardware = hw_encoder_create(2, width, height, fps, bits_per_second);
    if (e->hardware == nullptr && !open_x265(e)) {
        destroy_hevc(e);
        return nullptr;
    }
    return e;
}

int vl_hevc_encoder_hardware(void* handle) {
    const auto* e = static_cast<const HevcEncoder*>(handle);
    return e != nullptr && e->hardware != nullptr ? 1 : 0;
}

int vl_hevc_encoder_rates(void* handle, int fps, int bits_per_second) {
    auto* e = static_cast<HevcEncoder*>(handle);
    if (e == nullptr || !encoder_limits::rates_ok(fps, bits_per_second)) return -1;
    e->current_fps = fps;
    e->current_bps = bits_per_second;
    if (e->hardware != nullptr) return hw_encoder_set_rates(e->hardware, fps, bits_per_second);
    if (e->x265 == nullptr) return -1;
    e->reopen_pending = x265_rates_need_reopen(e, fps);
    return 0;
}

int vl_hevc_encode(void* handle, const std::uint8_t* y, int y_stride, const std::uint8_t* u,
                   int u_stride, const std::uint8_t* v, int v_stride, std::int64_t timestamp,
                   int keyframe, vl_encoded_callback callback, void* context) {
    auto* e = static_cast<HevcEncoder*>(handle);
    if (e == nullptr || callback == nullptr ||
        !planes_ok(y, y_stride, u, u_stride, v, v_stride, e->width)) {
        return -1;
    }
    if (e->hardware != nullptr) {
        if (hw_encoder_encode(e->hardware, y, y_stride, u, u_stride, v, v_stride, timestamp,
                              keyframe, callback, context) == 0) {
            return 0;
        }
        hw_encoder_free(e->hardware);
        e->hardware = nullptr;
        if (!open_x265_now(e)) return -1;
    }
    if (e->x265 == nullptr) return -1;
    if (e->reopen_pending && reopen_x265(e, callback, context) != 0) return -1;
    const bool key = keyframe != 0 || e->force_keyframe;
    e->force_keyframe = false;
    return encode_x265(e, y, y_stride, u, u_stride, v, v_stride, timestamp, key, callback,
                       context);
}

void vl_hevc_encoder_destroy(void* handle) { destroy_hevc(static_cast<HevcEncoder*>(handle)); }

// ---- the hardware H.264 entries ----

void* vl_h264_hw_create(int width, int height, int fps, int bits_per_second) {
    if (!encoder_limits::create_ok(1, width, height, fps, bits_per_second)) return nullptr;
    return hw_encoder_create(1, width, height, fps, bits_per_second);
}

int vl_h264_hw_rates(void* handle, int fps, int bits_per_second) {
    return hw_encoder_set_rates(static_cast<HwEncoder*>(handle), fps, bits_per_second);
}

int vl_h264_hw_encode(void* handle, const std::uint8_t* y, int y_stride, const std::uint8_t* u,
                      int u_stride, const std::uint8_t* v, int v_stride, std::int64_t timestamp,
                      int keyframe, vl_encoded_callback callback, void* context) {
    return hw_encoder_encode(static_cast<HwEncoder*>(handle), y, y_stride, u, u_stride, v,
                             v_stride, timestamp, keyframe, callback, context);
}

void vl_h264_hw_destroy(void* handle) { hw_encoder_free(static_cast<HwEncoder*>(handle)); }

// ---- the GPU texture entries ----

#ifndef _WIN32

// There is no Direct3D 11 device here, so no texture can be encoded.
void* vl_video_gpu_create(int codec, void* device, int width, int height, int fps,
                          int bits_per_second) {
    if (!encoder_limits::create_ok(codec, width, height, fps, bits_per_second)) return nullptr;
    if (device == nullptr || env_set("VL_DISABLE_GPU_ENCODE")) return nullptr;
    if (env_set(codec == 2 ? "VL_DISABLE_HEVC_HW" : "VL_DISABLE_H264_HW")) return nullptr;
    report_gpu_fallback("Direct3D 11 is not available on this platform");
    return nullptr;
}

void vl_video_gpu_destroy(void*) {}

int vl_video_gpu_rates(void* handle, int fps, int bits_per_second) {
    if (handle == nullptr || !encoder_limits::rates_ok(fps, bits_per_second)) return -1;
    return -1;
}

int vl_video_gpu_encode(void*, const RtcVideoFrame*, std::int64_t, int, vl_encoded_callback,
                        void*) {
    return -1;
}

#else  // _WIN32

// The texture-fed encoder: the caller's Direct3D 11 texture is fitted into
// an NV12 surface of the encoder size by the GPU's video processor and
// encoded there by the vendor's FFmpeg encoder. Errors inside are thrown as
// std::runtime_error and end as report_gpu_fallback and null / -1.

}  // namespace velvane

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>
extern "C" {
#include <libavutil/hwcontext_d3d11va.h>
#include <libavutil/hwcontext_qsv.h>
}
#include <memory>
#include <stdexcept>

namespace velvane {

namespace {

using Microsoft::WRL::ComPtr;

constexpr unsigned kVendorIntel = 32902;
constexpr unsigned kVendorNvidia = 4318;
constexpr unsigned kVendorAmd = 4098;
constexpr unsigned kVendorAmdOther = 4130;

[[noreturn]] void throw_av(int code) { throw std::runtime_error(av_error_text(code)); }
void check_av(int code) {
    if (code < 0) throw_av(code);
}
void check_hr(HRESULT hr) {
    if (FAILED(hr)) {
        char text[64];
        std::snprintf(text, sizeof text, "D3D11 video conversion failed: 0x%08lx",
                      static_cast<unsigned long>(hr));
        throw std::runtime_error(text);
    }
}

struct GpuEncoder {
    int codec = 0;
    int fps = 0;
    int bps = 0;
    int pending_fps = 0;
    int pending_bps = 0;
    int width = 0;
    int height = 0;
    int family = 0;
    bool logged = false;
    ComPtr<ID3D11Device> device;
    AVBufferRef* d3d_device = nullptr;
    AVBufferRef* qsv_device = nullptr;
    AVBufferRef* d3d_frames = nullptr;
    AVBufferRef* qsv_frames = nullptr;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    ComPtr<ID3D11DeviceContext> immediate;
    ComPtr<ID3D11VideoDevice> video_device;
    ComPtr<ID3D11VideoContext> video_context;
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
    ComPtr<ID3D11VideoProcessor> processor;
    int processor_width = 0;
    int processor_height = 0;

    ~GpuEncoder() {
        lazy_av::avcodec_free_context(&context);
        lazy_av::av_packet_free(&packet);
        lazy_av::av_buffer_unref(&qsv_frames);
        lazy_av::av_buffer_unref(&d3d_frames);
        lazy_av::av_buffer_unref(&qsv_device);
        lazy_av::av_buffer_unref(&d3d_device);
    }

    void open(int codec_, ID3D11Device* device_, int w, int h, int fps_, int bps_) {
        codec = codec_;
        device = device_;
        width = w;
        height = h;
        fps = fps_;
        bps = bps_;
        ComPtr<IDXGIDevice> dxgi;
        ComPtr<IDXGIAdapter> adapter;
        DXGI_ADAPTER_DESC desc{};
        check_hr(device.As(&dxgi));
        check_hr(dxgi->GetAdapter(&adapter));
        check_hr(adapter->GetDesc(&desc));
        int vendor_family = 0;
        if (desc.VendorId == kVendorIntel) vendor_family = family_qsv;
        if (desc.VendorId == kVendorNvidia) vendor_family = family_nvenc;
        if (desc.VendorId == kVendorAmd || desc.VendorId == kVendorAmdOther) {
            vendor_family = family_amf;
        }
        const char* choice = std::getenv("VL_VIDEO_ENCODER");
        if (choice == nullptr || std::strcmp(choice, "auto") == 0) {
            family = vendor_family;
        } else if (std::strcmp(choice, "qsv") == 0) {
            family = vendor_family == family_qsv ? family_qsv : 0;
        } else if (std::strcmp(choice, "nvenc") == 0) {
            family = vendor_family == family_nvenc ? family_nvenc : 0;
        } else if (std::strcmp(choice, "amf") == 0) {
            family = vendor_family == family_amf ? family_amf : 0;
        }
        if (family == 0) throw std::runtime_error("No matching hardware encoder for capture adapter");

        d3d_device = lazy_av::av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
        if (d3d_device == nullptr) throw_av(AVERROR(ENOMEM));
        auto* hw = reinterpret_cast<AVHWDeviceContext*>(d3d_device->data);
        auto* d3d = static_cast<AVD3D11VADeviceContext*>(hw->hwctx);
        device->AddRef();  // FFmpeg releases its reference with the context
        d3d->device = device.Get();
        check_av(lazy_av::av_hwdevice_ctx_init(d3d_device));
        if (family == family_qsv) {
            check_av(lazy_av::av_hwdevice_ctx_create_derived(&qsv_device, AV_HWDEVICE_TYPE_QSV,
                                                             d3d_device, 0));
        }
        d3d_frames = lazy_av::av_hwframe_ctx_alloc(d3d_device);
        if (d3d_frames == nullptr) throw_av(AVERROR(ENOMEM));
        auto* frames = reinterpret_cast<AVHWFramesContext*>(d3d_frames->data);
        frames->format = AV_PIX_FMT_D3D11;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = (width + 31) / 32 * 32;
        frames->height = (height + 31) / 32 * 32;
        frames->initial_pool_size = 4;
        static_cast<AVD3D11VAFramesContext*>(frames->hwctx)->BindFlags = D3D11_BIND_RENDER_TARGET;
        check_av(lazy_av::av_hwframe_ctx_init(d3d_frames));
        if (family == family_qsv) {
            check_av(lazy_av::av_hwframe_ctx_create_derived(&qsv_frames, AV_PIX_FMT_QSV, qsv_device,
                                                            d3d_frames, AV_HWFRAME_MAP_DIRECT));
        }
        const FamilyNames names = family_names(family);
        const std::string& name = codec == 2 ? names.h265 : names.h264;
        const AVCodec* found = lazy_av::avcodec_find_encoder_by_name(name.c_str());
        if (found == nullptr) throw std::runtime_error("Hardware encoder unavailable in FFmpeg");
        context = lazy_av::avcodec_alloc_context3(found);
        packet = lazy_av::av_packet_alloc();
        if (context == nullptr || packet == nullptr) throw_av(AVERROR(ENOMEM));
        context->hw_device_ctx =
            lazy_av::av_buffer_ref(family == family_qsv ? qsv_device : d3d_device);
        context->hw_frames_ctx =
            lazy_av::av_buffer_ref(family == family_qsv ? qsv_frames : d3d_frames);
        context->pix_fmt = family == family_qsv ? AV_PIX_FMT_QSV : AV_PIX_FMT_D3D11;
        context->width = width;
        context->height = height;
        context->framerate = AVRational{fps, 1};
        context->time_base = AVRational{1, 90000};
        context->max_b_frames = 0;
        context->bit_rate = bps;
        context->rc_max_rate = bps;
        context->rc_buffer_size = bps;
        context->gop_size = 2 * fps;
        context->profile = codec == 2 ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_BASELINE;
        context->colorspace = AVCOL_SPC_BT709;
        context->color_primaries = AVCOL_PRI_BT709;
        context->color_trc = AVCOL_TRC_BT709;
        context->color_range = AVCOL_RANGE_MPEG;
        if (family == family_amf) context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        for (const auto& [key, value] : family_options(family, codec)) {
            check_av(lazy_av::av_opt_set(context->priv_data, key.c_str(), value.c_str(), 0));
        }
        check_av(lazy_av::avcodec_open2(context, found, nullptr));
        device->GetImmediateContext(&immediate);
        check_hr(device.As(&video_device));
        check_hr(immediate.As(&video_context));
    }

    void make_processor(int in_w, int in_h) {
        D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
        content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
        content.InputWidth = static_cast<UINT>(in_w);
        content.InputHeight = static_cast<UINT>(in_h);
        content.OutputWidth = static_cast<UINT>(width);
        content.OutputHeight = static_cast<UINT>(height);
        content.InputFrameRate = {static_cast<UINT>(fps), 1};
        content.OutputFrameRate = {static_cast<UINT>(fps), 1};
        content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
        enumerator.Reset();
        processor.Reset();
        check_hr(video_device->CreateVideoProcessorEnumerator(&content, &enumerator));
        check_hr(video_device->CreateVideoProcessor(enumerator.Get(), 0, &processor));
        processor_width = in_w;
        processor_height = in_h;
    }

    int drain(vl_encoded_callback callback, void* ctx) {
        for (;;) {
            const int rc = lazy_av::avcodec_receive_packet(context, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
            check_av(rc);
            const int consumer = callback(ctx, packet->data, static_cast<std::size_t>(packet->size),
                                          (packet->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0,
                                          packet->pts);
            lazy_av::av_packet_unref(packet);
            if (consumer != 0) return -1;
        }
    }

    int flush(vl_encoded_callback callback, void* ctx) {
        const int rc = lazy_av::avcodec_send_frame(context, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) return -1;
        return drain(callback, ctx);
    }

    int encode(const RtcVideoFrame& in, std::int64_t timestamp, bool keyframe,
               vl_encoded_callback callback, void* ctx) {
        AVFrame* surface = lazy_av::av_frame_alloc();
        AVFrame* mapped = nullptr;
        if (surface == nullptr) throw_av(AVERROR(ENOMEM));
        struct Frames {
            AVFrame*& a;
            AVFrame*& b;
            ~Frames() {
                lazy_av::av_frame_free(&a);
                lazy_av::av_frame_free(&b);
            }
        } frames_guard{surface, mapped};
        check_av(lazy_av::av_hwframe_get_buffer(d3d_frames, surface, 0));
        {
            in.lock(in.handle);
            struct Unlock {
                const RtcVideoFrame& f;
                ~Unlock() { f.unlock(f.handle); }
            } unlock{in};
            if (in.width != processor_width || in.height != processor_height || !processor) {
                make_processor(in.width, in.height);
            }
            auto* texture = static_cast<ID3D11Texture2D*>(in.texture);
            D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input_desc{};
            input_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
            input_desc.Texture2D.ArraySlice = static_cast<UINT>(in.array_index);
            ComPtr<ID3D11VideoProcessorInputView> input;
            check_hr(video_device->CreateVideoProcessorInputView(texture, enumerator.Get(),
                                                                 &input_desc, &input));
            auto* target = reinterpret_cast<ID3D11Texture2D*>(surface->data[0]);
            D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output_desc{};
            output_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2DARRAY;
            output_desc.Texture2DArray.FirstArraySlice =
                static_cast<UINT>(reinterpret_cast<std::intptr_t>(surface->data[1]));
            output_desc.Texture2DArray.ArraySize = 1;
            ComPtr<ID3D11VideoProcessorOutputView> output;
            check_hr(video_device->CreateVideoProcessorOutputView(target, enumerator.Get(),
                                                                  &output_desc, &output));
            const bridge::LetterboxRect fit =
                bridge::letterbox_rect(in.width, in.height, width, height);
            const RECT whole{0, 0, width, height};
            const RECT destination{fit.x, fit.y, fit.x + fit.width, fit.y + fit.height};
            const RECT source{0, 0, in.width, in.height};
            const D3D11_VIDEO_COLOR black{{16.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f, 1.0f}};
            video_context->VideoProcessorSetOutputTargetRect(processor.Get(), TRUE, &whole);
            video_context->VideoProcessorSetStreamDestRect(processor.Get(), 0, TRUE, &destination);
            video_context->VideoProcessorSetStreamSourceRect(processor.Get(), 0, TRUE, &source);
            video_context->VideoProcessorSetOutputBackgroundColor(processor.Get(), TRUE, &black);
            video_context->VideoProcessorSetStreamFrameFormat(processor.Get(), 0,
                                                              D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
            video_context->VideoProcessorSetStreamAutoProcessingMode(processor.Get(), 0, FALSE);
            D3D11_VIDEO_PROCESSOR_COLOR_SPACE input_space{};
            input_space.RGB_Range = 0;  // full range RGB
            D3D11_VIDEO_PROCESSOR_COLOR_SPACE output_space{};
            output_space.YCbCr_Matrix = 1;  // BT.709
            output_space.Nominal_Range = D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235;
            video_context->VideoProcessorSetStreamColorSpace(processor.Get(), 0, &input_space);
            video_context->VideoProcessorSetOutputColorSpace(processor.Get(), &output_space);
            D3D11_VIDEO_PROCESSOR_STREAM stream{};
            stream.Enable = TRUE;
            stream.pInputSurface = input.Get();
            check_hr(video_context->VideoProcessorBlt(processor.Get(), output.Get(), 0, 1, &stream));
            immediate->Flush();
        }
        AVFrame* send = surface;
        if (family == family_qsv) {
            mapped = lazy_av::av_frame_alloc();
            if (mapped == nullptr) throw_av(AVERROR(ENOMEM));
            mapped->format = AV_PIX_FMT_QSV;
            mapped->hw_frames_ctx = lazy_av::av_buffer_ref(qsv_frames);
            check_av(lazy_av::av_hwframe_map(mapped, surface,
                                             AV_HWFRAME_MAP_READ | AV_HWFRAME_MAP_DIRECT));
            send = mapped;
        }
        send->pts = timestamp;
        send->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        int rc = lazy_av::avcodec_send_frame(context, send);
        if (rc == AVERROR(EAGAIN)) {
            if (drain(callback, ctx) != 0) return -1;
            rc = lazy_av::avcodec_send_frame(context, send);
        }
        check_av(rc);
        if (drain(callback, ctx) != 0) return -1;
        if (!logged && profiling()) {
            static const char* const family_text[] = {"", "QSV", "NVENC", "AMF"};
            std::fprintf(stderr, "[cast-encoder] %s %s D3D11 texture; CPU readback=0 size=%dx%d\n",
                         codec == 2 ? "hevc" : "h264", family_text[family], width, height);
        }
        logged = true;
        return 0;
    }
};

}  // namespace

// The handle owns the current encoder; a rate reopen replaces it.
struct GpuHandle {
    std::unique_ptr<GpuEncoder> encoder;
};

void* vl_video_gpu_create(int codec, void* device, int width, int height, int fps,
                          int bits_per_second) {
    if (!encoder_limits::create_ok(codec, width, height, fps, bits_per_second)) return nullptr;
    if (device == nullptr || env_set("VL_DISABLE_GPU_ENCODE")) return nullptr;
    if (env_set(codec == 2 ? "VL_DISABLE_HEVC_HW" : "VL_DISABLE_H264_HW")) return nullptr;
    try {
        auto handle = std::make_unique<GpuHandle>();
        handle->encoder = std::make_unique<GpuEncoder>();
        handle->encoder->open(codec, static_cast<ID3D11Device*>(device), width, height, fps,
                              bits_per_second);
        return handle.release();
    } catch (const std::exception& e) {
        report_gpu_fallback(e.what());
        return nullptr;
    }
}

void vl_video_gpu_destroy(void* handle) { delete static_cast<GpuHandle*>(handle); }

int vl_video_gpu_rates(void* handle, int fps, int bits_per_second) {
    auto* h = static_cast<GpuHandle*>(handle);
    if (h == nullptr || !encoder_limits::rates_ok(fps, bits_per_second)) return -1;
    h->encoder->pending_fps = fps;
    h->encoder->pending_bps = bits_per_second;
    return 0;
}

int vl_video_gpu_encode(void* handle, const RtcVideoFrame* frame, std::int64_t timestamp,
                        int keyframe, vl_encoded_callback callback, void* context) {
    auto* h = static_cast<GpuHandle*>(handle);
    if (h == nullptr || frame == nullptr || callback == nullptr) return -1;
    if (frame->device == nullptr || frame->texture == nullptr || frame->lock == nullptr ||
        frame->unlock == nullptr) {
        return -1;
    }
    if (frame->width < 1 || frame->width > 8192 || frame->height < 1 || frame->height > 8192) {
        return -1;
    }
    GpuEncoder& current = *h->encoder;
    if (frame->device != current.device.Get()) return -1;
    try {
        bool key = keyframe != 0;
        if (current.pending_fps != 0 &&
            rates_need_reopen(current.fps, current.bps, current.pending_fps,
                              current.pending_bps)) {
            const int fps = current.pending_fps;
            const int bps = current.pending_bps;
            // Taken once: a refused reopen is not tried on every frame.
            current.pending_fps = 0;
            current.pending_bps = 0;
            auto fresh = std::make_unique<GpuEncoder>();
            fresh->open(current.codec, current.device.Get(), current.width, current.height, fps,
                        bps);
            if (current.flush(callback, context) != 0) return -1;
            h->encoder = std::move(fresh);
            key = true;
        }
        return h->encoder->encode(*frame, timestamp, key, callback, context);
    } catch (const std::exception& e) {
        report_gpu_fallback(e.what());
        return -1;
    }
}

#endif


// ---- test seams ----

namespace encoder_testing {

void substitute_family(int family, const std::string& h264_name, const std::string& h265_name,
                       std::vector<std::pair<std::string, std::string>> options) {
    if (family < 1 || family > 3) return;
    std::lock_guard lock(substitutes_mutex);
    FamilyNames& names = substitutes[family];
    names.substituted = !h264_name.empty() || !h265_name.empty();
    names.h264 = h264_name;
    names.h265 = h265_name;
    names.options = std::move(options);
}

void fail_hardware_sends(int count) { failing_sends.store(count); }

void set_access_unit_limit(std::size_t bytes) { access_unit_limit.store(bytes); }

int hardware_opens() { return opens.load(); }

}  // namespace encoder_testing

}  // namespace velvane
