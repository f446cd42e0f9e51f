# The file exchange: naming and publishing of received files, and the
# controller over a scripted core.
velvane_test(files_receive_naming SOURCES receive_naming_test.cpp LIBS velvane_files)
velvane_test(files_exchange SOURCES file_exchange_test.cpp LIBS velvane_files)
velvane_header_checks(velvane_files files/file_messages.hpp files/receive_naming.hpp
                      files/file_exchange.hpp)
# Two real facades on the files channel over 127.0.0.1: the 28-item batch,
# progress, cancellation and disconnection end to end (a 1 GiB file).
velvane_test(files_exchange_loopback SOURCES exchange_loopback_test.cpp
             LIBS velvane_facade velvane_files velvane_media velvane_transport
                  velvane_fake_player velvane_fake_receivers
             LABELS integration slow TIMEOUT 600)
