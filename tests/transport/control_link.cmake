# Tests of the control link: identity and trusted peers, the transport service
# between two of our own instances, and the independent peers.
velvane_test(transport_identity_test SOURCES identity_test.cpp LIBS velvane_transport)
velvane_test(transport_address_text_test SOURCES address_text_test.cpp LIBS velvane_transport)
velvane_header_checks(velvane_transport transport/identity.hpp transport/address_text.hpp)
