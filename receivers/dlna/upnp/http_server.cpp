// Everything here runs on the io thread (refuse_requests only sets an atomic
// that the io thread reads). The server keeps weak references
// to its connections (to bound and evict them); each connection keeps a weak
// reference to the server, so either may go first.
#include "receivers/dlna/upnp/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace velvane::upnp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadBuffer = 65536;
// After a reply that closes the connection, what is drained (at most, and
// for at most how long) before the close, so that the peer reads the
// answer instead of a reset; after a refusal from the headers, how long the
// half-closed connection is held without reading.
constexpr std::size_t kDrainLimit = 65536;
constexpr auto kDrainTime = std::chrono::milliseconds(1000);

class Connection;

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::io_context& context, const tcp::endpoint& endpoint, HttpLimits l, Handler h)
        : io(context), acceptor(context, endpoint), limits(l), handler(std::move(h)) {}

    void accept();
    void admit(tcp::socket socket);

    asio::io_context& io;
    tcp::acceptor acceptor;
    const HttpLimits limits;
    const Handler handler;
    std::list<std::weak_ptr<Connection>> live;
    bool closed = false;
    // Set by refuse_requests from any thread; read by the io thread.
    std::atomic<bool> refusing{false};
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const std::shared_ptr<HttpServer::Impl>& server)
        : stream_(std::move(socket)), buffer_(kReadBuffer), server_(server),
          limits_(server->limits) {
        beast::error_code ignored;
        const auto remote = stream_.socket().remote_endpoint(ignored);
        peer_ = remote.address();
    }

    const asio::ip::address& peer() const { return peer_; }
    bool idle() const { return idle_; }
    std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

    void start() { read_header(); }

    void close() {
        beast::error_code ignored;
        if (hold_timer_) hold_timer_->cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    void read_header() {
        idle_ = true;
        idle_since_ = std::chrono::steady_clock::now();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
        // The announced length is judged here, after the headers: the
        // parser's own limit would end the read before an answer is sent.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(first_ ? limits_.first_request : limits_.keep_alive_idle);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->on_header(error);
                                });
    }

    void on_header(beast::error_code error) {
        idle_ = false;
        if (error) return close();
        // RFC 9112 section 6.3: a request whose transfer coding does not end
        // in chunked has no length a reader can trust ("xchunked" with a
        // Content-Length, "gzip" alone); the parser reads it by its length
        // or as empty, where a proxy in front may see another request.
        if (parser_->get().count(http::field::transfer_encoding) != 0 && !parser_->chunked())
            return refuse(http::status::bad_request);
        const auto length = parser_->content_length();
        if (parser_->chunked() || (length && *length > limits_.body_limit))
            return refuse(http::status::payload_too_large);
        parser_->body_limit(limits_.body_limit);
        const auto& request = parser_->get();
        const auto expect = request[http::field::expect];
        if (length && *length > 0 && beast::iequals(expect, "100-continue")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(limits_.write);
            asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                              [self = shared_from_this()](beast::error_code e, std::size_t) {
                                  if (e) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        stream_.expires_after(limits_.body);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->on_request(error);
                         });
    }

    void on_request(beast::error_code error) {
        if (error) return close();
        first_ = false;
        const auto server = server_.lock();
        if (!server || server->closed || server->refusing.load()) return close();
        HttpServer::Request request = parser_->release();
        HttpServer::Reply reply;
        try {
            reply = server->handler(request, peer_);
        } catch (const std::exception&) {
            reply = HttpServer::Reply{};
            reply.response.result(http::status::internal_server_error);
        }
        const bool keep = request.keep_alive();
        reply.response.version(request.version() == 10 ? 10 : 11);
        reply.response.keep_alive(keep);
        // Said even where it is the default (HTTP/1.0): the peer need not guess.
        if (!keep) reply.response.set(http::field::connection, "close");
        reply.response.prepare_payload();
        send(std::move(reply), keep ? After::read_next : After::linger);
    }

    enum class After { read_next, linger, hold };

    void send(HttpServer::Reply reply, After after) {
        outgoing_ = std::make_unique<HttpServer::Response>(std::move(reply.response));
        after_write_ = std::move(reply.after_write);
        stream_.expires_after(limits_.write);
        http::async_write(stream_, *outgoing_,
                          [self = shared_from_this(), after](beast::error_code error, std::size_t) {
                              self->outgoing_.reset();
                              if (error) return self->close();
                              if (auto then = std::move(self->after_write_)) then();
                              switch (after) {
                              case After::read_next: return self->read_header();
                              case After::linger: return self->linger();
                              case After::hold: return self->hold();
                              }
                          });
    }

    // The body is never read: the answer goes out and the connection closes.
    void refuse(http::status status) {
        HttpServer::Reply reply;
        reply.response.result(status);
        reply.response.version(11);
        reply.response.keep_alive(false);
        reply.response.set(http::field::connection, "close");
        reply.response.prepare_payload();
        send(std::move(reply), After::hold);
    }

    // After a refusal from the headers: half-close, read nothing more (the
    // peer's sending stalls once the kernel's buffer is full), and close a
    // moment later. Closing at once, with the body unread, would reset the
    // connection and could take the answer with it.
    void hold() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        hold_timer_.emplace(stream_.get_executor());
        hold_timer_->expires_after(kDrainTime);
        hold_timer_->async_wait(
            [self = shared_from_this()](const beast::error_code&) { self->close(); });
    }

    // Half-closes and discards what the peer still sends, up to a bound.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain_deadline_ = std::chrono::steady_clock::now() + kDrainTime;
        drain();
    }

    void drain() {
        if (drained_ >= kDrainLimit) return close();
        stream_.expires_at(drain_deadline_);
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code error, std::size_t n) {
                                    self->drained_ += n;
                                    if (error) return self->close();
                                    self->drain();
                                });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::weak_ptr<HttpServer::Impl> server_;
    const HttpLimits limits_;
    asio::ip::address peer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<HttpServer::Response> outgoing_;  // the one write in flight
    std::function<void()> after_write_;
    bool first_ = true;
    bool idle_ = true;
    std::chrono::steady_clock::time_point idle_since_;
    std::chrono::steady_clock::time_point drain_deadline_;
    std::size_t drained_ = 0;
    std::optional<asio::steady_timer> hold_timer_;
    char scratch_[16384];
};

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
        if (self->closed) return;
        if (!error) self->admit(std::move(socket));
        // A failed accept (no descriptor left, say) must not end the server.
        self->accept();
    });
}

