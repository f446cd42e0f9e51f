/*
 * Collects one request from pieces of input by running them through llhttp, whose callbacks append
 * the URL, header names and values, and body to a message object that also holds the parser. The
 * callbacks enforce the size bounds and stop the parser by returning an error; the end of the
 * message stops it with a pause, so bytes of a following request stay unconsumed. The first error
 * is kept and returned by later feeds. After a take-over the same object serves as a bounded text
 * buffer, from which whole header-plus-body messages are cut, and the request accessors answer
 * null or 0.
 */
#include "airplay/net/http_request.h"

#include <llhttp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

struct rtsp_msg_s {
    llhttp_t parser{};
    llhttp_settings_t settings{};
    // Switches the object from request to event buffer. Nothing here sets it back, so an event
    // channel needs a new message to parse requests again.
    bool taken_over = false;
    bool complete = false;
    bool head_too_large = false;
    bool head_complete = false;
    // Sticky: once it differs from HPE_OK, rtsp_msg_feed returns it without touching the parser.
    int error = HPE_OK;
    std::string error_reason;
    std::string method;
    std::string url;
    std::string protocol;
    // The raw request line as far as it arrived: llhttp reports only the
    // version digits, so the protocol token is read from here.
    std::string request_line;
    bool request_line_done = false;
    std::vector<std::pair<std::string, std::string>> headers;
    // True when the name of the last entry is finished. llhttp may deliver a name or value in
    // several pieces, and this tells a further piece of the same name from the start of a new
    // field.
    bool in_value = false;
    std::string body;
    std::string events;  // the event channel's unconsumed input
};

namespace {

rtsp_msg_s *owner(llhttp_t *parser) { return static_cast<rtsp_msg_s *>(parser->data); }

// The -1 makes llhttp stop with an error. The reason is stored first, and rtsp_msg_feed then
// prefers it to llhttp's own text.
int fail(rtsp_msg_s *msg, const char *reason) {
    msg->error_reason = reason;
    return -1;
}

// Sets the flag beside the error, because the error number alone does not tell a header bound from
// another callback failure.
int too_large(rtsp_msg_s *msg) {
    msg->head_too_large = true;
    return fail(msg, "Request Header Fields Too Large");
}

int on_url(llhttp_t *parser, const char *at, size_t length) {
    rtsp_msg_s *msg = owner(parser);
    // A URL can arrive in pieces, so the bound applies to the sum: 8000 bytes followed by 192 are
    // accepted, one more is refused before it is stored.
    if (msg->url.size() + length > RTSP_MSG_MAX_URL) {
        return fail(msg, "URL too long");
    }
    msg->url.append(at, length);
    return 0;
}

int on_version_complete(llhttp_t *parser) {
    rtsp_msg_s *msg = owner(parser);
    // The request line so far ends in "<TOKEN>/<digits>"; the token follows
    // the last space before the version.
    std::string line = msg->request_line;
    // rtsp_msg_feed copies the received part of the line before it runs llhttp, so the copy can
    // already reach past the version into the line ending.
    const size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) {
        line.resize(end);
    }
    // For "GET /a RTSP/1.0" the last space is at 6 and the slash at 11, which gives the four
    // characters "RTSP". Starting the search behind the space keeps slashes in the URL from
    // matching.
    const size_t space = line.rfind(' ');
    const size_t slash = line.find('/', space == std::string::npos ? 0 : space + 1);
    if (space == std::string::npos || slash == std::string::npos) {
        return fail(msg, "Protocol not found");
    }
    const std::string token = line.substr(space + 1, slash - space - 1);
    const std::string version =
        std::to_string(parser->http_major) + "." + std::to_string(parser->http_minor);
    // Bounds the result to eight characters, four for the token, the slash and three for a version
    // such as "1.0".
    if (token.empty() || token.size() > 4 || version.size() > 3) {
        return fail(msg, "Protocol too long");
    }
    msg->protocol = token + "/" + version;
    return 0;
}

int on_header_field(llhttp_t *parser, const char *at, size_t length) {
    rtsp_msg_s *msg = owner(parser);
    // A new entry starts with the first field or once the previous name is finished; otherwise the
    // piece continues the current name.
    if (msg->headers.empty() || msg->in_value) {
        // Checked before the entry is added, so the list holds at most 20 fields and the 21st
        // stops the parser.
        if (msg->headers.size() >= RTSP_MSG_MAX_FIELDS) {
            return too_large(msg);
        }
        msg->headers.emplace_back();
        msg->in_value = false;
    }
    std::string &name = msg->headers.back().first;
    if (name.size() + length > RTSP_MSG_MAX_NAME) {
        return too_large(msg);
    }
    name.append(at, length);
    return 0;
}

