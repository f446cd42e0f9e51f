// The mirror playback: AirPlay screen mirroring decoded on a thread of its
// own and presented 120 ms behind the sender, with its audio in a timed
// audio playback.
//
// Shared state (all in Mirror):
// - immutable after construction: frame_sink_, options_;
// - guarded by mutex_: stop_, queue_, queued_bytes_, generation_, slot_,
//   status_ and the rate window; the decoder thread takes the mutex only to
//   take a packet and to present a frame, and the presentation wait
//   releases it;
// - caller's thread only (the adapter's): decoder_thread_ (start and join),
//   audio_, audio_codec_, clock_offset_us_, volume_;
// - atomic: paused_.
// Lock order: mutex_ before the audio playback's own mutex. The frame sink
// is called with no lock held.

#include "receivers/mirror_playback.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "cast/audio/audio_playback.hpp"
#include "core/clock.hpp"
#include "receivers/mirror_playback_options.hpp"

namespace velvane {
namespace {

constexpr std::int64_t kLatencyUs = 120000;
constexpr std::int64_t kReanchorUs = 2000000;
constexpr std::size_t kQueuePackets = 128;
constexpr std::uint64_t kQueueBytes = 16777216;
// One second of units at 60 fps: past this many failed units in a row the
// stream is taken to be undecodable rather than damaged in passing.
constexpr int kConsecutiveFailures = 60;
constexpr std::int64_t kLargestPtsUs = std::int64_t{1} << 60;

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(steady_now().time_since_epoch())
        .count();
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now().time_since_epoch())
        .count();
}

struct MirrorPacket {
    std::uint32_t codec = 0;
    std::vector<std::uint8_t> data;
    std::int64_t presentation = 0;
    std::uint32_t generation = 0;
};

CastStatus fresh_status() {
    CastStatus status;
    status.state = "idle";
    status.audioState = "disabled";
    return status;
}

class Mirror final : public MirrorPlayback {
public:
    Mirror(std::function<void()> frame_sink, MirrorPlaybackOptions options)
        : frame_sink_(std::move(frame_sink)), options_(std::move(options)) {}

    ~Mirror() override {
        stop();
        audio_.reset();
    }

    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    void push(bool video, unsigned codec, std::vector<std::uint8_t> data,
              std::int64_t pts) override {
        if (video && codec != 1 && codec != 2) {
            throw std::invalid_argument("Unsupported AirPlay mirror codec");
        }
        const std::int64_t presentation = presentation_time(pts);
        if (video) {
            push_video(codec, std::move(data), presentation);
        } else {
            push_audio(codec, std::move(data), presentation);
        }
    }

    void reset_stream(bool video) override {
        if (!video) {
            audio_.reset();
            audio_codec_ = 0;
            if (!decoder_thread_.joinable()) clock_offset_us_ = 0;
            return;
        }
        clock_offset_us_ = 0;
        CastFrame dropped;
        {
            std::lock_guard lock(mutex_);
            queue_.clear();
            queued_bytes_ = 0;
            dropped = take_from_slot(slot_);
            ++generation_;
        }
        wake_.notify_all();
    }

    void set_paused(bool paused) override {
        paused_.store(paused);
        if (paused) {
            audio_.reset();
            audio_codec_ = 0;
        }
    }

