#include "bridge/peer.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <unordered_set>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridge/decoder_wrapper.hpp"
#include "bridge/handover.hpp"
#include "bridge/checks/sdp_checks.hpp"

namespace velvane::bridge {

// One receive chain per incoming video pad; its appsink callbacks run on
// that chain's streaming thread only.
struct ReceiveChain {
    // The chain is set up on the thread that runs pad-added, and its
    // callbacks run on the appsink's streaming thread: set-up is published
    // before the callbacks are installed, and they observe it before reading
    // any other member.
    Publication setup;
    RtcPeer* peer = nullptr;
    GstElement* appsink = nullptr;  // owned by the pipeline
    std::unique_ptr<GpuDecoderWrapper> decoder;
    bool configured = false;
    // Until a keyframe came, and again after a loss, access units are
    // dropped (the H.264 depayloader does so itself; the H.265 one cannot):
    // a decoder fed a stream whose keyframe or references were lost makes
    // pictures from references it never had.
    bool keyframe_seen = false;
    std::chrono::steady_clock::time_point last_keyframe_request{};
    bool keyframe_requested = false;
    // The RTP sequence numbers reaching a depayloader that cannot ask for a
    // keyframe on loss itself (H.265's): a gap drops access units again
    // until a keyframe, which on_coded_sample asks for. The jitter buffer
    // hands packets over in order, on the same streaming thread as the
    // appsink's callbacks.
    bool sequence_known = false;
    std::uint16_t last_sequence = 0;
};

namespace {

constexpr auto kKeyframeRequestInterval = std::chrono::milliseconds(200);

std::mutex gst_mutex;  // guards gst_started
bool gst_started = false;

// Peers that exist and are not being destroyed. The lock is held only to
// look a peer up (and count the push in on the peer) or to add or remove
// one; a push runs outside it, so a slow push into one peer never holds up
// the creation or destruction of another. Destroy removes the peer first
// and then waits for that peer's pushes in progress only.
std::shared_mutex live_mutex;
std::unordered_set<const RtcPeer*> live_peers;

// Elements of the send chain.
const char* const kSendElements[] = {"appsrc", "rtph264pay", "rtph265pay"};

// Caps after the payloader, and the send transceiver's codec preferences:
// one payload type, the codec's name and picture-loss feedback, so a
// receiver that lost a keyframe can ask for the next one.
GstCaps* send_caps(int codec) {
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                               "encoding-name", G_TYPE_STRING, codec == 2 ? "H265" : "H264",
                               "payload", G_TYPE_INT, 96, "clock-rate", G_TYPE_INT, 90000,
                               "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, nullptr);
}

GstCaps* preference_caps(int codec) {
    GstCaps* caps = send_caps(codec);
    if (codec == 1) {
        gst_caps_set_simple(caps, "packetization-mode", G_TYPE_STRING, "1", nullptr);
    }
    return caps;
}

GstCaps* coded_caps(int codec) {
    return gst_caps_new_simple(codec == 2 ? "video/x-h265" : "video/x-h264", "stream-format",
                               G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au",
                               nullptr);
}

// A receiver's picture-loss indication or full-intra request reaches the
// payloader as an upstream force-key-unit event.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr && gst_video_event_is_force_key_unit(event)) {
        peer->sender_->request_keyframe();
        // Answered here: the appsrc itself knows nothing of key units, and
        // the requester should see the request taken.
        gst_event_unref(event);
        GST_PAD_PROBE_INFO_DATA(info) = nullptr;
        return GST_PAD_PROBE_HANDLED;
    }
    return GST_PAD_PROBE_OK;
}

// Elements the receive path needs; without one the peer cannot work.
const char* const kRequiredElements[] = {
    "webrtcbin",    "nicesrc",   "nicesink", "dtlssrtpenc", "dtlssrtpdec", "srtpenc",
    "srtpdec",      "sctpenc",   "sctpdec",  "rtph264depay", "h264parse",  "appsink",
    "avdec_h264",   "videoconvert", "capsfilter", "fakesink"};

bool element_available(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) return false;
    gst_object_unref(factory);
    return true;
}

std::string error_text(const GError* error, const char* fallback) {
    return error != nullptr && error->message != nullptr ? error->message : fallback;
}

// Reads a reply structure's "error" field if webrtcbin put one there.
bool reply_error(const GstStructure* reply, std::string* text) {
    if (reply == nullptr) return false;
    if (!gst_structure_has_field(reply, "error")) return false;
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    *text = error_text(error, "WebRTC operation failed");
    if (error) g_error_free(error);
    return true;
}

// A promise whose completion becomes a task on the signalling thread. The
// change function only posts: it never touches webrtcbin.
struct PromiseTask {
    std::shared_ptr<TaskThread> thread;
    std::function<void(GstPromise*)> on_done;
};

void promise_changed(GstPromise* promise, gpointer data) {
    auto* task = static_cast<PromiseTask*>(data);
    taken_over(task);
    gst_promise_ref(promise);
    auto held = std::shared_ptr<GstPromise>(promise, gst_promise_unref);
    auto done = task->on_done;
    task->thread->post([held, done] { done(held.get()); });
}

GstPromise* make_promise(RtcPeer* peer, std::function<void(GstPromise*)> on_done) {
    auto* task = new PromiseTask{peer->thread_, std::move(on_done)};
    // Read on webrtcbin's thread, which GLib's locks order after this one.
    handed_over(task);
    return gst_promise_new_with_change_func(
        promise_changed, task, [](gpointer data) {
            taken_over(data);
            delete static_cast<PromiseTask*>(data);
        });
}

// Result of a completed promise: the reply, or an error text.
const GstStructure* promise_reply(GstPromise* promise, std::string* error) {
    const GstPromiseResult result = gst_promise_wait(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) {
        *error = "WebRTC operation was interrupted";
        return nullptr;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply_error(reply, error)) return nullptr;
    return reply;
}

std::vector<std::string> mids_of(const GstSDPMessage* sdp) {
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        mids.emplace_back(mid ? mid : "");
    }
    return mids;
}

