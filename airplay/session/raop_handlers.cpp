// The RTSP handlers of the session. Server thread only.
#include "airplay/session/raop_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Answers OPTIONS with a fixed method list and GET_PARAMETER with the volume asked of the program.
// Replies arrive here with status 200 already set, so a handler changes the status only to report
// an error. Bodies are allocated with malloc and freed by the dispatcher.
void raop_handler_options(raop_conn *, rtsp_msg *, rtsp_reply *reply, char **, int *) {
    rtsp_reply_header(reply, "Public",
                      "SETUP, RECORD, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER");
}

// On null the 451 status is already set, so the caller only has to return.
const char *raop_parameter_type(rtsp_msg *request, rtsp_reply *reply) {
    const char *type = rtsp_msg_header(request, "Content-Type");
    if (type == nullptr) {
        rtsp_reply_status(reply, "RTSP/1.0", 451, "Parameter not understood");
    }
    return type;
}

void raop_handler_get_parameter(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply,
                                char **body, int *length) {
    raop_t *raop = conn->raop;
    const char *type = raop_parameter_type(request, reply);
    if (type == nullptr) {
        return;
    }
    size_t size = 0;
    const char *data = rtsp_msg_body(request, &size);
    // The type must match exactly. Anything else leaves the reply without a body.
    if (std::strcmp(type, "text/parameters") != 0 || data == nullptr) {
        return;
    }
    const char *at = data;
    const char *end = data + size;
    while (at < end) {
        // Searched by length, since the body need not end in a NUL. For "volume\r\n" the line is 6
        // bytes long and the next one starts at offset 8.
        const char *line_end = static_cast<const char *>(memmem(at, static_cast<size_t>(end - at), "\r\n", 2));
        if (line_end == nullptr) {
            // A line without its CR LF ends the answer, without a body.
            std::free(*body);
            *body = nullptr;
            *length = 0;
            return;
        }
        const size_t line = static_cast<size_t>(line_end - at);
        if (line == 6 && std::memcmp(at, "volume", 6) == 0) {
            char text[64];
            if (raop->callbacks.query_volume != nullptr) {
                std::snprintf(text, sizeof text, "volume: %9.6f\r\n",
                              raop->callbacks.query_volume(raop->callbacks.context));
            } else {
                std::snprintf(text, sizeof text, "volume: 0.0\r\n");
            }
            const size_t n = std::strlen(text);
            // The NUL is left out because the length travels separately. A volume of -20.5 gives
            // "volume: -20.500000" and CR LF, 20 bytes.
            char *copy = static_cast<char *>(std::malloc(n));
            if (copy != nullptr) {
                std::memcpy(copy, text, n);
                // A repeated "volume" line replaces the earlier answer, which would leak without
                // this.
                std::free(*body);
                *body = copy;
                *length = static_cast<int>(n);
                rtsp_reply_header(reply, "Content-Type", "text/parameters");
            }
        } else if (line > 0) {
            airlog_write(raop->log, AIRLOG_WARNING, "Found an unknown parameter: %.*s",
                         static_cast<int>(line), at);
        }
        at = line_end + 2;
    }
}
