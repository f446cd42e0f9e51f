#pragma once
// address_text: the text form of an IP address for events, URLs and pins.
// IPv4 as dotted quad; IPv6 in the inet_ntop form (an IPv4-mapped address
// stays "::ffff:a.b.c.d"), followed by "%" and the decimal scope id when the
// scope is not zero ("fe80::1%2"). Interface names never appear, because
// peers and the pinned reader accept only numeric zones.
//
// Stateless, any thread, does not throw except std::bad_alloc.

#include <string>

#include <boost/asio/ip/address.hpp>

namespace velvane {

std::string address_text(const boost::asio::ip::address& address);

}  // namespace velvane
