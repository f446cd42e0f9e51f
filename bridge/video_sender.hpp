#pragma once
// The outgoing video of a sending peer: the source that pushed frames enter
// (BridgeVideoSource: a screencast source without denoising, which hands
// every frame to its sinks as it comes) and the encoding stage behind it,
// which encodes on a thread of its own and feeds the access units, in
// order, with their keyframe flags, into the appsrc in front of the RTP
// payloader.
//
// Threads:
// - pushes run on the host's threads; they convert the picture, check and
//   advance the timestamp and hand the frame over under push_mutex_, and
//   never wait for the encoder or the signalling thread;
// - the encoding thread owns the encoder; it takes the newest waiting
//   frame (a frame that waits while a newer one arrives is dropped and
//   counted);
// - set_codec, set_rates, start_sending and request_keyframe may come from
//   any thread (the signalling thread, a streaming thread of the payloader).
// Locks (never two held together): push_mutex_, sinks_mutex_, slot_mutex_
// (with slot_changed_), state_mutex_.
//
// What reaches the encoder:
// - before the peer is connected only the newest picture is kept; it is
//   encoded, as a keyframe, once the peer connects (a screen that does not
//   change would otherwise show nothing);
// - under a frame-rate limit (set_rates) pictures above the rate, by their
//   pushed timestamps, are dropped and counted (an uneven push at the rate
//   loses nothing);
// - pictures are cropped (odd last row or column) or padded with black (a
//   side below 16) to the encoders' alignment of 2;
// - when nothing newer came for three frame periods, the last picture goes
//   once more (a receiver that completes a picture when the next begins
//   would hold the last back), and again every period while the encoder
//   still holds the last real one (x265's frame threads), so the end of a
//   burst of changes always arrives; a steady stream, also a jittery one,
//   gets no extra pictures. A re-sent picture takes a timestamp one 90 kHz
//   tick after the last;
// - every access unit leaves with a presentation time made from its
//   pushed timestamp, moved onto the pipeline's running time, so RTP
//   timestamps follow the pushed ones;
// - every H.264 keyframe leaves with SPS and PPS in front of its first
//   slice: the payloader adds none (it would put them in front of every
//   IDR slice, and a parameter set between the slices of one picture
//   starts a new access unit, so a receiver would see each slice of a
//   multi-slice keyframe as a broken picture of its own); an encoder that
//   writes them only once gets its last ones repeated.
//
// close() makes every later push fail with -2 and waits for a push in
// progress; stop() also joins the encoding thread and drops the appsrc.

#include <atomic>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/encoder_wrappers.hpp"

typedef struct _GstElement GstElement;

namespace velvane::bridge {

// The H.264 profile and level a sending peer names in its offer and opens
// its encoders with: constrained baseline (every H.264 encoder here is
// opened in the baseline profile with constraint_set1, which is constrained
// baseline whether constraint_set2 is set, 42e0, or not, 42c0 as libx264
// writes it), level 3.1, the value WebRTC receivers expect (some accept
// only this string). The level of each stream is in its SPS.
inline constexpr const char* kH264ProfileLevelId = "42e01f";

class VideoSender final : public EncodedImageCallback {
public:
    using Sink = std::function<void(const SendVideoFrame&)>;

    explicit VideoSender(CodecHolder codecs);
    ~VideoSender() override;
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    // The queue of the appsrc in front of the payloader: at most
    // kQueueUnits access units and kQueueBytes bytes; when full it drops
    // its oldest unit rather than block the encoder (see OnEncodedImage).
    // appsrc's own byte bound (200000) is below one keyframe of a detailed
    // screen: such a keyframe was dropped whenever the next unit came
    // while it still waited, without a gap in the RTP sequence for the
    // receiver to notice. Call before start().
    static constexpr unsigned kQueueUnits = 30;
    static constexpr unsigned kQueueBytes = 32u << 20;
    static void bound_queue(GstElement* appsrc);

    // Takes a reference to the appsrc and starts the encoding thread.
    bool start(GstElement* appsrc);
    void close();
    void stop();

    // The push of one frame: -2 when closed or the timestamp is not above
    // the last one; otherwise `make` builds the buffer under the push lock
    // and its result (0, or -1/-2 without a buffer) is returned, so the
    // timestamp is only taken by a frame that was built.
    using MakeBuffer = std::function<int(std::shared_ptr<const SendFrameBuffer>&)>;
    int push(std::int64_t timestamp_us, const MakeBuffer& make);

    // The source's sinks: every pushed frame on the pushing thread. The
    // encoding stage is one of them.
    void add_sink(Sink sink);

    // Whether the encoder of the current codec takes a picture of this
    // size, as the sender aligns it: H.265 has no encoder for a side above
    // the codec table's largest; H.264 falls back to the built-in software
    // encoder, which takes every size a push accepts.
    bool takes_size(int width, int height) const;
    // Told once per codec and size when no encoder opens for a picture (the
    // picture, and later ones of that codec and size, are dropped). Called
    // on the encoding thread; set before start().
    void set_error_sink(std::function<void(const std::string&)> sink) {
        error_sink_ = std::move(sink);
    }

