velvane_test(dns_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_message_test.cpp
             LIBS velvane_dns)
velvane_header_checks(velvane_dns transport/dns/dns_message.hpp)
