#pragma once
// GpuDecoderWrapper: runs the host's decoder entries for one received video
// stream. Used on one thread at a time (the receive chain's appsink
// streaming thread); decoded frames go to the registered sink as
// TextureFrameBuffers that keep the codec table loaded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "bridge/codecs.hpp"
#include "bridge/frames.hpp"

namespace velvane::bridge {

class GpuDecoderWrapper {
public:
    static constexpr int kOk = 0;
    static constexpr int kError = -1;
    static constexpr int kUninitialized = -7;

    using FrameSink = std::function<void(std::shared_ptr<const TextureFrameBuffer>)>;

    GpuDecoderWrapper(CodecHolder codecs, int codec);
    ~GpuDecoderWrapper();
    GpuDecoderWrapper(const GpuDecoderWrapper&) = delete;
    GpuDecoderWrapper& operator=(const GpuDecoderWrapper&) = delete;

    // Replaces any previous host decoder; true when the new one exists.
    bool configure();
    void register_decode_complete_callback(FrameSink sink);
    // One access unit (Annex B); kOk, kError (any non-zero host result, 1
    // included) or kUninitialized without decoder or sink.
    int decode(const std::uint8_t* data, std::size_t size, std::int64_t timestamp_us);
    void release();
    // "FFmpeg D3D11VA" once the latest decoded frame carried a texture,
    // else "FFmpeg software".
    const char* implementation_name() const;

private:
    static int on_decoded(void* context, const RtcVideoFrame* frame);

    CodecHolder codecs_;
    int codec_;
    void* decoder_ = nullptr;
    // Written on the streaming thread that decodes, read by any host thread.
    std::atomic<bool> texture_seen_{false};
    FrameSink sink_;
};

}  // namespace velvane::bridge
