// /pair-setup-pin bodies from a sender after a real step 1, on a fresh
// connection each time: the input is cut into bodies at each "\0\xff\0\xff",
// and every body is handed to the dispatcher as a binary plist request, so
// steps 2 and 3 meet live SRP state as well as none.
#include "airplay/net/http_request.h"
#include "airplay/net/http_response.h"
#include "airplay/session/raop_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void ignore_audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void ignore_video(void *, raop_ntp_t *, raop_video_unit *) {}

raop_t *library() {
    static raop_t *raop = [] {
        raop_callbacks callbacks{};
        callbacks.on_audio_packet = ignore_audio;
        callbacks.on_video_unit = ignore_video;
        raop_t *r = raop_init(&callbacks);
        raop_set_plist(r, "pin", 11234);  // fixed: every step 1 finds a PIN
        raop_load_identity(r, "02:11:22:33:44:55", "");  // a fresh key, never stored
        return r;
    }();
    return raop;
}

// bplist {"method": "pin", "user": "AA:BB:CC:DD:EE:FF"}
const unsigned char kStep1Bytes[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x02, 0x03, 0x04, 0x56, 0x6d,
    0x65, 0x74, 0x68, 0x6f, 0x64, 0x54, 0x75, 0x73, 0x65, 0x72, 0x53, 0x70, 0x69, 0x6e, 0x5f,
    0x10, 0x11, 0x41, 0x41, 0x3a, 0x42, 0x42, 0x3a, 0x43, 0x43, 0x3a, 0x44, 0x44, 0x3a, 0x45,
    0x45, 0x3a, 0x46, 0x46, 0x08, 0x0d, 0x14, 0x19, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31};
const std::string kStep1(reinterpret_cast<const char *>(kStep1Bytes), sizeof kStep1Bytes);

void post(void *conn, const std::string &body) {
    const std::string request = "POST /pair-setup-pin RTSP/1.0\r\nCSeq: 1\r\nContent-Type: "
                                "application/x-apple-binary-plist\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    rtsp_msg *msg = rtsp_msg_new();
    size_t used = 0;
    if (rtsp_msg_feed(msg, request.data(), request.size(), &used) == 0 && rtsp_msg_complete(msg)) {
        rtsp_reply *reply = nullptr;
        conn_request(conn, msg, &reply);
        rtsp_reply_free(reply);
    }
    rtsp_msg_free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t local[4] = {127, 0, 0, 1}, remote[4] = {127, 0, 0, 2};
    void *conn = conn_init(library(), local, 4, remote, 4, 0);
    if (conn == nullptr) {
        return 0;
    }
    post(conn, kStep1);
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string cut("\0\xff\0\xff", 4);
    size_t at = 0;
    for (int chunks = 0; chunks < 4 && at <= input.size(); ++chunks) {
        const size_t end = input.find(cut, at);
        post(conn, input.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + cut.size();
    }
    conn_destroy(conn);
    return 0;
}
