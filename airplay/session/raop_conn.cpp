// The connection record, the request dispatcher and the playback owner.
// Everything here runs on the server thread.
#include "airplay/session/raop_internal.h"

#include "airplay/base/plist_util.h"
#include "airplay/base/utils.h"
#include "airplay/crypto/crypto.h"
#include "airplay/session/raop_video.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using handler = void (*)(raop_conn *, rtsp_msg *, rtsp_reply *, char **, int *);

// A text shorter than the prefix gives false, because strncmp stops at its terminating NUL.
// Neither pointer may be null.
bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The copy belongs to the caller, who releases it with free. This is how handlers hand a body to
// conn_request, which frees it after the reply is built.
char *copy_bytes(const void *data, size_t length) {
    // malloc(0) may return null, so at least one byte is requested. A null result then means that
    // memory ran out.
    char *out = static_cast<char *>(std::malloc(length > 0 ? length : 1));
    if (out != nullptr && length > 0) {
        std::memcpy(out, data, length);
    }
    return out;
}

// Answers with the 32-byte public key of the server's identity. A failure leaves the body null and
// the status as conn_request set it, so the sender gets an empty reply. The session is marked as
// paired last, once the key is ready to go out.
void pair_setup(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body, int *length) {
    size_t size = 0;
    rtsp_msg_body(request, &size);
    uint8_t key[32];
    if (size != 32 || pair_public_key(conn->raop->identity, key) != 0) {
        airlog_write(conn->raop->log, AIRLOG_ERR, "Invalid pair-setup data");
        return;
    }
    *body = copy_bytes(key, 32);
    if (*body == nullptr) {
        return;
    }
    *length = 32;
    rtsp_reply_header(reply, "Content-Type", "application/octet-stream");
    pair_session_set_paired(conn->pairing);
}

// Handles both steps of the handshake, told apart by the first byte of the body: 1 brings the
// client's keys and gets the server's key and signature back, 0 brings the client's signature for
// checking. State between the two requests is kept in conn->pairing, so both must arrive on the
// same connection.
void pair_verify(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body, int *length) {
    airlog *log = conn->raop->log;
    // In PIN mode a sender may verify without any setup; the program then
    // decides on the client's key.
    bool check_client = false;
    if (pair_session_can_verify(conn->pairing) != 0) {
        if (!conn->raop->pin_set) {
            return;  // the empty reply of a verify without setup
        }
        pair_session_set_paired(conn->pairing);
        check_client = true;
    }
    size_t size = 0;
    const auto *data = reinterpret_cast<const uint8_t *>(rtsp_msg_body(request, &size));
    // The first four bytes are a header, so a body of 0 to 3 bytes is turned away before data[0]
    // is read.
    if (size <= 3) {
        airlog_write(log, AIRLOG_ERR, "Invalid pair-verify data");
        return;
    }
    if (data[0] == 1) {
        // The 68 bytes are the 4-byte header and two keys of 32 bytes, at offsets 4 and 36.
        if (size != 68) {
            airlog_write(log, AIRLOG_ERR, "Invalid pair-verify data");
            return;
        }
        // Bytes 0 to 31 take the ECDH public key and bytes 32 to 95 the 64-byte ED25519 signature.
        // The keys must be set by pair_verify_keys before either can be produced.
        uint8_t out[96];
        if (pair_verify_keys(conn->pairing, data + 4, data + 36) != 0) {
            airlog_write(log, AIRLOG_ERR, "Error initializing pair-verify handshake");
            return;
        }
        if (pair_verify_public_key(conn->pairing, out) != 0) {
            airlog_write(log, AIRLOG_ERR, "Error getting ECDH public key");
            return;
        }
        if (pair_verify_sign(conn->pairing, out + 32) != 0) {
            airlog_write(log, AIRLOG_ERR, "Error getting ED25519 signature");
            return;
        }
        const raop_callbacks &cb = conn->raop->callbacks;
        // The program is asked only when verify came without setup. The answer is already complete
        // in out, but the body is still null, so a refusal here sends an empty reply.
        if (check_client && cb.verify_client != nullptr) {
            char key[45];
            // Base64 turns 32 bytes into 11 groups of 4 characters, which is 44, and the
            // terminating NUL makes 45. Another result means the encoding failed, and the client
            // is then treated as refused.
            if (base64_encode(data + 36, 32, key, sizeof key) != 44 ||
                !cb.verify_client(cb.context, key)) {
                return;
            }
        }
        *body = copy_bytes(out, 96);
        if (*body != nullptr) {
            *length = 96;
            rtsp_reply_header(reply, "Content-Type", "application/octet-stream");
        }
    } else if (data[0] == 0) {
        airlog_write(log, AIRLOG_DEBUG, "2nd pair-verify step: checking signature");
        // Here the 4-byte header is followed by one 64-byte signature, which again makes 68.
        if (size != 68) {
            airlog_write(log, AIRLOG_ERR, "Invalid pair-verify data");
            return;
        }
        rtsp_reply_header(reply, "Content-Type", "application/octet-stream");
        if (pair_verify_check(conn->pairing, data + 4) != 0) {
            airlog_write(log, AIRLOG_ERR, "Incorrect pair-verify signature");
            // After a wrong signature the reply is still sent, but the connection does not outlive
            // it. On success the reply has no body either.
            rtsp_reply_close_after(reply, 1);
            return;
        }
        airlog_write(log, AIRLOG_DEBUG, "pair-verify: signature is verified");
    }
}

