#include "core/xml_gate.hpp"

#include <array>
#include <cstdint>

namespace velvane {

namespace {

// The bytes one scan stops at, as a table: a test per byte however many
// bytes the set holds, which keeps the gate's pass near the parser's speed
// on long names and values (std::string_view::find_first_of compares each
// byte with every member).
class ByteSet {
public:
    constexpr explicit ByteSet(std::string_view members) {
        for (const char c : members) member_[static_cast<unsigned char>(c)] = 1;
    }
    // The first position at or after `from` holding a member, or npos.
    std::size_t find_in(std::string_view text, std::size_t from) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t i = from;
        // Eight bytes a step while none of them is a member: the common case
        // inside long names, values and text.
        for (; i + 8 <= text.size(); i += 8) {
            if (member_[bytes[i]] | member_[bytes[i + 1]] | member_[bytes[i + 2]] |
                member_[bytes[i + 3]] | member_[bytes[i + 4]] | member_[bytes[i + 5]] |
                member_[bytes[i + 6]] | member_[bytes[i + 7]]) {
                break;
            }
        }
        for (; i < text.size(); ++i) {
            if (member_[bytes[i]]) return i;
        }
        return std::string_view::npos;
    }

private:
    std::array<std::uint8_t, 256> member_{};
};

constexpr ByteSet kMarkupOrReference("<&");
constexpr ByteSet kTagEnds("<>");
constexpr ByteSet kQuotesAndTagEnds("\"'<>");

// A character XML 1.0 allows, as a character reference may name it.
bool xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reference "&...;" whose "&" is at doc[at] (at < doc.size()): the
// position after its ";", or npos when it is not one the gate lets through.
std::size_t reference_end(std::string_view doc, std::size_t at) {
    // Longer than any predefined name or "&#x10FFFF;" with a few leading
    // zeros: not worth reading further.
    constexpr std::size_t kLongest = 16;
    const std::size_t semicolon = doc.substr(at + 1, kLongest).find(';');
    if (semicolon == std::string_view::npos) return std::string_view::npos;
    const std::string_view name = doc.substr(at + 1, semicolon);
    const std::size_t end = at + 1 + semicolon + 1;
    if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") {
        return end;
    }
    if (name.size() < 2 || name[0] != '#') return std::string_view::npos;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::string_view::npos;
    std::uint32_t value = 0;
    for (const char c : digits) {
        const int digit = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return std::string_view::npos;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        // At most 15 digits, so this bound keeps value far from wrapping.
        if (value > 0x10FFFF) return std::string_view::npos;
    }
    return xml_char(value) ? end : std::string_view::npos;
}

bool name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}

