# Cast channel: the pinned TLS connection of a cast session and the wire
# encoding of its messages.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Threads REQUIRED)
list(APPEND VELVANE_CAST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/cast_wire.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cast_channel.cpp
)
list(APPEND VELVANE_CAST_LIBS OpenSSL::SSL OpenSSL::Crypto Boost::headers Threads::Threads)
