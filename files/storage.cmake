# Remote storage: the canonical endpoint and remote paths (libcurl's URL
# parser and unescaping for WebDAV addresses), and the tasks' receiving-side
# form (no storage client yet, so no batch ever starts).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VL_FILES_CURL REQUIRED IMPORTED_TARGET libcurl)
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_endpoint.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/remote_storage_tasks.cpp
)
list(APPEND VELVANE_FILES_LIBS PkgConfig::VL_FILES_CURL)
