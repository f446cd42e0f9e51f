/* rtc_sender: an independent WebRTC video sender for the bridge tests,
 * written against GStreamer directly.
 *
 * videotestsrc -> encoder -> payloader -> webrtcbin, plus data channels
 * created before the offer. Signalling runs over stdin/stdout as framed
 * messages: a header line "<kind> <length>\n" and then <length> bytes.
 *
 * Out: "offer" (SDP text; with the candidates written in unless --trickle),
 *      "candidate" ("<mline> <candidate>", --trickle only), "open" (channel
 *      index as text, when a channel opened), "keyunit" (an upstream
 *      force-key-unit request reached the encoder), "connected", "closed"
 *      (channel index, when a channel closed).
 * In:  "answer" (SDP text), "send" ("<channel> <size> <counter>": one binary
 *      message), "text" ("<channel> <text>"), "quit".
 *
 * Options: --codec h264|h265|vp8|vp8-first  --pattern solid|ball
 *          --color 0xRRGGBB  --size WxH  --fps N  --keyint FRAMES
 *          --channels label,label,...  --trickle  --plid HEX6
 *          --send-on-open N (N audio packets of 100 bytes, counters 1..N, sent
 *          from the channel's open callback) */
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static GMainLoop* loop;
static GstElement* pipeline;
static GstElement* webrtc;
static GMutex out_mutex;
static gboolean trickle = FALSE;
static const char* plid = NULL;
static GPtrArray* channels;
static gboolean offer_sent = FALSE;
static gboolean vp8_first = FALSE;
static int send_on_open = 0;

static void emit(const char* kind, const char* data, gsize size) {
    g_mutex_lock(&out_mutex);
    fprintf(stdout, "%s %zu\n", kind, (size_t)size);
    fwrite(data, 1, size, stdout);
    fflush(stdout);
    g_mutex_unlock(&out_mutex);
}

static void emit_text(const char* kind, const char* text) { emit(kind, text, strlen(text)); }

static gchar* offer_text(void) {
    GstWebRTCSessionDescription* desc = NULL;
    g_object_get(webrtc, "local-description", &desc, NULL);
    if (desc == NULL) return NULL;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    gst_webrtc_session_description_free(desc);
    if (vp8_first) {
        /* Present a VP8 encoding ahead of the H264 one that is really sent. */
        GString* munged = g_string_new(NULL);
        gchar** lines = g_strsplit(text, "\r\n", -1);
        for (int i = 0; lines[i] != NULL; ++i) {
            if (g_str_has_prefix(lines[i], "m=video ")) {
                char* last = strrchr(lines[i], ' ');
                *last = '\0';
                g_string_append_printf(munged, "%s 96 %s\r\na=rtpmap:96 VP8/90000\r\n", lines[i],
                                       last + 1);
            } else if (lines[i][0] != '\0') {
                g_string_append_printf(munged, "%s\r\n", lines[i]);
            }
        }
        g_strfreev(lines);
        g_free(text);
        text = g_string_free(munged, FALSE);
    }
    if (plid != NULL) {
        /* Present the profile the real sender uses. */
        char* at = strstr(text, "profile-level-id=");
        if (at != NULL && strlen(at) >= 23) memcpy(at + 17, plid, 6);
    }
    return text;
}

static void send_offer_once(void) {
    if (offer_sent) return;
    gchar* text = offer_text();
    if (text == NULL) return;
    offer_sent = TRUE;
    emit_text("offer", text);
    g_free(text);
}

static void on_offer_set(GstPromise* promise, gpointer data) {
    (void)data;
    gst_promise_unref(promise);
    if (trickle) send_offer_once();
}

static void on_offer_created(GstPromise* promise, gpointer data) {
    (void)data;
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* offer = NULL;
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, NULL);
    gst_promise_unref(promise);
    if (offer == NULL) {
        fprintf(stderr, "rtc_sender: no offer\n");
        exit(3);
    }
    GstPromise* set = gst_promise_new_with_change_func(on_offer_set, NULL, NULL);
    g_signal_emit_by_name(webrtc, "set-local-description", offer, set);
    gst_webrtc_session_description_free(offer);
}

static void on_negotiation_needed(GstElement* element, gpointer data) {
    (void)element;
    (void)data;
    static gboolean done = FALSE;
    if (done) return;
    done = TRUE;
    GstPromise* promise = gst_promise_new_with_change_func(on_offer_created, NULL, NULL);
    g_signal_emit_by_name(webrtc, "create-offer", NULL, promise);
}

static void on_ice_candidate(GstElement* element, guint mline, gchar* candidate, gpointer data) {
    (void)element;
    (void)data;
    if (!trickle || candidate == NULL || candidate[0] == '\0') return;
    gchar* line = g_strdup_printf("%u %s", mline, candidate);
    emit_text("candidate", line);
    g_free(line);
}

static void on_gathering(GstElement* element, GParamSpec* spec, gpointer data) {
    (void)spec;
    (void)data;
    GstWebRTCICEGatheringState state;
    g_object_get(element, "ice-gathering-state", &state, NULL);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !trickle) send_offer_once();
}

