#pragma once
// The sending side's video encoders: the bridge's own encoder stage in
// front of the RTP payloader (webrtcbin has no encoder of its own).
//
// VideoEncoder is the operation set every encoder of the stage offers
// (InitEncode, Encode, SetRates, Release, GetEncoderInfo,
// RegisterEncodeCompleteCallback) with the results 0 ok, -1 error, -4 bad
// parameter, -7 not initialised. Three encoders:
// - HevcEncoderWrapper: H.265 through the codec table's H.265 entries;
// - HwH264EncoderWrapper: H.264 through the table's hardware H.264 entries,
//   falling back for good (until the next InitEncode) to the built-in
//   software encoder it owns;
// - the built-in software H.264 encoder (libx264 through libavcodec, set for
//   live use: zero latency, no B-frames, baseline, GOP 2 x fps, parameter
//   sets before every keyframe; above 1280x720 four slice threads, so a
//   picture is several slices, with no added frame delay).
// Both wrappers try the texture path first (gpu_encode_frame): a pushed
// texture goes to the table's GPU entries; a GPU failure latches that path
// off for the device and size until either changes.
//
// Threads: every operation of one encoder runs on one thread (the peer's
// encoding thread, or a test's); the host's encoded callbacks arrive inside
// Encode, and OnEncodedImage is called from there. No locks.
//
// Diagnostics with VL_CAST_PROFILE set: "[cast-encoder] H264 software
// fallback", "[cast-profile] hevc.encode ..." every 120 encodes and
// "[cast-profile] hevc.rates ..." on a bit-rate change.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/codecs.hpp"
#include "bridge/send_frames.hpp"

namespace velvane::bridge {

constexpr int kEncoderOk = 0;
constexpr int kEncoderError = -1;
constexpr int kEncoderBadParameter = -4;
constexpr int kEncoderUninitialized = -7;

enum class VideoCodecType { kH264, kH265, kOther };
enum class VideoFrameType { kKey, kDelta };

struct VideoCodecSettings {
    VideoCodecType type = VideoCodecType::kH264;
    int width = 0;
    int height = 0;
    int max_framerate = 30;
    int start_bitrate_kbps = 0;
    int simulcast_streams = 0;
};

struct EncoderSettings {
    int number_of_cores = 1;
};

struct EncodedImage {
    std::vector<std::uint8_t> data;  // one Annex B access unit
    std::uint32_t rtp_timestamp = 0;
    int width = 0;
    int height = 0;
    VideoFrameType type = VideoFrameType::kDelta;
    VideoCodecType codec = VideoCodecType::kH264;
    // H.264 only: packetisation mode 1 (non-interleaved), no temporal index.
    bool idr = false;
};

class EncodedImageCallback {
public:
    virtual ~EncodedImageCallback() = default;
    // 0 accepted; anything else is an error of the consumer.
    virtual int OnEncodedImage(const EncodedImage& image) = 0;
};

struct RateControlParameters {
    double framerate_fps = 0;
    std::uint32_t bitrate_sum = 0;  // bits per second
};

struct EncoderInfo {
    std::string implementation_name;
    bool is_hardware_accelerated = false;
    bool supports_native_handle = false;
    int requested_resolution_alignment = 1;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual int InitEncode(const VideoCodecSettings& codec, const EncoderSettings& settings) = 0;
    virtual int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
    virtual int Release() = 0;
    // `types` null: no particular frame type asked for.
    virtual int Encode(const SendVideoFrame& frame, const std::vector<VideoFrameType>* types) = 0;
    virtual void SetRates(const RateControlParameters& parameters) = 0;
    virtual EncoderInfo GetEncoderInfo() const = 0;
};

// libx264 through libavcodec; null when FFmpeg has no libx264.
std::unique_ptr<VideoEncoder> make_software_h264_encoder();

// Texture-path state of one wrapper.
struct GpuEncodeState {
    CodecHolder codecs;
    void* encoder = nullptr;
    void* device = nullptr;
    int width = 0;
    int height = 0;
    bool failed = false;
};

// 0 when the frame was encoded on the GPU, -1 when not (the caller then uses
// its CPU path).
int gpu_encode_frame(GpuEncodeState& state, int codec, const SendVideoFrame& frame, int fps,
                     int bits_per_second, bool keyframe, vl_encoded_callback callback,
                     void* context);
void gpu_encode_destroy(GpuEncodeState& state);

class HevcEncoderWrapper final : public VideoEncoder {
public:
    explicit HevcEncoderWrapper(CodecHolder codecs);
    ~HevcEncoderWrapper() override;
    int InitEncode(const VideoCodecSettings& codec, const EncoderSettings& settings) override;
    int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
    int Release() override;
    int Encode(const SendVideoFrame& frame, const std::vector<VideoFrameType>* types) override;
    void SetRates(const RateControlParameters& parameters) override;
    EncoderInfo GetEncoderInfo() const override;

private:
    static int on_encoded(void* context, const std::uint8_t* data, std::size_t size, int keyframe,
                          std::int64_t timestamp);
    void destroy_host();
    bool create_host();

