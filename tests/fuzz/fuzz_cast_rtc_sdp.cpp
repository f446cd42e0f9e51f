// The SDP text a sender's offer brings: the offer checks, the trace and the
// complete answer built from it, with the invariants a receiver relies on.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cast/rtc_sdp/rtc_sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velvane::cast_session;
    if (size < 1) {
        return 0;
    }
    // The first byte picks the session kind and how many candidates go in.
    const bool audio_only = (data[0] & 1) != 0;
    const int sections = (data[0] >> 1) & 15;
    const std::string sdp(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool acceptable = rtc_offer_acceptable(sdp, audio_only);
    if (acceptable && (sdp.empty() || sdp.find('\0') != std::string::npos)) {
        __builtin_trap();
    }
    const std::string trace = format_sdp_trace("received offer", sdp);
    if (trace.rfind("[cast-sdp] received offer bytes=", 0) != 0 || trace.back() != '\n') {
        __builtin_trap();
    }
    std::map<int, std::vector<std::string>> candidates;
    for (int i = 0; i < sections; ++i) {
        candidates[i].push_back("candidate:" + std::to_string(i) + " 1 UDP 1 192.0.2.2 9 typ host");
    }
    const std::string answer = compose_answer(sdp, candidates);
    // Every line ends in CRLF: no LF without its CR.
    for (std::size_t at = answer.find('\n'); at != std::string::npos;
         at = answer.find('\n', at + 1)) {
        if (at == 0 || answer[at - 1] != '\r') {
            __builtin_trap();
        }
    }
    return 0;
}