static void on_connection(GstElement* element, GParamSpec* spec, gpointer data) {
    (void)spec;
    (void)data;
    GstWebRTCPeerConnectionState state;
    g_object_get(element, "connection-state", &state, NULL);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) emit_text("connected", "");
}

static void send_binary(int index, int size, long counter);

static void on_channel_open(GstWebRTCDataChannel* channel, gpointer data) {
    (void)channel;
    /* --send-on-open N: the first N audio packets go out from the open
     * callback itself, before anything else can happen. */
    for (int i = 1; i <= send_on_open; ++i) send_binary(GPOINTER_TO_INT(data), 100, i);
    gchar* index = g_strdup_printf("%d", GPOINTER_TO_INT(data));
    emit_text("open", index);
    g_free(index);
}

static void on_channel_close(GstWebRTCDataChannel* channel, gpointer data) {
    (void)channel;
    gchar* index = g_strdup_printf("%d", GPOINTER_TO_INT(data));
    emit_text("closed", index);
    g_free(index);
}

static GstPadProbeReturn on_upstream_event(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    (void)pad;
    (void)data;
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != NULL && gst_video_event_is_force_key_unit(event)) emit_text("keyunit", "");
    return GST_PAD_PROBE_OK;
}

typedef struct {
    char kind[32];
    gchar* data;
    gsize size;
} Command;

static void send_binary(int index, int size, long counter) {
    if (index < 0 || (guint)index >= channels->len || size < 0) return;
    guint8* bytes = g_malloc0(size > 0 ? size : 1);
    if (size >= 16) {
        /* Packet header: kind 3, timestamp = counter, payload length. */
        guint32 kind = GUINT32_TO_BE(3);
        gint64 ts = GINT64_TO_BE((gint64)counter);
        guint32 len = GUINT32_TO_BE((guint32)(size - 16));
        memcpy(bytes, &kind, 4);
        memcpy(bytes + 4, &ts, 8);
        memcpy(bytes + 12, &len, 4);
        memset(bytes + 16, (int)(counter & 0xff), size - 16);
    } else {
        memset(bytes, (int)(counter & 0xff), size);
    }
    GBytes* payload = g_bytes_new_take(bytes, size);
    GError* error = NULL;
    if (!gst_webrtc_data_channel_send_data_full(g_ptr_array_index(channels, index), payload,
                                                &error)) {
        fprintf(stderr, "rtc_sender: send failed: %s\n", error ? error->message : "?");
        g_clear_error(&error);
    }
    g_bytes_unref(payload);
}

static gboolean run_command(gpointer data) {
    Command* c = data;
    if (strcmp(c->kind, "answer") == 0) {
        GstSDPMessage* sdp = NULL;
        gst_sdp_message_new_from_text(c->data, &sdp);
        GstWebRTCSessionDescription* answer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        g_signal_emit_by_name(webrtc, "set-remote-description", answer, NULL);
        gst_webrtc_session_description_free(answer);
    } else if (strcmp(c->kind, "send") == 0) {
        int index = 0, size = 0;
        long counter = 0;
        if (sscanf(c->data, "%d %d %ld", &index, &size, &counter) == 3) {
            send_binary(index, size, counter);
        }
    } else if (strcmp(c->kind, "text") == 0) {
        int index = atoi(c->data);
        const char* text = strchr(c->data, ' ');
        if (text != NULL && index >= 0 && (guint)index < channels->len) {
            GError* error = NULL;
            gst_webrtc_data_channel_send_string_full(g_ptr_array_index(channels, index), text + 1,
                                                     &error);
            g_clear_error(&error);
        }
    } else if (strcmp(c->kind, "quit") == 0) {
        g_main_loop_quit(loop);
    } else if (strcmp(c->kind, "ack") == 0) {
        emit_text("ack", c->data);
    }
    g_free(c->data);
    g_free(c);
    return G_SOURCE_REMOVE;
}

static gpointer read_stdin(gpointer unused) {
    (void)unused;
    char header[128];
    while (fgets(header, sizeof header, stdin) != NULL) {
        Command* c = g_new0(Command, 1);
        unsigned long size = 0;
        if (sscanf(header, "%31s %lu", c->kind, &size) != 2 || size > (1u << 24)) {
            g_free(c);
            break;
        }
        c->data = g_malloc0(size + 1);
        if (size > 0 && fread(c->data, 1, size, stdin) != size) {
            g_free(c->data);
            g_free(c);
            break;
        }
        c->size = size;
        g_idle_add(run_command, c);
    }
    Command* quit = g_new0(Command, 1);
    strcpy(quit->kind, "quit");
    g_idle_add(run_command, quit);
    return NULL;
}

