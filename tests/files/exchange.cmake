# The file exchange: naming and publishing of received files, and the
# controller over a scripted core.
velvane_test(files_receive_naming SOURCES receive_naming_test.cpp LIBS velvane_files)
velvane_test(files_exchange SOURCES file_exchange_test.cpp LIBS velvane_files)
velvane_header_checks(velvane_files files/file_messages.hpp files/receive_naming.hpp
                      files/file_exchange.hpp)
