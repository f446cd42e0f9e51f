/*
 * Checks and rewrites the texts that set up a WebRTC connection, and hides credentials in log
 * lines. The public functions don't depend on each other and keep no state between calls: one
 * judges the outline of an SDP, one gives bundled media sections a common set of ICE credentials,
 * one checks a candidate, one builds an ICE server URL and one redacts. Input that doesn't pass is
 * answered with false or nullopt, not with an exception. The helpers cut the input into string
 * views, which are valid only as long as the caller's text; finished texts are built as new
 * strings.
 */
#include "bridge/checks/sdp_checks.hpp"

#include <cctype>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace velvane::bridge {

namespace {

// Runs of spaces count as one separator and yield no empty fields, so "a  b " gives two. Only the
// space separates: a tab stays inside its field, for the character checks to refuse.
std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Both length bounds are inclusive, and a minimum of 1 refuses the empty text.
bool all_digits(std::string_view s, std::size_t min_len, std::size_t max_len) {
    if (s.size() < min_len || s.size() > max_len) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool ice_chars(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
    }
    return true;
}

// Accepts visible ASCII only, 0x21 to 0x7e. The unsigned cast matters: where char is signed, bytes
// from 0x80 up would be negative.
bool token_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

// Checks the characters, not the form: IPv4, IPv6 and host names all pass, but so does any other
// mix of these characters.
bool address_chars(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

// The limit of five digits keeps the sum at 99999 or less, so it can't overflow before the range
// check. 65535 passes and 65536 doesn't; 0 and leading zeros are accepted.
bool port_ok(std::string_view s) {
    if (!all_digits(s, 1, 5)) return false;
    unsigned value = 0;
    for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= 65535;
}

// Unlike address_chars this has no colon, so IPv6 literals are refused. Without ':', '@' and '/',
// a host can't shift the parts of the URL that parse_ice_server builds.
bool host_ok(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// Writes each byte outside the unreserved set as two hex digits: ':' is 0x3A, so it becomes "%3A".
// The unsigned value keeps both table indexes within 0 to 15.
std::string percent_escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// The lines of an SDP text, without their CR LF or LF.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < sdp.size()) {
        std::size_t end = sdp.find('\n', i);
        // A last line without a newline runs to the end of the text. A final newline adds no empty
        // line, while blank lines in between are kept, so indexes match the lines of the input.
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(i, end - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        i = end + 1;
    }
    return lines;
}

}  // namespace

// Requires "v=0" as the very first line and at least one each of "o=", "s=" and "m=" after it, in
// any order. The count is written even when the result is false, and sections may be null.
bool sdp_shape_ok(std::string_view sdp, int* sections) {
    const std::vector<std::string_view> lines = sdp_lines(sdp);
    const bool version = !lines.empty() && lines.front() == "v=0";
    bool origin = false;
    bool session_name = false;
    int media = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.substr(0, 2) == "o=") {
            origin = true;
        } else if (line.substr(0, 2) == "s=") {
            session_name = true;
        } else if (line.substr(0, 2) == "m=") {
            ++media;
        }
    }
    if (sections) *sections = media;
    return version && origin && session_name && media > 0;
}

namespace {


// substr cuts at the end of the text, so a text shorter than the prefix compares unequal and
// doesn't throw.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// One media section: its line range and the values that decide the rewrite.
struct Section {
    std::size_t first = 0;  // the "m=" line
    std::size_t end = 0;    // one past its last line
    std::string_view mid;
    // Unset means that the section has no such line and the session's value applies; a line with
    // an empty value counts as set.
    std::optional<std::string_view> ufrag;
    std::optional<std::string_view> pwd;
};

}  // namespace

