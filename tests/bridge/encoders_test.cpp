#include "bridge/encoder_wrappers.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "bridge/peer.hpp"
#include "bridge/send_frames.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include "bridge/video_sender.hpp"

namespace velvane::bridge {
namespace {

// ---- a scripted codec table: every encoder entry records its calls ----

struct Call {
    std::string entry;
    int a = 0, b = 0, c = 0, d = 0;
    int keyframe = -1;
};

// The encoding thread of the sender test calls the entries while the test
// reads them: the calls are guarded.
struct Script {
    std::mutex mutex;  // guards calls
    std::vector<Call> calls;
    int hevc_hardware = 0;
    int hevc_encode_result = 0;
    int h264_create_ok = 1;
    int h264_encode_result = 0;
    int gpu_create_ok = 1;
    int gpu_encode_result = 0;
    int rates_result = 0;
    // The H.265 encoder holds this many pictures back before it emits one
    // (as x265's frame threads do); encoding thread only.
    std::size_t hevc_hold = 0;
    // Size of each keyframe the scripted encoders emit (0: a few bytes);
    // encoding thread only.
    std::size_t key_unit_size = 0;
    std::deque<std::int64_t> held;
    int hevc_create_ok = 1;
    std::atomic<int> handles{0};  // live handles

    void add(Call call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    int count(const std::string& entry) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const Call& c : calls) n += c.entry == entry ? 1 : 0;
        return n;
    }
    std::optional<Call> last(const std::string& entry) {
        std::lock_guard lock(mutex);
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->entry == entry) return *it;
        }
        return std::nullopt;
    }
    std::optional<Call> at(std::size_t index) {
        std::lock_guard lock(mutex);
        if (index >= calls.size()) return std::nullopt;
        return calls[index];
    }
    void reset() {
        std::lock_guard lock(mutex);
        calls.clear();
        hevc_hardware = 0;
        hevc_encode_result = 0;
        h264_create_ok = 1;
        h264_encode_result = 0;
        gpu_create_ok = 1;
        gpu_encode_result = 0;
        rates_result = 0;
        hevc_hold = 0;
        key_unit_size = 0;
        held.clear();
        hevc_create_ok = 1;
        handles = 0;
    }
};

Script script;
int handle_storage[64];

void* new_handle() {
    ++script.handles;
    return &handle_storage[script.handles % 64];
}

int emit(vl_encoded_callback callback, void* context, int keyframe, std::int64_t timestamp) {
    static const std::uint8_t unit[] = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
    if (keyframe != 0 && script.key_unit_size > sizeof unit) {
        std::vector<std::uint8_t> large(script.key_unit_size, 0x5a);
        std::memcpy(large.data(), unit, sizeof unit);
        return callback(context, large.data(), large.size(), keyframe, timestamp);
    }
    return callback(context, unit, sizeof unit, keyframe, timestamp);
}

extern "C" {
void* s_gpu_create(int codec, void* device, int w, int h, int fps, int bps) {
    script.add({"gpu_create", codec, w, h, fps, -1});
    (void)device;
    (void)bps;
    return script.gpu_create_ok ? new_handle() : nullptr;
}
void s_gpu_destroy(void*) {
    --script.handles;
    script.add({"gpu_destroy"});
}
int s_gpu_rates(void*, int fps, int bps) {
    script.add({"gpu_rates", fps, bps});
    return 0;
}
int s_gpu_encode(void*, const RtcVideoFrame*, std::int64_t ts, int key, vl_encoded_callback cb,
                 void* ctx) {
    script.add({"gpu_encode", 0, 0, 0, 0, key});
    if (script.gpu_encode_result != 0) return script.gpu_encode_result;
    return emit(cb, ctx, key, ts) == 0 ? 0 : -1;
}
void* s_decoder_create(int) { return nullptr; }
void s_decoder_destroy(void*) {}
int s_decoder_push(void*, const std::uint8_t*, std::size_t, std::int64_t, vl_frame_callback, void*) {
    return -1;
}
void* s_hevc_create() { return nullptr; }
int s_hevc_decode(void*, const std::uint8_t*, std::size_t, std::int64_t, vl_planes_callback,
                  void*) {
    return -1;
}
void s_hevc_destroy(void*) {}
int s_hevc_available() { return 1; }
int s_hevc_hardware(void*) { return script.hevc_hardware; }
void* s_hevc_create_encoder(int w, int h, int fps, int bps) {
    script.add({"hevc_create", w, h, fps, bps});
    if (script.hevc_create_ok == 0) return nullptr;
    return new_handle();
}
int s_hevc_rates(void*, int fps, int bps) {
    script.add({"hevc_rates", fps, bps});
    return script.rates_result;
}
int s_hevc_encode(void*, const std::uint8_t*, int ys, const std::uint8_t*, int, const std::uint8_t*,
                  int, std::int64_t ts, int key, vl_encoded_callback cb, void* ctx) {
    script.add({"hevc_encode", ys, 0, 0, 0, key});
    if (script.hevc_encode_result != 0) return script.hevc_encode_result;
    script.held.push_back(ts);
    if (script.held.size() <= script.hevc_hold) return 0;
    const std::int64_t out = script.held.front();
    script.held.pop_front();
    return emit(cb, ctx, key, out) == 0 ? 0 : -1;
}
void s_hevc_destroy_encoder(void*) {
    --script.handles;
    script.add({"hevc_destroy"});
}
void* s_h264_create(int w, int h, int fps, int bps) {
    script.add({"h264_create", w, h, fps, bps});
    return script.h264_create_ok ? new_handle() : nullptr;
}
int s_h264_rates(void*, int fps, int bps) {
    script.add({"h264_rates", fps, bps});
    return 0;
}
int s_h264_encode(void*, const std::uint8_t*, int ys, const std::uint8_t*, int, const std::uint8_t*,
                  int, std::int64_t ts, int key, vl_encoded_callback cb, void* ctx) {
    script.add({"h264_encode", ys, 0, 0, 0, key});
    if (script.h264_encode_result != 0) return script.h264_encode_result;
    return emit(cb, ctx, key, ts) == 0 ? 0 : -1;
}
void s_h264_destroy(void*) {
    --script.handles;
    script.add({"h264_destroy"});
}
}

