/*
 * Serves stored media over TLS, one request per connection, from a single io thread. Starting
 * loads the certificate and key, binds the port, queues the first accept and then launches the
 * thread. Each accepted socket goes to a connection object that runs handshake, request, response
 * header, body chunks and TLS shutdown as a chain of asynchronous steps, each begun by the handler
 * of the one before. The pending handler holds the connection's shared pointer, so a chain that
 * queues nothing more destroys the connection and closes its socket. Stopping swaps in a fresh
 * implementation and tears down the old one.
 */
#include "media/https_server.hpp"

#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "media/media_store.hpp"

// Everything below Impl's public entry points runs on the io thread; the
// live-connection counter is the only state touched from elsewhere (the
// tearing-down thread destroys pending connections).

namespace velvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Counter = std::atomic<std::uint32_t>;

// Counts live connections, including those still in the handshake or shutting down.
constexpr std::uint32_t kMaxConnections = 16;
// A longer request header makes the read fail, and the connection is dropped without a reply.
constexpr std::size_t kHeaderLimit = 8192;
// Upper bound of one store read, and so of the body bytes a connection holds in memory at a time.
constexpr std::uint64_t kChunk = 65536;
// "/media/" is 7 characters, the ID 32, "?token=" 7 and the token 64: 7 + 32 + 7 + 64 = 110.
constexpr std::size_t kTargetLength = 110;
// Where "?token=" must begin: 7 + 32 = 39.
constexpr std::size_t kTokenMarker = 39;

[[noreturn]] void throw_step(const boost::system::error_code& error, const char* step) {
    throw boost::system::system_error(error, step);
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, ssl::context& context, std::shared_ptr<MediaStore> store,
               std::shared_ptr<Counter> counter, const HttpsServer::Timings& timings)
        : stream_(std::move(socket), context),
          store_(std::move(store)),
          counter_(std::move(counter)),
          timings_(timings) {
        // The TLS stream, which can throw, is built before this line, so a failed construction
        // leaves the count unchanged and needs no matching decrement.
        counter_->fetch_add(1);
        parser_.header_limit(kHeaderLimit);
        // A request that announces a body fails to parse and ends the connection.
        parser_.body_limit(0);
    }

    ~Connection() { counter_->fetch_sub(1); }

    // Needs an object already owned by a shared_ptr, since shared_from_this throws otherwise. A
    // failed handshake queues nothing, which drops the connection.
    void start() {
        arm_deadline();
        stream_.async_handshake(ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code error) {
                                    self->guarded([&] {
                                        if (!error) self->read_request();
                                    });
                                });
    }

