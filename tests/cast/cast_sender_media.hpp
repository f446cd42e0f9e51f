#pragma once
// The framed-mode sources of the test sender: a moving test pattern encoded
// with libavcodec (libx264 or libx265) and a two-tone AAC-LC stream, each
// handed out one coded unit at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cast_sender {

struct VideoUnit {
    std::vector<std::uint8_t> bytes;  // one Annex B access unit
    bool keyframe = false;
};

// Encodes width x height frames of a moving gradient; frame n carries n as
// 32 blocks of 16x16 pixels in the top rows (black = 1, white = 0, most
// significant bit first). Keyframe every 30 frames, no B-frames, zero latency.
class VideoEncoder {
public:
    // codec 1 = H.264 (libx264), 2 = H.265 (libx265). With `global_header`
    // the parameter sets come out once in configuration(); otherwise they
    // travel in-band in every keyframe.
    VideoEncoder(int codec, int width, int height, int fps, int bitrate, bool global_header);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Parameter sets (Annex B); empty without the global header.
    const std::vector<std::uint8_t>& configuration() const;
    // Encodes the next frame; throws std::runtime_error on encoder failure.
    VideoUnit encode_next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// AAC-LC, 44.1 kHz stereo: 440 Hz on the left channel, 1000 Hz on the right;
// raw access units of 1024 sample frames each.
class AudioEncoder {
public:
    AudioEncoder();
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;
    std::vector<std::uint8_t> encode_next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cast_sender
