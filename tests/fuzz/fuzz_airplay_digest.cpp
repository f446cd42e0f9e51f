// Authorization header values from a sender through the Digest check and the
// bounded nonce read; every other input also goes through the access control
// of a SETUP (password mode) with that header, as the server would run it.
#include "airplay/crypto/digest.h"

#include "airplay/net/http_request.h"
#include "airplay/net/http_response.h"
#include "airplay/session/raop_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void ignore_audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void ignore_video(void *, raop_ntp_t *, raop_video_unit *) {}
const char *password(void *, int *length) {
    *length = 6;
    return "sesame";
}

raop_t *library() {
    static raop_t *raop = [] {
        raop_callbacks callbacks{};
        callbacks.on_audio_packet = ignore_audio;
        callbacks.on_video_unit = ignore_video;
        callbacks.query_password = password;
        raop_t *r = raop_init(&callbacks);
        raop_load_identity(r, "02:11:22:33:44:55", "");  // a fresh key, never stored
        return r;
    }();
    return raop;
}

// bplist {"deviceID": "AA", "ekey": <1 byte>, "eiv": <1 byte>}
const unsigned char kSetupBody[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x58, 0x64, 0x65, 0x76, 0x69, 0x63, 0x65, 0x49, 0x44, 0x53, 0x65, 0x69, 0x76, 0x54, 0x65,
    0x6b, 0x65, 0x79, 0x52, 0x41, 0x41, 0x41, 0x69, 0x41, 0x65, 0x08, 0x0f, 0x18, 0x1c, 0x21,
    0x24, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x28};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string header(reinterpret_cast<const char *>(data), size);
    // The header as a C text ends at its first NUL, as it would in a request.
    (void)pair_digest_check("SETUP", header.c_str(), "sesame");
    char nonce[DIGEST_NONCE_HEX + 1];
    (void)digest_header_nonce(header.c_str(), nonce);
    if (size == 0 || (data[0] & 1) == 0 || header.find_first_of("\r\n", 0) != std::string::npos ||
        std::strlen(header.c_str()) != size) {
        return 0;
    }
    const uint8_t local[4] = {127, 0, 0, 1}, remote[4] = {127, 0, 0, 2};
    // Every input gets the check itself, not the wait that earlier failed
    // inputs would have earned this address.
    for (raop_auth_client &client : library()->auth_clients) {
        client = raop_auth_client{};
    }
    void *conn = conn_init(library(), local, 4, remote, 4, 0);
    if (conn == nullptr) {
        return 0;
    }
    const std::string request = "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nAuthorization: " +
                                header + "\r\nContent-Length: " + std::to_string(sizeof kSetupBody) +
                                "\r\n\r\n" + std::string(reinterpret_cast<const char *>(kSetupBody),
                                                         sizeof kSetupBody);
    rtsp_msg *msg = rtsp_msg_new();
    size_t used = 0;
    if (rtsp_msg_feed(msg, request.data(), request.size(), &used) == 0 && rtsp_msg_complete(msg)) {
        rtsp_reply *reply = rtsp_reply_new();
        rtsp_reply_status(reply, "RTSP/1.0", 200, "OK");
        (void)raop_setup_access(static_cast<raop_conn *>(conn), msg, reply);
        rtsp_reply_free(reply);
    }
    rtsp_msg_free(msg);
    conn_destroy(conn);
    return 0;
}
