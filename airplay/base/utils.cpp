/*
 * Conversion helpers with C linkage: fixed-width integers and NTP stamps in byte buffers,
 * addresses and hex to and from text, strict number parsing, and text for log lines. They come in
 * two styles. Some fill a buffer the caller supplies, while those returning new text or bytes use
 * malloc, so the caller releases the result with free and must expect null. Functions that build a
 * std::string catch its exceptions, so a failed allocation comes back as null instead of unwinding
 * into C code. The only state kept between calls is one per-thread buffer for system error texts.
 */
#include "airplay/base/utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Returns null as a char pointer so that callers can report and return in one statement. The
// report goes to stderr, independent of any logger.
char *allocation_failed(const char *what) {
    std::fprintf(stderr, "memory allocation failed (%s)\n", what);
    return nullptr;
}

// Copies into malloc memory because a std::string's own buffer cannot outlive it or be released
// with free.
char *new_text(const std::string &text, const char *what) {
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out == nullptr) {
        return allocation_failed(what);
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// Takes both letter cases and gives -1 for anything else, which lets hex_decode test a digit by
// its sign. Plain comparisons keep it independent of the locale and well defined for negative
// chars.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" {

// Like the other readers and writers below, this checks no bounds: the caller guarantees that the
// whole field starting at `o` lies inside `b`. Access is byte by byte, so `o` needs no alignment
// and the host's byte order does not matter.
uint16_t bytes_be16(const uint8_t *b, size_t o) {
    return static_cast<uint16_t>((b[o] << 8) | b[o + 1]);
}

uint32_t bytes_be32(const uint8_t *b, size_t o) {
    // Each byte is widened to unsigned before the shift; promoted to int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) |
           uint32_t{b[o + 3]};
}

uint64_t bytes_be64(const uint8_t *b, size_t o) {
    return (uint64_t{bytes_be32(b, o)} << 32) | bytes_be32(b, o + 4);
}

void bytes_put_be64(uint8_t *b, size_t o, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        b[o + static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
}

// Turns nanoseconds since 1970 into a 64-bit NTP stamp: seconds since 1900 in the high half,
// wrapped to 32 bits, and a binary fraction in the low half. For 1500000000 ns the seconds are
// 2208988801 and the fraction is 0x80000000, one half.
void bytes_put_ntp(uint8_t *b, size_t o, uint64_t ns) {
    const uint64_t seconds = (ns / 1000000000ULL + 2208988800ULL) & 0xffffffffULL;
    // The remainder is below 2^30, so shifting it by 32 stays within 64 bits.
    const uint64_t fraction = ((ns % 1000000000ULL) << 32) / 1000000000ULL;
    bytes_put_be64(b, o, (seconds << 32) | fraction);
}

uint32_t bytes_le32(const uint8_t *b, size_t o) {
    return uint32_t{b[o]} | (uint32_t{b[o + 1]} << 8) | (uint32_t{b[o + 2]} << 16) |
           (uint32_t{b[o + 3]} << 24);
}

uint64_t bytes_le64(const uint8_t *b, size_t o) {
    return uint64_t{bytes_le32(b, o)} | (uint64_t{bytes_le32(b, o + 4)} << 32);
}

float bytes_le_float(const uint8_t *b, size_t o) {
    const uint32_t bits = bytes_le32(b, o);
    float value;
    // Copying the bits avoids the aliasing and alignment trouble of reading through a cast
    // pointer.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Returns `out` itself, holding an empty string when the address is null, has an unsupported
// length or does not fit. The zone is ignored for 4-byte addresses.
char *addr_to_text(int length, const uint8_t *a, uint32_t zone_id, char *out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return out;
    }
    out[0] = '\0';
    if (a == nullptr) {
        return out;
    }
    int written = -1;
    if (length == 4) {
        written = std::snprintf(out, out_size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    } else if (length == 16 && zone_id == 0) {
        written = std::snprintf(out, out_size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                                a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                                a[11], a[12], a[13], a[14], a[15]);
    } else if (length == 16) {
        static const uint8_t link_local[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
        // The text writes "fe80::" for the first eight bytes, so all of them must match. Another
        // address with a zone leaves `written` at -1 and gives an empty string.
        if (std::memcmp(a, link_local, 8) == 0) {
            written = std::snprintf(out, out_size, "fe80::%02x%02x:%02x%02x:%02x%02x:%02x%02x%%%u",
                                    a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15], zone_id);
        }
    }
    // snprintf reports the full length even when it cuts, so a partial address is replaced by an
    // empty one.
    if (written < 0 || static_cast<size_t>(written) >= out_size) {
        out[0] = '\0';
    }
    return out;
}

int hex_upper(char *out, size_t out_size, const uint8_t *bytes, size_t n) {
    // The limit on `n` is tested before 2 * n + 1 is computed, which would otherwise wrap and let
    // a tiny buffer pass.
    if (out == nullptr || (n > 0 && bytes == nullptr) || n > (SIZE_MAX - 1) / 2 ||
        out_size < 2 * n + 1) {
        return -1;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
    return 0;
}

int hex_colon(char *out, size_t out_size, const uint8_t *bytes, size_t n) {
    // Two digits per byte, n - 1 colons and the terminator make exactly 3 * n: 18 for 6 bytes.
    // With n = 0 that is 0, so room for the terminator needs its own test.
    if (out == nullptr || (n > 0 && bytes == nullptr) || n > SIZE_MAX / 3 || out_size < 3 * n ||
        out_size == 0) {
        return -1;
    }
    static const char digits[] = "0123456789abcdef";
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out[at++] = ':';
        }
        out[at++] = digits[bytes[i] >> 4];
        out[at++] = digits[bytes[i] & 15];
    }
    out[at] = '\0';
    return 0;
}

uint8_t *hex_decode(const char *text, size_t length, size_t *out_length) {
    if (out_length != nullptr) {
        *out_length = 0;
    }
    if (text == nullptr || length % 2 != 0) {
        return nullptr;
    }
    // The extra byte keeps the request above zero, so empty input yields a non-null result with
    // length 0, distinct from failure.
    auto *out = static_cast<uint8_t *>(std::malloc(length / 2 + 1));
    if (out == nullptr) {
        allocation_failed("hex");
        return nullptr;
    }
    for (size_t i = 0; i < length; i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            std::free(out);
            return nullptr;
        }
        out[i / 2] = static_cast<uint8_t>((high << 4) | low);
    }
    if (out_length != nullptr) {
        *out_length = length / 2;
    }
    return out;
}

char *hex_string(const uint8_t *bytes, size_t n) {
    if (n > 0 && bytes == nullptr) {
        return nullptr;
    }
    try {
        std::string text;
        text.reserve(2 * n);
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < n; ++i) {
            text += digits[bytes[i] >> 4];
            text += digits[bytes[i] & 15];
        }
        return new_text(text, "hex");
    } catch (...) {
        return allocation_failed("hex");
    }
}

