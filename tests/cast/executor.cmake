# Tests of the playback command executor.
if(TARGET velvane_playback)
  velvane_test(player_executor SOURCES executor_test.cpp
    LIBS velvane_playback velvane_player velvane_player_test_fixtures LABELS integration)
  velvane_header_checks(velvane_playback cast/playback_controller.hpp)
endif()