// choose picks this for a request with a Host header but no session ID whose protocol is not
// HTTP/1.1. The 404 replaces the 200 that conn_request has already set.
void hls(raop_conn *conn, rtsp_msg *, rtsp_reply *reply, char **, int *) {
    airlog_write(conn->raop->log, AIRLOG_ERR, "airplay_video playlist  not found");
    rtsp_reply_status(reply, "HTTP/1.1", 404, "Not Found");
}

// Maps a URL to a fixed label for the control log line, so that query values from the client do
// not appear in it. It has no part in dispatching: "/scrub?position=3" gives "scrub", while
// "/pair-setup-pin" matches no row and gives "other".
const char *endpoint_name(const char *url) {
    static const struct {
        const char *url, *name;
    } exact[] = {{"/pair-setup", "pair-setup"}, {"/pair-verify", "pair-verify"},
                 {"/play", "play"},             {"/photo", "photo"},
                 {"/stop", "stop"},             {"/reverse", "reverse"},
                 {"/playback-info", "playback-info"}, {"/server-info", "server-info"}};
    for (const auto &row : exact) {
        if (std::strcmp(url, row.url) == 0) {
            return row.name;
        }
    }
    if (starts_with(url, "/scrub")) return "scrub";
    // The question mark is part of the prefix, so "/rate?value=1" is "rate" but a bare "/rate" is
    // "other".
    if (starts_with(url, "/rate?")) return "rate";
    if (starts_with(url, "/setProperty?")) return "setProperty";
    if (starts_with(url, "/getProperty?")) return "getProperty";
    if (std::strcmp(url, "/action") == 0) return "action";
    if (std::strstr(url, "/info") != nullptr) return "info";
    return "other";
}

// Headers and body for the debug log, with secrets replaced by their lengths:
// the Authorization header, the pairing bodies, and binary property lists
// (their "ekey", "eiv", "pk", "epk", "proof" and "authTag" cannot be told
// apart here without decoding, so the whole list is held back).
void dump_request(airlog *log, rtsp_msg *request, const char *url) {
    std::string text;
    char *headers = rtsp_msg_headers_text(request);
    if (headers != nullptr) {
        // strtok writes NULs into the text and drops empty lines. That is fine here because the
        // header text is this function's own allocation, freed below.
        for (char *line = std::strtok(headers, "\n"); line != nullptr; line = std::strtok(nullptr, "\n")) {
            if (starts_with(line, "Authorization: ")) {
                // "Authorization: " is 15 characters long, so a line with 40 more after it is
                // logged as "(40 bytes)".
                text += "Authorization: (" + std::to_string(std::strlen(line) - 15) + " bytes)\n";
            } else {
                text += std::string(line) + "\n";
            }
        }
        std::free(headers);
    }
    size_t size = 0;
    const char *body = rtsp_msg_body(request, &size);
    if (body != nullptr) {
        const char *type = rtsp_msg_header(request, "Content-Type");
        // The size test comes first so that memcmp does not read past the end of a body shorter
        // than 6 bytes.
        if (starts_with(url, "/pair-") || (size >= 6 && std::memcmp(body, "bplist", 6) == 0)) {
            text += "(" + std::to_string(size) + " bytes of body)\n";
        } else if (type != nullptr && starts_with(type, "text/")) {
            text += std::string(body, size) + "\n";
        } else if (char *hex = hex_dump(reinterpret_cast<const uint8_t *>(body), size, 16)) {
            text += hex;
            std::free(hex);
        }
    }
    // The text goes through "%s" because it holds client data, in which a percent sign would
    // otherwise be taken as a format.
    airlog_write(log, AIRLOG_DEBUG, "%s", text.c_str());
}

