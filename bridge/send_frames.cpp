/*
 * Turns frames into tightly packed I420 pictures in system memory. A pushed texture is read back
 * through its own callbacks as BGRA, converted at source size, then scaled into the output size
 * between black bars. An aligned buffer instead takes its source's picture and copies it unscaled
 * onto a canvas of another size. A failed read-back, conversion or scale gives null, which the
 * later steps pass on, so no half-filled picture is returned.
 */
#include "bridge/send_frames.hpp"

#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "bridge/letterbox.hpp"

namespace velvane::bridge {

std::shared_ptr<I420Picture> I420Picture::make(int width, int height) {
    if (width < 1 || height < 1) return nullptr;
    auto picture = std::make_shared<I420Picture>();
    picture->width = width;
    picture->height = height;
    // Chroma sides round up so that odd sizes keep their last column and row: 5x3 needs 15 luma
    // bytes plus two planes of 3x2, 27 in all.
    const std::size_t chroma = static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2);
    picture->bytes.resize(static_cast<std::size_t>(width) * height + 2 * chroma);
    return picture;
}

void I420Picture::fill_black() {
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    std::memset(bytes.data(), 0, luma);
    // 128 is neutral chroma; the zeros that make leaves there would show as green.
    std::memset(bytes.data() + luma, 128, bytes.size() - luma);
}

std::shared_ptr<I420Picture> bgra_to_i420(const std::uint8_t* bgra, int stride, int width,
                                          int height) {
    auto picture = I420Picture::make(width, height);
    if (!picture) return nullptr;
    // libyuv names ARGB after the little-endian word, so its byte order in memory is B, G, R, A.
    if (libyuv::ARGBToI420(bgra, stride, picture->y(), width, picture->u(),
                           picture->chroma_width(), picture->v(), picture->chroma_width(), width,
                           height) != 0) {
        return nullptr;
    }
    return picture;
}

std::shared_ptr<I420Picture> letterbox(const I420Picture& source, int output_width,
                                       int output_height) {
    auto out = I420Picture::make(output_width, output_height);
    if (!out) return nullptr;
    // The scale below writes only inside the rectangle, so the bars must be painted first.
    out->fill_black();
    const LetterboxRect r = letterbox_rect(source.width, source.height, output_width, output_height);
    // The plane pointers below are raw offsets, so a rectangle reaching outside the output would
    // write past the planes.
    if (r.x < 0 || r.y < 0 || r.x + r.width > output_width || r.y + r.height > output_height) {
        return nullptr;
    }
    const int cw = out->chroma_width();
    // Chroma offsets are half the luma ones: r.x = 160 starts luma at column 160 and chroma at
    // column 80.
    std::uint8_t* y = out->y() + static_cast<std::ptrdiff_t>(r.y) * output_width + r.x;
    std::uint8_t* u = out->u() + static_cast<std::ptrdiff_t>(r.y / 2) * cw + r.x / 2;
    std::uint8_t* v = out->v() + static_cast<std::ptrdiff_t>(r.y / 2) * cw + r.x / 2;
    if (libyuv::I420Scale(source.y(), source.width, source.u(), source.chroma_width(),
                          source.v(), source.chroma_width(), source.width, source.height, y,
                          output_width, u, cw, v, cw, r.width, r.height,
                          libyuv::kFilterBilinear) != 0) {
        return nullptr;
    }
    return out;
}

// Crops or pads at the right and bottom, keeping the top-left corner fixed: a 1918x1078 source on
// a 1920x1080 canvas leaves two black columns and two black rows.
std::shared_ptr<const I420Picture> AlignedSendBuffer::to_i420() const {
    const auto source = source_->to_i420();
    if (!source) return nullptr;
    auto out = I420Picture::make(width_, height_);
    if (!out) return nullptr;
    out->fill_black();
    const int rows = std::min(height_, source->height);
    const int columns = std::min(width_, source->width);
    // Rows are copied singly because the two pictures can differ in stride.
    for (int row = 0; row < rows; ++row) {
        std::memcpy(out->y() + static_cast<std::ptrdiff_t>(row) * width_,
                    source->y() + static_cast<std::ptrdiff_t>(row) * source->width,
                    static_cast<std::size_t>(columns));
    }
    const int chroma_rows = std::min(out->chroma_height(), source->chroma_height());
    const int chroma_columns = std::min(out->chroma_width(), source->chroma_width());
    for (int row = 0; row < chroma_rows; ++row) {
        const std::ptrdiff_t to = static_cast<std::ptrdiff_t>(row) * out->chroma_width();
        const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(row) * source->chroma_width();
        std::memcpy(out->u() + to, source->u() + from, static_cast<std::size_t>(chroma_columns));
        std::memcpy(out->v() + to, source->v() + from, static_cast<std::size_t>(chroma_columns));
    }
    return out;
}

PushedTextureBuffer::PushedTextureBuffer(const RtcVideoFrame& record, int output_width,
                                         int output_height)
    : record_(record), output_width_(output_width), output_height_(output_height) {
    // Pairs with the release in the destructor, so the record's callbacks and handle must stay
    // usable for this object's whole life.
    record_.addref(record_.handle);
}

PushedTextureBuffer::~PushedTextureBuffer() { record_.release(record_.handle); }

// Nothing is cached: each call repeats the read-back, conversion and scaling.
std::shared_ptr<const I420Picture> PushedTextureBuffer::to_i420() const {
    const int w = record_.width;
    const int h = record_.height;
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    std::vector<std::uint8_t> bgra;
    try {
        // The size is computed in size_t, and running out of memory here drops the picture instead
        // of throwing to the caller.
        bgra.assign(stride * static_cast<std::size_t>(h), 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (record_.read_bgra(record_.handle, bgra.data(), static_cast<std::uint32_t>(stride)) != 0) {
        return nullptr;
    }
    auto picture = bgra_to_i420(bgra.data(), static_cast<int>(stride), w, h);
    if (!picture) return nullptr;
    return letterbox(*picture, output_width_, output_height_);
}

}  // namespace velvane::bridge