private:
    // A failure inside one connection's handler drops that connection only.
    template <typename F>
    void guarded(F&& step) {
        try {
            step();
        } catch (...) {
            // Closing cancels whatever the step had already queued, so those handlers complete
            // with an error and release their references.
            close_socket();
        }
    }

    void close_socket() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    // Applies to operations started after the call, so each step arms it first. It restarts per
    // step: it limits how long one step may take, not the whole transfer.
    void arm_deadline() { beast::get_lowest_layer(stream_).expires_after(timings_.step_deadline); }

    // One deadline covers the complete request, so a peer sending its header byte by byte cannot
    // extend it.
    void read_request() {
        arm_deadline();
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->guarded([&] {
                                 if (!error) self->respond();
                             });
                         });
    }

    void respond() {
        const auto& request = parser_.get();
        const std::string_view target(request.target().data(), request.target().size());
        // The hook runs on the io thread before any check, so it sees rejected targets too and
        // holds up all connections while it runs.
        if (timings_.before_respond) timings_.before_respond(std::string(target));

        const bool head = request.method() == http::verb::head;
        if (!head && request.method() != http::verb::get) return fail(http::status::method_not_allowed);
        if (!parse_media_target(target, media_id_, token_)) return fail(http::status::not_found);

        // An empty range asks the store for the whole item. HEAD ignores Range, and so does a
        // request with a non-empty If-Range: the response carries no ETag or date to compare it
        // with, so the full item is the correct answer.
        std::string range;
        if (!head) {
            const auto if_range = request.find(http::field::if_range);
            const bool whole = if_range != request.end() && !if_range->value().empty();
            if (!whole) {
                const auto field = request.find(http::field::range);
                if (field != request.end()) range = std::string(field->value());
            }
        }

        MediaResponse opened;
        try {
            // Success may still mean status 416, which is sent through the normal header path
            // below; just exceptions go to fail.
            opened = store_->open(media_id_, token_, range, steady_now());
        } catch (const Error& error) {
            return fail(error.code() == "ACCESS_DENIED" ? http::status::forbidden
                                                        : http::status::internal_server_error);
        } catch (...) {
            return fail(http::status::internal_server_error);
        }

        // Exactly these fields in this order; nothing of Beast's own
        // (prepare_payload, keep_alive) touches the header.
        response_.version(11);
        response_.result(opened.status);
        response_.set(http::field::connection, "close");
        response_.set(http::field::content_type, opened.mimeType);
        response_.set(http::field::accept_ranges, "bytes");
        response_.set(http::field::cache_control, "no-store");
        response_.set("X-Content-Type-Options", "nosniff");
        if (!opened.contentRange.empty()) {
            response_.set(http::field::content_range, opened.contentRange);
        }
        response_.set(http::field::content_length, std::to_string(opened.length));
        // No data but more to come: the serializer can send the header alone, and write_body
        // supplies the buffers afterwards.
        response_.body().data = nullptr;
        response_.body().size = 0;
        response_.body().more = true;

        offset_ = opened.offset;
        remaining_ = opened.length;
        // These responses end after the header. Without the zero-length case, write_body would
        // read an empty chunk and return without a TLS shutdown.
        bodiless_ = head || opened.status == 416 || opened.length == 0;

        // The serializer keeps a reference to response_, so later changes to its body fields reach
        // the same serializer. It is declared after response_ and is therefore destroyed first.
        serializer_ = std::make_unique<http::response_serializer<http::buffer_body>>(response_);
        arm_deadline();
        http::async_write_header(
            stream_, *serializer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
                self->guarded([&] {
                    if (error) return;
                    if (self->bodiless_) {
                        self->finish();
                    } else {
                        self->write_body();
                    }
                });
            });
    }

    void write_body() {
        try {
            // ID and token go along with each read, so access can end in the middle of a transfer.
            // The header has already promised a length, so the peer can recognise the cut as
            // incomplete.
            chunk_ = store_->read(media_id_, token_, offset_, std::min(remaining_, kChunk));
        } catch (...) {
            // Revoked, expired, removed or unreadable: cut the body short.
            close_socket();
            return;
        }
        // Nothing is queued here, so the connection ends with the running handler instead of
        // looping on a read that makes no progress.
        if (chunk_.empty()) return;
        // With 150000 bytes and full reads, the chunks are 65536, 65536 and 18928; remaining_ goes
        // to 84464, 18928 and 0, and the last write clears more.
        offset_ += chunk_.size();
        remaining_ -= chunk_.size();
        // The write borrows chunk_ without copying, so the vector must stay untouched until the
        // handler runs; write_body next replaces it from there.
        response_.body().data = chunk_.data();
        response_.body().size = chunk_.size();
        response_.body().more = remaining_ > 0;
        arm_deadline();
        http::async_write(stream_, *serializer_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->guarded([&] {
                                  // need_buffer is no failure: the serializer has used up this
                                  // chunk and more was set, so the next one is due.
                                  if (error == http::error::need_buffer) {
                                      self->write_body();
                                  } else if (!error) {
                                      self->finish();
                                  }
                              });
                          });
    }

    // Sends a bodiless reply from its own message object, which must be a member to outlive the
    // asynchronous write.
    void fail(http::status status) {
        error_response_.version(11);
        error_response_.result(status);
        error_response_.set(http::field::connection, "close");
        error_response_.set(http::field::content_length, "0");
        arm_deadline();
        http::async_write(stream_, error_response_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->guarded([&] {
                                  if (!error) self->finish();
                              });
                          });
    }

    // Sends the TLS close notice and waits for the peer's until the deadline. The empty handler
    // exists to hold the last reference; the result does not matter.
    void finish() {
        arm_deadline();
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    std::shared_ptr<MediaStore> store_;
    std::shared_ptr<Counter> counter_;
    const HttpsServer::Timings& timings_;  // owned by the server's Impl, which outlives the io thread
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::response<http::buffer_body> response_;
    http::response<http::empty_body> error_response_;
    std::unique_ptr<http::response_serializer<http::buffer_body>> serializer_;
    std::vector<std::uint8_t> chunk_;
    std::string media_id_;
    std::string token_;
    std::uint64_t offset_ = 0;
    std::uint64_t remaining_ = 0;
    bool bodiless_ = false;
};

