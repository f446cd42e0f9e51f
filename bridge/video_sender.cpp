#include "bridge/video_sender.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace velvane::bridge {

VideoSender::VideoSender(CodecHolder codecs) : codecs_(std::move(codecs)) {
    add_sink([this](const SendVideoFrame& frame) { deliver(frame); });
}

VideoSender::~VideoSender() { stop(); }

bool VideoSender::start(GstElement* appsrc) {
    if (appsrc == nullptr || thread_.joinable()) return false;
    appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    try {
        thread_ = std::thread([this] { encode_loop(); });
    } catch (const std::system_error&) {
        gst_object_unref(appsrc_);
        appsrc_ = nullptr;
        return false;
    }
    return true;
}

void VideoSender::close() {
    std::lock_guard lock(push_mutex_);
    closed_ = true;
}

void VideoSender::stop() {
    close();
    {
        std::lock_guard lock(slot_mutex_);
        stopping_ = true;
        slot_.reset();
    }
    slot_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    encoder_.reset();
    if (appsrc_ != nullptr) gst_object_unref(appsrc_);
    appsrc_ = nullptr;
}

int VideoSender::push(std::int64_t timestamp_us, const MakeBuffer& make) {
    std::lock_guard lock(push_mutex_);
    if (closed_ || timestamp_us <= last_timestamp_) return -2;
    std::shared_ptr<const SendFrameBuffer> buffer;
    const int made = make(buffer);
    if (made != 0 || !buffer) return made != 0 ? made : -1;
    last_timestamp_ = timestamp_us;
    SendVideoFrame frame;
    frame.buffer = std::move(buffer);
    frame.timestamp_us = timestamp_us;
    // 90 kHz, wrapping as RTP timestamps do.
    frame.rtp_timestamp = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(timestamp_us) * 90 / 1000);
    std::vector<Sink> sinks;
    {
        std::lock_guard sinks_lock(sinks_mutex_);
        sinks = sinks_;
    }
    for (const Sink& sink : sinks) sink(frame);
    return 0;
}

void VideoSender::add_sink(Sink sink) {
    std::lock_guard lock(sinks_mutex_);
    sinks_.push_back(std::move(sink));
}

void VideoSender::set_codec(int codec) {
    std::lock_guard lock(state_mutex_);
    codec_ = codec;
}

int VideoSender::codec() const {
    std::lock_guard lock(state_mutex_);
    return codec_;
}

void VideoSender::start_sending() {
    sending_ = true;
    keyframe_requested_ = true;
}

void VideoSender::set_rates(int fps, std::uint32_t bits_per_second) {
    std::lock_guard lock(state_mutex_);
    fps_ = fps;
    bps_ = bits_per_second;
    rates_changed_ = true;
}

std::string VideoSender::encoder_name() const {
    std::lock_guard lock(state_mutex_);
    return name_;
}

void VideoSender::deliver(const SendVideoFrame& frame) {
    // Until the peer negotiates there is nobody to send to.
    if (!sending_) return;
    {
        std::lock_guard lock(slot_mutex_);
        if (stopping_) return;
        if (slot_) ++dropped_;
        slot_ = frame;
    }
    slot_changed_.notify_one();
}

void VideoSender::encode_loop() {
    for (;;) {
        SendVideoFrame frame;
        {
            std::unique_lock lock(slot_mutex_);
            slot_changed_.wait(lock, [this] { return stopping_ || slot_.has_value(); });
            if (stopping_) return;
            frame = std::move(*slot_);
            slot_.reset();
        }
        encode(frame);
    }
}

void VideoSender::encode(const SendVideoFrame& frame) {
    int codec = 1;
    int fps = 30;
    std::uint32_t bps = 4000000;
    bool rates_changed = false;
    {
        std::lock_guard lock(state_mutex_);
        codec = codec_;
        fps = fps_;
        bps = bps_;
        rates_changed = rates_changed_;
        rates_changed_ = false;
    }
    const int width = frame.buffer->width();
    const int height = frame.buffer->height();
    if (!encoder_ || encoder_codec_ != codec || encoder_width_ != width ||
        encoder_height_ != height) {
        VideoFormat format;
        if (codec == 2) {
            format.name = "H265";
        } else {
            format.name = "H264";
            format.parameters = {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}};
        }
        encoder_ = create_video_encoder(codecs_, format);
        encoder_codec_ = codec;
        encoder_width_ = width;
        encoder_height_ = height;
        if (!encoder_) return;
        VideoCodecSettings settings;
        settings.type = codec == 2 ? VideoCodecType::kH265 : VideoCodecType::kH264;
        settings.width = width;
        settings.height = height;
        settings.max_framerate = fps;
        settings.start_bitrate_kbps = static_cast<int>(bps / 1000);
        encoder_->RegisterEncodeCompleteCallback(this);
        if (encoder_->InitEncode(settings, EncoderSettings{}) != kEncoderOk) {
            encoder_.reset();
            return;
        }
        rates_changed = false;
    }
    if (rates_changed) {
        encoder_->SetRates(RateControlParameters{static_cast<double>(fps), bps});
    }
    const bool key = keyframe_requested_.exchange(false);
    const std::vector<VideoFrameType> types = {VideoFrameType::kKey};
    encoder_->Encode(frame, key ? &types : nullptr);
    const std::string name = encoder_->GetEncoderInfo().implementation_name;
    std::lock_guard lock(state_mutex_);
    if (name != name_) name_ = name;
}

int VideoSender::OnEncodedImage(const EncodedImage& image) {
    if (appsrc_ == nullptr || image.data.empty()) return 0;
    GstBuffer* buffer = gst_buffer_new_memdup(image.data.data(), image.data.size());
    if (buffer == nullptr) return -1;
    if (image.type != VideoFrameType::kKey) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    ++encoded_;
    guint64 limit = 0;
    g_object_get(appsrc_, "max-buffers", &limit, nullptr);
    if (limit != 0 && gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) >= limit) {
        keyframe_requested_ = true;
    }
    // Flushing while the peer stops is not the encoder's failure.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    return flow == GST_FLOW_OK || flow == GST_FLOW_FLUSHING || flow == GST_FLOW_EOS ? 0 : -1;
}

}  // namespace velvane::bridge
