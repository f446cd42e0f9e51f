# Audio playback: FFmpeg decoding and resampling, the ALSA output. A library
# of its own (no bridge code), so the fuzz tree can take it alone; the cast
# library links it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VL_CAST_AUDIO REQUIRED IMPORTED_TARGET libavcodec libavutil libswresample)
pkg_check_modules(VL_CAST_ALSA REQUIRED IMPORTED_TARGET alsa)
velvane_library(velvane_cast_audio
  ${CMAKE_CURRENT_LIST_DIR}/audio/audio_playback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio/pcm_output.cpp
)
# FFmpeg's headers only: its libraries are opened on first use.
target_include_directories(velvane_cast_audio SYSTEM PUBLIC ${VL_CAST_AUDIO_INCLUDE_DIRS})
target_link_libraries(velvane_cast_audio PUBLIC velvane_core PkgConfig::VL_CAST_ALSA
  ${CMAKE_DL_LIBS})
list(APPEND VELVANE_CAST_LIBS velvane_cast_audio)
