#pragma once
// Helpers of the WebRTC-mode tests: P-256 identities made with openssl,
// cast_sender started on a chosen host (optionally inside a namespace), the
// hello and negotiation bytes a receiver sends before its WebRTC mode, and a
// recording Session.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cast/audio/audio_playback.hpp"
#include "cast/cast_channel.hpp"
#include "cast/cast_session.hpp"
#include "cast/wire/cast_wire.hpp"
#include "tests/cast/cast_identity.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

namespace velvane::rtc_testing {

using cast_testing::Identity;

// The namespace pair for WebRTC sessions, with the veth ends renamed (the
// ICE agent skips interfaces named veth*) and IPv6 off, so the only
// candidates are the pair's own addresses.
class RtcNetns {
public:
    RtcNetns();
    testing::NetnsPair pair;
};

// A receiver and a sender identity in a folder of their own.
struct Identities {
    testing::TempDir dir;
    Identity receiver;
    Identity sender;
    Identities();
};

// cast_sender with the sender identity pinning the receiver's, listening on
// `host`; `prefix` (for example "ip netns exec <ns>") goes in front.
class Sender {
public:
    Sender(const Identities& ids, const std::string& host, std::vector<std::string> extra,
           std::vector<std::string> prefix = {});
    std::uint16_t port() const { return port_; }
    testing::Process& process() { return *process_; }
    // The number of "HEARTBEAT <n>" lines seen so far.
    int heartbeats() const;

private:
    std::unique_ptr<testing::Process> process_;
    std::uint16_t port_ = 0;
};

CastSource source_for(const Identities& ids, const std::string& host, std::uint16_t port);

// The receiver's side of the hellos and the negotiation. Video: sends the
// "VLCW" hello, takes the offered profiles, chooses index 0 and reports the
// audio output as ready when `audio_ready`; returns the sender's audio
// confirmation and the chosen profile. Audio-only: the "VLCA" hello with the
// WebRTC transport byte, the audio offer, ready and confirm.
struct Negotiated {
    bool audio = false;
    CastProfile profile;
};
Negotiated negotiate_video(cast_transport::Channel& channel, bool audio_ready);
void negotiate_audio_only(cast_transport::Channel& channel);

// The receiver as the mode sees it, recording what reaches it. With
// `with_playback` a real AAC-LC playback writes into a recording output.
class TestSession : public cast_session::Session {
public:
    // `output` replaces the recording output (for example ALSA).
    TestSession(bool audio_negotiated, bool with_playback, PcmOutputFactory output = nullptr);
    ~TestSession() override;

    const std::atomic<bool>& stop_flag() const override { return stop; }
    void deliver(CastFrame frame) override;
    void check_audio() override;
    bool audio_negotiated() const override { return negotiated; }
    bool has_audio() const override;
    void push_audio(std::vector<std::uint8_t> payload, std::int64_t timestamp) override;
    void stop_audio() override;

    std::atomic<bool> stop{false};
    bool negotiated;             // what audio_negotiated reports
    bool pretend_audio = false;  // has_audio without a playback, until stop_audio
    std::atomic<int> frames{0};
    std::atomic<int> audio_pushes{0};

    // Under the session's mutex.
    std::vector<std::int64_t> counters() const;          // frame counters read from the pixels
    std::vector<std::int64_t> audio_timestamps() const;  // pushed, in order
    std::uint32_t width() const;
    std::uint32_t height() const;
    AudioPlaybackStatus audio_status() const;  // last folded status
    // Interleaved stereo samples the recording output took.
    std::vector<std::int16_t> recorded() const;
    bool stopped_audio() const;

private:
    std::unique_ptr<AudioPlayback> playback_;  // session thread only
    mutable std::mutex mutex_;                 // guards everything below
    std::vector<std::int64_t> counters_;
    std::vector<std::int64_t> audio_timestamps_;
    std::uint32_t width_ = 0, height_ = 0;
    AudioPlaybackStatus audio_status_;
    std::shared_ptr<std::vector<std::int16_t>> recorded_;
    std::shared_ptr<std::mutex> recorded_mutex_;
    bool stopped_audio_ = false;
};

// The frame counter drawn as 32 blocks of 16x16 in the top rows of a BGRA
// picture (black = 1); -1 when the blocks are not clearly black or white.
std::int64_t read_counter(const std::vector<std::uint8_t>& bgra, std::uint32_t width);

// Strength of `frequency` in one channel of interleaved stereo at 44100 Hz,
// relative to the channel's total energy (0..1).
double tone_share(const std::vector<std::int16_t>& stereo, int channel, double frequency);

std::string error_of(const std::function<void()>& f);

}  // namespace velvane::rtc_testing
