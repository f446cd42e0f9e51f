/*
 * Receives a session's mirrored screen over TCP and hands the video units to the program decrypted
 * and with start codes. One thread accepts a connection from the session's peer, gathers a
 * fixed-size header and then its payload, and passes both to a stream object that acts on the
 * packet type. Parameter sets from a codec packet are held back and put in front of the video unit
 * that carries the same timestamp. One mutex guards the cipher, another the flags and descriptors
 * shared with the server thread. Stop clears the running flag, shuts the connection down and joins
 * the thread, which calls the closing slots on its way out.
 */
#include "airplay/streams/raop_rtp_mirror.h"
#include "airplay/streams/raop_rtp_mirror_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <openssl/crypto.h>
#include <plist/plist.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "airplay/base/plist_util.h"
#include "airplay/base/utils.h"
#include "airplay/crypto/crypto.h"
#include "airplay/net/sockets.h"
#include "airplay/streams/raop_ntp.h"

namespace {

constexpr int kPollStepMs = 5;            // a stop is noticed within one step
constexpr int kAcceptPauseMs = 100;       // out of descriptors or buffers
constexpr size_t kBytesPerPass = 1 << 20; // then the running flag is read again
// As long as the length field in front of each NAL unit, so one can overwrite the other in place.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Test seam: injected accept failures.
std::atomic<int> failing_accepts{0};
// The errno value that injected failures report.
std::atomic<int> failing_accept_error{0};

// Consumes one injected failure if there is one, otherwise accepts for real. A failed exchange
// reloads `left`, so the loop ends once another caller has used up the count.
int accept_connection(int listen_fd, sockaddr_storage *from, socklen_t *from_length) {
    int left = failing_accepts.load();
    while (left > 0) {
        if (failing_accepts.compare_exchange_weak(left, left - 1)) {
            errno = failing_accept_error.load();
            return -1;
        }
    }
    // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
    return ::accept4(listen_fd, reinterpret_cast<sockaddr *>(from), from_length, SOCK_CLOEXEC);
}

}  // namespace

// Keeps the session key beside the cipher context, because each new stream connection id derives
// fresh keys from it.
struct mirror_cipher_s {
    airlog *log = nullptr;
    uint8_t session_key[16] = {};
    aes_ctx *ctx = nullptr;  // none until keys are set
};

// The two mutexes are never held together, so there is no locking order to respect.
struct raop_rtp_mirror_s {
    // Immutable after init.
    airlog *log = nullptr;
    raop_ntp_t *ntp = nullptr;
    raop_callbacks callbacks{};
    sockaddr_storage remote{};
    uint8_t remote_ip[16] = {};
    int remote_ip_length = 0;

    // The keys are set on the server thread, the stream decrypted on the
    // mirror thread: guarded by cipher_lock.
    std::mutex cipher_lock;
    mirror_cipher *cipher = nullptr;

    // Server thread only (start, stop, destroy).
    std::thread thread;
    // Remembered so that a repeated start can return the port already in use.
    uint16_t port = 0;

    // Guarded by lock. The listening socket is made by start and closed by
    // the thread (teardown) or by stop after the join; the connection socket
    // is the thread's, shut down by stop to cut a stalled read short.
    std::mutex lock;
    // Both flags false means the thread ended by itself and still has to be joined by stop; start
    // refuses in that state.
    bool running = false;
    bool joined = true;
    int listen_fd = -1;
    // Lets stop reach the connection. The thread reads through a copy of its own and resets this
    // one when it closes the socket.
    int connection_fd = -1;
};

// Lives for one run of the thread, not for one connection: the codec and the waiting parameter
// sets survive when the sender reconnects.
struct mirror_stream_s {
    raop_rtp_mirror_s *mirror = nullptr;
    bool performance_dump = false;
    bool debug = false;          // logger level read once at the start
    // Cleared after the first payload. Until then a header also reports the video offset to the
    // timing client.
    bool first_packet = true;
    // Fixed by the first codec packet that names one; a later change is refused.
    int codec = 0;               // 0 none, 1 H.264, 2 H.265
    bool h265 = false;
    // True between a pause and the matching resume, so each is announced once.
    bool stopping = false;
    // Only noted here and reported by mirror_stream_finish; by itself it does not end the receive
    // loop.
    bool reset = false;
    // Ends the receive loop and makes the thread close the listening socket as well.
    bool teardown = false;
    mirror_header header{};
    uint64_t packet_time = 0;    // ns on the local clock
    uint64_t mapped = 0;         // NTP 32.32 on the local clock
    // Already in start-code form, waiting for the next video packet; a length of 0 means none are
    // waiting.
    uint8_t parameter_sets[MIRROR_PARAMETER_SETS_MAX] = {};
    size_t parameter_sets_length = 0;
    uint64_t parameter_sets_time = 0;
    std::vector<uint8_t> output;  // reused from unit to unit
};