int on_header_value(llhttp_t *parser, const char *at, size_t length) {
    rtsp_msg_s *msg = owner(parser);
    if (msg->headers.empty()) {
        return fail(msg, "Value without a name");
    }
    // Also set here, although the end of the name has set it already; a value in several pieces
    // keeps appending to the same entry.
    msg->in_value = true;
    std::string &value = msg->headers.back().second;
    if (value.size() + length > RTSP_MSG_MAX_VALUE) {
        return too_large(msg);
    }
    value.append(at, length);
    return 0;
}

int on_header_field_complete(llhttp_t *parser) {
    // A field with an empty value gets no value callback; the next field
    // must still start a new entry.
    owner(parser)->in_value = true;
    return 0;
}

int on_body(llhttp_t *parser, const char *at, size_t length) {
    rtsp_msg_s *msg = owner(parser);
    // The sum is tested before appending, so a body that arrives in pieces cannot grow past the
    // bound, whatever length its header announced.
    if (msg->body.size() + length > RTSP_MSG_MAX_BODY) {
        return fail(msg, "Body too large");
    }
    msg->body.append(at, length);
    return 0;
}

int on_headers_complete(llhttp_t *parser) {
    // Returning 0 lets llhttp go on to the body. From here on the server allows extra time for
    // body bytes.
    owner(parser)->head_complete = true;
    return 0;
}

int on_message_complete(llhttp_t *parser) {
    rtsp_msg_s *msg = owner(parser);
    // The method is stored only at the end of the message, which is why rtsp_msg_method gives null
    // until then.
    msg->method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(parser)));
    msg->complete = true;
    // Stop here: what follows is the next request.
    return HPE_PAUSED;
}

}  // namespace