// Returns the handler for a request, or null when there is none. Null does not mean an error
// status: an unknown POST or GET path over RTSP keeps the 200 set earlier and goes out without a
// body, while an unknown RTSP method is changed to 501 here.
handler choose(raop_conn *conn, const char *method, const char *url, const char *protocol,
               bool host_only, rtsp_reply *reply) {
    (void)conn;
    // Tested before the protocol branches, so a host-only request never reaches an RTSP handler.
    if (host_only) {
        return std::strcmp(protocol, "HTTP/1.1") == 0 ? http_handler_video : hls;
    }
    if (std::strcmp(protocol, "RTSP/1.0") == 0) {
        if (std::strcmp(method, "POST") == 0) {
            if (std::strcmp(url, "/feedback") == 0) return raop_handler_feedback;
            if (std::strcmp(url, "/pair-setup") == 0) return pair_setup;
            if (std::strcmp(url, "/pair-verify") == 0) return pair_verify;
            if (std::strcmp(url, "/audioMode") == 0) return raop_handler_audio_mode;
            if (std::strcmp(url, "/pair-pin-start") == 0) return raop_handler_pair_pin_start;
            if (std::strcmp(url, "/pair-setup-pin") == 0) return raop_handler_pair_setup_pin;
            return nullptr;
        }
        if (std::strcmp(method, "GET") == 0) {
            // A substring match, because the path may carry a query, as in "/info?txtAirPlay".
            return std::strstr(url, "/info") != nullptr ? raop_handler_info : nullptr;
        }
        static const struct {
            const char *method;
            handler run;
        } session[] = {{"OPTIONS", raop_handler_options},
                       {"SETUP", raop_handler_setup},
                       {"GET_PARAMETER", raop_handler_get_parameter},
                       {"SET_PARAMETER", raop_handler_set_parameter},
                       {"RECORD", raop_handler_record},
                       {"FLUSH", raop_handler_flush},
                       {"TEARDOWN", raop_handler_teardown}};
        for (const auto &row : session) {
            if (std::strcmp(method, row.method) == 0) {
                return row.run;
            }
        }
        rtsp_reply_status(reply, protocol, 501, "Not Implemented");
        return nullptr;
    }
    if (std::strcmp(protocol, "HTTP/1.1") == 0) {
        return http_handler_video;
    }
    return nullptr;
}

}  // namespace

// Creates the record for a new connection. Null means it was refused or memory ran out, and
// nothing is left allocated then. The record is released by conn_destroy.
void *conn_init(void *context, const uint8_t *local, int local_length, const uint8_t *remote,
                int remote_length, uint32_t zone_id) {
    auto *raop = static_cast<raop_t *>(context);
    // An IPv6 address takes 16 bytes and an IPv4 address 4. The lengths are checked before they
    // are used as copy sizes, where a negative one would turn into a huge size_t.
    if (raop == nullptr || local_length < 0 || local_length > 16 || remote_length < 0 ||
        remote_length > 16) {
        return nullptr;
    }
    auto *conn = new (std::nothrow) raop_conn;
    if (conn == nullptr) {
        return nullptr;
    }
    conn->raop = raop;
    conn->pairing = pair_session_new(raop->identity);
    if (conn->pairing == nullptr) {
        delete conn;
        return nullptr;
    }
    char text[64];
    airlog_write(raop->log, AIRLOG_INFO, "Local : %s",
                 addr_to_text(local_length, local, zone_id, text, sizeof text));
    airlog_write(raop->log, AIRLOG_INFO, "Remote: %s",
                 addr_to_text(remote_length, remote, zone_id, text, sizeof text));
    std::memcpy(conn->local, local, static_cast<size_t>(local_length));
    conn->local_length = local_length;
    std::memcpy(conn->remote, remote, static_cast<size_t>(remote_length));
    conn->remote_length = remote_length;
    conn->zone_id = zone_id;
    // Announced last, when the record is complete, so the program does not hear of a connection
    // whose setup failed.
    if (raop->callbacks.on_connection_opened != nullptr) {
        raop->callbacks.on_connection_opened(raop->callbacks.context);
    }
    return conn;
}

