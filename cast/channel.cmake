# Cast channel: the pinned TLS connection of a cast session and the wire
# encoding of its messages. The wire encoding is a library of its own (no
# bridge code), so its fuzzer builds alone; the cast library links it.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Threads REQUIRED)
velvane_library(velvane_cast_wire ${CMAKE_CURRENT_SOURCE_DIR}/wire/cast_wire.cpp)
list(APPEND VELVANE_CAST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/cast_channel.cpp
)
list(APPEND VELVANE_CAST_LIBS velvane_cast_wire OpenSSL::SSL OpenSSL::Crypto Boost::headers
  Threads::Threads)
