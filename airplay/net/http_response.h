#pragma once
/* A reply (or a reverse-HTTP request) being built: status or request line,
 * headers, then rtsp_reply_finish with the optional body. The buffer starts
 * at 1024 bytes and doubles as needed. Functions that can fail for lack of
 * memory return -1 and leave the reply as it was; 0 otherwise. Owned by the
 * caller; one thread at a time; nothing throws. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtsp_reply_s rtsp_reply;

rtsp_reply *rtsp_reply_new(void);
void rtsp_reply_free(rtsp_reply *reply);
/* Empties the buffer and writes "<protocol> <code> <reason>\r\n"; the code has
 * at most three digits (-1 otherwise). Replaces any headers written before. */
int rtsp_reply_status(rtsp_reply *reply, const char *protocol, int code, const char *reason);
/* The same for a request line "<method> <url> <protocol>\r\n". */
int rtsp_reply_request_line(rtsp_reply *reply, const char *method, const char *url,
                            const char *protocol);
int rtsp_reply_header(rtsp_reply *reply, const char *name, const char *value);
/* With a body of positive length: "Content-Length: <n>\r\n\r\n" and the body.
 * Otherwise "Content-Length: 0\r\n" when no Content-Length was written and
 * either a Content-Type was or the status line is HTTP's (not 1xx, 204 or
 * 304), then "\r\n". Marks the reply finished. */
int rtsp_reply_finish(rtsp_reply *reply, const char *body, size_t length);
int rtsp_reply_finished(const rtsp_reply *reply);
void rtsp_reply_close_after(rtsp_reply *reply, int close);
int rtsp_reply_closes(const rtsp_reply *reply);
const char *rtsp_reply_data(const rtsp_reply *reply, size_t *length);
int rtsp_reply_append(rtsp_reply *reply, const char *data, size_t length);

#ifdef __cplusplus
}
#endif