CodecHolder scripted_table() {
    auto holder = std::make_shared<LoadedCodecTable>();
    holder->table = CodecTable{VL_CODEC_TABLE_VERSION,
                               VL_CODEC_TABLE_SIZE,
                               s_gpu_create,
                               s_gpu_destroy,
                               s_gpu_rates,
                               s_gpu_encode,
                               s_decoder_create,
                               s_decoder_destroy,
                               s_decoder_push,
                               s_hevc_create,
                               s_hevc_decode,
                               s_hevc_destroy,
                               s_hevc_available,
                               s_hevc_hardware,
                               s_hevc_create_encoder,
                               s_hevc_rates,
                               s_hevc_encode,
                               s_hevc_destroy_encoder,
                               s_h264_create,
                               s_h264_rates,
                               s_h264_encode,
                               s_h264_destroy};
    return holder;
}

struct Received : EncodedImageCallback {
    std::vector<EncodedImage> images;
    int OnEncodedImage(const EncodedImage& image) override {
        images.push_back(image);
        return 0;
    }
};

std::shared_ptr<const SendFrameBuffer> cpu_buffer(int w, int h, std::uint8_t level = 128) {
    auto picture = I420Picture::make(w, h);
    std::memset(picture->bytes.data(), level, picture->bytes.size());
    return std::make_shared<I420SendBuffer>(picture);
}

// Hands the sender a grey CPU picture of w x h at timestamp_us.
int push_cpu(VideoSender& sender, std::int64_t timestamp_us, int w, int h) {
    return sender.push(timestamp_us, [w, h](std::shared_ptr<const SendFrameBuffer>& out) {
        out = cpu_buffer(w, h);
        return 0;
    });
}

// An appsrc of the sender's own, outside any pipeline; released at the end
// of the scope (after the sender of an inner scope is gone).
struct BareAppsrc {
    GstElement* element = gst_element_factory_make("appsrc", nullptr);
    BareAppsrc() {
        if (element != nullptr) gst_object_ref_sink(element);
    }
    ~BareAppsrc() {
        if (element != nullptr) gst_object_unref(element);
    }
    BareAppsrc(const BareAppsrc&) = delete;
    BareAppsrc& operator=(const BareAppsrc&) = delete;
};

// A texture record: device and size chosen by the test, white pixels.
struct Texture {
    int device_a = 0, device_b = 0, texture = 0;
    RtcVideoFrame frame(void* device, int w, int h) {
        RtcVideoFrame f{};
        f.handle = this;
        f.device = device;
        f.texture = &texture;
        f.width = w;
        f.height = h;
        f.addref = [](void*) {};
        f.release = [](void*) {};
        f.lock = [](void*) {};
        f.unlock = [](void*) {};
        f.read_bgra = [](void*, void* d, std::uint32_t stride) {
            std::memset(d, 0xff, stride);
            return 0;
        };
        return f;
    }
};

SendVideoFrame frame_of(std::shared_ptr<const SendFrameBuffer> buffer, std::uint32_t ts) {
    SendVideoFrame f;
    f.buffer = std::move(buffer);
    f.rtp_timestamp = ts;
    return f;
}

VideoCodecSettings settings(VideoCodecType type, int fps = 30, int kbps = 4000) {
    VideoCodecSettings s;
    s.type = type;
    s.width = 320;
    s.height = 240;
    s.max_framerate = fps;
    s.start_bitrate_kbps = kbps;
    return s;
}

class Encoders : public ::testing::Test {
protected:
    void SetUp() override { script.reset(); }
    void TearDown() override { EXPECT_EQ(script.handles, 0) << "a host encoder was left open"; }
};

TEST_F(Encoders, HevcInitEncodeChecksItsSettings) {
    struct Case {
        VideoCodecType type;
        int fps, kbps, simulcast;
        int result;
        int created_bps;  // -1: no create
    };
    const Case cases[] = {
        {VideoCodecType::kH265, 0, 4000, 0, -4, -1},   {VideoCodecType::kH265, 61, 4000, 0, -4, -1},
        {VideoCodecType::kH264, 30, 4000, 0, -4, -1},  {VideoCodecType::kH265, 30, 4000, 2, -4, -1},
        {VideoCodecType::kH265, 30, 0, 0, 0, 1000},    {VideoCodecType::kH265, 60, 2500, 1, 0, 2500000},
    };
    for (const Case& c : cases) {
        script.reset();
        HevcEncoderWrapper wrapper(scripted_table());
        VideoCodecSettings s = settings(c.type, c.fps, c.kbps);
        s.simulcast_streams = c.simulcast;
        EXPECT_EQ(wrapper.InitEncode(s, {}), c.result) << c.fps << " " << c.kbps;
        auto created = script.last("hevc_create");
        if (c.created_bps < 0) {
            EXPECT_FALSE(created);
        } else {
            ASSERT_TRUE(created);
            EXPECT_EQ(created->d, c.created_bps);
            EXPECT_EQ(created->c, c.fps);
        }
    }
}