void HttpServer::Impl::admit(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket), shared_from_this());
    std::size_t from_peer = 0;
    std::shared_ptr<Connection> oldest_of_peer;
    std::shared_ptr<Connection> oldest;
    std::size_t total = 0;
    for (auto it = live.begin(); it != live.end();) {
        auto other = it->lock();
        if (!other) {
            it = live.erase(it);
            continue;
        }
        ++total;
        const bool same = other->peer() == connection->peer();
        if (same) ++from_peer;
        if (other->idle()) {
            if (!oldest || other->idle_since() < oldest->idle_since()) oldest = other;
            if (same && (!oldest_of_peer || other->idle_since() < oldest_of_peer->idle_since()))
                oldest_of_peer = other;
        }
        ++it;
    }
    std::shared_ptr<Connection> evict;
    if (from_peer >= limits.per_peer) {
        evict = oldest_of_peer;
    } else if (total >= limits.total) {
        evict = oldest;
    } else {
        live.push_back(connection);
        connection->start();
        return;
    }
    if (!evict) {
        connection->close();
        return;
    }
    evict->close();
    live.push_back(connection);
    connection->start();
}

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, HttpLimits limits,
                       Handler handler)
    : impl_(std::make_shared<Impl>(io, endpoint, limits, std::move(handler))) {
    impl_->accept();
}

HttpServer::~HttpServer() { close(); }

std::uint16_t HttpServer::port() const {
    beast::error_code ignored;
    return impl_->acceptor.local_endpoint(ignored).port();
}

void HttpServer::close() {
    if (impl_->closed) return;
    impl_->closed = true;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    for (const auto& weak : impl_->live) {
        if (auto connection = weak.lock()) connection->close();
    }
    impl_->live.clear();
}

void HttpServer::refuse_requests() { impl_->refusing.store(true); }

std::size_t HttpServer::connections() const {
    return static_cast<std::size_t>(std::count_if(impl_->live.begin(), impl_->live.end(),
                                                  [](const auto& weak) { return !weak.expired(); }));
}

}  // namespace velvane::upnp
