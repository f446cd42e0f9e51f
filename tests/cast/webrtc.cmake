# The WebRTC session mode: the test sender's WebRTC side (webrtcbin), the
# answer and trace formats and the faults of a bridge stand-in on loopback,
# and whole sessions against cast_sender in a namespace pair.
target_sources(cast_sender PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cast_sender_rtc.cpp)
target_link_libraries(cast_sender PRIVATE PkgConfig::VL_GST vl_webrtc velvane_cast_decoder
  velvane_cast_encoder)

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

# This library's sending side against the cast receiver's WebRTC mode, in
# the namespace pair: cast_sender --bridge 1 pushes frames and AAC through
# vl_webrtc.
velvane_test(bridge_loopback
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_loopback_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cast_rtc_support.cpp
  LIBS velvane_cast velvane_test_support
  LABELS netns integration slow
  TIMEOUT 300)
add_dependencies(bridge_loopback cast_sender)
# Its recovery bound (a clean picture within 1 s of an outage) needs the CPU
# the two encoders and decoders of this test take; not beside the whole suite.
set_tests_properties(bridge_loopback PROPERTIES RUN_SERIAL TRUE)
target_compile_definitions(bridge_loopback PRIVATE
  VL_CAST_SENDER="$<TARGET_FILE:cast_sender>")

# The cast receiver when its answer refuses a section of the offer: a
# refused data channel leaves the video playing, a refused video ends the
# session.
velvane_test(bridge_answer_rejected_receiver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/answer_rejected_receiver_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cast_rtc_support.cpp
  LIBS velvane_cast velvane_test_support
  LABELS netns integration tsan
  TIMEOUT 240)
add_dependencies(bridge_answer_rejected_receiver cast_sender)
target_compile_definitions(bridge_answer_rejected_receiver PRIVATE
  VL_CAST_SENDER="$<TARGET_FILE:cast_sender>")
