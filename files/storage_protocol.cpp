/*
 * Tells whether a string is one of the accepted protocol names, matched case-sensitively.
 */
#include "files/storage.hpp"

namespace velvane {

bool is_storage_protocol(const std::string& protocol) {
    return protocol == "webdav" || protocol == "ftp" || protocol == "ftps" || protocol == "sftp" ||
           protocol == "smb";
}

}  // namespace velvane
