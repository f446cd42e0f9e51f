#pragma once
// The seam between the cast receiver and the modes that stream a session.
//
// The receiver (cast_receiver.cpp) connects the channel, sends the hello and
// negotiates audio and a video profile; then it hands the channel to the
// session's mode. The framed media stream lives with the receiver; the WebRTC
// mode (webrtc_mode.cpp) is reached through receive_rtc below and talks to
// the bridge only through an RtcBridge table, so tests can stand in for the
// bridge where webrtcbin cannot produce a fault on demand.
//
// Threads: everything here runs on the receiver's session thread. A Session
// is the receiver seen from its mode; its operations take the receiver's
// mutex themselves and are never called with it held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bridge/vl_webrtc.h"
#include "cast/cast_channel.hpp"
#include "cast/cast_types.hpp"

namespace velvane::cast_session {

// The receiver's deadlines. The defaults are the program's; tests shorten
// them so that failure paths take seconds.
struct CastTimeouts {
    // Connect, handshake, hellos, negotiation and every framed-stream read.
    std::chrono::milliseconds channel{std::chrono::seconds(15)};
    // Reading the sender's SDP offer.
    std::chrono::milliseconds offer{std::chrono::seconds(45)};
    // Each channel operation while a WebRTC session streams (the heartbeat echo).
    std::chrono::milliseconds streaming{std::chrono::seconds(10)};
    // ICE gathering up to the complete answer.
    std::chrono::milliseconds gathering{std::chrono::seconds(20)};
    // A video session without a delivered frame for this long fails.
    std::chrono::milliseconds no_video{std::chrono::seconds(20)};
    // An audio-only session whose data channel is not open by then fails.
    std::chrono::milliseconds audio_open{std::chrono::seconds(15)};
    // Interval of the heartbeat while a WebRTC session streams.
    std::chrono::milliseconds heartbeat{std::chrono::seconds(1)};
};

// The bridge exports a cast session calls. Every entry is non-null.
struct RtcBridge {
    int (*abi_version)();
    int (*set_codecs)(const CodecTable* table);
    int (*create)(const RtcConfig* config, RtcPeer** out, char* error, std::uint32_t capacity);
    void (*destroy)(RtcPeer* peer);
    int (*receiver_codecs)();
    int (*create_answer)(RtcPeer* peer);
    int (*set_remote_sdp)(RtcPeer* peer, const char* type, const char* sdp);
    int (*poll_event)(RtcPeer* peer, RtcEvent* event);
    int (*read_audio)(RtcPeer* peer, void* buffer, std::uint32_t capacity, int* size);
    int (*read_video)(RtcPeer* peer, RtcVideoFrame* out);
};

// The table of the real vl_webrtc library.
const RtcBridge& real_rtc_bridge();

// The receiver as its session's mode sees it.
class Session {
public:
    virtual ~Session() = default;
    // True once the session should end; the mode looks at it at least every
    // 10 ms and then returns without an error.
    virtual const std::atomic<bool>& stop_flag() const = 0;
    // A decoded frame into the receiver's slot (counters, backend, state
    // "receiving", the frame-ready notification when the slot was empty).
    virtual void deliver(CastFrame frame) = 0;
    // Folds the audio playback's counters and error into the status and
    // drops a playback that failed.
    virtual void check_audio() = 0;
    // The sender confirmed that audio flows.
    virtual bool audio_negotiated() const = 0;
    // An audio playback exists.
    virtual bool has_audio() const = 0;
    // Pushes one AAC access unit into the playback; dropped when none exists.
    virtual void push_audio(std::vector<std::uint8_t> payload, std::int64_t timestamp) = 0;
    // Runs the audio check; a playback that still exists is destroyed and
    // the audio state becomes "stopped".
    virtual void stop_audio() = 0;
    // The answer refused the offer's data channel section (a form the bridge
    // does not speak), so the negotiated audio can never arrive while the
    // video plays: audio is no longer negotiated, a playback that exists is
    // destroyed and the audio state becomes "not-negotiated". The default
    // does nothing.
    virtual void audio_refused() {}
};

// The WebRTC mode, run after the hellos and the negotiation: signalling over
// `channel`, media from the bridge, until the stop flag ends it (returns) or
// it fails (throws std::runtime_error with the session's error text; the
// peer is destroyed and the channel's wait callback removed first).
// `audio_only` selects the audio-only session.
//
// The offer (at most 262144 bytes, no NUL; an audio-only offer has a data
// channel section and no audio or video section) is checked before a peer
// exists. A stop before the answer went out (reading the offer, gathering)
// ends the mode with an error ("Cast operation cancelled or timed out",
// "WebRTC complete SDP gathering timed out or cancelled"), which the receiver
// ignores once it is stopping; a stop while streaming returns, also when it
// cancels the heartbeat exchange it lands in. Every other failure
// text is the session's error: "Invalid cast wire data" for every protocol
// or bridge fault, the bridge's error text (or "WebRTC SDP or ICE operation
// failed") for an error while gathering, "WebRTC has no compatible video
// codec" when the answer rejects the video section, and the channel's own
// texts. An answer that rejects only the data channel section of a video
// session with negotiated audio is sent and streamed, and the session is
// told (audio_refused).
//
// With VL_CAST_SDP_TRACE set (any value) the received offer and the sent
// answer are traced to standard error (trace_sdp, cast/rtc_sdp.hpp).
void receive_rtc(Session& session, cast_transport::Channel& channel, bool audio_only,
                 const CastTimeouts& timeouts, const RtcBridge& bridge);

}  // namespace velvane::cast_session
