/*
 * Measures a remote sender's clock over UDP and converts its timestamps to local time. After a
 * start, one thread loops: it empties the socket, sends a 32-byte request, waits for the reply,
 * turns the four times of the exchange into a sample in a ring of eight, filters the ring and
 * publishes the result under time_lock. Separately, the first timestamp passed to
 * raop_ntp_set_fixed_offset pins a constant offset that later calls add; the filtered offset is
 * only reported through the status. Stopping clears the run flag, signals an eventfd that the
 * thread polls, joins it and then releases the descriptors.
 */
#include "airplay/streams/raop_ntp.h"
#include "airplay/streams/raop_ntp_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "airplay/base/utils.h"
#include "airplay/net/sockets.h"
#include "airplay/streams/hp_session.h"

// Lock order: run_lock and time_lock are never held together.
namespace {

// 70 years with 17 leap days: 25567 days * 86400 s.
constexpr uint64_t kEpochOffsetSeconds = 2208988800ULL;  // 1900 to 1970
// Seconds per unit of a 32.32 timestamp's fraction.
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;
constexpr int kReplyTimeoutMs = 300;
constexpr int kDrainLimit = 4096;  // stale datagrams dropped per pass at most

// Both atomics are process-wide, shared by all clients, and may be changed while timing threads
// run.
std::atomic<int> fail_inits{0};
std::atomic<int> reply_timeout_ms{kReplyTimeoutMs};

// Goes through the same encoder that stamps the requests, so the result is in the same 32.32 form
// as the times read from packets.
uint64_t ntp_from_ns(uint64_t ns) {
    uint8_t b[8];
    bytes_put_ntp(b, 0, ns);
    return bytes_be64(b, 0);
}

// The unsigned subtraction wraps and the signed cast restores the direction, so an earlier `a`
// gives a negative result: a - b = 0x80000000 is 0.5 s, and the reverse is -0.5 s. This holds
// while the two times lie within 2^31 seconds of each other.
double ntp_diff_seconds(uint64_t a, uint64_t b) {
    return static_cast<double>(static_cast<int64_t>(a - b)) * kTwoToMinus32;
}

}  // namespace

struct raop_ntp_s {
    // Immutable after init.
    airlog *log = nullptr;
    sockaddr_storage remote{};
    socklen_t remote_length = 0;
    // Raw address bytes of `remote`, kept so that each datagram's source can be compared without
    // parsing again.
    uint8_t remote_ip[16] = {};
    int remote_ip_length = 0;
    uint16_t timing_rport = 0;
    int timing_protocol = 0;

    // Owner thread (start/stop) and then the timing thread only.
    uint16_t timing_lport = 0;
    // Owns the UDP socket once created: destroying the session is what releases it, so the
    // descriptor must not be closed separately.
    hp_session *session = nullptr;
    // Stop writes it; the timing thread has it in every poll, so that neither
    // the reply wait nor the sleep between requests holds up a stop.
    int wake_fd = -1;
    std::thread thread;
    raop_ntp_sample samples[RAOP_NTP_SAMPLES]{};  // timing thread only

    // Fixed offset: the flag is read without the lock on the fast path.
    std::atomic<bool> fixed_set{false};
    // Local minus remote in 32.32 units; may be negative. It is written once, before fixed_set
    // becomes true.
    std::atomic<int64_t> fixed_offset{0};

    // Guarded by time_lock (with fixed_offset's first write).
    std::mutex time_lock;
    // Result of the latest filter pass, smoothed while synced; the fields below it belong to the
    // same pass and are updated together.
    int64_t offset_ns = 0;
    bool synced = false;
    double delay = 0;
    uint64_t root_distance_ns = 0;
    int requests = 0;
    int evaluated = 0;
    int woken = 0;

    std::atomic<int64_t> video_offset{0};

    // Guarded by run_lock.
    std::mutex run_lock;
    // `running` asks the thread to go on; `joined` says that no thread or descriptors are left to
    // release. Idle is false/true and started is true/false. During a stop both are false, which
    // keeps a new start out until the clean-up is finished.
    bool running = false;
    bool joined = true;
};

