# Tests of the control link: identity and trusted peers, the transport service
# between two of our own instances, and the independent peers.
velvane_test(transport_identity_test SOURCES identity_test.cpp LIBS velvane_transport)
velvane_test(transport_address_text_test SOURCES address_text_test.cpp LIBS velvane_transport)
velvane_header_checks(velvane_transport transport/identity.hpp transport/address_text.hpp
                      transport/control_transport.hpp transport/control_transport_testing.hpp)
velvane_test(transport_pair_test SOURCES pair_test.cpp LIBS velvane_transport
             LABELS integration)
velvane_test(transport_close_test SOURCES close_test.cpp LIBS velvane_transport
             LABELS integration peer)
velvane_test(transport_python_peer_test SOURCES python_peer_test.cpp LIBS velvane_transport
             LABELS integration peer)
velvane_test(transport_tls_policy_test SOURCES tls_policy_test.cpp LIBS velvane_transport
             LABELS integration peer)
velvane_test(transport_service_test SOURCES service_test.cpp LIBS velvane_transport
             LABELS integration)
velvane_test(transport_connect_timeout_slow_test SOURCES connect_timeout_slow_test.cpp
             LIBS velvane_transport LABELS slow integration)
velvane_test(transport_listen_netns_test SOURCES listen_netns_test.cpp LIBS velvane_transport
             LABELS netns)
velvane_test(transport_pending_slot SOURCES pending_slot_test.cpp LIBS velvane_transport
             LABELS netns integration peer TIMEOUT 120)
