// The WebRTC session mode of the cast receiver.
//
// One call of receive_rtc is one session on the receiver's session thread:
// the offer is read and checked before a peer exists, the peer answers with
// every gathered candidate written into one complete SDP (the channel has no
// trickle ICE), and then the thread polls the peer every 2 ms for events,
// the newest video frame and queued audio messages, also while a channel
// operation waits for the heartbeat echo (the channel's wait callback).
//
// Ownership: the peer and the wait callback are held by scope guards, so
// every way out (return, a protocol failure, a channel failure, a failure
// inside the wait callback) removes the callback and destroys the peer
// before the exception leaves.
//
// The mode hands no callback of its own to the bridge: frames are pulled and
// their callbacks are the bridge's; the only callback it installs is the
// channel's wait callback, whose exceptions the channel rethrows on purpose.
#include "cast/cast_session.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "cast/wire/cast_wire.hpp"
#include "cast/rtc_sdp/rtc_sdp.hpp"

namespace velvane::cast_session {

const RtcBridge& real_rtc_bridge() {
    static const RtcBridge table{
        vl_rtc_abi_version,     vl_rtc_set_codecs,    vl_rtc_create,         vl_rtc_destroy,
        vl_rtc_receiver_codecs, vl_rtc_create_answer, vl_rtc_set_remote_sdp, vl_rtc_poll_event,
        vl_rtc_read_audio,      vl_rtc_read_video,
    };
    return table;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* no_video_codec_error = "WebRTC has no compatible video codec";
constexpr const char* gathering_error = "WebRTC complete SDP gathering timed out or cancelled";
constexpr const char* ice_failure_error = "WebRTC SDP or ICE operation failed";

constexpr int max_mline_index = 15;
constexpr unsigned max_candidates = 256;
constexpr std::size_t error_capacity = 256;
constexpr int max_audio_per_pump = 12;
constexpr std::size_t audio_buffer_size = 65536;
// The newest-frame slot is pulled once per pass: at 10 ms a pass added 5 ms
// on average and lost the pictures the jitter buffer releases close
// together (1.1-1.3x a plain webrtcbin receiver's median, up to 19 pictures
// lost in 10 s); at 2 ms both match it.
constexpr std::chrono::milliseconds poll_interval{2};

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

// The bridge's peer, destroyed with the guard.
class PeerGuard {
public:
    explicit PeerGuard(const RtcBridge& bridge) : bridge_(bridge) {}
    ~PeerGuard() {
        if (peer != nullptr) bridge_.destroy(peer);
    }
    PeerGuard(const PeerGuard&) = delete;
    PeerGuard& operator=(const PeerGuard&) = delete;
    RtcPeer* peer = nullptr;

private:
    const RtcBridge& bridge_;
};

// The channel's wait callback, removed with the guard.
class WaitCallbackGuard {
public:
    WaitCallbackGuard(cast_transport::Channel& channel, std::function<void()> callback)
        : channel_(channel) {
        channel_.wait_callback = std::move(callback);
    }
    ~WaitCallbackGuard() { channel_.wait_callback = nullptr; }
    WaitCallbackGuard(const WaitCallbackGuard&) = delete;
    WaitCallbackGuard& operator=(const WaitCallbackGuard&) = delete;

private:
    cast_transport::Channel& channel_;
};

// Gives back the one reference of a frame record read from the bridge.
class FrameReference {
public:
    explicit FrameReference(const RtcVideoFrame& frame) : frame_(frame) {}
    ~FrameReference() {
        if (frame_.release != nullptr) frame_.release(frame_.handle);
    }
    FrameReference(const FrameReference&) = delete;
    FrameReference& operator=(const FrameReference&) = delete;

private:
    const RtcVideoFrame& frame_;
};

class RtcSession {
public:
    RtcSession(Session& session, cast_transport::Channel& channel, bool audio_only,
               const CastTimeouts& timeouts, const RtcBridge& bridge)
        : session_(session),
          channel_(channel),
          audio_only_(audio_only),
          timeouts_(timeouts),
          bridge_(bridge),
          peer_(bridge),
          event_(std::make_unique<RtcEvent>()) {}

    void run() {
        const std::string offer = read_offer();
        create_peer(offer);
        const std::string answer = gather();
        send_answer(compose_answer(answer, candidates_));
        // Older senders write the data channel in forms the bridge may
        // refuse; the video plays on without the audio it would carry.
        if (!audio_only_ && session_.audio_negotiated() &&
            contains(answer, "\nm=application 0 ")) {
            session_.audio_refused();
        }
        try {
            stream();
        } catch (const std::exception&) {
            // A stop cancels the channel operation it lands in; that is the
            // stop ending the session, not a failure.
            if (!stopping()) throw;
        }
    }

private:
    bool stopping() const { return session_.stop_flag().load(); }

    std::string read_offer() {
        channel_.timeout = timeouts_.offer;
        const std::uint32_t length = channel_.read_u32();
        cast_wire_require(length >= 1 && length <= cast_wire_max_sdp);
        std::vector<std::uint8_t> bytes(length);
        channel_.read_exact(bytes);
        std::string offer(bytes.begin(), bytes.end());
        trace_sdp("received offer", offer);
        cast_wire_require(rtc_offer_acceptable(offer, audio_only_));
        return offer;
    }

    void create_peer(const std::string& offer) {
        cast_wire_require(bridge_.abi_version() == 1);
        RtcConfig config{};
        config.size = VL_RTC_CONFIG_SIZE;
        config.send_video = 0;
        config.ice_uri = nullptr;
        config.username = nullptr;
        config.password = nullptr;
        char error[error_capacity] = {};
        RtcPeer* peer = nullptr;
        const int created = bridge_.create(&config, &peer, error, error_capacity);
        peer_.peer = peer;  // held even when the result says otherwise
        cast_wire_require(created == 0 && peer != nullptr);
        cast_wire_require(bridge_.set_remote_sdp(peer, "offer", offer.c_str()) == 0);
    }

    // One event into event_; false when none is queued.
    bool poll() {
        event_->size = VL_RTC_EVENT_SIZE;
        if (bridge_.poll_event(peer_.peer, event_.get()) != 0) return false;
        // The bridge terminates its texts; a foreign table is not trusted to.
        event_->mid[sizeof event_->mid - 1] = '\0';
        event_->text[sizeof event_->text - 1] = '\0';
        return true;
    }

    std::string gather() {
        const auto deadline = Clock::now() + timeouts_.gathering;
        std::string answer;
        bool complete = false;
        bool candidate_seen = false;
        unsigned candidate_count = 0;
        while (!stopping() && Clock::now() < deadline) {
            while (poll()) {
                switch (event_->type) {
                    case VL_RTC_EVENT_ERROR:
                        throw std::runtime_error(event_->text[0] != '\0' ? event_->text
                                                                         : ice_failure_error);
                    case VL_RTC_EVENT_GATHERING:
                        complete = complete || event_->value == 2;
                        break;
                    case VL_RTC_EVENT_REMOTE_SDP:
                        cast_wire_require(bridge_.create_answer(peer_.peer) == 0);
                        break;
                    case VL_RTC_EVENT_LOCAL_SDP:
                        answer = event_->text;
                        if (contains(answer, "m=video 0 ")) {
                            throw std::runtime_error(no_video_codec_error);
                        }
                        break;
                    case VL_RTC_EVENT_ICE_CANDIDATE:
                        ++candidate_count;
                        cast_wire_require(event_->value >= 0 && event_->value <= max_mline_index &&
                                          candidate_count <= max_candidates);
                        candidates_[event_->value].emplace_back(event_->text);
                        candidate_seen = true;
                        break;
                    default:
                        break;
                }
            }
            if (!answer.empty() && candidate_seen && complete) break;
            std::this_thread::sleep_for(poll_interval);
        }
        if (stopping() || answer.empty() || !candidate_seen || !complete) {
            throw std::runtime_error(gathering_error);
        }
        return answer;
    }

    void send_answer(const std::string& answer) {
        cast_wire_require(answer.size() <= cast_wire_max_sdp);
        channel_.write_u32(static_cast<std::uint32_t>(answer.size()));
        channel_.write_all(std::vector<std::uint8_t>(answer.begin(), answer.end()));
        trace_sdp("sent answer", answer);
    }

    void stream() {
        no_video_deadline_ = Clock::now() + timeouts_.no_video;
        auto next_heartbeat = Clock::now();
        WaitCallbackGuard callback(channel_, [this] { pump(); });
        channel_.timeout = timeouts_.streaming;
        const auto audio_open_deadline = Clock::now() + timeouts_.audio_open;
        const std::uint32_t magic = audio_only_ ? cast_magic_audio : cast_magic_webrtc;
        bool channel_open = false;
        while (!stopping()) {
            pump_audio();
            while (poll()) {
                switch (event_->type) {
                    case VL_RTC_EVENT_ERROR:
                        cast_wire_require(false);
                        break;
                    case VL_RTC_EVENT_CONNECTION:
                        cast_wire_require(event_->value < 4);
                        break;
                    case VL_RTC_EVENT_AUDIO_CHANNEL:
                        if (audio_only_) {
                            cast_wire_require(event_->value < 2);
                            channel_open = event_->value == 1;
                        }
                        break;
                    default:
                        break;
                }
            }
            if (audio_only_ && !channel_open) {
                cast_wire_require(Clock::now() < audio_open_deadline);
            }
            if (Clock::now() >= next_heartbeat) {
                channel_.write_u32(magic);
                cast_wire_require(channel_.read_u32() == magic);
                next_heartbeat = Clock::now() + timeouts_.heartbeat;
            }
            if (!audio_only_) {
                pump_video();
                cast_wire_require(Clock::now() <= no_video_deadline_);
            }
            std::this_thread::sleep_for(poll_interval);
        }
    }

    void pump() {
        pump_audio();
        if (!audio_only_) pump_video();
    }

    void pump_video() {
        RtcVideoFrame frame{};
        const int result = bridge_.read_video(peer_.peer, &frame);
        if (result == 1) return;
        cast_wire_require(result == 0);
        FrameReference reference(frame);
        cast_wire_require(frame.width <= max_cast_frame_side &&
                          frame.height <= max_cast_frame_side);
        std::optional<CastFrame> wrapped = wrap_decoded_frame(frame);
        cast_wire_require(wrapped.has_value());
        session_.deliver(std::move(*wrapped));
        no_video_deadline_ = Clock::now() + timeouts_.no_video;
    }

    void pump_audio() {
        for (int i = 0; i < max_audio_per_pump; ++i) {
            int size = 0;
            const int result =
                bridge_.read_audio(peer_.peer, audio_buffer_.data(),
                                   static_cast<std::uint32_t>(audio_buffer_.size()), &size);
            if (result == 1) break;
            cast_wire_require(result == 0 && size >= static_cast<int>(cast_packet_header_size) &&
                              static_cast<std::size_t>(size) <= audio_buffer_.size());
            const CastPacketHeader header = cast_wire_get_header(audio_buffer_.data());
            cast_wire_require(static_cast<std::uint64_t>(size) ==
                              static_cast<std::uint64_t>(header.length) + cast_packet_header_size);
            const auto kind = static_cast<CastPacketKind>(header.kind);
            if (audio_only_) {
                cast_wire_require(kind == CastPacketKind::aac);
                if (header.timestamp <= last_audio_timestamp_) continue;
                last_audio_timestamp_ = header.timestamp;
            }
            cast_wire_require(session_.audio_negotiated() &&
                              (kind == CastPacketKind::aac || kind == CastPacketKind::audio_stop));
            if (kind == CastPacketKind::audio_stop) {
                session_.stop_audio();
            } else if (session_.has_audio()) {
                const auto* payload = audio_buffer_.data() + cast_packet_header_size;
                session_.push_audio(std::vector<std::uint8_t>(payload, payload + header.length),
                                    header.timestamp);
            }
            session_.check_audio();
        }
        session_.check_audio();
        if (audio_only_) cast_wire_require(session_.has_audio());
    }

    Session& session_;
    cast_transport::Channel& channel_;
    const bool audio_only_;
    const CastTimeouts& timeouts_;
    const RtcBridge& bridge_;
    PeerGuard peer_;
    std::unique_ptr<RtcEvent> event_;  // 65804 bytes: on the heap, not the thread's stack
    std::map<int, std::vector<std::string>> candidates_;
    std::vector<std::uint8_t> audio_buffer_ = std::vector<std::uint8_t>(audio_buffer_size);
    Clock::time_point no_video_deadline_{};
    std::int64_t last_audio_timestamp_ = -1;
};

}  // namespace

void receive_rtc(Session& session, cast_transport::Channel& channel, bool audio_only,
                 const CastTimeouts& timeouts, const RtcBridge& bridge) {
    RtcSession(session, channel, audio_only, timeouts, bridge).run();
}

}  // namespace velvane::cast_session