bool starts(std::string_view doc, std::size_t at, std::string_view prefix) {
    return doc.substr(at, prefix.size()) == prefix;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The text between one attribute value (or the element's name) and the next
// value's opening quote ends in the value's name, "=" and white space:
// "a x = " gives "x". Read backwards within that text only.
std::string_view attribute_name(std::string_view gap) {
    std::size_t end = gap.size();
    while (end > 0 && blank(gap[end - 1])) --end;
    if (end > 0 && gap[end - 1] == '=') --end;
    while (end > 0 && blank(gap[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !blank(gap[begin - 1]) && gap[begin - 1] != '/') --begin;
    return gap.substr(begin, end - begin);
}

bool namespace_declaration(std::string_view name) {
    return name == "xmlns" || name.substr(0, 6) == "xmlns:";
}

// The encoding an XML declaration names is one whose markup bytes are the
// bytes the gate scanned. A parser that transcodes (UTF-7, EBCDIC, ...)
// would otherwise read a document type the gate never saw.
bool declared_encoding_allowed(std::string_view declaration) {
    const std::size_t name = declaration.find("encoding");
    if (name == std::string_view::npos) return true;
    std::size_t at = name + 8;
    while (at < declaration.size() && blank(declaration[at])) ++at;
    if (at >= declaration.size() || declaration[at] != '=') return false;
    ++at;
    while (at < declaration.size() && blank(declaration[at])) ++at;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) {
        return false;
    }
    const std::size_t end = declaration.find(declaration[at], at + 1);
    if (end == std::string_view::npos) return false;
    const std::string_view value = declaration.substr(at + 1, end - at - 1);
    return same_text(value, "UTF-8") || same_text(value, "US-ASCII") ||
           same_text(value, "ISO-8859-1");
}

}  // namespace

std::optional<std::string> xml_gate_check(std::string_view doc, const XmlLimits& limits) {
    constexpr auto npos = std::string_view::npos;
    if (doc.size() > limits.max_bytes) {
        return "document larger than " + std::to_string(limits.max_bytes) + " bytes";
    }
    if (doc.find('\0') != npos) return "NUL byte not allowed";

    std::size_t pos = starts(doc, 0, "\xEF\xBB\xBF") ? 3 : 0;
    if (starts(doc, pos, "<?xml") && pos + 5 < doc.size() && blank(doc[pos + 5])) {
        const std::size_t end = doc.find("?>", pos);
        if (end != npos && !declared_encoding_allowed(doc.substr(pos, end - pos))) {
            return "encoding not allowed";
        }
    }
    std::size_t depth = 0;
    std::size_t elements = 0;
    const std::string truncated = "truncated document";
    while (pos < doc.size()) {
        const std::size_t text = pos;
        pos = kMarkupOrReference.find_in(doc, pos);
        // Outside the root only white space may stand between markup: bytes
        // a transcoding parser would read as markup are text to the gate.
        if (depth == 0) {
            const std::size_t end = pos == npos ? doc.size() : pos;
            for (std::size_t i = text; i < end; ++i) {
                if (!blank(doc[i])) return "text outside the root element";
            }
        }
        if (pos == npos) break;
        if (doc[pos] == '&') {
            if (depth == 0) return "text outside the root element";
            pos = reference_end(doc, pos);
            if (pos == npos) return "entity reference not allowed";
            continue;
        }
        if (pos + 1 >= doc.size()) return truncated;
        const char next = doc[pos + 1];
        if (next == '?') {
            const std::size_t end = doc.find("?>", pos + 2);
            if (end == npos) return truncated;
            pos = end + 2;
        } else if (next == '!') {
            std::size_t end = npos;
            if (starts(doc, pos, "<!--")) {
                end = doc.find("-->", pos + 4);
            } else if (starts(doc, pos, "<![CDATA[")) {
                end = doc.find("]]>", pos + 9);
            } else if (starts(doc, pos, "<!DOCTYPE")) {
                return "DTD not allowed";
            } else if (starts(doc, pos, "<!ENTITY")) {
                return "entity declaration not allowed";
            } else {
                return "markup declaration not allowed";
            }
            if (end == npos) return truncated;
            pos = end + 3;
        } else if (next == '/') {
            if (depth == 0) return "end tag without start tag";
            const std::size_t end = kTagEnds.find_in(doc, pos + 2);
            if (end == npos) return truncated;
            if (doc[end] == '<') return "malformed end tag";
            --depth;
            pos = end + 1;
        } else if (name_start(next)) {
            if (++elements > limits.max_elements) {
                return "more than " + std::to_string(limits.max_elements) + " elements";
            }
            std::size_t attributes = 0;
            std::size_t namespaces = 0;
            std::size_t at = pos + 2;
            bool closed = false;
            while (at < doc.size()) {
                const std::size_t gap = at;
                at = kQuotesAndTagEnds.find_in(doc, at);
                if (at == npos) break;
                const char c = doc[at];
                if (c == '>') {
                    closed = true;
                    break;
                }
                if (c == '<') return "malformed start tag";
                if (++attributes > limits.max_attributes) {
                    return "more than " + std::to_string(limits.max_attributes) +
                           " attributes in an element";
                }
                if (namespace_declaration(attribute_name(doc.substr(gap, at - gap))) &&
                    ++namespaces > limits.max_namespaces) {
                    return "more than " + std::to_string(limits.max_namespaces) +
                           " namespace declarations in an element";
                }
                const std::size_t quote = doc.find(c, at + 1);
                if (quote == npos) return truncated;
                // The value alone: no scan of it may run past its quote.
                const std::string_view value = doc.substr(at + 1, quote - at - 1);
                for (std::size_t v = 0; v < value.size();) {
                    v = kMarkupOrReference.find_in(value, v);
                    if (v == npos) break;
                    if (value[v] == '<') return "'<' in attribute value";
                    v = reference_end(value, v);
                    if (v == npos) return "entity reference not allowed";
                }
                at = quote + 1;
            }
            if (!closed) return truncated;
            // The character before '>' lies outside any quotes here: a quote
            // would have been skipped whole above.
            if (doc[at - 1] != '/' && ++depth > limits.max_depth) {
                return "nesting deeper than " + std::to_string(limits.max_depth);
            }
            pos = at + 1;
        } else {
            return "malformed markup";
        }
    }
    if (depth != 0) return truncated;
    return std::nullopt;
}

}  // namespace velvane
