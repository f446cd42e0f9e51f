/*
 * Sends a test stream over WebRTC and does the signalling on an RtcLink. stream_webrtc takes the
 * offer from a file, from a BridgePeer or from a Peer, writes it to the link, reads the answer,
 * and then echoes heartbeats on the calling thread. Meanwhile the peer's own threads feed pictures
 * and AAC units, the audio waiting until its data channel opens. Peer builds a GStreamer pipeline,
 * while BridgePeer drives the vl_rtc functions and polls them for events. Switches live in one map
 * without a lock, so remember_arguments has to run before a peer starts its threads.
 */
#include "tests/cast/cast_sender_rtc.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/vl_webrtc.h"
#include "cast/codec_table.hpp"
#include "tests/cast/cast_sender_media.hpp"

namespace cast_sender {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::map<std::string, std::string>& arguments() {
    static std::map<std::string, std::string> values;
    return values;
}

// An absent switch reads as an empty string. find() is used because operator[] would insert the
// key, and the feeder threads read this map concurrently.
std::string argument(const std::string& key) {
    const auto it = arguments().find(key);
    return it == arguments().end() ? std::string() : it->second;
}

std::mutex& say_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The lock keeps lines from different threads whole, and endl flushes each one so that a process
// reading the output sees it at once.
void say(const std::string& line) {
    std::lock_guard lock(say_mutex());
    std::cout << line << std::endl;
}

// Steady clock: it does not jump when the wall clock is set, but its values only compare with
// readings from the same machine.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Most significant byte first: 0x00000403 is appended as 00 00 04 03.
void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// Reverse of put32; `b` must hold at least four bytes. The casts come before the shifts because a
// byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t get32(const Bytes& b) {
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// Builds a 16-byte header of four big-endian words (3, timestamp high half, timestamp low half,
// length) followed by the payload. The length is a separate argument so that feed_audio can
// declare one that differs from the payload's real size.
Bytes audio_message(std::int64_t timestamp, const Bytes& payload, std::uint32_t length) {
    Bytes out;
    put32(out, 3);
    put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(timestamp) >> 32));
    put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(timestamp)));
    put32(out, length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The WebRTC mode's picture, I420 in one contiguous buffer: a moving
// pattern and, in the top 16 rows, the frame number as 32 blocks of 16x16
// (black = 1, most significant bit first). The pattern is the BT.601
// limited-range picture (chroma the mean of each 2 x 2 block) of the BGRA
// one draw_bgra pushes through the bridge, so that both ways of sending
// carry the same content: blue and green v = ((x + 4 * index) ^ y) & 0xff,
// red v / 2 + 64.
void draw_frame(std::uint8_t* data, int w, int h, std::int64_t index) {
    // Every colour in the pattern depends on v alone, so the conversion is done once per possible
    // value and the pixel loops only look it up. Four values of up to 255 sum to at most 1020,
    // hence 1021 chroma entries.
    struct Tables {
        std::uint8_t luma[256];
        std::uint8_t cb[1021];  // by the sum of the block's four v
        std::uint8_t cr[1021];
    };
    static const Tables tables = [] {
        Tables t{};
        const auto clamp = [](double v) {
            return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        };
        for (int v = 0; v < 256; ++v) {
            // v / 2 is an integer division, as in draw_bgra, so both pictures round red alike. For
            // v = 255 red is 127 + 64 = 191 and luma is 218.6, stored as 219.
            const double r = v / 2 + 64, g = v, b = v;
            t.luma[v] = clamp(16 + 0.257 * r + 0.504 * g + 0.098 * b);
        }
        for (int sum = 0; sum < 1021; ++sum) {
            // The mean of the block's four values. A sum of 510 gives v = 127.5 and red also
            // 127.5, so the colour is grey and both chroma values come out as 128.
            const double v = sum / 4.0;
            const double r = std::floor(v) / 2 + 64, g = v, b = v;
            t.cb[sum] = clamp(128 - 0.148 * r - 0.291 * g + 0.439 * b);
            t.cr[sum] = clamp(128 + 0.439 * r - 0.368 * g - 0.071 * b);
        }
        return t;
    }();
    std::uint8_t* luma = data;
    // The planes follow each other without padding: at 1280 x 720, cb starts at byte 921600 and cr
    // at 1152000. This agrees with GStreamer's default I420 layout when the width is a multiple of
    // 8 and the height is even.
    std::uint8_t* cb = data + static_cast<std::ptrdiff_t>(w) * h;
    std::uint8_t* cr = cb + static_cast<std::ptrdiff_t>(w / 2) * (h / 2);
    const int shift = static_cast<int>(index * 4);
    const auto v = [shift](int x, int y) { return ((x + shift) ^ y) & 0xff; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            luma[y * w + x] = tables.luma[v(x, y)];
        }
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            // Sums the 2 x 2 luma positions that share this chroma sample; the result stays within
            // 0 to 1020 and so within the tables.
            const int sum = v(2 * x, 2 * y) + v(2 * x + 1, 2 * y) + v(2 * x, 2 * y + 1) +
                            v(2 * x + 1, 2 * y + 1);
            cb[y * (w / 2) + x] = tables.cb[sum];
            cr[y * (w / 2) + x] = tables.cr[sum];
        }
    }
    for (int bit = 0; bit < 32 && (bit + 1) * 16 <= w; ++bit) {
        // Frame 6 (binary 110) blackens blocks 29 and 30. The loop stops at the last block that
        // fits, so a width below 512 drops the low bits.
        const bool set = ((static_cast<std::uint64_t>(index) >> (31 - bit)) & 1U) != 0;
        for (int y = 0; y < 16 && y < h; ++y) {
            std::memset(luma + y * w + bit * 16, set ? 16 : 235, 16);
        }
        // The blocks are written after the pattern because they overwrite it; neutral chroma keeps
        // them free of colour.
        for (int y = 0; y < 8; ++y) {
            std::memset(cb + y * (w / 2) + bit * 8, 128, 8);
            std::memset(cr + y * (w / 2) + bit * 8, 128, 8);
        }
    }
}

