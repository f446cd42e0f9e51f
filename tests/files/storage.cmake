velvane_test(files_remote_storage_tasks_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_storage_tasks_test.cpp
             LIBS velvane_files velvane_fake_base LABELS unit)
velvane_test(files_storage_endpoint_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_endpoint_test.cpp
             LIBS velvane_files LABELS unit)
add_executable(storage_profile_tool ${CMAKE_CURRENT_SOURCE_DIR}/storage_profile_tool.cpp)
target_link_libraries(storage_profile_tool PRIVATE velvane_files)
velvane_warnings(storage_profile_tool)
velvane_test(files_storage_profile_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_profile_test.cpp
             LIBS velvane_files LABELS unit)
add_dependencies(files_storage_profile_test storage_profile_tool)
# Real storage servers (tests/peers/*.sh) for the storage suites.
add_library(velvane_storage_servers STATIC ${CMAKE_CURRENT_SOURCE_DIR}/storage_servers.cpp)
target_link_libraries(velvane_storage_servers PUBLIC velvane_core velvane_test_support GTest::gtest)
velvane_warnings(velvane_storage_servers)
velvane_test(files_storage_servers_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_servers_test.cpp
             LIBS velvane_storage_servers LABELS integration peer TIMEOUT 180)
# A storage suite that aborts, for the test that nothing outlives it.
add_executable(storage_abort_helper ${CMAKE_CURRENT_SOURCE_DIR}/storage_abort_helper.cpp)
target_link_libraries(storage_abort_helper PRIVATE velvane_storage_servers)
velvane_warnings(storage_abort_helper)
add_dependencies(files_storage_servers_test storage_abort_helper)
target_compile_definitions(files_storage_servers_test PRIVATE
  VL_STORAGE_ABORT_HELPER="$<TARGET_FILE:storage_abort_helper>")
velvane_test(files_storage_client_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_client_test.cpp
             LIBS velvane_files velvane_storage_servers LABELS integration peer TIMEOUT 300)
velvane_test(files_storage_read_ahead_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_read_ahead_test.cpp
             LIBS velvane_files velvane_storage_servers LABELS integration peer TIMEOUT 300)
velvane_test(files_storage_webdav_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_webdav_test.cpp
                     ${CMAKE_CURRENT_SOURCE_DIR}/canned_https_server.cpp
             LIBS velvane_files velvane_storage_servers LABELS integration peer TIMEOUT 120)
# Hostile WebDAV replies from a canned HTTPS server through the client, the
# download and the pinned reader.
velvane_test(files_storage_webdav_hostile_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_webdav_hostile_test.cpp
                     ${CMAKE_CURRENT_SOURCE_DIR}/canned_https_server.cpp
             LIBS velvane_files velvane_storage_servers LABELS integration TIMEOUT 120)
velvane_test(files_storage_smb_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_smb_test.cpp
             LIBS velvane_files velvane_storage_servers LABELS integration peer TIMEOUT 120)
velvane_test(files_storage_listing_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_listing_test.cpp
             LIBS velvane_files LABELS unit)
velvane_header_checks(velvane_files files/storage.hpp files/smb_session.hpp files/storage_replies.hpp)
velvane_test(files_remote_download_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_download_test.cpp
             LIBS velvane_files velvane_storage_servers LABELS integration peer TIMEOUT 300)
if(TARGET velvane_transport)
  velvane_test(files_remote_storage_loopback_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_storage_loopback_test.cpp
               LIBS velvane_facade velvane_transport velvane_media velvane_files
                    velvane_fake_player velvane_fake_receivers velvane_storage_servers
               LABELS integration slow peer TIMEOUT 600)
endif()
velvane_header_checks(velvane_files files/credential_sealer.hpp files/remote_download.hpp
                      files/media_storage_route.hpp)

# The tests that make SMB contexts run libsmbclient, whose talloc keeps
# what the suppressions name.
velvane_full_leak_stacks(files_remote_storage_tasks_test files_storage_endpoint_test
  files_storage_servers_test files_storage_client_test files_storage_read_ahead_test
  files_storage_smb_test files_remote_download_test)
if(TEST files_remote_storage_loopback_test)
  velvane_full_leak_stacks(files_remote_storage_loopback_test)
endif()
