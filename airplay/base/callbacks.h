#pragma once
/* The records and the callback table through which the AirPlay library
 * reaches the program, apart from the front object (raop.h) so that the
 * stream receivers below the session can take them too.
 *
 * Everything the library learns or asks goes through `raop_callbacks`: one
 * opaque `context`, passed as the first argument of every slot, and 38 slots
 * in a fixed order. A caller tests each slot and skips an empty one; only
 * `on_audio_packet` and `on_video_unit` are mandatory. Slots are called from
 * the server thread, the session's audio thread and its mirror thread, never
 * with a library lock held, so they must be safe against concurrent calls and
 * must not throw. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_ntp_s raop_ntp_t;  /* a session's timing client */

typedef struct {
    const unsigned char *data;  /* the decrypted payload, valid during the call */
    uint8_t ct;                 /* compression type of the SETUP */
    uint32_t data_len;
    uint64_t ntp_time_local;    /* 0 in this library */
    uint64_t ntp_time_remote;   /* the sender's time on the receiver's clock, ns */
    uint32_t rtp_time;
    uint16_t seqnum;
} raop_audio_packet;

typedef struct {
    uint8_t is_h265;            /* 0 H.264, 1 H.265 */
    int nal_count;
    const unsigned char *data;  /* Annex-B bytes, valid during the call */
    int data_len;
    uint64_t ntp_time_local;
    uint64_t ntp_time_remote;
} raop_video_unit;

typedef struct {
    double start;
    double duration;
} raop_time_range;

typedef struct {
    double duration;
    double position;
    int state; /* 0 loading, 1 playing, 2 paused, 3 stopped, 4 ended, 5 error */
    double loaded_until;
    double seekable_start;
    double seekable_duration;
    float rate;
    uint8_t ready_to_play;
    uint8_t playback_buffer_empty;
    uint8_t playback_buffer_full;
    uint8_t playback_likely_to_keep_up;
    int num_loaded_time_ranges;
    int num_seekable_time_ranges;
    raop_time_range *loaded_time_ranges;
    raop_time_range *seekable_time_ranges;
} raop_playback_info;

typedef struct {
    void *context;
    /* 1 */ void (*on_audio_packet)(void *context, raop_ntp_t *ntp, raop_audio_packet *packet);
    /* 2 */ void (*on_video_unit)(void *context, raop_ntp_t *ntp, raop_video_unit *unit);
    /* 3 */ void (*on_video_paused)(void *context);
    /* 4 */ void (*on_video_resumed)(void *context);
    /* 5 */ int (*on_feedback)(void *context);
    /* 6 */ void (*on_mirror_closed)(void *context, int closed);
    /* 7 */ void (*on_stream_torn_down)(void *context, int reason);
    /* 8 */ int (*on_video_format)(void *context, int codec, uint16_t width_source,
                                   uint16_t height_source, uint16_t width, uint16_t height,
                                   uint16_t width_max, uint16_t height_max);
    /* 9 */ void (*on_owner_change)(void *context, int before);
    /* 10 */ void (*on_connection_opened)(void *context);
    /* 11 */ void (*on_owner_closed)(void *context);
    /* 12 */ void (*on_audio_flushed)(void *context);
    /* 13 */ void (*on_spare_notice)(void *context);
    /* 14 */ double (*query_volume)(void *context);
    /* 15 */ void (*on_volume)(void *context, float volume_db);
    /* 16 */ void (*on_metadata)(void *context, const void *buffer, int length);
    /* 17 */ void (*on_cover_art)(void *context, const void *buffer, int length);
    /* 18 */ void (*on_audio_ended)(void *context);
    /* 19 */ void (*on_remote_ids)(void *context, const char *dacp_id, const char *active_remote);
    /* 20 */ void (*on_progress)(void *context, uint32_t *start, uint32_t *current,
                                 uint32_t *end);
    /* 21 */ void (*on_audio_format)(void *context, uint8_t *ct, uint16_t *spf,
                                     bool *using_screen, bool *is_media, uint64_t *audio_format);
    /* 22 */ void (*on_mirror_state)(void *context, bool running);
    /* 23 */ void (*admit_client)(void *context, const char *device_id, const char *model,
                                  const char *name, bool *admit);
    /* 24 */ void (*show_pin)(void *context, const char *pin);
    /* 25 */ void (*on_client_known)(void *context, const char *device_id,
                                     const char *client_pk_base64, const char *name);
    /* 26 */ bool (*verify_client)(void *context, const char *client_pk_base64);
    /* 27 */ const char *(*query_password)(void *context, int *length);
    /* 28 */ void (*on_remote_headers)(void *context, const char *active_remote,
                                       const char *dacp_id);
    /* 29 */ void (*on_url_play)(void *context, const char *url, double start, bool fraction);
    /* 30 */ char *(*photo_request)(void *context, const char *action, const char *asset_key,
                                    const char *session_id, const char *data, int length);
    /* 31 */ void (*show_photo)(void *context, const char *path);
    /* 32 */ void (*reserved1)(void *context);
    /* 33 */ void (*on_url_seek)(void *context, float position);
    /* 34 */ void (*on_url_rate)(void *context, float rate);
    /* 35 */ void (*on_url_stop)(void *context);
    /* 36 */ void (*query_playback)(void *context, raop_playback_info *info);
    /* 37 */ void (*reserved2)(void *context);
    /* 38 */ void (*reserved3)(void *context);
} raop_callbacks;

typedef void (*raop_log_callback)(void *context, int level, const char *message);

#ifdef __cplusplus
}
#endif