// Returns the pipeline text from the picture source to the RTP caps. Peer depends on two names in
// it: it looks up the appsrc as "src", and the closing "w." links the branch to its webrtcbin.
// do-timestamp stamps buffers as they arrive, so feed_video sets no times itself.
std::string video_branch(const RtcStream& s) {
    const std::string source =
        "appsrc name=src is-live=true format=time do-timestamp=true "
        "caps=video/x-raw,format=I420,width=" +
        std::to_string(s.width) + ",height=" + std::to_string(s.height) +
        ",framerate=" + std::to_string(s.fps) + "/1 ! queue ! ";
    // The encoders take kbit/s, with a floor of 100: 2500000 becomes 2500 and 50000 becomes 100.
    const std::string kbps = std::to_string(std::max(100, s.bitrate / 1000));
    // Tested before the codec, so this fault wins even when H.265 was requested. The stream's
    // bitrate is not applied here.
    if (s.fault == "vp8") {
        return source +
               "vp8enc deadline=1 keyframe-max-dist=30 threads=1 ! rtpvp8pay ! "
               "application/x-rtp,media=video,encoding-name=VP8,payload=96 ! w.";
    }
    if (s.codec == 2) {
        // config-interval=-1 makes the payloader send the parameter sets with every IDR picture,
        // so a receiver can start at any keyframe. The nack-pli field offers picture loss
        // feedback, by which a receiver asks for a new keyframe.
        return source +
               "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=30 bitrate=" + kbps +
               " option-string=\"pools=1:frame-threads=1\" ! video/x-h265,profile=main ! "
               "rtph265pay config-interval=-1 aggregate-mode=zero-latency ! "
               "application/x-rtp,media=video,encoding-name=H265,payload=96,"
               "rtcp-fb-nack-pli=(boolean)true ! w.";
    }
    // One encoder thread by default (one slice per picture, as the tests
    // expect); "--encoder-threads N" spreads slices over N threads for rates
    // that one thread cannot encode in real time on a loaded machine (at
    // 1080p60 the pictures queued in front of the encoder for up to a second).
    const std::string threads_switch = argument("--encoder-threads");
    // Kept within 1 to 16: "0" gives one thread and "40" gives sixteen. Text that is not a number
    // makes stoi throw.
    const int threads = threads_switch.empty() ? 1 : std::clamp(std::stoi(threads_switch), 1, 16);
    // With several slices the encoder repeats the parameter sets in front
    // of each keyframe itself: the payloader would put its copies in front
    // of every IDR slice, and a parameter set between the slices of a
    // picture starts a new access unit, so a receiver that honours that
    // sees each slice of the keyframe as a picture of its own.
    const std::string threading =
        threads > 1 ? "threads=" + std::to_string(threads) +
                          " sliced-threads=true option-string=repeat-headers=1 "
                    : std::string("threads=1 sliced-threads=false ");
    const std::string config_interval = threads > 1 ? "0" : "-1";
    return source + "x264enc " + threading +
           "tune=zerolatency speed-preset=ultrafast "
           "key-int-max=30 bitrate=" +
           kbps +
           " ! video/x-h264,profile=constrained-baseline ! "
           "rtph264pay config-interval=" + config_interval + " aggregate-mode=zero-latency ! "
           "application/x-rtp,media=video,encoding-name=H264,payload=96,"
           "rtcp-fb-nack-pli=(boolean)true ! w.";
}

