// The video handlers' bodies: the first byte picks the request (POST /play,
// POST /action, PUT /photo with the body's first line as asset key, or the
// text through the number and URL rules), the rest is the body. The session
// "s" is saved by a valid play once, so /action reaches its plist checks.
// The library's server is created but never started: no socket is opened.
#include "airplay/session/raop_video.h"

#include "airplay/net/http_request.h"
#include "airplay/net/http_response.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void ignore_audio(void *, raop_ntp_t *, raop_audio_packet *) {}
void ignore_video(void *, raop_ntp_t *, raop_video_unit *) {}
char *photo(void *, const char *, const char *key, const char *, const char *, int) {
    return key[0] == 'x' ? nullptr : strdup("/photo");
}

void run(raop_conn *conn, const std::string &head, const char *body, size_t length) {
    rtsp_msg *msg = rtsp_msg_new();
    if (msg == nullptr) {
        return;
    }
    const std::string bytes =
        head + "X-Apple-Session-ID: s\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
        std::string(body, length);
    size_t used = 0;
    if (rtsp_msg_feed(msg, bytes.data(), bytes.size(), &used) == 0 && rtsp_msg_complete(msg)) {
        rtsp_reply *reply = rtsp_reply_new();
        if (reply != nullptr && rtsp_reply_status(reply, "HTTP/1.1", 200, "OK") == 0) {
            char *out = nullptr;
            int out_length = 0;
            http_handler_video(conn, msg, reply, &out, &out_length);
            if ((out == nullptr) != (out_length == 0)) {
                abort();
            }
            rtsp_reply_finish(reply, out, out_length > 0 ? static_cast<size_t>(out_length) : 0);
            std::free(out);
        }
        rtsp_reply_free(reply);
    }
    rtsp_msg_free(msg);
}

raop_conn *connection() {
    static raop_conn *conn = [] {
        raop_callbacks callbacks{};
        callbacks.on_audio_packet = ignore_audio;
        callbacks.on_video_unit = ignore_video;
        callbacks.photo_request = photo;
        raop_t *raop = raop_init(&callbacks);
        raop_set_plist(raop, "hls", 1);
        raop_load_identity(raop, "02:11:22:33:44:55", "");  // a fresh key, never stored
        static const uint8_t local[4] = {127, 0, 0, 1};
        auto *c = static_cast<raop_conn *>(conn_init(raop, local, 4, local, 4, 0));
        const std::string play = "Content-Location: http://h/v.mp4\r\n";
        run(c, "POST /play HTTP/1.1\r\n", play.data(), play.size());
        return c;
    }();
    return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    raop_conn *conn = connection();
    const char *body = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    switch (data[0] % 4) {
    case 0:
        run(conn, "POST /play HTTP/1.1\r\n", body, length);
        break;
    case 1:
        run(conn, "POST /action HTTP/1.1\r\n", body, length);
        break;
    case 2: {
        // The first line is the key (when it makes a valid header value).
        const std::string text(body, length);
        const size_t end = text.find('\n');
        const std::string key = text.substr(0, end == std::string::npos ? 0 : end);
        const std::string rest = end == std::string::npos ? text : text.substr(end + 1);
        const char *action = (data[0] / 4) % 3 == 0 ? "display"
                             : (data[0] / 4) % 3 == 1 ? "cacheOnly"
                                                      : "displayCached";
        std::string head = "PUT /photo HTTP/1.1\r\nX-Apple-AssetAction: " + std::string(action) + "\r\n";
        if (!key.empty() && key.find_first_of("\r\0", 0, 2) == std::string::npos) {
            head += "X-Apple-AssetKey: " + key + "\r\n";
        }
        run(conn, head, rest.data(), rest.size());
        break;
    }
    default: {
        const std::string text(body, length);
        double value = 0;
        (void)video_number(text.c_str(), &value);
        (void)video_url_acceptable(text.c_str());
        (void)video_state_name(static_cast<int>(length) - 3);
        break;
    }
    }
    // Playback as the event tick and /playback-info see it.
    raop_playback_info info{};
    info.position = static_cast<double>(length);
    info.loaded_until = static_cast<double>(size) * 1.5;
    char *xml = nullptr;
    if (http_playback_info(&info, &xml) > 0 && xml == nullptr) {
        abort();
    }
    std::free(xml);
    return 0;
}
