#pragma once
// The collaborators of the mirror playback, so tests can record its audio and
// make its video decoder fail on demand: the audio output factory handed to
// every AudioPlayback it creates, and the decoder entries its decoder thread
// calls (the codec table's by default, as the cast receiver's).
//
// Threads: the audio output factory runs on each audio playback's thread,
// the decoder entries on the mirror's decoder thread.

#include <functional>
#include <memory>

#include "cast/audio/pcm_output.hpp"
#include "cast/cast_receiver.hpp"
#include "receivers/mirror_playback.hpp"

namespace velvane {

struct MirrorPlaybackOptions {
    PcmOutputFactory audio_output = make_pcm_output;
    CastVideoDecoderEntries decoder;
};

// As make_mirror_playback(frame_ready), with these collaborators.
std::shared_ptr<MirrorPlayback> make_mirror_playback(std::function<void()> frame_ready,
                                                     MirrorPlaybackOptions options);

}  // namespace velvane