bool fmtp_value(const GstSDPMedia* media, int pt, const char* key, std::string* value) {
    const std::string prefix = std::to_string(pt) + " ";
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (a->key == nullptr || std::strcmp(a->key, "fmtp") != 0 || a->value == nullptr) continue;
        std::string_view v = a->value;
        if (v.substr(0, prefix.size()) != prefix) continue;
        v.remove_prefix(prefix.size());
        const std::string needle = std::string(key) + "=";
        for (std::size_t pos = 0; pos < v.size();) {
            std::size_t end = v.find(';', pos);
            if (end == std::string_view::npos) end = v.size();
            std::string_view item = v.substr(pos, end - pos);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            if (item.substr(0, needle.size()) == needle) {
                *value = std::string(item.substr(needle.size()));
                return true;
            }
            pos = end + 1;
        }
    }
    return false;
}

// Receive caps we accept for one video section of the offer: its H264
// payload types, and H265 with profile-id 1 when the host decodes it.
GstCaps* preferred_caps(const GstSDPMedia* media, bool h265) {
    GstCaps* caps = gst_caps_new_empty();
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (a->key == nullptr || std::strcmp(a->key, "rtpmap") != 0 || a->value == nullptr) {
            continue;
        }
        int pt = -1;
        char name[32] = {};
        int rate = 0;
        if (std::sscanf(a->value, "%d %31[^/]/%d", &pt, name, &rate) != 3 || pt < 0 || pt > 127) {
            continue;
        }
        const bool is_h264 = std::strcmp(name, "H264") == 0;
        bool is_h265 = false;
        if (h265 && std::strcmp(name, "H265") == 0) {
            std::string profile;
            is_h265 = !fmtp_value(media, pt, "profile-id", &profile) || profile == "1";
        }
        if (!is_h264 && !is_h265) continue;
        gst_caps_append_structure(
            caps, gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video",
                                    "encoding-name", G_TYPE_STRING, name, "payload", G_TYPE_INT,
                                    pt, "clock-rate", G_TYPE_INT, rate, nullptr));
    }
    return caps;
}

// webrtcbin drops the H264 profile-level-id from its answers; libwebrtc
// senders expect the offered one back, so it is copied from the offer.
void keep_offered_h264_profiles(GstSDPMessage* answer, const GstSDPMessage* offer) {
    const guint sections = std::min(gst_sdp_message_medias_len(answer),
                                    gst_sdp_message_medias_len(offer));
    for (guint m = 0; m < sections; ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
        const GstSDPMedia* offered = gst_sdp_message_get_media(offer, m);
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const int pt = std::atoi(gst_sdp_media_get_format(media, f));
            const gchar* encoding = nullptr;
            const std::string prefix = std::to_string(pt) + " ";
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (attr->key && std::strcmp(attr->key, "rtpmap") == 0 && attr->value &&
                    std::string_view(attr->value).substr(0, prefix.size()) == prefix) {
                    encoding = attr->value + prefix.size();
                }
            }
            if (encoding == nullptr || std::strncmp(encoding, "H264/", 5) != 0) continue;
            std::string level;
            if (!fmtp_value(offered, pt, "profile-level-id", &level)) continue;
            std::string present;
            if (fmtp_value(media, pt, "profile-level-id", &present)) continue;
            bool replaced = false;
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (attr->key && std::strcmp(attr->key, "fmtp") == 0 && attr->value &&
                    std::string_view(attr->value).substr(0, prefix.size()) == prefix) {
                    std::string value = std::string(attr->value) + ";profile-level-id=" + level;
                    GstSDPAttribute amended;
                    gst_sdp_attribute_set(&amended, "fmtp", value.c_str());
                    gst_sdp_media_replace_attribute(media, a, &amended);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                const std::string value = prefix + "profile-level-id=" + level;
                gst_sdp_media_add_attribute(media, "fmtp", value.c_str());
            }
        }
    }
}

// webrtcbin writes only the packetization mode into the fmtp of the H264
// payload it sends (the payloader's caps, with the profile its encoder's
// SPS names, come only once pictures flow); receivers that match codecs by
// profile-level-id want it in the offer.
void name_h264_profile(GstSDPMessage* offer) {
    for (guint m = 0; m < gst_sdp_message_medias_len(offer); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer, m));
        if (std::strcmp(gst_sdp_media_get_media(media), "video") != 0) continue;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const int pt = std::atoi(gst_sdp_media_get_format(media, f));
            const std::string prefix = std::to_string(pt) + " ";
            bool h264 = false;
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                h264 = h264 || (attr->key && std::strcmp(attr->key, "rtpmap") == 0 &&
                                attr->value &&
                                std::string_view(attr->value).substr(0, prefix.size()) == prefix &&
                                std::strncmp(attr->value + prefix.size(), "H264/", 5) == 0);
            }
            std::string present;
            if (!h264 || fmtp_value(media, pt, "profile-level-id", &present)) continue;
            const std::string named = std::string("profile-level-id=") + kH264ProfileLevelId;
            bool replaced = false;
            for (guint a = 0; a < gst_sdp_media_attributes_len(media) && !replaced; ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (attr->key && std::strcmp(attr->key, "fmtp") == 0 && attr->value &&
                    std::string_view(attr->value).substr(0, prefix.size()) == prefix) {
                    const std::string value = std::string(attr->value) + ";" + named;
                    GstSDPAttribute amended;
                    gst_sdp_attribute_set(&amended, "fmtp", value.c_str());
                    gst_sdp_media_replace_attribute(media, a, &amended);
                    replaced = true;
                }
            }
            if (!replaced) gst_sdp_media_add_attribute(media, "fmtp", (prefix + named).c_str());
        }
    }
}