extern "C" {

rtsp_msg *rtsp_msg_new(void) {
    auto *msg = new (std::nothrow) rtsp_msg_s;
    if (msg == nullptr) {
        return nullptr;
    }
    // Clears the callback table, so it has to come before the assignments below.
    llhttp_settings_init(&msg->settings);
    msg->settings.on_url = on_url;
    msg->settings.on_version_complete = on_version_complete;
    msg->settings.on_header_field = on_header_field;
    msg->settings.on_header_field_complete = on_header_field_complete;
    msg->settings.on_header_value = on_header_value;
    msg->settings.on_body = on_body;
    msg->settings.on_headers_complete = on_headers_complete;
    msg->settings.on_message_complete = on_message_complete;
    llhttp_init(&msg->parser, HTTP_REQUEST, &msg->settings);
    // Without this llhttp ignores everything after the first RTSP message.
    llhttp_set_lenient_keep_alive(&msg->parser, 1);
    // Has to follow llhttp_init, which clears the parser structure including this pointer. The
    // callbacks find their message through it.
    msg->parser.data = msg;
    return msg;
}

void rtsp_msg_free(rtsp_msg *msg) { delete msg; }

int rtsp_msg_feed(rtsp_msg *msg, const char *data, size_t length, size_t *used) {
    if (used != nullptr) {
        *used = 0;
    }
    // A null pointer with length 0 is allowed and counts as an empty feed.
    if (msg == nullptr || (data == nullptr && length > 0)) {
        return HPE_INTERNAL;
    }
    if (msg->error != HPE_OK) {
        return msg->error;
    }
    if (msg->complete || msg->taken_over || length == 0) {
        return HPE_OK;
    }
    try {
        if (!msg->request_line_done) {
            size_t start = 0;
            // Line breaks ahead of the request line are left out of the copy, as llhttp skips them
            // too. A piece made of nothing else leaves the copy empty, so the skipping goes on
            // with the next piece.
            if (msg->request_line.empty()) {
                while (start < length && (data[start] == '\r' || data[start] == '\n')) {
                    ++start;
                }
            }
            const char *newline =
                static_cast<const char *>(std::memchr(data + start, '\n', length - start));
            // Includes the newline when there is one; without it the whole rest belongs to the
            // line, and the next feed continues it.
            const size_t end = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : length;
            // The line is bounded by the URL limit; a longer line fails there.
            if (msg->request_line.size() + (end - start) <= RTSP_MSG_MAX_URL + 64) {
                msg->request_line.append(data + start, end - start);
            }
            msg->request_line_done = newline != nullptr;
        }
        // llhttp gets the whole piece, including the bytes just copied; the copy serves only
        // on_version_complete.
        const llhttp_errno_t result = llhttp_execute(&msg->parser, data, length);
        if (result == HPE_OK) {
            if (used != nullptr) {
                *used = length;
            }
            return HPE_OK;
        }
        if ((result == HPE_PAUSED || result == HPE_PAUSED_UPGRADE) && msg->complete) {
            // POST /reverse pauses as an upgrade after a complete message:
            // that is a complete request, not an error.
            const char *end = llhttp_get_error_pos(&msg->parser);
            // Turns the position of the pause into a count: a pause 100 bytes into a piece of 160
            // gives 100, and the caller feeds the other 60 to a new message. A position outside
            // the piece counts as all of it.
            if (used != nullptr) {
                *used = end != nullptr && end >= data && end <= data + length
                            ? static_cast<size_t>(end - data)
                            : length;
            }
            return HPE_OK;
        }
        // A pause without a complete message did not come from on_message_complete, so it is
        // reported as an internal error.
        msg->error = result == HPE_PAUSED || result == HPE_PAUSED_UPGRADE ? HPE_INTERNAL : result;
        // Filled already when one of the callbacks refused the input; llhttp's text is used for
        // its own errors.
        if (msg->error_reason.empty()) {
            const char *reason = llhttp_get_error_reason(&msg->parser);
            msg->error_reason = reason != nullptr ? reason : "";
        }
        msg->complete = false;
        return msg->error;
    } catch (...) {
        // The strings and the header list throw when memory runs out. The message is then dead
        // like after a parse error, as its contents may be partial.
        msg->error = HPE_INTERNAL;
        msg->error_reason = "out of memory";
        return msg->error;
    }
}

int rtsp_msg_head_too_large(const rtsp_msg *msg) { return msg != nullptr && msg->head_too_large; }

int rtsp_msg_head_complete(const rtsp_msg *msg) { return msg != nullptr && msg->head_complete; }

int rtsp_msg_framing_invalid(const rtsp_msg *msg) {
    if (msg == nullptr) {
        return 0;
    }
    // llhttp refuses these in its strict mode, which is ours: a
    // Transfer-Encoding that does not end in chunked, one beside a
    // Content-Length, and a Content-Length repeated or not a number.
    return msg->error == HPE_INVALID_TRANSFER_ENCODING ||
           msg->error == HPE_UNEXPECTED_CONTENT_LENGTH ||
           msg->error == HPE_INVALID_CONTENT_LENGTH;
}

const char *rtsp_msg_method(const rtsp_msg *msg) {
    return msg == nullptr || msg->taken_over || !msg->complete ? nullptr : msg->method.c_str();
}

const char *rtsp_msg_url(const rtsp_msg *msg) {
    return msg == nullptr || msg->taken_over || msg->url.empty() ? nullptr : msg->url.c_str();
}

// Available as soon as the version was parsed, before the message is complete, so a request
// refused for its headers can still be answered in its own protocol.
const char *rtsp_msg_protocol(const rtsp_msg *msg) {
    return msg == nullptr || msg->taken_over || msg->protocol.empty() ? nullptr
                                                                       : msg->protocol.c_str();
}

const char *rtsp_msg_header(const rtsp_msg *msg, const char *name) {
    if (msg == nullptr || msg->taken_over || name == nullptr) {
        return nullptr;
    }
    for (const auto &[key, value] : msg->headers) {
        // The comparison is case-sensitive. A header that is present with an empty value gives an
        // empty text, not null.
        if (key == name) {
            return value.c_str();
        }
    }
    return nullptr;
}

const char *rtsp_msg_body(const rtsp_msg *msg, size_t *length) {
    if (length != nullptr) {
        *length = 0;
    }
    // Completeness is not required: the part received so far is returned, which the server uses to
    // measure progress.
    if (msg == nullptr || msg->taken_over || msg->body.empty()) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = msg->body.size();
    }
    return msg->body.c_str();
}

int rtsp_msg_complete(const rtsp_msg *msg) {
    return msg != nullptr && !msg->taken_over && msg->complete;
}

void rtsp_msg_header_stats(const rtsp_msg *msg, int *count, int *longest_name,
                           int *longest_value) {
    int n = 0, name = 0, value = 0;
    if (msg != nullptr && !msg->taken_over) {
        // A piece that broke a bound was not stored, so the figures show the state before it: a
        // value refused for its length is reported with at most 1024 bytes.
        n = static_cast<int>(msg->headers.size());
        for (const auto &[key, text] : msg->headers) {
            name = std::max(name, static_cast<int>(key.size()));
            value = std::max(value, static_cast<int>(text.size()));
        }
    }
    if (count != nullptr) {
        *count = n;
    }
    if (longest_name != nullptr) {
        *longest_name = name;
    }
    if (longest_value != nullptr) {
        *longest_value = value;
    }
}

