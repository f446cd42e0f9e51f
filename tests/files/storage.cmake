velvane_test(files_storage_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/remote_storage_tasks_test.cpp
             LIBS velvane_files LABELS unit)
velvane_test(files_storage_endpoint_test
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_endpoint_test.cpp
             LIBS velvane_files LABELS unit)
