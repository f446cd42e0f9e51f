#pragma once
/* One received request (RTSP/1.0 or HTTP/1.x) on an llhttp parser, and the
 * input buffer of a connection turned into a reverse-HTTP event channel.
 *
 * A message is fed in pieces as they arrive. Parsing stops at the end of the
 * first complete message: the bytes after it belong to the next request,
 * which the caller feeds to a new rtsp_msg. The head is bounded while it is
 * parsed: more than RTSP_MSG_MAX_FIELDS fields, a name over
 * RTSP_MSG_MAX_NAME bytes or a value over RTSP_MSG_MAX_VALUE bytes stop
 * parsing with rtsp_msg_head_too_large() set (the caller answers 431); a URL
 * over RTSP_MSG_MAX_URL bytes or a body over RTSP_MSG_MAX_BODY bytes is a
 * parse error. An unknown method token is a parse error.
 *
 * Ownership: the caller owns the message; texts returned by the accessors
 * stay valid until the message is freed. Heap results (headers_text,
 * event_next) are released with free(). A message is used by one thread at a
 * time. Nothing here throws. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    RTSP_MSG_MAX_FIELDS = 20,
    RTSP_MSG_MAX_NAME = 64,
    RTSP_MSG_MAX_VALUE = 1024,
    RTSP_MSG_MAX_URL = 8192,
    RTSP_MSG_MAX_BODY = 8388608,
    RTSP_MSG_EVENT_BUFFER = 4096
};

typedef struct rtsp_msg_s rtsp_msg;

rtsp_msg *rtsp_msg_new(void);
void rtsp_msg_free(rtsp_msg *msg);

/* Feeds bytes. Returns 0 (llhttp's HPE_OK) when they were accepted: then
 * *used (if given) is the count that belongs to this message, which is less
 * than `length` only when the message completed inside them. Otherwise
 * llhttp's error number (> 0); the message then takes no more bytes. A
 * complete message takes no more bytes either (*used 0). */
int rtsp_msg_feed(rtsp_msg *msg, const char *data, size_t length, size_t *used);
/* 1 when the head broke one of its bounds (fields, name or value length). */
int rtsp_msg_head_too_large(const rtsp_msg *msg);
/* 1 once the whole head (request line and headers) was received. */
int rtsp_msg_head_complete(const rtsp_msg *msg);
/* 1 when parsing stopped because the body's length cannot be known: a
 * Transfer-Encoding whose last coding is not chunked, Transfer-Encoding with
 * Content-Length, or a Content-Length that is repeated or not a plain
 * decimal number (the caller answers 400 and closes). */
int rtsp_msg_framing_invalid(const rtsp_msg *msg);

/* Accessors; each gives null / 0 once the message was taken over. */
const char *rtsp_msg_method(const rtsp_msg *msg);
const char *rtsp_msg_url(const rtsp_msg *msg);
/* "RTSP/1.0", "HTTP/1.1": the request line's token and llhttp's version. */
const char *rtsp_msg_protocol(const rtsp_msg *msg);
/* The value of the first header whose name equals `name` exactly. */
const char *rtsp_msg_header(const rtsp_msg *msg, const char *name);
/* The body (always followed by a NUL) and its length; null when empty. */
const char *rtsp_msg_body(const rtsp_msg *msg, size_t *length);
int rtsp_msg_complete(const rtsp_msg *msg);
void rtsp_msg_header_stats(const rtsp_msg *msg, int *count, int *longest_name,
                           int *longest_value);
/* One "name: value\n" line per header, or null. */
char *rtsp_msg_headers_text(const rtsp_msg *msg);
int rtsp_msg_error(const rtsp_msg *msg);
const char *rtsp_msg_error_name(const rtsp_msg *msg);
const char *rtsp_msg_error_reason(const rtsp_msg *msg);

/* Event channel: take_over drops the request's contents and makes an empty
 * input buffer of RTSP_MSG_EVENT_BUFFER bytes (-1 when it cannot be
 * allocated). event_add appends bytes; -1 when the unconsumed bytes would
 * exceed RTSP_MSG_EVENT_BUFFER - 1. event_next takes out the next complete
 * message (leading bytes that are not printable ASCII skipped; a header block
 * ending in an empty line and as many body bytes as its Content-Length,
 * matched in any case) as a heap text, or null. */
int rtsp_msg_take_over(rtsp_msg *msg);
int rtsp_msg_taken_over(const rtsp_msg *msg);
void rtsp_msg_event_reset(rtsp_msg *msg);
int rtsp_msg_event_add(rtsp_msg *msg, const char *data, size_t length);
char *rtsp_msg_event_next(rtsp_msg *msg);

#ifdef __cplusplus
}
#endif
