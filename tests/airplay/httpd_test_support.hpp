/*
 * Runs a server whose callbacks note what reaches them, and talks to it over plain sockets so a
 * test can compare both ends. The server hands each new connection the shared Recorder through a
 * small heap object, and request and log callbacks append to that Recorder under its mutex. A test
 * starts the server, connects a client to the resulting port, writes raw request bytes and waits
 * for replies against a deadline. The client keeps the bytes it receives in one growing buffer and
 * finds the reply boundaries in it itself.
 */
#pragma once
// A recording dispatcher for the server tests and a raw TCP client.
#include "airplay/net/httpd.h"
#include "airplay/net/httpd_internal.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace airplay_test {

// Answers every request "<protocol> 200 OK" with its CSeq and the body
// "<method> <url>"; "/reverse" gets the 101 upgrade, "/big" a 16 MiB body,
// "/close" asks to close, "/none" gets no reply.
struct Recorder {
    // Guards lines and requests. It is not recursive, so code holding it must not call log_lines,
    // request_count or logged.
    std::mutex lock;
    std::vector<std::string> lines;  // log lines
    std::vector<std::string> requests;
    // The counters and the flag are atomic, so they can be read or changed without taking the
    // lock.
    std::atomic<int> opened{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> keep_idle{false};

    // Returns a copy made under the lock, so the caller can walk it while further lines are being
    // appended.
    std::vector<std::string> log_lines() {
        std::lock_guard guard(lock);
        return lines;
    }
    size_t request_count() {
        std::lock_guard guard(lock);
        return requests.size();
    }
    bool logged(const std::string &part) {
        // The search runs over the snapshot from log_lines, so the lock is not held while
        // comparing; a line added meanwhile is seen only by the next call.
        for (const auto &line : log_lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Per-connection state: a borrowed pointer to the recorder, which must outlive the connection.
struct Conn {
    Recorder *recorder;
};

inline void sink(void *context, int, const char *message) {
    auto *r = static_cast<Recorder *>(context);
    std::lock_guard guard(r->lock);
    r->lines.emplace_back(message);
}

inline void *conn_init(void *context, const uint8_t *, int, const uint8_t *, int, uint32_t) {
    auto *r = static_cast<Recorder *>(context);
    ++r->opened;
    // Ownership passes to the server as an opaque pointer; conn_destroy casts it back and deletes
    // it, so opened and destroyed match once every connection has ended.
    return new Conn{r};
}

inline void conn_destroy(void *conn) {
    auto *c = static_cast<Conn *>(conn);
    // Counted before the delete, because the recorder is reached through the object being freed.
    ++c->recorder->destroyed;
    delete c;
}

inline void conn_request(void *conn, rtsp_msg *request, rtsp_reply **out) {
    auto *c = static_cast<Conn *>(conn);
    // A null part becomes an empty string, since building a std::string from a null pointer is
    // undefined.
    const std::string method = rtsp_msg_method(request) ? rtsp_msg_method(request) : "";
    const std::string url = rtsp_msg_url(request) ? rtsp_msg_url(request) : "";
    const std::string protocol = rtsp_msg_protocol(request) ? rtsp_msg_protocol(request) : "";
    {
        // The inner scope releases the lock before the reply is built. Recording comes before the
        // url is examined, so "/none" requests are counted too.
        std::lock_guard guard(c->recorder->lock);
        c->recorder->requests.push_back(method + " " + url + " " + protocol);
    }
    if (url == "/none") {
        return;
    }
    rtsp_reply *reply = rtsp_reply_new();
    if (url == "/reverse") {
        // The upgrade reply names HTTP/1.1 whatever protocol the request used, and returns before
        // a CSeq or a body is added.
        rtsp_reply_status(reply, "HTTP/1.1", 101, "Switching Protocols");
        rtsp_reply_header(reply, "Upgrade", "PTTH/1.0");
        rtsp_reply_header(reply, "Connection", "Upgrade");
        rtsp_reply_finish(reply, nullptr, 0);
        *out = reply;
        return;
    }
    rtsp_reply_status(reply, protocol.c_str(), 200, "OK");
    // CSeq is echoed only when the request carried one, so a plain HTTP request without it gets a
    // reply without it.
    if (const char *cseq = rtsp_msg_header(request, "CSeq")) {
        rtsp_reply_header(reply, "CSeq", cseq);
    }
    std::string body = method + " " + url;
    if (url == "/big") {
        // 16u << 20 is 16,777,216 bytes, replacing the short text body.
        body.assign(16u << 20, 'b');
    }
    rtsp_reply_finish(reply, body.data(), body.size());
    if (url == "/close") {
        rtsp_reply_close_after(reply, 1);
    }
    *out = reply;
}

inline int keep_when_idle(void *context, void *) {
    return static_cast<Recorder *>(context)->keep_idle.load() ? 1 : 0;
}

// A started server with its logger; stops and frees in the destructor.
struct Server {
    // Declared first and therefore destroyed last: the log sink and the connection callbacks hold
    // its address and may still use it while the destructor body runs.
    Recorder recorder;
    airlog *log = airlog_new();
    srv *server = nullptr;
    uint16_t port = 0;

    Server() {
        airlog_set_level(log, AIRLOG_DEBUG);
        airlog_set_sink(log, sink, &recorder);
        // The recorder given here is the context that conn_init and keep_when_idle cast back;
        // conn_request and conn_destroy receive the Conn instead.
        srv_ops ops{&recorder, nullptr, conn_init, conn_request, conn_destroy, keep_when_idle};
        server = srv_new(log, &ops);
    }
    int start() { return srv_start(server, &port); }
    ~Server() {
        // The server goes first because it was created with this log and may write to it while
        // shutting down.
        srv_free(server);
        airlog_free(log);
    }
};

class Client {
public:
    // Connects to the loopback port from `source` when given (another
    // loopback address plays another host; over IPv6 an address the test
    // put on lo).
    explicit Client(uint16_t port, bool ipv6 = false, const char *source = nullptr) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source != nullptr && !ipv6) {
            // The port stays zero in the bind address, so the system picks a free one and only the
            // source address is fixed.
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from);
        } else if (source != nullptr) {
            sockaddr_in6 from{};
            from.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, source, &from.sin6_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&from.sin6_addr)) {
                // A link-local IPv6 address is ambiguous without an interface, so the scope is set
                // to that of lo before binding.
                from.sin6_scope_id = ::if_nametoindex("lo");
            }
            ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
        sockaddr_storage address{};
        socklen_t length = 0;
        if (ipv6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            length = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            length = sizeof *a;
        }
        // A failed connect is only remembered; tests ask connected() before relying on the socket.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0;
    }
    ~Client() { close(); }
    // A copy would hold the same descriptor and close it a second time.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Resetting to -1 makes a repeated close harmless, such as the destructor running
            // after an explicit close; otherwise it could close a number already reused.
            fd_ = -1;
        }
    }
    // Writes everything; false when the peer refused the bytes.
    bool send(const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            // One call may take only part of the bytes, so the loop resumes at the offset.
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `count` complete replies (head and Content-Length body) are
    // in, the peer closes, or the time runs out. Returns what arrived.
    std::string read_replies(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The count covers the whole connection, as the buffer is never emptied: after
        // read_replies(1), waiting for one more reply takes read_replies(2).
        while (complete_replies() < count) {
            if (!read_some(end)) {
                break;
            }
        }
        return buffer_;
    }
    // True when the server closed the connection within the limit (any
    // pending data is read and discarded).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Recomputed on each pass, so a peer that keeps sending cannot stretch the limit. The
            // cast truncates, so less than one millisecond left counts as time up.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative result, such as a reset, counts as closed as
            // well.
            if (n <= 0) {
                return true;
            }
            // Bytes that arrive before the close also end up in received().
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    const std::string &received() const { return buffer_; }

private:
    // Performs at most one receive before the deadline; false means time ran out, the peer closed
    // or the call failed, and read_replies then stops waiting.
    bool read_some(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Counts from the start of the buffer each time. With a 40-byte head, blank line included, and
    // Content-Length: 3, the first reply ends at offset 43 and the search for the next head starts
    // there.
    int complete_replies() const {
        int count = 0;
        size_t at = 0;
        while (true) {
            const size_t head = buffer_.find("\r\n\r\n", at);
            if (head == std::string::npos) {
                return count;
            }
            size_t length = 0;
            const size_t field = buffer_.find("Content-Length: ", at);
            // A match beyond the head's end belongs to a body or a later reply, so it is ignored
            // and this reply is taken to have no body.
            if (field != std::string::npos && field < head) {
                // 16 is the length of "Content-Length: ", so parsing starts at the digits and
                // stops at the line end.
                length = std::stoul(buffer_.substr(field + 16));
            }
            if (buffer_.size() < head + 4 + length) {
                return count;
            }
            at = head + 4 + length;
            ++count;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// The extra text goes before the blank line, so it must be whole header lines, each ending in
// CRLF; a body is appended to the result. rtsp("OPTIONS", "*", 1) gives the request line, "CSeq:
// 1" and an empty line.
inline std::string rtsp(const std::string &method, const std::string &url, int cseq,
                        const std::string &extra = "") {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
           "\r\n";
}

}  // namespace airplay_test