// A rejected section of a webrtcbin answer carries a certificate
// fingerprint of its own, which its own set-local-description then refuses
// next to the bundled sections; the rejected sections get the live one.
void align_rejected_fingerprints(GstSDPMessage* answer) {
    const char* live = nullptr;
    for (guint m = 0; m < gst_sdp_message_medias_len(answer) && live == nullptr; ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(answer, m);
        if (gst_sdp_media_get_port(media) != 0) {
            live = gst_sdp_media_get_attribute_val(media, "fingerprint");
        }
    }
    if (live == nullptr) return;
    const std::string fingerprint = live;
    // A rejected section leaves the BUNDLE group too (RFC 8843): webrtcbin
    // would otherwise build the bundle's transport on it.
    std::vector<std::string> rejected;
    for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(answer, m);
        const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
        if (gst_sdp_media_get_port(media) == 0 && mid != nullptr) rejected.emplace_back(mid);
    }
    for (guint a = 0; a < gst_sdp_message_attributes_len(answer) && !rejected.empty(); ++a) {
        const GstSDPAttribute* attr = gst_sdp_message_get_attribute(answer, a);
        if (attr->key == nullptr || std::strcmp(attr->key, "group") != 0 || attr->value == nullptr ||
            std::strncmp(attr->value, "BUNDLE", 6) != 0) {
            continue;
        }
        std::string group = "BUNDLE";
        std::string_view rest = attr->value + 6;
        while (!rest.empty()) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            const std::size_t end = std::min(rest.find(' '), rest.size());
            const std::string tag(rest.substr(0, end));
            rest.remove_prefix(end);
            if (!tag.empty() &&
                std::find(rejected.begin(), rejected.end(), tag) == rejected.end()) {
                group += " " + tag;
            }
        }
        GstSDPAttribute amended;
        gst_sdp_attribute_set(&amended, "group", group.c_str());
        gst_sdp_message_replace_attribute(answer, a, &amended);
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
        if (gst_sdp_media_get_port(media) != 0) continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (attr->key && std::strcmp(attr->key, "fingerprint") == 0) {
                GstSDPAttribute amended;
                gst_sdp_attribute_set(&amended, "fingerprint", fingerprint.c_str());
                gst_sdp_media_replace_attribute(media, a, &amended);
            }
        }
    }
}

// ---- handlers: they only queue events or post tasks ----

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    if (candidate == nullptr || candidate[0] == '\0') return;
    peer->events_->push(VL_RTC_EVENT_ICE_CANDIDATE, candidate, peer->mid_of(mline),
                        static_cast<int>(mline));
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // Pictures encoded before the transport is up would wait in the appsrc
    // and lose their oldest units there, keyframe first: the receiver
    // would get a second of old pictures predicted from ones it never
    // had. Encoding starts, with a keyframe, once the peer is connected.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && peer->sender_) {
        peer->sender_->start_sending();
    }
    peer->events_->push(VL_RTC_EVENT_CONNECTION, {}, {}, static_cast<int>(state));
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    peer->events_->push(VL_RTC_EVENT_GATHERING, {}, {}, static_cast<int>(state));
}

int channel_state_value(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &state, nullptr);
    // webrtcbin counts 1 (connecting) to 4 (closed).
    const int value = static_cast<int>(state) - 1;
    return value < 0 ? 0 : value;
}

void on_channel_state(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    peer->events_->push(VL_RTC_EVENT_AUDIO_CHANNEL, {}, {}, channel_state_value(channel));
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    if (bytes == nullptr) return;
    gsize size = 0;
    const auto* raw = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    peer->queue_audio(raw, size);
}

// Runs on webrtcbin's thread inside the signal, so the message handler is
// connected before webrtcbin can deliver the channel's first message. Only
// closing another channel goes to the signalling thread.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    const bool audio = label != nullptr && std::strcmp(label, RtcPeer::kAudioLabel) == 0;
    g_free(label);
    {
        std::lock_guard lock(peer->channel_mutex_);
        if (peer->channels_closed_) return;
        if (audio && peer->audio_channel_ == nullptr) {
            peer->audio_channel_ = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
            g_signal_connect(channel, "on-message-data", G_CALLBACK(on_channel_data), peer);
            g_signal_connect(channel, "notify::ready-state", G_CALLBACK(on_channel_state), peer);
            peer->events_->push(VL_RTC_EVENT_AUDIO_CHANNEL, {}, {}, channel_state_value(channel));
            return;
        }
    }
    auto held = std::shared_ptr<GstWebRTCDataChannel>(
        GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)),
        [](GstWebRTCDataChannel* c) { g_object_unref(c); });
    peer->thread_->post([peer, held] {
        if (!peer->torn_down_) gst_webrtc_data_channel_close(held.get());
    });
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        peer->events_->push(VL_RTC_EVENT_ERROR, error_text(error, "Pipeline error"));
        if (error) g_error_free(error);
    }
    // A sync handler that drops a message owns it; each message holds its
    // source element, and through it the whole pipeline.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// ---- receive chain ----

void request_keyframe(ReceiveChain& chain) {
    const auto now = std::chrono::steady_clock::now();
    if (chain.keyframe_requested && now - chain.last_keyframe_request < kKeyframeRequestInterval) {
        return;
    }
    chain.keyframe_requested = true;
    chain.last_keyframe_request = now;
    GstPad* pad = gst_element_get_static_pad(chain.appsink, "sink");
    if (pad == nullptr) return;
    gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE,
                                                                        TRUE, 0));
    gst_object_unref(pad);
}

GstFlowReturn on_builtin_sample(GstAppSink* sink, gpointer data) {
    auto* chain = static_cast<ReceiveChain*>(data);
    chain->setup.observe();  // before any other member of the chain
    const StreamingCallback scope(chain->peer, chain->setup);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    if (auto buffer = I420FrameBuffer::adopt(sample)) chain->peer->set_newest(std::move(buffer));
    return GST_FLOW_OK;
}

GstFlowReturn on_coded_sample(GstAppSink* sink, gpointer data) {
    auto* chain = static_cast<ReceiveChain*>(data);
    chain->setup.observe();  // before any other member of the chain
    const StreamingCallback scope(chain->peer, chain->setup);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    if (!chain->configured) {
        chain->configured = true;
        chain->decoder->configure();
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr && !chain->keyframe_seen) {
        if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
            request_keyframe(*chain);
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        }
        chain->keyframe_seen = true;
    }
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        const std::int64_t ts = GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<std::int64_t>(pts / 1000)
                                                             : 0;
        const int rc = chain->decoder->decode(map.data, map.size, ts);
        gst_buffer_unmap(buffer, &map);
        if (rc == GpuDecoderWrapper::kError) request_keyframe(*chain);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// A gap in the sequence numbers of one RTP packet (or of a list of them).
