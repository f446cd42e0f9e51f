# The WebRTC session mode of the cast receiver and the bridge table it calls.
list(APPEND VELVANE_CAST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_mode.cpp
)
# The SDP text handling stands alone (no bridge), so its fuzzer links it
# without the bridge library.
velvane_library(velvane_cast_rtc_sdp ${CMAKE_CURRENT_LIST_DIR}/rtc_sdp/rtc_sdp.cpp)
list(APPEND VELVANE_CAST_LIBS velvane_cast_rtc_sdp)