namespace {

bool is_running(raop_ntp_s *ntp) {
    std::lock_guard lock(ntp->run_lock);
    return ntp->running;
}

// Compares the address only, not the port. The lengths are compared first, so memcmp sees two
// addresses of equal size.
bool from_peer(raop_ntp_s *ntp, const sockaddr_storage &from) {
    uint8_t bytes[16];
    const int n = sock_address_bytes(reinterpret_cast<const sockaddr *>(&from), bytes, nullptr,
                                     nullptr);
    return n == ntp->remote_ip_length && std::memcmp(bytes, ntp->remote_ip, n) == 0;
}

// Used for deadlines instead of the real-time clock, so that setting the system time neither
// stretches nor cuts a wait.
int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Empties the socket: on Linux a short receive discards the whole datagram.
void drain(raop_ntp_s *ntp) {
    const int fd = hp_session_socket(ntp->session);
    // The bound keeps a host that sends without pause from holding the thread here for ever and
    // delaying the next request.
    for (int i = 0; i < kDrainLimit; ++i) {
        int pending = 0;
        // Asks for the size of the next datagram first, so that the receive below is not entered
        // on an empty queue, where it could block.
        if (::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) {
            return;
        }
        uint8_t byte;
        if (hp_session_recvfrom(ntp->session, &byte, 1, nullptr, nullptr, nullptr) < 0) {
            return;
        }
    }
}

// True when a stop was asked for; counts the wait it cut short.
bool woken_by_stop(raop_ntp_s *ntp, const pollfd &wake) {
    // The eventfd is polled but not read by the thread, so once signalled it stays readable and a
    // later poll would see the stop too.
    if ((wake.revents & POLLIN) == 0) {
        return false;
    }
    std::lock_guard lock(ntp->time_lock);
    ++ntp->woken;
    return true;
}

// Sleeps `ms` or until a stop; false when woken by the stop.
bool sleep_unless_stopped(raop_ntp_s *ntp, int ms) {
    // The deadline is fixed once, so a poll interrupted by a signal resumes with the time left
    // instead of the full wait.
    const int64_t deadline = monotonic_ms() + ms;
    for (;;) {
        const int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0) {
            return true;
        }
        pollfd wake{ntp->wake_fd, POLLIN, 0};
        const int ready = ::poll(&wake, 1, static_cast<int>(remaining));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            // Without a working poll the run flag decides whether the loop goes on.
            return is_running(ntp);
        }
        if (ready > 0 && woken_by_stop(ntp, wake)) {
            return false;
        }
    }
}

// One reply from the session's peer within the reply time-out: its length,
// -1 (time-out or error) or -2 (a stop was asked for). Datagrams from other
// hosts are dropped.
ssize_t receive_reply(raop_ntp_s *ntp, uint8_t *reply, size_t size, uint64_t *arrival) {
    const int fd = hp_session_socket(ntp->session);
    // One deadline covers the whole wait: datagrams from other hosts use up the time but do not
    // extend it. The time-out is read again for each request, so a change applies from the next
    // one.
    const int64_t deadline = monotonic_ms() + reply_timeout_ms.load();
    for (;;) {
        const int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0) {
            return -1;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {ntp->wake_fd, POLLIN, 0}};
        const int ready = ::poll(p, 2, static_cast<int>(remaining));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
        // Tested before the socket, so when a reply and a stop arrive together the stop wins.
        if (woken_by_stop(ntp, p[1])) {
            return -2;
        }
        if ((p[0].revents & POLLIN) == 0) {
            // Only an error condition was reported on the socket; polling again would return at
            // once with the same state.
            return -1;
        }
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = hp_session_recvfrom(ntp->session, reply, size, &from, &from_length, arrival);
        if (n < 0) {
            // A socket reported as readable can still have nothing to deliver, for example when
            // the kernel drops a datagram with a bad checksum. The wait goes on with the time
            // left.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return -1;
        }
        if (!from_peer(ntp, from)) {
            airlog_write(ntp->log, AIRLOG_DEBUG, "raop_ntp ignored a datagram from another host");
            continue;
        }
        return n;
    }
}

