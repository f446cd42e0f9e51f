#pragma once
// The WebRTC mode of the test sender: after the hellos and the negotiation
// the cast channel carries the SDP offer, the receiver's complete answer and
// the heartbeats; video (the moving pattern with the 16x16-block frame
// counter, through appsrc into x264enc or x265enc) and AAC audio on the data
// channel "vlp-aac-v1" (the 16-byte packet header, then one access unit)
// flow over a webrtcbin peer.
//
// Progress lines on standard output: OFFER <bytes> / ANSWER <bytes> /
// CHANNEL OPEN / HEARTBEAT <n> / FRAMES <n> / AUDIO <n> / REPEATED <ts> /
// MISMATCH SENT.
//
// Switches of its own (read from the remembered command line):
//   --offer-file PATH   send this file's bytes as the offer and start no
//                       peer (offers a real peer cannot make: oversized,
//                       holding a NUL, or for a receiver over a fake bridge)
//   --answer-file PATH  write the received answer there
// Faults (--fault):
//   no-echo            read heartbeats but never echo them
//   vp8                offer VP8 video only
//   offer-with-video   audio-only: append a video section to the offer
//   length-mismatch    one audio message whose header length is one byte
//                      shorter than its payload
//   repeat-timestamp   audio-only: one audio message sent twice with the
//                      same timestamp
//   video-stops        stop feeding video 30 frames after the answer

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cast_sender {

// The channel as the WebRTC mode uses it. read throws when the peer closed.
struct RtcLink {
    std::function<void(const std::vector<std::uint8_t>&)> write;
    std::function<std::vector<std::uint8_t>(std::size_t)> read;
};

struct RtcStream {
    bool audio_only = false;
    bool audio = false;  // audio confirmed: open "vlp-aac-v1" and send AAC
    std::string fault;
    int codec = 1;  // 1 H.264, 2 H.265 (video sessions)
    int width = 0;
    int height = 0;
    int fps = 30;
    int bitrate = 0;
};

// Keeps the command line for the switches above.
void remember_arguments(int argc, char** argv);

// Runs the WebRTC exchange until the peer closes the channel (link.read's
// exception leaves, after the peer and its threads were torn down).
void stream_webrtc(const RtcLink& link, const RtcStream& stream);

}  // namespace cast_sender