// One webrtcbin peer that offers, takes the answer and feeds media.
class Peer {
public:
    // The order matters. Elements are looked up and the ICE agent configured first, then the
    // signals are connected before the state changes so that no early notification is missed. The
    // data channel is made in READY, and the feeder threads start last, once everything they use
    // exists.
    explicit Peer(const RtcStream& stream) : stream_(stream) {
        gst_init(nullptr, nullptr);
        std::string description = "webrtcbin name=w bundle-policy=max-bundle";
        if (!stream.audio_only) description += " " + video_branch(stream);
        GError* error = nullptr;
        GstElement* parsed = gst_parse_launch(description.c_str(), &error);
        // gst_parse_launch can return an element and still report an error; either sign of trouble
        // counts as failure.
        if (parsed == nullptr || error != nullptr) {
            const std::string text = error != nullptr ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("pipeline: " + text);
        }
        if (GST_IS_PIPELINE(parsed)) {
            pipeline_ = parsed;
        } else {
            // A lone element comes back as itself: give it a pipeline.
            pipeline_ = gst_pipeline_new(nullptr);
            gst_bin_add(GST_BIN(pipeline_), parsed);
        }
        // Both lookups return references of their own, which the destructor gives back. appsrc_
        // stays null for an audio-only stream, and that is what later decides whether a video
        // thread starts.
        webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "w");
        appsrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (ice != nullptr) {
            // Leaves only UDP candidates in the offer.
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
            // No port mapping on a gateway: no SSDP discovery leaves the peer.
            GObject* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent != nullptr) {
                g_object_set(agent, "upnp", FALSE, nullptr);
                g_object_unref(agent);
            }
            gst_object_unref(ice);
        }
        // A video offer waits for the encoder's caps, which webrtcbin signals
        // as negotiation needed; a data channel alone is offered once the
        // pipeline plays (its early signal in READY is not reliable).
        if (!stream.audio_only) {
            g_signal_connect(webrtc_, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed),
                             this);
        }
        g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering), this);
        g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_connection), this);
        gst_element_set_state(pipeline_, GST_STATE_READY);
        if (stream.audio || stream.audio_only) {
            // The channel has to exist before the offer is created, otherwise the offer would have
            // no data section for it.
            g_signal_emit_by_name(webrtc_, "create-data-channel", "vlp-aac-v1", nullptr, &channel_);
            if (channel_ == nullptr) throw std::runtime_error("data channel failed");
            g_signal_connect(channel_, "on-open", G_CALLBACK(on_open), this);
        }
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        // No handler was connected for the audio-only case, so the negotiation is started by hand.
        if (stream.audio_only) on_negotiation_needed(webrtc_, this);
        // The offer waits for the encoder's caps, which the first picture
        // gives; the next ones flow once the peer is connected (as a real
        // sender's do: pictures drawn in between would wait in the pipeline
        // and reach the receiver a second late, all at once); the audio
        // waits for its channel.
        if (appsrc_ != nullptr) video_ = std::thread([this] { feed_video(); });
        if (channel_ != nullptr) audio_ = std::thread([this] { feed_audio(); });
    }

    ~Peer() {
        // The feeders use appsrc_ and channel_, so they are stopped and joined before those
        // references go. Both poll stop_: the video thread notices within about a frame interval,
        // and the audio thread within about 20 ms while it waits for its channel.
        stop_ = true;
        if (video_.joinable()) video_.join();
        if (audio_.joinable()) audio_.join();
        // Shuts down the pipeline's streaming threads before the last references are dropped.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        if (channel_ != nullptr) g_object_unref(channel_);
        if (appsrc_ != nullptr) gst_object_unref(appsrc_);
        gst_object_unref(webrtc_);
        gst_object_unref(pipeline_);
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The local description once gathering completed, candidates written in.
    std::string offer() {
        std::unique_lock lock(mutex_);
        // The two flags are set by separate callbacks on GStreamer's threads, so the wait asks for
        // both and does not depend on which comes first. A failed negotiation shows up here as the
        // 30 second timeout.
        if (!changed_.wait_for(lock, std::chrono::seconds(30),
                               [this] { return local_set_ && gathered_; })) {
            throw std::runtime_error("no offer");
        }
        // Released before calling into webrtcbin, whose callbacks take the same mutex.
        lock.unlock();
        GstWebRTCSessionDescription* description = nullptr;
        g_object_get(webrtc_, "local-description", &description, nullptr);
        if (description == nullptr) throw std::runtime_error("no local description");
        gchar* text = gst_sdp_message_as_text(description->sdp);
        std::string offer(text);
        g_free(text);
        gst_webrtc_session_description_free(description);
        return offer;
    }

    void answer(const std::string& text) {
        GstSDPMessage* sdp = nullptr;
        if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) {
            throw std::runtime_error("answer did not parse");
        }
        // The description takes ownership of the parsed SDP, so the single free below releases
        // both.
        GstWebRTCSessionDescription* answer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        // Passing no promise means the outcome is not waited for; a connection that succeeds shows
        // up later in on_connection.
        g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
        gst_webrtc_session_description_free(answer);
    }