void log_hex(raop_ntp_s *ntp, const char *what, const uint8_t *bytes, size_t n) {
    // The dump is a heap string released here with free(); when it is null the log entry is left
    // out.
    char *dump = hex_dump(bytes, n, 16);
    if (dump != nullptr) {
        airlog_write(ntp->log, AIRLOG_DEBUG, "raop_ntp %s:\n%s", what, dump);
        std::free(dump);
    }
}

// Steps 7 to 10 of an exchange: the reply of `n` bytes to the request in
// sample `index`. Returns true when a sample was computed.
bool evaluate_reply(raop_ntp_s *ntp, uint8_t request[32], const uint8_t *reply, uint64_t arrival,
                    int &index, bool debug) {
    // The slot is kept for the whole exchange; the caller's `index` moves on only when a sample is
    // computed, so a failed exchange reuses its slot.
    const int i = index;
    // An arrival of 0 means that the receive supplied no time; the clock is read here instead.
    uint64_t receive_ns = arrival != 0 ? arrival : raop_ntp_now_ns();
    if (receive_ns == 0) {
        receive_ns = raop_ntp_now_ns();
    }
    const uint64_t t1 = bytes_be64(reply, 8);
    // t2 and t3 are moved onto the local clock by the fixed offset. The first reply of a session
    // may itself set that offset, so the samples measure what remains after it, not the full
    // distance between the clocks.
    const uint64_t t2 = raop_ntp_set_fixed_offset(ntp, bytes_be64(reply, 16), false);
    const uint64_t raw_t3 = bytes_be64(reply, 24);
    bytes_put_be64(request, 8, raw_t3 & 0xffffffffULL);
    const uint64_t t3 = raop_ntp_set_fixed_offset(ntp, raw_t3, false);
    // The receive time is written into the request buffer, where the next request carries it, and
    // is read back as t4 so that it has the same 32.32 form as the others.
    bytes_put_ntp(request, 16, receive_ns);
    const uint64_t t4 = bytes_be64(request, 16);
    if (debug) {
        airlog_write(ntp->log, AIRLOG_DEBUG, "raop_ntp reply type 0x%02x t1 %llu t2 %llu t3 %llu t4 %llu",
                     reply[1] & 0x7f, static_cast<unsigned long long>(t1),
                     static_cast<unsigned long long>(t2), static_cast<unsigned long long>(t3),
                     static_cast<unsigned long long>(t4));
    }

    bool valid = false;
    // Looks for the request that this reply echoes. Only the current slot can hold an open send
    // time: a request that got no sample is overwritten by the next one. If request A times out
    // and B is sent, a late reply to A matches nothing. The non-zero test keeps empty slots from
    // matching t1 = 0, and clearing `sent` lets each request be answered once.
    for (int k = 0; k < RAOP_NTP_SAMPLES; ++k) {
        raop_ntp_sample &s = ntp->samples[(i + k) % RAOP_NTP_SAMPLES];
        if (s.sent != 0 && s.sent == t1) {
            s.sent = 0;
            valid = true;
            break;
        }
    }
    if (!valid) {
        airlog_write(ntp->log, AIRLOG_INFO, "raop_ntp received NTP packet with invalid server ref: %llu",
                     static_cast<unsigned long long>(t1));
    }
    // Compares the sender's raw time, as the converted t3 is not stored. Unused slots hold 0, so
    // on a fresh ring a reply whose t3 is 0 is refused here as well.
    for (const raop_ntp_sample &s : ntp->samples) {
        if (s.t3 == raw_t3) {
            airlog_write(ntp->log, AIRLOG_INFO, "raop_ntp received NTP packet with duplicate t3: %llu",
                         static_cast<unsigned long long>(raw_t3));
            return false;
        }
    }
    // Recorded even for an unmatched reply, so that a repeat of it is recognised as a duplicate
    // while the slot keeps this value.
    ntp->samples[i].t3 = raw_t3;
    if (!valid) {
        return false;
    }
    raop_ntp_compute_sample(&ntp->samples[i], t1, t2, t3, t4);
    index = (i + 1) % RAOP_NTP_SAMPLES;
    if (debug) {
        airlog_write(ntp->log, AIRLOG_DEBUG, "      T4 (NTP Q32:32)      offset     delay   dispersion");
        for (int k = 0; k < RAOP_NTP_SAMPLES; ++k) {
            const raop_ntp_sample &s = ntp->samples[k];
            airlog_write(ntp->log, AIRLOG_DEBUG, "%d%c %20llu %9.6f %9.6f %12.9f ", k, k == i ? '*' : ' ',
                         static_cast<unsigned long long>(s.time), s.offset, s.delay, s.dispersion);
        }
    }

    const raop_ntp_filter_result best = raop_ntp_filter(ntp->samples, t4);
    // A sample was computed but none passed the filter; the published values stay as they were.
    if (best.taken == 0) {
        return true;
    }
    airlog_write(ntp->log, AIRLOG_DEBUG, "best NTP data: offset %10.6f, delay %10.6f", best.offset,
                 best.delay);
    double offset_seconds;
    bool synced;
    {
        std::lock_guard lock(ntp->time_lock);
        ++ntp->evaluated;
        synced = best.synced;
        double offset = best.offset * 1e9;
        // The first result, or one that is not synced, replaces the offset outright. Later synced
        // ones move it by a twentieth: with 10 ms stored and 30 ms measured the new value is 0.05
        // * 30 + 0.95 * 10 = 11 ms. `evaluated` was already raised above, so the first result sees
        // 1.
        if (synced && ntp->evaluated >= 2) {
            offset = 0.05 * offset + 0.95 * static_cast<double>(ntp->offset_ns);
        }
        ntp->offset_ns = static_cast<int64_t>(offset);
        ntp->synced = synced;
        ntp->delay = best.delay;
        ntp->root_distance_ns = static_cast<uint64_t>(best.root_distance * 1e9);
        offset_seconds = static_cast<double>(ntp->offset_ns) / 1e9;
    }
    airlog_write(ntp->log, AIRLOG_DEBUG,
                 "current client NTP offset (secs) = %9.6f, root_distance (secs) = %8.6f, is_synced = %s",
                 offset_seconds, best.root_distance, synced ? "TRUE" : "FALSE");
    return true;
}

