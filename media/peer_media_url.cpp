/*
 * Splits the URL text by hand and refuses it at the first rule it breaks: byte screening, then
 * authority and port syntax, then the address comparison, then port range and path prefix. Both
 * addresses go through parse_ip_address, so they are compared as values and not as spellings. The
 * host handed back is the caller's peer_address, never text from the URL.
 */
#include "media/peer_media_url.hpp"

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace velvane {
namespace {

const char* const kNotAuthenticated = "Expected an authenticated peer HTTPS URL";
const char* const kNotPeer = "File URL must identify the connected peer";
const char* const kBadEndpoint = "Invalid media endpoint";

[[noreturn]] void refuse(const char* message) { throw Error("INVALID_URL", message); }

// Published URLs are plain printable ASCII; anything else (controls, DEL,
// non-ASCII bytes) must never reach a request target.
bool forbidden_byte(unsigned char c) {
    // Refusing '@' anywhere rules out user information in the authority, and refusing '#' rules
    // out a fragment.
    return c < 0x21 || c >= 0x7F || c == '@' || c == '#';
}

bool is_link_local(const boost::asio::ip::address& address) {
    return address.is_v6() && address.to_v6().is_link_local();
}

}  // namespace

boost::asio::ip::address parse_ip_address(const std::string& text) {
    boost::system::error_code error;
    const auto v6 = boost::asio::ip::make_address_v6(text, error);
    if (!error) {
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        }
        return v6;
    }
    const auto v4 = boost::asio::ip::make_address_v4(text, error);
    if (!error) return v4;
    refuse(kNotPeer);
}

Json validate_peer_media_url(const std::string& url, const std::string& peer_address) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) refuse(kNotAuthenticated);
    for (const char c : url) {
        if (forbidden_byte(static_cast<unsigned char>(c))) refuse(kNotAuthenticated);
    }
    const auto slash = url.find('/', scheme.size());
    if (slash == std::string::npos) refuse(kNotAuthenticated);

    const std::string authority = url.substr(scheme.size(), slash - scheme.size());
    std::string host;
    std::string port_text = "443";
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) refuse("Invalid IPv6 authority");
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') refuse("Invalid port separator");
            port_text = authority.substr(close + 2);
        }
    } else {
        // An IPv6 host without brackets fails here: "fe80::1" splits into host "fe80" and port
        // ":1", which the digit check refuses.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }

    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
    // range check.
    if (port_text.empty() || port_text.size() > 5) refuse(kNotPeer);
    for (const char c : port_text) {
        if (c < '0' || c > '9') refuse(kNotPeer);
    }

    const auto peer = parse_ip_address(peer_address);
    const auto target_host = parse_ip_address(host);
    bool same = false;
    if (peer.is_v4() && target_host.is_v4()) {
        same = peer.to_v4() == target_host.to_v4();
    } else if (peer.is_v6() && target_host.is_v6()) {
        const auto a = peer.to_v6();
        const auto b = target_host.to_v6();
        // Outside link-local the scope ids must match too, so equal bytes with different zones
        // count as different hosts.
        same = a.to_bytes() == b.to_bytes() && (is_link_local(peer) || a.scope_id() == b.scope_id());
    }
    if (!same) refuse(kNotPeer);

    std::uint32_t port = 0;
    for (const char c : port_text) port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port < 1 || port > 65535) refuse(kBadEndpoint);

    std::string target = url.substr(slash);
    if (!target.starts_with("/media/")) refuse(kBadEndpoint);
    return Json{{"host", peer_address}, {"port", port}, {"target", std::move(target)}};
}

}  // namespace velvane
