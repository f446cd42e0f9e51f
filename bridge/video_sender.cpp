#include "bridge/video_sender.hpp"

#include <algorithm>
#include <string>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "bridge/codec_table.h"

namespace velvane::bridge {

namespace {

// One NAL unit of an Annex B stream: [start, end) is the unit with its
// start code, header the offset of its first byte after the start code.
struct Unit {
    std::size_t start;
    std::size_t header;
    std::size_t end;
};

// The units of an access unit, in one pass.
std::vector<Unit> split_units(const std::uint8_t* data, std::size_t size) {
    std::vector<Unit> units;
    std::size_t i = 0;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const std::size_t start = i > 0 && data[i - 1] == 0 ? i - 1 : i;
            if (!units.empty()) units.back().end = start;
            units.push_back(Unit{start, i + 3, size});
            i += 3;
        } else {
            ++i;
        }
    }
    if (!units.empty() && units.back().header >= size) units.pop_back();
    return units;
}

constexpr int kH264Delimiter = 9;
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;

}  // namespace

VideoSender::VideoSender(CodecHolder codecs) : codecs_(std::move(codecs)) {
    add_sink([this](const SendVideoFrame& frame) { deliver(frame); });
}

VideoSender::~VideoSender() { stop(); }

void VideoSender::bound_queue(GstElement* appsrc) {
    g_object_set(appsrc, "max-buffers", static_cast<guint64>(kQueueUnits), "max-bytes",
                 static_cast<guint64>(kQueueBytes), nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
}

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
        waiting_.reset();
    }
    slot_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The last picture may hold a reference on a host texture.
    last_.reset();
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

bool VideoSender::takes_size(int width, int height) const {
    if (codec() != 2) return true;
    int aligned_width = width;
    int aligned_height = height;
    aligned_size(width, height, kMinSide, &aligned_width, &aligned_height);
    return aligned_width <= VL_CODEC_ENCODER_MAX_SIDE && aligned_height <= VL_CODEC_ENCODER_MAX_SIDE;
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
    keyframe_requested_ = true;
    {
        std::lock_guard lock(slot_mutex_);
        if (sending_) return;
        sending_ = true;
        // The newest picture pushed while connecting: with change-driven
        // capture it may be the only one for a long while.
        if (waiting_ && !slot_) slot_ = std::move(waiting_);
        waiting_.reset();
    }
    slot_changed_.notify_one();
}

void VideoSender::set_rates(int fps, std::uint32_t bits_per_second) {
    {
        std::lock_guard lock(state_mutex_);
        fps_ = fps;
        bps_ = bits_per_second;
        rates_changed_ = true;
    }
    std::lock_guard lock(slot_mutex_);
    rate_fps_ = fps;
}

std::string VideoSender::encoder_name() const {
    std::lock_guard lock(state_mutex_);
    return name_;
}

void VideoSender::deliver(const SendVideoFrame& frame) {
    {
        std::lock_guard lock(slot_mutex_);
        if (stopping_) return;
        if (!sending_) {
            // Until the peer negotiates there is nobody to send to; the
            // newest picture is kept for the moment it is connected.
            waiting_ = frame;
            return;
        }
        if (rate_fps_ > 0 && !take_at_rate(frame.timestamp_us)) {
            ++over_rate_;
            return;
        }
        if (slot_) ++dropped_;
        slot_ = frame;
    }
    slot_changed_.notify_one();
}

bool VideoSender::take_at_rate(std::int64_t ts) {
    // A credit of pictures, earned by the pushed timestamps at the limit's
    // rate and spent one per picture taken: over any stretch no more than
    // the rate (and one) is taken, while a push at the rate whose pictures
    // come a fifth of a period early or late loses none. The credit is
    // capped at one picture, so a pause does not buy a burst.
    constexpr std::int64_t kOne = 1000000;  // one picture, in microseconds x fps
    if (last_rate_us_ < 0) {
        rate_credit_ = kOne;
    } else {
        // The step is capped before it is scaled: a credit above one picture
        // is cut anyway, and host timestamps may be far apart.
        const std::int64_t step = std::min<std::int64_t>(ts - last_rate_us_, kOne);
        rate_credit_ = std::min(kOne, rate_credit_ + step * rate_fps_);
    }
    last_rate_us_ = ts;
    // A little over half a picture, so that pushes at exactly twice the
    // rate (rounded timestamps) take every second one.
    if (rate_credit_ < kOne / 2 + kOne / 64) return false;
    rate_credit_ -= kOne;
    return true;
}

int VideoSender::frame_period_us() const {
    std::lock_guard lock(state_mutex_);
    return 1000000 / (fps_ > 0 ? fps_ : 30);
}

