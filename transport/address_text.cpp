/*
 * Formats the raw address bytes with inet_ntop and gives an empty string if that fails.
 */
#include "transport/address_text.hpp"

#include <arpa/inet.h>

namespace velvane {

std::string address_text(const boost::asio::ip::address& address) {
    // Large enough for either family, including the closing zero.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        if (::inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer) == nullptr) {
            return {};
        }
        return buffer;
    }
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    if (::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer) == nullptr) {
        return {};
    }
    std::string text = buffer;
    // inet_ntop gets only the sixteen address bytes, so the scope has to be added here.
    if (v6.scope_id() != 0) {
        text += '%';
        text += std::to_string(v6.scope_id());
    }
    return text;
}

}  // namespace velvane
