/* vl_webrtc: the WebRTC bridge library (libvl_webrtc.so), plain C interface.
 *
 * One peer session stands behind an opaque RtcPeer handle. Everything the
 * peer reports asynchronously (local SDP, local ICE candidates, state
 * changes, errors) is queued as fixed-size RtcEvent records that the host
 * polls; received video and audio are pulled.
 *
 * Results: 0 success; 1 nothing available / not sent; 2 caller buffer too
 * small (the needed size is reported); -1 operation failed; -2 bad argument
 * (nothing was done). Every export checks its arguments first; the one
 * exception is vl_rtc_create, which first nulls *out and empties the error
 * text.
 *
 * Threads: exports may be called from any host thread. Peer operations
 * (create, destroy, create_offer, create_answer, set_remote_sdp, add_ice,
 * enable_audio, push_audio, set_video_codec) run on the peer's own
 * signalling thread while the caller waits (set_remote_sdp and add_ice
 * parse their text on the caller's thread first). set_video_limits runs on
 * the caller's thread: it only hands the limits to the sender under its
 * locks, so it may be called from any thread at any time. The picture
 * pushes (push_texture, push_bgra, push_bgra_fit) run on the caller's
 * thread and never wait for the signalling thread. poll_event, read_audio
 * and read_video only take one queue lock; read_bgra also converts the
 * picture under the newest-frame lock. abi_version, set_codecs,
 * receiver_codecs and sender_codecs run on the caller's thread (the codec
 * queries may load and unload the plug-in). The host serialises
 * vl_rtc_destroy against every other call on the same peer and never calls
 * it from inside a codec-table entry or a frame callback.
 *
 * Ownership: the caller keeps its strings (read during the call only). A
 * frame handed out by vl_rtc_read_video carries one reference; it stays
 * valid, also after vl_rtc_destroy, until its last release.
 *
 * Calling order (receiving): vl_rtc_create, vl_rtc_set_remote_sdp("offer"),
 * on event 4 vl_rtc_create_answer, poll for event 1 and, when candidates
 * travel inside the SDP, for event 6 with value 2; then pull media. The
 * local candidates and the gathering state, on either side, may be queued
 * before event 1 (on host candidates alone gathering completes while the
 * description is set), so a host keeps every event it polled. The ICE agent
 * maps no ports on an Internet gateway (no UPnP discovery leaves the
 * machine). An offer whose BUNDLE group names sections with ICE credentials
 * of their own is applied as one bundle on the group's first section: the
 * other bundled sections take its credentials and lose their own
 * candidates.
 * Calling order (sending): vl_rtc_create with send_video, optionally
 * vl_rtc_set_video_codec and vl_rtc_enable_audio, vl_rtc_create_offer, then
 * the answer with vl_rtc_set_remote_sdp("answer"). Pictures may be pushed
 * from the start (with strictly rising timestamps); encoding starts once the
 * peer is connected, with the newest picture pushed before (if any) as a
 * keyframe, so a screen that does not change is still shown. The pushed
 * timestamps become the RTP timestamps; under vl_rtc_set_video_limits
 * pictures above its frame rate are dropped. A push that races
 * vl_rtc_destroy returns -2. With H.265 a picture pushed for an output side
 * above 4096 (VL_CODEC_ENCODER_MAX_SIDE, after odd sides lost their last
 * row or column) is refused with -2, as no encoder of the codec table takes
 * it; with H.264 the built-in software encoder takes every size a push
 * accepts. When the encoder still does not open for a picture (the codec
 * changed while it waited, or the host's encoder refused), the picture is
 * dropped and one error event "Video encoder could not be opened for
 * <codec> at <width>x<height>" is queued; later pictures of that codec and
 * size are dropped without another event.
 * The codec is fixed from the moment vl_rtc_create_offer (or
 * vl_rtc_create_answer) is called: vl_rtc_set_video_codec then returns -1
 * for another codec (0 for the one in use), also before the description's
 * event arrives.
 * Interface version 1: a host refuses the library when it differs. */
#ifndef VL_BRIDGE_VL_WEBRTC_H
#define VL_BRIDGE_VL_WEBRTC_H

#include <stddef.h>
#include <stdint.h>

#include "bridge/codec_table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VL_RTC_ABI_VERSION 1

#if defined(__GNUC__)
#define VL_RTC_API __attribute__((visibility("default")))
#else
#define VL_RTC_API
#endif

/* Results. */
#define VL_RTC_OK 0
#define VL_RTC_NONE 1
#define VL_RTC_SMALL 2
#define VL_RTC_FAILED (-1)
#define VL_RTC_BAD_ARGUMENT (-2)

/* Event types. */
#define VL_RTC_EVENT_LOCAL_SDP 1      /* value 0, mid "offer"/"answer", text the SDP */
#define VL_RTC_EVENT_ICE_CANDIDATE 2  /* value m-line index, mid, text "candidate:..." */
#define VL_RTC_EVENT_CONNECTION 3     /* value 0 new .. 2 connected .. 5 closed */
#define VL_RTC_EVENT_REMOTE_SDP 4     /* remote description applied */
#define VL_RTC_EVENT_ERROR 5          /* text: error text */
#define VL_RTC_EVENT_GATHERING 6      /* value 0 new, 1 gathering, 2 complete */
#define VL_RTC_EVENT_AUDIO_CHANNEL 7  /* value 0 connecting, 1 open, 2 closing, 3 closed */

