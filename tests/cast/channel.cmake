# Cast channel: the wire tables, and the channel against the independent test
# sender cast_sender and against our own listening role.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VL_CAST_SENDER_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
find_package(OpenSSL 3 REQUIRED)
add_executable(cast_sender
  ${CMAKE_CURRENT_LIST_DIR}/cast_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cast_sender_media.cpp
)
target_include_directories(cast_sender PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(cast_sender PRIVATE OpenSSL::SSL OpenSSL::Crypto PkgConfig::VL_CAST_SENDER_AV
  Threads::Threads)
velvane_warnings(cast_sender)

velvane_test(cast_channel_wire_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_channel_wire_test.cpp
             LIBS velvane_cast)
velvane_test(cast_channel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_channel_test.cpp
             LIBS velvane_cast LABELS integration peer)
add_dependencies(cast_channel_test cast_sender)
target_compile_definitions(cast_channel_test PRIVATE
  VL_CAST_SENDER="$<TARGET_FILE:cast_sender>")
velvane_header_checks(velvane_cast cast/wire/cast_wire.hpp cast/cast_channel.hpp)
