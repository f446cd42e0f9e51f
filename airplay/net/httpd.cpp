/*
 * Serves RTSP and HTTP connections from one thread built around poll(). Each round runs the tick,
 * drops marked or overdue connections, then accepts new ones and moves bytes on those that are
 * ready. Received bytes pass through a request parser to the conn_request operation, and its reply
 * is queued on the connection; input that arrives behind an unsent reply is held until the reply
 * is out. A 101 reply turns the connection into an event channel whose messages are logged.
 * srv_start opens the listeners and starts the thread; srv_stop clears the running flag, wakes the
 * thread through an eventfd and joins it.
 */
#include "airplay/net/httpd.h"
#include "airplay/net/httpd_internal.h"

#include "airplay/base/utils.h"
#include "airplay/net/sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// Lock order: `lock` and `inject_lock` are never held together, and neither
// is held while an operation of srv_ops or the log sink runs.

namespace {

// Uses the steady clock, so setting the system time neither expires nor prolongs a deadline.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One slot of the connection table. A default-constructed entry is a free slot, and drop() returns
// a slot to that state.
struct entry {
    bool in_use = false;
    int fd = -1;
    // Made by conn_init and handed back to conn_destroy in drop(); the server does not look inside
    // it.
    void *conn = nullptr;
    int kind = SRV_KIND_UNKNOWN;
    rtsp_msg *request = nullptr;
    // Asks for removal without doing it. The request may come from inside an operation that is
    // still working with this connection, so the loop drops the entry at the start of a later
    // round.
    bool marked = false;
    // Set on accept and when bytes arrive; sending does not renew it.
    int64_t last_ms = 0;
    // The peer's host: its IPv4 address, or the /64 of its IPv6 address
    // (the whole address when link-local, where every host shares the /64).
    uint8_t host[16] = {};
    int host_length = 0;
    // The first bytes of a request that is not complete yet; 0: none.
    int64_t request_since_ms = 0;
    // The one reply being sent (bytes from out_at on are left) and, behind
    // it, the received bytes not parsed yet: nothing more is read or
    // answered on the connection until the reply is out.
    std::string out;
    // `out` is non-empty exactly while a reply is pending, and the code tests that instead of
    // keeping a separate flag.
    size_t out_at = 0;
    // Set once when the reply is queued, so the send deadline covers the whole reply and is not
    // extended by partial progress.
    int64_t out_since_ms = 0;
    bool close_after_out = false;
    std::string held;
};

// `ok` also covers a connection that was accepted and then turned away. `retry` waits for the next
// poll, `pause` stops accepting for a moment, and `fatal` ends the server loop.
enum class accept_result { ok, retry, pause, fatal };

// The bytes that identify the peer's host in `host` (4 or 16 bytes in,
// from sock_address_bytes, which gives an IPv4-mapped address as IPv4);
// returns their count. An IPv6 host is its /64: one host picks addresses
// within its prefix at will. On a link-local address (fe80::/10) the /64 is
// the same for every host on the link, so there the whole address counts.
int host_of(const uint8_t *address, int length, uint8_t *host) {
    if (length != 16) {
        std::memcpy(host, address, 4);
        return 4;
    }
    // The mask keeps the top two bits of the second byte, so FE 80 to FE BF match: 0xBF & 0xC0 is
    // 0x80, while 0xC0 & 0xC0 is not.
    const bool link_local = address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
    const int kept = link_local ? 16 : 8;
    std::memcpy(host, address, static_cast<size_t>(kept));
    return kept;
}

// Time the body received so far may have taken at SRV_MIN_BODY_RATE; 0
// until the head is complete.
int64_t body_allowance_ms(const rtsp_msg *request) {
    size_t received = 0;
    if (request != nullptr && rtsp_msg_head_complete(request)) {
        rtsp_msg_body(request, &received);
    }
    // Dividing the rate by 1000 gives bytes per millisecond, so the rate must be at least 1000.
    // With a rate of 16000, for example, 32000 received bytes allow 2000 ms.
    return static_cast<int64_t>(received / (SRV_MIN_BODY_RATE / 1000));
}

}  // namespace

// The members are grouped by who may touch them; a new one belongs in the group whose rule it
// follows.
struct srv_s {
    // Immutable after srv_new.
    airlog *log = nullptr;
    srv_ops ops{};

    // Owned by the server thread while it runs (by the owner thread otherwise).
    std::array<entry, SRV_MAX_CONNECTIONS> table{};
    // The number of entries in use: accept_one raises it and drop lowers it, so entries must not
    // be freed in another way.
    int open = 0;
    int listeners[2] = {-1, -1};  // IPv4, IPv6
    // While now_ms() is below this value the listeners are left out of poll.
    int64_t accept_paused_until = 0;

    // Guarded by `lock`: start/stop sequencing and the thread handle.
    std::mutex lock;
    // Differs from `running`: the loop clears `running` itself when it ends on an error, but
    // `stopped` stays false until srv_stop has joined the thread.
    bool stopped = true;
    std::thread thread;
    // An eventfd whose only use is to end a poll() early when the server stops.
    int wake_fd = -1;