private:
    static void on_negotiation_needed(GstElement*, gpointer data) {
        auto* self = static_cast<Peer*>(data);
        // Only the first request gets through, so a peer makes one offer in its life. The flag
        // also tells feed_video to hold further pictures until the connection stands.
        if (self->negotiating_.exchange(true)) return;
        // First link of a chain: on_offer_created sets the local description, and on_local_set
        // then reports that to offer().
        GstPromise* promise = gst_promise_new_with_change_func(on_offer_created, self, nullptr);
        g_signal_emit_by_name(self->webrtc_, "create-offer", nullptr, promise);
    }

    static void on_connection(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
            // Set once and never cleared, so a later loss of the connection does not pause
            // feed_video.
            static_cast<Peer*>(data)->connected_ = true;
        }
    }

    static void on_offer_created(GstPromise* promise, gpointer data) {
        auto* self = static_cast<Peer*>(data);
        const GstStructure* reply = gst_promise_get_reply(promise);
        GstWebRTCSessionDescription* offer = nullptr;
        if (reply != nullptr) {
            // Yields a copy that outlives the reply, which is why the promise can be released
            // before the offer is used.
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
        gst_promise_unref(promise);
        if (offer == nullptr) {
            // Nothing else is signalled here, so the thread waiting in offer() ends with its
            // timeout.
            say("NO OFFER");
            return;
        }
        GstPromise* set = gst_promise_new_with_change_func(on_local_set, self, nullptr);
        // Applying the local description is also what lets ICE gathering begin.
        g_signal_emit_by_name(self->webrtc_, "set-local-description", offer, set);
        gst_webrtc_session_description_free(offer);
    }

    static void on_local_set(GstPromise* promise, gpointer data) {
        auto* self = static_cast<Peer*>(data);
        gst_promise_unref(promise);
        // The flag changes under the mutex; otherwise the notification could fall between the
        // waiter's test and its sleep and be lost.
        std::lock_guard lock(self->mutex_);
        self->local_set_ = true;
        self->changed_.notify_all();
    }

    static void on_gathering(GstElement* element, GParamSpec*, gpointer data) {
        auto* self = static_cast<Peer*>(data);
        GstWebRTCICEGatheringState state;
        g_object_get(element, "ice-gathering-state", &state, nullptr);
        // Intermediate states are ignored because the offer goes out once, with all candidates in
        // it, rather than in pieces.
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        std::lock_guard lock(self->mutex_);
        self->gathered_ = true;
        self->changed_.notify_all();
    }

    static void on_open(GstWebRTCDataChannel*, gpointer data) {
        auto* self = static_cast<Peer*>(data);
        say("CHANNEL OPEN");
        std::lock_guard lock(self->mutex_);
        // Releases feed_audio, which sends nothing before this.
        self->open_ = true;
        self->changed_.notify_all();
    }

    void feed_video() {
        const int w = stream_.width;
        const int h = stream_.height;
        // I420 takes 3/2 bytes per pixel: 1280 x 720 needs 1382400 bytes.
        const gsize size = static_cast<gsize>(w) * h * 3 / 2;
        // Whole microseconds: 30 fps gives 33333. The frame rate must not be zero.
        const auto interval = std::chrono::microseconds(1000000 / stream_.fps);
        auto next = std::chrono::steady_clock::now();
        int sent_connected = 0;
        const bool capture_log = argument("--capture-log") == "1";
        for (std::int64_t index = 0; !stop_; ++index) {
            // Picture 0 may pass before the connection, since the encoder needs one to settle its
            // caps; the rest are skipped until connected. The index still advances with time, so
            // if connecting takes 45 intervals, the next number the receiver sees is about 45, not
            // 1.
            if ((index > 0 || negotiating_) && !connected_) {
                next += interval;
                std::this_thread::sleep_until(next);
                continue;
            }
            // A second of pictures the receiver can see, then none: counted
            // from the connection, since on a busy machine connecting can
            // take longer than that after the answer.
            if (connected_ && ++sent_connected > 30 && stream_.fault == "video-stops") {
                // Thirty pictures have been sent since the connection. Only this thread ends,
                // without an end-of-stream, so the connection and the audio carry on while the
                // video falls silent.
                say("VIDEO STOPPED");
                return;
            }
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_WRITE);
            draw_frame(map.data, w, h, index);
            // The picture exists once it is drawn: that is its capture.
            if (capture_log) {
                say("CAPTURE " + std::to_string(index) + " " + std::to_string(now_us()));
            }
            // The mapping has to end before the buffer is handed over. The push takes over the
            // reference even when it fails, so there is no unref on either path.
            gst_buffer_unmap(buffer, &map);
            if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) != GST_FLOW_OK) return;
            if (index % 30 == 0) say("FRAMES " + std::to_string(index));
            // The deadline advances by a fixed step instead of restarting from now, so a slow
            // picture is followed by a shorter sleep and the average rate holds.
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }

    // g_bytes_new copies the message, so the caller's buffer may go afterwards. A failure is
    // printed and not thrown, which lets the audio loop continue with the next unit.
    void send(const Bytes& message) {
        GBytes* bytes = g_bytes_new(message.data(), message.size());
        GError* error = nullptr;
        if (!gst_webrtc_data_channel_send_data_full(channel_, bytes, &error)) {
            say(std::string("SEND FAILED ") + (error != nullptr ? error->message : "?"));
            g_clear_error(&error);
        }
        g_bytes_unref(bytes);
    }

    void feed_audio() {
        {
            // The wait is timed because the destructor sets stop_ without notifying; a plain wait
            // could sleep through it and block the join.
            std::unique_lock lock(mutex_);
            while (!open_ && !stop_) changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        AudioEncoder sound;
        // Duration of one AAC unit: 1024 samples at 44100 Hz, cut to 23219 microseconds.
        const auto interval = std::chrono::microseconds(1024 * 1000000LL / 44100);
        auto next = std::chrono::steady_clock::now();
        for (int n = 1; !stop_; ++n) {
            const Bytes payload = sound.encode_next();
            const std::int64_t timestamp = now_us();
            const auto length = static_cast<std::uint32_t>(payload.size());
            // Declares one byte fewer than is sent, in the tenth message only; the messages around
            // it stay correct.
            if (n == 10 && stream_.fault == "length-mismatch") {
                send(audio_message(timestamp, payload, length - 1));
                say("MISMATCH SENT");
            } else {
                send(audio_message(timestamp, payload, length));
                if (n == 10 && stream_.fault == "repeat-timestamp") {
                    // A fresh unit under the old timestamp, so only the time is repeated and not
                    // the sound. It goes out at once, without an interval of its own.
                    const Bytes again = sound.encode_next();
                    send(audio_message(timestamp, again, static_cast<std::uint32_t>(again.size())));
                    say("REPEATED " + std::to_string(timestamp));
                }
            }
            // 43 units last about one second (43 * 23.2 ms = 998 ms).
            if (n % 43 == 0) say("AUDIO " + std::to_string(n));
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }

    // A constant copy, so the feeder threads can read it without a lock.
    const RtcStream stream_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* appsrc_ = nullptr;
    GstWebRTCDataChannel* channel_ = nullptr;
    // The atomics are written on one thread and polled on others without mutex_; the flags that
    // somebody waits for on changed_ sit below it.
    std::atomic<bool> negotiating_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mutex_;  // guards local_set_, gathered_, open_
    std::condition_variable changed_;
    bool local_set_ = false;
    bool gathered_ = false;
    bool open_ = false;
    std::thread video_;
    std::thread audio_;
};


// The same stream sent through this project's own bridge library with
// send_video (switch --bridge 1): BGRA pictures pushed with
// vl_rtc_push_bgra, AAC on the library's "vlp-aac-v1" channel. H.265 uses
// the program's encoders (x265) through a codec table made of the codec
// entries.
const CodecTable& sender_codec_table() {
    // The initialiser is positional: entries must stay in the order of CodecTable's fields, and
    // two entries of the same type swapped by mistake would still compile. The table is static so
    // that the pointer given to vl_rtc_set_codecs stays valid until the program ends.
    static const CodecTable table = {
        VL_CODEC_TABLE_VERSION,
        VL_CODEC_TABLE_SIZE,
        velvane::vl_video_gpu_create,
        velvane::vl_video_gpu_destroy,
        velvane::vl_video_gpu_rates,
        velvane::vl_video_gpu_encode,
        velvane::vl_video_decoder_create,
        velvane::vl_video_decoder_destroy,
        velvane::vl_video_decoder_push,
        velvane::vl_hevc_create,
        velvane::vl_hevc_decode,
        velvane::vl_hevc_destroy,
        velvane::vl_hevc_encoder_available,
        velvane::vl_hevc_encoder_hardware,
        velvane::vl_hevc_encoder_create,
        velvane::vl_hevc_encoder_rates,
        velvane::vl_hevc_encode,
        velvane::vl_hevc_encoder_destroy,
        velvane::vl_h264_hw_create,
        velvane::vl_h264_hw_rates,
        velvane::vl_h264_hw_encode,
        velvane::vl_h264_hw_destroy,
    };
    return table;
}

void draw_bgra(std::uint8_t* data, int w, int h, std::int64_t index) {
    const int shift = static_cast<int>(index * 4);
    for (int y = 0; y < h; ++y) {
        // Rows are packed at w * 4 bytes, the same stride that feed_video passes to
        // vl_rtc_push_bgra.
        std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            const auto v = static_cast<std::uint8_t>(((x + shift) ^ y) & 0xff);
            // Byte order is blue, green, red, alpha: v = 200 is written as 200, 200, 164, 255.
            row[4 * x] = v;
            row[4 * x + 1] = v;
            row[4 * x + 2] = static_cast<std::uint8_t>(v / 2 + 64);
            row[4 * x + 3] = 255;
        }
    }
    for (int bit = 0; bit < 32 && (bit + 1) * 16 <= w; ++bit) {
        // Same block layout as in draw_frame, so a receiver reads the number alike from either
        // kind of sender.
        const bool set = ((static_cast<std::uint64_t>(index) >> (31 - bit)) & 1U) != 0;
        for (int y = 0; y < 16 && y < h; ++y) {
            std::memset(data + (static_cast<std::ptrdiff_t>(y) * w + bit * 16) * 4, set ? 0 : 255,
                        16 * 4);
        }
    }
}

