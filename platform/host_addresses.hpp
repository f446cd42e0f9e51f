#pragma once
// Whether a URL or a peer address names this host. The receivers play URLs
// that controllers on the network hand them; a URL naming this host's
// loopback would make the player a client of the services listening there,
// so it is taken only from a controller on this host itself.
//
// url_host: the host of "scheme://authority/..." as a client connects to it:
// the authority after its last '@', without the port; an IPv6 literal keeps
// its brackets. Empty when the text has no "://".
//
// names_loopback_host: true for a host (as url_host gives it) that reaches
// this host's loopback: an IPv4 address in 127.0.0.0/8 or 0.0.0.0/8 (a
// connection to 0.0.0.0 reaches this host as well) in any form the resolver
// reads (dotted quad, "127.1", hexadecimal, octal or one number), the IPv6
// addresses ::1 and :: and the IPv4-mapped forms of the former (with or
// without brackets and zone), and the name "localhost" or any name under it,
// in any case, with or without one trailing dot. Percent-encoded octets are
// decoded first.
//
// is_this_host_address: true for an address of 4 or 16 bytes (network
// order; an IPv4-mapped IPv6 address counts as its IPv4 one) that is a
// loopback or unspecified address or one of this host's interface addresses
// (getifaddrs; false when the listing fails).
//
// Pure except for the interface listing; any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velvane {

std::string_view url_host(std::string_view url);

bool names_loopback_host(std::string_view host);

bool is_this_host_address(const std::uint8_t* bytes, std::size_t length);

}  // namespace velvane
