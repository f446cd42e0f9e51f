# Remote storage: the canonical endpoint and remote paths, the storage client
# (libcurl for WebDAV, FTP, FTPS and SFTP; Samba's libsmbclient for SMB), the
# readers of server replies, the sending role's batches and its storage
# profiles, sealed with OpenSSL's AES-256-GCM.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(VL_FILES_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(VL_FILES_SMB REQUIRED IMPORTED_TARGET smbclient)
find_package(Boost REQUIRED)
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_endpoint.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_listing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_webdav.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/smb_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/smbclient_library.hpp
  ${CMAKE_CURRENT_SOURCE_DIR}/remote_storage_tasks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/credential_sealer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_profiles.cpp
)
# libsmbclient is opened at the first SMB share (smbclient_library.hpp), so
# the program starts without it and Samba's libraries: only its headers here.
include_directories(${VL_FILES_SMB_INCLUDE_DIRS})
list(APPEND VELVANE_FILES_LIBS PkgConfig::VL_FILES_CURL ${CMAKE_DL_LIBS} Boost::headers
     OpenSSL::Crypto velvane_platform)
# The receiving side's downloads of remote-storage items and the pinned
# reader's storage route (the reader reaches the client only through the
# opener installed here).
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/remote_download.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media_storage_route.cpp
)
list(APPEND VELVANE_FILES_LIBS velvane_media)
