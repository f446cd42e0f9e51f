# Remote storage: the canonical endpoint and remote paths, the storage client
# (libcurl for WebDAV, FTP, FTPS and SFTP; Samba's libsmbclient for SMB), the
# readers of server replies, and the tasks' receiving-side form.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VL_FILES_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(VL_FILES_SMB REQUIRED IMPORTED_TARGET smbclient)
find_package(Boost REQUIRED)
list(APPEND VELVANE_FILES_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_endpoint.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_listing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/storage_webdav.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/smb_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/remote_storage_tasks.cpp
)
list(APPEND VELVANE_FILES_LIBS PkgConfig::VL_FILES_CURL PkgConfig::VL_FILES_SMB Boost::headers)
