# The chunked file receiver and the pinned HTTPS download of offered files.
# The pin check shares the certificate digest of the control link.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/file_receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/https_download.cpp
)
list(APPEND VELVANE_FILES_LIBS velvane_transport OpenSSL::SSL OpenSSL::Crypto Boost::headers
     Boost::system Threads::Threads)
