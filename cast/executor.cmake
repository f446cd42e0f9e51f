# The playback command executor, a library of its own so that velvane_cast
# does not pull in libmpv. The storage checks of LOAD_REMOTE come from
# velvane_files once its storage endpoint is built; until then test binaries
# link stand-ins of them.
velvane_library(velvane_playback
  ${CMAKE_CURRENT_SOURCE_DIR}/playback_controller.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/playback_controller.hpp
)
target_link_libraries(velvane_playback PUBLIC velvane_core velvane_player velvane_media)
if(TARGET velvane_files)
  target_link_libraries(velvane_playback PUBLIC velvane_files)
endif()