    // Read by the server thread without the lock.
    std::atomic<bool> running{false};
    std::atomic<int> idle_limit_s{60};
    std::atomic<int> send_deadline_ms{5000};
    std::atomic<int> head_deadline_ms{10000};
    std::atomic<int> address_limit{SRV_MAX_PER_ADDRESS};
    std::atomic<bool> fail_thread_start{false};

    // Guarded by `inject_lock`.
    std::mutex inject_lock;
    std::deque<int> accept_errors;
};

namespace {

void close_listeners(srv *s) {
    for (int &fd : s->listeners) {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            // Marks the slot as closed, so a second call does nothing and cannot close a
            // descriptor number that has been reused.
            fd = -1;
        }
    }
}

// Ends a connection and frees its slot. `error` is the errno of a failed receive, or 0 for a close
// decided here or by the peer. The reference stays valid afterwards but names an empty slot, so
// callers must return or continue without using its old contents.
void drop(srv *s, entry &e, int error) {
    airlog_write(s->log, AIRLOG_INFO, "Connection removal: socket=%d type=%d requested=%d error=%d",
                 e.fd, e.kind, e.marked ? 1 : 0, error);
    if (error != 0) {
        airlog_write(s->log, AIRLOG_ERR, "httpd: recv error %d on socket %d: %s", error, e.fd,
                     system_error_text(error));
    }
    if (e.marked) {
        airlog_write(s->log, AIRLOG_DEBUG, "connection removal was requested");
        e.marked = false;
    }
    rtsp_msg_free(e.request);
    e.request = nullptr;
    airlog_write(s->log, AIRLOG_DEBUG, "removing connection type %s socket %d conn %p",
                 srv_kind_name(e.kind), e.fd, e.conn);
    // Runs while the entry is still in use and its socket open, so a lookup made from conn_destroy
    // still finds the connection.
    if (s->ops.conn_destroy != nullptr && e.conn != nullptr) {
        s->ops.conn_destroy(e.conn);
    }
    // Ends the sending direction before an orderly close; after a receive error this step is left
    // out.
    if (error == 0) {
        ::shutdown(e.fd, SHUT_WR);
    }
    if (::close(e.fd) == 0) {
        airlog_write(s->log, AIRLOG_INFO, "Connection closed on socket %d", e.fd);
    } else {
        const int code = errno;
        airlog_write(s->log, AIRLOG_ERR, "httpd error in CLOSESOCKET: %d %s", code,
                     system_error_text(code));
    }
    // Comes last because the log lines above need the descriptor and kind. It also discards unsent
    // output and held input.
    e = entry{};
    --s->open;
}

bool next_injected_error(srv *s, int &error) {
    // The lock covers just the queue access; logging and accepting happen after it is released.
    std::lock_guard guard(s->inject_lock);
    if (s->accept_errors.empty()) {
        return false;
    }
    error = s->accept_errors.front();
    s->accept_errors.pop_front();
    return true;
}