// Makes every section of the BUNDLE group use the ICE credentials of the tagged section, the one
// whose mid comes first in the group. The first pass collects sections and credentials, the second
// writes the text. With group "0 1" and different credentials in each, section 1 gets those of
// section 0 and loses its candidate lines. When nothing differs, the input comes back byte for
// byte.
std::string share_bundle_transport(std::string_view sdp) {
    constexpr std::string_view group_prefix = "a=group:BUNDLE";
    constexpr std::string_view mid_prefix = "a=mid:";
    constexpr std::string_view ufrag_prefix = "a=ice-ufrag:";
    constexpr std::string_view pwd_prefix = "a=ice-pwd:";
    const std::vector<std::string_view> lines = sdp_lines(sdp);
    std::vector<std::string_view> bundled;
    std::optional<std::string_view> session_ufrag;
    std::optional<std::string_view> session_pwd;
    std::vector<Section> sections;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (starts_with(line, "m=")) {
            // A section is assumed to reach the end of the text until the next "m=" line closes
            // it.
            if (!sections.empty()) sections.back().end = i;
            sections.push_back(Section{i, lines.size(), {}, {}, {}});
            continue;
        }
        if (sections.empty()) {
            // Only the first group counts: a second BUNDLE group would be a
            // second transport, which webrtcbin does not build either.
            if (starts_with(line, group_prefix) && bundled.empty() &&
                (line.size() == group_prefix.size() || line[group_prefix.size()] == ' ')) {
                bundled = split_spaces(line.substr(group_prefix.size()));
            } else if (starts_with(line, ufrag_prefix)) {
                // At session level the last value wins, whereas within a section the first one is
                // kept.
                session_ufrag = line.substr(ufrag_prefix.size());
            } else if (starts_with(line, pwd_prefix)) {
                session_pwd = line.substr(pwd_prefix.size());
            }
            continue;
        }
        Section& section = sections.back();
        if (starts_with(line, mid_prefix) && section.mid.empty()) {
            section.mid = line.substr(mid_prefix.size());
        } else if (starts_with(line, ufrag_prefix) && !section.ufrag) {
            section.ufrag = line.substr(ufrag_prefix.size());
        } else if (starts_with(line, pwd_prefix) && !section.pwd) {
            section.pwd = line.substr(pwd_prefix.size());
        }
    }
    // A set, so that an offer of many sections and a long group stays linear.
    const std::unordered_set<std::string_view> group(bundled.begin(), bundled.end());
    // A section without a mid can't be named by a group, so it is never rewritten.
    auto in_group = [&](std::string_view mid) { return !mid.empty() && group.count(mid) != 0; };
    // Points into sections, which must not grow from here on. It stays null without a group, or
    // when no section has the group's first mid; then both tag values are unset and nothing is
    // rewritten.
    const Section* tagged = nullptr;
    if (!bundled.empty()) {
        for (const Section& section : sections) {
            if (section.mid == bundled.front()) {
                tagged = &section;
                break;
            }
        }
    }
    const auto effective = [](const std::optional<std::string_view>& own,
                              const std::optional<std::string_view>& session) {
        return own ? own : session;
    };
    const std::optional<std::string_view> tag_ufrag =
        tagged ? effective(tagged->ufrag, session_ufrag) : std::nullopt;
    const std::optional<std::string_view> tag_pwd =
        tagged ? effective(tagged->pwd, session_pwd) : std::nullopt;
    // Which sections take the tagged one's transport.
    std::vector<bool> rewritten(sections.size(), false);
    bool any = false;
    // Both tagged values are needed, since the second pass dereferences them for each rewritten
    // section. A section with no credentials, own or from the session, compares unequal and is
    // rewritten too.
    for (std::size_t s = 0; s < sections.size() && tag_ufrag && tag_pwd; ++s) {
        const Section& section = sections[s];
        if (&section == tagged || !in_group(section.mid)) continue;
        if (effective(section.ufrag, session_ufrag) != tag_ufrag ||
            effective(section.pwd, session_pwd) != tag_pwd) {
            rewritten[s] = true;
            any = true;
        }
    }
    std::string out;
    if (!any) {
        // This path keeps the original line endings; the rewriting below ends every line with CR
        // LF, even where the input had a bare LF.
        out.assign(sdp);
        return out;
    }
    out.reserve(sdp.size() + 64);
    std::size_t section = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        while (section < sections.size() && i >= sections[section].end) ++section;
        // Lines before the first "m=" come with section at 0 but lie ahead of its first line, so
        // the session part is copied unchanged.
        const bool in_section = section < sections.size() && i >= sections[section].first;
        const bool rewrite = in_section && rewritten[section];
        if (rewrite && i == sections[section].first) {
            out.append(line).append("\r\n");
            // A section that had none of its own (it used the session's)
            // still gets the tagged section's.
            if (!sections[section].ufrag) {
                out.append(ufrag_prefix).append(*tag_ufrag).append("\r\n");
            }
            if (!sections[section].pwd) {
                out.append(pwd_prefix).append(*tag_pwd).append("\r\n");
            }
            continue;
        }
        // Credential lines the section already had are replaced where they stand; the ones it
        // lacked were added after its "m=" line, so neither case yields duplicates.
        if (rewrite && starts_with(line, ufrag_prefix)) {
            out.append(ufrag_prefix).append(*tag_ufrag).append("\r\n");
        } else if (rewrite && starts_with(line, pwd_prefix)) {
            out.append(pwd_prefix).append(*tag_pwd).append("\r\n");
        } else if (rewrite && starts_with(line, "a=candidate:")) {
            // Addresses a transport of its own, which the bundle leaves.
        } else {
            out.append(line).append("\r\n");
        }
    }
    return out;
}

