/*
 * Plays a stream of audio packets from one background thread that owns the decoder, the resampler
 * and the output. push() queues packets under mutex_; loop() takes them in order, skips late ones,
 * and passes the rest through decode(), play_frame() and write_all(), which turn them into 16-bit
 * stereo and feed the PcmOutput. The constructor returns only after the decoder and the output
 * exist on that thread, or rethrows what went wrong. Later failures end the thread and stay in
 * error_, where status() shows them, while further valid pushes are ignored.
 */
#include "cast/audio/audio_playback.hpp"

#include "media/ffmpeg_library.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/clock.hpp"

// Lock order: Playback::mutex_ is a leaf; nothing is called while it is held.

namespace velvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDecoderFailure = "Invalid AAC-LC audio or decoder failure";
constexpr const char* kOutputStalled = "System audio output stalled";
constexpr const char* kProfileLine =
    "[cast-audio-playback] non-silent PCM submitted to audio output, 44100 Hz stereo\n";

constexpr std::size_t kMaxPacketBytes = 65536;
// Queue limits in packets; push() drops the oldest packet once the limit for the mode is reached.
constexpr std::size_t kUntimedQueue = 12;
constexpr std::size_t kTimedQueue = 64;
constexpr int kRate = 44100;
constexpr int kMaxFrameSamples = 4096;
// Bounds the resampler's estimate and so the PCM buffer: at most 8192 stereo frames, or 16384
// samples.
constexpr int kMaxConvertedFrames = 8192;
// Greatest age at which a packet is still played: measured from its arrival in untimed mode, from
// its due moment in timed mode.
constexpr auto kLateness = 250ms;
constexpr auto kRetryInterval = 5ms;
constexpr auto kStallLimit = 500ms;
// Longest single sleep while waiting for a timed packet's moment, so a test
// clock that is moved by hand is noticed.
constexpr auto kTimedPoll = 10ms;

[[noreturn]] void decoder_failure() { throw std::runtime_error(kDecoderFailure); }

// The moment of a timed packet: its timestamp read as microseconds of the
// steady clock, saturated instead of overflowing for absurd values.
SteadyTime timed_due(std::int64_t timestamp) {
    using Duration = SteadyTime::duration;
    // The largest count of whole microseconds that the clock's own duration can hold. With
    // nanosecond ticks in 64 bits that is 9223372036854775, so the conversion below cannot
    // overflow for smaller timestamps.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::microseconds>(Duration::max());
    if (timestamp >= limit.count()) return SteadyTime::max();
    return SteadyTime(std::chrono::duration_cast<Duration>(std::chrono::microseconds(timestamp)));
}

// The FFmpeg free functions take the address of a pointer and null it, so these deleters pass the
// address of their own by-value parameter.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { lazy_av::avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { lazy_av::av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { lazy_av::av_packet_free(&p); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* s) const { lazy_av::swr_free(&s); }
};

struct Packet {
    std::vector<std::uint8_t> data;
    std::int64_t timestamp = 0;
    // Read only in untimed mode, to tell how long the packet has waited in the queue.
    SteadyTime enqueued;
};

// Everything the audio thread owns. Created, used and destroyed on it.
struct Decoder {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<SwrContext, ResamplerDeleter> resampler;
    // Sample format the current resampler was built for; AV_SAMPLE_FMT_NONE while there is no
    // usable one.
    int resampler_format = AV_SAMPLE_FMT_NONE;
    // Interleaved stereo output of the last conversion, kept between frames so its storage can be
    // reused.
    std::vector<std::int16_t> pcm;

