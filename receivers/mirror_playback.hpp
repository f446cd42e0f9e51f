#pragma once
// MirrorPlayback: plays an AirPlay screen-mirror session: decodes mirrored
// video on its own decoder thread (started with the first packet), plays
// AirPlay audio, and hands decoded frames out as CastFrame values.
//
// Threads: the AirPlay adapter calls from the interface thread; the decoder
// thread fills the frame slot under the playback's mutex and calls the frame
// notification.
//
// Timing: sender time stamps are mapped onto the steady clock 120 ms behind
// (re-anchored when a stamp is more than 2 s off); frames wait for their
// presentation time before they reach the single frame slot, and audio goes
// to a timed AudioPlayback. Paused: frames and audio packets are dropped.
//
// Bounds and failures, reported through status(): at most 128 queued units
// and 16 MiB ("AirPlay mirror queue overflow", cleared by the next presented
// frame); a decoder that cannot be created ("AirPlay video decoder
// unavailable"); 60 failed units in a row or a frame above 1920 pixels
// ("AirPlay video decode failed"). The last two end decoding until stop; a
// single failed unit is skipped.
//
// Errors: push throws std::invalid_argument "Unsupported AirPlay mirror
// codec" for a video codec other than 1 and 2, and passes on the audio
// playback's construction errors (the current playback stays).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cast/cast_types.hpp"

namespace velvane {

class MirrorPlayback {
public:
    virtual ~MirrorPlayback() = default;
    // video: a mirrored access unit (codec 1 H.264, 2 H.265); otherwise an
    // audio packet (1 PCM, 4 AAC-LC, 8 AAC-ELD). pts in microseconds, below
    // 1 for none.
    virtual void push(bool video, unsigned codec, std::vector<std::uint8_t> data,
                      std::int64_t pts) = 0;
    virtual void reset_stream(bool video) = 0;
    virtual void set_paused(bool paused) = 0;
    virtual void set_volume(double gain) = 0;
    virtual void stop() = 0;
    virtual CastStatus status() = 0;
    virtual CastFrame take_frame() = 0;
};

std::shared_ptr<MirrorPlayback> make_mirror_playback(std::function<void()> frame_ready);

}  // namespace velvane
