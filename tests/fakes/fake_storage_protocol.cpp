// The storage protocol test as the real one answers it (the five names), and
// recording stand-ins for the storage client, the endpoint check and the
// profile store that the facade's storage operations call. Each records its
// call in the "StorageClient", "StorageEndpoint" or "StorageProfileStore"
// block and answers its configured result.
#include "files/storage.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane {

// Checks protocol names by exact, case-sensitive match and answers the storage calls from three
// control blocks, without network or disk access. Calls are recorded by enter, which may throw a
// scripted error, and then answered with the scripted result or a default. StorageClient objects
// come from create, while a StorageProfileStore is constructed directly.
bool is_storage_protocol(const std::string& protocol) {
    return protocol == "webdav" || protocol == "ftp" || protocol == "ftps" || protocol == "sftp" ||
           protocol == "smb";
}

Json parse_storage_endpoint(const Json& input) {
    auto& control = testing::service_control("StorageEndpoint");
    control.enter("StorageEndpoint", "parse_storage_endpoint", input);
    // By default the input comes back unchanged, so a malformed endpoint is refused only when the
    // test scripts an error.
    return control.result("parse_storage_endpoint", input);
}

struct StorageClient::Impl {
    testing::ServiceControl& control = testing::service_control("StorageClient");
};

StorageClient::StorageClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and moves are defaulted below the definition of Impl because unique_ptr needs the
// complete type to delete it.
StorageClient::~StorageClient() = default;
StorageClient::StorageClient(StorageClient&&) noexcept = default;
StorageClient& StorageClient::operator=(StorageClient&&) noexcept = default;

StorageClient StorageClient::create(Json endpoint, std::shared_ptr<std::atomic<bool>>) {
    auto impl = std::make_unique<Impl>();
    // A scripted "create" error leaves here, before a client exists, and the unique_ptr frees the
    // impl.
    impl->control.enter("StorageClient", "create", endpoint);
    return StorageClient(std::move(impl));
}

Json StorageClient::stat(const std::string& path) {
    impl_->control.enter("StorageClient", "stat", path);
    // The default describes an empty file at whatever path was asked for, so a test that needs a
    // directory or a missing path has to script it.
    return impl_->control.result("stat", Json{{"path", path}, {"name", ""}, {"directory", false},
                                              {"size", 0}, {"modifiedMs", 0}});
}

Json StorageClient::list(const std::string& path) {
    impl_->control.enter("StorageClient", "list", path);
    return impl_->control.result("list", Json::array());
}

struct StorageProfileStore::Impl {
    testing::ServiceControl& control = testing::service_control("StorageProfileStore");
};

StorageProfileStore::StorageProfileStore(std::filesystem::path directory)
    : impl_(std::make_unique<Impl>()) {
    impl_->control.enter("StorageProfileStore", "StorageProfileStore", directory.string());
}
StorageProfileStore::~StorageProfileStore() = default;

std::string StorageProfileStore::save(const std::string& id, const std::string& name,
                                      const Json& endpoint) {
    impl_->control.enter("StorageProfileStore", "save",
                         Json{{"id", id}, {"name", name}, {"endpoint", endpoint}});
    // A given id is returned as it is, and a result scripted for "save" counts only when the id is
    // empty. That result must be a string, or get throws.
    return id.empty() ? impl_->control.result("save", "0123456789abcdef0123456789abcdef").get<std::string>()
                      : id;
}

Json StorageProfileStore::load(const std::string& id) {
    impl_->control.enter("StorageProfileStore", "load", id);
    // Any id loads by default, and the reply carries the id asked for. A test of an unknown
    // profile sets an error for "load".
    return impl_->control.result("load", Json{{"protocol", "webdav"}, {"id", id}});
}

Json StorageProfileStore::list() {
    impl_->control.enter("StorageProfileStore", "list");
    return impl_->control.result("list", Json::array());
}

void StorageProfileStore::remove(const std::string& id) {
    impl_->control.enter("StorageProfileStore", "remove", id);
}

}  // namespace velvane
