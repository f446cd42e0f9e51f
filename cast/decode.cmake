# Cast types, the codec table with the cast video decoder (FFmpeg) and the
# texture renderer. The codec table is installed in the WebRTC bridge, which
# the cast library links.
pkg_check_modules(VL_CAST_DECODE_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
list(APPEND VELVANE_CAST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cast_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annex_b.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_texture_renderer.cpp
)
list(APPEND VELVANE_CAST_LIBS PkgConfig::VL_CAST_DECODE_AV vl_webrtc)