void conn_destroy(void *record) {
    auto *conn = static_cast<raop_conn *>(record);
    if (conn == nullptr) {
        return;
    }
    raop_t *raop = conn->raop;
    airlog_write(raop->log, AIRLOG_DEBUG, "Destroying connection");
    // Remembered before the pointer is cleared, since the callback further down still needs the
    // answer. Clearing comes before the session is torn down, so raop no longer points at a record
    // that is going away.
    const bool owner = raop->playback_owner == conn;
    if (owner) {
        raop->playback_owner = nullptr;
    }
    raop_conn_destroy_session(conn);
    // A connection that was replaced earlier is no longer the owner when it closes, so its end is
    // not reported as the end of playback.
    if (owner && raop->callbacks.on_owner_closed != nullptr) {
        raop->callbacks.on_owner_closed(raop->callbacks.context);
    }
    pair_session_free(conn->pairing);
    std::free(conn->session_id);
    delete conn;
}

// Takes one request from header checks through classification, ownership and size checks to a
// handler, then finishes the reply. *out is written only when there is a reply to send, and the
// reply then passes to the caller. The early returns without one leave *out untouched.
void conn_request(void *record, rtsp_msg *request, rtsp_reply **out) {
    auto *conn = static_cast<raop_conn *>(record);
    raop_t *raop = conn->raop;
    airlog *log = raop->log;
    airlog_write(log, AIRLOG_DEBUG, "conn_request");
    const char *method = rtsp_msg_method(request);
    const char *url = rtsp_msg_url(request);
    const char *protocol = rtsp_msg_protocol(request);
    if (method == nullptr || url == nullptr || protocol == nullptr) {
        return;
    }
    rtsp_reply *reply = rtsp_reply_new();
    if (reply == nullptr) {
        return;
    }
    int fields = 0, name = 0, value = 0;
    rtsp_msg_header_stats(request, &fields, &name, &value);
    if (fields > RTSP_MSG_MAX_FIELDS || name > RTSP_MSG_MAX_NAME || value > RTSP_MSG_MAX_VALUE) {
        airlog_write(log, AIRLOG_ERR,
                     "rejecting request with overlong headers: %d fields,max field_name length %d, "
                     "max field value length %d",
                     fields, name, value);
        rtsp_reply_status(reply, protocol, 431, "Request Header Fields Too Large");
        rtsp_reply_finish(reply, nullptr, 0);
        *out = reply;
        return;
    }

    const char *cseq_text = rtsp_msg_header(request, "CSeq");
    // Stays at -1 when there is no CSeq header, which later keeps the reply from carrying one.
    long long cseq = -1;
    bool host_only = false;
    if (cseq_text != nullptr) {
        cseq = parse_decimal(cseq_text);
        if (cseq < 0) {
            airlog_write(log, AIRLOG_ERR, "rejecting request with invalid CSeq value %s", cseq_text);
            // A bad CSeq gets no reply at all, unlike overlong headers, which are answered with
            // 431.
            rtsp_reply_free(reply);
            return;
        }
        // The kind is decided once, by the first request that shows it. Later requests do not
        // change it.
        if (conn->kind == SRV_KIND_UNKNOWN) {
            airlog_write(log, AIRLOG_DEBUG, "New connection %p identified as Connection type RAOP",
                         static_cast<void *>(conn));
            conn->kind = SRV_KIND_RAOP;
            srv_set_connection_kind(raop->server, conn, conn->kind);
        }
        // The 200 is provisional: choose, the property list check and the handlers can still
        // replace it.
        rtsp_reply_status(reply, protocol, 200, "OK");
        if (std::strcmp(method, "RECORD") != 0) {
            rtsp_reply_header(reply, "Audio-Jack-Status", "connected; type=digital");
        }
    } else if (std::strcmp(protocol, "RTSP/1.0") == 0 &&
               (std::strstr(url, "txtAirPlay") != nullptr || std::strstr(url, "txtRAOP") != nullptr)) {
        // These requests carry no CSeq but ask over RTSP for the txtAirPlay or txtRAOP data, so
        // they are taken as RAOP before the video branch could refuse them.
        airlog_write(log, AIRLOG_INFO, "response to Bluetooth LE beacon advertisement received)");
        if (conn->kind == SRV_KIND_UNKNOWN) {
            conn->kind = SRV_KIND_RAOP;
            srv_set_connection_kind(raop->server, conn, conn->kind);
        }
        rtsp_reply_status(reply, protocol, 200, "OK");
    } else {
        if (!raop->hls) {
            airlog_write(log, AIRLOG_INFO,
                         "ignoring AirPlay video streaming request (use option -hls to activate HLS "
                         "support)");
            rtsp_reply_free(reply);
            return;
        }
        const char *session = rtsp_msg_header(request, "X-Apple-Session-ID");
        const char *host = rtsp_msg_header(request, "Host");
        // Describes this request and not the connection: Host without X-Apple-Session-ID. It
        // steers choose and leaves the Server and CSeq headers out of the reply.
        host_only = host != nullptr && session == nullptr;
        if (conn->kind == SRV_KIND_UNKNOWN) {
            if (session != nullptr) {
                airlog_write(log, AIRLOG_DEBUG,
                             "New connection %p identified as Connection type AirPlay",
                             static_cast<void *>(conn));
                conn->kind = SRV_KIND_AIRPLAY;
                std::free(conn->session_id);
                // The extra byte copies the terminating NUL, so session_id is a complete string,
                // or null if memory ran out.
                conn->session_id = copy_bytes(session, std::strlen(session) + 1);
                srv_set_connection_kind(raop->server, conn, conn->kind);
            } else if (host != nullptr) {
                airlog_write(log, AIRLOG_DEBUG, "New connection %p identified as Connection type HLS",
                             static_cast<void *>(conn));
                conn->kind = SRV_KIND_HLS;
                srv_set_connection_kind(raop->server, conn, conn->kind);
            } else {
                // The kind stays unknown, so a later request can still settle it. This request
                // goes on to dispatch as usual.
                airlog_write(log, AIRLOG_WARNING, "connection from unknown connection type");
            }
        }
        rtsp_reply_status(reply, protocol, 200, "OK");
    }

    if (!conn->remote_headers_reported) {
        if (const char *active = rtsp_msg_header(request, "Active-Remote")) {
            // Set even when no callback is installed, so the headers are reported at most once per
            // connection. DACP-ID may be missing, and the callback then gets null for it.
            conn->remote_headers_reported = true;
            if (raop->callbacks.on_remote_headers != nullptr) {
                raop->callbacks.on_remote_headers(raop->callbacks.context, active,
                                                  rtsp_msg_header(request, "DACP-ID"));
            }
        }
    }

    airlog_write(log, AIRLOG_DEBUG, "\n%s %s %s", method, url, protocol);
    const int level = airlog_level(log);
    // At level 7 every request is dumped except /playback-info, which needs level 8.
    if (level > (std::strcmp(url, "/playback-info") == 0 ? 7 : 6)) {
        dump_request(log, request, url);
    }
    airlog_write(log, AIRLOG_INFO, "Control request: conn=%p method=%s endpoint=%s",
                 static_cast<void *>(conn), method, endpoint_name(url));

    char *body = nullptr;
    int body_length = 0;
    static const char *const owner_only[] = {"SET_PARAMETER", "RECORD", "FLUSH", "TEARDOWN"};
    bool skip = false;
    for (const char *only : owner_only) {
        // A connection that does not own playback still gets its 200, but the handler does not
        // run. A late TEARDOWN from a replaced sender therefore cannot end the new owner's
        // session.
        skip = skip || (std::strcmp(method, only) == 0 && raop->playback_owner != conn);
    }
    // A property list beyond the reader's limits would overflow the stack
    // or the memory in whichever handler hands it to libplist: refused here,
    // before any handler runs or any pairing is checked.
    size_t request_size = 0;
    const char *request_body = rtsp_msg_body(request, &request_size);
    // Only the too_large result is refused here. Any other scan result goes on to the handler,
    // which must cope with a body that is no valid list.
    if (plist_util::scan_bin(request_body, request_size) == plist_util::scan_result::too_large) {
        airlog_write(log, AIRLOG_ERR, "rejecting request with a property list of %zu bytes beyond "
                                      "the nesting, node or size limit",
                     request_size);
        rtsp_reply_status(reply, protocol, 400, "Bad Request");
        skip = true;
    }
    if (!skip) {
        // A null handler is only logged, and the reply goes out with whatever status it has by
        // now.
        if (handler run = choose(conn, method, url, protocol, host_only, reply)) {
            run(conn, request, reply, &body, &body_length);
        } else {
            airlog_write(log, AIRLOG_INFO, "Unhandled Client Request: %s %s %s", method, url,
                         protocol);
        }
    }
    if (!host_only) {
        rtsp_reply_header(reply, "Server", "AirTunes/220.68");
        if (cseq >= 0) {
            rtsp_reply_header(reply, "CSeq", std::to_string(cseq).c_str());
        }
    }
    // A handler that set no body leaves null and 0, which gives a reply of headers only.
    rtsp_reply_finish(reply, body, body_length > 0 ? static_cast<size_t>(body_length) : 0);
    size_t size = 0;
    const char *data = rtsp_reply_data(reply, &size);
    // Twelve characters cover the protocol and the status code, as in "RTSP/1.0 200".
    airlog_write(log, AIRLOG_INFO, "Control reply: conn=%p method=%s status=%.12s",
                 static_cast<void *>(conn), method, data);
    if (level >= 7) {
        // The first CR ends the status line. Without one the length is 0 and an empty line is
        // logged.
        const char *line_end = static_cast<const char *>(std::memchr(data, '\r', size));
        airlog_write(log, AIRLOG_DEBUG, "%.*s",
                     static_cast<int>(line_end != nullptr ? line_end - data : 0), data);
    }
    std::free(body);
    *out = reply;
}