void VideoSender::encode_loop() {
    for (;;) {
        std::optional<SendVideoFrame> frame;
        // After the last picture of a burst, once the screen was still for
        // a few frame periods (a push that is merely late makes no
        // duplicate, and a steady stream gets no extra work): once in any
        // case (a receiver that completes a picture when the next one
        // begins would hold the last back), then every period while the
        // encoder still holds the last real picture.
        const bool holding = awaiting_ && repeats_ < kMaxRepeats;
        const bool may_repeat = repeats_on_ && last_ && (repeats_ == 0 || holding);
        const auto period = std::chrono::microseconds(frame_period_us()) *
                            (repeats_ == 0 ? kStillPeriods : 1);
        {
            std::unique_lock lock(slot_mutex_);
            auto ready = [this] { return stopping_ || slot_.has_value(); };
            if (may_repeat) {
                slot_changed_.wait_for(lock, period, ready);
            } else {
                slot_changed_.wait(lock, ready);
            }
            if (stopping_) return;
            if (slot_) {
                frame = std::move(*slot_);
                slot_.reset();
            }
        }
        if (frame) {
            repeats_ = 0;
            encode(*frame, false);
            continue;
        }
        // Nothing new within a frame period: the same picture once more
        // pushes out what the encoder or the receiver still holds. It takes
        // a timestamp just after the last one, so the host's next picture
        // keeps its own.
        if (last_sent_us_ > kLastTimestampUs) {
            repeats_ = kMaxRepeats;
            continue;
        }
        SendVideoFrame again = *last_;
        again.timestamp_us = last_sent_us_ + kRepeatStepUs;
        again.rtp_timestamp = static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(again.timestamp_us) * 90 / 1000);
        ++repeats_;
        ++repeated_;
        encode(again, true);
    }
}

void VideoSender::encode(const SendVideoFrame& pushed, bool repeat) {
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
    SendVideoFrame frame = pushed;
    // Time only moves forward for the encoder and the RTP stream, also
    // when a re-sent picture took a timestamp the host then pushed below.
    if (frame.timestamp_us <= last_sent_us_ && last_sent_us_ <= kLastTimestampUs) {
        frame.timestamp_us = last_sent_us_ + kRepeatStepUs;
        frame.rtp_timestamp = static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(frame.timestamp_us) * 90 / 1000);
    }
    int width = frame.buffer->width();
    int height = frame.buffer->height();
    if (!frame.buffer->native()) {
        int aligned_width = width;
        int aligned_height = height;
        aligned_size(width, height, kMinSide, &aligned_width, &aligned_height);
        if (aligned_width != width || aligned_height != height) {
            frame.buffer =
                std::make_shared<AlignedSendBuffer>(frame.buffer, aligned_width, aligned_height);
            width = aligned_width;
            height = aligned_height;
        }
    }
    if (!encoder_ || encoder_codec_ != codec || encoder_width_ != width ||
        encoder_height_ != height) {
        // An encoder that failed to open for this codec and size is not
        // tried again (with every hardware family) for each picture.
        if (encoder_failed_ && encoder_codec_ == codec && encoder_width_ == width &&
            encoder_height_ == height) {
            return;
        }
        encoder_.reset();
        in_flight_.clear();
        sps_.clear();
        pps_.clear();
        awaiting_ = false;
        last_.reset();
        encoder_codec_ = codec;
        encoder_width_ = width;
        encoder_height_ = height;
        encoder_failed_ = true;
        VideoFormat format;
        if (codec == 2) {
            format.name = "H265";
        } else {
            format.name = "H264";
            format.parameters = {{"packetization-mode", "1"}, {"profile-level-id", kH264ProfileLevelId}};
        }
        auto refused = [&] {
            if (!error_sink_) return;
            error_sink_(std::string("Video encoder could not be opened for ") +
                        (codec == 2 ? "H.265" : "H.264") + " at " + std::to_string(width) + "x" +
                        std::to_string(height));
        };
        auto encoder = create_video_encoder(codecs_, format);
        if (!encoder) {
            refused();
            return;
        }
        VideoCodecSettings settings;
        settings.type = codec == 2 ? VideoCodecType::kH265 : VideoCodecType::kH264;
        settings.width = width;
        settings.height = height;
        settings.max_framerate = fps;
        settings.start_bitrate_kbps = static_cast<int>(bps / 1000);
        encoder->RegisterEncodeCompleteCallback(this);
        if (encoder->InitEncode(settings, EncoderSettings{}) != kEncoderOk) {
            refused();
            return;
        }
        encoder_ = std::move(encoder);
        encoder_failed_ = false;
        rates_changed = false;
    }
    if (rates_changed) {
        encoder_->SetRates(RateControlParameters{static_cast<double>(fps), bps});
    }
    const bool key = keyframe_requested_.exchange(false);
    const std::vector<VideoFrameType> types = {VideoFrameType::kKey};
    last_sent_us_ = frame.timestamp_us;
    if (!repeat) {
        last_ = frame;
        awaited_rtp_ = frame.rtp_timestamp;
        awaiting_ = true;
    }
    // Bounded: an encoder that leaves pictures out must not grow the list.
    if (in_flight_.size() >= kInFlightLimit) in_flight_.erase(in_flight_.begin());
    in_flight_.push_back(InFlight{frame.rtp_timestamp, frame.timestamp_us});
    encoder_->Encode(frame, key ? &types : nullptr);
    const std::string name = encoder_->GetEncoderInfo().implementation_name;
    std::lock_guard lock(state_mutex_);
    if (name != name_) name_ = name;
}