void watch_sequence(ReceiveChain& chain, GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    const std::uint16_t sequence = gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    if (chain.sequence_known && sequence != static_cast<std::uint16_t>(chain.last_sequence + 1)) {
        chain.keyframe_seen = false;
    }
    chain.sequence_known = true;
    chain.last_sequence = sequence;
}

GstPadProbeReturn on_depay_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* chain = static_cast<ReceiveChain*>(data);
    chain->setup.observe();  // before any other member of the chain
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) watch_sequence(*chain, buffer);
    } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
        if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
            const guint count = gst_buffer_list_length(list);
            for (guint i = 0; i < count; ++i) watch_sequence(*chain, gst_buffer_list_get(list, i));
        }
    }
    return GST_PAD_PROBE_OK;
}

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// Links a pad nobody uses into a fakesink: an unlinked pad fails its push.
void link_to_fakesink(RtcPeer* peer, GstPad* pad) {
    GstElement* sink = make("fakesink");
    if (sink == nullptr) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(peer->pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    std::string encoding;
    std::string media;
    if (caps != nullptr && gst_caps_get_size(caps) > 0) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (const char* e = gst_structure_get_string(s, "encoding-name")) encoding = e;
        if (const char* m = gst_structure_get_string(s, "media")) media = m;
    }
    if (caps) gst_caps_unref(caps);
    const bool h264 = media == "video" && g_ascii_strcasecmp(encoding.c_str(), "H264") == 0;
    const bool h265 = media == "video" && g_ascii_strcasecmp(encoding.c_str(), "H265") == 0 &&
                      peer->native_decode_;
    if (!h264 && !h265) {
        link_to_fakesink(peer, pad);
        return;
    }
    auto chain = std::make_unique<ReceiveChain>();
    chain->peer = peer;
    std::vector<GstElement*> elements;
    GstElement* depay = make(h264 ? "rtph264depay" : "rtph265depay");
    if (depay && h264) {
        g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
    }
    elements.push_back(depay);
    elements.push_back(make(h264 ? "h264parse" : "h265parse"));
    GstElement* filter = make("capsfilter");
    if (filter) {
        GstCaps* au = gst_caps_new_simple(h264 ? "video/x-h264" : "video/x-h265", "stream-format",
                                          G_TYPE_STRING, "byte-stream", "alignment",
                                          G_TYPE_STRING, "au", nullptr);
        g_object_set(filter, "caps", au, nullptr);
        gst_caps_unref(au);
    }
    elements.push_back(filter);
    if (!peer->native_decode_) {
        elements.push_back(make("avdec_h264"));
        elements.push_back(make("videoconvert"));
        GstElement* raw = make("capsfilter");
        if (raw) {
            GstCaps* i420 = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420",
                                                nullptr);
            g_object_set(raw, "caps", i420, nullptr);
            gst_caps_unref(i420);
        }
        elements.push_back(raw);
    }
    GstElement* sink = make("appsink");
    elements.push_back(sink);
    for (GstElement* e : elements) {
        if (e == nullptr) {
            for (GstElement* made : elements) {
                if (made) gst_object_unref(made);
            }
            link_to_fakesink(peer, pad);
            peer->events_->push(VL_RTC_EVENT_ERROR, "Video receive chain could not be built");
            return;
        }
    }
    g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
    chain->appsink = sink;
    if (peer->native_decode_) {
        chain->decoder = std::make_unique<GpuDecoderWrapper>(peer->codecs_, h264 ? 1 : 2);
        chain->decoder->register_decode_complete_callback(
            [peer](std::shared_ptr<const TextureFrameBuffer> frame) {
                peer->set_newest(std::move(frame));
            });
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = peer->native_decode_ ? on_coded_sample : on_builtin_sample;
    chain->setup.publish();
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, chain.get(), nullptr);
    for (GstElement* e : elements) gst_bin_add(GST_BIN(peer->pipeline_), e);
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        gst_element_link(elements[i], elements[i + 1]);
    }
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        gst_element_sync_state_with_parent(*it);
    }
    GstPad* sinkpad = gst_element_get_static_pad(depay, "sink");
    if (peer->native_decode_ &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(depay), "request-keyframe") == nullptr) {
        // The chain outlives the probe: both go with the pipeline.
        gst_pad_add_probe(sinkpad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          on_depay_input, chain.get(), nullptr);
    }
    const GstPadLinkReturn linked = gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    if (linked != GST_PAD_LINK_OK) {
        peer->events_->push(VL_RTC_EVENT_ERROR, "Video receive chain could not be linked");
    }
    std::lock_guard lock(peer->chains_mutex_);
    peer->chains_.push_back(std::move(chain));
}

// ---- signalling tasks ----

// Receive codecs of one transceiver: the offer's H264 payload types (and
// H265 when the host decodes it) for the section it answers.
void prefer_codecs(RtcPeer* peer, GstWebRTCRTPTransceiver* trans) {
    std::shared_ptr<GstSDPMessage> offer;
    {
        std::lock_guard lock(peer->offer_mutex_);
        offer = peer->remote_offer_;
    }
    if (!offer) return;
    guint mline = G_MAXUINT;
    gchar* mid = nullptr;
    g_object_get(trans, "mlineindex", &mline, "mid", &mid, nullptr);
    if (mid != nullptr) {
        for (guint m = 0; m < gst_sdp_message_medias_len(offer.get()); ++m) {
            const char* offered =
                gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer.get(), m), "mid");
            if (offered != nullptr && std::strcmp(offered, mid) == 0) mline = m;
        }
        g_free(mid);
    }
    if (mline >= gst_sdp_message_medias_len(offer.get())) return;
    const GstSDPMedia* media = gst_sdp_message_get_media(offer.get(), mline);
    if (std::strcmp(gst_sdp_media_get_media(media), "video") != 0) return;
    GstCaps* caps = preferred_caps(media, peer->native_decode_);
    if (gst_caps_is_empty(caps)) {
        // Empty preferences mean "no preference" to webrtcbin; a codec no
        // offer carries makes it reject the section instead.
        gst_caps_unref(caps);
        caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                   "encoding-name", G_TYPE_STRING, "X-VL-NONE", nullptr);
    }
    g_object_set(trans, "codec-preferences", caps, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, nullptr);
    gst_caps_unref(caps);
}

