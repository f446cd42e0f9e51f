#pragma once
// HttpsServer: serves the items of a MediaStore to the paired device over
// HTTPS with the device identity's certificate. Sending role only.
//
// A handle over a private Impl (store, TLS context, live-connection counter,
// io context, acceptor, io thread, in that order). The core creates it with
// std::make_shared and holds the only reference; dropping it stops the io
// context, joins the io thread and releases every connection.
//
// Each accepted connection carries exactly one request: TLS handshake, one
// GET or HEAD of "/media/<id>?token=<token>", the response, TLS shutdown;
// every step has its own deadline. At most 16 connections live at once; a
// further peer is closed right after the TCP accept. A failing accept is
// re-armed (after 100 ms when descriptors or buffers ran out), and a failure
// inside one connection drops only that connection: the io thread runs
// until stop or destruction.
//
// Threads: the constructor, start, stop and the destructor run on the
// caller's thread (the core's, under the core's mutex) and never
// concurrently with each other; all network work runs on the io thread.
//
// Errors (start): ("SERVER_RUNNING", "Media server is already running"),
// ("TLS_CONFIG", "Certificate and private key do not match"), and
// boost::system::system_error naming the step ("use_certificate_chain",
// "use_private_key", "make_address", "open", "set_option", "bind", "listen",
// "local_endpoint"); the constructor's TLS context failure names "context".
// A start that failed part way is not rolled back. No request, token or PEM
// text is logged or put into an error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velvane {

class MediaStore;

struct HttpsServerTimings {
    // Deadline of every step of a connection (handshake, request, header,
    // each body chunk, shutdown).
    std::chrono::milliseconds step_deadline{15000};
    // Test hook, run on the io thread before a request is answered, with
    // the raw request target; an exception from it fails that connection.
    std::function<void(const std::string& target)> before_respond;
};

// Splits a raw request target of the one served form: "/media/", 32
// characters of media id, "?token=" at index 39, 64 characters of token, 110
// in all. The characters themselves are left to the store. False for any
// other target.
bool parse_media_target(std::string_view target, std::string& media_id, std::string& token);

class HttpsServer {
public:
    using Timings = HttpsServerTimings;

    explicit HttpsServer(std::shared_ptr<MediaStore> store, Timings timings = {});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Starts serving on bind_address (an IP literal; "::" is dual stack) and
    // port (0 for any); returns the bound port. Both PEM texts may be the same
    // text holding the certificate and the key.
    std::uint16_t start(const std::string& bind_address, std::uint16_t port,
                        const std::string& certificate_pem, const std::string& private_key_pem);

    // Tears the running state down exactly as the destructor does and leaves
    // a fresh, unstarted one on the same store.
    void stop();

    // The live-connection counter of the current state. Every connection
    // holds it too, so it outlives the server while connections remain.
    std::shared_ptr<const std::atomic<std::uint32_t>> connection_counter() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
