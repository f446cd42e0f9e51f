// Peer media URLs: the first line of the input is the URL, the rest the
// peer address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "media/peer_media_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string url = input.substr(0, newline);
    const std::string peer = newline == std::string::npos ? "127.0.0.1" : input.substr(newline + 1);
    try {
        const velvane::Json result = velvane::validate_peer_media_url(url, peer);
        const auto target = result.at("target").get<std::string>();
        if (target.rfind("/media/", 0) != 0) __builtin_trap();
        for (const unsigned char c : target) {
            if (c <= 0x20 || c >= 0x7F) __builtin_trap();
        }
    } catch (const velvane::Error&) {
    }
    return 0;
}