/* Codec numbers and masks. */
#define VL_RTC_CODEC_H264 1
#define VL_RTC_CODEC_H265 2

#define VL_RTC_CONFIG_SIZE 32
#define VL_RTC_EVENT_SIZE 65804
#define VL_RTC_EVENT_MID_CAPACITY 256
#define VL_RTC_EVENT_TEXT_CAPACITY 65536

typedef struct RtcPeer RtcPeer;

typedef struct RtcConfig {
    int32_t size;         /* must be 32 */
    int32_t send_video;   /* non-zero: outgoing video track "screen" fed by the push calls */
    const char* ice_uri;  /* "stun:host[:port]", "turn:..." or "turns:..."; null/empty: none */
    const char* username; /* ICE server user name; null: none */
    const char* password; /* ICE server credential; null: none */
} RtcConfig;

/* 65804 bytes; hosts keep one per session rather than on a small stack. */
typedef struct RtcEvent {
    int32_t size; /* set to 65804 by the caller; written back */
    int32_t type;
    int32_t value;
    char mid[VL_RTC_EVENT_MID_CAPACITY];
    char text[VL_RTC_EVENT_TEXT_CAPACITY];
} RtcEvent;

struct RtcVideoFrame {
    void* handle;  /* passed to every callback */
    void* device;  /* GPU device of the texture; null without texture */
    void* texture; /* GPU texture; null without texture */
    int32_t width;
    int32_t height;
    int32_t array_index;
    int32_t bt709;
    int32_t full_range;
    int32_t reserved;
    int64_t timestamp; /* microseconds for frames read from a peer */
    void (*addref)(void* handle);
    void (*release)(void* handle);
    void (*lock)(void* handle);
    void (*unlock)(void* handle);
    /* Writes width x 4 byte BGRA rows with the given stride; 0 success. */
    int (*read_bgra)(void* handle, void* destination, uint32_t stride);
};

typedef struct RtcFrameInfo {
    int32_t width;
    int32_t height;
    int32_t stride; /* width x 4 */
    int32_t reserved;
    int64_t size; /* height x stride */
    int64_t timestamp;
} RtcFrameInfo;

VL_RTC_API int vl_rtc_abi_version(void);
VL_RTC_API int vl_rtc_set_codecs(const CodecTable* table);
VL_RTC_API int vl_rtc_create(const RtcConfig* config, RtcPeer** out, char* error, uint32_t error_capacity);
VL_RTC_API void vl_rtc_destroy(RtcPeer* peer);
VL_RTC_API int vl_rtc_receiver_codecs(void);
VL_RTC_API int vl_rtc_sender_codecs(void);
VL_RTC_API int vl_rtc_set_video_codec(RtcPeer* peer, int codec);
VL_RTC_API int vl_rtc_set_video_limits(RtcPeer* peer, int fps, uint32_t bits_per_second);
VL_RTC_API int vl_rtc_create_offer(RtcPeer* peer);
VL_RTC_API int vl_rtc_create_answer(RtcPeer* peer);
VL_RTC_API int vl_rtc_set_remote_sdp(RtcPeer* peer, const char* type, const char* sdp);
VL_RTC_API int vl_rtc_add_ice(RtcPeer* peer, const char* mid, int mline_index, const char* candidate);
VL_RTC_API int vl_rtc_poll_event(RtcPeer* peer, RtcEvent* event);
VL_RTC_API int vl_rtc_enable_audio(RtcPeer* peer);
VL_RTC_API int vl_rtc_push_audio(RtcPeer* peer, const void* data, uint32_t size);
/* 0: the oldest packet copied and removed, *size its length; 1: none, *size
 * 0; 2: capacity below the packet (or 0 with a null buffer, to ask for the
 * length), *size the length, the packet stays; -2: null peer or size, or a
 * null buffer with a capacity above 0 (as vl_rtc_read_bgra). */
VL_RTC_API int vl_rtc_read_audio(RtcPeer* peer, void* buffer, uint32_t capacity, int* size);
VL_RTC_API int vl_rtc_push_texture(RtcPeer* peer, const RtcVideoFrame* frame, int64_t timestamp_us,
                        int output_width, int output_height);
VL_RTC_API int vl_rtc_push_bgra(RtcPeer* peer, const void* bgra, size_t byte_count, int width, int height,
                     int stride, int64_t timestamp_us);
VL_RTC_API int vl_rtc_push_bgra_fit(RtcPeer* peer, const void* bgra, size_t byte_count, int width,
                         int height, int stride, int64_t timestamp_us, int output_width,
                         int output_height);
/* 0: the newest frame converted and consumed; 1: no new frame; 2: info
 * filled only (capacity below info->size, or 0 with a null buffer); -1:
 * conversion failed (the frame stays); -2: null peer or info, or a null
 * buffer with a capacity above 0. */
VL_RTC_API int vl_rtc_read_bgra(RtcPeer* peer, void* buffer, size_t capacity, RtcFrameInfo* info);
VL_RTC_API int vl_rtc_read_video(RtcPeer* peer, RtcVideoFrame* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VL_BRIDGE_VL_WEBRTC_H */