// Writes each candidate at the end of the media section it belongs to. The SDP is first cut into
// sections: number 0 is the session part and number m is media section m - 1, which is the index
// the candidates carry.
std::string with_candidates(const std::string& sdp,
                            const std::vector<std::pair<int, std::string>>& candidates) {
    std::vector<std::string> sections;
    std::size_t at = 0;
    // Searching with the line break in front finds "m=" only at the start of a line. Adding 2
    // leaves that break with the section before it.
    for (std::size_t next = sdp.find("\r\nm=");; next = sdp.find("\r\nm=", next + 2)) {
        if (next == std::string::npos) {
            sections.push_back(sdp.substr(at));
            break;
        }
        sections.push_back(sdp.substr(at, next + 2 - at));
        at = next + 2;
    }
    std::string out = sections[0];
    for (std::size_t m = 1; m < sections.size(); ++m) {
        out += sections[m];
        for (const auto& [index, text] : candidates) {
            // The stored text has neither the "a=" prefix nor a line end, so both are added here.
            // Candidates keep the order in which they arrived.
            if (index == static_cast<int>(m - 1)) out += "a=" + text + "\r\n";
        }
    }
    return out;
}

class BridgePeer {
public:
    // Codec, limits and audio channel are all settled before the offer is created, because the
    // offer describes them. Of the stream's faults, this class acts on none; only "no-echo" still
    // works with a BridgePeer, as it is handled in echo_heartbeats.
    explicit BridgePeer(const RtcStream& stream) : stream_(stream) {
        if (vl_rtc_set_codecs(&sender_codec_table()) != 0) throw std::runtime_error("codecs");
        RtcConfig config{};
        config.size = VL_RTC_CONFIG_SIZE;
        config.send_video = stream.audio_only ? 0 : 1;
        char error[256] = {};
        if (vl_rtc_create(&config, &peer_, error, sizeof error) != 0) {
            throw std::runtime_error(std::string("bridge peer: ") + error);
        }
        if (!stream.audio_only && vl_rtc_set_video_codec(peer_, stream.codec) != 0) {
            vl_rtc_destroy(peer_);
            peer_ = nullptr;
            throw std::runtime_error("codec refused");
        }
        if (!stream.audio_only) {
            // A bitrate of 0 or less means 4000000; other values are held between 100000 and
            // 40000000, so 50000 becomes 100000.
            const std::uint32_t bps = static_cast<std::uint32_t>(
                std::clamp(stream.bitrate > 0 ? stream.bitrate : 4000000, 100000, 40000000));
            // Only two rates are passed on: 60 for exactly 60, and 30 for any other value.
            vl_rtc_set_video_limits(peer_, stream.fps == 60 ? 60 : 30, bps);
        }
        if ((stream.audio || stream.audio_only) && vl_rtc_enable_audio(peer_) != 0) {
            throw std::runtime_error("audio channel refused");
        }
        if (vl_rtc_create_offer(peer_) != 0) throw std::runtime_error("offer refused");
        // This thread is the only one that collects events, so offer() cannot complete until it
        // runs.
        events_ = std::thread([this] { poll_events(); });
        if (!stream.audio_only) video_ = std::thread([this] { feed_video(); });
        if (stream.audio || stream.audio_only) audio_ = std::thread([this] { feed_audio(); });
    }