int main(int argc, char** argv) {
    const char* codec = "h264";
    const char* pattern = "solid";
    unsigned color = 0xff0000;
    int width = 320, height = 240, fps = 30, keyint = 30;
    const char* channel_list = "vlp-aac-v1";
    for (int i = 1; i < argc; ++i) {
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(argv[i], "--codec") == 0) codec = next, ++i;
        else if (strcmp(argv[i], "--pattern") == 0) pattern = next, ++i;
        else if (strcmp(argv[i], "--color") == 0) color = (unsigned)strtoul(next, NULL, 0), ++i;
        else if (strcmp(argv[i], "--size") == 0) sscanf(next, "%dx%d", &width, &height), ++i;
        else if (strcmp(argv[i], "--fps") == 0) fps = atoi(next), ++i;
        else if (strcmp(argv[i], "--keyint") == 0) keyint = atoi(next), ++i;
        else if (strcmp(argv[i], "--channels") == 0) channel_list = next, ++i;
        else if (strcmp(argv[i], "--plid") == 0) plid = next, ++i;
        else if (strcmp(argv[i], "--trickle") == 0) trickle = TRUE;
        else if (strcmp(argv[i], "--send-on-open") == 0) send_on_open = atoi(next), ++i;
    }
    gst_init(&argc, &argv);
    g_mutex_init(&out_mutex);
    channels = g_ptr_array_new();

    gchar* source = g_strdup_printf(
        "videotestsrc is-live=true pattern=%s foreground-color=0x%08x ! "
        "video/x-raw,width=%d,height=%d,framerate=%d/1,format=I420 ! videoconvert ! queue",
        strcmp(pattern, "ball") == 0 ? "ball" : "solid-color", 0xff000000u | color, width,
        height, fps);
    gchar* video = NULL;
    if (strcmp(codec, "h265") == 0) {
        video = g_strdup_printf(
            "x265enc name=enc speed-preset=ultrafast tune=zerolatency key-int-max=%d "
            "option-string=\"pools=1:frame-threads=1\" ! video/x-h265,profile=main ! "
            "rtph265pay config-interval=-1 aggregate-mode=zero-latency ! "
            "application/x-rtp,media=video,encoding-name=H265,payload=96,"
            "rtcp-fb-nack-pli=(boolean)true ! w.",
            keyint);
    } else if (strcmp(codec, "vp8") == 0) {
        video = g_strdup_printf(
            "vp8enc name=enc deadline=1 keyframe-max-dist=%d threads=1 ! rtpvp8pay ! "
            "application/x-rtp,media=video,encoding-name=VP8,payload=96 ! w.",
            keyint);
    } else {
        video = g_strdup_printf(
            "x264enc name=enc threads=1 tune=zerolatency sliced-threads=false "
            "speed-preset=ultrafast key-int-max=%d ! video/x-h264,profile=constrained-baseline ! "
            "rtph264pay config-interval=-1 aggregate-mode=zero-latency ! "
            "application/x-rtp,media=video,encoding-name=H264,payload=%d,"
            "rtcp-fb-nack-pli=(boolean)true ! w.",
            keyint, strcmp(codec, "vp8-first") == 0 ? 97 : 96);
    }
    gchar* description =
        g_strdup_printf("webrtcbin name=w bundle-policy=max-bundle %s ! %s", source, video);
    GError* error = NULL;
    pipeline = gst_parse_launch(description, &error);
    if (pipeline == NULL || error != NULL) {
        fprintf(stderr, "rtc_sender: pipeline: %s\n", error ? error->message : "?");
        return 2;
    }
    webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "w");
    GstWebRTCICE* ice = NULL;
    g_object_get(webrtc, "ice-agent", &ice, NULL);
    if (ice != NULL) {
        g_object_set(ice, "ice-tcp", FALSE, NULL);
        /* No port mapping on a gateway: no SSDP discovery leaves the peer. */
        GObject* agent = NULL;
        g_object_get(ice, "agent", &agent, NULL);
        if (agent != NULL) {
            g_object_set(agent, "upnp", FALSE, NULL);
            g_object_unref(agent);
        }
        gst_object_unref(ice);
    }

    vp8_first = strcmp(codec, "vp8-first") == 0;

    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    GstPad* encpad = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(encpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, NULL, NULL);
    gst_object_unref(encpad);
    gst_object_unref(enc);

    g_signal_connect(webrtc, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), NULL);
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), NULL);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering), NULL);
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection), NULL);

    gst_element_set_state(pipeline, GST_STATE_READY);
    if (channel_list[0] != '\0') {
        gchar** labels = g_strsplit(channel_list, ",", -1);
        for (int i = 0; labels[i] != NULL; ++i) {
            GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                      "max-retransmits", G_TYPE_INT, 0, NULL);
            GstWebRTCDataChannel* channel = NULL;
            g_signal_emit_by_name(webrtc, "create-data-channel", labels[i], options, &channel);
            gst_structure_free(options);
            if (channel == NULL) {
                fprintf(stderr, "rtc_sender: data channel %s failed\n", labels[i]);
                return 2;
            }
            g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), GINT_TO_POINTER(i));
            g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), GINT_TO_POINTER(i));
            g_ptr_array_add(channels, channel);
        }
        g_strfreev(labels);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    loop = g_main_loop_new(NULL, FALSE);
    g_thread_new("stdin", read_stdin, NULL);
    g_main_loop_run(loop);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    fflush(stdout);
    /* Process-lifetime allocations are left to the exit. */
    _exit(0);
}
