# The WebRTC session mode: the test sender's WebRTC side (webrtcbin), the
# answer and trace formats and the faults of a bridge stand-in on loopback,
# and whole sessions against cast_sender in a namespace pair.
target_sources(cast_sender PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cast_sender_rtc.cpp)
target_link_libraries(cast_sender PRIVATE PkgConfig::VL_GST)

velvane_header_checks(velvane_cast cast/cast_session.hpp cast/rtc_sdp/rtc_sdp.hpp)

velvane_test(cast_webrtc_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_session_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cast_webrtc_e2e_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cast_rtc_support.cpp
  LIBS velvane_cast velvane_test_support
  LABELS netns integration peer slow
  TIMEOUT 600)
add_dependencies(cast_webrtc_e2e cast_sender)
target_compile_definitions(cast_webrtc_e2e PRIVATE
  VL_CAST_SENDER="$<TARGET_FILE:cast_sender>")