    ~BridgePeer() {
        // All three threads call into peer_, so they have to be joined before it is destroyed.
        stop_ = true;
        if (video_.joinable()) video_.join();
        if (audio_.joinable()) audio_.join();
        if (events_.joinable()) events_.join();
        vl_rtc_destroy(peer_);
    }

    BridgePeer(const BridgePeer&) = delete;
    BridgePeer& operator=(const BridgePeer&) = delete;

    std::string offer() {
        std::unique_lock lock(mutex_);
        // Gathering may finish before or after the description arrives, so both are required. The
        // lock is held through the return because poll_events could still be adding candidates.
        if (!changed_.wait_for(lock, std::chrono::seconds(30),
                               [this] { return !sdp_.empty() && gathered_; })) {
            throw std::runtime_error("no offer");
        }
        return with_candidates(sdp_, candidates_);
    }

    void answer(const std::string& text) {
        if (vl_rtc_set_remote_sdp(peer_, "answer", text.c_str()) != 0) {
            throw std::runtime_error("answer refused");
        }
        answered_ = true;
    }

private:
    void poll_events() {
        auto event = std::make_unique<RtcEvent>();
        while (!stop_) {
            event->size = VL_RTC_EVENT_SIZE;
            // A non-zero result is treated as nothing to fetch. The 5 ms sleep keeps the loop from
            // spinning and bounds how late it notices stop_.
            if (vl_rtc_poll_event(peer_, event.get()) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard lock(mutex_);
            switch (event->type) {
            case VL_RTC_EVENT_LOCAL_SDP:
                // A newer description replaces the older one, while candidates accumulate in the
                // case below.
                sdp_ = event->text;
                break;
            case VL_RTC_EVENT_ICE_CANDIDATE:
                candidates_.emplace_back(event->value, event->text);
                break;
            case VL_RTC_EVENT_GATHERING:
                // Latched: once the value 2 has been seen, later gathering events cannot take it
                // back and make offer() wait again.
                gathered_ = gathered_ || event->value == 2;
                break;
            case VL_RTC_EVENT_AUDIO_CHANNEL:
                // Printed for the first opening only, since open_ is still false just then.
                if (event->value == 1 && !open_) say("CHANNEL OPEN");
                open_ = open_ || event->value == 1;
                break;
            case VL_RTC_EVENT_ERROR:
                say(std::string("BRIDGE ERROR ") + event->text);
                break;
            default:
                break;
            }
            changed_.notify_all();
        }
    }

    // Starts pushing at once and does not wait for the connection, unlike Peer, so the first
    // number the receiver sees depends on how long connecting takes.
    void feed_video() {
        const int w = stream_.width;
        const int h = stream_.height;
        std::vector<std::uint8_t> picture(static_cast<std::size_t>(w) * h * 4);
        const auto interval = std::chrono::microseconds(1000000 / stream_.fps);
        auto next = std::chrono::steady_clock::now();
        const bool capture_log = argument("--capture-log") == "1";
        std::int64_t last = -1;
        for (std::int64_t index = 0; !stop_; ++index) {
            draw_bgra(picture.data(), w, h, index);
            if (capture_log) say("CAPTURE " + std::to_string(index) + " " + std::to_string(now_us()));
            std::int64_t t = now_us();
            // Forces strictly rising timestamps: two clock readings of 500 are sent as 500 and
            // 501.
            if (t <= last) t = last + 1;
            last = t;
            const int rc = vl_rtc_push_bgra(peer_, picture.data(), picture.size(), w, h, w * 4, t);
            // A refused picture is reported and the loop moves on to the next one.
            if (rc != 0) say("PUSH FAILED " + std::to_string(rc));
            if (index % 30 == 0) say("FRAMES " + std::to_string(index));
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }

    void feed_audio() {
        {
            // Timed for the same reason as in Peer: the destructor raises stop_ without a
            // notification.
            std::unique_lock lock(mutex_);
            while (!open_ && !stop_) changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        AudioEncoder sound;
        const auto interval = std::chrono::microseconds(1024 * 1000000LL / 44100);
        auto next = std::chrono::steady_clock::now();
        for (int n = 1; !stop_; ++n) {
            const Bytes payload = sound.encode_next();
            // Builds the same message as Peer does, with the length always true to the payload.
            const Bytes message =
                audio_message(now_us(), payload, static_cast<std::uint32_t>(payload.size()));
            vl_rtc_push_audio(peer_, message.data(), static_cast<std::uint32_t>(message.size()));
            if (n % 43 == 0) say("AUDIO " + std::to_string(n));
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }

    const RtcStream stream_;
    RtcPeer* peer_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    std::mutex mutex_;  // guards sdp_, candidates_, gathered_, open_
    std::condition_variable changed_;
    std::string sdp_;
    std::vector<std::pair<int, std::string>> candidates_;
    bool gathered_ = false;
    bool open_ = false;
    std::thread events_;
    std::thread video_;
    std::thread audio_;
};

// The offer's data channel section rewritten (switch --data-section):
// "older" as older senders write it (DTLS/SCTP with an sctpmap line),
// "unknown" in a protocol no WebRTC stack speaks, "own-credentials" bundled
// but with ICE credentials of its own, as senders write it that gather one
// transport per section until the answer accepts the bundle.
std::string with_data_section(const std::string& sdp, const std::string& form) {
    // Works line by line, with in_data remembering whether the current media section is the data
    // channel's, and copies every line that the chosen form does not touch.
    std::string out;
    std::size_t at = 0;
    bool in_data = false;
    while (at < sdp.size()) {
        std::size_t end = sdp.find("\r\n", at);
        // A last line without a line break is still taken; `at` then passes the end and stops the
        // loop. Each line written gets a line break, so the result ends with one.
        if (end == std::string::npos) end = sdp.size();
        const std::string line = sdp.substr(at, end - at);
        at = end + 2;
        if (line.rfind("m=", 0) == 0) in_data = line.rfind("m=application ", 0) == 0;
        if (form == "own-credentials") {
            if (in_data && line.rfind("a=ice-ufrag:", 0) == 0) {
                // Replaced in the data section only. The other sections keep the peer's real
                // credentials, which is what makes the two differ.
                out += "a=ice-ufrag:vlda\r\n";
            } else if (in_data && line.rfind("a=ice-pwd:", 0) == 0) {
                out += "a=ice-pwd:vlDataSectionPassword01\r\n";
            } else {
                out += line + "\r\n";
            }
            continue;
        }
        if (line.rfind("m=application ", 0) == 0) {
            // 14 is the length of "m=application ", so the search finds the space after the port:
            // "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" is cut to "m=application 9".
            const std::string head = line.substr(0, line.find(' ', 14));
            if (form == "older") {
                out += head + " DTLS/SCTP 5000\r\na=sctpmap:5000 webrtc-datachannel 65535\r\n";
            } else {
                // Any form other than "older" and "own-credentials" lands here, not only
                // "unknown".
                out += head + " UDP/DTLS/SCTP x-vl-unknown\r\n";
            }
            continue;
        }
        // The older form already gives the port in its sctpmap line, so the newer attribute is
        // dropped.
        if (form == "older" && line.rfind("a=sctp-port:", 0) == 0) continue;
        out += line + "\r\n";
    }
    return out;
}

// Framed as a four-byte big-endian length followed by the text, the same framing take_answer
// reads.
void send_offer(const RtcLink& link, const std::string& offer) {
    Bytes out;
    put32(out, static_cast<std::uint32_t>(offer.size()));
    out.insert(out.end(), offer.begin(), offer.end());
    link.write(out);
    say("OFFER " + std::to_string(offer.size()));
}

// A template so that Peer and BridgePeer share it without a common base. A null peer means the
// answer is read and perhaps saved, but applied to nothing.
template <typename P>
void take_answer(const RtcLink& link, P* peer) {
    const std::uint32_t length = get32(link.read(4));
    // Checked before the body is read, so a garbled length cannot ask for gigabytes. The limit is
    // 256 KiB, and a length of exactly that still passes.
    if (length > 262144) throw std::runtime_error("answer too long");
    const Bytes bytes = link.read(length);
    const std::string answer(bytes.begin(), bytes.end());
    say("ANSWER " + std::to_string(answer.size()));
    if (const std::string path = argument("--answer-file"); !path.empty()) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the answer is applied.
        std::ofstream(path, std::ios::binary) << answer;
    }
    if (peer != nullptr) peer->answer(answer);
}

// Has no exit of its own: it ends only when an exception leaves it, for example from the link.
// Unwinding then destroys the caller's peer, which stops the feeder threads.
[[noreturn]] void echo_heartbeats(const RtcLink& link, const RtcStream& stream) {
    for (int n = 1;; ++n) {
        const std::uint32_t magic = get32(link.read(4));
        say("HEARTBEAT " + std::to_string(n));
        // With this fault the heartbeats are still read and counted; only the reply is left out.
        // Otherwise the same four bytes go back.
        if (stream.fault != "no-echo") {
            Bytes out;
            put32(out, magic);
            link.write(out);
        }
    }
}

}  // namespace

void remember_arguments(int argc, char** argv) {
    // Takes the arguments in pairs of switch and value. A switch left at the end without a value
    // is ignored, and of a repeated switch the last value stays.
    for (int i = 1; i + 1 < argc; i += 2) arguments()[argv[i]] = argv[i + 1];
}

void stream_webrtc(const RtcLink& link, const RtcStream& stream) {
    // No peer exists in this mode, so no media is ever sent; only the signalling runs. As
    // echo_heartbeats never returns, nothing below is reached from here.
    if (const std::string path = argument("--offer-file"); !path.empty()) {
        std::ifstream file(path, std::ios::binary);
        const std::string offer((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        send_offer(link, offer);
        // The type is spelled out because it cannot be deduced from nullptr.
        take_answer<Peer>(link, nullptr);
        echo_heartbeats(link, stream);
    }
    if (argument("--bridge") == "1") {
        // Lives on this stack frame, so its threads keep feeding media for as long as
        // echo_heartbeats runs.
        BridgePeer peer(stream);
        const std::string offer = peer.offer();
        if (const std::string hold = argument("--hold-offer-ms"); !hold.empty()) {
            // Pictures encoded meanwhile, the first keyframe among them,
            // never reach the receiver.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(hold)));
        }
        send_offer(link, offer);
        take_answer(link, &peer);
        echo_heartbeats(link, stream);
    }
    Peer peer(stream);
    std::string offer = peer.offer();
    // Adds a video section that the peer itself knows nothing about. The text is appended as it
    // stands, so it relies on the offer ending with a line break.
    if (stream.fault == "offer-with-video") {
        offer += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
    }
    if (const std::string form = argument("--data-section"); !form.empty()) {
        // Only the text sent over the link changes; the peer's own local description stays as
        // GStreamer made it.
        offer = with_data_section(offer, form);
    }
    send_offer(link, offer);
    take_answer(link, &peer);
    echo_heartbeats(link, stream);
}

}  // namespace cast_sender
