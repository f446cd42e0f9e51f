// Storage servers' replies: MLSD and SFTP long listings and WebDAV
// multistatus documents. The first byte picks the reader; any input must
// give a clean listing (canonical paths below the folder, plain names, at
// most 10000 entries) or an exception, never a crash. Shapes
// (fuzz_shapes.hpp) grow to the 4 MiB listing limit, and the run's
// per-input time limit fails a reader whose time is not linear in the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/storage.hpp"
#include "files/storage_replies.hpp"
#include "tests/fuzz/fuzz_shapes.hpp"

namespace {

void check_listing(const velvane::Json& listing, const std::string& folder) {
    if (!listing.is_array() || listing.size() > velvane::storage::kMaxListingEntries) std::abort();
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    for (const auto& entry : listing) {
        const std::string path = entry.at("path").get<std::string>();
        const std::string name = entry.at("name").get<std::string>();
        if (velvane::normalize_remote_path(path) != path) std::abort();
        if (path != prefix + name || name.empty() || name.find('/') != std::string::npos) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string body = velvane::fuzz::expand_shape(
        std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 4 * 1024 * 1024);
    static const velvane::Json endpoint = velvane::parse_storage_endpoint(
        {{"protocol", "webdav"}, {"host", "127.0.0.1"}, {"port", 8443}, {"root", "/dav"}});
    try {
        switch (data[0] % 4) {
            case 0:
                check_listing(velvane::storage::parse_mlsd_listing("/dir", body), "/dir");
                break;
            case 1:
                check_listing(velvane::storage::parse_sftp_listing("/dir", body, 1'800'000'000),
                              "/dir");
                break;
            case 2: {
                const auto entry = velvane::storage::webdav_stat_reply(
                    endpoint, "/dir/f", 207, "https://127.0.0.1:8443/dav/dir/f", body);
                if (entry.at("path") != "/dir/f") std::abort();
                break;
            }
            default:
                check_listing(velvane::storage::webdav_list_reply(endpoint, "/dir", 207, body),
                              "/dir");
                break;
        }
    } catch (const std::exception&) {
    }
    return 0;
}
