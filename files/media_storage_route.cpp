#include "files/media_storage_route.hpp"

#include <memory>
#include <utility>

#include "files/storage.hpp"
#include "media/remote_media_reader.hpp"

namespace velvane {
namespace {

class ClientFile final : public StorageFile {
public:
    explicit ClientFile(StorageClient client) : client_(std::move(client)) {}
    Json stat(const std::string& path) override { return client_.stat(path); }
    std::int64_t read(const std::string& path, std::uint64_t offset, std::uint8_t* buffer,
                      std::uint64_t length) override {
        // The player reads forward most of the time: one open transfer
        // serves those reads instead of one request each.
        return client_.read_ahead(path, offset, buffer, length);
    }

private:
    StorageClient client_;
};

std::unique_ptr<StorageFile> open_client(const Json& endpoint,
                                         std::shared_ptr<std::atomic<bool>> cancel) {
    return std::make_unique<ClientFile>(StorageClient::create(endpoint, std::move(cancel)));
}

}  // namespace

void install_media_storage_route() noexcept { install_storage_opener(&open_client); }

}  // namespace velvane
