/*
 * Tells whether a URL's host or a raw socket address means the machine the program runs on.
 * url_host cuts the host out of URL text, names_loopback_host judges such text by its form without
 * a name lookup, and is_this_host_address judges network-order bytes and then compares them with
 * the local interfaces. Both judgments end in the same loopback byte tests, which count the zero
 * address as loopback. No state is kept between calls.
 */
#include "platform/host_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

namespace velvane {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lower case, %XX decoded (a malformed escape stays as written).
std::string decoded_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // Decoded once only: "%6C" gives 6 * 16 + 12 = 108, "l", while "%256C" becomes
                // "%6C" and stays so.
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

bool loopback_v4(const std::uint8_t* bytes) { return bytes[0] == 127 || bytes[0] == 0; }

bool mapped_v4(const std::uint8_t* bytes) {
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, prefix, sizeof prefix) == 0;
}

bool loopback_v6(const std::uint8_t* bytes) {
    if (mapped_v4(bytes)) return loopback_v4(bytes + 12);
    static const std::uint8_t zero[15] = {};
    return std::memcmp(bytes, zero, sizeof zero) == 0 && (bytes[15] == 0 || bytes[15] == 1);
}

}  // namespace

std::string_view url_host(std::string_view url) {
    const std::size_t start = url.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view authority = url.substr(start + 3);
    // Cut before the search for "@", so that one in the path or query is not taken for the end of
    // the user part.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool names_loopback_host(std::string_view host) {
    std::string name = decoded_lower(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // inet_pton refuses a zone suffix, so "::1%lo" is cut to "::1". The colon test limits this to
    // IPv6 text.
    if (const std::size_t zone = name.find('%'); zone != std::string::npos && name.find(':') != std::string::npos)
        name.resize(zone);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost") return true;
    constexpr std::string_view kUnder = ".localhost";
    if (name.size() > kUnder.size() && name.compare(name.size() - kUnder.size(), kUnder.size(), kUnder) == 0)
        return true;
    in_addr v4{};
    // inet_aton also takes short and numeric forms that inet_pton refuses, such as "127.1" or
    // "2130706433", both 127.0.0.1.
    if (inet_aton(name.c_str(), &v4) != 0)
        return loopback_v4(reinterpret_cast<const std::uint8_t*>(&v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return loopback_v6(v6.s6_addr);
    return false;
}

bool is_this_host_address(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr) return false;
    std::array<std::uint8_t, 16> address{};
    std::size_t size = 0;
    if (length == 4) {
        std::copy_n(bytes, 4, address.begin());
        size = 4;
    } else if (length == 16 && mapped_v4(bytes)) {
        std::copy_n(bytes + 12, 4, address.begin());
        size = 4;
    } else if (length == 16) {
        std::copy_n(bytes, 16, address.begin());
        size = 16;
    } else {
        return false;
    }
    if (size == 4 ? loopback_v4(address.data()) : loopback_v6(address.data())) return true;
    ifaddrs* list = nullptr;
    // When the interfaces cannot be listed, a non-loopback address counts as foreign.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        const sockaddr* at = entry->ifa_addr;
        // getifaddrs may list an interface without an address.
        if (at == nullptr) continue;
        if (size == 4 && at->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(at);
            found = std::memcmp(&in->sin_addr, address.data(), 4) == 0;
        } else if (size == 16 && at->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at);
            found = std::memcmp(&in6->sin6_addr, address.data(), 16) == 0;
        }
    }
    freeifaddrs(list);
    return found;
}

}  // namespace velvane