TEST_F(Encoders, UninitialisedOrWithoutCallbackGivesMinusSeven) {
    Received out;
    const auto frame = frame_of(cpu_buffer(320, 240), 1);
    {
        HevcEncoderWrapper wrapper(scripted_table());
        EXPECT_EQ(wrapper.Encode(frame, nullptr), -7);
        ASSERT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH265), {}), 0);
        EXPECT_EQ(wrapper.Encode(frame, nullptr), -7);
        wrapper.RegisterEncodeCompleteCallback(&out);
        EXPECT_EQ(wrapper.Encode(frame, nullptr), 0);
        EXPECT_EQ(wrapper.Release(), 0);
        EXPECT_EQ(wrapper.Encode(frame, nullptr), -7);
    }
    {
        HwH264EncoderWrapper wrapper(scripted_table(), make_software_h264_encoder());
        EXPECT_EQ(wrapper.Encode(frame, nullptr), -7);
        ASSERT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH264), {}), 0);
        EXPECT_EQ(wrapper.Encode(frame, nullptr), -7);
        wrapper.RegisterEncodeCompleteCallback(&out);
        EXPECT_EQ(wrapper.Encode(frame, nullptr), 0);
        EXPECT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH265), {}), -4);
        EXPECT_EQ(wrapper.Encode(frame, nullptr), -7);
    }
    EXPECT_EQ(out.images.size(), 2u);
}

TEST_F(Encoders, ZeroRatePausesAndTheNextRateForcesAKeyframe) {
    Received out;
    HevcEncoderWrapper wrapper(scripted_table());
    ASSERT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH265), {}), 0);
    wrapper.RegisterEncodeCompleteCallback(&out);
    const auto buffer = cpu_buffer(320, 240);
    ASSERT_EQ(wrapper.Encode(frame_of(buffer, 1), nullptr), 0);
    ASSERT_EQ(wrapper.Encode(frame_of(buffer, 2), nullptr), 0);
    EXPECT_EQ(script.last("hevc_encode")->keyframe, 0);
    wrapper.SetRates({30, 0});
    const int encodes = script.count("hevc_encode");
    EXPECT_EQ(wrapper.Encode(frame_of(buffer, 3), nullptr), 0);
    EXPECT_EQ(script.count("hevc_encode"), encodes) << "a paused encoder encoded";
    wrapper.SetRates({30, 2000000});
    ASSERT_EQ(wrapper.Encode(frame_of(buffer, 4), nullptr), 0);
    EXPECT_EQ(script.last("hevc_encode")->keyframe, 1);
    EXPECT_EQ(out.images.back().type, VideoFrameType::kKey);
    EXPECT_EQ(out.images.back().rtp_timestamp, 4u);
    EXPECT_EQ(out.images.back().codec, VideoCodecType::kH265);
    EXPECT_EQ(out.images.back().width, 320);
}

TEST_F(Encoders, HardwareHevcRatesApplyPastTheThreshold) {
    struct Step {
        double fps;
        std::uint32_t bps;
        bool applied;
    };
    const Step steps[] = {
        {30, 4300000, false}, {30, 4500000, true},  {34, 4500000, false},
        {35, 4500000, true},  {std::nan(""), 5000000, true}, {0.5, 5000000, false},
        {120, 5000000, true},  // clamped to 60
    };
    script.hevc_hardware = 1;
    HevcEncoderWrapper wrapper(scripted_table());
    ASSERT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH265, 30, 4000), {}), 0);
    EXPECT_EQ(wrapper.GetEncoderInfo().implementation_name, "Intel QSV HEVC Main");
    EXPECT_TRUE(wrapper.GetEncoderInfo().is_hardware_accelerated);
    for (const Step& s : steps) {
        const int before = script.count("hevc_rates");
        wrapper.SetRates({s.fps, s.bps});
        EXPECT_EQ(script.count("hevc_rates") - before, s.applied ? 1 : 0) << s.fps << " " << s.bps;
    }
    EXPECT_EQ(script.last("hevc_rates")->a, 60);
    // x265 takes every change.
    script.hevc_hardware = 0;
    EXPECT_EQ(wrapper.GetEncoderInfo().implementation_name, "x265 HEVC Main");
    const int before = script.count("hevc_rates");
    wrapper.SetRates({60, 5000001});
    EXPECT_EQ(script.count("hevc_rates") - before, 1);
    // A refused rate reopens the encoder with the new rates and a keyframe.
    script.rates_result = -1;
    wrapper.SetRates({30, 3000000});
    auto created = script.last("hevc_create");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->c, 30);
    EXPECT_EQ(created->d, 3000000);
    Received out;
    wrapper.RegisterEncodeCompleteCallback(&out);
    ASSERT_EQ(wrapper.Encode(frame_of(cpu_buffer(320, 240), 9), nullptr), 0);
    EXPECT_EQ(script.last("hevc_encode")->keyframe, 1);
}

