// Property-list bodies through the handlers that read them. The first byte
// picks a row of the table (handler, method, URL, Content-Type, with or
// without CSeq); the rest is the body, sent in a request parsed by the real
// request parser and handed to the handler directly, so that the owner rule
// does not keep any handler out. The connection never completes pair-verify,
// so a keyed SETUP is refused before any socket is opened. New handlers that
// read bodies join by adding a row at the end: a seed's first byte is the
// index of its row, so rows are never reordered.
#include "airplay/net/http_request.h"
#include "airplay/net/http_response.h"
#include "airplay/session/raop_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using handler = void (*)(raop_conn *, rtsp_msg *, rtsp_reply *, char **, int *);

struct Row {
    handler run;
    const char *method, *url, *protocol, *content_type;
    bool cseq;
};

const Row kRows[] = {
    {raop_handler_setup, "SETUP", "rtsp://127.0.0.1/1", "RTSP/1.0", "application/x-apple-binary-plist", true},
    {raop_handler_teardown, "TEARDOWN", "rtsp://127.0.0.1/1", "RTSP/1.0", "application/x-apple-binary-plist",
     true},
    {raop_handler_info, "GET", "/info", "RTSP/1.0", "application/x-apple-binary-plist", true},
    {raop_handler_info, "GET", "/info?txtAirPlay&txtRAOP", "RTSP/1.0", nullptr, false},
    {raop_handler_audio_mode, "POST", "/audioMode", "RTSP/1.0", "application/x-apple-binary-plist", true},
    {raop_handler_set_parameter, "SET_PARAMETER", "rtsp://127.0.0.1/1", "RTSP/1.0", "text/parameters", true},
    {raop_handler_pair_setup_pin, "POST", "/pair-setup-pin", "RTSP/1.0", "application/x-apple-binary-plist",
     true},
};

void ignore_audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void ignore_video(void *, raop_ntp_t *, raop_video_unit *) {}

raop_t *library() {
    static raop_t *raop = [] {
        raop_callbacks callbacks{};
        callbacks.on_audio_packet = ignore_audio;
        callbacks.on_video_unit = ignore_video;
        raop_t *r = raop_init(&callbacks);
        raop_load_identity(r, "02:11:22:33:44:55", "");  // a fresh key, never stored
        raop_set_plist(r, "pin", 11234);  // a fixed PIN, so that step 1 gets past "no PIN shown"
        return r;
    }();
    return raop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const Row &row = kRows[data[0] % (sizeof kRows / sizeof kRows[0])];
    std::string request = std::string(row.method) + " " + row.url + " " + row.protocol + "\r\n";
    if (row.cseq) request += "CSeq: 1\r\n";
    if (row.content_type != nullptr) request += std::string("Content-Type: ") + row.content_type + "\r\n";
    request += "Content-Length: " + std::to_string(size - 1) + "\r\n\r\n";
    request.append(reinterpret_cast<const char *>(data + 1), size - 1);

    rtsp_msg *msg = rtsp_msg_new();
    size_t used = 0;
    if (msg == nullptr || rtsp_msg_feed(msg, request.data(), request.size(), &used) != 0 ||
        !rtsp_msg_complete(msg)) {
        rtsp_msg_free(msg);
        return 0;
    }
    static const uint8_t local[4] = {127, 0, 0, 1};
    static const uint8_t remote[4] = {127, 0, 0, 2};
    auto *conn = static_cast<raop_conn *>(conn_init(library(), local, 4, remote, 4, 0));
    rtsp_reply *reply = rtsp_reply_new();
    if (conn != nullptr && reply != nullptr) {
        rtsp_reply_status(reply, row.protocol, 200, "OK");
        char *body = nullptr;
        int length = 0;
        row.run(conn, msg, reply, &body, &length);
        if ((body == nullptr) != (length == 0) || length < 0) {
            abort();
        }
        rtsp_reply_finish(reply, body, static_cast<size_t>(length));
        std::free(body);
    }
    rtsp_reply_free(reply);
    conn_destroy(conn);
    rtsp_msg_free(msg);
    return 0;
}
