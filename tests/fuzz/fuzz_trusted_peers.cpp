// "peers.json" as read from disk: the loader either returns a valid list,
// which saves and loads back unchanged, or throws one of its documented
// errors (the JSON library's own exceptions included).
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "transport/identity.hpp"

namespace {

const std::string& folder(const char* name) {
    static std::string load_dir, save_dir;
    std::string& dir = name[0] == 'l' ? load_dir : save_dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/fuzz_trusted_peers.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) std::abort();
        dir = made;
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = folder("load");
    {
        std::ofstream out(dir + "/peers.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    velvane::Json peers;
    try {
        peers = velvane::load_trusted_peers(dir);
    } catch (const velvane::Error& e) {
        if (e.code() != "IDENTITY_IO" && e.code() != "INVALID_REQUEST") std::abort();
        return 0;
    } catch (const nlohmann::json::exception&) {
        // Syntax errors, and out_of_range for a number too large for a double.
        return 0;
    }
    if (!peers.is_object() || peers.size() > 128) std::abort();
    const std::string& other = folder("save");
    velvane::save_trusted_peers(other, peers);
    if (velvane::load_trusted_peers(other) != peers) std::abort();
    return 0;
}