char *rtsp_msg_headers_text(const rtsp_msg *msg) {
    if (msg == nullptr || msg->taken_over) {
        return nullptr;
    }
    try {
        std::string text;
        for (const auto &[key, value] : msg->headers) {
            text += key + ": " + value + "\n";
        }
        // Allocated with malloc because the caller releases it with free(). A message without
        // headers gives an empty text rather than null.
        char *out = static_cast<char *>(std::malloc(text.size() + 1));
        if (out != nullptr) {
            std::memcpy(out, text.c_str(), text.size() + 1);
        }
        return out;
    } catch (...) {
        return nullptr;
    }
}

int rtsp_msg_error(const rtsp_msg *msg) { return msg == nullptr ? HPE_INTERNAL : msg->error; }

const char *rtsp_msg_error_name(const rtsp_msg *msg) {
    return llhttp_errno_name(static_cast<llhttp_errno_t>(rtsp_msg_error(msg)));
}

const char *rtsp_msg_error_reason(const rtsp_msg *msg) {
    return msg == nullptr ? "" : msg->error_reason.c_str();
}

int rtsp_msg_take_over(rtsp_msg *msg) {
    if (msg == nullptr) {
        return -1;
    }
    try {
        // The reservation comes first, in a separate string, so a failed allocation leaves the
        // request as it was.
        std::string buffer;
        buffer.reserve(RTSP_MSG_EVENT_BUFFER);
        msg->events.swap(buffer);
    } catch (...) {
        return -1;
    }
    msg->taken_over = true;
    // Swapping with a temporary gives back the body's memory, which clear() would keep. Pointers
    // obtained earlier from the body and header accessors are invalid from here on.
    std::string().swap(msg->body);
    msg->headers.clear();
    return 0;
}

int rtsp_msg_taken_over(const rtsp_msg *msg) { return msg != nullptr && msg->taken_over; }

void rtsp_msg_event_reset(rtsp_msg *msg) {
    if (msg != nullptr) {
        msg->events.clear();
    }
}

int rtsp_msg_event_add(rtsp_msg *msg, const char *data, size_t length) {
    // Takes the bytes whole or not at all: with 4000 bytes waiting, 95 more are accepted and 96
    // are refused.
    if (msg == nullptr || !msg->taken_over || (data == nullptr && length > 0) ||
        msg->events.size() + length > RTSP_MSG_EVENT_BUFFER - 1) {
        return -1;
    }
    msg->events.append(data, length);  // within the reserved capacity
    return 0;
}

char *rtsp_msg_event_next(rtsp_msg *msg) {
    if (msg == nullptr || !msg->taken_over) {
        return nullptr;
    }
    std::string &in = msg->events;
    size_t skip = 0;
    // Bytes from 0x80 up are skipped whether char is signed or not: they are either negative or
    // above 0x7f.
    while (skip < in.size() && !(in[skip] >= 0x20 && in[skip] < 0x7f)) {
        ++skip;
    }
    // Removed even when no whole message follows, so stray bytes between messages do not use up
    // the buffer.
    in.erase(0, skip);
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return nullptr;
    }
    size_t body_length = 0;
    // A lower-case copy for the search alone; the returned text keeps its case. The two extra
    // bytes keep the line ending of the last header.
    std::string lower = in.substr(0, head_end + 2);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t field = lower.find("content-length:");
    if (field != std::string::npos) {
        // 15 is the length of "content-length:".
        size_t at = field + 15;
        while (at < lower.size() && lower[at] == ' ') {
            ++at;
        }
        // Stops once the number exceeds the buffer size, so it cannot overflow. Such a message is
        // larger than the buffer can hold and stays incomplete.
        while (at < lower.size() && lower[at] >= '0' && lower[at] <= '9' &&
               body_length <= RTSP_MSG_EVENT_BUFFER) {
            body_length = body_length * 10 + static_cast<size_t>(lower[at] - '0');
            ++at;
        }
    }
    // With the empty line found at 40 and a length of 5, the message takes 40 + 4 + 5 = 49 bytes.
    // With fewer in the buffer it stays there for a later call.
    const size_t total = head_end + 4 + body_length;
    if (total > in.size()) {
        return nullptr;
    }
    char *out = static_cast<char *>(std::malloc(total + 1));
    if (out == nullptr) {
        return nullptr;
    }
    std::memcpy(out, in.data(), total);
    out[total] = '\0';
    // Done only after the copy succeeded; when malloc fails the message remains in the buffer.
    in.erase(0, total);
    return out;
}

}  // extern "C"