// Accepts a candidate with or without its "candidate:" prefix and returns it with exactly one. The
// fields are only checked; their text and spacing stay as given.
std::optional<std::string> normalize_candidate(std::string_view candidate) {
    std::string_view body = candidate;
    constexpr std::string_view prefix = "candidate:";
    if (body.substr(0, prefix.size()) == prefix) body.remove_prefix(prefix.size());
    // split_spaces would skip a leading space and take the second field for the foundation, so an
    // empty foundation has to be caught here.
    if (body.empty() || body.front() == ' ') return std::nullopt;
    for (char c : body) {
        if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    }
    const auto f = split_spaces(body);
    // foundation component transport priority address port "typ" type
    if (f.size() < 8) return std::nullopt;
    // Component and priority are checked by their number of digits, and a component of "0" is
    // refused.
    if (!ice_chars(f[0]) || !all_digits(f[1], 1, 3) || f[1] == "0") return std::nullopt;
    if (!token_chars(f[2]) || !all_digits(f[3], 1, 10) || !address_chars(f[4]) || !port_ok(f[5]))
        return std::nullopt;
    if (f[6] != "typ" || !token_chars(f[7])) return std::nullopt;
    // Index of the first field not yet checked. After raddr and rport it is 12, so 14 fields leave
    // one extension pair and 13 are refused. An rport without raddr before it is treated as an
    // ordinary extension.
    std::size_t k = 8;
    if (k < f.size() && f[k] == "raddr") {
        if (k + 1 >= f.size() || !address_chars(f[k + 1])) return std::nullopt;
        k += 2;
        if (k < f.size() && f[k] == "rport") {
            if (k + 1 >= f.size() || !port_ok(f[k + 1])) return std::nullopt;
            k += 2;
        }
    }
    // Extensions come in name/value pairs.
    if ((f.size() - k) % 2 != 0) return std::nullopt;
    for (; k < f.size(); ++k) {
        if (!token_chars(f[k])) return std::nullopt;
    }
    return std::string(prefix) + std::string(body);
}