    // Throws on any failure. Members that were already filled are released by their own deleters,
    // so no cleanup code is needed on the error paths.
    explicit Decoder(unsigned format) {
        if (!ffmpeg_library::swresample_available()) decoder_failure();
        AVCodecID id = AV_CODEC_ID_NONE;
        if (format == kAudioFormatPcm) {
            id = AV_CODEC_ID_PCM_S16LE;
        } else if (format == kAudioFormatAacLc || format == kAudioFormatAacEld) {
            id = AV_CODEC_ID_AAC;
        } else {
            decoder_failure();
        }
        const AVCodec* codec = lazy_av::avcodec_find_decoder(id);
        if (codec == nullptr) decoder_failure();
        context.reset(lazy_av::avcodec_alloc_context3(codec));
        frame.reset(lazy_av::av_frame_alloc());
        packet.reset(lazy_av::av_packet_alloc());
        if (!context || !frame || !packet) decoder_failure();

        // Raw PCM has no header that tells rate or channels, so both are set before the codec is
        // opened.
        context->sample_rate = kRate;
        lazy_av::av_channel_layout_uninit(&context->ch_layout);
        lazy_av::av_channel_layout_default(&context->ch_layout, 2);
        // Packet times are in microseconds, matching the pts that decode() sets.
        context->pkt_timebase = AVRational{1, 1000000};
        if (id == AV_CODEC_ID_AAC) {
            // AudioSpecificConfig for 44100 Hz stereo: AAC-LC, or AAC-ELD.
            static const std::uint8_t lc[] = {0x12, 0x10};
            static const std::uint8_t eld[] = {0xF8, 0xE8, 0x50, 0x00};
            const std::uint8_t* config = format == kAudioFormatAacLc ? lc : eld;
            const int size = format == kAudioFormatAacLc ? 2 : 4;
            // FFmpeg frees this buffer itself, so it must come from its allocator, and it requires
            // zeroed padding after the payload because its bit readers may read past the end.
            auto* extradata = static_cast<std::uint8_t*>(
                lazy_av::av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (extradata == nullptr) decoder_failure();
            std::memcpy(extradata, config, size);
            context->extradata = extradata;  // freed with the context
            context->extradata_size = size;
        }
        if (lazy_av::avcodec_open2(context.get(), codec, nullptr) < 0) decoder_failure();
    }
};

class Playback final : public AudioPlayback {
public:
    // Blocks until run() reports through the promise. The output factory is called on the audio
    // thread, not on the caller's.
    Playback(unsigned format, bool timed, PcmOutputFactory make_output)
        : format_(format), timed_(timed), make_output_(std::move(make_output)) {
        std::promise<void> started;
        std::future<void> result = started.get_future();
        // The thread owns the promise, so reporting never touches a frame of
        // this constructor that may already be gone.
        thread_ = std::thread([this, p = std::move(started)]() mutable { run(p); });
        try {
            result.get();
        } catch (...) {
            // The destructor does not run when a constructor throws, and destroying a thread that
            // is still joinable terminates the process, so the join has to happen here.
            thread_.join();
            throw;
        }
    }

    ~Playback() override {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that the audio thread cannot miss it between testing its
            // condition and going to sleep. Packets still queued are discarded, not played out.
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Throws on the caller's thread for an empty packet, one above 65536 bytes or a negative
    // timestamp; this does not stop playback. After an error has been recorded, valid packets are
    // silently ignored.
    void push(std::vector<std::uint8_t> data, std::int64_t timestamp) override {
        if (data.empty() || data.size() > kMaxPacketBytes || timestamp < 0) decoder_failure();
        {
            std::lock_guard lock(mutex_);
            if (stop_ || !error_.empty()) return;
            // Keeps accepted timestamps strictly rising. After 1000, a packet stamped 900 is
            // dropped in untimed mode, but is queued as 1001 in timed mode.
            if (timestamp <= last_timestamp_) {
                // A timestamp at the very end of the range cannot be raised;
                // such a packet is dropped rather than overflowing.
                if (!timed_ || last_timestamp_ == std::numeric_limits<std::int64_t>::max()) return;
                timestamp = last_timestamp_ + 1;
            }
            last_timestamp_ = timestamp;
            if (queue_.size() >= (timed_ ? kTimedQueue : kUntimedQueue)) queue_.pop_front();
            queue_.push_back(Packet{std::move(data), timestamp, steady_now()});
            // Counts accepted packets, including those later pushed out of the queue or skipped as
            // late.
            ++packets_;
        }
        wake_.notify_all();
    }

    AudioPlaybackStatus status() override {
        std::lock_guard lock(mutex_);
        return AudioPlaybackStatus{error_, packets_, frames_, non_silent_frames_};
    }

    void set_volume(double gain) override {
        // Infinity and NaN both mute, whereas a finite gain is clamped: 1.5 becomes 1.0 and -0.2
        // becomes 0.0.
        if (!std::isfinite(gain)) gain = 0.0;
        gain_.store(gain < 0.0 ? 0.0 : (gain > 1.0 ? 1.0 : gain));
    }

private:
    // Body of the audio thread. Setup errors go both to error_ and through the promise to the
    // waiting constructor; once the promise is fulfilled, errors can only be seen through
    // status().
    void run(std::promise<void>& started) {
        std::unique_ptr<Decoder> decoder;
        std::unique_ptr<PcmOutput> output;
        try {
            decoder = std::make_unique<Decoder>(format_);
            output = make_output_();
            if (!output) decoder_failure();
        } catch (const std::exception& e) {
            record_error(e.what());
            started.set_exception(std::current_exception());
            return;
        } catch (...) {
            record_error(kDecoderFailure);
            started.set_exception(std::current_exception());
            return;
        }
        started.set_value();

        try {
            loop(*decoder, *output);
        } catch (const std::exception& e) {
            record_error(e.what());
        } catch (...) {
            record_error(kDecoderFailure);
        }
        // The output, the resampler and the decoder go here, on this thread.
        output.reset();
        decoder.reset();
    }

    void record_error(const std::string& text) {
        std::lock_guard lock(mutex_);
        // The first error wins. An empty text is replaced, because an empty error_ means that
        // nothing has failed.
        if (error_.empty()) error_ = text.empty() ? kDecoderFailure : text;
        queue_.clear();
    }

    // Returns only when stopping; decoder and output failures leave it as exceptions that run()
    // records. The mutex is held while choosing a packet and released before decoding, so push()
    // and status() are not held up by codec or device work.
    void loop(Decoder& decoder, PcmOutput& output) {
        for (;;) {
            Packet packet;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                packet = std::move(queue_.front());
                // The packet leaves the queue before its due moment is awaited, so an overflowing
                // push() can no longer evict it.
                queue_.pop_front();
                if (!timed_) {
                    // A packet queued 300 ms ago is skipped, one queued exactly 250 ms ago is
                    // still played. Leaving the block also releases the lock.
                    if (steady_now() - packet.enqueued > kLateness) continue;
                } else {
                    const SteadyTime due = timed_due(packet.timestamp);
                    if (steady_now() - kLateness > due) continue;  // never overflows at max
                    // Waits with the real clock in short steps and reads the
                    // time through steady_now(), so a test clock governs it.
                    for (;;) {
                        const SteadyTime now = steady_now();
                        if (stop_) return;
                        if (now >= due) break;
                        const auto remaining = due - now;
                        // Waiting releases the mutex. A push() also wakes this wait, which is
                        // harmless: the loop reads the time again and sleeps on if the packet is
                        // not yet due.
                        wake_.wait_for(lock, remaining < kTimedPoll ? remaining : kTimedPoll);
                    }
                }
            }
            if (!decode(decoder, output, packet)) return;
        }
    }