// webrtcbin makes the transceivers of a remote offer while it creates the
// answer; this runs before it picks the answer's codecs. Only properties of
// the new transceiver are set here.
void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer data) {
    auto* peer = static_cast<RtcPeer*>(data);
    const StreamingCallback scope(peer, peer->setup_);
    prefer_codecs(peer, trans);
}

void apply_codec_preferences(RtcPeer* peer) {
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(peer->webrtc_, "get-transceivers", &transceivers);
    if (transceivers == nullptr) return;
    for (guint i = 0; i < transceivers->len; ++i) {
        prefer_codecs(peer, g_array_index(transceivers, GstWebRTCRTPTransceiver*, i));
    }
    g_array_unref(transceivers);
}

void local_description_created(RtcPeer* peer, GstPromise* promise, const char* type) {
    if (peer->torn_down_) return;
    std::string error;
    const GstStructure* reply = promise_reply(promise, &error);
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply != nullptr) {
        gst_structure_get(reply, type, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    }
    if (desc == nullptr) {
        peer->events_->push(VL_RTC_EVENT_ERROR,
                            error.empty() ? std::string("Could not create ") + type : error);
        return;
    }
    std::shared_ptr<GstSDPMessage> offer;
    {
        std::lock_guard lock(peer->offer_mutex_);
        offer = peer->remote_offer_;
    }
    if (std::strcmp(type, "answer") == 0) {
        if (offer) keep_offered_h264_profiles(desc->sdp, offer.get());
        align_rejected_fingerprints(desc->sdp);
    } else if (peer->sender_) {
        name_h264_profile(desc->sdp);
    }
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    {
        // Candidates may follow the set-local call at once.
        std::lock_guard lock(peer->mids_mutex_);
        peer->local_mids_ = mids_of(desc->sdp);
    }
    std::string kind = type;
    bool video_rejected = false;
    for (guint m = 0; m < gst_sdp_message_medias_len(desc->sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(desc->sdp, m);
        video_rejected = video_rejected || (gst_sdp_media_get_port(media) == 0 &&
                                            std::strcmp(gst_sdp_media_get_media(media), "video") == 0);
    }
    if (video_rejected && kind == "answer") {
        // webrtcbin 1.22 aborts the process when it applies an answer whose
        // bundled video section it rejected. Such an answer only tells the
        // host that no codec fits, so it is reported without being applied.
        // Any other refused section (audio, or a data channel in a form
        // webrtcbin does not speak) leaves the video to play.
        peer->events_->push(VL_RTC_EVENT_LOCAL_SDP, sdp, kind);
        gst_webrtc_session_description_free(desc);
        return;
    }
    GstPromise* set = make_promise(peer, [peer, sdp, kind](GstPromise* p) {
        if (peer->torn_down_) return;
        std::string failure;
        if (promise_reply(p, &failure) == nullptr && !failure.empty()) {
            peer->events_->push(VL_RTC_EVENT_ERROR, failure);
            return;
        }
        peer->events_->push(VL_RTC_EVENT_LOCAL_SDP, sdp, kind);
    });
    g_signal_emit_by_name(peer->webrtc_, "set-local-description", desc, set);
    gst_promise_unref(set);
    gst_webrtc_session_description_free(desc);
}

// libnice maps ports on an Internet gateway by default: while a peer
// gathers it sends SSDP discovery out of the machine's interfaces and holds
// "gathering complete" back until the mapping answers or its time-out
// passes. Sender and receiver share a network; nobody asked for the user's
// router. The agent reads the setting when gathering starts, so it is set
// before the first description. Without it, gathering on host candidates
// alone completes inside set-local-description, so the gathering events
// may be queued before the local description's event (hosts take them in
// any order).
void disable_port_mapping(GstElement* webrtcbin) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
        g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
            g_object_set(agent, "upnp", FALSE, nullptr);
        }
        g_object_unref(agent);
    }
    gst_object_unref(ice);
}

}  // namespace


bool ensure_gstreamer() {
    std::lock_guard lock(gst_mutex);
    if (gst_started) return true;
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        if (error) g_error_free(error);
        return false;
    }
    gst_started = true;
    return true;
}

}  // namespace velvane::bridge

using namespace velvane::bridge;

std::atomic<unsigned> RtcPeer::latency_override_ms{0};

RtcPeer* RtcPeer::create(const RtcConfig& config, std::string* error) {
    std::optional<IceServer> server;
    if (config.ice_uri != nullptr && config.ice_uri[0] != '\0') {
        server = parse_ice_server(config.ice_uri, config.username ? config.username : "",
                                  config.password ? config.password : "");
        if (!server) {
            *error = "Unsupported ICE server URI";
            return nullptr;
        }
    }
    if (std::getenv("VL_RTC_LOG") != nullptr) enable_rtc_log();
    if (!ensure_gstreamer()) {
        *error = "Winsock / SSL initialization failed";
        return nullptr;
    }
    for (const char* name : kRequiredElements) {
        if (!element_available(name)) {
            *error = "PeerConnectionFactory creation failed";
            return nullptr;
        }
    }
    if (config.send_video != 0) {
        for (const char* name : kSendElements) {
            if (!element_available(name)) {
                *error = "PeerConnectionFactory creation failed";
                return nullptr;
            }
        }
    }
    auto* peer = new RtcPeer();
    peer->codecs_ = load_codec_table();
    peer->native_decode_ = peer->codecs_->has_decoder();
    if (config.send_video != 0) {
        peer->sender_ = std::make_shared<VideoSender>(peer->codecs_);
        // The queue outlives the sender's thread, which ends before teardown.
        peer->sender_->set_error_sink([events = peer->events_](const std::string& text) {
            events->push(VL_RTC_EVENT_ERROR, text);
        });
    }
    if (!peer->thread_->start()) {
        *error = "Signaling thread start failed";
        destroy(peer);
        return nullptr;
    }
    const bool ok = peer->thread_->run([&] {
        if (!peer->initialize(config, error)) return false;
        if (server) {
            g_object_set(peer->webrtc_, server->turn ? "turn-server" : "stun-server",
                         server->url.c_str(), nullptr);
        }
        return true;
    });
    if (!ok) {
        destroy(peer);
        return nullptr;
    }
    std::unique_lock lock(live_mutex);
    live_peers.insert(peer);
    return peer;
}