TEST_F(Encoders, TexturePathLatchesOffPerDeviceAndSize) {
    Texture texture;
    Received out;
    HevcEncoderWrapper wrapper(scripted_table());
    ASSERT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH265), {}), 0);
    wrapper.RegisterEncodeCompleteCallback(&out);
    auto textured = [&](void* device, int ow, int oh, std::uint32_t ts) {
        return frame_of(std::make_shared<PushedTextureBuffer>(texture.frame(device, 640, 480), ow,
                                                              oh),
                        ts);
    };
    // Works on the GPU: no CPU encode.
    ASSERT_EQ(wrapper.Encode(textured(&texture.device_a, 320, 240, 1), nullptr), 0);
    ASSERT_EQ(wrapper.Encode(textured(&texture.device_a, 320, 240, 2), nullptr), 0);
    EXPECT_EQ(script.count("gpu_create"), 1);
    EXPECT_EQ(script.count("gpu_encode"), 2);
    EXPECT_EQ(script.count("hevc_encode"), 0);
    // Switching to CPU frames forces a keyframe on the CPU path.
    ASSERT_EQ(wrapper.Encode(frame_of(cpu_buffer(320, 240), 3), nullptr), 0);
    EXPECT_EQ(script.last("hevc_encode")->keyframe, 1);
    EXPECT_EQ(script.count("gpu_destroy"), 1);
    // A failing GPU encode latches the path off for this device and size.
    script.gpu_encode_result = -1;
    ASSERT_EQ(wrapper.Encode(textured(&texture.device_a, 320, 240, 4), nullptr), 0);
    EXPECT_EQ(script.count("gpu_create"), 2);
    script.gpu_encode_result = 0;
    for (std::uint32_t ts = 5; ts < 8; ++ts) {
        ASSERT_EQ(wrapper.Encode(textured(&texture.device_a, 320, 240, ts), nullptr), 0);
    }
    EXPECT_EQ(script.count("gpu_create"), 2) << "the latched path was tried again";
    // A null create latches too.
    script.gpu_create_ok = 0;
    ASSERT_EQ(wrapper.Encode(textured(&texture.device_b, 320, 240, 8), nullptr), 0);
    ASSERT_EQ(wrapper.Encode(textured(&texture.device_b, 320, 240, 9), nullptr), 0);
    EXPECT_EQ(script.count("gpu_create"), 3);
    // Another size on the working device: back on the GPU, starting with a
    // keyframe.
    script.gpu_create_ok = 1;
    const int encodes = script.count("gpu_encode");
    ASSERT_EQ(wrapper.Encode(textured(&texture.device_b, 640, 480, 10), nullptr), 0);
    EXPECT_EQ(script.count("gpu_create"), 4);
    EXPECT_EQ(script.count("gpu_encode"), encodes + 1);
    EXPECT_EQ(script.last("gpu_encode")->keyframe, 1);
    auto created = script.last("gpu_create");
    EXPECT_EQ(created->a, 2);
    EXPECT_EQ(created->b, 640);
    EXPECT_EQ(created->c, 480);
}

TEST_F(Encoders, H264HardwareFailureMovesToSoftwareForGood) {
    ::setenv("VL_CAST_PROFILE", "1", 1);
    Received out;
    HwH264EncoderWrapper wrapper(scripted_table(), make_software_h264_encoder());
    ASSERT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH264), {}), 0);
    wrapper.RegisterEncodeCompleteCallback(&out);
    EXPECT_EQ(wrapper.GetEncoderInfo().implementation_name, "Intel QSV H264");
    const auto buffer = cpu_buffer(320, 240);
    ASSERT_EQ(wrapper.Encode(frame_of(buffer, 100), nullptr), 0);
    ASSERT_EQ(out.images.size(), 1u);
    EXPECT_TRUE(out.images[0].idr);
    script.h264_encode_result = -1;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(wrapper.Encode(frame_of(buffer, 200), nullptr), 0);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("[cast-encoder] H264 software fallback\n"), std::string::npos);
    script.h264_encode_result = 0;
    const int hardware_encodes = script.count("h264_encode");
    for (std::uint32_t ts = 300; ts < 600; ts += 100) {
        ASSERT_EQ(wrapper.Encode(frame_of(buffer, ts), nullptr), 0);
    }
    EXPECT_EQ(script.count("h264_encode"), hardware_encodes) << "hardware tried again";
    EXPECT_FALSE(wrapper.hardware());
    EXPECT_EQ(wrapper.GetEncoderInfo().implementation_name, "libx264 H264 software");
    ASSERT_GE(out.images.size(), 5u);
    // The software encoder's first picture is a keyframe with its headers.
    EXPECT_EQ(out.images[1].type, VideoFrameType::kKey);
    EXPECT_EQ(out.images[1].rtp_timestamp, 200u);
    EXPECT_EQ(out.images.back().rtp_timestamp, 500u);
    const auto& key = out.images[1].data;
    bool sps = false;
    for (std::size_t i = 0; i + 4 < key.size(); ++i) {
        if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1 && (key[i + 3] & 0x1f) == 7) sps = true;
    }
    EXPECT_TRUE(sps);
    // The next InitEncode tries the hardware again.
    ASSERT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH264), {}), 0);
    EXPECT_TRUE(wrapper.hardware());
    ::unsetenv("VL_CAST_PROFILE");
}

TEST_F(Encoders, H264WithoutHardwareUsesSoftwareFromTheStart) {
    script.h264_create_ok = 0;
    Received out;
    HwH264EncoderWrapper wrapper(scripted_table(), make_software_h264_encoder());
    wrapper.RegisterEncodeCompleteCallback(&out);
    ASSERT_EQ(wrapper.InitEncode(settings(VideoCodecType::kH264), {}), 0);
    EXPECT_FALSE(wrapper.hardware());
    EXPECT_FALSE(wrapper.GetEncoderInfo().is_hardware_accelerated);
    ASSERT_EQ(wrapper.Encode(frame_of(cpu_buffer(320, 240), 7), nullptr), 0);
    ASSERT_EQ(out.images.size(), 1u);
    EXPECT_EQ(out.images[0].type, VideoFrameType::kKey);
    wrapper.SetRates({30, 0});
    ASSERT_EQ(wrapper.Encode(frame_of(cpu_buffer(320, 240), 8), nullptr), 0);
    EXPECT_EQ(out.images.size(), 1u) << "paused software encoder encoded";
    wrapper.SetRates({30, 1000000});
    ASSERT_EQ(wrapper.Encode(frame_of(cpu_buffer(320, 240), 9), nullptr), 0);
    ASSERT_EQ(out.images.size(), 2u);
    EXPECT_EQ(out.images[1].type, VideoFrameType::kKey);
}

