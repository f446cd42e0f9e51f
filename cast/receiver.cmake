# The cast receiver: sessions, the profile choice and the framed media stream.
list(APPEND VELVANE_CAST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cast_receiver.cpp
)
