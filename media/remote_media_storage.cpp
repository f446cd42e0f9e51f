// The storage route of RemoteMediaReader. The client comes through the
// installed opener (see the header), so this library never names the
// storage back-ends.

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <stdexcept>

#include "media/remote_media_reader.hpp"

namespace velvane {
namespace {

std::atomic<StorageOpener> installed_opener{nullptr};

}  // namespace

void install_storage_opener(StorageOpener opener) noexcept {
    // The release store pairs with the acquire load in open_storage, so whatever the installing
    // thread prepared beforehand is visible to the thread that calls the opener.
    installed_opener.store(opener, std::memory_order_release);
}

void trace_media_mismatch(std::FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
}

void RemoteMediaReader::open_storage(const RemoteMedia& media) {
    const StorageOpener opener = installed_opener.load(std::memory_order_acquire);
    if (!opener) throw std::runtime_error("Remote storage is not available");
    // The client stays in a local until every check has passed, so a throw destroys it and leaves
    // storage empty.
    auto client = opener(media.endpoint, cancel);
    path = media.path;
    const Json entry = client->stat(path);
    const bool directory = entry.at("directory").get<bool>();
    const auto actual = entry.at("size").get<std::uint64_t>();
    if (directory || actual != media.size) {
        // The trace is printed only when the environment variable exists, whatever its value; the
        // exception follows either way.
        if (std::getenv("VL_STORAGE_TRACE")) {
            trace_media_mismatch(stderr,
                                 "[storage] media-metadata-mismatch expected=%llu actual=%llu "
                                 "directory=%d\n",
                                 static_cast<unsigned long long>(media.size),
                                 static_cast<unsigned long long>(actual), directory ? 1 : 0);
            std::fflush(stderr);
        }
        throw std::runtime_error("Remote media size changed");
    }
    size = actual;
    storage = std::move(client);
}

std::int64_t RemoteMediaReader::read_storage(std::uint8_t* buffer, std::uint64_t chunk) {
    // A short read is accepted: with chunk 1000 and n 400 the position moves by 400 and the caller
    // asks again. Zero counts as truncation, because read() comes here only while bytes remain
    // before size.
    const std::int64_t n = storage->read(path, position, buffer, chunk);
    if (n <= 0 || static_cast<std::uint64_t>(n) > chunk) {
        throw std::runtime_error("Remote media truncated");
    }
    position += static_cast<std::uint64_t>(n);
    return n;
}

}  // namespace velvane