// Each byte takes three characters, including a trailing space. The final newline is
// unconditional: 4 bytes at 2 per line end in two newlines, and no bytes give a single one.
char *hex_dump(const uint8_t *bytes, size_t n, size_t per_line) {
    if ((n > 0 && bytes == nullptr) || per_line == 0) {
        return nullptr;
    }
    try {
        std::string text;
        text.reserve(3 * n + n / per_line + 2);
        char group[4];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(group, sizeof group, "%2.2x ", bytes[i]);
            text += group;
            if ((i + 1) % per_line == 0) {
                text += '\n';
            }
        }
        text += '\n';
        return new_text(text, "hex_dump");
    } catch (...) {
        return allocation_failed("hex_dump");
    }
}

char *text_copy_no_cr(const uint8_t *bytes, size_t n) {
    // A size of SIZE_MAX would make n + 1 wrap to 0.
    if ((n > 0 && bytes == nullptr) || n == SIZE_MAX) {
        return nullptr;
    }
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (out == nullptr) {
        return allocation_failed("text");
    }
    for (size_t i = 0; i < n; ++i) {
        // Replacing a carriage return with a space keeps every other byte at its offset. NUL bytes
        // are copied too, so a C reader stops at the first.
        out[i] = bytes[i] == '\r' ? ' ' : static_cast<char>(bytes[i]);
    }
    out[n] = '\0';
    return out;
}

