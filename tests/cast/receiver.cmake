# The cast receiver: profile choice, session start and negotiation against
# the test sender cast_sender, and framed casts end to end on 127.0.0.1 (the
# long full-HD run with sound in a binary of its own, labelled slow).
velvane_test(cast_receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_receiver_test.cpp
             LIBS velvane_cast LABELS integration peer tsan TIMEOUT 300)
velvane_test(cast_media_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_media_e2e_test.cpp
             LIBS velvane_cast LABELS integration peer TIMEOUT 300)
velvane_test(cast_media_e2e_slow SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_media_e2e_test.cpp
             LIBS velvane_cast LABELS integration peer slow TIMEOUT 300)
target_compile_definitions(cast_media_e2e_slow PRIVATE VL_CAST_E2E_SLOW=1)
foreach(t cast_receiver cast_media_e2e cast_media_e2e_slow)
  add_dependencies(${t} cast_sender)
  target_compile_definitions(${t} PRIVATE VL_CAST_SENDER="$<TARGET_FILE:cast_sender>")
endforeach()
velvane_header_checks(velvane_cast cast/cast_receiver.hpp)
# The receiver's WebRTC sessions in a namespace pair (needs root).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/cast_rtc_support.cpp)
  velvane_test(cast_receiver_webrtc
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_receiver_webrtc_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cast_rtc_support.cpp
    LIBS velvane_cast LABELS netns integration peer tsan TIMEOUT 300)
  add_dependencies(cast_receiver_webrtc cast_sender)
  target_compile_definitions(cast_receiver_webrtc PRIVATE
    VL_CAST_SENDER="$<TARGET_FILE:cast_sender>")
endif()
