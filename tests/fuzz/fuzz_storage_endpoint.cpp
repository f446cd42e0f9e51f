// Storage endpoints and remote paths arrive in the peer's FILE_REMOTE and
// LOAD_REMOTE commands: any JSON must give a canonical endpoint or a clean
// error, and a canonical endpoint must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        velvane::normalize_remote_path(text);
    } catch (const std::exception&) {
    }
    velvane::Json input = velvane::Json::parse(text, nullptr, false);
    if (input.is_discarded()) return 0;
    try {
        const velvane::Json canonical = velvane::parse_storage_endpoint(input);
        if (velvane::parse_storage_endpoint(canonical) != canonical) std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}