// An encrypted key must fail to load, never prompt on a terminal.
int refuse_pass_phrase(char*, int, int, void*) { return 0; }

}  // namespace

// Checks lengths and fixed parts, not the characters of ID or token, which the store has to judge.
// The ID occupies positions 7 to 38 and the token 46 to 109. The outputs are untouched on failure.
bool parse_media_target(std::string_view target, std::string& media_id, std::string& token) {
    if (!target.starts_with("/media/") || target.find("?token=") != kTokenMarker ||
        target.size() != kTargetLength) {
        return false;
    }
    media_id = std::string(target.substr(7, 32));
    token = std::string(target.substr(46, 64));
    return true;
}

// Member order matters: io comes after timings, store, context and counter, so connections held by
// its pending handlers are destroyed while those still exist, and before acceptor and timer, which
// are built on it.
struct HttpsServer::Impl {
    Impl(std::shared_ptr<MediaStore> store_in, Timings timings_in)
        : timings(std::move(timings_in)),
          store(std::move(store_in)),
          context(ssl::context::tls_server),
          counter(std::make_shared<Counter>(0)),
          acceptor(io),
          retry_timer(io) {}

    ~Impl() {
        // The thread is joined before anything else is touched, so no handler can run while the
        // members are destroyed.
        io.stop();
        if (thread.joinable()) thread.join();
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }

    // One accept is outstanding at a time; the paths through on_accept queue the next, except
    // after cancellation.
    void arm_accept() {
        acceptor.async_accept(io, [this](const boost::system::error_code& error,
                                         tcp::socket socket) { on_accept(error, std::move(socket)); });
    }

    void on_accept(const boost::system::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        if (error) {
            const int code = error.value();
            // With no descriptor free, the waiting peer stays in the kernel's queue and an
            // immediate accept would fail again. Other errors concern a single attempt and are
            // retried at once.
            if (error.category() == boost::system::system_category() &&
                (code == EMFILE || code == ENFILE || code == ENOBUFS)) {
                // Give descriptors a moment to come back instead of spinning.
                retry_timer.expires_after(std::chrono::milliseconds(100));
                retry_timer.async_wait([this](const boost::system::error_code& wait_error) {
                    if (wait_error != asio::error::operation_aborted) arm_accept();
                });
            } else {
                arm_accept();
            }
            return;
        }
        // A seventeenth peer is accepted and closed before any handshake. Connections are created
        // on this thread alone, so the count cannot rise between this check and the construction
        // below.
        if (counter->load() >= kMaxConnections) {
            arm_accept();
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        // The header, each chunk and the TLS records are separate writes;
        // Nagle would hold each one back for the peer's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        try {
            std::make_shared<Connection>(std::move(socket), context, store, counter, timings)
                ->start();
        } catch (...) {
            // The TLS engine could not be made for this peer; keep serving others.
        }
        arm_accept();
    }

