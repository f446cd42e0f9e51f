/*
 * Turns asynchronous Boost.Asio TLS operations into blocking calls that can be stopped. Each
 * operation shares a Completion record with its handlers. run_timed() then drives the io context
 * in short steps until the record is done, the stop flag is set, the limit passes or the wait
 * callback throws; in the last three cases it closes the connection and drains the handlers. The
 * peer is identified by one SHA-256 pin, compared during the handshake and again after it. The
 * constructor finishes a client connection, while a listening channel needs accept() before any
 * transfer.
 */
#include "cast/cast_channel.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "cast/wire/cast_wire.hpp"

namespace velvane::cast_transport {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool valid_fingerprint(const std::string& fingerprint) {
    if (fingerprint.size() != 64) {
        return false;
    }
    for (char c : fingerprint) {
        // Upper-case digits are refused because parse_fingerprint() maps only 0-9 and a-f
        // correctly.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

namespace {

using Digest = std::array<unsigned char, 32>;

// Requires text that passed valid_fingerprint(), since it checks neither length nor characters.
// Each pair of digits gives one byte: "3f" becomes 3 << 4 | 15, which is 63.
Digest parse_fingerprint(const std::string& text) {
    const auto nibble = [](char c) {
        return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10);
    };
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    }
    return digest;
}

// Constant-time comparison of the certificate's SHA-256 (DER) with the pin.
bool matches_pin(X509* certificate, const Digest& pin) {
    if (certificate == nullptr) {
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The length is compared first because the comparison below reads pin.size() bytes from both
    // sides.
    if (X509_digest(certificate, EVP_sha256(), md, &length) != 1 || length != pin.size()) {
        return false;
    }
    return CRYPTO_memcmp(md, pin.data(), pin.size()) == 0;
}

std::string read_identity(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    cast_wire_require(static_cast<bool>(in));
    std::string text;
    // One byte more than the limit is requested so that an oversized file shows itself: 65536
    // bytes pass, while a read of 65537 is rejected below.
    text.resize(max_identity_bytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eofbit and failbit but not badbit, so only bad() signals
    // a real read error here.
    cast_wire_require(!in.bad());
    text.resize(static_cast<std::size_t>(in.gcount()));
    cast_wire_require(!text.empty() && text.size() <= max_identity_bytes);
    return text;
}

// Completion record of one timed operation; shared with its handlers so that a
// handler drained after cancellation never touches a finished frame.
struct Completion {
    bool done = false;
    boost::system::error_code error;
};

}  // namespace

struct Channel::Impl {
    // Immutable after construction.
    Digest pin{};
    bool listening = false;

    // Owner thread only. Declared so that the stream goes before the TLS
    // context and the io context.
    asio::io_context io;
    ssl::context tls;
    ssl::stream<tcp::socket> stream;
    std::optional<tcp::acceptor> acceptor;
    std::atomic<bool>& stop;

    // The stream's SSL object copies the context's identity when it is made,
    // so the context is filled first.
    Impl(bool listen, std::atomic<bool>& stop_flag, const std::string& pem, const Digest& expected)
        : pin(expected),
          listening(listen),
          tls(make_context(listen, pem)),
          stream(io, tls),
          stop(stop_flag) {
        install_verification();
    }

    // Static because it runs in the member initialiser list, before the stream exists. The same
    // PEM text supplies both the certificate chain and the private key.
    static ssl::context make_context(bool listen, const std::string& pem) {
        ssl::context context(listen ? ssl::context::tls_server : ssl::context::tls_client);
        context.set_options(ssl::context::no_compression | ssl::context::default_workarounds);
        cast_wire_require(SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) ==
                          1);
        context.use_certificate_chain(asio::buffer(pem));
        context.use_private_key(asio::buffer(pem), ssl::context::pem);
        return context;
    }

    void install_verification() {
        ssl::verify_mode mode = ssl::verify_peer;
        // The extra flag matters only to a TLS server, which would otherwise continue when a
        // client sends no certificate.
        if (listening) {
            mode |= ssl::verify_fail_if_no_peer_cert;
        }
        stream.set_verify_mode(mode);
        const Digest expected = pin;
        // The unnamed bool is OpenSSL's own verdict and has no influence. At depth 0 the pin
        // comparison alone decides. The digest is captured by value, so the callback does not
        // depend on this object.
        stream.set_verify_callback([expected](bool, ssl::verify_context& context) {
            X509_STORE_CTX* store = context.native_handle();
            // The sender's certificate is self-signed: the chain's own validity
            // does not matter, only the leaf's pin.
            if (X509_STORE_CTX_get_error_depth(store) > 0) {
                return true;
            }
            return matches_pin(X509_STORE_CTX_get_current_cert(store), expected);
        });
    }

    // OpenSSL skips the verification callback when the peer sends no
    // certificate, so the pin is checked once more on the finished session.
    void check_pin_after_handshake() {
        // This call takes a reference of its own, which X509_free() releases. With no peer
        // certificate the pointer is null, which matches_pin() reports as a mismatch and
        // X509_free() accepts.
        X509* peer = SSL_get1_peer_certificate(stream.native_handle());
        const bool ok = matches_pin(peer, pin);
        X509_free(peer);
        if (!ok) {
            close_now();
            throw std::runtime_error(
                "Cast TLS connection or transfer failed: peer certificate does not match the "
                "pinned fingerprint");
        }
    }

    // Errors are ignored because the socket may already be closed. After this call no handler is
    // left that could touch the stream or a caller's buffer.
    void close_now() {
        boost::system::error_code ignored;
        if (acceptor) {
            acceptor->cancel(ignored);
        }
        stream.lowest_layer().cancel(ignored);
        stream.lowest_layer().close(ignored);
        // Cancelled handlers still hold references into the stream: let them
        // run before anything is destroyed or reused.
        io.restart();
        // An io context that ran out of work counts as stopped and would return at once, hence the
        // restart before run(). The one after it makes the context usable again.
        io.run();
        io.restart();
    }

    // Runs one started operation to its end under the owner's limits.
    void run_timed(Channel& owner, const std::shared_ptr<Completion>& completion) {
        const auto start = Clock::now();
        std::exception_ptr callback_error;
        // A transfer of an empty buffer is done before any step runs, so it succeeds even when the
        // stop flag is already set.
        bool completed = completion->done;
        while (!completed && !stop.load()) {
            if (Clock::now() - start >= owner.timeout) {
                break;
            }
            io.run_for(owner.step);
            io.restart();
            // Tested before the wait callback, so that a finished operation is not turned into a
            // failure by an exception from the callback.
            if (completion->done) {
                completed = true;
                break;
            }
            if (owner.wait_callback) {
                try {
                    owner.wait_callback();
                } catch (...) {
                    callback_error = std::current_exception();
                    break;
                }
            }
            if (completion->done) {
                completed = true;
                break;
            }
        }
        if (!completed) {
            // Draining may still mark the record as done, but the outcome is already decided by
            // the local flag and stays a cancellation. Closing also comes before either throw, so
            // the caller's buffers are no longer in use when the exception leaves.
            close_now();
            if (callback_error) {
                std::rethrow_exception(callback_error);
            }
            throw std::runtime_error("Cast operation cancelled or timed out");
        }
        if (completion->error) {
            throw std::runtime_error("Cast TLS connection or transfer failed: " +
                                     completion->error.message());
        }
    }

    static auto finisher(const std::shared_ptr<Completion>& completion) {
        // The handler holds a share of the record, so the record lives until the handler itself is
        // destroyed.
        return [completion](const boost::system::error_code& error, auto&&...) {
            completion->error = error;
            completion->done = true;
        };
    }

    // Moves `size` bytes in pieces of at most max_piece, one after the other,
    // completing `completion` at the end or at the first error.
    template <typename Buffer>
    void transfer_piece(Buffer* data, std::size_t offset, std::size_t size,
                        const std::shared_ptr<Completion>& completion) {
        if (offset == size) {
            completion->done = true;
            return;
        }
        // 150000 bytes move as pieces of 65536, 65536 and 18928.
        const std::size_t piece = std::min(max_piece, size - offset);
        // The handler keeps a raw pointer into the caller's buffer. That holds because run_timed()
        // returns only after the last piece completed or close_now() drained the handlers.
        auto next = [this, data, offset, size, completion](const boost::system::error_code& error,
                                                           std::size_t moved) {
            if (error) {
                completion->error = error;
                completion->done = true;
                return;
            }
            transfer_piece(data, offset + moved, size, completion);
        };
        // The constness of the buffer picks the direction: write_all() passes const bytes,
        // read_exact() writable ones.
        if constexpr (std::is_const_v<Buffer>) {
            asio::async_write(stream, asio::buffer(data + offset, piece), std::move(next));
        } else {
            asio::async_read(stream, asio::buffer(data + offset, piece), std::move(next));
        }
    }
};

Channel::Channel(const CastSource& source, std::atomic<bool>& stop, bool listen,
                 const std::string& bindHost, std::chrono::milliseconds connect_timeout)
    : timeout(connect_timeout) {
    cast_wire_require(valid_fingerprint(source.fingerprint));
    const std::string pem = read_identity(source.identityFile);
    impl_ = std::make_unique<Impl>(listen, stop, pem, parse_fingerprint(source.fingerprint));

    if (listen) {
        const auto address = asio::ip::make_address(bindHost);
        // Port 0 lets the system choose a free port, which port() reports after the bind.
        const tcp::endpoint endpoint(address, 0);
        impl_->acceptor.emplace(impl_->io);
        impl_->acceptor->open(endpoint.protocol());
        impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
        impl_->acceptor->bind(endpoint);
        impl_->acceptor->listen(asio::socket_base::max_listen_connections);
    } else {
        const tcp::endpoint endpoint(asio::ip::make_address(source.remoteHost), source.port);
        auto connected = std::make_shared<Completion>();
        impl_->stream.lowest_layer().async_connect(endpoint, Impl::finisher(connected));
        // Connect and handshake are timed separately, so together they may take up to twice the
        // connect timeout, plus the steps in progress.
        impl_->run_timed(*this, connected);
        // Turns off Nagle's algorithm, so small messages such as a single 32-bit word are sent
        // without waiting for earlier data to be acknowledged.
        impl_->stream.lowest_layer().set_option(tcp::no_delay(true));
        auto handshake = std::make_shared<Completion>();
        impl_->stream.async_handshake(ssl::stream_base::client, Impl::finisher(handshake));
        impl_->run_timed(*this, handshake);
        impl_->check_pin_after_handshake();
    }
    // The connect timeout covers only the constructor. A listening channel therefore runs accept()
    // under the default limit unless the owner sets another.
    timeout = default_timeout;
}

Channel::~Channel() {
    if (impl_) {
        boost::system::error_code ignored;
        impl_->stream.lowest_layer().close(ignored);
        if (impl_->acceptor) {
            impl_->acceptor->close(ignored);
        }
        // Closing cancels whatever is pending; those handlers run here, while the stream they
        // refer to still exists.
        impl_->io.restart();
        impl_->io.run();
    }
}

std::uint16_t Channel::port() const {
    if (!impl_->acceptor) {
        throw std::logic_error("Cast channel is not listening");
    }
    return impl_->acceptor->local_endpoint().port();
}

void Channel::accept() {
    if (!impl_->acceptor) {
        throw std::logic_error("Cast channel is not listening");
    }
    auto accepted = std::make_shared<Completion>();
    // The connection is accepted straight into the TLS stream's own socket, so a channel serves a
    // single peer.
    impl_->acceptor->async_accept(impl_->stream.lowest_layer(), Impl::finisher(accepted));
    impl_->run_timed(*this, accepted);
    impl_->stream.lowest_layer().set_option(tcp::no_delay(true));
    auto handshake = std::make_shared<Completion>();
    impl_->stream.async_handshake(ssl::stream_base::server, Impl::finisher(handshake));
    impl_->run_timed(*this, handshake);
    impl_->check_pin_after_handshake();
}

void Channel::write_u32(std::uint32_t value) {
    std::vector<std::uint8_t> bytes;
    cast_wire_put_u32(bytes, value);
    write_all(bytes);
}

std::uint32_t Channel::read_u32() {
    std::vector<std::uint8_t> bytes(4);
    read_exact(bytes);
    return cast_wire_get_u32(bytes.data());
}

void Channel::write_all(const std::vector<std::uint8_t>& bytes) {
    auto completion = std::make_shared<Completion>();
    impl_->transfer_piece(bytes.data(), 0, bytes.size(), completion);
    impl_->run_timed(*this, completion);
}

// When this throws, the buffer may be partly overwritten and its contents must not be used.
void Channel::read_exact(std::vector<std::uint8_t>& bytes) {
    auto completion = std::make_shared<Completion>();
    impl_->transfer_piece(bytes.data(), 0, bytes.size(), completion);
    impl_->run_timed(*this, completion);
}

}  // namespace velvane::cast_transport
