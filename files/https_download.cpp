#include "files/https_download.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "files/file_receiver.hpp"
#include "transport/identity.hpp"

// Lock order: Impl::mutex is the only lock; nothing else is called under it.

namespace velvane {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr std::uint64_t kMaxSize = 9223372036854775807ULL;
constexpr std::size_t kHeaderLimit = 8192;
constexpr std::size_t kBodyBuffer = 65536;
// Longer than any pin, so a wrong length reaches the endpoint check below.
constexpr std::size_t kMaxFingerprint = 128;

bool valid_target(const std::string& target) {
    return target.rfind("/media/", 0) == 0 && target.find_first_of("\r\n ") == std::string::npos;
}

std::string host_header(const std::string& host, const net::ip::address& address) {
    if (address.is_v4()) return host;
    return "[" + host.substr(0, host.find('%')) + "]";
}

}  // namespace

struct HttpsDownload::Impl {
    // Construction order is the start order; the destructor stops and joins
    // the thread before any member goes.
    net::io_context io;                                    // run by thread
    ssl::context tls{ssl::context::tls_client};            // immutable once built
    beast::ssl_stream<beast::tcp_stream> stream{io, tls};  // io thread
    http::response_parser<http::buffer_body> parser;       // io thread
    std::array<std::uint8_t, kBodyBuffer> buffer{};        // io thread
    beast::flat_buffer wire;                               // io thread: raw bytes for the parser
    http::request<http::empty_body> request;               // io thread after start
    FileReceiver receiver;                                 // io thread; the owner's after join
    std::thread thread;
    mutable std::mutex mutex;
    std::string transfer_id;                // immutable
    std::string path;                       // guarded by mutex
    std::string state = "receiving";        // guarded by mutex
    std::uint64_t size = 0;                 // immutable
    std::uint64_t received = 0;             // guarded by mutex
    SteadyTime start;                       // immutable once the thread runs
    std::string fingerprint;                // immutable
    std::chrono::milliseconds step_expiry;  // immutable

    Impl(const Json& args, std::chrono::milliseconds expiry) : step_expiry(expiry) {
        transfer_id = read_string(args, "transferId", 128);
        size = read_integer(args, "size", kMaxSize);
        const std::string host = read_string(args, "host", 256);
        const std::string target = read_string(args, "target", 4096);
        fingerprint = read_string(args, "fingerprint", kMaxFingerprint);
        if (!valid_target(target) || fingerprint.size() != 64) {
            throw Error("INVALID_ARGUMENT", "Invalid file endpoint");
        }
        const auto port = static_cast<std::uint16_t>(read_integer(args, "port", 65535));
        if (port == 0) throw Error("INVALID_ARGUMENT", "Invalid file port");
        // IPv6 (zone allowed) first, then IPv4; never a name lookup.
        const net::ip::address address = net::ip::make_address(host);

        if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
            throw Error("TLS_ERROR", "Cannot set TLS version");
        }
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback([this](bool, ssl::verify_context& context) {
            return pin_matches(context.native_handle());
        });
        // No server name is sent: the peer is addressed by IP and known by its pin.

        // Beast sizes each socket read by the raw buffer's free capacity
        // (at least 512 bytes); an unreserved buffer stays at 512 and every
        // body piece, and every staging-file write, would be that small.
        wire.reserve(kBodyBuffer);
        receiver.handle("begin", args);

        parser.header_limit(kHeaderLimit);
        parser.body_limit(size);
        request.method(http::verb::get);
        request.target(target);
        request.version(11);
        request.set(http::field::host, host_header(host, address));
        request.set(http::field::accept_encoding, "identity");