    Timings timings;  // immutable; read by connections on the io thread
    std::shared_ptr<MediaStore> store;
    ssl::context context;
    // Shared because connections and callers of connection_counter may hold it beyond this object.
    std::shared_ptr<Counter> counter;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer retry_timer;
    // Keeps run() from returning when no operation happens to be pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
};

HttpsServer::HttpsServer(std::shared_ptr<MediaStore> store, Timings timings)
    : impl_(std::make_unique<Impl>(std::move(store), std::move(timings))) {}

HttpsServer::~HttpsServer() = default;

// Port 0 lets the system choose; the return value is the port actually bound.
std::uint16_t HttpsServer::start(const std::string& bind_address, std::uint16_t port,
                                 const std::string& certificate_pem,
                                 const std::string& private_key_pem) {
    Impl& s = *impl_;
    // A joinable thread is the running flag; it becomes joinable in the last step, once nothing
    // else can fail.
    if (s.thread.joinable()) throw Error("SERVER_RUNNING", "Media server is already running");

    SSL_CTX* native = s.context.native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    // Must be set before the key is loaded, because loading is what asks for the pass phrase.
    SSL_CTX_set_default_passwd_cb(native, refuse_pass_phrase);
    s.context.use_certificate_chain(asio::buffer(certificate_pem));
    boost::system::error_code error;
    s.context.use_private_key(asio::buffer(private_key_pem), ssl::context::pem, error);
    if (error) {
        // OpenSSL 3 already compares the key with the loaded certificate here.
        const auto code = static_cast<unsigned long>(error.value());
        if (error.category() == asio::error::get_ssl_category() &&
            ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
            throw Error("TLS_CONFIG", "Certificate and private key do not match");
        }
        throw_step(error, "use_private_key");
    }
    // Catches a mismatch that loading the key did not report itself.
    if (SSL_CTX_check_private_key(native) != 1) {
        throw Error("TLS_CONFIG", "Certificate and private key do not match");
    }

    const auto address = asio::ip::make_address(bind_address, error);
    if (error) throw_step(error, "make_address");
    const tcp::endpoint endpoint(address, port);
    s.acceptor.open(endpoint.protocol(), error);
    if (error) throw_step(error, "open");
    // Lets an address such as "::" take IPv4 peers as well. The option has to be set before bind.
    if (address.is_v6()) {
        s.acceptor.set_option(asio::ip::v6_only(false), error);
        if (error) throw_step(error, "set_option");
    }
    // Allows a restart to bind the port while old connections linger in TIME_WAIT.
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) throw_step(error, "set_option");
    s.acceptor.bind(endpoint, error);
    if (error) throw_step(error, "bind");
    s.acceptor.listen(16, error);
    if (error) throw_step(error, "listen");
    const auto local = s.acceptor.local_endpoint(error);
    if (error) throw_step(error, "local_endpoint");

    // Queued before the thread exists, so the acceptor is not used from two threads at once.
    s.arm_accept();
    s.work.emplace(s.io.get_executor());
    // Captures the Impl, not the server: stop swaps the pointers, but the object stays in place
    // until its destructor has joined this thread.
    s.thread = std::thread([&s] {
        // Handlers contain their own failures; this loop only keeps a stray
        // exception from ending the service silently.
        while (!s.io.stopped()) {
            try {
                // After an exception run() can simply be called again; the context is not stopped
                // by it.
                s.io.run();
            } catch (...) {
            }
        }
    });
    return local.port();
}

// The replacement is built first, so if that throws the running server is unaffected. Resetting
// the old one joins its thread, drops live connections and frees the port, after which start may
// be called again. It must not be called from the io thread, for example in before_respond, since
// a thread cannot join itself.
void HttpsServer::stop() {
    auto fresh = std::make_unique<Impl>(impl_->store, impl_->timings);
    std::swap(impl_, fresh);
    fresh.reset();
}

// Belongs to the current Impl: a pointer taken before stop stays valid but keeps showing the old
// connections.
std::shared_ptr<const std::atomic<std::uint32_t>> HttpsServer::connection_counter() const {
    return impl_->counter;
}

}  // namespace velvane
