#pragma once
/* The HTTP/1.1 side of the AirPlay port: URL video (/play, /scrub, /rate,
 * /stop, /action, /playback-info), photos (/photo), /server-info, the
 * reverse-HTTP channel (/reverse) and the "video" state events pushed on it.
 *
 * Threads: everything here runs on the server thread (the dispatcher, the
 * loop's tick and its idle check), which alone reads and writes the owner,
 * the saved video session id, the media item id, the photo flag and the
 * connection records. The program's slots are called from that thread with
 * no library lock held.
 *
 * Errors: refusals are HTTP/1.1 replies (400, 409, 412, 501); nothing here
 * throws, and an allocation failure leaves the dispatcher's plain reply or
 * skips the event. Bodies written to *body are malloc'd; the dispatcher
 * frees them after sending. */
#include "airplay/session/raop_internal.h"

#ifdef __cplusplus

#include <stddef.h>

/* The handler of every HTTP/1.1 request (host-only ones included). */
void http_handler_video(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                        int *length);
/* GET /server-info: an XML property list with the fixed "features" 667 and
 * the advertisement's hardware address (the empty text without one). */
void http_handler_server_info(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                              int *length);
/* The /playback-info XML property list of `info` into *body (malloc'd);
 * returns its length, or 0 with *body null on failure. */
int http_playback_info(const raop_playback_info *info, char **body);
/* Once per server loop pass: at most once a second, sends the mapped state of
 * query_playback as a "video" event to every reverse channel of the saved
 * video session whose last sent state differs. */
void http_video_event_tick(raop_t *raop);
/* Nonzero for a reverse channel of the saved video session: it stays open
 * past the idle limit, since its sender writes only to answer events. */
int http_video_keep_when_idle(raop_t *raop, raop_conn *conn);

/* The number rule of /scrub, /rate and the text Start-Position: a strict
 * decimal (digits, an optional point and digits, at least one digit), finite,
 * 0 to 1000000000. 0 with the value in *out, else -1. */
int video_number(const char *text, double *out);
/* 1 when the media URL passes the /play rules (http or https, an authority
 * without "@", a bracketed IPv6 literal or a non-empty host, an optional
 * port 1..65535, no control, space, DEL or backslash, at most 8192
 * characters); 0 otherwise. */
int video_url_acceptable(const char *url);
/* The state text and the optional reason of an event for a playback state
 * (0..5; anything else counts as 3). The reason is null when there is none. */
const char *video_state_name(int state);
const char *video_state_reason(int state);

#endif