// Takes one connection from a listener, applies the table and per-host limits, and has conn_init
// create its object. Until the last step the new descriptor belongs to this function, so the exits
// before that close it.
accept_result accept_one(srv *s, int listener, bool ipv6) {
    sockaddr_storage remote{};
    socklen_t remote_length = sizeof remote;
    int error = 0;
    int fd = -1;
    // An injected error replaces the accept4 call. The waiting connection stays in the listener's
    // queue, and poll reports it again.
    if (!next_injected_error(s, error)) {
        // Non-blocking, since one slow peer would otherwise stall the thread for the other
        // connections; close-on-exec keeps the socket out of programs started later.
        fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&remote), &remote_length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            error = errno;
        }
    }
    if (fd < 0) {
        // The first group concerns a single connection or a passing state, and the next poll tries
        // again.
        switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return accept_result::retry;
        // Out of descriptors or memory. The listener would remain readable, so trying again at
        // once would spin; the caller pauses instead.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            airlog_write(s->log, AIRLOG_WARNING, "httpd: error in accept: %d %s", error,
                         system_error_text(error));
            return accept_result::pause;
        // Other errors mean the listener itself is unusable, and the whole loop ends.
        default:
            airlog_write(s->log, AIRLOG_ERR, "httpd: error in accept: %d %s", error,
                         system_error_text(error));
            airlog_write(s->log, AIRLOG_ERR, ipv6 ? "httpd error in accept ipv6"
                                                  : "httpd error in accept ipv4");
            return accept_result::fatal;
        }
    }

    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    uint8_t local_bytes[16] = {}, remote_bytes[16] = {};
    uint32_t local_zone = 0, remote_zone = 0;
    uint16_t local_port = 0;
    int local_count = -1, remote_count = -1;
    // The address this client reached the server on, which conn_init receives along with the
    // peer's.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) == 0) {
        local_count = sock_address_bytes(reinterpret_cast<sockaddr *>(&local), local_bytes,
                                         &local_zone, &local_port);
    }
    remote_count = sock_address_bytes(reinterpret_cast<sockaddr *>(&remote), remote_bytes,
                                      &remote_zone, nullptr);
    // Without both addresses there is nothing to give conn_init, so the connection is closed and
    // the server goes on.
    if (local_count < 0 || remote_count < 0) {
        ::close(fd);
        return accept_result::ok;
    }
    airlog_write(s->log, AIRLOG_INFO, "Accepted %s client on socket %d, port %u",
                 ipv6 ? "IPv6" : "IPv4", fd, local_port);
    // Logged only; the connection is kept and conn_init gets the local zone.
    if (local_zone != remote_zone) {
        airlog_write(s->log, AIRLOG_INFO,
                     "ipv6 zone_id mismatch: local_zone_id = %u, remote_zone_id = %u", local_zone,
                     remote_zone);
    }
    entry *free_entry = nullptr;
    int from_same_address = 0;
    uint8_t host[16] = {};
    const int host_length = host_of(remote_bytes, remote_count, host);
    // One pass finds the first free slot and counts the connections of the same host. The lengths
    // are compared first so that a 4-byte host never matches the start of a longer one.
    for (entry &e : s->table) {
        if (!e.in_use) {
            free_entry = free_entry != nullptr ? free_entry : &e;
        } else if (e.host_length == host_length &&
                   std::memcmp(e.host, host, static_cast<size_t>(host_length)) == 0) {
            ++from_same_address;
        }
    }
    if (free_entry == nullptr) {
        airlog_write(s->log, AIRLOG_INFO, "Max connections reached");
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return accept_result::ok;
    }
    // One host cannot take every slot, whichever of its addresses it uses:
    // the others stay open to new senders.
    if (from_same_address >= s->address_limit.load()) {
        airlog_write(s->log, AIRLOG_INFO, "Max connections per host reached (%d)",
                     from_same_address);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return accept_result::ok;
    }
    // Called before the slot is filled, so the table functions cannot find the new connection from
    // inside conn_init.
    void *conn = s->ops.conn_init(s->ops.context, local_bytes, local_count, remote_bytes,
                                  remote_count, local_zone);
    if (conn == nullptr) {
        airlog_write(s->log, AIRLOG_ERR, "Error initializing HTTP request handler");
        ::close(fd);
        return accept_result::ok;
    }
    *free_entry = entry{};
    free_entry->in_use = true;
    free_entry->fd = fd;
    free_entry->conn = conn;
    // Starts the idle time at the accept, so a peer that never sends anything is closed as well.
    free_entry->last_ms = now_ms();
    std::memcpy(free_entry->host, host, static_cast<size_t>(host_length));
    free_entry->host_length = host_length;
    ++s->open;
    return accept_result::ok;
}

// Sends what the socket takes of the pending reply without waiting; the rest
// goes out when the socket is writable again (the loop polls for it). False
// on a send error.
bool flush(srv *s, entry &e) {
    while (e.out_at < e.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(e.fd, e.out.data() + e.out_at, e.out.size() - e.out_at,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            e.out_at += static_cast<size_t>(n);
            continue;
        }
        // A result of 0 for a non-empty send sets no errno, so it is treated as a broken
        // connection.
        const int error = n < 0 ? errno : EPIPE;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // True with `out` still filled means the socket is full; callers tell this from a
            // finished reply by testing out.empty().
            return true;
        }
        airlog_write(s->log, AIRLOG_ERR, "httpd error in sending data");
        return false;
    }
    // Emptying `out` is what lets the loop read from the connection again; shrinking returns the
    // memory of a large reply.
    e.out.clear();
    e.out.shrink_to_fit();
    e.out_at = 0;
    return true;
}

// Makes the reply the connection's pending output and sends what it can.
bool queue_reply(srv *s, entry &e, const char *data, size_t length) {
    // Replaces what was there, so callers must make sure that no earlier reply is pending.
    e.out.assign(data, length);
    e.out_at = 0;
    e.out_since_ms = now_ms();
    return flush(s, e);
}