// Hands playback to conn, or to nobody when conn is null. on_owner_change is called with 1 before
// anything changes and with 0 when the switch is complete, and naming the present owner again does
// nothing.
void raop_set_playback_owner(raop_t *raop, raop_conn *conn) {
    if (raop == nullptr || raop->playback_owner == conn) {
        return;
    }
    auto *previous = static_cast<raop_conn *>(raop->playback_owner);
    if (raop->callbacks.on_owner_change != nullptr) {
        raop->callbacks.on_owner_change(raop->callbacks.context, 1);
    }
    // Must run before video_session_id is cleared below, since that ID is what shows that a URL
    // video was active.
    if (conn != nullptr && conn->kind == SRV_KIND_RAOP && raop->video_session_id[0] != '\0') {
        srv_drop_kind_later(raop->server, SRV_KIND_EVENT);
    }
    raop->video_session_id[0] = '\0';
    raop->media_item_id[0] = '\0';
    // The new owner is in place before the old session is destroyed. When the old connection
    // closes later, conn_destroy no longer sees it as owner and does not call on_owner_closed.
    raop->playback_owner = conn;
    if (previous != nullptr) {
        raop_conn_destroy_session(previous);
        // True only for a switch from RAOP to AirPlay with equal address and zone. The lengths are
        // compared before memcmp, so both addresses hold the bytes it reads. The reverse switch,
        // from AirPlay to RAOP, drops the old connection.
        const bool same_sender =
            conn != nullptr && previous->kind == SRV_KIND_RAOP && conn->kind == SRV_KIND_AIRPLAY &&
            previous->remote_length == conn->remote_length && previous->zone_id == conn->zone_id &&
            std::memcmp(previous->remote, conn->remote, static_cast<size_t>(conn->remote_length)) == 0;
        if (same_sender) {
            airlog_write(raop->log, AIRLOG_INFO,
                         "Same sender switched to URL video: preserving audio control connection");
        } else {
            srv_drop_connection_later(raop->server, previous);
        }
    }
    airlog_write(raop->log, AIRLOG_INFO, "Playback owner changed: replaced=%d",
                 previous != nullptr ? 1 : 0);
    if (raop->callbacks.on_owner_change != nullptr) {
        raop->callbacks.on_owner_change(raop->callbacks.context, 0);
    }
}