namespace {

// Bytes 4-7 of a header as text, for the log lines.
std::string header_text(const uint8_t *header) {
    // Eight hex digits and the terminator.
    char text[9] = {};
    hex_upper(text, sizeof text, header + 4, 4);
    return text;
}

void dump(airlog *log, const char *title, const uint8_t *bytes, size_t n) {
    if (n == 0) return;
    char *text = hex_dump(bytes, n, 16);
    if (text != nullptr) {
        airlog_write(log, AIRLOG_DEBUG, "%s\n%s", title, text);
        std::free(text);
    }
}

// Compares the address without the port, since the sender connects from a port of its own
// choosing.
bool from_peer(const raop_rtp_mirror_s *mirror, const sockaddr_storage &from) {
    uint8_t bytes[16];
    const int n = sock_address_bytes(reinterpret_cast<const sockaddr *>(&from), bytes, nullptr, nullptr);
    return n > 0 && n == mirror->remote_ip_length &&
           std::memcmp(bytes, mirror->remote_ip, static_cast<size_t>(n)) == 0;
}

void performance_info(mirror_stream_s *s, const uint8_t *payload, size_t n) {
    airlog *log = s->mirror->log;
    size_t plist_size = n;
    // A payload longer than the trailer is a property list followed by the trailer, so only the
    // part in front may reach the parser.
    if (n > MIRROR_INFO_TRAILER) {
        plist_size = n - MIRROR_INFO_TRAILER;
        if (s->debug) dump(log, "video_info packet had 25kB trailer; first 16 bytes are:", payload + plist_size, 16);
    }
    if (!s->performance_dump || plist_size == 0) return;
    // `owner` releases the tree on every way out; `root` only borrows it.
    plist_util::owned owner = plist_util::parse(reinterpret_cast<const char *>(payload), plist_size);
    plist_t root = owner.get();
    if (root == nullptr) return;
    char *xml = nullptr;  // libplist writes nothing unless the pointer starts null
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (xml != nullptr) {
        char *shortened = plist_xml_shorten(xml);  // long <data> bodies folded
        airlog_write(log, AIRLOG_INFO, "%s", shortened != nullptr ? shortened : xml);
        // Two different releases: the shortened text is freed directly, the XML goes back to
        // libplist. Freeing null is fine if shortening failed.
        std::free(shortened);
        plist_to_xml_free(xml);
    }
}

// The video slots' six sizes as the codec packet's header gave them.
int announce_format(mirror_stream_s *s, int codec) {
    // A program without a format slot accepts every codec; a negative answer from the slot is a
    // refusal.
    const raop_callbacks &cb = s->mirror->callbacks;
    if (cb.on_video_format == nullptr) return 0;
    const uint16_t *z = s->header.sizes;
    return cb.on_video_format(cb.context, codec, z[0], z[1], z[2], z[3], z[4], z[5]);
}

// Handles pause and resume, settles the codec, and turns the packet's parameter sets into
// start-code form. They are not delivered here but stored with the packet's time for video_packet
// to pick up.
void codec_packet(mirror_stream_s *s, const uint8_t *payload, size_t n) {
    raop_rtp_mirror_s *m = s->mirror;
    const raop_callbacks &cb = m->callbacks;
    if (s->debug) {
        airlog_write(m->log, AIRLOG_DEBUG,
                     "Received unencrypted codec packet from client: payload_size %zu header %02X%02X%02X%02X "
                     "ts_client = %8.6f",
                     n, s->header.type, 0, s->header.flags, 0, static_cast<double>(s->packet_time) / 1e9);
    }
    // The parser has cleared bit 0x08, so 0x5E counts as 0x56 here and 0x1E as 0x16.
    const uint8_t flags = s->header.flags;
    if (flags == 0x56) {
        airlog_write(m->log, AIRLOG_DEBUG, "This packet indicates video stream is stopping");
        if (!s->stopping && cb.on_video_paused != nullptr) cb.on_video_paused(cb.context);
        s->stopping = true;
    } else if (s->stopping && flags == 0x16) {
        if (cb.on_video_resumed != nullptr) cb.on_video_resumed(cb.context);
        s->stopping = false;
    }
    const float *f = s->header.floats;
    airlog_write(m->log, AIRLOG_DEBUG,
                 "raop_rtp_mirror width_source = %f height_source = %f x_offset = %f y_offset = %f width = %f "
                 "height = %f",
                 static_cast<double>(f[0]), static_cast<double>(f[1]), static_cast<double>(f[2]),
                 static_cast<double>(f[3]), static_cast<double>(f[4]), static_cast<double>(f[5]));
    // Compares bit patterns, not values, and serves the log only; the sizes announced to the
    // program come from `floats`.
    if (s->debug && std::memcmp(s->header.compared, f + 4, sizeof s->header.compared) != 0) {
        airlog_write(m->log, AIRLOG_DEBUG, "raop_rtp_mirror header copies of width and height differ: %f %f",
                     static_cast<double>(s->header.compared[0]), static_cast<double>(s->header.compared[1]));
    }
    // Both formats need 8 bytes before anything can be told: H.265 is known by bytes 4 to 7, and
    // the first H.264 length sits at bytes 6 and 7. The teardown flag makes mirror_stream_payload
    // return -1, which ends the thread's loop.
    if (n <= 7) {
        airlog_write(m->log, AIRLOG_ERR,
                     "raop_rtp_mirror: received a codec packet of %zu bytes: the sender uses a video codec "
                     "other than H.264 without the multi-codec feature; the mirror stream ends",
                     n);
        s->teardown = true;
        return;
    }
    // Filled first and copied to the stream only on success, so a malformed packet cannot damage
    // sets that are already waiting.
    uint8_t sets[MIRROR_PARAMETER_SETS_MAX];
    int length = 0;
    if (mirror_is_h265_payload(payload, n)) {
        length = mirror_h265_parameter_sets(payload, n, sets);
        if (length < 0) {
            airlog_write(m->log, AIRLOG_ERR, "raop_rtp_mirror: malformed H265 codec packet dropped");
            s->reset = true;
            return;
        }
        if (s->codec == 0) {
            if (announce_format(s, 2) < 0) {
                airlog_write(m->log, AIRLOG_ERR, "failed to set video codec as H265 ");
                s->reset = true;
                // Recorded even after a refusal, so the next codec packet of this kind does not
                // ask the format slot again.
                s->codec = 2;
                return;
            }
        } else if (s->codec == 1) {
            airlog_write(m->log, AIRLOG_ERR, "invalid video codec change to H265: codec was set previously");
            s->reset = true;
            return;
        }
        s->h265 = true;
        s->codec = 2;
    } else {
        // The slot is asked only for the first codec packet; later H.264 ones just renew the
        // parameter sets.
        if (s->codec == 0) {
            s->h265 = false;
            if (announce_format(s, 1) < 0) {
                airlog_write(m->log, AIRLOG_ERR, "failed to set video codec as H264 ");
                s->codec = 1;
                s->reset = true;
                return;
            }
        } else if (s->codec == 2) {
            airlog_write(m->log, AIRLOG_ERR, "invalid codec change to H264: codec was set previously");
            s->reset = true;
            return;
        }
        // Gives 0 instead of an error for malformed input. The stored length then becomes 0, and
        // the next video unit goes out without a prefix.
        length = mirror_h264_parameter_sets(m->log, payload, n, sets);
        s->codec = 1;
    }
    std::memcpy(s->parameter_sets, sets, static_cast<size_t>(length));
    s->parameter_sets_length = static_cast<size_t>(length);
    // Time of the codec packet; video_packet uses the sets only for a unit with exactly this time.
    s->parameter_sets_time = s->mapped;
}

// Builds one unit in the reused output buffer: waiting parameter sets first, then the decrypted
// payload, whose length fields are turned into start codes.
void video_packet(mirror_stream_s *s, const uint8_t *payload, size_t n) {
    raop_rtp_mirror_s *m = s->mirror;
    // Sets of another time do not belong to this picture. They are dropped, not kept for a later
    // unit.
    if (s->parameter_sets_length > 0 && s->parameter_sets_time != s->mapped) {
        airlog_write(m->log, AIRLOG_DEBUG,
                     "raop_rtp_mirror: prepended sps_pps timestamp does not match timestamp of video payload");
        s->parameter_sets_length = 0;
    }
    const size_t prefix = s->parameter_sets_length;
    // Cleared before anything can fail, so the sets are used at most once.
    s->parameter_sets_length = 0;
    // Never empty, so that an empty payload does not hand a null buffer on.
    if (s->output.size() < prefix + n || s->output.empty()) {
        s->output.resize(std::max<size_t>(prefix + n, 1));  // throws bad_alloc: caught above
    }
    uint8_t *out = s->output.data();
    // With 40 bytes of sets and a payload of 1000, the sets fill bytes 0 to 39 and the payload is
    // decrypted to byte 40 onwards.
    if (prefix > 0) std::memcpy(out, s->parameter_sets, prefix);
    int decrypted;
    {
        std::lock_guard guard(m->cipher_lock);
        // Each video payload has to pass through here, in order of arrival: the keystream runs on
        // from call to call, and a skipped payload would garble the ones after it.
        decrypted = mirror_cipher_decrypt(m->cipher, payload, out + prefix, n);
    }
    if (decrypted != 0) {
        airlog_write(m->log, AIRLOG_ERR, "raop_rtp_mirror: video payload could not be decrypted");
        return;
    }
    int count = 0;
    // The logger is passed only at debug level; without it the walk still checks and rewrites but
    // does not report unit types.
    if (mirror_nal_walk(s->debug ? m->log : nullptr, out + prefix, n, s->h265, &count) == 0) {
        airlog_write(m->log, AIRLOG_DEBUG, "nalu marked as invalid");
        // Spoils the first start code, 00 00 00 01 becoming 01 00 00 01, so the receiver of the
        // unit can recognise it as invalid. The unit is still handed on.
        if (prefix + n > 0) out[0] = 1;
    }
    // The walk saw only the payload. The prefix adds VPS, SPS and PPS for H.265, or SPS and PPS
    // for H.264.
    if (prefix > 0) count += s->h265 ? 3 : 2;
    raop_video_unit unit{};
    unit.is_h265 = s->h265 ? 1 : 0;
    unit.nal_count = count;
    // Points into the stream's buffer, which the next unit overwrites; the slot must be done with
    // it or have copied it when it returns.
    unit.data = out;
    unit.data_len = static_cast<int>(prefix + n);
    unit.ntp_time_local = raop_ntp_remote_to_local(m->ntp, 0);
    unit.ntp_time_remote = s->packet_time;
    if (m->callbacks.on_video_unit != nullptr) m->callbacks.on_video_unit(m->callbacks.context, m->ntp, &unit);
}

void set_keepalive(raop_rtp_mirror_s *m, int fd) {
    // A vanished peer is found after 60 s of silence plus 6 probes 10 s apart, about two minutes.
    // A failed option only gives a warning, as the stream works without it.
    const int on = 1, idle = 60, interval = 10, probes = 6;
    struct Option {
        int level, name, value;
        // Used as a printf format with the error number and its text, so each message needs
        // exactly %d and %s in that order.
        const char *message;
    };
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, on, "raop_rtp_mirror could not set stream socket keepalive %d %s"},
        {IPPROTO_TCP, TCP_KEEPIDLE, idle, "raop_rtp_mirror could not set stream socket keepalive time %d %s"},
        {IPPROTO_TCP, TCP_KEEPINTVL, interval,
         "raop_rtp_mirror could not set stream socket keepalive interval %d %s"},
        {IPPROTO_TCP, TCP_KEEPCNT, probes, "raop_rtp_mirror could not set stream socket keepalive probes %d %s"},
    };
    for (const Option &o : options) {
        if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
            const int error = errno;
            airlog_write(m->log, AIRLOG_WARNING, o.message, error, system_error_text(error));
        }
    }
}

