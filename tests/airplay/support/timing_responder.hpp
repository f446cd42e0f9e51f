/*
 * Answers timing requests over UDP from a background thread, using the system clock shifted by a
 * chosen offset. Each datagram is recorded first and then, depending on the mode, answered,
 * answered with a deliberate fault or ignored. The test reads the port, switches modes and fetches
 * the records while the thread runs; the mode and stop flag are atomic and the record list is
 * under a mutex. The clock, byte-order and socket helpers are free functions that other senders
 * can use too.
 */
#pragma once
// A timing responder for the timing client's tests, on plain sockets: it
// answers each 32-byte request with its own clock plus a chosen offset, and
// records what it received. Modes script the faults a sender can show.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace airplay_test {

// The realtime clock counts from 1970, which to_ntp() relies on; a steady clock has no such fixed
// start.
inline uint64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// Nanoseconds since 1970 as NTP 32.32 (seconds since 1900).
inline uint64_t to_ntp(uint64_t ns) {
    // 2208988800 is the number of seconds from 1900 to 1970. The remainder is below 2^30, so
    // shifting it by 32 cannot overflow. For ns = 1500000000 the seconds are 2208988801 and the
    // fraction is 0x80000000, one half.
    const uint64_t seconds = ns / 1000000000ULL + 2208988800ULL;
    const uint64_t fraction = ((ns % 1000000000ULL) << 32) / 1000000000ULL;
    return (seconds << 32) | fraction;
}

inline uint64_t get_be64(const uint8_t *b) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

inline void put_be64(uint8_t *b, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}

// A UDP socket bound to ip:0 (port chosen by the system).
inline int bound_udp(const char *ip, uint16_t *port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        // The descriptor is closed before the throw, since the caller never receives it.
        throw std::runtime_error(std::string("bind ") + ip);
    }
    // The bind asked for port 0, so the port actually chosen has to be read back.
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

class TimingResponder {
public:
    enum class Mode {
        Normal,
        DuplicateT3,     // every reply repeats the first reply's transmit time
        WrongOrigin,     // the origin field does not echo the request
        Silent,          // no replies
        ReplyFromOther,  // replies come from a socket on `other_ip`
        Short,           // 20-byte replies
    };

    // A datagram just as it arrived, whatever its length. It is stored before the mode is looked
    // at, so unanswered requests count as well.
    struct Request {
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point at;
    };

    // The offset may be negative. other_ip should differ from ip, or ReplyFromOther changes only
    // the source port.
    TimingResponder(const char *ip, int64_t offset_ns, const char *other_ip = "127.0.0.2")
        : offset_ns_(offset_ns) {
        fd_ = bound_udp(ip, &port_);
        uint16_t ignored = 0;
        other_fd_ = bound_udp(other_ip, &ignored);
        thread_ = std::thread([this] { run(); });
    }
    // The thread ends before its sockets are closed; with a 20 ms poll timeout it soon sees the
    // flag.
    ~TimingResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::close(other_fd_);
    }
    TimingResponder(const TimingResponder &) = delete;
    TimingResponder &operator=(const TimingResponder &) = delete;

    uint16_t port() const { return port_; }
    void set_mode(Mode mode) { mode_ = mode; }
    std::vector<Request> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    size_t request_count() {
        std::lock_guard guard(lock_);
        return requests_.size();
    }

private:
    void run() {
        uint8_t buffer[256];
        uint64_t first_t3 = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr *>(&from), &length);
            if (n <= 0) continue;
            // Taken before the lock, so a wait for the mutex falls between the receive and
            // transmit times and does not shift the receive time. A negative offset wraps as
            // unsigned, and the addition then subtracts it.
            const uint64_t received = to_ntp(realtime_ns() + static_cast<uint64_t>(offset_ns_));
            {
                std::lock_guard guard(lock_);
                requests_.push_back({std::vector<uint8_t>(buffer, buffer + n),
                                     std::chrono::steady_clock::now()});
            }
            // Read once per request, so a mode change halfway cannot mix two behaviours in one
            // reply.
            const Mode mode = mode_;
            // The reply echoes bytes 24 to 31, which a shorter request does not fill.
            if (mode == Mode::Silent || n < 32) continue;
            uint8_t reply[32] = {0x80, 0xD3, 0x00, 0x07};
            // The request's transmit time becomes the reply's origin, by which a client can match
            // the two. The receive time follows at 16 and the transmit time at 24.
            std::memcpy(reply + 8, buffer + 24, 8);
            put_be64(reply + 16, received);
            uint64_t t3 = to_ntp(realtime_ns() + static_cast<uint64_t>(offset_ns_));
            // Captured in every mode that replies, so a later switch to DuplicateT3 repeats the
            // time of the very first reply, not of the first one after the switch.
            if (first_t3 == 0) first_t3 = t3;
            if (mode == Mode::DuplicateT3) t3 = first_t3;
            // XOR with a nonzero constant guarantees a value different from the one sent.
            if (mode == Mode::WrongOrigin) put_be64(reply + 8, get_be64(buffer + 24) ^ 0x5a5a5a5aULL);
            put_be64(reply + 24, t3);
            // The other socket gives the reply a source address the client did not send to. In
            // Short mode the 20 bytes end halfway through the receive time, so the transmit time
            // is missing altogether.
            const int out = mode == Mode::ReplyFromOther ? other_fd_ : fd_;
            ::sendto(out, reply, mode == Mode::Short ? 20 : 32, MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&from), length);
        }
    }

    int64_t offset_ns_;
    int fd_ = -1;
    int other_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<Mode> mode_{Mode::Normal};
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // guards requests_
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace airplay_test
