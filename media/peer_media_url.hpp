#pragma once
// Check of a peer's media URL before anything is fetched: the URL must be an
// HTTPS "/media/" URL on the very address of the connected peer, so a peer can
// never point this device at a third host, send credentials or read other
// paths. Used for the media URL of a LOAD command and for every offered file.
//
// Threads: no state and no locks.
//
// Errors: velvane::Error "INVALID_URL" with "Expected an authenticated peer
// HTTPS URL", "Invalid IPv6 authority", "Invalid port separator", "File URL
// must identify the connected peer" or "Invalid media endpoint".

#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/json.hpp"

namespace velvane {

// Returns {"host": peer_address as given, "port": the URL's port (443 when it
// has none), "target": path and query from the first "/" after the
// authority}. peer_address is the control connection's "remoteHost".
// Link-local peers (fe80::/10) match on the address bytes alone, because the
// zone in the URL is the sender's interface number, not ours.
Json validate_peer_media_url(const std::string& url, const std::string& peer_address);

// A numeric IP address: IPv6 first (with an optional "%" scope), then dotted
// IPv4; an IPv4-mapped IPv6 address becomes the IPv4 address it carries.
// Anything else: ("INVALID_URL", "File URL must identify the connected peer").
boost::asio::ip::address parse_ip_address(const std::string& text);

}  // namespace velvane
