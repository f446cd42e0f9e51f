// Bytes from the AirPlay port through the request parser: split into reads
// at sizes the first byte picks, pipelined requests cut at each message end,
// every accessor read, and the rest after an upgrade fed to the event channel.
#include "airplay/http_request.h"
#include "airplay/http_response.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t step = 1 + data[0] % 64;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;

    rtsp_msg *msg = rtsp_msg_new();
    size_t at = 0;
    while (msg != nullptr && at < length) {
        const size_t piece = length - at < step ? length - at : step;
        size_t used = 0;
        if (rtsp_msg_feed(msg, bytes + at, piece, &used) != 0) {
            (void)rtsp_msg_error_name(msg);
            (void)rtsp_msg_error_reason(msg);
            (void)rtsp_msg_head_too_large(msg);
            break;
        }
        at += used;
        if (!rtsp_msg_complete(msg)) {
            if (used == 0) {
                break;
            }
            continue;
        }
        int count = 0, name = 0, value = 0;
        rtsp_msg_header_stats(msg, &count, &name, &value);
        free(rtsp_msg_headers_text(msg));
        size_t body_length = 0;
        const char *body = rtsp_msg_body(msg, &body_length);
        if (body != nullptr && body[body_length] != '\0') {
            abort();
        }
        const char *method = rtsp_msg_method(msg);
        const char *url = rtsp_msg_url(msg);
        const char *protocol = rtsp_msg_protocol(msg);
        (void)rtsp_msg_header(msg, "CSeq");
        rtsp_reply *reply = rtsp_reply_new();
        rtsp_reply_status(reply, protocol != nullptr ? protocol : "HTTP/1.1", 200, "OK");
        rtsp_reply_finish(reply, body, body_length);
        rtsp_reply_free(reply);
        if (method != nullptr && url != nullptr && std::strcmp(method, "POST") == 0 &&
            std::strcmp(url, "/reverse") == 0) {
            if (rtsp_msg_take_over(msg) == 0 && rtsp_msg_event_add(msg, bytes + at, length - at) == 0) {
                while (char *event = rtsp_msg_event_next(msg)) {
                    free(event);
                }
            }
            break;
        }
        rtsp_msg_free(msg);
        msg = rtsp_msg_new();
    }
    rtsp_msg_free(msg);
    return 0;
}