bool RtcPeer::initialize(const RtcConfig& config, std::string* error) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
        if (webrtc_) gst_object_unref(webrtc_);
        webrtc_ = nullptr;
        *error = "PeerConnectionFactory creation failed";
        return false;
    }
    gst_object_ref_sink(webrtc_);
    disable_port_mapping(webrtc_);
    // Everything the callbacks read is set by now (codecs_, native_decode_
    // and sender_ by create before this thread started): published before
    // the first handler is installed.
    setup_.publish();
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 latency_override_ms.load() != 0 ? latency_override_ms.load() : kLatencyMs,
                 nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, on_bus_message, this, nullptr);
    gst_object_unref(bus);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state),
                     this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), this);
    g_signal_connect(webrtc_, "on-new-transceiver", G_CALLBACK(on_new_transceiver), this);
    if (config.send_video != 0 && !build_send_chain(1, error)) return false;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "Thread start failed";
        return false;
    }
    return true;
}

bool RtcPeer::link_payloader(int codec) {
    GstElement* pay = make(codec == 2 ? "rtph265pay" : "rtph264pay");
    GstElement* filter = make("capsfilter");
    if (pay == nullptr || filter == nullptr) {
        if (pay) gst_object_unref(pay);
        if (filter) gst_object_unref(filter);
        return false;
    }
    // H.265 keeps the payloader's parameter sets in front of each IRAP
    // unit. H.264 takes none from it: it would put them in front of every
    // IDR slice, and between two slices of one picture they start a new
    // access unit; the sender puts them in front of each keyframe itself.
    g_object_set(pay, "config-interval", codec == 2 ? -1 : 0, "pt", 96u, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    GstCaps* caps = send_caps(codec);
    // A fixed SSRC, kept across codec changes, so the offer can name it
    // with the track.
    gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, send_ssrc_, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstCaps* coded = coded_caps(codec);
    g_object_set(send_source_, "caps", coded, nullptr);
    gst_caps_unref(coded);
    // The transceiver's preferences first: webrtcbin's pad accepts only
    // caps that fit them.
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(send_pad_, "transceiver", &trans, nullptr);
    if (trans != nullptr) {
        GstCaps* preferences = preference_caps(codec);
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     "codec-preferences", preferences, nullptr);
        gst_caps_unref(preferences);
        gst_object_unref(trans);
    }
    gst_bin_add_many(GST_BIN(pipeline_), pay, filter, nullptr);
    GstPad* filter_src = gst_element_get_static_pad(filter, "src");
    // appsrc answers a caps query with the caps its streaming thread last
    // took from its queue, so just after a codec change they can still be
    // the old codec's: the source is linked without a caps check (the caps
    // set above are the ones this payloader takes).
    const bool linked = gst_element_link_pads_full(send_source_, "src", pay, "sink",
                                                   GST_PAD_LINK_CHECK_HIERARCHY) &&
                        gst_element_link(pay, filter) &&
                        gst_pad_link(filter_src, send_pad_) == GST_PAD_LINK_OK;
    gst_object_unref(filter_src);
    send_payloader_ = pay;
    send_filter_ = filter;
    return linked && trans != nullptr;
}

bool RtcPeer::build_send_chain(int codec, std::string* error) {
    send_ssrc_ = g_random_int();
    send_source_ = make("appsrc");
    if (send_source_ == nullptr) {
        *error = "PeerConnectionFactory creation failed";
        return false;
    }
    gst_object_ref_sink(send_source_);
    g_object_set(send_source_, "name", "screen", "is-live", TRUE, "format", GST_FORMAT_TIME,
                 "do-timestamp", FALSE, nullptr);
    VideoSender::bound_queue(send_source_);
    gst_bin_add(GST_BIN(pipeline_), send_source_);
    send_pad_ = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (send_pad_ == nullptr || !link_payloader(codec)) {
        *error = "AddTrack failed: the video send chain could not be linked";
        return false;
    }
    // The track "screen" of the stream "screen": webrtcbin writes the pad's
    // msid into the offer, beside the SSRC the payloader's caps fix.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(send_pad_), "msid") != nullptr) {
        g_object_set(send_pad_, "msid", "screen", nullptr);
    }
    // The track id it writes there is the transceiver's name. The
    // transceiver already has webrtcbin as its parent, so
    // gst_object_set_name refuses; webrtcbin finds its transceivers by
    // index, never by name, so the name is set in place.
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(send_pad_, "transceiver", &trans, nullptr);
    if (trans != nullptr) {
        GstObject* object = GST_OBJECT(trans);
        GST_OBJECT_LOCK(object);
        g_free(object->name);
        object->name = g_strdup("screen");
        GST_OBJECT_UNLOCK(object);
        gst_object_unref(trans);
    }
    GstPad* src = gst_element_get_static_pad(send_source_, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, this, nullptr);
    gst_object_unref(src);
    sender_->set_codec(codec);
    if (!sender_->start(send_source_)) {
        *error = "Thread start failed";
        return false;
    }
    return true;
}