// Takes the lock, so it must not be called with the lock held.
bool is_running(raop_rtp_mirror_s *m) {
    std::lock_guard guard(m->lock);
    return m->running;
}

void close_connection(raop_rtp_mirror_s *m) {
    // Closing and resetting under the lock means stop can never shut down a descriptor number that
    // was closed and perhaps reused.
    std::lock_guard guard(m->lock);
    if (m->connection_fd >= 0) ::close(m->connection_fd);
    m->connection_fd = -1;
}

// The receive loop of one receiver. Reads never block: every wait is a poll
// of at most kPollStepMs, after which the running flag is read again, so a
// stop ends the thread even while a sender stalls inside a payload.
void thread_main(raop_rtp_mirror_s *m, bool performance_dump) {
    // If memory runs out this is null: the loop is skipped, but the closing steps below still run
    // and report the end.
    mirror_stream *stream = mirror_stream_new(m, performance_dump ? 1 : 0);
    int listen_fd;
    {
        std::lock_guard guard(m->lock);
        // One copy is enough: this thread closes the socket only after the loop, and stop closes
        // it only after the join.
        listen_fd = m->listen_fd;
    }
    int conn = -1;
    uint8_t header[MIRROR_HEADER_SIZE];
    size_t header_count = 0;
    std::vector<uint8_t> payload;
    size_t payload_size = 0, payload_count = 0;
    // False while a header is being gathered, true while its payload is. The size alone could not
    // tell them apart, because a payload may be empty.
    bool payload_pending = false;
    auto clear_packet = [&] {
        header_count = 0;
        payload_size = payload_count = 0;
        payload_pending = false;
    };
    while (stream != nullptr) {
        if (!is_running(m)) {
            airlog_write(m->log, AIRLOG_INFO, "raop_rtp_mirror->running is no longer true");
            break;
        }
        // Waits on the connection if there is one, otherwise on the listening socket. A second
        // connection is not accepted while the first is open.
        pollfd fds[1] = {{conn >= 0 ? conn : listen_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 1, kPollStepMs);
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            airlog_write(m->log, AIRLOG_ERR, "raop_rtp_mirror error in select %d %s", error, system_error_text(error));
            break;
        }
        if (ready == 0) continue;
        if (conn < 0) {
            airlog_write(m->log, AIRLOG_DEBUG, "raop_rtp_mirror accepting client");
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            const int fd = accept_connection(listen_fd, &from, &from_length);
            if (fd < 0) {
                const int error = errno;
                // Passing conditions, such as a client that gave up before it was accepted; the
                // next poll tries again.
                if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
                    error == EAGAIN || error == EWOULDBLOCK) {
                    continue;
                }
                // The waiting connection keeps the listening socket readable, so polling again at
                // once would spin. The pause of 100 ms is cut into 5 ms steps to notice a stop.
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    for (int waited = 0; waited < kAcceptPauseMs && is_running(m); waited += kPollStepMs) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
                    }
                    continue;
                }
                airlog_write(m->log, AIRLOG_ERR, "raop_rtp_mirror error in accept %d %s", error,
                             system_error_text(error));
                break;
            }
            if (!from_peer(m, from)) {
                // Only the session's sender may feed the stream; anyone else
                // is turned away and the port stays open for the sender.
                airlog_write(m->log, AIRLOG_WARNING, "raop_rtp_mirror refused a connection from another host");
                ::close(fd);
                continue;
            }
            // A zero timeval switches the receive timeout off.
            const timeval no_timeout{0, 0};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout) != 0) {
                const int error = errno;
                airlog_write(m->log, AIRLOG_ERR, "raop_rtp_mirror could not set stream socket timeout %d %s", error,
                             system_error_text(error));
                ::close(fd);
                break;
            }
            set_keepalive(m, fd);
            {
                std::lock_guard guard(m->lock);
                // Made visible to stop. If a stop came just before, its shutdown missed this
                // socket, but the next turn of the loop sees the cleared flag.
                m->connection_fd = fd;
            }
            conn = fd;
            clear_packet();
            continue;
        }
        // `closed` drops the connection and goes back to accepting, whereas `end` finishes the
        // thread.
        bool end = false, closed = false;
        // After about 1 MiB the loop returns to the running check, so a fast sender cannot hold
        // off a stop.
        for (size_t pass = 0; pass < kBytesPerPass && !end && !closed;) {
            ssize_t got;
            if (!payload_pending) {
                // Asks only for the bytes the header still lacks, so the payload behind it is
                // never read into the header by mistake.
                got = ::recv(conn, header + header_count, MIRROR_HEADER_SIZE - header_count, MSG_DONTWAIT);
            } else {
                got = ::recv(conn, payload.data() + payload_count, payload_size - payload_count, MSG_DONTWAIT);
            }
            if (got < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                // Nothing more to read for now. The counters keep the partial header or payload
                // for the next poll.
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                // A reset also tells the program that the stream broke.
                if (error == ECONNRESET) stream->reset = true;
                airlog_write(m->log, AIRLOG_ERR,
                             payload_pending ? "raop_rtp_mirror error in recv: %d %s"
                                             : "raop_rtp_mirror error  in header recv: %d %s",
                             error, system_error_text(error));
                end = true;
                break;
            }
            if (got == 0 && !(payload_pending && payload_size == 0)) {
                if (!payload_pending) {
                    airlog_write(m->log, AIRLOG_DEBUG,
                                 "raop_rtp_mirror tcp socket was closed by client (recv returned 0); got %d bytes "
                                 "of 128 byte header",
                                 static_cast<int>(header_count));
                    // Also when part of a header had arrived: the port stays open, and the sender
                    // may connect again.
                    closed = true;
                } else {
                    // After a stop the end of stream is ours, not the sender's.
                    if (is_running(m)) {
                        airlog_write(m->log, AIRLOG_ERR,
                                     "raop_rtp_mirror tcp socket was closed by client (recv returned 0)");
                    }
                    // A payload cut off in the middle ends the thread, unlike a close between
                    // packets.
                    end = true;
                }
                break;
            }
            pass += static_cast<size_t>(got);
            if (!payload_pending) {
                header_count += static_cast<size_t>(got);
                if (header_count < MIRROR_HEADER_SIZE) continue;
                // Checks the size against the allowed maximum, so the allocation below is bounded.
                if (mirror_stream_header(stream, header, &payload_size) != 0) {
                    end = true;
                    break;
                }
                try {
                    // Grows only when needed, so packets of similar size reuse the memory.
                    if (payload.size() < payload_size) payload.resize(payload_size);
                } catch (...) {
                    airlog_write(m->log, AIRLOG_ERR, "raop_rtp_mirror could not allocate %zu payload bytes",
                                 payload_size);
                    end = true;
                    break;
                }
                payload_pending = true;
                payload_count = 0;
            } else {
                payload_count += static_cast<size_t>(got);
            }
            // Also reached straight after a header, so a packet with payload size 0 is handled
            // without another read.
            if (payload_pending && payload_count == payload_size) {
                const int result = mirror_stream_payload(stream, payload.data(), payload_size);
                // Done before the result is looked at; the next byte read belongs to a new header.
                clear_packet();
                if (result != 0) {
                    end = true;
                    break;
                }
            }
        }
        if (closed) {
            close_connection(m);
            conn = -1;
            // Throws away a partial header, so the next connection starts on a packet boundary.
            clear_packet();
        }
        if (end) break;
    }
    close_connection(m);
    {
        std::lock_guard guard(m->lock);
        // Cleared here too, for the cases where the loop ended by itself. The slot calls that
        // follow are made without the lock.
        m->running = false;
    }
    const raop_callbacks &cb = m->callbacks;
    if (cb.on_mirror_state != nullptr) cb.on_mirror_state(cb.context, false);
    airlog_write(m->log, AIRLOG_DEBUG, "raop_rtp_mirror exiting TCP thread");
    // Only a teardown closes the port here; in other cases stop does it after the join. Setting -1
    // under the lock prevents a second close.
    if (stream != nullptr && mirror_stream_teardown_flag(stream)) {
        std::lock_guard guard(m->lock);
        if (m->listen_fd >= 0) ::close(m->listen_fd);
        m->listen_fd = -1;
    }
    // Comes last because it frees the stream whose teardown flag was just read.
    mirror_stream_finish(stream);
}

}  // namespace

