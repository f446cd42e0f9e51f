#pragma once
// The system audio output that audio playback writes to: interleaved
// 16-bit stereo PCM at 44100 Hz.
//
// The real output runs over ALSA's "default" device (on desktops the ALSA
// plug-ins route it to PulseAudio or PipeWire), opened non-blocking with a
// 100 ms buffer. Its failure texts keep the program's established form,
// "WASAPI playback failure: " followed by ALSA's negative error code written
// as an unsigned 32-bit decimal number (so -2 reads 4294967294).
//
// Threads: an output is created, written and destroyed on one thread (the
// audio playback's audio thread); it is not safe to share.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velvane {

class PcmOutput {
public:
    virtual ~PcmOutput() = default;
    // Offers `count` interleaved stereo frames (2 x count samples) and
    // returns how many frames the output took; 0 when it is full right now.
    // Throws std::runtime_error "WASAPI playback failure: <code>" when the
    // device fails in a way it cannot recover from.
    virtual std::uint32_t write(const std::int16_t* frames, std::uint32_t count) = 0;
};

// Creates an output; called on the thread that will use it.
using PcmOutputFactory = std::function<std::unique_ptr<PcmOutput>()>;

// Opens ALSA "default" for playback (S16_LE, interleaved, 2 channels,
// 44100 Hz, software resampling allowed, 100 ms latency). Throws
// std::runtime_error "WASAPI playback failure: <code>" when it cannot.
std::unique_ptr<PcmOutput> make_pcm_output();

// "WASAPI playback failure: " + the negative code as an unsigned 32-bit
// decimal number.
std::string pcm_output_failure_text(int code);

}  // namespace velvane
