# Audio playback: FFmpeg decoding and resampling, the ALSA output.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VL_CAST_AUDIO REQUIRED IMPORTED_TARGET alsa libavcodec libavutil libswresample)
list(APPEND VELVANE_CAST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/audio_playback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pcm_output.cpp)
list(APPEND VELVANE_CAST_LIBS PkgConfig::VL_CAST_AUDIO)
