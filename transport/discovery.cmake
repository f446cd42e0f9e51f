# Discovery: the DNS-SD service over the platform's multicast DNS and the
# probe-confirmed device list. The DNS message codec and the interface
# listing live in platform/.
find_package(Boost 1.74 REQUIRED)
list(APPEND VELVANE_TRANSPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dns_sd.cpp
)
list(APPEND VELVANE_TRANSPORT_LIBS velvane_mdns velvane_platform Boost::boost Threads::Threads)
