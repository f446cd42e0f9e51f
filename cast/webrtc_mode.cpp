// The WebRTC session mode of the cast receiver.
#include "cast/cast_session.hpp"

#include <stdexcept>

namespace velvane::cast_session {

const RtcBridge& real_rtc_bridge() {
    static const RtcBridge table{
        vl_rtc_abi_version,    vl_rtc_set_codecs,      vl_rtc_create,
        vl_rtc_destroy,        vl_rtc_receiver_codecs, vl_rtc_create_answer,
        vl_rtc_set_remote_sdp, vl_rtc_poll_event,      vl_rtc_read_audio,
        vl_rtc_read_video,
    };
    return table;
}

void receive_rtc(Session&, cast_transport::Channel&, bool, const CastTimeouts&, const RtcBridge&) {
    // Not streamed yet: the session ends as a sender's broken dialogue would.
    throw std::runtime_error("Invalid cast wire data");
}

}  // namespace velvane::cast_session
