# Cast types, the codec table with the cast video decoder (FFmpeg) and the
# texture renderer. The decoder and its access-unit scanning form a library
# of their own (no bridge code, so the fuzz tree can take it alone); the
# codec table is installed in the WebRTC bridge, which the cast library
# links.
pkg_check_modules(VL_CAST_DECODE_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
velvane_library(velvane_cast_decoder
  ${CMAKE_CURRENT_LIST_DIR}/decoder/annex_b.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoder/video_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoder/ffmpeg_log.cpp
)
# FFmpeg's headers only: its libraries are opened on first use.
target_include_directories(velvane_cast_decoder SYSTEM PUBLIC ${VL_CAST_DECODE_AV_INCLUDE_DIRS})
target_link_libraries(velvane_cast_decoder PUBLIC ${CMAKE_DL_LIBS})
target_link_libraries(velvane_cast_decoder PRIVATE spdlog::spdlog)

list(APPEND VELVANE_CAST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cast_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_texture_renderer.cpp
)
list(APPEND VELVANE_CAST_LIBS velvane_cast_decoder vl_webrtc)

# The encoders of the codec table: FFmpeg by name and x265. No bridge code.
pkg_check_modules(VL_CAST_ENCODE REQUIRED IMPORTED_TARGET libavcodec libavutil x265)
velvane_library(velvane_cast_encoder ${CMAKE_CURRENT_LIST_DIR}/encoder/video_encoder.cpp)
target_include_directories(velvane_cast_encoder SYSTEM PUBLIC ${VL_CAST_ENCODE_INCLUDE_DIRS})
# The encoders route FFmpeg's log as the decoders do.
target_link_libraries(velvane_cast_encoder PUBLIC velvane_cast_decoder ${CMAKE_DL_LIBS})
list(APPEND VELVANE_CAST_LIBS velvane_cast_encoder)
