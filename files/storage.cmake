# Remote storage: the protocol test and the tasks' receiving-side form (no
# storage client yet, so no batch ever starts).
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_protocol.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/remote_storage_tasks.cpp
)
