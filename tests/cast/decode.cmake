# Tests of the cast types, the codec table and the cast video decoder.
velvane_header_checks(velvane_cast
  cast/cast_types.hpp cast/decoder/annex_b.hpp cast/codec_table.hpp cast/gpu_texture_renderer.hpp)

velvane_test(cast_types SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_types_test.cpp LIBS velvane_cast)

velvane_test(codec_table SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annex_b_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_texture_renderer_test.cpp
  LIBS velvane_cast TIMEOUT 300)

velvane_header_checks(velvane_cast cast/encoder/video_encoder.hpp bridge/letterbox.hpp)
velvane_test(cast_encoders SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_encoder_test.cpp
  LIBS velvane_cast TIMEOUT 300)

# FFmpeg's messages through the program's log.
velvane_test(cast_ffmpeg_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_log_test.cpp
  LIBS velvane_cast spdlog::spdlog LABELS unit tsan)
