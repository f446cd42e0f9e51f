#pragma once
// RtcPeer: one peer session over a GStreamer pipeline with one webrtcbin
// (max-bundle, 50 ms jitter-buffer latency). A peer created with send_video
// also carries the outgoing track "screen" (stream "screen"): pushed frames
// go through its VideoSender into an appsrc, the RTP payloader of the
// chosen codec and a send-only transceiver of webrtcbin.
//
// Threads:
// - the signalling thread (TaskThread): every exported peer operation runs
//   on it while the caller waits; it is the only thread that emits
//   webrtcbin action signals or waits on a GstPromise;
// - webrtcbin's and libnice's own threads run the signal handlers, which
//   only push events or post tasks to the signalling thread, with two
//   exceptions: pad-added links the receive chain at once, and
//   on-data-channel adopts the audio channel at once, so that no message
//   arrives before its handler;
// - each receive chain's appsink streaming thread decodes and fills the
//   newest-frame slot;
// - the sender's encoding thread pushes one kind of event only: an encoder
//   that did not open (the event queue takes pushes from any thread).
// - pushes of frames and audio run on the host's threads; they find the
//   peer through the registry of live peers (live_mutex, shared for the
//   lookup only) and count themselves in on the peer (pushes_); destroy
//   removes the peer from the registry (exclusive, briefly) and then waits
//   until that peer's count is 0, so a push that races the peer's
//   destruction returns -2 instead of touching a freed peer, and pushes
//   into one peer never hold up the creation or destruction of another.
// Locks: live_mutex before pushes_mutex_ (the lookup counts the push in);
// channel_mutex_ may be held while events_ (its own) is taken; otherwise
// never two held together: frame_mutex_, audio_mutex_, chains_mutex_,
// mids_mutex_, offer_mutex_, and the sender's own locks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/codecs.hpp"
#include "bridge/event_queue.hpp"
#include "bridge/frames.hpp"
#include "bridge/handover.hpp"
#include "bridge/task_thread.hpp"
#include "bridge/video_sender.hpp"
#include "bridge/vl_webrtc.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

namespace velvane::bridge {
struct ReceiveChain;
}

struct RtcPeer {
    // Jitter-buffer latency of webrtcbin, milliseconds.
    static constexpr unsigned kLatencyMs = 50;
    // Latency of peers created from now on; 0 means kLatencyMs. Only the
    // benchmark changes it, to compare against webrtcbin's default.
    static std::atomic<unsigned> latency_override_ms;
    static constexpr std::size_t kAudioQueueLimit = 12;
    static constexpr std::size_t kAudioMin = 16;
    static constexpr std::size_t kAudioMax = 65536;
    static constexpr const char* kAudioLabel = "vlp-aac-v1";

    // Builds a peer; on failure returns null with the error text in *error.
    static RtcPeer* create(const RtcConfig& config, std::string* error);
    static void destroy(RtcPeer* peer);

    // Signalling (callers on any host thread).
    void create_offer();
    void create_answer();
    int set_remote_sdp(const std::string& type, const char* sdp);
    int add_ice(const char* mid, int mline_index, const char* candidate);
    int poll_event(RtcEvent* event) { return events_->poll(event); }

    // Sending side. The push calls check their arguments themselves (see
    // exports.cpp) and reach the peer only through with_live_peer.
    int set_video_codec(int codec);
    int set_video_limits(int fps, std::uint32_t bits_per_second);
    int enable_audio();
    int push_audio(const void* data, std::uint32_t size);
    // Runs `f` with the peer while it is alive and not being destroyed;
    // `dead` otherwise.
    static int with_live_peer(const RtcPeer* peer, int dead, const std::function<int(RtcPeer&)>& f);
    const std::shared_ptr<velvane::bridge::VideoSender>& sender() const { return sender_; }
    std::string encoder_name() const;  // implementation name of the video encoder, or ""

    // Received media.
    int read_video(RtcVideoFrame* out);
    int read_bgra(void* buffer, std::size_t capacity, RtcFrameInfo* info);
    int read_audio(void* buffer, std::uint32_t capacity, int* size);

