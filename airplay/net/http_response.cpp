/*
 * Builds an outgoing message in one growing byte buffer. A status or request line restarts the
 * buffer, headers are appended to it, and finish adds the length header, the empty line and the
 * body. The text-writing functions go through rtsp_reply_append, and groups of texts are rolled
 * back together when one part fails. The caller then reads the bytes and the close flag and sends
 * them itself.
 */
#include "airplay/net/http_response.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

// `length` never exceeds `capacity`, and the bytes in the buffer are not followed by a NUL.
struct rtsp_reply_s {
    bool finished = false;
    bool close_after = false;
    char *buffer = nullptr;
    size_t capacity = 0;
    size_t length = 0;
};

namespace {

// A null text counts as empty, so a missing reason or value is written as nothing instead of
// failing.
size_t text_length(const char *text) { return text != nullptr ? std::strlen(text) : 0; }

int append_texts(rtsp_reply *reply, std::initializer_list<const char *> parts) {
    const size_t before = reply->length;
    for (const char *part : parts) {
        if (rtsp_reply_append(reply, part, text_length(part)) != 0) {
            // Takes back the parts already written, so no half header line remains. A buffer that
            // has grown keeps its size.
            reply->length = before;
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

rtsp_reply *rtsp_reply_new(void) {
    auto *reply = new (std::nothrow) rtsp_reply_s;
    if (reply == nullptr) {
        return nullptr;
    }
    reply->buffer = static_cast<char *>(std::malloc(1024));
    if (reply->buffer == nullptr) {
        delete reply;
        return nullptr;
    }
    reply->capacity = 1024;
    return reply;
}

void rtsp_reply_free(rtsp_reply *reply) {
    if (reply != nullptr) {
        std::free(reply->buffer);
        delete reply;
    }
}

int rtsp_reply_append(rtsp_reply *reply, const char *data, size_t length) {
    if (reply == nullptr || (data == nullptr && length > 0)) {
        return -1;
    }
    // Written as a subtraction because length + reply->length could overflow; the difference
    // cannot go below zero.
    if (length > reply->capacity - reply->length) {
        size_t capacity = reply->capacity;
        // With 1000 of 1024 bytes used and 3000 wanted, 2048 leaves 1048 and 4096 leaves 3096, so
        // the size becomes 4096.
        while (capacity - reply->length < length) {
            if (capacity > SIZE_MAX / 2) {
                return -1;
            }
            capacity *= 2;
        }
        // Kept apart from reply->buffer, since the old block stays valid and owned when realloc
        // fails.
        char *grown = static_cast<char *>(std::realloc(reply->buffer, capacity));
        if (grown == nullptr) {
            return -1;
        }
        reply->buffer = grown;
        reply->capacity = capacity;
    }
    if (length > 0) {
        std::memcpy(reply->buffer + reply->length, data, length);
    }
    reply->length += length;
    return 0;
}

int rtsp_reply_status(rtsp_reply *reply, const char *protocol, int code, const char *reason) {
    if (reply == nullptr || code < 0 || code > 999) {
        return -1;
    }
    // Room for three digits and the NUL, which is why the code was limited to 0 to 999 above.
    char number[4];
    std::snprintf(number, sizeof number, "%d", code);
    reply->length = 0;
    reply->finished = false;
    return append_texts(reply, {protocol, " ", number, " ", reason, "\r\n"});
}

int rtsp_reply_request_line(rtsp_reply *reply, const char *method, const char *url,
                            const char *protocol) {
    if (reply == nullptr) {
        return -1;
    }
    reply->length = 0;
    reply->finished = false;
    return append_texts(reply, {method, " ", url, " ", protocol, "\r\n"});
}

int rtsp_reply_header(rtsp_reply *reply, const char *name, const char *value) {
    if (reply == nullptr) {
        return -1;
    }
    return append_texts(reply, {name, ": ", value, "\r\n"});
}

int rtsp_reply_finish(rtsp_reply *reply, const char *body, size_t length) {
    if (reply == nullptr) {
        return -1;
    }
    const size_t before = reply->length;
    int result = 0;
    if (body != nullptr && length > 0) {
        char number[32];
        std::snprintf(number, sizeof number, "%zu", length);
        // Written without looking for an existing one, so a caller that passes a body leaves
        // Content-Length to this function.
        result = append_texts(reply, {"Content-Length: ", number, "\r\n\r\n"});
        if (result == 0) {
            result = rtsp_reply_append(reply, body, length);
        }
    } else {
        // Searches with memmem as the buffer has no NUL. The match is case-sensitive, so headers
        // must be spelled as here to be noticed.
        const auto holds = [reply](const char *text) {
            return reply->length > 0 && memmem(reply->buffer, reply->length, text, std::strlen(text)) != nullptr;
        };
        // An HTTP reply without a length is read until the connection
        // closes, so an HTTP client would wait on every empty answer; a
        // 1xx, 204 or 304 reply carries no length.
        const bool http = reply->length >= 12 && std::memcmp(reply->buffer, "HTTP/", 5) == 0;
        // In "HTTP/1.1 200" the code starts at index 9 and ends at 12, hence the minimum length
        // tested for `http`. A '1' at index 9 covers all 1xx codes.
        const bool bodiless = http && (reply->buffer[9] == '1' || std::memcmp(reply->buffer + 9, "204", 3) == 0 ||
                                       std::memcmp(reply->buffer + 9, "304", 3) == 0);
        const bool length_needed =
            !holds("Content-Length") && (holds("Content-Type") || (http && !bodiless));
        result = append_texts(reply, {length_needed ? "Content-Length: 0\r\n\r\n" : "\r\n"});
    }
    if (result != 0) {
        // Also removes the length header when the body itself could not be appended.
        reply->length = before;
        return -1;
    }
    reply->finished = true;
    return 0;
}

int rtsp_reply_finished(const rtsp_reply *reply) { return reply != nullptr && reply->finished; }

void rtsp_reply_close_after(rtsp_reply *reply, int close) {
    if (reply != nullptr) {
        reply->close_after = close != 0;
    }
}

int rtsp_reply_closes(const rtsp_reply *reply) { return reply != nullptr && reply->close_after; }

const char *rtsp_reply_data(const rtsp_reply *reply, size_t *length) {
    if (length != nullptr) {
        *length = reply != nullptr ? reply->length : 0;
    }
    // The pointer holds until the next append, which may move the buffer, or until the reply is
    // freed.
    return reply != nullptr ? reply->buffer : nullptr;
}

}  // extern "C"
