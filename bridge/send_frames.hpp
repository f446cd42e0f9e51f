#pragma once
// Frames on the sending side: what a host pushes, as the encoders see it.
//
// A SendFrameBuffer is immutable after construction and shared
// (std::shared_ptr), so the source, the encoding thread and the tests may
// hold it at once; its last reference may drop on any thread.
// - I420SendBuffer: a picture converted (and letterboxed) at push time.
// - PushedTextureBuffer: a copy of the host's RtcVideoFrame plus the output
//   size; one reference on the host frame (addref when built, release when
//   the buffer dies). Its pixels are read through read_bgra only when a CPU
//   encoder needs them, and always letterboxed into the output size.

#include <cstdint>
#include <memory>
#include <vector>

#include "bridge/vl_webrtc.h"

namespace velvane::bridge {

// A packed I420 picture: Y (stride = width), then U and V (stride =
// (width + 1) / 2).
struct I420Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;

    static std::shared_ptr<I420Picture> make(int width, int height);
    int chroma_width() const { return (width + 1) / 2; }
    int chroma_height() const { return (height + 1) / 2; }
    std::uint8_t* y() { return bytes.data(); }
    std::uint8_t* u() { return y() + static_cast<std::size_t>(width) * height; }
    std::uint8_t* v() {
        return u() + static_cast<std::size_t>(chroma_width()) * chroma_height();
    }
    const std::uint8_t* y() const { return bytes.data(); }
    const std::uint8_t* u() const { return y() + static_cast<std::size_t>(width) * height; }
    const std::uint8_t* v() const {
        return u() + static_cast<std::size_t>(chroma_width()) * chroma_height();
    }
    void fill_black();
};

class SendFrameBuffer {
public:
    virtual ~SendFrameBuffer() = default;
    virtual bool native() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The host's record of a native buffer, else null.
    virtual const RtcVideoFrame* host_record() const { return nullptr; }
    // The picture in I420 of width() x height(); null on failure.
    virtual std::shared_ptr<const I420Picture> to_i420() const = 0;
};

class I420SendBuffer final : public SendFrameBuffer {
public:
    explicit I420SendBuffer(std::shared_ptr<const I420Picture> picture)
        : picture_(std::move(picture)) {}
    bool native() const override { return false; }
    int width() const override { return picture_->width; }
    int height() const override { return picture_->height; }
    std::shared_ptr<const I420Picture> to_i420() const override { return picture_; }

private:
    std::shared_ptr<const I420Picture> picture_;
};

class PushedTextureBuffer final : public SendFrameBuffer {
public:
    // Takes one reference to the host frame with its addref.
    PushedTextureBuffer(const RtcVideoFrame& record, int output_width, int output_height);
    ~PushedTextureBuffer() override;  // the host frame's release

    bool native() const override { return true; }
    int width() const override { return output_width_; }
    int height() const override { return output_height_; }
    const RtcVideoFrame* host_record() const override { return &record_; }
    std::shared_ptr<const I420Picture> to_i420() const override;

private:
    RtcVideoFrame record_;
    int output_width_;
    int output_height_;
};

// A CPU picture cut to, or padded with black to, another size (its
// top-left corner kept): what the encoders get when a pushed size does not
// fit their alignment.
class AlignedSendBuffer final : public SendFrameBuffer {
public:
    AlignedSendBuffer(std::shared_ptr<const SendFrameBuffer> source, int width, int height)
        : source_(std::move(source)), width_(width), height_(height) {}
    bool native() const override { return false; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    std::shared_ptr<const I420Picture> to_i420() const override;

private:
    std::shared_ptr<const SendFrameBuffer> source_;
    int width_;
    int height_;
};

// The size an encoder with alignment 2 and sides of at least `min_side`
// takes for a picture: odd sides lose their last row or column, short ones
// are padded.
inline void aligned_size(int width, int height, int min_side, int* out_width, int* out_height) {
    auto side = [min_side](int v) {
        v &= ~1;
        return v < min_side ? min_side : v;
    };
    *out_width = side(width);
    *out_height = side(height);
}

// One frame as the encoders get it.
struct SendVideoFrame {
    std::shared_ptr<const SendFrameBuffer> buffer;
    std::uint32_t rtp_timestamp = 0;  // 90 kHz
    std::int64_t timestamp_us = 0;
};

// BGRA (libyuv's ARGB) rows to I420 of the same size; null on failure.
std::shared_ptr<I420Picture> bgra_to_i420(const std::uint8_t* bgra, int stride, int width,
                                          int height);
// The picture scaled (bilinear) into the letterbox rectangle of a black
// output picture; null on failure.
std::shared_ptr<I420Picture> letterbox(const I420Picture& source, int output_width,
                                       int output_height);

}  // namespace velvane::bridge
