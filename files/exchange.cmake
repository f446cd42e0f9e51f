# The file exchange over the control link: its messages, the receiving and
# sending halves, and the naming and publishing of received files.
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/file_exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/receive_naming.cpp
)
list(APPEND VELVANE_FILES_LIBS velvane_media)
