# Discovery: the DNS message codec (its own small library, shared with the
# AirPlay responder), the DNS-SD service over the platform's multicast DNS,
# and the probe-confirmed device list.
velvane_library(velvane_dns ${CMAKE_CURRENT_LIST_DIR}/dns/dns_message.cpp)