void RtcPeer::teardown() {
    torn_down_ = true;
    if (webrtc_ != nullptr) g_signal_handlers_disconnect_by_data(webrtc_, this);
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(channel_mutex_);
        channels_closed_ = true;
        channel = audio_channel_;
        audio_channel_ = nullptr;
    }
    if (channel != nullptr) {
        g_signal_handlers_disconnect_by_data(channel, this);
        gst_webrtc_data_channel_close(channel);
    }
    if (pipeline_ != nullptr) {
        // Joins the streaming threads and webrtcbin's own thread.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        taken_over(this);
        if (sender_) taken_over(sender_.get());
        // A message left in the bus queue would hold its source, and with it
        // the pipeline that owns the bus: flushing drops those still queued
        // and every later one.
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_flushing(bus, TRUE);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    if (channel != nullptr) g_object_unref(channel);
    if (send_pad_ != nullptr) gst_object_unref(send_pad_);
    send_pad_ = nullptr;
    if (send_source_ != nullptr) gst_object_unref(send_source_);
    send_source_ = nullptr;
    send_payloader_ = nullptr;
    send_filter_ = nullptr;
    if (webrtc_ != nullptr) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    {
        std::lock_guard lock(offer_mutex_);
        remote_offer_.reset();
    }
}

void RtcPeer::destroy(RtcPeer* peer) {
    if (peer == nullptr) return;
    {
        std::unique_lock lock(live_mutex);
        live_peers.erase(peer);
    }
    {
        // Later pushes find nothing; the ones in progress end first.
        std::unique_lock count(peer->pushes_mutex_);
        peer->pushes_done_.wait(count, [peer] { return peer->pushes_ == 0; });
    }
    // The encoder stops feeding the appsrc before the pipeline goes down.
    if (peer->sender_) peer->sender_->stop();
    if (peer->pipeline_ != nullptr || peer->webrtc_ != nullptr) {
        try {
            peer->thread_->run([peer] { peer->teardown(); });
        } catch (const std::exception&) {
            peer->teardown();
        }
    }
    peer->thread_->stop();
    delete peer;
}

RtcPeer::~RtcPeer() {
    {
        std::lock_guard lock(chains_mutex_);
        chains_.clear();
    }
    // A candidate callback that began before teardown disconnected it may
    // still be reading the mids on webrtcbin's thread.
    std::lock_guard lock(mids_mutex_);
    local_mids_.clear();
}

void RtcPeer::create_offer() {
    thread_->run([this] {
        if (torn_down_) return;
        description_asked_ = true;
        GstPromise* promise = make_promise(this, [this](GstPromise* p) {
            local_description_created(this, p, "offer");
        });
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        gst_promise_unref(promise);
    });
}

void RtcPeer::create_answer() {
    thread_->run([this] {
        if (torn_down_) return;
        if (!remote_set_) {
            // webrtcbin would answer nothing at all here.
            events_->push(VL_RTC_EVENT_ERROR,
                          "Asked to create an answer without a remote description");
            return;
        }
        description_asked_ = true;
        GstPromise* promise = make_promise(this, [this](GstPromise* p) {
            local_description_created(this, p, "answer");
        });
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
        gst_promise_unref(promise);
    });
}

int RtcPeer::set_remote_sdp(const std::string& type, const char* sdp) {
    int sections = 0;
    GstSDPMessage* message = nullptr;
    const bool offer = type == "offer";
    if (!sdp_shape_ok(sdp, &sections)) {
        events_->push(VL_RTC_EVENT_ERROR,
                      "Failed to parse SessionDescription: not a valid " + type);
        return -1;
    }
    // webrtcbin refuses a bundle whose sections carry credentials of their
    // own ("different ice-ufrag values in bundle"); as answerer we bundle on
    // the tagged section's transport, which is what the sender then uses.
    const std::string text = offer ? share_bundle_transport(sdp) : std::string(sdp);
    if (gst_sdp_message_new_from_text(text.c_str(), &message) != GST_SDP_OK ||
        message == nullptr) {
        if (message) gst_sdp_message_free(message);
        events_->push(VL_RTC_EVENT_ERROR,
                      "Failed to parse SessionDescription: not a valid " + type);
        return -1;
    }
    thread_->run([&] {
        if (torn_down_) {
            gst_sdp_message_free(message);
            return;
        }
        GstSDPMessage* raw_copy = nullptr;
        gst_sdp_message_copy(message, &raw_copy);
        auto copy = std::shared_ptr<GstSDPMessage>(raw_copy, gst_sdp_message_free);
        GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
            offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
        GstPromise* promise = make_promise(this, [this, copy, offer, sections](GstPromise* p) {
            if (torn_down_) return;
            std::string failure;
            if (promise_reply(p, &failure) == nullptr && !failure.empty()) {
                events_->push(VL_RTC_EVENT_ERROR, failure);
                return;
            }
            remote_sections_ = sections;
            {
                std::lock_guard lock(offer_mutex_);
                remote_offer_ = offer ? copy : nullptr;
            }
            if (offer) {
                remote_set_ = true;
                apply_codec_preferences(this);
            }
            events_->push(VL_RTC_EVENT_REMOTE_SDP);
        });
        g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(desc);
    });
    return 0;
}

int RtcPeer::add_ice(const char* /*mid*/, int mline_index, const char* candidate) {
    const std::optional<std::string> normalized = normalize_candidate(candidate);
    if (!normalized) {
        events_->push(VL_RTC_EVENT_ERROR, "Failed to parse ICE candidate");
        return -1;
    }
    return thread_->run([&] {
        if (torn_down_) return -1;
        if (mline_index >= remote_sections_) {
            events_->push(VL_RTC_EVENT_ERROR, "ICE candidate m-line index is out of range");
            return -1;
        }
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline_index),
                              normalized->c_str());
        return 0;
    });
}

void RtcPeer::set_newest(std::shared_ptr<const FrameBuffer> buffer) {
    std::shared_ptr<const FrameBuffer> replaced;
    std::lock_guard lock(frame_mutex_);
    replaced = std::move(newest_);
    newest_ = std::move(buffer);
    newest_timestamp_ = monotonic_us();
}

int RtcPeer::read_video(RtcVideoFrame* out) {
    std::shared_ptr<const FrameBuffer> buffer;
    std::int64_t timestamp = 0;
    {
        std::lock_guard lock(frame_mutex_);
        if (!newest_) return 1;
        buffer = std::move(newest_);
        timestamp = newest_timestamp_;
    }
    fill_frame_record(*out, std::move(buffer), timestamp);
    return 0;
}