void set_keepalive(int fd) {
    // After 60 idle seconds a probe goes out every 10, and 6 unanswered ones end the connection: a
    // vanished peer is noticed after about 60 + 6 * 10 = 120 seconds.
    const int on = 1, idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Appends bytes to an event channel and logs every complete message; false
// when the channel is to be closed.
bool event_bytes(srv *s, entry &e, const char *data, size_t length) {
    if (length == 0) {
        return true;
    }
    if (rtsp_msg_event_add(e.request, data, length) != 0) {
        airlog_write(s->log, AIRLOG_ERR, "httd error in adding event data (too large?)): size = %d",
                     static_cast<int>(length));
        return false;
    }
    // One piece may complete several messages or none; what is left over stays in the request's
    // event buffer for the next call.
    while (char *message = rtsp_msg_event_next(e.request)) {
        const size_t size = std::strlen(message);
        if (size > 8 && std::strncmp(message, "HTTP/1.1", 8) == 0) {
            airlog_write(s->log, AIRLOG_DEBUG, "<<<<<< reverse-HTTP response:\n%s\n", message);
        } else if (size > 8 && std::strncmp(message, "EVENT/1.0", 9) == 0) {
            const char *end = std::strstr(message, "\r\n\r\n");
            // The text after the empty line is the body, so end[4] is the NUL when there is none.
            const bool has_body = end != nullptr && end[4] != '\0';
            airlog_write(s->log, has_body ? AIRLOG_INFO : AIRLOG_DEBUG,
                         has_body ? "<<<<<< event message with Body:\n%s\n"
                                  : "<<<<<< event message without Body:\n%s\n",
                         message);
        } else {
            airlog_write(s->log, AIRLOG_ERR, "<<<<<< unrecognized message on EVENT channel:\n%.32s\n",
                         message);
        }
        // rtsp_msg_event_next hands over a malloc'd copy.
        std::free(message);
    }
    return true;
}

// Queues a reply of the status line alone for a request that broke the
// bounds or the framing rules; the connection closes once it is out.
void answer_refused(srv *s, entry &e, int code, const char *reason) {
    // Null when parsing failed before the version was read; the answer then uses HTTP/1.1.
    const char *protocol = rtsp_msg_protocol(e.request);
    rtsp_reply *reply = rtsp_reply_new();
    if (reply != nullptr &&
        rtsp_reply_status(reply, protocol != nullptr ? protocol : "HTTP/1.1", code, reason) == 0 &&
        rtsp_reply_finish(reply, nullptr, 0) == 0) {
        size_t length = 0;
        const char *data = rtsp_reply_data(reply, &length);
        // The result is not needed here. After a send error `out` stays filled, and the next write
        // attempt or the send deadline drops the connection.
        queue_reply(s, e, data, length);
    }
    rtsp_reply_free(reply);
}

void answer_head_too_large(srv *s, entry &e) {
    int count = 0, name = 0, value = 0;
    rtsp_msg_header_stats(e.request, &count, &name, &value);
    airlog_write(s->log, AIRLOG_ERR,
                 "rejecting request with overlong headers: %d fields,max field_name length %d, max "
                 "field value length %d",
                 count, name, value);
    answer_refused(s, e, 431, "Request Header Fields Too Large");
}

// A body whose end cannot be known: whatever follows it cannot be told apart
// from the next request, so the connection ends after the answer.
void answer_framing_invalid(srv *s, entry &e) {
    airlog_write(s->log, AIRLOG_ERR, "rejecting request with invalid framing: %s",
                 rtsp_msg_error_reason(e.request));
    answer_refused(s, e, 400, "Bad Request");
}

// Parses received bytes into requests and answers each complete one; the
// entry may be dropped on return (then it is no longer in use).
void request_bytes(srv *s, entry &e, const char *data, size_t length) {
    // `at` counts the bytes already given to a request. A piece of 300 bytes with requests of 180
    // and 120 takes two passes, from 0 and from 180, provided that the first reply goes out at
    // once.
    size_t at = 0;
    while (at < length) {
        if (!e.out.empty()) {
            // A pipelined request waits until the reply before it is out.
            e.held.append(data + at, length - at);
            return;
        }
        // read_entry has usually created the first one; later passes over pipelined requests
        // create theirs here.
        if (e.request == nullptr) {
            e.request = rtsp_msg_new();
            if (e.request == nullptr) {
                drop(s, e, 0);
                return;
            }
        }
        // Starts with the first byte of the request, not with the connection, so a connection
        // waiting between requests is subject to the idle limit alone.
        if (e.request_since_ms == 0) {
            e.request_since_ms = now_ms();
        }
        size_t used = 0;
        if (rtsp_msg_feed(e.request, data + at, length - at, &used) != 0) {
            const bool too_large = rtsp_msg_head_too_large(e.request) != 0;
            if (too_large || rtsp_msg_framing_invalid(e.request) != 0) {
                if (too_large) {
                    answer_head_too_large(s, e);
                } else {
                    answer_framing_invalid(s, e);
                }
                // `out` is empty when the answer is already out or could not be built. In both
                // cases nothing is left to wait for, and the connection is dropped below.
                if (!e.out.empty()) {
                    // Closed once the answer is out (or its deadline passed).
                    e.close_after_out = true;
                    // The request deadline ends here and the send deadline takes over.
                    e.request_since_ms = 0;
                    rtsp_msg_free(e.request);
                    e.request = nullptr;
                    return;
                }
            } else {
                // The received bytes are not logged: they may hold keys.
                airlog_write(s->log, AIRLOG_ERR, "httpd error in parsing: %s\n%s\n%zu bytes",
                             rtsp_msg_error_name(e.request), rtsp_msg_error_reason(e.request),
                             length - at);
            }
            drop(s, e, 0);
            return;
        }
        at += used;
        // The request and its start time stay in the entry, and the next received bytes continue
        // it.
        if (!rtsp_msg_complete(e.request)) {
            airlog_write(s->log, AIRLOG_DEBUG, "Request not complete, waiting for more data...");
            return;
        }
        // Cleared before the operation runs, so the time spent answering does not count against
        // the request deadline.
        e.request_since_ms = 0;
        rtsp_reply *reply = nullptr;
        if (s->ops.conn_request != nullptr) {
            // The operation may leave `reply` null. Both the request and the reply are freed by
            // this function, not by the operation.
            s->ops.conn_request(e.conn, e.request, &reply);
        }
        if (reply == nullptr) {
            airlog_write(s->log, AIRLOG_WARNING, "httpd didn't get response");
        } else {
            size_t size = 0;
            const char *bytes = rtsp_reply_data(reply, &size);
            // This and the status test must come before rtsp_reply_free, which releases the bytes
            // they read.
            const bool closes = rtsp_reply_closes(reply);
            // The 12 characters of "HTTP/1.1 101" need at least 12 bytes; the size test keeps the
            // comparison inside the buffer, which has no NUL.
            const bool upgrade = size > 11 && std::strncmp(bytes, "HTTP/1.1 101", 12) == 0;
            const bool sent = queue_reply(s, e, bytes, size);
            rtsp_reply_free(reply);
            if (!sent) {
                drop(s, e, 0);
                return;
            }
            if (upgrade) {
                // The request object is kept and becomes the input buffer of the event channel, so
                // this path does not free it below.
                if (rtsp_msg_take_over(e.request) != 0) {
                    airlog_write(s->log, AIRLOG_ERR,
                                 "failed to allocate memory for reverse-HTTP upgrade");
                    drop(s, e, 0);
                    return;
                }
                e.kind = SRV_KIND_EVENT;
                set_keepalive(e.fd);
                airlog_write(s->log, AIRLOG_INFO, "socket %d upgraded to PTTH reverse-HTTP protocol",
                             e.fd);
            }
            if (closes) {
                airlog_write(s->log, AIRLOG_INFO, "Disconnecting on software request");
                // A reply that is out already allows the close now; otherwise write_entry closes
                // once the rest is sent.
                if (e.out.empty()) {
                    drop(s, e, 0);
                } else {
                    e.close_after_out = true;  // the rest of the input is not read
                    rtsp_msg_free(e.request);
                    e.request = nullptr;
                }
                return;
            }
        }
        if (e.kind == SRV_KIND_EVENT) {
            // Bytes that came in the same piece behind the upgrade request already belong to the
            // event channel.
            if (!event_bytes(s, e, data + at, length - at)) {
                drop(s, e, 0);
            }
            return;
        }
        // A finished request takes no more bytes, so the next pass needs a new one.
        rtsp_msg_free(e.request);
        e.request = nullptr;
    }
}

// The socket took more of the pending reply; once it is out the connection
// closes when asked to, or goes on with the input held behind the reply.
void write_entry(srv *s, entry &e) {
    if (!flush(s, e)) {
        drop(s, e, 0);
        return;
    }
    if (!e.out.empty()) {
        return;
    }
    // Tested before the held input, which is discarded when the connection is to close.
    if (e.close_after_out) {
        drop(s, e, 0);
        return;
    }
    if (!e.held.empty()) {
        // Moved out of the entry because request_bytes may append to e.held again when the next
        // reply does not go out at once, and drop() clears the entry; neither may touch the bytes
        // being parsed.
        const std::string held = std::move(e.held);
        // A moved-from string has unspecified contents, so it is emptied before new input can be
        // appended to it.
        e.held.clear();
        if (e.kind == SRV_KIND_EVENT) {
            if (!event_bytes(s, e, held.data(), held.size())) {
                drop(s, e, 0);
            }
            return;
        }
        request_bytes(s, e, held.data(), held.size());
    }
}

void read_entry(srv *s, entry &e, int index) {
    if (e.request == nullptr && e.kind != SRV_KIND_EVENT) {
        e.request = rtsp_msg_new();
        if (e.request == nullptr) {
            drop(s, e, 0);
            return;
        }
        airlog_write(s->log, AIRLOG_DEBUG, "new request, connection %d, socket %d type %s", index,
                     e.fd, srv_kind_name(e.kind));
    }
    // One read per round and connection, so a large body cannot keep the others waiting: 3000
    // bytes take at least three rounds.
    char buffer[1024];
    const ssize_t n = ::recv(e.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // The peer has closed its sending side; a request still incomplete is dropped with the
    // connection.
    if (n == 0) {
        drop(s, e, 0);
        return;
    }
    if (n < 0) {
        const int error = errno;
        // These three mean that nothing could be read this time, and the connection stays open.
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            drop(s, e, error);
        }
        return;
    }
    e.last_ms = now_ms();
    if (e.kind == SRV_KIND_EVENT) {
        if (!event_bytes(s, e, buffer, static_cast<size_t>(n))) {
            drop(s, e, 0);
        }
        return;
    }
    request_bytes(s, e, buffer, static_cast<size_t>(n));
}

// Runs until the server is stopped or a listener or poll() fails, then closes what it owns. Each
// round rebuilds the poll list from the table, so changes made by the operations take effect in
// the next round.
void loop(srv *s) {
    std::vector<pollfd> fds;
    std::vector<int> owners;  // per pollfd: -1 wake, -2 IPv4, -3 IPv6, else the entry index
    while (true) {
        const int64_t now = now_ms();
        // Runs before the stop test, so there is one more tick after a stop was requested. The
        // poll timeout makes it recur about once a second when nothing happens.
        if (s->ops.tick != nullptr) {
            s->ops.tick(s->ops.context);
        }
        if (!s->running.load()) {
            break;
        }
        fds.clear();
        owners.clear();
        // The wake descriptor must stay at index 0: it is tested there after poll, and the later
        // passes start at 1.
        fds.push_back({s->wake_fd, POLLIN, 0});
        owners.push_back(-1);
        // A full table leaves new connections in the listeners' queues until a slot is free,
        // rather than accepting and closing them.
        const bool accepting = s->open < SRV_MAX_CONNECTIONS && now >= s->accept_paused_until;
        if (accepting) {
            for (int i = 0; i < 2; ++i) {
                if (s->listeners[i] >= 0) {
                    fds.push_back({s->listeners[i], POLLIN, 0});
                    // Gives -2 for index 0 (IPv4) and -3 for index 1 (IPv6), so a negative owner
                    // is never taken for a table index.
                    owners.push_back(-2 - i);
                }
            }
        }
        const int64_t idle_ms = int64_t{s->idle_limit_s.load()} * 1000;
        const int64_t send_ms = s->send_deadline_ms.load();
        const int64_t head_ms = s->head_deadline_ms.load();
        // The upper bound of the wait; the deadlines found below can only shorten it.
        int64_t next_deadline = now + 1005;
        for (int i = 0; i < SRV_MAX_CONNECTIONS; ++i) {
            entry &e = s->table[static_cast<size_t>(i)];
            if (!e.in_use) {
                continue;
            }
            if (e.marked) {
                drop(s, e, 0);
                continue;
            }
            if (!e.out.empty() && now - e.out_since_ms >= send_ms) {
                airlog_write(s->log, AIRLOG_ERR, "httpd error in sending data");
                drop(s, e, 0);
                continue;
            }
            // A request trickled in a byte at a time must not hold a slot
            // for as long as the idle limit allows between bytes: its head
            // has the head deadline, and its body adds only the time the
            // bytes received so far take at the minimum rate.
            if (e.request_since_ms != 0) {
                const bool head_done = e.request != nullptr && rtsp_msg_head_complete(e.request);
                // With 10000 ms for the head and body bytes worth 2000 ms, the request is due
                // 12000 ms after its first byte. The time moves on as body bytes arrive, so it is
                // computed afresh each round.
                const int64_t due = e.request_since_ms + head_ms + body_allowance_ms(e.request);
                if (now >= due) {
                    if (head_done) {
                        airlog_write(s->log, AIRLOG_WARNING,
                                     "httpd closing connection on socket %d: request body not "
                                     "complete after %lld ms",
                                     e.fd, static_cast<long long>(now - e.request_since_ms));
                    } else {
                        airlog_write(s->log, AIRLOG_WARNING,
                                     "httpd closing connection on socket %d: request head not "
                                     "complete after %d ms",
                                     e.fd, static_cast<int>(head_ms));
                    }
                    drop(s, e, 0);
                    continue;
                }
                next_deadline = due < next_deadline ? due : next_deadline;
            }
            if (!e.out.empty() && e.out_since_ms + send_ms < next_deadline) {
                next_deadline = e.out_since_ms + send_ms;
            }
            // keep_when_idle is asked only once the limit has passed, and a nonzero answer keeps
            // the connection for this round.
            if (now - e.last_ms > idle_ms &&
                !(s->ops.keep_when_idle != nullptr &&
                  s->ops.keep_when_idle(s->ops.context, e.conn) != 0)) {
                airlog_write(s->log, AIRLOG_WARNING,
                             "httpd closing dead connection on socket %d after timeout_limit = %d "
                             "seconds of inactivity",
                             e.fd, s->idle_limit_s.load());
                drop(s, e, 0);
                continue;
            }
            // While a reply is pending the socket is polled for writing only. Unread input then
            // stays in the kernel, which in time slows the peer down.
            fds.push_back({e.fd, static_cast<short>(e.out.empty() ? POLLIN : POLLOUT), 0});
            owners.push_back(i);
        }
        // At least 1 ms: a negative timeout would make poll wait without end.
        int timeout = static_cast<int>(next_deadline - now < 1 ? 1 : next_deadline - now);
        // During a pause the listeners are not polled, so the wait must end with the pause: with
        // 40 ms left it is at most 40.
        if (!accepting && s->open < SRV_MAX_CONNECTIONS) {
            const int64_t pause = s->accept_paused_until - now;
            timeout = pause < timeout ? static_cast<int>(pause < 1 ? 1 : pause) : timeout;
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            airlog_write(s->log, AIRLOG_ERR, "httpd error in select: %d %s", error,
                         system_error_text(error));
            break;
        }
        if (ready == 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            uint64_t value = 0;
            // Reading resets the eventfd counter; otherwise poll would return at once in each
            // round.
            [[maybe_unused]] const ssize_t r = ::read(s->wake_fd, &value, sizeof value);
            continue;  // the top of the loop sees the stop
        }
        bool fatal = false;
        // Listeners are served before connections. One connection is accepted per listener and
        // round, and more waiting ones make the next poll return at once.
        for (size_t k = 1; k < fds.size() && !fatal; ++k) {
            if (owners[k] >= 0 || fds[k].revents == 0) {
                continue;
            }
            // Tested again because the first listener may have filled the last slot or started a
            // pause in this round.
            if (s->open < SRV_MAX_CONNECTIONS && now_ms() >= s->accept_paused_until) {
                switch (accept_one(s, fds[k].fd, owners[k] == -3)) {
                case accept_result::pause:
                    // Long enough to avoid a busy loop while existing connections go on being
                    // served.
                    s->accept_paused_until = now_ms() + 100;
                    break;
                case accept_result::fatal:
                    fatal = true;
                    break;
                default:
                    break;
                }
            }
        }
        if (fatal) {
            break;
        }
        for (size_t k = 1; k < fds.size(); ++k) {
            if (owners[k] < 0 || fds[k].revents == 0) {
                continue;
            }
            entry &e = s->table[static_cast<size_t>(owners[k])];
            // An operation run earlier in this pass may have marked the entry, which then waits
            // for the next round's drop. The descriptor check makes sure that the event belongs to
            // the connection now in the slot.
            if (e.in_use && e.fd == fds[k].fd && !e.marked) {
                if (!e.out.empty()) {
                    write_entry(s, e);
                } else {
                    read_entry(s, e, owners[k]);
                }
            }
        }
    }
    // The thread closes the connections and listeners itself, so srv_stop has no table work left
    // after the join.
    for (entry &e : s->table) {
        if (e.in_use) {
            airlog_write(s->log, AIRLOG_INFO, "Removing connection for socket %d", e.fd);
            drop(s, e, 0);
        }
    }
    close_listeners(s);
    // Also reached when the loop ended on an error. srv_start still returns 0 after that, until
    // srv_stop has joined the thread.
    s->running.store(false);
    airlog_write(s->log, AIRLOG_DEBUG, "Exiting httpd thread");
}

void thread_main(srv *s) {
    // An exception leaving a thread function would end the process through std::terminate, so the
    // cleanup of loop() is repeated here.
    try {
        loop(s);
    } catch (...) {
        // Only allocation failures can get here; the thread ends cleanly.
        for (entry &e : s->table) {
            if (e.in_use) {
                drop(s, e, 0);
            }
        }
        close_listeners(s);
        s->running.store(false);
        airlog_write(s->log, AIRLOG_ERR, "httpd thread failed");
    }
}

}  // namespace

