# Audio playback: recording outputs, ALSA with a missing device, and ALSA
# into a PulseAudio null sink of the test's own.
velvane_test(audio_playback_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_playback_test.cpp
  LIBS velvane_cast
  LABELS integration
  TIMEOUT 180)
velvane_header_checks(velvane_cast cast/audio/audio_playback.hpp cast/audio/pcm_output.hpp)
