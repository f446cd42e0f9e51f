#pragma once
// HttpServer: the device's HTTP/1.1 server over Boost.Beast, bounded against
// what a hostile peer can send.
//
// One Connection object per accepted socket. Every async step has its own
// deadline (the first request's headers, the wait for a next request on a
// kept-alive connection, the body, the write). Requests on a connection are
// served one after another: the next request is read only after the reply
// is written, so there is never more than one write outstanding.
//
// Bounds: headers of at most HttpLimits::header_limit bytes; a body
// announced above body_limit, or sent chunked, is refused with 413 from its
// headers and the connection is closed without reading the body (held
// half-closed for a second first, so the peer reads the answer). Framing
// (RFC 9112 section 6.3): a request with a Transfer-Encoding whose final
// coding is not chunked ("gzip", "chunked, gzip", "xchunked" with a
// Content-Length) is refused the same way with 400; a head the parser
// refuses (a Content-Length before a Transfer-Encoding, a chunked one with a
// Content-Length) closes the connection unanswered. A request with
// "Connection: close" (or HTTP/1.0 without keep-alive) is answered with
// "Connection: close" and the connection closed after the reply. At most
// per_peer connections per peer address and `total` in all: a new one beyond
// either bound takes the place of the longest-waiting idle connection
// (there is one: a peer that opens connections and sends nothing cannot keep
// others out), else it is closed at once.
//
// Threads: constructed, used and closed on the io_context's thread (the
// constructor may run before that thread starts), except refuse_requests,
// which any thread may call. The handler runs on that thread and must not
// block; the renderer's handler reads a body in time linear in it (the XML
// gate bounds what the parser behind it may be given), so no request within
// body_limit holds the thread for long.
//
// Errors: the constructor throws boost::system::system_error when the
// address cannot be bound; failures of a connection close that connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velvane::upnp {

struct HttpLimits {
    std::size_t header_limit = 8192;
    std::size_t body_limit = 1024 * 1024;
    std::chrono::milliseconds first_request{10000};
    std::chrono::milliseconds keep_alive_idle{5000};
    std::chrono::milliseconds body{10000};
    std::chrono::milliseconds write{10000};
    std::size_t per_peer = 16;
    std::size_t total = 128;
};

class HttpServer {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    struct Reply {
        Response response;
        // Runs on the io thread once the response is written (not when the
        // write fails).
        std::function<void()> after_write;
    };
    using Handler = std::function<Reply(const Request&, const boost::asio::ip::address& peer)>;

    HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
               HttpLimits limits, Handler handler);
    ~HttpServer();  // close()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // Stops accepting and closes every connection; harmless twice.
    void close();
    // Any thread: from now on no request reaches the handler; a connection
    // whose request completes is closed instead. For an owner about to post
    // close() to the io thread: requests read meanwhile cost nothing, so the
    // posted close is not held up behind their handling.
    void refuse_requests();
    // Live connections (io thread).
    std::size_t connections() const;

    struct Impl;  // the server's state, shared with its connections

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velvane::upnp