    // Codec of the encoder (1 H.264, 2 H.265); a change makes the next frame
    // open a new encoder.
    void set_codec(int codec);
    int codec() const;
    // Frames are encoded only once the peer is connected; the first one
    // (the newest picture pushed before, if any) is a keyframe.
    void start_sending();
    // The limits: the encoder's rates, and pictures above fps are dropped.
    void set_rates(int fps, std::uint32_t bits_per_second);
    // Whether still pictures are re-sent (on by default); tests that count
    // the encoder's calls one by one turn it off. Before start().
    void set_repeats(bool on) { repeats_on_ = on; }
    // A receiver asked for a keyframe (PLI or FIR).
    void request_keyframe() { keyframe_requested_ = true; }
    bool keyframe_pending() const { return keyframe_requested_.load(); }

    std::string encoder_name() const;
    std::uint64_t frames_encoded() const { return encoded_.load(); }
    std::uint64_t frames_dropped() const { return dropped_.load(); }
    // Pictures dropped by the frame-rate limit, re-sent pictures, and the
    // bytes of every access unit handed to the appsrc.
    std::uint64_t frames_over_rate() const { return over_rate_.load(); }
    std::uint64_t frames_repeated() const { return repeated_.load(); }
    std::uint64_t bytes_encoded() const { return bytes_.load(); }

    // Encoded output into the appsrc (encoding thread). When the appsrc is
    // full (by units or by bytes) it drops its oldest unit, which later
    // pictures refer to, so the next picture is encoded as a keyframe.
    int OnEncodedImage(const EncodedImage& image) override;

private:
    void deliver(const SendVideoFrame& frame);
    void encode_loop();
    // `repeat`: the last picture again, to push out what the encoder holds.
    void encode(const SendVideoFrame& frame, bool repeat);
    int frame_period_us() const;
    // An H.264 access unit as it goes out: a keyframe without SPS or PPS
    // gets the last ones the encoder wrote put in front of its slices.
    const std::vector<std::uint8_t>& with_parameter_sets(const EncodedImage& image);
    // Under slot_mutex_: whether the picture pushed at `ts` fits the limit.
    bool take_at_rate(std::int64_t ts);

    static constexpr int kMinSide = 16;          // smallest side the encoders open
    static constexpr int kMaxRepeats = 4;        // re-sends after one real picture
    static constexpr std::int64_t kRepeatStepUs = 12;  // about one 90 kHz tick
    static constexpr int kStillPeriods = 3;  // a still screen's re-send, in frame periods
    static constexpr std::size_t kInFlightLimit = 64;
    // Past this timestamp nothing is re-sent (its timestamp would not fit).
    static constexpr std::int64_t kLastTimestampUs = INT64_MAX - 1000000;

    const CodecHolder codecs_;

    std::mutex push_mutex_;  // guards last_timestamp_, closed_
    std::int64_t last_timestamp_ = -1;
    bool closed_ = false;

    std::mutex sinks_mutex_;  // guards sinks_
    std::vector<Sink> sinks_;

    // guards slot_, waiting_, stopping_, sending_, rate_fps_, rate_credit_,
    // last_rate_us_
    std::mutex slot_mutex_;
    std::condition_variable slot_changed_;
    std::optional<SendVideoFrame> slot_;
    std::optional<SendVideoFrame> waiting_;  // newest picture before "connected"
    bool stopping_ = false;
    bool sending_ = false;
    int rate_fps_ = 0;  // 0: no frame-rate limit
    std::int64_t rate_credit_ = 0;
    std::int64_t last_rate_us_ = -1;

    mutable std::mutex state_mutex_;  // guards codec_, fps_, bps_, rates_changed_, name_
    int codec_ = 1;
    int fps_ = 30;
    std::uint32_t bps_ = 4000000;
    bool rates_changed_ = false;
    std::string name_;

    std::atomic<bool> keyframe_requested_{false};
    std::atomic<bool> repeats_on_{true};
    std::atomic<std::uint64_t> encoded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> over_rate_{0};
    std::atomic<std::uint64_t> repeated_{0};
    std::atomic<std::uint64_t> bytes_{0};

    // Owned by the encoding thread (OnEncodedImage runs inside Encode).
    std::unique_ptr<VideoEncoder> encoder_;
    int encoder_codec_ = 0;
    int encoder_width_ = 0;
    int encoder_height_ = 0;
    bool encoder_failed_ = false;  // for encoder_codec_ and its size, until either changes
    std::optional<SendVideoFrame> last_;  // the last picture given to the encoder
    std::int64_t last_sent_us_ = -1;      // its timestamp (re-sends advance it)
    std::uint32_t awaited_rtp_ = 0;       // RTP timestamp of the last real picture
    bool awaiting_ = false;               // the encoder still holds that picture
    int repeats_ = 0;                     // re-sends since the last real picture
    struct InFlight {
        std::uint32_t rtp;
        std::int64_t us;
    };
    std::vector<InFlight> in_flight_;  // given to the encoder, not yet out
    std::int64_t pts_offset_ns_ = 0;   // running time minus pushed time
    bool pts_based_ = false;
    std::int64_t last_pts_ns_ = -1;
    // The H.264 parameter sets the current encoder wrote last, each with
    // its start code, and the unit last built with them.
    std::vector<std::uint8_t> sps_;
    std::vector<std::uint8_t> pps_;
    std::vector<std::uint8_t> with_sets_;

    std::function<void(const std::string&)> error_sink_;  // set before the thread starts
    GstElement* appsrc_ = nullptr;  // set before the thread starts, dropped after it ended
    std::thread thread_;
};

}  // namespace velvane::bridge