std::optional<IceServer> parse_ice_server(std::string_view uri, std::string_view username,
                                          std::string_view password) {
    IceServer server;
    std::string_view rest;
    std::string scheme;
    if (uri.substr(0, 5) == "stun:") {
        scheme = "stun";
        rest = uri.substr(5);
    } else if (uri.substr(0, 5) == "turn:") {
        scheme = "turn";
        server.turn = true;
        rest = uri.substr(5);
    } else if (uri.substr(0, 6) == "turns:") {
        scheme = "turns";
        server.turn = true;
        rest = uri.substr(6);
    } else {
        return std::nullopt;
    }
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        // The query keeps its '?' so that it can be appended as it is. It is cut off before the
        // port is looked for, and only turn and turns may have one.
        query = rest.substr(q);
        rest = rest.substr(0, q);
        if (!server.turn) return std::nullopt;
        for (char c : query) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '?' || c == '=' ||
                  c == '&')) {
                return std::nullopt;
            }
        }
    }
    std::string_view host = rest;
    // The standard ports, used when the URI names none: 5349 for TLS and 3478 otherwise.
    std::string port = scheme == "turns" ? "5349" : "3478";
    // Splits at the last colon. An earlier colon stays in the host and is refused by host_ok; a
    // colon with nothing after it fails in port_ok.
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        if (!port_ok(rest.substr(colon + 1))) return std::nullopt;
        port = std::string(rest.substr(colon + 1));
    }
    if (!host_ok(host)) return std::nullopt;
    server.url = scheme + "://";
    if (server.turn) {
        // Escaping keeps a ':' or '@' in the credentials from being read as a separator.
        // redact_secrets relies on the first '@' in such a URL being the one before the host.
        server.url += percent_escape(username) + ":" + percent_escape(password) + "@";
    }
    server.url += std::string(host) + ":" + port + std::string(query);
    return server;
}

namespace {

// Stands in for a secret; the length still shows whether a value was empty or cut short.
void append_length(std::string& out, std::size_t length) {
    out += '<';
    out += std::to_string(length);
    out += " bytes>";
}

}  // namespace

// Copies the line from left to right and replaces each value after a known key, and the
// credentials of a TURN URL, with its length. "pwd=abc, x" becomes "pwd=<3 bytes>, x".
std::string redact_secrets(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    // Finds where a value ends: at the first separator, quote or '@', or at the end of the line. A
    // key at the very end gives a length of 0.
    auto value_end = [&](std::size_t from) {
        std::size_t j = from;
        while (j < line.size() && line[j] != ' ' && line[j] != '\r' && line[j] != '\n' &&
               line[j] != ',' && line[j] != ';' && line[j] != '"' && line[j] != '\'' &&
               line[j] != ')' && line[j] != '@') {
            ++j;
        }
        return j;
    };
    while (i < line.size()) {
        // "ice-pwd:" (SDP), "pwd:" / "pwd=" / "pwd " (ICE stacks), "password".
        std::size_t skip = 0;
        // Keys are tried at every position, also in the middle of a word, so "ice-pwd=" is caught
        // at its "pwd=" part.
        for (std::string_view key : {"ice-pwd:", "password:", "password=", "password ",
                                     "passwd:", "pwd:", "pwd=", "pwd "}) {
            if (line.substr(i, key.size()) == key) {
                skip = key.size();
                break;
            }
        }
        if (skip == 0 && (line.substr(i, 7) == "turn://" || line.substr(i, 8) == "turns://")) {
            // turn(s)://user:pass@host: hide everything before '@'.
            const std::size_t start = i + (line[i + 4] == 's' ? 8 : 7);
            const std::size_t at = line.find('@', start);
            const std::size_t space = line.find(' ', start);
            // An '@' after a space belongs to later text, so a URL without credentials is copied
            // as it is.
            if (at != std::string_view::npos && (space == std::string_view::npos || at < space)) {
                out.append(line.substr(i, start - i));
                append_length(out, at - start);
                i = at;
                continue;
            }
        }
        if (skip != 0) {
            out.append(line.substr(i, skip));
            const std::size_t end = value_end(i + skip);
            append_length(out, end - (i + skip));
            // The separator is left for the next pass. The end lies beyond the key, so the loop
            // moves on even when the value is empty.
            i = end;
            continue;
        }
        out += line[i];
        ++i;
    }
    return out;
}

}  // namespace velvane::bridge