void time_text(uint64_t ns, char out[30]) {
    const time_t seconds = static_cast<time_t>(ns / 1000000000ULL);
    struct tm local {};
    char date[20] = "0000-00-00 00:00:00";
    if (localtime_r(&seconds, &local) != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    }
    // 19 characters of date, a dot, nine zero-padded digits and the terminator fill the 30 bytes
    // exactly. A 64-bit nanosecond count ends in the 26th century, so the year keeps four digits.
    std::snprintf(out, 30, "%s.%9.9u", date, static_cast<unsigned>(ns % 1000000000ULL));
}

// Digits only: a sign, space or other character gives -1, which therefore cannot be mistaken for a
// parsed value.
long long parse_decimal(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        return -1;
    }
    long long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (!is_digit(*p)) {
            return -1;
        }
        const int digit = *p - '0';
        // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // next digit of 7 still passes and gives LLONG_MAX, while 8 is refused.
        if (value > (LLONG_MAX - digit) / 10) {
            return -1;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Accepts "5", "5." and ".25", but not ".", signs, exponents or spaces. `out` is written only when
// 0 is returned.
int parse_decimal_number(const char *text, double *out) {
    if (text == nullptr || out == nullptr) {
        return -1;
    }
    size_t digits = 0;
    const char *p = text;
    while (is_digit(*p)) {
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) {
            ++p;
            ++digits;
        }
    }
    if (*p != '\0' || digits == 0) {
        return -1;
    }
    // The grammar above is a subset of what strtod reads in the "C" style;
    // errno only tells an overflow to infinity, which is refused.
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // strtod follows the locale's decimal point, so it may stop before `p`; such a partial value
    // is refused.
    if (end != p || errno == ERANGE) {
        if (errno == ERANGE && value == 0.0) {
            *out = 0.0;  // underflow of a tiny fraction
            return 0;
        }
        return -1;
    }
    *out = value;
    return 0;
}

// Null also means there was no data element to shorten, so the caller keeps using its own text.
char *plist_xml_shorten(const char *xml) {
    if (xml == nullptr || std::strstr(xml, "<data>") == nullptr) {
        return nullptr;
    }
    try {
        std::string in(xml);
        std::string text;
        text.reserve(in.size());
        size_t at = 0;
        while (true) {
            const size_t open = in.find("<data>", at);
            if (open == std::string::npos) {
                text.append(in, at, std::string::npos);
                break;
            }
            const size_t body = open + 6;
            const size_t close = in.find("</data>", body);
            if (close == std::string::npos) {
                text.append(in, at, std::string::npos);
                break;
            }
            text.append(in, at, body - at);
            // The body of a multi-line element starts and ends with a line
            // break; the lines between hold the Base64 text.
            int lines = 0;
            for (size_t i = body; i < close; ++i) {
                if (in[i] == '\n') {
                    ++lines;
                }
            }
            // With two breaks or more, the first and last differ and lines - 1 lines lie between
            // them. A body of "\n", one Base64 line, "\n" and indentation counts 2 breaks and
            // reports 1 line; both breaks and the indentation stay.
            if (lines >= 2) {
                const size_t first_break = in.find('\n', body);
                const size_t last_break = in.rfind('\n', close);
                char note[64];
                std::snprintf(note, sizeof note, "        (%d lines data omitted, 64 chars/line)",
                              lines - 1);
                text.append(in, body, first_break + 1 - body);
                text += note;
                text.append(in, last_break, close - last_break);
            } else {
                text.append(in, body, close - body);
            }
            // Resuming at the closing tag leaves it to be copied with the text that follows.
            at = close;
        }
        return new_text(text, "xml");
    } catch (...) {
        return allocation_failed("xml");
    }
}

// The result belongs to the calling thread's buffer: it must not be freed, and the next call on
// that thread overwrites it.
const char *system_error_text(int error_code) {
    thread_local char buffer[256];
    buffer[0] = '\0';
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char *text = strerror_r(error_code, buffer, sizeof buffer);
    if (text != buffer) {
        // A static text is copied because the line break cut below writes into the buffer.
        std::snprintf(buffer, sizeof buffer, "%s", text != nullptr ? text : "");
    }
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    return buffer;
}

}  // extern "C"
