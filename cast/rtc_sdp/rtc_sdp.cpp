// SDP text handling of the WebRTC session mode: the offer checks, the
// complete answer and the SDP trace. No bridge code, so the fuzz tree takes
// it alone.
#include "cast/rtc_sdp/rtc_sdp.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velvane::cast_session {

namespace {

// A text shorter than the prefix is no error: substr clamps to what is there, and the shorter view
// compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Lines split at LF; one trailing CR removed from each. The empty remainder
// after a final LF is no line of its own.
std::vector<std::string_view> sdp_lines(std::string_view text) {
    // The lines are views into `text`, so the caller's string must outlive them. Blank lines stay
    // in the list as empty views.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // For an unterminated last line, end is text.size(), so start moves past the size and the
        // loop ends.
        start = end + 1;
    }
    return lines;
}

void append_candidates(std::string& out, const std::map<int, std::vector<std::string>>& candidates,
                       int index) {
    const auto it = candidates.find(index);
    if (it == candidates.end()) return;
    for (const std::string& candidate : it->second) {
        out += "a=";
        out += candidate;
        out += "\r\n";
    }
}

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

}  // namespace

bool rtc_offer_acceptable(const std::string& offer, bool audio_only) {
    // The NUL search covers the whole string because the offer later reaches the bridge through
    // c_str(), where a NUL would cut it short.
    if (offer.empty() || offer.size() > max_rtc_sdp || offer.find('\0') != std::string::npos) {
        return false;
    }
    if (!audio_only) return true;
    // The leading line feed ties each needle to a line start. One data channel section with port 0
    // refuses the offer, even beside another with a real port.
    return contains(offer, "\nm=application ") && !contains(offer, "\nm=application 0 ") &&
           !contains(offer, "\nm=video ") && !contains(offer, "\nm=audio ");
}

std::string compose_answer(const std::string& answer,
                           const std::map<int, std::vector<std::string>>& candidates) {
    std::string out;
    out.reserve(answer.size() + 64 * candidates.size() + 256);
    // -1 stands for the session-level lines before the first m= line, which get no candidates.
    int index = -1;
    for (std::string_view line : sdp_lines(answer)) {
        if (starts_with(line, "m=")) {
            // index still names the section that just ended, so its candidates must go out before
            // the increment and the new m= line. With two sections and candidates for 0, 1 and 2,
            // those of 0 precede the second m= line, those of 1 end the text and those of 2 are
            // dropped.
            if (index >= 0) append_candidates(out, candidates, index);
            ++index;
        }
        out += line;
        out += "\r\n";
    }
    if (index >= 0) append_candidates(out, candidates, index);
    return out;
}

std::string format_sdp_trace(const std::string& label, const std::string& sdp) {
    std::string out;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " bytes=%zu head=", sdp.size());
    out += "[cast-sdp] " + label + buffer;
    for (std::size_t i = 0; i < sdp.size() && i < 5; ++i) {
        // Without the unsigned cast, a negative char would be sign-extended: byte C3 could print
        // as FFFFFFC3.
        std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned char>(sdp[i]));
        out += buffer;
    }
    out += '\n';
    static constexpr std::string_view secrets[] = {"a=ice-ufrag:", "a=ice-pwd:"};
    static constexpr std::string_view shown[] = {
        "m=", "c=", "a=rtpmap:", "a=fmtp:", "a=mid:", "a=setup:", "a=group:", "a=candidate:"};
    for (std::string_view line : sdp_lines(sdp)) {
        bool done = false;
        for (std::string_view secret : secrets) {
            if (starts_with(line, secret)) {
                // "a=ice-pwd:abcd" prints as "a=ice-pwd:<4 bytes>"; the CR is already gone and not
                // counted.
                std::snprintf(buffer, sizeof buffer, "<%zu bytes>\n", line.size() - secret.size());
                out += "[cast-sdp] ";
                out += secret;
                out += buffer;
                done = true;
                break;
            }
        }
        if (done) continue;
        for (std::string_view prefix : shown) {
            if (starts_with(line, prefix)) {
                // Printed as a C string: a NUL ends it, like the cut.
                for (std::string_view end :
                     {std::string_view(" ufrag "), std::string_view("\0", 1)}) {
                    // The NUL view needs its explicit length: built from a plain C string it would
                    // be empty, match at 0 and cut the whole line.
                    const std::size_t cut = line.find(end);
                    if (cut != std::string_view::npos) line = line.substr(0, cut);
                }
                out += "[cast-sdp] ";
                out += line;
                out += '\n';
                break;
            }
        }
    }
    return out;
}

void trace_sdp(const std::string& label, const std::string& sdp) {
    // Only the variable's presence counts, so an empty value also turns the trace on.
    if (std::getenv("VL_CAST_SDP_TRACE") == nullptr) return;
    const std::string text = format_sdp_trace(label, sdp);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velvane::cast_session