    void set_volume(double gain) override {
        volume_ = gain;
        if (audio_) audio_->set_volume(gain);
    }

    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (decoder_thread_.joinable()) decoder_thread_.join();
        audio_.reset();
        audio_codec_ = 0;
        clock_offset_us_ = 0;
        paused_.store(false);
        CastFrame dropped;
        std::lock_guard lock(mutex_);
        queue_.clear();
        queued_bytes_ = 0;
        dropped = take_from_slot(slot_);
        status_ = fresh_status();
        status_.mode = "airplay";
        window_start_ns_ = 0;
        window_frames_ = 0;
        window_rate_ = 0.0;
    }

    CastStatus status() override {
        CastStatus copy;
        {
            std::lock_guard lock(mutex_);
            copy = status_;
            copy.decodedFps = 0.0;
            copy.fps = 0;
            if (status_.frames != 0) {
                // Measured as the cast receiver measures it: windows of at
                // least one second between two status reads.
                const std::int64_t now = now_ns();
                if (window_frames_ == 0) {
                    window_start_ns_ = now;
                    window_frames_ = status_.frames;
                } else if (now - window_start_ns_ >= 1000000000LL) {
                    const double seconds = static_cast<double>(now - window_start_ns_) / 1e9;
                    window_rate_ = static_cast<double>(status_.frames - window_frames_) / seconds;
                    window_start_ns_ = now;
                    window_frames_ = status_.frames;
                }
                copy.decodedFps = window_rate_;
                copy.fps = static_cast<std::uint32_t>(window_rate_ + 0.5);
            }
        }
        if (audio_) {
            const AudioPlaybackStatus audio = audio_->status();
            copy.audioState = audio.error.empty() ? "playing" : "error";
            copy.audioError = audio.error;
            copy.audioPackets = audio.packets;
            copy.audioFrames = audio.frames;
            copy.audioNonSilentFrames = audio.nonSilentFrames;
        }
        return copy;
    }

    CastFrame take_frame() override {
        std::lock_guard lock(mutex_);
        return take_from_slot(slot_);
    }