void thread_main(raop_ntp_s *ntp) {
    // Read once: a log level changed while the thread runs does not affect these dumps until the
    // next start.
    const bool debug = airlog_level(ntp->log) >= AIRLOG_DEBUG;
    int index = 0;
    int requests = 0;
    // The first four bytes stay fixed and the rest start as zero. Bytes 24 to 31 are stamped for
    // each request; evaluate_reply fills 8 to 23 from the last reply.
    uint8_t request[32] = {0x80, 0xD2, 0x00, 0x07};
    uint8_t reply[128];
    const int fd = hp_session_socket(ntp->session);
    bool stopping = false;
    while (!stopping && is_running(ntp)) {
        // Left-over datagrams must go before the request is sent, or the wait below would take a
        // stale one as the reply.
        drain(ntp);
        int wait_ms = 250;
        // Runs once; each `break` inside leaves the exchange and goes on to the sleep, so a
        // failure keeps the normal pace.
        do {
            const uint64_t sent_ns = raop_ntp_now_ns();
            bytes_put_ntp(request, 24, sent_ns);
            ssize_t sent;
            do {
                sent = ::sendto(fd, request, sizeof request, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(&ntp->remote), ntp->remote_length);
            } while (sent < 0 && errno == EINTR);
            if (sent < 0) {
                const int error = errno;
                airlog_write(ntp->log, AIRLOG_ERR, "raop_ntp error sending request. Error %d:%s", error,
                             system_error_text(error));
                break;
            }
            ++requests;
            {
                std::lock_guard lock(ntp->time_lock);
                ntp->requests = requests;
            }
            // The first eight requests, as many as the ring has slots, are followed by a 250 ms
            // pause; from the ninth on it is 3 s. Requests sent are counted, not replies, so an
            // unanswered one also uses up a quick turn.
            wait_ms = requests >= 9 ? 3000 : 250;
            // Taken back from the encoded bytes, because the reply's t1 is compared with it bit
            // for bit. It must be stored before the wait.
            ntp->samples[index].sent = bytes_be64(request, 24);
            if (debug) {
                log_hex(ntp, "request", request, sizeof request);
            }
            uint64_t arrival = 0;
            const ssize_t n = receive_reply(ntp, reply, sizeof reply, &arrival);
            if (n == -2) {
                stopping = true;
                break;
            }
            // evaluate_reply reads up to byte 31, so a shorter reply must not reach it.
            if (n < 0 || n < 32) {
                char when[30];
                time_text(sent_ns, when);
                if (n < 0) {
                    airlog_write(ntp->log, AIRLOG_DEBUG, "raop_ntp received timeout (request sent %s)", when);
                } else {
                    airlog_write(ntp->log, AIRLOG_ERR,
                                 "raop_ntp received truncated response (request sent %s, response_len %d < 32)",
                                 when, static_cast<int>(n));
                }
                break;
            }
            if (debug) {
                log_hex(ntp, "reply", reply, static_cast<size_t>(n));
            }
            evaluate_reply(ntp, request, reply, arrival, index, debug);
        } while (false);

        if (!stopping && !sleep_unless_stopped(ntp, wait_ms)) {
            break;
        }
    }
    {
        std::lock_guard lock(ntp->run_lock);
        ntp->running = false;
    }
    airlog_write(ntp->log, AIRLOG_DEBUG, "raop_ntp exiting thread");
}

}  // namespace

