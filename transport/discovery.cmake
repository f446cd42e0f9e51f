# Discovery: the DNS message codec (its own small library, shared with the
# AirPlay responder), the DNS-SD service over the platform's multicast DNS,
# and the probe-confirmed device list.
velvane_library(velvane_dns ${CMAKE_CURRENT_LIST_DIR}/dns/dns_message.cpp)

find_package(Boost 1.74 REQUIRED)
list(APPEND VELVANE_TRANSPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery_interface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dns_sd.cpp
)
list(APPEND VELVANE_TRANSPORT_LIBS velvane_mdns Boost::boost Threads::Threads)
