#pragma once
// Audio playback of cast sessions and mirroring: coded (AAC-LC, AAC-ELD) or
// raw (16-bit stereo PCM) packets are pushed from any thread, decoded with
// FFmpeg on an audio thread of the playback's own, converted to 16-bit
// stereo at 44100 Hz and written to a PcmOutput.
//
// Untimed playback (casts) plays packets as soon as possible: a packet whose
// timestamp is not newer than the last accepted one is dropped, at most 12
// packets wait, and a packet that waited more than 250 ms is dropped.
// Timed playback (mirroring) holds each packet until its timestamp, read as
// microseconds of the steady clock (velvane::steady_now()'s clock): a
// timestamp that is not newer is raised to last + 1, at most 64 packets
// wait, and a packet more than 250 ms past its time is dropped. Overflow of
// the queue drops the oldest packet.
//
// Errors: the factory throws when the audio thread cannot start (see
// make_audio_playback). After a failure on the audio thread, status() reports
// its text, push() ignores packets, and the owner drops the playback; a
// failed playback never restarts.
//
// Threads: push, status and set_volume may be called from any thread. The
// audio thread owns the decoder, the resampler and the output; the output is
// created and destroyed on it. Destruction stops and joins the audio thread
// and must not run on it (the output factory and the output must not destroy
// their playback). Lock order: the owner's mutex (e.g. mirror playback's)
// before the playback's own; the playback calls nobody while holding it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cast/audio/pcm_output.hpp"

namespace velvane {

struct AudioPlaybackStatus {
    std::string error;                  // empty while healthy
    std::uint64_t packets = 0;          // packets accepted into the queue
    std::uint64_t frames = 0;           // sample frames written to the output
    std::uint64_t nonSilentFrames = 0;  // written frames with a non-zero channel
};

class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;
    // Queues one packet (see the rules above). Throws std::runtime_error
    // "Invalid AAC-LC audio or decoder failure" when data is empty or longer
    // than 65536 bytes or timestamp is negative; nothing is queued then.
    virtual void push(std::vector<std::uint8_t> data, std::int64_t timestamp) = 0;
    virtual AudioPlaybackStatus status() = 0;
    // Gain 0..1 from the next decoded frame on: below 0 gives 0, above 1
    // gives 1, and a value that is not finite gives 0 (mute).
    virtual void set_volume(double gain) = 0;
};

// Audio formats of push().
inline constexpr unsigned kAudioFormatPcm = 1;     // s16le stereo 44100 Hz
inline constexpr unsigned kAudioFormatAacLc = 4;   // raw AAC-LC access units, 44100 Hz stereo
inline constexpr unsigned kAudioFormatAacEld = 8;  // raw AAC-ELD access units, 44100 Hz stereo

// Starts the audio thread and waits until it has opened the decoder and the
// output (created by make_output on the audio thread). Throws
// std::runtime_error "Invalid AAC-LC audio or decoder failure" for a format
// other than 1, 4 and 8 or a decoder that cannot open; an exception of
// make_output (ALSA: "WASAPI playback failure: <code>") reaches the caller
// unchanged.
std::unique_ptr<AudioPlayback> make_audio_playback(unsigned format, bool timed,
                                                   PcmOutputFactory make_output = make_pcm_output);

}  // namespace velvane
