/*
 * Runs an HTTPS listener on one io thread and answers each connection with the same prepared text.
 * A connection goes through accept, TLS handshake, request head, any remaining body and then the
 * reply, each step started by the completion handler of the one before. Handlers run only on the
 * io thread, so just the recorded heads, which callers also read, need the mutex.
 */
#include "tests/files/canned_https_server.hpp"

#include <cctype>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace velvane::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// Owns everything the pending operations of one connection refer to, so it must stay at the same
// address until they finish.
struct Connection {
    Connection(tcp::socket socket, ssl::context& tls) : stream(std::move(socket), tls) {}
    ssl::stream<tcp::socket> stream;
    net::streambuf request;
    std::string reply;
};

}  // namespace

struct CannedHttpsServer::Impl {
    Impl(const std::string& pem, CannedReply canned, const std::string& bind)
        : reply(std::move(canned)) {
        tls.use_certificate_chain(net::buffer(pem));
        tls.use_private_key(net::buffer(pem), ssl::context::pem);
        const tcp::endpoint endpoint(net::ip::make_address(bind), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        // Port 0 let the system choose. The result is read back before the thread starts and never
        // changes, so port() needs no lock.
        port = acceptor.local_endpoint().port();
        // Queued before the thread starts: run() returns at once when the io_context has no work.
        accept();
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Joining after the stop means no handler is running when the members are destroyed.
        io.stop();
        thread.join();
    }

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            // An accept error ends the chain, and no later connection is taken.
            if (ec) return;
            connections.emplace_back(std::move(socket), tls);
            serve(connections.back());
            accept();
        });
    }

    void serve(Connection& c) {
        c.stream.async_handshake(
            ssl::stream_base::server, [this, &c](boost::system::error_code ec) {
                if (ec) return;
                net::async_read_until(
                    c.stream, c.request, "\r\n\r\n",
                    [this, &c](boost::system::error_code e, std::size_t n) {
                        if (e) return;
                        {
                            std::lock_guard lock(mutex);
                            // n counts up to and including the blank line; body bytes read along
                            // with the head are left out.
                            heads.emplace_back(net::buffers_begin(c.request.data()),
                                               net::buffers_begin(c.request.data()) +
                                                   static_cast<std::ptrdiff_t>(n));
                        }
                        // Read a request body first (a PROPFIND's): closing with
                        // unread bytes would reset the connection under the reply.
                        const std::size_t length = content_length(heads_back());
                        // The read may go past the blank line, and nothing is consumed from the
                        // buffer. With a 200-byte head, 260 bytes buffered and Content-Length 100,
                        // 60 body bytes are here and 40 are still to be read.
                        const std::size_t buffered = c.request.size() - n;
                        if (length > buffered) {
                            net::async_read(c.stream, c.request,
                                            net::transfer_exactly(length - buffered),
                                            [this, &c](boost::system::error_code e2, std::size_t) {
                                                if (!e2) answer(c);
                                            });
                        } else {
                            answer(c);
                        }
                    });
            });
    }

    std::string heads_back() {
        std::lock_guard lock(mutex);
        return heads.back();
    }

    // Lowercases a copy so the field name matches in any case. A head without the field counts as
    // having no body.
    static std::size_t content_length(const std::string& head) {
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        // 17 is the length of the search text, line break and colon included; strtoull skips the
        // space that may follow.
        return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
    }

    void answer(Connection& c) {
        // Kept in the connection because async_write uses the buffer after this method has
        // returned.
        c.reply = reply.head + reply.body;
        const std::string own_port = std::to_string(port);
        for (auto at = c.reply.find("@PORT@"); at != std::string::npos;
             at = c.reply.find("@PORT@", at + own_port.size())) {
            c.reply.replace(at, 6, own_port);
        }
        net::async_write(c.stream, net::buffer(c.reply),
                         [this, &c](boost::system::error_code, std::size_t) {
                             // The socket stays open because its connection remains in the list
                             // until the server is destroyed.
                             if (reply.stall) return;
                             boost::system::error_code ignored;
                             c.stream.lowest_layer().shutdown(tcp::socket::shutdown_both,
                                                              ignored);
                             c.stream.lowest_layer().close(ignored);
                         });
    }

    net::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    CannedReply reply;
    unsigned short port = 0;
    // Entries are never removed, and a list does not move them when it grows, so the references
    // held by handlers stay valid.
    std::list<Connection> connections;  // io thread; stable addresses
    mutable std::mutex mutex;
    std::vector<std::string> heads;  // guarded by mutex
    std::thread thread;
};

CannedHttpsServer::CannedHttpsServer(const std::string& certificate_and_key, CannedReply reply,
                                     const std::string& bind)
    : impl_(std::make_unique<Impl>(certificate_and_key, std::move(reply), bind)) {}

CannedHttpsServer::~CannedHttpsServer() = default;

unsigned short CannedHttpsServer::port() const { return impl_->port; }

std::vector<std::string> CannedHttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->heads;
}

}  // namespace velvane::testing
