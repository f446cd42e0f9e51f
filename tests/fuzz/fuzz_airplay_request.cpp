// Bytes from the AirPlay port through the request parser and the dispatcher:
// split into reads at sizes the first byte picks, pipelined requests cut at
// each message end, every accessor read, each complete request answered by
// conn_request (hls on, so video requests are dispatched too), and the rest
// after an upgrade fed to the event channel.
#include "airplay/net/http_request.h"
#include "airplay/net/http_response.h"
#include "airplay/session/raop_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void ignore_audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void ignore_video(void *, raop_ntp_t *, raop_video_unit *) {}

raop_t *library() {
    static raop_t *raop = [] {
        raop_callbacks callbacks{};
        callbacks.on_audio_packet = ignore_audio;
        callbacks.on_video_unit = ignore_video;
        raop_t *r = raop_init(&callbacks);
        raop_set_plist(r, "hls", 1);
        raop_load_identity(r, "02:11:22:33:44:55", "");  // a fresh key, never stored
        return r;
    }();
    return raop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const uint8_t local[4] = {127, 0, 0, 1};
    static const uint8_t remote[4] = {127, 0, 0, 2};
    void *conn = conn_init(library(), local, 4, remote, 4, 0);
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
        (void)protocol;
        rtsp_reply *reply = nullptr;
        conn_request(conn, msg, &reply);
        if (reply != nullptr) {
            size_t reply_length = 0;
            (void)rtsp_reply_data(reply, &reply_length);
            rtsp_reply_free(reply);
        }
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
    conn_destroy(conn);
    return 0;
}
