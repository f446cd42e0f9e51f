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
# Registering the codecs opens no codec library; the first decoder does.
velvane_test(cast_codecs_first_use SOURCES ${CMAKE_CURRENT_LIST_DIR}/codecs_first_use_test.cpp
  LIBS velvane_cast)
# The test logs through FFmpeg of its own (the program opens it on first use).
pkg_check_modules(VL_CAST_LOG_TEST_AV REQUIRED IMPORTED_TARGET libavutil)
velvane_test(cast_ffmpeg_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_log_test.cpp
  LIBS velvane_cast spdlog::spdlog PkgConfig::VL_CAST_LOG_TEST_AV LABELS unit tsan)
