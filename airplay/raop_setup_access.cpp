// Access control of SETUP until PIN pairing and HTTP Digest exist: a receiver
// that asks for either (a password length other than 0) takes no session at
// all, rather than one that looks protected and is not.
#include "airplay/raop_internal.h"

bool raop_setup_access(raop_conn *conn, rtsp_msg *, rtsp_reply *reply) {
    raop_t *raop = conn->raop;
    int length = 0;
    (void)raop->callbacks.query_password(raop->callbacks.context, &length);
    if (length == 0) {
        return true;  // no access control
    }
    airlog_write(raop->log, AIRLOG_ERR, "SETUP refused: access control is not available");
    rtsp_reply_status(reply, "RTSP/1.0", 400, "Unsupported audio setup");
    rtsp_reply_close_after(reply, 1);
    return false;
}