extern "C" {

// The cipher starts without a context, so mirror_cipher_decrypt fails until mirror_cipher_keys has
// succeeded.
mirror_cipher *mirror_cipher_new(airlog *log, const unsigned char session_key[16]) {
    if (session_key == nullptr) return nullptr;
    auto *cipher = new (std::nothrow) mirror_cipher_s;
    if (cipher == nullptr) return nullptr;
    cipher->log = log;
    std::memcpy(cipher->session_key, session_key, 16);
    return cipher;
}

int mirror_cipher_keys(mirror_cipher *cipher, uint64_t stream_connection_id) {
    if (cipher == nullptr) return -1;
    // The id enters the hash as decimal text: 10 contributes the two characters "1" and "0", with
    // no terminator.
    const std::string id = std::to_string(stream_connection_id);
    uint8_t key_hash[64], iv_hash[64];
    // Hashes label, id text and session key, in that order, into 64 bytes. The chain stops at the
    // first failure, and the hash context is released either way.
    auto derive = [&](const char *label, uint8_t out[64]) {
        sha_ctx *sha = sha_init();
        const bool ok = sha != nullptr &&
                        sha_update(sha, reinterpret_cast<const uint8_t *>(label), std::strlen(label)) == 0 &&
                        sha_update(sha, reinterpret_cast<const uint8_t *>(id.data()), id.size()) == 0 &&
                        sha_update(sha, cipher->session_key, 16) == 0 && sha_final(sha, out) == 0;
        sha_free(sha);
        return ok;
    };
    if (!derive("AirPlayStreamKey", key_hash) || !derive("AirPlayStreamIV", iv_hash)) {
        airlog_write(cipher->log, AIRLOG_ERR, "raop_rtp_mirror: the stream keys could not be derived");
        return -1;
    }
    aes_ctx *ctx = ctr_cipher_new(key_hash, iv_hash);
    // The digests are key material. OPENSSL_cleanse is used because a plain memset of dying locals
    // may be optimised away.
    OPENSSL_cleanse(key_hash, sizeof key_hash);
    OPENSSL_cleanse(iv_hash, sizeof iv_hash);
    if (ctx == nullptr) return -1;
    // The old context goes only once the new one exists, so a failure leaves the former keys
    // working.
    ctr_cipher_free(cipher->ctx);
    cipher->ctx = ctx;
    return 0;
}

// An empty input succeeds once keys are set and does not move the keystream; without keys even
// that is an error.
int mirror_cipher_decrypt(mirror_cipher *cipher, const uint8_t *in, uint8_t *out, size_t n) {
    if (cipher == nullptr || cipher->ctx == nullptr) return -1;
    if (n == 0) return 0;
    // OpenSSL's CTR mode keeps the unused rest of the last keystream block
    // itself, so consecutive calls form one stream whatever their lengths.
    return ctr_cipher_apply(cipher->ctx, in, out, n) == 0 ? 0 : -1;
}

void mirror_cipher_free(mirror_cipher *cipher) {
    if (cipher == nullptr) return;
    ctr_cipher_free(cipher->ctx);
    // Wiped before the memory goes back to the heap.
    OPENSSL_cleanse(cipher->session_key, sizeof cipher->session_key);
    delete cipher;
}

void raop_rtp_mirror_fail_next_accepts(int count, int error) {
    // Stored before the count, so an accept that sees the new count also finds its error.
    failing_accept_error.store(error);
    failing_accepts.store(count > 0 ? count : 0);
}

uint16_t mirror_size_from_float(float value) {
    // A direct conversion of a value outside the target range is undefined.
    if (!std::isfinite(value) || value < 0.0f || value > 65535.0f) return 0;
    // Cuts off the fraction: 1919.7 becomes 1919. NaN, -1 and 70000 have already been turned into
    // 0.
    return static_cast<uint16_t>(static_cast<int>(value));
}

// Copies fields out of the raw header without judging them; mirror_stream_header refuses bad
// sizes.
void mirror_header_parse(const uint8_t bytes[MIRROR_HEADER_SIZE], mirror_header *out) {
    if (bytes == nullptr || out == nullptr) return;
    // Read as signed, so a size with its top bit set comes out negative and is refused later.
    out->payload_size = static_cast<int32_t>(bytes_le32(bytes, 0));
    out->type = bytes[4];
    out->flags = static_cast<uint8_t>(bytes[6] & ~0x08);
    out->timestamp = bytes_le64(bytes, 8);
    for (int k = 0; k < 6; ++k) {
        // Six little-endian floats at bytes 40, 44 and so on up to 60.
        out->floats[k] = bytes_le_float(bytes, 40 + 4 * static_cast<size_t>(k));
        out->sizes[k] = mirror_size_from_float(out->floats[k]);
    }
    // Copies of floats[4] and floats[5] are expected here; codec_packet logs a difference.
    out->compared[0] = bytes_le_float(bytes, 16);
    out->compared[1] = bytes_le_float(bytes, 20);
}

// Turns the length-prefixed sets of a codec packet into start-code form and returns the bytes
// written, 0 if the packet is malformed. An SPS of 20 bytes puts the PPS length at bytes 29 and 30
// and the PPS at 31; with a PPS of 4 bytes the result is 4 + 20 + 4 + 4 = 32.
int mirror_h264_parameter_sets(airlog *log, const uint8_t *p, size_t n, uint8_t out[MIRROR_PARAMETER_SETS_MAX]) {
    if (p == nullptr || out == nullptr || n < 8) return 0;
    const size_t sps = bytes_be16(p, 6);
    // SPS from 8, then the PPS count, two length bytes and the PPS.
    const size_t pps_at = 8 + sps + 3;
    // The PPS length is read only if it lies inside the payload. The sum is signed so that an
    // overrun shows as a negative remainder instead of wrapping to a huge size.
    const long long remainder =
        pps_at <= n ? static_cast<long long>(n) - static_cast<long long>(pps_at + bytes_be16(p, pps_at - 2))
                    : static_cast<long long>(n) - static_cast<long long>(pps_at);
    if (remainder < 0) {
        airlog_write(log, AIRLOG_ERR, " pps_sps error: packet remainder size = %d < 0", static_cast<int>(remainder));
        return 0;
    }
    const size_t pps = bytes_be16(p, pps_at - 2);
    // The 8 stands for the two start codes; checked before the first byte is copied.
    if (sps + pps + 8 > MIRROR_PARAMETER_SETS_MAX) {
        airlog_write(log, AIRLOG_ERR, "Invalid SPS+PPS length %zu exceeds limit %zu, aborting", sps + pps + 8,
                     static_cast<size_t>(MIRROR_PARAMETER_SETS_MAX));
        return 0;
    }
    size_t at = 0;
    std::memcpy(out + at, kStartCode, 4);
    std::memcpy(out + at + 4, p + 8, sps);
    at += 4 + sps;
    std::memcpy(out + at, kStartCode, 4);
    std::memcpy(out + at + 4, p + pps_at, pps);
    return static_cast<int>(at + 4 + pps);
}

// Needs 8 bytes and "hvc1" at byte 4; everything else is treated as H.264 by codec_packet.
int mirror_is_h265_payload(const uint8_t *p, size_t n) {
    return p != nullptr && n >= 8 && std::memcmp(p + 4, "hvc1", 4) == 0 ? 1 : 0;
}

// Expects three records from byte 117 on, for VPS, SPS and PPS in that order, and returns the
// bytes written or -1. The minimum of 122 is 117 plus one 5-byte record head. On -1 `out` may be
// partly filled.
int mirror_h265_parameter_sets(const uint8_t *p, size_t n, uint8_t out[MIRROR_PARAMETER_SETS_MAX]) {
    if (p == nullptr || out == nullptr || n < 122) return -1;
    size_t at = 117, written = 0;
    for (int k = 0; k < 3; ++k) {
        // A record head is the type byte (0xA0, 0xA1, 0xA2), a count that must be 1, and a length
        // whose high byte must be 0, so a set has at most 255 bytes.
        if (at + 5 > n || p[at] != 0xA0 + k || p[at + 1] != 0 || p[at + 2] != 1 || p[at + 3] != 0) return -1;
        const size_t length = p[at + 4];
        if (length < 2 || at + 5 + length > n) return -1;
        const uint8_t *nal = p + at + 5;
        // Checks the two-byte H.265 NAL header: top bit clear, type 32, 33 or 34 to match the
        // record, and a temporal id field that is not 0. A first byte of 0x40 gives type 32.
        if ((nal[0] & 0x80) != 0 || (nal[0] >> 1) != 32 + k || (nal[1] & 0x07) == 0) return -1;
        if (written + 4 + length > MIRROR_PARAMETER_SETS_MAX) return -1;
        std::memcpy(out + written, kStartCode, 4);
        std::memcpy(out + written + 4, nal, length);
        written += 4 + length;
        // A set of 24 bytes in the first record moves the next head from 117 to 146.
        at += 5 + length;
    }
    return static_cast<int>(written);
}

// Replaces the 4-byte length before each NAL unit by a start code, in place, and returns 1 only if
// the units fill the payload exactly. Lengths 5 and 3 fit n = 16 and give two units. On failure
// the units already passed stay rewritten, and `count` tells how many start codes were set.
int mirror_nal_walk(airlog *log, uint8_t *payload, size_t n, int h265, int *count) {
    int units = 0;
    size_t at = 0;
    // An empty payload is valid and holds no units, even with a null pointer.
    bool valid = payload != nullptr || n == 0;
    while (valid && at < n) {
        // Also guarantees that n - at - 4 below cannot wrap around.
        if (at + 4 > n) {
            valid = false;
            break;
        }
        const uint32_t length = bytes_be32(payload, at);
        // The length must fit in what follows it and give a first byte.
        if (length > 0x7fffffffu || length == 0 || length > n - at - 4) {
            valid = false;
            break;
        }
        // Only after the length has been read, since this overwrites it.
        std::memcpy(payload + at, kStartCode, 4);
        ++units;
        const uint8_t first = payload[at + 4];
        // The top bit is the forbidden_zero_bit, which has to be 0 in H.264 and H.265 alike.
        if ((first & 0x80) != 0) {
            valid = false;
            break;
        }
        // Serves the log only; no unit type makes the payload invalid. H.265 is left out because
        // its type sits in other bits.
        if (!h265 && log != nullptr) {
            // For a first byte of 0x65 this gives type 5 and ref_idc 3.
            const int type = first & 0x1f;
            const int ref_idc = (first >> 5) & 0x3;
            if (type == 2 || type == 3 || type == 4) {
                airlog_write(log, AIRLOG_INFO,
                             "unexpected partitioned VCL NAL unit: nalu_type = %d, ref_idc = %d, nalu_size = %u,"
                             "processed bytes %zu, payloadsize = %zu nalus_count = %d",
                             type, ref_idc, length, at, n, units);
            } else if (type == 6 || type == 7 || type == 8) {
                dump(log, "raop_rtp_mirror parameter set or SEI NAL unit:", payload + at + 4,
                     length < 64 ? length : 64);
            } else if (type != 1 && type != 5 && type != 14) {
                airlog_write(log, AIRLOG_INFO,
                             "unexpected non-VCL NAL unit: nalu_type = %d, ref_idc = %d, nalu_size = %u,"
                             "processed bytes %zu, payloadsize = %zu nalus_count = %d",
                             type, ref_idc, length, at, n, units);
            }
        }
        at += 4 + length;
    }
    if (count != nullptr) *count = units;
    return valid && at == n ? 1 : 0;
}

mirror_stream *mirror_stream_new(raop_rtp_mirror_t *mirror, int performance_dump) {
    if (mirror == nullptr) return nullptr;
    auto *s = new (std::nothrow) mirror_stream_s;
    if (s == nullptr) return nullptr;
    s->mirror = mirror;
    s->performance_dump = performance_dump != 0;
    s->debug = airlog_level(mirror->log) >= AIRLOG_DEBUG;
    return s;
}

// First half of a packet: keeps the parsed header and the packet's time for mirror_stream_payload,
// and tells the caller how many bytes to read. A result of -1 ends the stream.
int mirror_stream_header(mirror_stream *s, const uint8_t header[MIRROR_HEADER_SIZE], size_t *payload_size) {
    if (s == nullptr || header == nullptr) return -1;
    mirror_header_parse(header, &s->header);
    const int32_t size = s->header.payload_size;
    if (size < 0 || size > MIRROR_PAYLOAD_MAX) {
        airlog_write(s->mirror->log, AIRLOG_ERR, "raop_rtp_mirror refused a payload size of %d (header %s)",
                     static_cast<int>(size), header_text(header).c_str());
        return -1;
    }
    raop_ntp_t *ntp = s->mirror->ntp;
    // Both forms are kept: `mapped` matches parameter sets to their video unit, `packet_time` is
    // the time handed to the program.
    s->mapped = raop_ntp_set_fixed_offset(ntp, s->header.timestamp, true);
    s->packet_time = raop_ntp_timestamp_to_nano(ntp, s->mapped);
    // Local time minus the packet's time: 12.0 s and 6.0 s give an offset of 6.0 s.
    if (s->first_packet) {
        raop_ntp_set_video_offset(ntp, static_cast<int64_t>(raop_ntp_now_ns()) - static_cast<int64_t>(s->packet_time));
    }
    if (payload_size != nullptr) *payload_size = static_cast<size_t>(size);
    return 0;
}

// Second half of a packet; type and times come from the header stored just before, so the two
// calls must alternate. A result of -1 makes the thread end the stream.
int mirror_stream_payload(mirror_stream *s, uint8_t *payload, size_t n) {
    if (s == nullptr || (payload == nullptr && n > 0)) return -1;
    airlog *log = s->mirror->log;
    const unsigned long long raw = static_cast<unsigned long long>(s->header.timestamp);
    int result = 0;
    try {
        switch (s->header.type) {
            case 0:
                video_packet(s, payload, n);
                break;
            case 1:
                codec_packet(s, payload, n);
                // A reset alone does not end the stream, only a teardown does.
                if (s->teardown) result = -1;
                break;
            case 2:
                if (s->debug) {
                    // Rebuilds the part of the header that header_text prints, bytes 4 to 7, from
                    // the parsed fields; bytes 5 and 7 show as 0.
                    uint8_t h[8] = {0, 0, 0, 0, s->header.type, 0, s->header.flags, 0};
                    airlog_write(log, AIRLOG_DEBUG,
                                 "Received old-protocol once-per-second packet from client: payload_size %zu header "
                                 "%s ts_raw = %llu",
                                 n, header_text(h).c_str(), raw);
                }
                break;
            case 5: {
                if (s->debug) {
                    uint8_t h[8] = {0, 0, 0, 0, s->header.type, 0, s->header.flags, 0};
                    airlog_write(log, AIRLOG_DEBUG,
                                 "Received video streaming performance info packet from client: payload_size %zu "
                                 "header %s ts_raw = %llu",
                                 n, header_text(h).c_str(), raw);
                }
                performance_info(s, payload, n);
                break;
            }
            default: {
                uint8_t h[8] = {0, 0, 0, 0, s->header.type, 0, s->header.flags, 0};
                // Unknown types are logged and skipped. The stream stays in step, because their
                // payload has been read in full.
                airlog_write(log, AIRLOG_WARNING,
                             "Received unexpected TCP packet from client, size %zu, %s ts_raw = %llu", n,
                             header_text(h).c_str(), raw);
                break;
            }
        }
    } catch (...) {
        // Reached when growing the output buffer throws; the exception must not cross the C
        // interface or leave the thread.
        airlog_write(log, AIRLOG_ERR, "raop_rtp_mirror could not allocate the output buffer");
        result = -1;
    }
    s->first_packet = false;
    return result;
}

int mirror_stream_reset_flag(const mirror_stream *s) { return s != nullptr && s->reset ? 1 : 0; }
int mirror_stream_teardown_flag(const mirror_stream *s) { return s != nullptr && s->teardown ? 1 : 0; }

// Reports what was noted during the stream, reset before teardown, and frees the stream; it must
// not be used afterwards.
void mirror_stream_finish(mirror_stream *s) {
    if (s == nullptr) return;
    const raop_callbacks &cb = s->mirror->callbacks;
    if (s->reset && cb.on_mirror_closed != nullptr) cb.on_mirror_closed(cb.context, 1);
    if (s->teardown && cb.on_stream_torn_down != nullptr) cb.on_stream_torn_down(cb.context, 1);
    delete s;
}

raop_rtp_mirror_t *raop_rtp_mirror_init(airlog *log, const raop_callbacks *callbacks, raop_ntp_t *ntp,
                                        const char *remote, int remote_length, const unsigned char *session_key) {
    // Keeps exceptions from crossing the C interface.
    try {
        if (remote == nullptr || (remote_length != 4 && remote_length != 16) || session_key == nullptr) {
            return nullptr;
        }
        auto *m = new (std::nothrow) raop_rtp_mirror_s;
        if (m == nullptr) return nullptr;
        m->log = log;
        m->ntp = ntp;
        if (callbacks != nullptr) m->callbacks = *callbacks;
        m->cipher = mirror_cipher_new(log, session_key);
        airlog_write(log, AIRLOG_DEBUG, "raop_rtp_mirror parse remote ip = %s", remote);
        // Shared exit for both failures, so a cipher that was made is released together with the
        // receiver.
        if (m->cipher == nullptr ||
            sock_parse_address(remote_length == 4 ? AF_INET : AF_INET6, remote, &m->remote) < 0) {
            mirror_cipher_free(m->cipher);
            delete m;
            return nullptr;
        }
        m->remote_ip_length =
            sock_address_bytes(reinterpret_cast<const sockaddr *>(&m->remote), m->remote_ip, nullptr, nullptr);
        return m;
    } catch (...) {
        return nullptr;
    }
}

// May run while the thread decrypts, which is what the lock is for. The new context starts its
// keystream from the beginning; if no keys can be derived, the former ones stay in use.
void raop_rtp_mirror_set_key(raop_rtp_mirror_t *mirror, uint64_t stream_connection_id) {
    if (mirror == nullptr) return;
    std::lock_guard guard(mirror->cipher_lock);
    mirror_cipher_keys(mirror->cipher, stream_connection_id);
}

// Returns no result: if the socket cannot be opened, *data_port keeps the caller's value and the
// receiver stays stopped.
void raop_rtp_mirror_start(raop_rtp_mirror_t *mirror, unsigned short *data_port, uint8_t performance_dump) {
    if (mirror == nullptr || data_port == nullptr) return;
    airlog_write(mirror->log, AIRLOG_INFO, "raop_rtp_mirror starting mirroring");
    {
        std::lock_guard guard(mirror->lock);
        if (mirror->running) {
            *data_port = mirror->port;
            return;
        }
        // The last thread ended but was not joined; assigning over a joinable std::thread would
        // terminate the program.
        if (!mirror->joined) return;
        // A copy, so the caller's value changes only once the socket is listening.
        uint16_t port = *data_port;
        const int fd = sock_open_bound(&port, mirror->remote.ss_family == AF_INET6 ? 1 : 0, 0);
        if (fd < 0 || ::listen(fd, 1) != 0) {
            if (fd >= 0) ::close(fd);
            airlog_write(mirror->log, AIRLOG_ERR, "raop_rtp_mirror initializing socket failed");
            return;
        }
        mirror->listen_fd = fd;
        mirror->port = port;
        airlog_write(mirror->log, AIRLOG_DEBUG, "raop_rtp_mirror local data port socket %d port TCP %d", fd, port);
        *data_port = port;
        mirror->running = true;
        mirror->joined = false;
    }
    // Called without the lock and before the thread exists, so the "on" report always comes ahead
    // of the "off" report the thread makes at its end.
    const raop_callbacks &cb = mirror->callbacks;
    if (cb.on_mirror_state != nullptr) cb.on_mirror_state(cb.context, true);
    try {
        mirror->thread = std::thread(thread_main, mirror, performance_dump != 0);
    } catch (...) {
        std::lock_guard guard(mirror->lock);
        // No thread could be made: the flags go back to stopped and the port is closed, so another
        // start may be tried.
        mirror->running = false;
        mirror->joined = true;
        ::close(mirror->listen_fd);
        mirror->listen_fd = -1;
        airlog_write(mirror->log, AIRLOG_ERR, "raop_rtp_mirror initializing socket failed");
    }
}

void raop_rtp_mirror_stop(raop_rtp_mirror_t *mirror) {
    if (mirror == nullptr) return;
    {
        std::lock_guard guard(mirror->lock);
        // Never started or already stopped, so nothing is left to clean up.
        if (mirror->joined) return;
        mirror->running = false;
        // Wakes a read that waits on a stalled sender; the thread closes it.
        if (mirror->connection_fd >= 0) ::shutdown(mirror->connection_fd, SHUT_RDWR);
    }
    // Joined without the lock, because the thread needs it to check the flag and to close its
    // connection.
    if (mirror->thread.joinable()) mirror->thread.join();
    std::lock_guard guard(mirror->lock);
    // Already -1 if the thread closed the port for a teardown.
    if (mirror->listen_fd >= 0) ::close(mirror->listen_fd);
    mirror->listen_fd = -1;
    mirror->joined = true;
}

void raop_rtp_mirror_destroy(raop_rtp_mirror_t *mirror) {
    if (mirror == nullptr) return;
    raop_rtp_mirror_stop(mirror);
    // Only after stop, since the thread decrypts with this cipher until it is joined.
    mirror_cipher_free(mirror->cipher);
    delete mirror;
}

}  // extern "C"
