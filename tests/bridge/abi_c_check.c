/* The interface header compiles as plain C. */
#include "bridge/vl_webrtc.h"

int bridge_abi_from_c(void) {
    RtcEvent* event = 0;
    RtcConfig config = {sizeof(RtcConfig), 0, 0, 0, 0};
    (void)event;
    return config.size == 32 ? vl_rtc_abi_version() : -1;
}
