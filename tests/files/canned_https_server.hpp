#pragma once
// A small HTTPS server for what a correct media server never sends: every
// connection gets, once its request head and body (Content-Length) are in,
// the same raw reply text (status line, header and body as
// given), after which the server either closes or keeps the connection open
// without another byte (a stall). Listens on 127.0.0.1 or ::1, port 0; every
// "@PORT@" in the reply becomes that port.
//
// Threads: one io thread; the request heads it saw are read under a mutex.
// Destruction stops the io thread and drops every connection.

#include <memory>
#include <string>
#include <vector>

namespace velvane::testing {

struct CannedReply {
    std::string head;    // status line and header fields, ending in "\r\n\r\n"
    std::string body;    // written right after the head
    bool stall = false;  // keep the connection open after writing
};

class CannedHttpsServer {
public:
    // certificate_and_key: one PEM text holding both (an identity file).
    CannedHttpsServer(const std::string& certificate_and_key, CannedReply reply,
                      const std::string& bind = "127.0.0.1");
    ~CannedHttpsServer();
    CannedHttpsServer(const CannedHttpsServer&) = delete;
    CannedHttpsServer& operator=(const CannedHttpsServer&) = delete;

    unsigned short port() const;
    // The request heads received so far, in order.
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane::testing
