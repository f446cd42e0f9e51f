#pragma once
// Decoded video frames held by a peer and handed out to the host.
//
// A FrameBuffer is immutable after construction and shared
// (std::shared_ptr); it never refers to the peer or its elements, so a frame
// handed out stays readable after the peer is destroyed. Two kinds:
// - I420FrameBuffer: a GstSample holding I420 from the built-in decoder;
// - TextureFrameBuffer: a host decoder's RtcVideoFrame (one reference taken
//   with addref, given back with release) plus a codec-table holder, which
//   keeps the host's module loaded while the frame lives.
// RtcFrameHolder is the handle placed in records given out by
// vl_rtc_read_video: an atomic count plus one buffer reference; its callbacks
// may run on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "bridge/codecs.hpp"
#include "bridge/vl_webrtc.h"

typedef struct _GstSample GstSample;

namespace velvane::bridge {

class FrameBuffer {
public:
    virtual ~FrameBuffer() = default;
    virtual bool native() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The host record of a native buffer, else null.
    virtual const RtcVideoFrame* host_record() const { return nullptr; }
    // Writes width x 4 byte BGRA rows; 0 on success, -1 on failure.
    virtual int read_bgra(void* destination, std::uint32_t stride) const = 0;
};

class I420FrameBuffer final : public FrameBuffer {
public:
    // Takes over one reference to `sample`; null when its caps are not
    // I420 video.
    static std::shared_ptr<I420FrameBuffer> adopt(GstSample* sample);
    ~I420FrameBuffer() override;

    bool native() const override { return false; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int read_bgra(void* destination, std::uint32_t stride) const override;

private:
    I420FrameBuffer() = default;
    GstSample* sample_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int offsets_[3] = {};
    int strides_[3] = {};
};

class TextureFrameBuffer final : public FrameBuffer {
public:
    // Takes one reference to the host frame with its addref.
    TextureFrameBuffer(const RtcVideoFrame& record, CodecHolder holder);
    ~TextureFrameBuffer() override;  // the host frame's release

    bool native() const override { return true; }
    int width() const override { return record_.width; }
    int height() const override { return record_.height; }
    const RtcVideoFrame* host_record() const override { return &record_; }
    int read_bgra(void* destination, std::uint32_t stride) const override;

    // I420 copy through the host's read_bgra; empty on failure. Planes are
    // packed: Y (width x height), then U and V ((width+1)/2 x (height+1)/2).
    std::vector<std::uint8_t> to_i420() const;

private:
    RtcVideoFrame record_;
    CodecHolder holder_;
};

struct RtcFrameHolder {
    std::atomic<std::int32_t> count{1};
    std::shared_ptr<const FrameBuffer> buffer;
};

// Fills `out` for a frame handed out to the host (one holder reference).
void fill_frame_record(RtcVideoFrame& out, std::shared_ptr<const FrameBuffer> buffer,
                       std::int64_t timestamp_us);

// CLOCK_MONOTONIC in microseconds.
std::int64_t monotonic_us();

}  // namespace velvane::bridge
