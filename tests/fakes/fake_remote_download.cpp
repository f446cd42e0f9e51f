// Stand-ins for the remote-storage download entry point and the pinned
// reader's storage route: the facade hands the first to the file exchange
// and installs the second; neither runs in the facade's tests.
#include "files/media_storage_route.hpp"
#include "files/remote_download.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane {

std::unique_ptr<StagedDownload> start_remote_download(const Json& storage, const Json& path,
                                                      std::uint64_t size,
                                                      const std::filesystem::path& staging) {
    testing::service_control("RemoteDownload")
        .enter("RemoteDownload", "start",
               Json{{"storage", storage}, {"path", path}, {"size", size}, {"staging", staging.string()}});
    return nullptr;
}

void install_media_storage_route() noexcept { testing::log_call("install_media_storage_route"); }

}  // namespace velvane
