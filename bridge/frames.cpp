/*
 * Turns decoded pictures into shared, read-only buffers and hands them to the host as C records
 * with reference-counted handles. The built-in decoder's samples enter through adopt, a host
 * decoder's frames through the TextureFrameBuffer constructor. fill_frame_record wraps either kind
 * in a heap-allocated holder, and the callbacks recover the buffer from the record's opaque
 * handle. The last release deletes the holder and drops its share of the buffer; the sample or
 * host frame is given back once no other share remains.
 */
#include "bridge/frames.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv.h>
#include <time.h>

#include <cstring>

namespace velvane::bridge {

// Whole microseconds with the rest cut off: 2 s and 500000999 ns give 2500000.
std::int64_t monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::shared_ptr<I420FrameBuffer> I420FrameBuffer::adopt(GstSample* sample) {
    std::shared_ptr<I420FrameBuffer> result(new I420FrameBuffer());
    // Ownership passes here, before any check, so each null return below also drops the sample
    // through the destructor; the caller must not unref it after a failure.
    result->sample_ = sample;
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420) {
        return nullptr;
    }
    // Decoders may attach their own plane layout.
    const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
    result->width_ = GST_VIDEO_INFO_WIDTH(&info);
    result->height_ = GST_VIDEO_INFO_HEIGHT(&info);
    for (int plane = 0; plane < 3; ++plane) {
        // An attached meta wins over the layout computed from the caps: with 1920 pixel rows
        // padded to 1984 bytes, a stride of 1920 would shear the picture.
        result->offsets_[plane] = static_cast<int>(meta ? meta->offset[plane]
                                                        : GST_VIDEO_INFO_PLANE_OFFSET(&info, plane));
        result->strides_[plane] =
            meta ? meta->stride[plane] : GST_VIDEO_INFO_PLANE_STRIDE(&info, plane);
    }
    if (result->width_ <= 0 || result->height_ <= 0) return nullptr;
    return result;
}

I420FrameBuffer::~I420FrameBuffer() {
    if (sample_ != nullptr) gst_sample_unref(sample_);
}

int I420FrameBuffer::read_bgra(void* destination, std::uint32_t stride) const {
    if (destination == nullptr || stride < static_cast<std::uint32_t>(width_) * 4u) return -1;
    GstBuffer* buffer = gst_sample_get_buffer(sample_);
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return -1;
    const std::uint8_t* base = map.data;
    // Odd heights round up: 1079 luma rows come with 540 chroma rows.
    const std::uint64_t chroma_rows = (static_cast<std::uint64_t>(height_) + 1) / 2;
    const std::uint64_t needed_v = static_cast<std::uint64_t>(offsets_[2]) +
                                   static_cast<std::uint64_t>(strides_[2]) * chroma_rows;
    const std::uint64_t needed_y = static_cast<std::uint64_t>(offsets_[0]) +
                                   static_cast<std::uint64_t>(strides_[0]) * height_;
    // Stays -1 when the size test fails, so that path still reaches the unmap.
    int rc = -1;
    if (needed_v <= map.size && needed_y <= map.size) {
        // libyuv names ARGB after the little-endian word; in memory the bytes run B, G, R, A.
        rc = libyuv::I420ToARGB(base + offsets_[0], strides_[0], base + offsets_[1], strides_[1],
                                base + offsets_[2], strides_[2],
                                static_cast<std::uint8_t*>(destination), static_cast<int>(stride),
                                width_, height_) == 0
                 ? 0
                 : -1;
    }
    gst_buffer_unmap(buffer, &map);
    return rc;
}

TextureFrameBuffer::TextureFrameBuffer(const RtcVideoFrame& record, CodecHolder holder)
    : record_(record), holder_(std::move(holder)) {
    if (record_.addref != nullptr) record_.addref(record_.handle);
}

TextureFrameBuffer::~TextureFrameBuffer() {
    // Runs before the members are destroyed, so holder_ still keeps the host's module loaded while
    // its release function executes.
    if (record_.release != nullptr) record_.release(record_.handle);
}

int TextureFrameBuffer::read_bgra(void* destination, std::uint32_t stride) const {
    if (record_.read_bgra == nullptr) return -1;
    return record_.read_bgra(record_.handle, destination, stride) == 0 ? 0 : -1;
}

std::vector<std::uint8_t> TextureFrameBuffer::to_i420() const {
    const int w = record_.width;
    const int h = record_.height;
    if (w <= 0 || h <= 0 || record_.read_bgra == nullptr) return {};
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    if (record_.read_bgra(record_.handle, bgra.data(), static_cast<std::uint32_t>(w) * 4u) != 0) {
        return {};
    }
    // A 5 x 3 picture has 3 x 2 chroma planes: 15 luma bytes plus twice 6 make 27, with V starting
    // at byte 21.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const std::size_t y_size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t c_size = static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
    std::vector<std::uint8_t> i420(y_size + 2 * c_size);
    if (libyuv::ARGBToI420(bgra.data(), w * 4, i420.data(), w, i420.data() + y_size, cw,
                           i420.data() + y_size + c_size, cw, w, h) != 0) {
        return {};
    }
    return i420;
}

namespace {

RtcFrameHolder* holder_of(void* handle) { return static_cast<RtcFrameHolder*>(handle); }

void rtc_frame_addref(void* handle) {
    if (handle) holder_of(handle)->count.fetch_add(1, std::memory_order_relaxed);
}

void rtc_frame_release(void* handle) {
    // fetch_sub returns the count before the decrement, so 1 marks the last reference.
    // Acquire-release order makes other threads' use of the holder visible before the delete;
    // addref can be relaxed because its caller already holds a reference.
    if (handle && holder_of(handle)->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete holder_of(handle);
    }
}

void rtc_frame_lock(void* handle) {
    if (!handle) return;
    // Forwards with the host's own handle, not the holder. I420 buffers have no host record, so
    // locking them does nothing.
    const RtcVideoFrame* host = holder_of(handle)->buffer->host_record();
    if (host && host->lock) host->lock(host->handle);
}

void rtc_frame_unlock(void* handle) {
    if (!handle) return;
    const RtcVideoFrame* host = holder_of(handle)->buffer->host_record();
    if (host && host->unlock) host->unlock(host->handle);
}

int rtc_frame_read_bgra(void* handle, void* destination, std::uint32_t stride) {
    if (!handle) return -1;
    return holder_of(handle)->buffer->read_bgra(destination, stride);
}

}  // namespace

// The buffer must not be null. The holder's count starts at 1, and that reference belongs to
// whoever receives the record.
void fill_frame_record(RtcVideoFrame& out, std::shared_ptr<const FrameBuffer> buffer,
                       std::int64_t timestamp_us) {
    std::memset(&out, 0, sizeof out);
    // Brings over the device, texture and colour fields; for I420 they stay zero. The copied
    // handle and callbacks must be replaced below, because they belong to the host frame and know
    // nothing of the holder.
    if (const RtcVideoFrame* host = buffer->host_record()) out = *host;
    auto* holder = new RtcFrameHolder();
    out.width = buffer->width();
    out.height = buffer->height();
    // Moved only after the size was read, since buffer is null from here on.
    holder->buffer = std::move(buffer);
    out.handle = holder;
    out.timestamp = timestamp_us;
    out.addref = rtc_frame_addref;
    out.release = rtc_frame_release;
    out.lock = rtc_frame_lock;
    out.unlock = rtc_frame_unlock;
    out.read_bgra = rtc_frame_read_bgra;
}

}  // namespace velvane::bridge
