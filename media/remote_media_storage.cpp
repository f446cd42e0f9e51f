// The storage route of RemoteMediaReader. The storage client comes with the
// remote-storage back-end; until then no such client can exist and the route
// refuses every item.

#include <stdexcept>

#include "media/remote_media_reader.hpp"

namespace velvane {

void StorageClientDeleter::operator()(StorageClient* client) const noexcept {
    // Nothing can create a StorageClient yet, so the pointer is always null.
    (void)client;
}

void RemoteMediaReader::open_storage(const RemoteMedia&) {
    throw std::runtime_error("Remote storage is not available");
}

std::int64_t RemoteMediaReader::read_storage(std::uint8_t*, std::uint64_t) {
    throw std::runtime_error("Remote storage is not available");
}

}  // namespace velvane