int RtcPeer::read_bgra(void* buffer, std::size_t capacity, RtcFrameInfo* info) {
    std::lock_guard lock(frame_mutex_);
    if (!newest_) return 1;
    std::memset(info, 0, sizeof *info);
    info->width = newest_->width();
    info->height = newest_->height();
    info->stride = info->width * 4;
    info->size = static_cast<std::int64_t>(info->height) * static_cast<std::int64_t>(info->stride);
    info->timestamp = newest_timestamp_;
    if (buffer == nullptr || static_cast<std::uint64_t>(capacity) <
                                 static_cast<std::uint64_t>(info->size)) {
        return 2;
    }
    if (newest_->read_bgra(buffer, static_cast<std::uint32_t>(info->stride)) != 0) return -1;
    newest_.reset();
    return 0;
}

void RtcPeer::queue_audio(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kAudioMin || size > kAudioMax) return;
    std::vector<std::uint8_t> packet(data, data + size);
    std::lock_guard lock(audio_mutex_);
    if (audio_.size() >= kAudioQueueLimit) audio_.pop_front();
    audio_.push_back(std::move(packet));
}

int RtcPeer::read_audio(void* buffer, std::uint32_t capacity, int* size) {
    std::lock_guard lock(audio_mutex_);
    *size = 0;
    if (audio_.empty()) return 1;
    const auto& packet = audio_.front();
    *size = static_cast<int>(packet.size());
    if (buffer == nullptr || capacity < packet.size()) return 2;
    std::memcpy(buffer, packet.data(), packet.size());
    audio_.pop_front();
    return 0;
}

std::string RtcPeer::mid_of(unsigned mline) const {
    std::lock_guard lock(mids_mutex_);
    return mline < local_mids_.size() ? local_mids_[mline] : std::string();
}

const char* RtcPeer::decoder_name() const {
    std::lock_guard lock(chains_mutex_);
    for (const auto& chain : chains_) {
        if (chain->decoder) return chain->decoder->implementation_name();
    }
    return "";
}

int RtcPeer::with_live_peer(const RtcPeer* peer, int dead, const std::function<int(RtcPeer&)>& f) {
    auto* live = const_cast<RtcPeer*>(peer);
    {
        std::shared_lock lock(live_mutex);
        if (live_peers.count(peer) == 0) return dead;
        // Counted in while the registry still holds the peer: destroy, which
        // removes it under the exclusive lock, then sees this push.
        std::lock_guard count(live->pushes_mutex_);
        ++live->pushes_;
    }
    struct Leave {
        RtcPeer* peer;
        ~Leave() {
            std::lock_guard count(peer->pushes_mutex_);
            if (--peer->pushes_ == 0) peer->pushes_done_.notify_all();
        }
    } leave{live};
    return f(*live);
}

std::string RtcPeer::encoder_name() const { return sender_ ? sender_->encoder_name() : ""; }

int RtcPeer::set_video_codec(int codec) {
    return thread_->run([&] {
        if (torn_down_ || !sender_) return -1;
        if (sender_->codec() == codec) return 0;
        // The description being made (or made) names the codec the chain
        // had when it was asked for: a new payloader now would send what
        // the receiver never agreed to.
        if (description_asked_) return -1;
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc_, "local-description", &local, nullptr);
        if (local != nullptr) {
            gst_webrtc_session_description_free(local);
            return -1;
        }
        gst_element_unlink_many(send_source_, send_payloader_, send_filter_, nullptr);
        GstPad* filter_src = gst_element_get_static_pad(send_filter_, "src");
        gst_pad_unlink(filter_src, send_pad_);
        gst_object_unref(filter_src);
        for (GstElement* e : {send_payloader_, send_filter_}) {
            gst_element_set_state(e, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline_), e);
        }
        if (!link_payloader(codec)) return -1;
        gst_element_sync_state_with_parent(send_payloader_);
        gst_element_sync_state_with_parent(send_filter_);
        sender_->set_codec(codec);
        return 0;
    });
}

int RtcPeer::set_video_limits(int fps, std::uint32_t bits_per_second) {
    if (!sender_) return -1;
    sender_->set_rates(fps, bits_per_second);
    return 0;
}

int RtcPeer::enable_audio() {
    return thread_->run([&] {
        {
            std::lock_guard lock(channel_mutex_);
            if (torn_down_ || channels_closed_ || audio_channel_ != nullptr) return -1;
        }
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc_, "local-description", &local, nullptr);
        if (local != nullptr) {
            gst_webrtc_session_description_free(local);
            return -1;
        }
        GstStructure* options = gst_structure_new(
            "data-channel-options", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits",
            G_TYPE_INT, 0, "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", kAudioLabel, options, &channel);
        gst_structure_free(options);
        if (channel == nullptr) return -1;
        std::lock_guard lock(channel_mutex_);
        if (channels_closed_ || audio_channel_ != nullptr) {
            g_object_unref(channel);
            return -1;
        }
        audio_channel_ = channel;
        audio_outgoing_ = true;
        g_signal_connect(channel, "notify::ready-state", G_CALLBACK(on_channel_state), this);
        return 0;
    });
}

int RtcPeer::push_audio(const void* data, std::uint32_t size) {
    return thread_->run([&] {
        // The channel may also be adopted or dropped on webrtcbin's thread:
        // hold a reference of our own while sending.
        GstWebRTCDataChannel* channel = nullptr;
        {
            std::lock_guard lock(channel_mutex_);
            if (audio_channel_ != nullptr) {
                channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(audio_channel_));
            }
        }
        if (channel == nullptr) return 1;
        if (torn_down_) {
            g_object_unref(channel);
            return 1;
        }
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        guint64 buffered = 0;
        g_object_get(channel, "ready-state", &state, "buffered-amount", &buffered, nullptr);
        gboolean sent = FALSE;
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && buffered <= 65535) {
            GBytes* bytes = g_bytes_new(data, size);
            GError* error = nullptr;
            sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
            g_bytes_unref(bytes);
            if (error != nullptr) g_error_free(error);
        }
        g_object_unref(channel);
        return sent ? 0 : 1;
    });
}
