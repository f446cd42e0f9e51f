#pragma once
// The SDP text handling of the cast receiver's WebRTC mode: the checks of a
// received offer, the complete answer sent back (every gathered candidate
// written into its own media section) and the SDP trace under
// VL_CAST_SDP_TRACE. Plain functions over strings; trace_sdp writes to
// standard error, everything else has no side effects. Nothing throws but
// std::bad_alloc.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace velvane::cast_session {

// An offer or answer on the cast channel holds at most this many bytes.
inline constexpr std::size_t max_rtc_sdp = 262144;

// True when a received offer may be applied: 1 to 262144 bytes without a NUL
// byte; for an audio-only session also a data channel section
// ("\nm=application ") that is not rejected ("\nm=application 0 ") and
// neither an audio nor a video section.
bool rtc_offer_acceptable(const std::string& offer, bool audio_only);

// The complete answer: every line of `answer` (split at LF, one trailing CR
// removed) ended with CRLF, and after the last line of the n-th media
// section (counted from 0) one "a=" line per candidate of index n, in the
// order given. Candidates of an index without a section are left out.
std::string compose_answer(const std::string& answer,
                           const std::map<int, std::vector<std::string>>& candidates);

// The trace lines of one SDP text: "[cast-sdp] <label> bytes=<n> head=" with
// up to five bytes in hex, then the m=, c=, a=rtpmap:, a=fmtp:, a=mid:,
// a=setup:, a=group: and a=candidate: lines (a candidate cut before
// " ufrag "), and for a=ice-ufrag: and a=ice-pwd: only the value's length,
// never the value. trace_sdp writes them to standard error (flushed) when
// VL_CAST_SDP_TRACE is set and does nothing otherwise.
std::string format_sdp_trace(const std::string& label, const std::string& sdp);
void trace_sdp(const std::string& label, const std::string& sdp);

}  // namespace velvane::cast_session