    // Internal, used by the GStreamer callbacks.
    void set_newest(std::shared_ptr<const velvane::bridge::FrameBuffer> buffer);
    void queue_audio(const std::uint8_t* data, std::size_t size);
    std::string mid_of(unsigned mline) const;
    const char* decoder_name() const;  // implementation name of the first chain, or ""

    std::shared_ptr<velvane::bridge::RtcEventQueue> events_ =
        std::make_shared<velvane::bridge::RtcEventQueue>();
    std::shared_ptr<velvane::bridge::TaskThread> thread_ =
        std::make_shared<velvane::bridge::TaskThread>();
    // Immutable once published by setup_, which every GStreamer callback
    // observes first (see bridge/handover.hpp): events_, thread_, codecs_,
    // native_decode_, sender_, pipeline_ and webrtc_.
    velvane::bridge::Publication setup_;
    velvane::bridge::CodecHolder codecs_;
    bool native_decode_ = false;  // three decoder entries present
    // Null for a receive-only peer.
    std::shared_ptr<velvane::bridge::VideoSender> sender_;

    // Set on the signalling thread before setup_ is published, cleared by
    // teardown after the pipeline stopped.
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    // The adopted audio channel: set on webrtcbin's thread inside its
    // on-data-channel signal, cleared by teardown. Guarded by channel_mutex_.
    std::mutex channel_mutex_;
    GstWebRTCDataChannel* audio_channel_ = nullptr;
    bool audio_outgoing_ = false;  // the channel is ours (enable_audio)
    // Send chain: appsrc -> payloader -> capsfilter -> webrtcbin sink pad.
    GstElement* send_source_ = nullptr;
    GstElement* send_payloader_ = nullptr;
    GstElement* send_filter_ = nullptr;
    GstPad* send_pad_ = nullptr;
    guint send_ssrc_ = 0;  // written before the pipeline plays, then immutable
    bool channels_closed_ = false;
    // The applied remote offer, for the codec preferences. Written on the
    // signalling thread, read by webrtcbin's thread; guarded by offer_mutex_.
    mutable std::mutex offer_mutex_;
    std::shared_ptr<GstSDPMessage> remote_offer_;
    int remote_sections_ = 0;
    bool remote_set_ = false;
    bool torn_down_ = false;
    // Set on the signalling thread when the host asks for an offer (or an
    // answer): webrtcbin picks the description's codec from the send chain
    // then, and sets the local description only later, on its own thread.
    // From here on the send chain keeps its codec.
    bool description_asked_ = false;

    // Receive chains, created on streaming threads, freed after the pipeline
    // stopped. Guarded by chains_mutex_.
    mutable std::mutex chains_mutex_;
    std::vector<std::unique_ptr<velvane::bridge::ReceiveChain>> chains_;

    // mids of the local description by m-line index. Guarded by mids_mutex_.
    mutable std::mutex mids_mutex_;
    std::vector<std::string> local_mids_;

    // Newest decoded frame. Guarded by frame_mutex_.
    std::mutex frame_mutex_;
    std::shared_ptr<const velvane::bridge::FrameBuffer> newest_;
    std::int64_t newest_timestamp_ = 0;

    // Received audio packets. Guarded by audio_mutex_.
    std::mutex audio_mutex_;
    std::deque<std::vector<std::uint8_t>> audio_;

    // Pushes in progress (with_live_peer). Guarded by pushes_mutex_.
    std::mutex pushes_mutex_;
    std::condition_variable pushes_done_;
    int pushes_ = 0;

private:
    RtcPeer() = default;
    ~RtcPeer();
    bool initialize(const RtcConfig& config, std::string* error);
    bool build_send_chain(int codec, std::string* error);
    bool link_payloader(int codec);
    void teardown();
};

namespace velvane::bridge {
// Process-wide GStreamer start; false when it failed.
bool ensure_gstreamer();
// Installs the redacting log function once (VL_RTC_LOG).
void enable_rtc_log();
}  // namespace velvane::bridge