extern "C" {

const char *srv_kind_name(int kind) {
    switch (kind) {
    case SRV_KIND_RAOP:
        return "RAOP";
    case SRV_KIND_AIRPLAY:
        return "AirPlay";
    case SRV_KIND_EVENT:
        return "EVENT (reverse HTTP)";
    case SRV_KIND_HLS:
        return "HLS";
    default:
        return "Unknown";
    }
}

srv *srv_new(airlog *log, const srv_ops *ops) {
    // conn_init is the one required operation; the others are tested for null before they are
    // called.
    if (ops == nullptr || ops->conn_init == nullptr) {
        return nullptr;
    }
    auto *s = new (std::nothrow) srv_s;
    if (s == nullptr) {
        return nullptr;
    }
    s->log = log;
    s->ops = *ops;
    const int64_t now = now_ms();
    for (entry &e : s->table) {
        e.last_ms = now;
    }
    return s;
}

// Returns 1 when started, 0 when already started, -2 when listening fails and -1 for other
// failures. Failures after the IPv4 socket is open close what was opened, so a later start begins
// anew.
int srv_start(srv *s, uint16_t *port) {
    if (s == nullptr || port == nullptr) {
        return -1;
    }
    std::lock_guard guard(s->lock);
    // `stopped` is tested too: a thread that ended by itself must first be joined by srv_stop,
    // since assigning to a joinable std::thread ends the process.
    if (s->running.load() || !s->stopped) {
        return 0;
    }
    const int ipv4 = sock_open_bound(port, 0, 0);
    if (ipv4 < 0) {
        airlog_write(s->log, AIRLOG_ERR, "Error initialising socket %d", errno);
        return -1;
    }
    // IPv6 is optional: -1 stays in its listener slot, and the loop and close_listeners pass over
    // it.
    int ipv6 = sock_open_bound(port, 1, 0);
    if (ipv6 < 0) {
        airlog_write(s->log, AIRLOG_WARNING, "Error initialising IPv6 socket %d", errno);
        airlog_write(s->log, AIRLOG_WARNING, "Continuing without IPv6 support");
    }
    s->listeners[0] = ipv4;
    s->listeners[1] = ipv6;
    if (::listen(ipv4, 5) != 0) {
        airlog_write(s->log, AIRLOG_ERR, "Error listening to IPv4 socket");
        close_listeners(s);
        return -2;
    }
    if (ipv6 >= 0 && ::listen(ipv6, 5) != 0) {
        airlog_write(s->log, AIRLOG_ERR, "Error listening to IPv6 socket");
        close_listeners(s);
        return -2;
    }
    s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake_fd < 0) {
        close_listeners(s);
        return -1;
    }
    airlog_write(s->log, AIRLOG_INFO, "Initialized server socket(s)");
    s->accept_paused_until = 0;
    // Has to be set before the thread exists, or the loop could see false in its first round and
    // end.
    s->running.store(true);
    s->stopped = false;
    try {
        // exchange resets the request, so it affects this start alone and the next one proceeds
        // normally.
        if (s->fail_thread_start.exchange(false)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        s->thread = std::thread(thread_main, s);
    } catch (...) {
        // No thread runs at this point, so the flags, listeners and wake descriptor can be undone
        // here.
        airlog_write(s->log, AIRLOG_ERR, "httpd thread could not be started");
        s->running.store(false);
        s->stopped = true;
        close_listeners(s);
        ::close(s->wake_fd);
        s->wake_fd = -1;
        return -1;
    }
    return 1;
}

// Must not be called from the server thread, for example from an operation, because it waits for
// that thread to end. A second call returns at once.
void srv_stop(srv *s) {
    if (s == nullptr) {
        return;
    }
    std::lock_guard guard(s->lock);
    if (s->stopped) {
        return;
    }
    // Wake the thread first: a thread in poll() does not notice descriptors
    // closed under it. Its sockets are closed by the thread itself.
    s->running.store(false);
    const uint64_t one = 1;
    // The eventfd keeps its count, so the wake-up is not lost when the thread is not yet inside
    // poll().
    [[maybe_unused]] const ssize_t w = ::write(s->wake_fd, &one, sizeof one);
    if (s->thread.joinable()) {
        s->thread.join();
    }
    ::close(s->wake_fd);
    // Closed only after the join, since the loop polls and reads this descriptor until it ends.
    s->wake_fd = -1;
    s->stopped = true;
}

void srv_free(srv *s) {
    if (s != nullptr) {
        srv_stop(s);
        delete s;
    }
}

// Returns the slot index, or -1 when no open connection has this object. Like the other table
// functions it takes no lock, so while the server runs it belongs on the server thread, such as
// inside an operation.
int srv_set_connection_kind(srv *s, void *conn, int kind) {
    if (s == nullptr) {
        return -1;
    }
    for (int i = 0; i < SRV_MAX_CONNECTIONS; ++i) {
        entry &e = s->table[static_cast<size_t>(i)];
        if (e.in_use && e.conn == conn) {
            e.kind = kind;
            return i;
        }
    }
    return -1;
}

int srv_count_connections(srv *s, int kind) {
    int count = 0;
    if (s != nullptr) {
        for (const entry &e : s->table) {
            count += e.in_use && e.kind == kind ? 1 : 0;
        }
    }
    return count;
}

void *srv_find_connection(srv *s, int kind, int n) {
    if (s == nullptr || n < 1) {
        return nullptr;
    }
    for (const entry &e : s->table) {
        // `--n` is reached only for a matching entry, so n counts from 1 among the matches: 2
        // gives the second in slot order, which need not be the second accepted.
        if (e.in_use && e.kind == kind && --n == 0) {
            return e.conn;
        }
    }
    return nullptr;
}

int srv_connection_socket(srv *s, void *conn) {
    if (s != nullptr) {
        for (const entry &e : s->table) {
            if (e.in_use && e.conn == conn) {
                return e.fd;
            }
        }
    }
    return -1;
}

// Only marks the entry, so the connection object remains valid for the operation that calls this.
// The loop removes it at the start of a round, discarding a reply that is not yet out.
void srv_drop_connection_later(srv *s, void *conn) {
    if (s != nullptr) {
        for (entry &e : s->table) {
            if (e.in_use && e.conn == conn) {
                e.marked = true;
            }
        }
    }
}

void srv_drop_kind_later(srv *s, int kind) {
    if (s != nullptr) {
        for (entry &e : s->table) {
            if (e.in_use && e.kind == kind) {
                e.marked = true;
            }
        }
    }
}

// The loop reads the value again each round, so it applies to open connections too, after about a
// second at the latest.
void srv_set_idle_limit(srv *s, int seconds) {
    if (s != nullptr) {
        s->idle_limit_s.store(seconds);
    }
}

void srv_set_send_deadline(srv *s, int milliseconds) {
    if (s != nullptr) {
        s->send_deadline_ms.store(milliseconds);
    }
}

void srv_set_head_deadline(srv *s, int milliseconds) {
    if (s != nullptr) {
        s->head_deadline_ms.store(milliseconds);
    }
}

// Read when a connection is accepted; lowering it does not close connections that are already
// open.
void srv_set_address_limit(srv *s, int connections) {
    if (s != nullptr) {
        s->address_limit.store(connections);
    }
}

void srv_fail_next_thread_start(srv *s) {
    if (s != nullptr) {
        s->fail_thread_start.store(true);
    }
}

// Errors are used up in order, one per accept attempt, so they show up only when a listener has a
// connection waiting.
void srv_inject_accept_errors(srv *s, const int *errors, int count) {
    if (s == nullptr || errors == nullptr) {
        return;
    }
    std::lock_guard guard(s->inject_lock);
    for (int i = 0; i < count; ++i) {
        s->accept_errors.push_back(errors[i]);
    }
}

}  // extern "C"
