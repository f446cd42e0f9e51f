# Remote storage: the canonical endpoint and remote paths (libcurl's URL
# parser and unescaping for WebDAV addresses), the sending role's batches and
# its storage profiles, sealed with OpenSSL's AES-256-GCM.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(VL_FILES_CURL REQUIRED IMPORTED_TARGET libcurl)
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_endpoint.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/remote_storage_tasks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/credential_sealer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_profiles.cpp
)
list(APPEND VELVANE_FILES_LIBS PkgConfig::VL_FILES_CURL OpenSSL::Crypto velvane_platform)
# The receiving side's downloads of remote-storage items and the pinned
# reader's storage route (the reader reaches the client only through the
# opener installed here).
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/remote_download.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media_storage_route.cpp
)
list(APPEND VELVANE_FILES_LIBS velvane_media)