        start = steady_now();
        arm_timer();
        beast::get_lowest_layer(stream).async_connect(
            tcp::endpoint(address, port), [this](beast::error_code ec) { on_connect(ec); });
        thread = std::thread([this] {
            try {
                io.run();
            } catch (...) {
                fail();
            }
        });
    }

    ~Impl() {
        io.stop();
        if (thread.joinable()) thread.join();
        close();
        // receiver's destructor deletes whatever is still at the staging path
    }

    bool pin_matches(X509_STORE_CTX* store) const {
        // Certificates above the leaf pass whatever OpenSSL found: only the
        // leaf's digest decides.
        if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
        const std::string digest = certificate_fingerprint(X509_STORE_CTX_get_current_cert(store));
        return !digest.empty() && digest == fingerprint;
    }

    void arm_timer() { beast::get_lowest_layer(stream).expires_after(step_expiry); }

    void close() noexcept {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
    }

    void fail() noexcept {
        receiver.abort();
        close();
        std::lock_guard lock(mutex);
        state = "failed";
    }

    void on_connect(beast::error_code ec) {
        if (ec) return fail();
        arm_timer();
        stream.async_handshake(ssl::stream_base::client,
                               [this](beast::error_code e) { on_handshake(e); });
    }

    void on_handshake(beast::error_code ec) {
        if (ec) return fail();
        // The verify callback has already checked the leaf; a handshake
        // without any server certificate must not pass either.
        X509* leaf = SSL_get0_peer_certificate(stream.native_handle());
        if (leaf == nullptr || certificate_fingerprint(leaf) != fingerprint) return fail();
        arm_timer();
        http::async_write(stream, request,
                          [this](beast::error_code e, std::size_t) { on_write(e); });
    }

    void on_write(beast::error_code ec) {
        if (ec) return fail();
        arm_timer();
        http::async_read_header(stream, wire, parser,
                                [this](beast::error_code e, std::size_t) { on_header(e); });
    }

    void on_header(beast::error_code ec) {
        if (ec) return fail();
        const auto& response = parser.get();
        const auto length = parser.content_length();
        if (response.result_int() != 200 || parser.chunked() || !length || *length != size) {
            return fail();
        }
        if (parser.is_done()) return finish();
        read();
    }

    void read() {
        auto& body = parser.get().body();
        body.data = buffer.data();
        body.size = buffer.size();
        body.more = true;
        arm_timer();
        http::async_read_some(stream, wire, parser,
                              [this](beast::error_code e, std::size_t) { on_body(e); });
    }

    void on_body(beast::error_code ec) {
        const std::size_t piece = buffer.size() - parser.get().body().size;
        if (piece > 0) {
            try {
                receiver.write(buffer.data(), piece);
            } catch (...) {
                return fail();
            }
            std::lock_guard lock(mutex);
            received += piece;
        }
        // need_buffer only says the 64 KiB buffer is full.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return fail();
        if (parser.is_done()) return finish();
        read();
    }

    void finish() {
        std::string finished_path;
        try {
            finished_path = receiver.handle("finish", Json{{"transferId", transfer_id}})
                                .at("path")
                                .get<std::string>();
        } catch (...) {
            return fail();
        }
        {
            std::lock_guard lock(mutex);
            path = std::move(finished_path);
            state = "complete";
        }
        close();
    }
};

HttpsDownload::HttpsDownload(const Json& args) : HttpsDownload(args, std::chrono::seconds(15)) {}

HttpsDownload::HttpsDownload(const Json& args, std::chrono::milliseconds step_expiry)
    : impl_(std::make_unique<Impl>(args, step_expiry)) {}

HttpsDownload::~HttpsDownload() = default;

Json HttpsDownload::status() const {
    const Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now() - s.start).count();
    const double divisor = elapsed < 2000000 ? 1.0 : static_cast<double>(elapsed / 1000000);
    return Json{{"transferId", s.transfer_id},
                {"state", s.state},
                {"received", s.received},
                {"size", s.size},
                {"speed", static_cast<double>(s.received) * 1000.0 / divisor},
                {"path", s.path}};
}

}  // namespace velvane
