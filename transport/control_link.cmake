# Control link: device identity, trusted peers, the TLS WebSocket transport.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
list(APPEND VELVANE_TRANSPORT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/identity.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/address_text.cpp
)
list(APPEND VELVANE_TRANSPORT_LIBS OpenSSL::SSL OpenSSL::Crypto Boost::headers Boost::system
  Threads::Threads)