private:
    // What the frame callback needs of the unit being decoded.
    struct DecodeContext {
        Mirror* mirror = nullptr;
        std::uint32_t codec = 0;
        std::uint32_t generation = 0;
        bool oversized = false;
    };

    std::int64_t presentation_time(std::int64_t pts) {
        const std::int64_t now = now_us();
        const std::int64_t fallback = now + kLatencyUs;
        // Stamps beyond any real clock (2^60 us is 36000 years) count as
        // none, so the offset arithmetic cannot overflow.
        if (pts < 1 || pts > kLargestPtsUs) return fallback;
        const std::int64_t mapped = pts + clock_offset_us_;
        if (clock_offset_us_ == 0 || mapped > now + kReanchorUs || mapped < now - kReanchorUs) {
            clock_offset_us_ = fallback - pts;
        }
        return pts + clock_offset_us_;
    }

    void push_video(unsigned codec, std::vector<std::uint8_t> data, std::int64_t presentation) {
        if (!decoder_thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = false;
            }
            decoder_thread_ = std::thread(&Mirror::decode, this);
        }
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= kQueuePackets || queued_bytes_ + data.size() > kQueueBytes) {
                status_.state = "error";
                status_.error = "AirPlay mirror queue overflow";
                return;
            }
            queued_bytes_ += data.size();
            queue_.push_back(MirrorPacket{codec, std::move(data), presentation, generation_});
        }
        wake_.notify_all();
    }

    void push_audio(unsigned codec, std::vector<std::uint8_t> data, std::int64_t presentation) {
        if (paused_.load()) return;
        if (!audio_ || audio_codec_ != codec) {
            // A construction failure leaves the current playback as it was.
            std::unique_ptr<AudioPlayback> next =
                make_audio_playback(codec, true, options_.audio_output);
            next->set_volume(volume_);
            audio_ = std::move(next);
            audio_codec_ = codec;
        }
        audio_->push(std::move(data), presentation);
    }

    void fail(const std::string& text) {
        std::lock_guard lock(mutex_);
        status_.state = "error";
        status_.error = text;
    }

    void decode() {
        void* decoder = nullptr;
        std::uint32_t codec = 0;
        std::uint32_t generation = 0;
        int failures = 0;
        const CastVideoDecoderEntries& entries = options_.decoder;
        try {
            for (;;) {
                MirrorPacket packet;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                    if (stop_) break;
                    packet = std::move(queue_.front());
                    queue_.pop_front();
                    queued_bytes_ -= packet.data.size();
                }
                if (decoder == nullptr || packet.codec != codec || packet.generation != generation) {
                    entries.destroy(std::exchange(decoder, nullptr));
                    codec = packet.codec;
                    generation = packet.generation;
                    failures = 0;
                    decoder = entries.create(static_cast<int>(codec));
                    if (decoder == nullptr) {
                        throw std::runtime_error("AirPlay video decoder unavailable");
                    }
                }
                DecodeContext context{this, codec, generation, false};
                const int result = entries.push(decoder, packet.data.data(), packet.data.size(),
                                                packet.presentation, &Mirror::deliver, &context);
                if (context.oversized) throw std::runtime_error("AirPlay video decode failed");
                if (result < 0) {
                    // A damaged unit is skipped; the same decoder takes the
                    // next one, which usually recovers the picture.
                    if (++failures >= kConsecutiveFailures) {
                        throw std::runtime_error("AirPlay video decode failed");
                    }
                } else {
                    failures = 0;
                }
            }
        } catch (const std::exception& error) {
            fail(error.what());
        } catch (...) {
            fail("AirPlay video decode failed");
        }
        entries.destroy(decoder);
    }

    static int deliver(void* opaque, const RtcVideoFrame* record) noexcept {
        auto* context = static_cast<DecodeContext*>(opaque);
        try {
            if (record == nullptr) return -1;
            if (record->width > max_cast_frame_side || record->height > max_cast_frame_side) {
                context->oversized = true;
                return -1;
            }
            std::optional<CastFrame> frame = wrap_decoded_frame(*record);
            if (!frame) return -1;
            context->mirror->present(std::move(*frame), *context);
            return 0;
        } catch (...) {
            return -1;
        }
    }

    // Waits for the frame's presentation time and fills the slot; a frame of
    // a stopped or reset stream, or one that comes due while paused, is
    // dropped.
    void present(CastFrame frame, const DecodeContext& context) {
        bool was_empty = false;
        CastFrame dropped;
        {
            std::unique_lock lock(mutex_);
            const auto due = std::chrono::steady_clock::time_point(
                std::chrono::microseconds(frame.timestamp));
            wake_.wait_until(lock, due,
                             [&] { return stop_ || generation_ != context.generation; });
            if (stop_ || generation_ != context.generation || paused_.load()) return;
            was_empty = slot_.width == 0;
            const bool gpu = frame.storage && frame.storage->texture().texture != nullptr;
            status_.width = frame.width;
            status_.height = frame.height;
            dropped = std::exchange(slot_, std::move(frame));
            ++status_.frames;
            status_.codec = context.codec;
            status_.state = "receiving";
            // A queue overflow's text goes with the state it explained.
            status_.error.clear();
            status_.mode = "airplay";
            status_.decoderBackend = gpu ? "d3d11va" : "software";
        }
        if (was_empty && frame_sink_) frame_sink_();
    }

    // Immutable after construction.
    const std::function<void()> frame_sink_;
    const MirrorPlaybackOptions options_;

    // Guarded by mutex_ (see the file comment).
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::deque<MirrorPacket> queue_;
    std::uint64_t queued_bytes_ = 0;
    std::uint32_t generation_ = 1;
    CastFrame slot_;
    CastStatus status_ = fresh_status();
    std::int64_t window_start_ns_ = 0;
    std::uint64_t window_frames_ = 0;
    double window_rate_ = 0.0;

    std::atomic<bool> paused_{false};

    // The caller's thread only.
    std::thread decoder_thread_;
    std::unique_ptr<AudioPlayback> audio_;
    std::uint32_t audio_codec_ = 0;
    std::int64_t clock_offset_us_ = 0;
    double volume_ = 1.0;
};

}  // namespace

std::shared_ptr<MirrorPlayback> make_mirror_playback(std::function<void()> frame_ready,
                                                     MirrorPlaybackOptions options) {
    return std::make_shared<Mirror>(std::move(frame_ready), std::move(options));
}

std::shared_ptr<MirrorPlayback> make_mirror_playback(std::function<void()> frame_ready) {
    return make_mirror_playback(std::move(frame_ready), MirrorPlaybackOptions{});
}

}  // namespace velvane