extern "C" {

void raop_ntp_samples_reset(raop_ntp_sample samples[RAOP_NTP_SAMPLES]) {
    // A delay of exactly 16.0 or a time of 0 marks a slot as empty; raop_ntp_filter tests for
    // both, so these values must stay in step with it.
    for (int k = 0; k < RAOP_NTP_SAMPLES; ++k) {
        samples[k] = raop_ntp_sample{0, 16.0, 16.0, 0.0, 0, 0};
    }
}

// Example with t1 = 0, t2 = 15, t3 = 17 and t4 = 20 ms: the delay is 20 - 2 = 18 ms and the offset
// is (15 + (17 - 20)) / 2 = 6 ms. The sender's own 2 ms of processing drops out of the delay. The
// 1 ms floor keeps the delay positive when clock steps or rounding would make it zero or less.
void raop_ntp_compute_sample(raop_ntp_sample *s, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4) {
    s->time = t4;
    s->dispersion = ntp_diff_seconds(t4, t1) * 1.5e-5 + 0.002;
    s->delay = std::max(0.001, ntp_diff_seconds(t4, t1) - ntp_diff_seconds(t3, t2));
    s->offset = (ntp_diff_seconds(t2, t1) + ntp_diff_seconds(t3, t4)) / 2;
}

raop_ntp_filter_result raop_ntp_filter(raop_ntp_sample samples[RAOP_NTP_SAMPLES], uint64_t t4) {
    raop_ntp_filter_result result{0, 0.0, 0.0, 0.0, false};
    // Points into the caller's array, so sorting reorders only the pointers and the ring keeps its
    // slot order.
    const raop_ntp_sample *taken[RAOP_NTP_SAMPLES];
    int count = 0;
    for (int k = 0; k < RAOP_NTP_SAMPLES; ++k) {
        raop_ntp_sample &s = samples[k];
        if (s.delay == 16.0 || s.time == 0) {
            continue;
        }
        const double aged = s.dispersion + 1.5e-5 * ntp_diff_seconds(t4, s.time);
        if (aged >= 16.0) {
            // Pinned at the limit, so the sample stays out of later passes as time moves on, until
            // its slot is filled again.
            s.dispersion = 16.0;
            continue;
        }
        s.dispersion = aged;
        taken[count++] = &s;
    }
    if (count == 0) {
        return result;
    }
    // The smallest delay comes first, since a short round trip leaves the least room for error in
    // the offset. Equal delays keep slot order, which is not necessarily order of age.
    std::stable_sort(taken, taken + count,
                     [](const raop_ntp_sample *a, const raop_ntp_sample *b) { return a->delay < b->delay; });
    // Half the best delay plus dispersions weighted 1/2, 1/4, 1/8 and so on. With a best delay of
    // 20 ms and dispersions of 2 and 4 ms: 10 + 1 + 1 = 12 ms.
    double root = taken[0]->delay / 2;
    double weight = 0.5;
    for (int k = 0; k < count; ++k, weight /= 2) {
        root += taken[k]->dispersion * weight;
    }
    result.taken = count;
    result.offset = taken[0]->offset;
    result.delay = taken[0]->delay;
    result.root_distance = root;
    result.synced = root <= 1.5;
    return result;
}

void raop_ntp_get_status(raop_ntp_t *ntp, raop_ntp_status *out) {
    if (ntp == nullptr || out == nullptr) {
        return;
    }
    // The filter results and counters are written under this lock, and so is the first write of
    // the fixed offset, so the copy cannot mix two passes or show the flag without its offset.
    std::lock_guard lock(ntp->time_lock);
    out->offset_ns = ntp->offset_ns;
    out->synced = ntp->synced;
    out->delay = ntp->delay;
    out->root_distance_ns = ntp->root_distance_ns;
    out->fixed_offset_set = ntp->fixed_set.load();
    out->fixed_offset = ntp->fixed_offset.load();
    out->requests = ntp->requests;
    out->evaluated = ntp->evaluated;
    out->woken = ntp->woken;
}

void raop_ntp_fail_next_inits(int count) { fail_inits.store(count < 0 ? 0 : count); }

void raop_ntp_set_reply_timeout_ms(int ms) { reply_timeout_ms.store(ms > 0 ? ms : kReplyTimeoutMs); }

raop_ntp_t *raop_ntp_init(airlog *log, const raop_callbacks *, const char *remote,
                          int remote_addr_len, uint16_t timing_rport, int timing_protocol) {
    // Keeps exceptions from crossing the C interface; they become a null result.
    try {
        // A failed exchange reloads `left`, so concurrent calls each use up one forced failure and
        // the count cannot drop below zero.
        for (int left = fail_inits.load(); left > 0;) {
            if (fail_inits.compare_exchange_weak(left, left - 1)) {
                return nullptr;
            }
        }
        if (remote == nullptr || (remote_addr_len != 4 && remote_addr_len != 16)) {
            return nullptr;
        }
        auto *ntp = new (std::nothrow) raop_ntp_s;
        if (ntp == nullptr) {
            return nullptr;
        }
        ntp->log = log;
        airlog_write(log, AIRLOG_DEBUG, "raop_ntp parse remote ip = %s", remote);
        const int length =
            sock_parse_address(remote_addr_len == 4 ? AF_INET : AF_INET6, remote, &ntp->remote);
        if (length < 0) {
            delete ntp;
            return nullptr;
        }
        ntp->remote_length = static_cast<socklen_t>(length);
        // The port is not part of the address text, so it is set afterwards in network byte order,
        // at the place the address family uses.
        if (remote_addr_len == 4) {
            reinterpret_cast<sockaddr_in *>(&ntp->remote)->sin_port = htons(timing_rport);
        } else {
            reinterpret_cast<sockaddr_in6 *>(&ntp->remote)->sin6_port = htons(timing_rport);
        }
        // Extracted by the same function that from_peer applies to each source address, so that
        // the two forms can be compared directly.
        ntp->remote_ip_length = sock_address_bytes(reinterpret_cast<sockaddr *>(&ntp->remote),
                                                   ntp->remote_ip, nullptr, nullptr);
        ntp->timing_rport = timing_rport;
        ntp->timing_protocol = timing_protocol;
        raop_ntp_samples_reset(ntp->samples);
        return ntp;
    } catch (...) {
        return nullptr;
    }
}

void raop_ntp_start(raop_ntp_t *ntp, uint16_t *timing_lport) {
    if (ntp == nullptr || timing_lport == nullptr) {
        return;
    }
    // Held until the function returns: the new thread blocks in its first is_running call until
    // the state here is complete.
    std::lock_guard lock(ntp->run_lock);
    if (ntp->running || !ntp->joined) {
        return;
    }
    // Works on a copy, so the caller's port is untouched while the set-up can still fail.
    uint16_t port = *timing_lport;
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The socket is opened only if the eventfd exists; the checks below then need to look at `fd`
    // alone.
    const int fd = wake_fd >= 0 ? sock_open_bound(&port, ntp->remote.ss_family == AF_INET6, 1) : -1;
    hp_session *session = nullptr;
    bool ok = fd >= 0;
    if (ok) {
        session = hp_session_init(ntp, fd);
        if (session == nullptr) {
            airlog_write(ntp->log, AIRLOG_ERR, "raop_ntp: Failed to allocate high-precision session context");
            ok = false;
        }
    }
    if (ok) {
        // 300000 microseconds. This bounds a receive that finds the queue empty after all;
        // raop_ntp_set_reply_timeout_ms changes the poll deadline, not this value.
        timeval timeout{0, kReplyTimeoutMs * 1000};
        ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
    }
    if (!ok) {
        // Once a session exists it releases the socket; closing `fd` as well would close it twice.
        // Only without a session is it closed directly.
        if (session != nullptr) {
            hp_session_destroy(session);
        } else if (fd >= 0) {
            ::close(fd);
        }
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
        airlog_write(ntp->log, AIRLOG_ERR, "raop_ntp initializing timing socket failed");
        return;
    }
    ntp->session = session;
    ntp->wake_fd = wake_fd;
    ntp->timing_lport = port;
    airlog_write(ntp->log, AIRLOG_DEBUG, "raop_ntp local timing port socket %d port UDP %d", fd, port);
    *timing_lport = port;
    ntp->running = true;
    ntp->joined = false;
    try {
        // std::thread throws when the system cannot create a thread; the handler then returns the
        // client to its idle state.
        ntp->thread = std::thread(thread_main, ntp);
    } catch (...) {
        // No thread: stop must not wait for one.
        ntp->running = false;
        ntp->joined = true;
        hp_session_destroy(ntp->session);
        ntp->session = nullptr;
        ::close(ntp->wake_fd);
        ntp->wake_fd = -1;
        airlog_write(ntp->log, AIRLOG_ERR, "raop_ntp initializing timing socket failed");
    }
}

void raop_ntp_stop(raop_ntp_t *ntp) {
    if (ntp == nullptr) {
        return;
    }
    {
        std::lock_guard lock(ntp->run_lock);
        if (ntp->joined) {
            return;
        }
        // The lock is released before the join below, because the thread takes run_lock in
        // is_running and again on its way out; joining with it held would deadlock.
        ntp->running = false;
    }
    airlog_write(ntp->log, AIRLOG_DEBUG, "raop_ntp stopping time thread");
    // An eventfd takes an 8-byte integer; a non-zero value makes it readable and wakes whichever
    // poll the thread is in.
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(ntp->wake_fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    if (ntp->thread.joinable()) {
        ntp->thread.join();
    }
    // Closed only after the join: the thread polls both descriptors.
    hp_session_destroy(ntp->session);
    ntp->session = nullptr;
    ::close(ntp->wake_fd);
    ntp->wake_fd = -1;
    airlog_write(ntp->log, AIRLOG_DEBUG, "raop_ntp stopped time thread");
    std::lock_guard lock(ntp->run_lock);
    // Set last, after the descriptors are gone, so that a start cannot replace them during the
    // clean-up.
    ntp->joined = true;
}

void raop_ntp_destroy(raop_ntp_t *ntp) {
    if (ntp != nullptr) {
        // The thread uses this object until it is joined, and destroying a std::thread that is
        // still joinable ends the process.
        raop_ntp_stop(ntp);
        delete ntp;
    }
}

uint64_t raop_ntp_set_fixed_offset(raop_ntp_t *ntp, uint64_t remote_timestamp, bool from_1970) {
    // Moves the seconds half from 1970 to 1900; the fraction is unchanged. This happens even for a
    // null client, which then gets the timestamp back without an offset.
    if (from_1970) {
        remote_timestamp += kEpochOffsetSeconds << 32;
    }
    if (ntp == nullptr) {
        return remote_timestamp;
    }
    // The acquire pairs with the release store below: a caller that sees the flag also sees the
    // offset, which is why the offset itself can be read relaxed.
    if (ntp->fixed_set.load(std::memory_order_acquire)) {
        return remote_timestamp + static_cast<uint64_t>(ntp->fixed_offset.load(std::memory_order_relaxed));
    }
    const uint64_t local = ntp_from_ns(raop_ntp_now_ns());
    {
        std::lock_guard lock(ntp->time_lock);
        // Several first callers can get past the unlocked test; the second test under the lock
        // lets one of them set the offset, and the others use its value.
        if (!ntp->fixed_set.load(std::memory_order_relaxed)) {
            // Local 1000 s and remote 40 s give an offset of 960 s, so a later remote 41 s maps to
            // 1001 s. If the sender is ahead the offset is negative, and the unsigned additions
            // wrap to the right result.
            const auto offset = static_cast<int64_t>(local - remote_timestamp);
            ntp->fixed_offset.store(offset, std::memory_order_relaxed);
            ntp->fixed_set.store(true, std::memory_order_release);
            airlog_write(ntp->log, AIRLOG_DEBUG, "set fixed client NTP offset: %21lld",
                         static_cast<long long>(offset));
        }
    }
    return remote_timestamp + static_cast<uint64_t>(ntp->fixed_offset.load(std::memory_order_relaxed));
}

uint64_t raop_ntp_timestamp_to_nano(raop_ntp_t *ntp, uint64_t ntp_timestamp) {
    // Signed, so that a time before 1970 shows as negative after the subtraction instead of
    // wrapping to a huge value.
    auto seconds = static_cast<int64_t>(ntp_timestamp >> 32);
    if (ntp == nullptr || ntp->timing_protocol == 0) {
        seconds -= static_cast<int64_t>(kEpochOffsetSeconds);
    }
    if (seconds < 0) {
        return 0;  // before 1970: no real-time clock value
    }
    // The fraction is scaled before the shift: 0x80000000 gives 500000000 ns. The product stays
    // below 2^62, so it fits in 64 bits; the remainder is cut off, not rounded.
    return static_cast<uint64_t>(seconds) * 1000000000ULL +
           (((ntp_timestamp & 0xffffffffULL) * 1000000000ULL) >> 32);
}

uint64_t raop_ntp_now_ns(void) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t raop_ntp_remote_to_local(raop_ntp_t *, uint64_t) { return 0; }

void raop_ntp_set_video_offset(raop_ntp_t *ntp, int64_t offset_ns) {
    if (ntp != nullptr) {
        // A single independent value, so an atomic is enough and the media threads need no lock.
        ntp->video_offset.store(offset_ns);
    }
}

int64_t raop_ntp_video_offset(raop_ntp_t *ntp) { return ntp != nullptr ? ntp->video_offset.load() : 0; }

}  // extern "C"