    // False when the stop flag ended the work.
    bool decode(Decoder& decoder, PcmOutput& output, const Packet& packet) {
        AVPacket* p = decoder.packet.get();
        lazy_av::av_packet_unref(p);
        // The payload is copied into a buffer from FFmpeg because decoders need padding behind the
        // data, which the vector does not provide.
        if (lazy_av::av_new_packet(p, static_cast<int>(packet.data.size())) < 0) decoder_failure();
        std::memcpy(p->data, packet.data.data(), packet.data.size());
        p->pts = packet.timestamp;
        const int sent = lazy_av::avcodec_send_packet(decoder.context.get(), p);
        lazy_av::av_packet_unref(p);
        if (sent < 0) decoder_failure();

        AVFrame* frame = decoder.frame.get();
        for (;;) {
            const int rc = lazy_av::avcodec_receive_frame(decoder.context.get(), frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) decoder_failure();
            const bool more = play_frame(decoder, output, frame);
            lazy_av::av_frame_unref(frame);
            if (!more) return false;
        }
    }

    // Converts one decoded frame to interleaved 16-bit stereo, applies the gain and writes it out.
    // Rate and channel count must already match, as the resampler here changes only the sample
    // format and layout. Returns false when stopped.
    bool play_frame(Decoder& decoder, PcmOutput& output, AVFrame* frame) {
        if (frame->sample_rate != kRate || frame->ch_layout.nb_channels != 2 ||
            frame->nb_samples < 1 || frame->nb_samples > kMaxFrameSamples) {
            decoder_failure();
        }
        // Built on the first frame and again whenever the decoder's sample format changes. The
        // remembered format is set only after swr_init succeeds.
        if (!decoder.resampler || frame->format != decoder.resampler_format) {
            decoder.resampler.reset();
            decoder.resampler_format = AV_SAMPLE_FMT_NONE;
            AVChannelLayout stereo;
            lazy_av::av_channel_layout_default(&stereo, 2);
            SwrContext* swr = nullptr;
            const int rc = lazy_av::swr_alloc_set_opts2(
                &swr, &stereo, AV_SAMPLE_FMT_S16, kRate, &frame->ch_layout,
                static_cast<AVSampleFormat>(frame->format), kRate, 0, nullptr);
            lazy_av::av_channel_layout_uninit(&stereo);
            // Ownership is taken before the result is checked, so the context is freed even when
            // initialisation fails.
            decoder.resampler.reset(swr);
            if (rc < 0 || swr == nullptr || lazy_av::swr_init(swr) < 0) decoder_failure();
            decoder.resampler_format = frame->format;
        }

        const int estimate =
            lazy_av::swr_get_out_samples(decoder.resampler.get(), frame->nb_samples);
        if (estimate < 1 || estimate > kMaxConvertedFrames) decoder_failure();
        // Two samples per frame: an estimate of 1024 frames gives 2048 values. The estimate is an
        // upper bound, so only the converted count is used afterwards.
        decoder.pcm.assign(static_cast<std::size_t>(estimate) * 2, 0);
        std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(decoder.pcm.data())};
        const int converted = lazy_av::swr_convert(
            decoder.resampler.get(), out, estimate,
            const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
        if (converted < 0 || converted > estimate) decoder_failure();

        const double gain = gain_.load();
        // With the gain between 0 and 1 the product always fits 16 bits; the cast cuts towards
        // zero, so 1001 at 0.5 becomes 500. Muted audio becomes zeros and therefore counts as
        // silent in write_all().
        if (gain != 1.0) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(converted) * 2; ++i) {
                decoder.pcm[i] = static_cast<std::int16_t>(decoder.pcm[i] * gain);
            }
        }
        return write_all(output, decoder.pcm.data(), static_cast<std::uint32_t>(converted));
    }

    // Offers the buffer until the output has taken all of it, as a write may accept only part.
    // Returns false if stopped while the output is full.
    bool write_all(PcmOutput& output, const std::int16_t* pcm, std::uint32_t count) {
        // Taken once per buffer, so the stall limit runs from the first write and not from the
        // last accepted frame.
        const SteadyTime began = steady_now();
        std::uint32_t done = 0;
        while (done < count) {
            const std::uint32_t offered = count - done;
            // The offset is in samples, the counts are in frames: after 100 frames the next write
            // starts at sample 200.
            const std::uint32_t taken = output.write(pcm + std::size_t{done} * 2, offered);
            // A larger count would make the loop below read past the end of the buffer.
            if (taken > offered) decoder_failure();
            if (taken == 0) {
                if (steady_now() - began >= kStallLimit) throw std::runtime_error(kOutputStalled);
                std::unique_lock lock(mutex_);
                // Pauses before the next try, but wakes at once when the destructor sets the stop
                // flag.
                if (wake_.wait_for(lock, kRetryInterval, [this] { return stop_; })) return false;
                continue;
            }
            std::uint64_t non_silent = 0;
            for (std::uint32_t i = done; i < done + taken; ++i) {
                // A frame counts as non-silent when either channel is non-zero.
                if (pcm[std::size_t{i} * 2] != 0 || pcm[std::size_t{i} * 2 + 1] != 0) ++non_silent;
            }
            done += taken;
            bool first_sound = false;
            {
                std::lock_guard lock(mutex_);
                // Evaluated before the counter is raised, so it is true at most once per playback.
                // The profile line is printed after the lock is released.
                first_sound = non_silent_frames_ == 0 && non_silent > 0;
                frames_ += taken;
                non_silent_frames_ += non_silent;
            }
            if (first_sound && std::getenv("VL_CAST_PROFILE") != nullptr) {
                std::fputs(kProfileLine, stderr);
            }
        }
        return true;
    }

    // Immutable after construction.
    const unsigned format_;
    const bool timed_;
    const PcmOutputFactory make_output_;

    // Atomic so that set_volume() needs no lock; play_frame() reads it once per frame, so a frame
    // is never scaled with two different gains.
    std::atomic<double> gain_{1.0};

    // Guarded by mutex_.
    std::mutex mutex_;
    // Serves three waits of the audio thread: for a packet, for a timed packet's moment and for
    // the next write attempt.
    std::condition_variable wake_;
    bool stop_ = false;
    std::deque<Packet> queue_;
    std::string error_;
    std::uint64_t packets_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t non_silent_frames_ = 0;
    // Starts below zero so that a first timestamp of 0 is accepted.
    std::int64_t last_timestamp_ = -1;

    std::thread thread_;  // last: started after every member exists
};

}  // namespace

// Blocks until the audio thread has opened the decoder and the output, and throws if either fails
// or the format is unknown.
std::unique_ptr<AudioPlayback> make_audio_playback(unsigned format, bool timed,
                                                   PcmOutputFactory make_output) {
    return std::make_unique<Playback>(format, timed, std::move(make_output));
}

}  // namespace velvane
