// Raw request bytes through the media server's parser settings and target
// check.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http.hpp>

#include "media/https_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    // The empty_body type and the zero body limit mean that the request line and headers are what
    // is exercised here.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8192);
    parser.body_limit(0);
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(data, size), error);
    std::string id;
    std::string token;
    if (!error && parser.is_header_done()) {
        const auto target = parser.get().target();
        // An accepted target must have yielded a 32-character id and a 64-character token; a
        // refused one sets no requirement on either string.
        if (velvane::parse_media_target({target.data(), target.size()}, id, token) &&
            (id.size() != 32 || token.size() != 64)) {
            __builtin_trap();
        }
    }
    velvane::parse_media_target({reinterpret_cast<const char*>(data), size}, id, token);
    return 0;
}
