# The WebRTC session mode of the cast receiver and the bridge table it calls.
list(APPEND VELVANE_CAST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_mode.cpp
)
