#pragma once
// HttpsServer: serves the items of a MediaStore to the paired device over
// HTTPS with the device identity's certificate. Sending role only.
//
// A handle: its public operations and one private Impl (store, TLS context,
// live-connection counter, io context, acceptor, io thread, in that order).
// The core creates it with std::make_shared and holds the only reference;
// dropping it stops the io context and joins the io thread.
//
// Threads: start, stop and the destructor run on the caller's thread (the
// core's, under the core's mutex); all network work runs on the io thread.
//
// Errors: ("SERVER_RUNNING", "Media server is already running"),
// ("TLS_CONFIG", "Certificate and private key do not match"), system errors
// for socket failures and for the TLS context.

#include <cstdint>
#include <memory>
#include <string>

namespace velvane {

class MediaStore;

class HttpsServer {
public:
    explicit HttpsServer(std::shared_ptr<MediaStore> store);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Starts serving on bind_address (an IP literal) and port (0 for any);
    // returns the bound port.
    std::uint16_t start(const std::string& bind_address, std::uint16_t port,
                        const std::string& certificate_pem, const std::string& private_key_pem);

    // Tears the running state down and leaves a fresh, unstarted one.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
