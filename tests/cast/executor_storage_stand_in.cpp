// Stand-ins of the two storage checks the executor calls for LOAD_REMOTE,
// until the storage endpoint of the files folder is built: an endpoint is
// accepted when it names a storage protocol, a path when it is absolute and
// has no "." or ".." segment. Linked only into the executor's tests.
#include <sstream>
#include <string>

#include "core/error.hpp"
#include "files/storage.hpp"

namespace velvane {

Json parse_storage_endpoint(const Json& input) {
    if (!input.is_object() || !input.contains("protocol") || !input.at("protocol").is_string() ||
        !is_storage_protocol(input.at("protocol").get<std::string>())) {
        throw Error("STORAGE_FAILED", "Unsupported storage protocol");
    }
    Json endpoint = input;
    endpoint["canonical"] = true;
    return endpoint;
}

std::string normalize_remote_path(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\\') != std::string::npos) {
        throw Error("STORAGE_FAILED", "Invalid remote path");
    }
    std::istringstream segments(path.substr(1));
    std::string segment;
    while (std::getline(segments, segment, '/')) {
        if (segment == "." || segment == "..") {
            throw Error("STORAGE_FAILED", "Invalid remote path");
        }
    }
    return path;
}

}  // namespace velvane
