# Tests of the chunked file receiver and the pinned HTTPS download.
velvane_test(files_receiver SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_receiver_test.cpp
  LIBS velvane_files)
velvane_test(files_https_download
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/https_download_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/canned_https_server.cpp
  LIBS velvane_files velvane_media velvane_transport LABELS integration)
velvane_header_checks(velvane_files files/file_receiver.hpp files/https_download.hpp)
# The core's download family over the real download, media server and
# control transport (no stand-ins).
velvane_test(files_https_download_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/https_download_core_test.cpp
  LIBS velvane_facade velvane_files velvane_media velvane_transport LABELS integration)