int VideoSender::OnEncodedImage(const EncodedImage& image) {
    if (appsrc_ == nullptr || image.data.empty()) return 0;
    if (awaiting_ && image.rtp_timestamp == awaited_rtp_) awaiting_ = false;
    // The pushed time of this unit: output order is input order, so units
    // before it in the list were left out by the encoder.
    std::int64_t pushed_us = -1;
    for (std::size_t i = 0; i < in_flight_.size(); ++i) {
        if (in_flight_[i].rtp == image.rtp_timestamp) {
            pushed_us = in_flight_[i].us;
            in_flight_.erase(in_flight_.begin(),
                             in_flight_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            break;
        }
    }
    const std::vector<std::uint8_t>& data =
        image.codec == VideoCodecType::kH264 ? with_parameter_sets(image) : image.data;
    GstBuffer* buffer = gst_buffer_new_memdup(data.data(), data.size());
    if (buffer == nullptr) return -1;
    if (image.type != VideoFrameType::kKey) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const GstClockTime now = gst_element_get_current_running_time(appsrc_);
    if (pushed_us >= 0 && GST_CLOCK_TIME_IS_VALID(now)) {
        // The pushed timeline moved onto the pipeline's running time once,
        // and again only when the two drifted a second apart (a host clock
        // of another rate, or a picture kept while connecting).
        // Host timestamps may be anywhere up to the end of int64: every
        // step is checked, and one that does not fit rebases.
        std::int64_t pushed_ns = 0;
        std::int64_t pts = 0;
        std::int64_t drift = 0;
        bool fits = !__builtin_mul_overflow(pushed_us, std::int64_t{1000}, &pushed_ns);
        if (!fits) pushed_ns = INT64_MAX;
        fits = fits && !__builtin_add_overflow(pushed_ns, pts_offset_ns_, &pts) &&
               !__builtin_sub_overflow(pts, static_cast<std::int64_t>(now), &drift);
        if (!fits || !pts_based_ || drift > 1000000000 || drift < -1000000000) {
            // pushed_ns lies in 0..INT64_MAX and the running time is not
            // negative: the difference fits.
            pts_offset_ns_ = static_cast<std::int64_t>(now) - pushed_ns;
            pts_based_ = true;
            pts = static_cast<std::int64_t>(now);
        }
        if (pts <= last_pts_ns_) pts = last_pts_ns_ + 1;
        last_pts_ns_ = pts;
        if (pts >= 0) GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
    }
    ++encoded_;
    bytes_ += data.size();
    // The appsrc drops its oldest unit when, as this one comes, its queue
    // already holds its bound of units or of bytes.
    guint64 unit_limit = 0;
    guint64 byte_limit = 0;
    g_object_get(appsrc_, "max-buffers", &unit_limit, "max-bytes", &byte_limit, nullptr);
    GstAppSrc* source = GST_APP_SRC(appsrc_);
    if ((unit_limit != 0 && gst_app_src_get_current_level_buffers(source) >= unit_limit) ||
        (byte_limit != 0 && gst_app_src_get_current_level_bytes(source) >= byte_limit)) {
        keyframe_requested_ = true;
    }
    // Flushing while the peer stops is not the encoder's failure.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    return flow == GST_FLOW_OK || flow == GST_FLOW_FLUSHING || flow == GST_FLOW_EOS ? 0 : -1;
}

const std::vector<std::uint8_t>& VideoSender::with_parameter_sets(const EncodedImage& image) {
    const std::uint8_t* data = image.data.data();
    const std::vector<Unit> units = split_units(data, image.data.size());
    bool has_sps = false;
    bool has_pps = false;
    std::size_t after_sps = 0;
    for (const Unit& unit : units) {
        const int type = data[unit.header] & 0x1f;
        if (type == kH264Sps) {
            sps_.assign(data + unit.start, data + unit.end);
            has_sps = true;
            after_sps = unit.end;
        } else if (type == kH264Pps) {
            pps_.assign(data + unit.start, data + unit.end);
            has_pps = true;
        }
    }
    if (image.type != VideoFrameType::kKey || (has_sps && has_pps) || sps_.empty() ||
        pps_.empty() || units.empty()) {
        return image.data;
    }
    // The usual order: a leading delimiter stays first, the SPS comes next
    // and the PPS after it.
    const std::size_t front =
        (data[units.front().header] & 0x1f) == kH264Delimiter && units.size() > 1
            ? units.front().end
            : units.front().start;
    const std::size_t pps_at = has_sps ? after_sps : front;
    with_sets_.assign(data, data + front);
    if (!has_sps) with_sets_.insert(with_sets_.end(), sps_.begin(), sps_.end());
    with_sets_.insert(with_sets_.end(), data + front, data + pps_at);
    if (!has_pps) with_sets_.insert(with_sets_.end(), pps_.begin(), pps_.end());
    with_sets_.insert(with_sets_.end(), data + pps_at, data + image.data.size());
    return with_sets_;
}

}  // namespace velvane::bridge
