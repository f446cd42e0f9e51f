// The storage protocol test as the real one answers it: the five names.
#include "files/storage.hpp"

namespace velvane {

bool is_storage_protocol(const std::string& protocol) {
    return protocol == "webdav" || protocol == "ftp" || protocol == "ftps" || protocol == "sftp" ||
           protocol == "smb";
}

}  // namespace velvane