TEST_F(Encoders, FactoryPicksTheWrapperByFormat) {
    const CodecHolder table = scripted_table();
    struct Case {
        VideoFormat format;
        const char* kind;  // "hevc", "wrapper", "software", "none"
    };
    const std::vector<Case> cases = {
        {{"H265", {}}, "hevc"},
        {{"h265", {}}, "hevc"},
        {{"H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}}, "wrapper"},
        {{"H264", {{"packetization-mode", "0"}, {"profile-level-id", "42e01f"}}}, "software"},
        {{"H264", {{"packetization-mode", "1"}, {"profile-level-id", "640c1f"}}}, "software"},
        {{"h264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}}, "software"},
        {{"VP8", {}}, "none"},
    };
    for (const Case& c : cases) {
        auto encoder = create_video_encoder(table, c.format);
        const std::string kind = !encoder                                       ? "none"
                                 : dynamic_cast<HevcEncoderWrapper*>(encoder.get()) ? "hevc"
                                 : dynamic_cast<HwH264EncoderWrapper*>(encoder.get())
                                     ? "wrapper"
                                     : "software";
        EXPECT_EQ(kind, c.kind) << c.format.name;
    }
    // Without a table: no H.265 and the software H.264 encoder.
    const auto empty = std::make_shared<LoadedCodecTable>();
    EXPECT_EQ(create_video_encoder(empty, {"H265", {}}), nullptr);
    auto h264 = create_video_encoder(
        empty, {"H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}});
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->GetEncoderInfo().implementation_name, "libx264 H264 software");
}

// The sender's encoding stage: a keyframe request (what a receiver's PLI
// turns into) makes the next encoded frame a keyframe, and the encoder's
// name becomes the peer's statistic.
TEST_F(Encoders, KeyframeRequestReachesTheNextEncode) {
    gst_init(nullptr, nullptr);
    BareAppsrc bare;
    GstElement* appsrc = bare.element;
    ASSERT_NE(appsrc, nullptr);
    {
        VideoSender sender(scripted_table());
        sender.set_codec(2);
        sender.set_repeats(false);
        ASSERT_TRUE(sender.start(appsrc));
        auto push = [&](std::int64_t t) {
            return push_cpu(sender, t, 320, 240);
        };
        // Before the peer is connected nothing is encoded; only the newest
        // picture is kept, and it is the first encoded, as a keyframe.
        ASSERT_EQ(push(0), 0);
        ASSERT_EQ(push(500), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(script.count("hevc_encode"), 0);
        sender.start_sending();
        auto encoded = [&](int n) {
            for (int i = 0; i < 200 && script.count("hevc_encode") < n; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return script.count("hevc_encode") >= n;
        };
        ASSERT_TRUE(encoded(1));
        EXPECT_EQ(script.last("hevc_encode")->keyframe, 1);
        std::int64_t t = 1000;
        for (int n = 2; n <= 4; ++n) {
            ASSERT_EQ(push(t += 33333), 0);
            ASSERT_TRUE(encoded(n));
        }
        EXPECT_EQ(script.at(1)->entry, "hevc_encode");
        EXPECT_EQ(script.last("hevc_encode")->keyframe, 0);
        sender.request_keyframe();
        ASSERT_EQ(push(t += 33333), 0);
        ASSERT_TRUE(encoded(5));
        EXPECT_EQ(script.last("hevc_encode")->keyframe, 1);
        ASSERT_EQ(push(t += 33333), 0);
        ASSERT_TRUE(encoded(6));
        EXPECT_EQ(script.last("hevc_encode")->keyframe, 0);
        EXPECT_EQ(sender.encoder_name(), "x265 HEVC Main");
        // Limits reach the encoder as rates.
        sender.set_rates(60, 8000000);
        ASSERT_EQ(push(t += 33333), 0);
        ASSERT_TRUE(encoded(7));
        auto rates = script.last("hevc_rates");
        ASSERT_TRUE(rates);
        EXPECT_EQ(rates->a, 60);
        EXPECT_EQ(rates->b, 8000000);
        EXPECT_EQ(push(t), -2);
        sender.stop();
        EXPECT_EQ(push(t + 1), -2);
    }
}

// A full appsrc drops its oldest access unit, which the pictures after it
// refer to: the picture encoded after the overflow is a keyframe. The
// appsrc is live and paused, so nothing drains it.
TEST_F(Encoders, AppsrcOverflowMakesTheNextPictureAKeyframe) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    ASSERT_TRUE(pipeline && appsrc && sink);
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-buffers",
                 static_cast<guint64>(3), nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    gst_bin_add_many(GST_BIN(pipeline), appsrc, sink, nullptr);
    ASSERT_TRUE(gst_element_link(appsrc, sink));
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    {
        VideoSender sender(scripted_table());
        sender.set_codec(2);
        sender.set_repeats(false);
        ASSERT_TRUE(sender.start(appsrc));
        sender.start_sending();
        std::int64_t t = 0;
        for (int n = 1; n <= 6; ++n) {
            ASSERT_EQ(push_cpu(sender, t += 33333, 320, 240), 0);
            for (int i = 0; i < 200 && script.count("hevc_encode") < n; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_EQ(script.count("hevc_encode"), n);
        }
        std::vector<int> keys;
        {
            std::lock_guard lock(script.mutex);
            for (const Call& call : script.calls) {
                if (call.entry == "hevc_encode") keys.push_back(call.keyframe);
            }
        }
        // The first after start_sending; the fourth unit found three
        // waiting and pushed the oldest out, and so did each one after it.
        EXPECT_EQ(keys, (std::vector<int>{1, 0, 0, 0, 1, 1}));
        sender.stop();
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// The sender's own queue bound: a keyframe far larger than the pictures
// after it (a detailed screen) waits in the queue beside them and is not
// dropped; a unit that fills the byte bound is, and the picture after the
// drop is a keyframe. The appsrc is live and paused, so nothing drains it.
TEST_F(Encoders, QueueKeepsLargeKeyframesAndCountsItsBytes) {
    struct Row {
        std::size_t key_size;
        std::vector<int> keys;  // keyframe flag of each encoded picture
        int level;              // units waiting in the appsrc at the end (-1: not checked)
    };
    const Row rows[] = {
        {260000, {1, 0, 0, 0, 0, 0}, 6},
        {4u << 20, {1, 0, 0, 0, 0, 0}, 6},
        // The second unit finds the bound reached and pushes the keyframe
        // out; so does each unit after a keyframe.
        {VideoSender::kQueueBytes, {1, 0, 1, 0, 1, 0}, -1},
    };
    gst_init(nullptr, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key_size);
        script.reset();
        script.key_unit_size = row.key_size;
        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        ASSERT_TRUE(pipeline && appsrc && sink);
        g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
        VideoSender::bound_queue(appsrc);
        gst_bin_add_many(GST_BIN(pipeline), appsrc, sink, nullptr);
        ASSERT_TRUE(gst_element_link(appsrc, sink));
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        {
            VideoSender sender(scripted_table());
            sender.set_codec(2);
            sender.set_repeats(false);
            ASSERT_TRUE(sender.start(appsrc));
            sender.start_sending();
            std::int64_t t = 0;
            for (int n = 1; n <= 6; ++n) {
                ASSERT_EQ(push_cpu(sender, t += 33333, 320, 240), 0);
                for (int i = 0; i < 400 && sender.frames_encoded() < static_cast<unsigned>(n);
                     ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                ASSERT_EQ(sender.frames_encoded(), static_cast<unsigned>(n));
            }
            std::vector<int> keys;
            {
                std::lock_guard lock(script.mutex);
                for (const Call& call : script.calls) {
                    if (call.entry == "hevc_encode") keys.push_back(call.keyframe);
                }
            }
            EXPECT_EQ(keys, row.keys);
            if (row.level >= 0) {
                EXPECT_EQ(gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc)),
                          static_cast<guint64>(row.level));
            }
            sender.stop();
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    script.key_unit_size = 0;
}

// Under a frame-rate limit the pushed timestamps decide which pictures go
// to the encoder: no more than the rate, and an uneven push at the rate
// loses nothing.
TEST_F(Encoders, FrameRateLimitDropsByPushedTimestamps) {
    struct Case {
        const char* name;
        int limit;               // 0: none set
        std::int64_t step_us;    // between pushed timestamps
        std::int64_t jitter_us;  // alternately added and taken away
        int pushes;
        std::uint64_t over_rate_min, over_rate_max;
    };
    const Case cases[] = {
        {"60 under 30", 30, 16667, 0, 120, 60, 60},
        {"120 under 30", 30, 8333, 0, 120, 88, 90},
        {"60 under 30 with jitter", 30, 16667, 4000, 120, 59, 61},
        {"30 under 30 with jitter", 30, 33333, 6000, 90, 0, 0},
        {"60 under 60", 60, 16667, 0, 120, 0, 0},
        {"60 without a limit", 0, 16667, 0, 120, 0, 0},
        {"25 under 30", 30, 40000, 0, 50, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoSender sender(scripted_table());
        sender.start_sending();
        if (c.limit != 0) sender.set_rates(c.limit, 2000000);
        for (int n = 0; n < c.pushes; ++n) {
            const std::int64_t jitter = n % 2 == 0 ? c.jitter_us : -c.jitter_us;
            ASSERT_EQ(push_cpu(sender, 1000000 + n * c.step_us + jitter, 64, 48), 0);
        }
        EXPECT_GE(sender.frames_over_rate(), c.over_rate_min);
        EXPECT_LE(sender.frames_over_rate(), c.over_rate_max);
    }
}

// Timestamps far apart and up to the end of int64 (the host's clock is its
// own): taken, limited and stamped without an overflow (the sanitizer
// build would report one), and nothing re-sent past the last timestamp.
TEST_F(Encoders, ExtremeTimestampsAreTakenWithoutOverflow) {
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    ASSERT_TRUE(pipeline && appsrc && sink);
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), appsrc, sink, nullptr);
    ASSERT_TRUE(gst_element_link(appsrc, sink));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    {
        VideoSender sender(scripted_table());
        sender.set_codec(2);
        ASSERT_TRUE(sender.start(appsrc));
        sender.start_sending();
        sender.set_rates(60, 2000000);
        const std::int64_t stamps[] = {0,         1,
                                       INT64_MAX / 4000, INT64_MAX / 1000 + 1,
                                       INT64_MAX / 2,    INT64_MAX - 2000000,
                                       INT64_MAX - 10,   INT64_MAX};
        int n = 0;
        for (const std::int64_t t : stamps) {
            ASSERT_EQ(push_cpu(sender, t, 64, 48), 0)
                << t;
            ++n;
            for (int i = 0; i < 200 && script.count("hevc_encode") < n - 1; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The second came a microsecond after the first, the last ten after
        // the one before: over the rate.
        EXPECT_EQ(sender.frames_over_rate(), 2u);
        EXPECT_GE(sender.frames_encoded(), 6u);
        sender.stop();
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// The units a fakesink handed off (its streaming thread). At namespace
// scope, so it exists before any streaming thread does: GStreamer reuses
// pooled threads and hands work to them through GLib primitives the thread
// sanitizer does not see, so an object made on a test's stack would look
// unsynchronised to it.
struct HandedOff {
    std::mutex mutex;  // guards units
    std::vector<std::vector<std::uint8_t>> units;
};
HandedOff handed_off;

// H.264 access units as they leave the sender: the payloader adds no
// parameter sets, so a keyframe without them gets the encoder's last ones in
// front of its first slice (after a leading delimiter), once per access
// unit whatever its number of slices; everything else leaves as it came.
TEST_F(Encoders, KeyframesLeaveWithTheirParameterSetsOnce) {
    gst_init(nullptr, nullptr);
    using Bytes = std::vector<std::uint8_t>;
    const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f};
    const Bytes sps2 = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x28};
    const Bytes pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
    const Bytes aud = {0, 0, 0, 1, 0x09, 0xf0};
    const Bytes idr0 = {0, 0, 1, 0x65, 0x88, 0x84, 0x00};  // first_mb 0
    const Bytes idr1 = {0, 0, 1, 0x65, 0x00, 0x91, 0x11};  // a later slice
    const Bytes p0 = {0, 0, 0, 1, 0x41, 0x9a, 0x00};
    const Bytes hevc_idr = {0, 0, 0, 1, 0x26, 0x01, 0xaf};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes in;
        VideoFrameType type;
        VideoCodecType codec;
        Bytes out;
    };
    // In order: each case sees the sets the cases before it left.
    const std::vector<Case> cases = {
        {"a keyframe before any set", cat({idr0, idr1}), VideoFrameType::kKey,
         VideoCodecType::kH264, cat({idr0, idr1})},
        {"a keyframe with its sets", cat({aud, sps, pps, idr0, idr1, idr1, idr1}),
         VideoFrameType::kKey, VideoCodecType::kH264, cat({aud, sps, pps, idr0, idr1, idr1, idr1})},
        {"a delta unit", cat({aud, p0}), VideoFrameType::kDelta, VideoCodecType::kH264,
         cat({aud, p0})},
        {"slices only", cat({idr0, idr1, idr1, idr1}), VideoFrameType::kKey,
         VideoCodecType::kH264, cat({sps, pps, idr0, idr1, idr1, idr1})},
        {"after a delimiter", cat({aud, idr0, idr1}), VideoFrameType::kKey,
         VideoCodecType::kH264, cat({aud, sps, pps, idr0, idr1})},
        {"a new SPS of its own", cat({sps2, idr0}), VideoFrameType::kKey, VideoCodecType::kH264,
         cat({sps2, pps, idr0})},
        {"the newer SPS kept", cat({pps, idr0, idr1}), VideoFrameType::kKey,
         VideoCodecType::kH264, cat({sps2, pps, idr0, idr1})},
        {"H.265 untouched", hevc_idr, VideoFrameType::kKey, VideoCodecType::kH265, hevc_idr},
    };
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    ASSERT_TRUE(pipeline && appsrc && sink);
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, nullptr);
    HandedOff& seen = handed_off;
    {
        std::lock_guard lock(seen.mutex);
        seen.units.clear();
    }
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
                         auto* s = static_cast<HandedOff*>(data);
                         Bytes bytes(gst_buffer_get_size(buffer));
                         gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
                         std::lock_guard lock(s->mutex);
                         s->units.push_back(std::move(bytes));
                     }),
                     &seen);
    gst_bin_add_many(GST_BIN(pipeline), appsrc, sink, nullptr);
    ASSERT_TRUE(gst_element_link(appsrc, sink));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    {
        VideoSender sender(scripted_table());
        ASSERT_TRUE(sender.start(appsrc));
        for (const Case& c : cases) {
            EncodedImage image;
            image.data = c.in;
            image.type = c.type;
            image.codec = c.codec;
            ASSERT_EQ(sender.OnEncodedImage(image), 0) << c.name;
        }
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(seen.mutex);
                if (seen.units.size() >= cases.size()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        sender.stop();
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.units.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen.units[i], cases[i].out) << cases[i].name;
    }
}

// An encoder that holds pictures back gets the last one again, one frame
// period later, until the last real picture has come out; one that holds
// nothing gets it once (for receivers that wait for the next picture).
TEST_F(Encoders, HeldPicturesAreSentOutWhenTheScreenIsStill) {
    gst_init(nullptr, nullptr);
    struct Case {
        std::size_t hold;
        std::uint64_t repeated;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}}) {
        SCOPED_TRACE(c.hold);
        script.reset();
        script.hevc_hold = c.hold;
        BareAppsrc bare;
        GstElement* appsrc = bare.element;
        ASSERT_NE(appsrc, nullptr);
        {
            VideoSender sender(scripted_table());
            sender.set_codec(2);
            ASSERT_TRUE(sender.start(appsrc));
            sender.start_sending();
            for (int n = 1; n <= 3; ++n) {
                ASSERT_EQ(push_cpu(sender, n * 10000, 320, 240), 0);
                for (int i = 0; i < 200 && script.count("hevc_encode") < n; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            // Three real pictures out, after `repeated` re-sends.
            for (int i = 0; i < 400 && sender.frames_encoded() < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_GE(sender.frames_encoded(), 3u);
            EXPECT_EQ(sender.frames_repeated(), c.repeated);
            sender.stop();
        }
    }
}

// An encoder that does not open for a size is not tried again (with every
// hardware family) for each picture of that size; a new size tries again.
// Odd sizes reach the encoder cut to even ones, tiny ones padded.
TEST_F(Encoders, SizesAreAlignedAndAFailedOpenIsNotRetriedPerPicture) {
    gst_init(nullptr, nullptr);
    BareAppsrc bare;
    GstElement* appsrc = bare.element;
    ASSERT_NE(appsrc, nullptr);
    {
        script.hevc_create_ok = 0;
        VideoSender sender(scripted_table());
        sender.set_codec(2);
        sender.set_repeats(false);
        ASSERT_TRUE(sender.start(appsrc));
        sender.start_sending();
        std::int64_t t = 0;
        auto push = [&](int w, int h) {
            EXPECT_EQ(push_cpu(sender, t += 33333, w, h), 0);
            // Mostly taken by the encoding thread before the next one comes
            // (one replaced in the slot only makes fewer attempts).
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        };
        for (int n = 0; n < 5; ++n) push(801, 601);
        EXPECT_EQ(script.count("hevc_create"), 1);
        auto create = script.last("hevc_create");
        ASSERT_TRUE(create);
        EXPECT_EQ(create->a, 800);
        EXPECT_EQ(create->b, 600);
        for (int n = 0; n < 3; ++n) push(7, 5);
        EXPECT_EQ(script.count("hevc_create"), 2);
        create = script.last("hevc_create");
        ASSERT_TRUE(create);
        EXPECT_EQ(create->a, 16);
        EXPECT_EQ(create->b, 16);
        // Once it opens, odd pictures are encoded at the even size.
        script.hevc_create_ok = 1;
        push(321, 241);
        for (int i = 0; i < 200 && script.count("hevc_encode") < 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(script.count("hevc_create"), 3);
        EXPECT_EQ(script.count("hevc_encode"), 1);
        create = script.last("hevc_create");
        ASSERT_TRUE(create);
        EXPECT_EQ(create->a, 320);
        EXPECT_EQ(create->b, 240);
        sender.stop();
    }
}

// An encoder that does not open for a picture is told to the host once per
// codec and size (the bridge queues it as an error event), not per picture.
TEST_F(Encoders, AnEncoderThatDoesNotOpenIsReportedOncePerSize) {
    gst_init(nullptr, nullptr);
    BareAppsrc bare;
    GstElement* appsrc = bare.element;
    ASSERT_NE(appsrc, nullptr);
    {
        script.hevc_create_ok = 0;
        VideoSender sender(scripted_table());
        std::mutex mutex;
        std::vector<std::string> errors;  // guarded by mutex
        sender.set_error_sink([&](const std::string& text) {
            std::lock_guard lock(mutex);
            errors.push_back(text);
        });
        sender.set_codec(2);
        sender.set_repeats(false);
        ASSERT_TRUE(sender.start(appsrc));
        sender.start_sending();
        std::int64_t t = 0;
        auto push = [&](int w, int h) {
            const int before = script.count("hevc_create");
            EXPECT_EQ(push_cpu(sender, t += 33333, w, h), 0);
            for (int i = 0; i < 200 && script.count("hevc_create") == before; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The encoding thread is done with the picture once it asked.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        push(640, 480);
        push(640, 480);
        push(320, 240);
        sender.stop();
        std::lock_guard lock(mutex);
        EXPECT_EQ(errors, (std::vector<std::string>{
                              "Video encoder could not be opened for H.265 at 640x480",
                              "Video encoder could not be opened for H.265 at 320x240"}));
    }
}

}  // namespace
}  // namespace velvane::bridge

namespace velvane::bridge {
namespace {

// The built-in software encoder's pictures decode back with their content:
// counter blocks in the top rows of a 1280 x 720 moving pattern.
TEST(SoftwareH264, RoundTripKeepsTheCounterBlocks) {
    auto encoder = make_software_h264_encoder();
    ASSERT_TRUE(encoder);
    Received out;
    encoder->RegisterEncodeCompleteCallback(&out);
    VideoCodecSettings s = settings(VideoCodecType::kH264, 30, 3000);
    s.width = 1280;
    s.height = 720;
    ASSERT_EQ(encoder->InitEncode(s, {}), 0);
    std::vector<std::uint8_t> bgra(1280 * 720 * 4);
    for (int n = 0; n < 45; ++n) {
        for (int y = 0; y < 720; ++y) {
            for (int x = 0; x < 1280; ++x) {
                std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * 1280 + x) * 4];
                const auto v = static_cast<std::uint8_t>(((x + 4 * n) ^ y) & 0xff);
                p[0] = p[1] = v;
                p[2] = static_cast<std::uint8_t>(v / 2 + 64);
                p[3] = 255;
            }
        }
        for (int bit = 0; bit < 8; ++bit) {
            const bool set = ((n >> (7 - bit)) & 1) != 0;
            for (int y = 0; y < 16; ++y) {
                std::memset(&bgra[(static_cast<std::size_t>(y) * 1280 + bit * 16) * 4],
                            set ? 0 : 255, 64);
            }
        }
        auto picture = bgra_to_i420(bgra.data(), 1280 * 4, 1280, 720);
        ASSERT_TRUE(picture);
        SendVideoFrame frame;
        frame.buffer = std::make_shared<I420SendBuffer>(picture);
        frame.rtp_timestamp = static_cast<std::uint32_t>(n * 3000);
        ASSERT_EQ(encoder->Encode(frame, nullptr), 0);
    }
    ASSERT_EQ(out.images.size(), 45u);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    std::vector<int> counters;
    for (const auto& image : out.images) {
        ASSERT_EQ(av_new_packet(packet, static_cast<int>(image.data.size())), 0);
        std::memcpy(packet->data, image.data.data(), image.data.size());
        ASSERT_EQ(avcodec_send_packet(context, packet), 0);
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, decoded) == 0) {
            int value = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int luma = decoded->data[0][8 * decoded->linesize[0] + bit * 16 + 8];
                value = (value << 1) | (luma < 128 ? 1 : 0);
            }
            counters.push_back(value);
        }
    }
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    ASSERT_EQ(counters.size(), 45u);
    for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], static_cast<int>(i));
}

}  // namespace
}  // namespace velvane::bridge
