# Tests of the playback command executor. The storage checks of LOAD_REMOTE
# are stand-ins until the storage endpoint is built.
if(TARGET velvane_playback)
  velvane_test(player_executor SOURCES executor_test.cpp executor_storage_stand_in.cpp
    LIBS velvane_playback velvane_player velvane_player_test_fixtures LABELS integration)
  velvane_header_checks(velvane_playback cast/playback_controller.hpp)
endif()