    CodecHolder codecs_;
    GpuEncodeState gpu_;
    void* encoder_ = nullptr;
    EncodedImageCallback* callback_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int fps_ = 30;
    int bps_ = 4000000;
    int frame_width_ = 0;
    int frame_height_ = 0;
    int applied_fps_ = 0;
    int applied_bps_ = 0;
    bool paused_ = false;
    bool force_keyframe_ = true;
    bool error_ = false;
    unsigned encode_count_ = 0;
    double encode_us_ = 0;
};

class HwH264EncoderWrapper final : public VideoEncoder {
public:
    HwH264EncoderWrapper(CodecHolder codecs, std::unique_ptr<VideoEncoder> software);
    ~HwH264EncoderWrapper() override;
    int InitEncode(const VideoCodecSettings& codec, const EncoderSettings& settings) override;
    int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
    int Release() override;
    int Encode(const SendVideoFrame& frame, const std::vector<VideoFrameType>* types) override;
    void SetRates(const RateControlParameters& parameters) override;
    EncoderInfo GetEncoderInfo() const override;

    bool hardware() const { return encoder_ != nullptr; }

private:
    static int on_encoded(void* context, const std::uint8_t* data, std::size_t size, int keyframe,
                          std::int64_t timestamp);
    void destroy_host();
    int init_software();
    int encode_software(const SendVideoFrame& frame);

    CodecHolder codecs_;
    std::unique_ptr<VideoEncoder> software_;
    GpuEncodeState gpu_;
    VideoCodecSettings codec_settings_;
    EncoderSettings encoder_settings_;
    bool initialized_ = false;
    int frame_width_ = 0;
    int frame_height_ = 0;
    void* encoder_ = nullptr;
    EncodedImageCallback* callback_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int fps_ = 30;
    int bps_ = 4000000;
    int error_result_ = 0;
    bool paused_ = false;
    bool force_keyframe_ = true;
};

// An encoder format as the factory is asked for it.
struct VideoFormat {
    std::string name;
    std::map<std::string, std::string> parameters;
};

// Whether the table encodes H.265 (five entries present and x265 or a
// hardware encoder available).
bool hevc_encoding_available(const LoadedCodecTable& codecs);

// The factory: "H265"/"h265" with a working H.265 table gives the HEVC
// wrapper; "H264" with packetization-mode 1 and a profile-level-id starting
// "42" and the four hardware H.264 entries gives the H.264 wrapper over the
// built-in software encoder; other H.264 formats the built-in encoder; else
// null.
std::unique_ptr<VideoEncoder> create_video_encoder(const CodecHolder& codecs,
                                                   const VideoFormat& format);

}  // namespace velvane::bridge
