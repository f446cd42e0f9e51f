velvane_test(discovery_dnssd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_sd_test.cpp
             LIBS velvane_transport)
velvane_header_checks(velvane_transport transport/discovery.hpp transport/dns_sd.hpp)
velvane_test(discovery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_test.cpp
             LIBS velvane_transport)
velvane_test(discovery_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_e2e_test.cpp
             LIBS velvane_transport LABELS netns integration)
velvane_test(discovery_zeroconf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_zeroconf_test.cpp
             LIBS velvane_transport LABELS netns peer)
