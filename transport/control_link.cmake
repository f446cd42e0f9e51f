# Control link: device identity, trusted peers, the TLS WebSocket transport.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
list(APPEND VELVANE_TRANSPORT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/identity.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/address_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/control_transport.cpp
)
list(APPEND VELVANE_TRANSPORT_LIBS OpenSSL::SSL OpenSSL::Crypto Boost::headers Boost::system
  Threads::Threads)
# GCC 12 reports maybe-uninitialized inside Beast's HTTP parser (a
# boost::optional it cannot see through) once inlined into our code; the
# warning is about the library, not this file.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/control_transport.cpp
    PROPERTIES COMPILE_OPTIONS "-Wno-maybe-uninitialized")
endif()
