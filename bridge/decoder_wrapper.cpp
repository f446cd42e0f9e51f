/*
 * Drives one host decoder for a stream: configure creates it, decode pushes an access unit with
 * this object as the callback context, and the static callback wraps each picture for the sink.
 * Decoding needs both a configured decoder and a registered sink.
 */
#include "bridge/decoder_wrapper.hpp"

namespace velvane::bridge {

GpuDecoderWrapper::GpuDecoderWrapper(CodecHolder codecs, int codec)
    : codecs_(std::move(codecs)), codec_(codec) {}

GpuDecoderWrapper::~GpuDecoderWrapper() { release(); }

bool GpuDecoderWrapper::configure() {
    // The old decoder goes first, so a failed configure leaves none and decode then returns
    // kUninitialized.
    release();
    if (!codecs_ || !codecs_->has_decoder()) return false;
    decoder_ = codecs_->table.vl_video_decoder_create(codec_);
    return decoder_ != nullptr;
}

void GpuDecoderWrapper::register_decode_complete_callback(FrameSink sink) {
    sink_ = std::move(sink);
}

int GpuDecoderWrapper::decode(const std::uint8_t* data, std::size_t size,
                              std::int64_t timestamp_us) {
    if (decoder_ == nullptr || !sink_) return kUninitialized;
    const int rc = codecs_->table.vl_video_decoder_push(decoder_, data, size, timestamp_us,
                                                        &GpuDecoderWrapper::on_decoded, this);
    return rc == 0 ? kOk : kError;
}

void GpuDecoderWrapper::release() {
    if (decoder_ != nullptr) {
        codecs_->table.vl_video_decoder_destroy(decoder_);
        decoder_ = nullptr;
    }
}

const char* GpuDecoderWrapper::implementation_name() const {
    return texture_seen_.load(std::memory_order_relaxed) ? "FFmpeg D3D11VA" : "FFmpeg software";
}

int GpuDecoderWrapper::on_decoded(void* context, const RtcVideoFrame* frame) {
    auto* self = static_cast<GpuDecoderWrapper*>(context);
    if (self == nullptr || frame == nullptr) return 0;
    // Stored anew for each picture, so the reported name follows a stream that changes between
    // texture and memory frames.
    self->texture_seen_.store(frame->texture != nullptr, std::memory_order_relaxed);
    // The host's record ends with this call, so the sink gets a shared buffer object instead.
    auto buffer = std::make_shared<const TextureFrameBuffer>(*frame, self->codecs_);
    if (self->sink_) self->sink_(std::move(buffer));
    return 0;
}

}  // namespace velvane::bridge
