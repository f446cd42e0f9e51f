/*
 * Receives one session's audio on two UDP sockets and hands it to the program in sequence order
 * with a presentation time. Start opens the sockets and launches one thread; each pass of it hands
 * over queued requests, polls both sockets, feeds their datagrams through the control and data
 * steps into the packet ring, and then drains the ring. A sync packet sets a pair of RTP time and
 * nanoseconds from which payload times are extrapolated, so nothing leaves the ring before a first
 * pair exists. Other threads reach the audio thread only through the fields guarded by `lock`.
 * Stop has to join the thread before it closes the sockets and clears the ring.
 */
#include "airplay/streams/raop_rtp.h"
#include "airplay/streams/raop_rtp_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "airplay/base/utils.h"
#include "airplay/net/sockets.h"
#include "airplay/streams/hp_session.h"
#include "airplay/streams/raop_ntp.h"

// One lock: `lock` guards the queued requests and the running/joined flags;
// it is never held while a slot runs.
namespace {

// Size of the one receive buffer that both sockets share; recvfrom cuts off whatever part of a
// control datagram does not fit.
constexpr int kPacketSize = 32768;
// Marks "no flush queued" in the `flush` field. A request that happens to carry this number is
// stored as 0, so it still counts as a request.
constexpr int kNoFlush = -42;
constexpr int kBurst = 32;  // datagrams read per socket and pass at most
// 200 ms in nanoseconds, added to the estimated time of the first packet when audio arrives ahead
// of its sync.
constexpr uint64_t kEarlyAudioLead = 200'000'000;  // AAC-ELD before any sync

}  // namespace

// The groups change hands through start and stop: start writes its fields before the thread
// exists, and stop touches them again only after the join, which is why they need no lock.
struct raop_rtp_s {
    // Immutable after init.
    airlog *log = nullptr;
    // Borrowed, as is the logger; destroy releases neither of them.
    raop_ntp_t *ntp = nullptr;
    raop_callbacks callbacks{};
    raop_buffer_t *buffer = nullptr;
    sockaddr_storage remote{};
    // Address bytes without the port. from_peer converts a datagram's source with the same
    // function, so the two can be compared byte for byte.
    uint8_t remote_ip[16] = {};
    int remote_ip_length = 0;

    // Set by start before the thread runs, then read by it.
    uint8_t ct = 0;
    // Length of one RTP tick; 0 when the sample rate was not positive, which gives every packet
    // the time of the last sync.
    double ns_per_sample = 0;
    // Only tested for zero. Resend requests go to `control_address`, not to this port.
    uint16_t control_rport = 0;
    uint16_t control_lport = 0, data_lport = 0;
    int control_socket = -1;
    // Carries the data socket after start. Stop destroys the session and closes no data descriptor
    // of its own.
    hp_session *data_session = nullptr;
    std::thread thread;

    // Audio thread only.
    sockaddr_storage control_address{};
    // 0 until a control packet from the peer has been accepted; no resend request can be sent
    // before that.
    socklen_t control_address_length = 0;
    // True once `sync_rtp` and `sync_time` form a pair, either from a sync packet or from the
    // early AAC-ELD estimate. raop_rtp_deliver does nothing until then.
    bool synced = false;
    uint32_t sync_rtp = 0;
    uint64_t sync_time = 0;
    // Fetched from the timing client while there is no sync; 0 counts as unknown, so the next data
    // packet asks again.
    int64_t video_offset = 0;
    // Raised before use, so the first request carries 1; it wraps to 0 after 65535.
    uint16_t resend_counter = 0;

    // Guarded by lock.
    std::mutex lock;
    // `running` goes false when stop asks for the end or the thread ends by itself; `joined` goes
    // true only when stop has cleaned up. Both false means an ended thread that still has to be
    // joined, and start refuses in that state.
    bool running = false;
    bool joined = true;
    // Keeps its value after delivery; only `volume_changed` is cleared, so the level can still be
    // read back.
    float volume = 0;
    bool volume_changed = false;
    // Holds one request. deliver_queued looks only at whether it differs from kNoFlush and passes
    // no number to the slot.
    int flush = kNoFlush;
    // One place each, not a list: a newer request replaces one that was not delivered yet.
    std::vector<uint8_t> metadata, cover_art;
    bool has_metadata = false, has_cover_art = false;
    std::string dacp_id, active_remote;
    bool has_remote_ids = false;
    uint32_t progress[3] = {};
    bool progress_changed = false;
};

namespace {

// The level-7 dump of a packet the receiver does not use.
void dump(const raop_rtp_s *rtp, const uint8_t *bytes, int length) {
    // The level is tested first so that the hex text is not built for every odd packet when nobody
    // would see it.
    if (airlog_level(rtp->log) < AIRLOG_DEBUG || length <= 0) {
        return;
    }
    char *text = hex_dump(bytes, static_cast<size_t>(length), 16);
    if (text != nullptr) {
        airlog_write(rtp->log, AIRLOG_DEBUG, "%s", text);
        std::free(text);
    }
}

// Compares the address only, so a sender may use any source port. The lengths are compared before
// the bytes, which keeps an address of another length away from memcmp. A null source counts as
// foreign.
bool from_peer(const raop_rtp_s *rtp, const sockaddr_storage *from) {
    if (from == nullptr) {
        return false;
    }
    uint8_t bytes[16];
    const int n = sock_address_bytes(reinterpret_cast<const sockaddr *>(from), bytes, nullptr, nullptr);
    return n == rtp->remote_ip_length && std::memcmp(bytes, rtp->remote_ip, static_cast<size_t>(n)) == 0;
}

// Takes all queued requests in one locked step and calls the slots afterwards without the lock. A
// slot may therefore queue something new, which would otherwise deadlock on the non-recursive
// mutex; it is delivered on the next pass. The slots run in a fixed order, volume first and
// progress last, whatever the order of queuing.
void deliver_queued(raop_rtp_s *rtp) {
    bool volume_changed, flushed, metadata, cover_art, remote_ids, progress_changed;
    float volume;
    std::vector<uint8_t> metadata_bytes, cover_bytes;
    std::string dacp_id, active_remote;
    uint32_t progress[3];
    {
        std::lock_guard guard(rtp->lock);
        volume_changed = rtp->volume_changed;
        volume = rtp->volume;
        rtp->volume_changed = false;
        flushed = rtp->flush != kNoFlush;
        rtp->flush = kNoFlush;
        metadata = rtp->has_metadata;
        // The swap moves the bytes out without copying under the lock and leaves the member empty
        // for the next request.
        metadata_bytes.swap(rtp->metadata);
        rtp->has_metadata = false;
        cover_art = rtp->has_cover_art;
        cover_bytes.swap(rtp->cover_art);
        rtp->has_cover_art = false;
        remote_ids = rtp->has_remote_ids;
        dacp_id.swap(rtp->dacp_id);
        active_remote.swap(rtp->active_remote);
        rtp->has_remote_ids = false;
        progress_changed = rtp->progress_changed;
        std::memcpy(progress, rtp->progress, sizeof progress);
        rtp->progress_changed = false;
    }
    const raop_callbacks &cb = rtp->callbacks;
    if (volume_changed && cb.on_volume != nullptr) cb.on_volume(cb.context, volume);
    if (flushed && cb.on_audio_flushed != nullptr) cb.on_audio_flushed(cb.context);
    // The pointer refers to a local vector, so the slot must copy whatever it wants to keep. The
    // same holds for the cover art and the id strings.
    if (metadata && cb.on_metadata != nullptr)
        cb.on_metadata(cb.context, metadata_bytes.data(), static_cast<int>(metadata_bytes.size()));
    if (cover_art && cb.on_cover_art != nullptr)
        cb.on_cover_art(cb.context, cover_bytes.data(), static_cast<int>(cover_bytes.size()));
    if (remote_ids && cb.on_remote_ids != nullptr)
        cb.on_remote_ids(cb.context, dacp_id.c_str(), active_remote.c_str());
    // Points into the local copy, so a progress request queued meanwhile cannot change the three
    // numbers during the call.
    if (progress_changed && cb.on_progress != nullptr)
        cb.on_progress(cb.context, &progress[0], &progress[1], &progress[2]);
}

// Body of the audio thread. It leaves the loop when stop clears `running` or when poll fails, and
// both ways run the same closing steps.
void thread_main(raop_rtp_s *rtp) {
    const uint64_t start = raop_ntp_now_ns();
    airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp start_time = %8.6f (raop_rtp audio)",
                 static_cast<double>(start) / 1e9);
    const char *type = rtp->ct == 2 ? "ALAC" : rtp->ct == 8 ? "AAC_ELD" : "TYPE=?";
    airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp receiving %s audio", type);
    std::vector<uint8_t> packet(kPacketSize);
    // Fetched once: the session outlives the loop, because stop destroys it only after the join.
    const int data_socket = hp_session_socket(rtp->data_session);
    for (;;) {
        {
            std::lock_guard guard(rtp->lock);
            if (!rtp->running) break;
        }
        // Placed before the poll, so a request waits for about one pass even when no audio
        // arrives.
        deliver_queued(rtp);
        pollfd fds[2] = {{rtp->control_socket, POLLIN, 0}, {data_socket, POLLIN, 0}};
        // The 5 ms limit also bounds how late a stop, a queued request or an expired gap is
        // noticed on silent sockets.
        const int ready = ::poll(fds, 2, 5);
        // After EINTR the pass goes on with `ready` at -1: both read loops are skipped, and the
        // ring is still drained.
        if (ready < 0 && errno != EINTR) {
            // Saved before the logger runs, since other calls may overwrite errno.
            const int error = errno;
            airlog_write(rtp->log, AIRLOG_ERR, "raop_rtp error in select %d %s", error, system_error_text(error));
            break;
        }
        // A few datagrams per socket and pass, so a busy socket is emptied
        // without starving the other one.
        for (int burst = 0; ready > 0 && (fds[0].revents & POLLIN) != 0 && burst < kBurst; ++burst) {
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            // Poll promises only one datagram. Without MSG_DONTWAIT the next read of the burst
            // would block the thread on an emptied socket.
            const ssize_t n = ::recvfrom(rtp->control_socket, packet.data(), packet.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &from_length);
            if (n < 0) {
                const int error = errno;
                if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
                    airlog_write(rtp->log, AIRLOG_ERR, "raop_rtp error in recvfrom  %d %s", error,
                                 system_error_text(error));
                }
                break;
            } else {
                // A result of 0 is an empty datagram, not an end of stream;
                // raop_rtp_process_control drops it.
                raop_rtp_process_control(rtp, packet.data(), static_cast<int>(n), &from, from_length);
            }
        }
        for (int burst = 0; ready > 0 && (fds[1].revents & POLLIN) != 0 && burst < kBurst; ++burst) {
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            const ssize_t n =
                hp_session_recvfrom(rtp->data_session, packet.data(), packet.size(), &from, &from_length, nullptr);
            if (n < 0) {
                // Any negative result, an empty socket included, just ends the burst; the next
                // poll decides when to read again.
                break;
            }
            raop_rtp_process_data(rtp, packet.data(), static_cast<int>(n), &from);
        }
        // Every pass, not only after a data packet: a gap's wait ends on time
        // even when the sender pauses.
        raop_rtp_deliver(rtp);
    }
    // A sender's FLUSH or volume was answered already; when its TEARDOWN
    // follows within one pass, the program must still hear of it.
    deliver_queued(rtp);
    {
        std::lock_guard guard(rtp->lock);
        // Matters after a poll error: raop_rtp_running then reports 0 although nobody called stop.
        // `joined` is left alone, since the thread cannot join itself.
        rtp->running = false;
    }
    airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp exiting thread");
}

}  // namespace

extern "C" {

// Builds a stopped receiver. Exceptions are caught here because the callers use a C interface.
raop_rtp_t *raop_rtp_init(airlog *log, const raop_callbacks *callbacks, raop_ntp_t *ntp,
                          const char *remote, int remote_addr_len, const uint8_t *key,
                          const uint8_t *iv) {
    try {
        if (remote == nullptr || (remote_addr_len != 4 && remote_addr_len != 16) || key == nullptr ||
            iv == nullptr) {
            return nullptr;
        }
        auto *rtp = new (std::nothrow) raop_rtp_s;
        if (rtp == nullptr) {
            return nullptr;
        }
        rtp->log = log;
        rtp->ntp = ntp;
        // With a null table all slots stay null, and every place that calls a slot tests it first.
        if (callbacks != nullptr) {
            rtp->callbacks = *callbacks;
        }
        rtp->buffer = raop_buffer_create(log, key, iv);
        airlog_write(log, AIRLOG_DEBUG, "raop_rtp parse remote ip = %s", remote);
        // Both failures share this exit, so a ring that was made is released when the address text
        // is refused.
        if (rtp->buffer == nullptr ||
            sock_parse_address(remote_addr_len == 4 ? AF_INET : AF_INET6, remote, &rtp->remote) < 0) {
            raop_buffer_free(rtp->buffer);
            delete rtp;
            return nullptr;
        }
        rtp->remote_ip_length =
            sock_address_bytes(reinterpret_cast<sockaddr *>(&rtp->remote), rtp->remote_ip, nullptr, nullptr);
        return rtp;
    } catch (...) {
        return nullptr;
    }
}

// Does not take the lock itself: start calls it with the lock held, and locking again would
// deadlock. It must not run beside the audio thread, which reads these fields unlocked.
void raop_rtp_prepare(raop_rtp_t *rtp, uint16_t control_rport, uint8_t ct, int sample_rate) {
    if (rtp == nullptr) return;
    rtp->ct = ct;
    // Integer division gives whole nanoseconds: 48000 Hz yields 20833 and 44100 Hz yields 22675.
    // The dropped fraction does not pile up across syncs, because times are counted from the
    // latest pair.
    rtp->ns_per_sample = sample_rate > 0 ? static_cast<double>(1000000000 / sample_rate) : 0.0;
    rtp->control_rport = control_rport;
}

// Reports no result. If the sockets cannot be opened, both port arguments keep the caller's values
// and raop_rtp_running stays 0.
void raop_rtp_start(raop_rtp_t *rtp, uint16_t control_rport, uint16_t *control_lport,
                    uint16_t *data_lport, uint8_t ct, int sample_rate) {
    if (rtp == nullptr || control_lport == nullptr || data_lport == nullptr) {
        return;
    }
    airlog_write(rtp->log, AIRLOG_INFO, "raop_rtp starting audio");
    std::lock_guard guard(rtp->lock);
    // For a running receiver the new type, rate and sender port are ignored.
    if (rtp->running) {
        *control_lport = rtp->control_lport;
        *data_lport = rtp->data_lport;
        return;
    }
    // The thread has ended but was not joined. Assigning a new std::thread over a joinable one
    // would terminate the program, so stop has to come first.
    if (!rtp->joined) {
        return;
    }
    raop_rtp_prepare(rtp, control_rport, ct, sample_rate);
    const int ipv6 = rtp->remote.ss_family == AF_INET6;
    // Worked on as copies, so that a failed start leaves the caller's ports untouched.
    uint16_t cport = *control_lport, dport = *data_lport;
    // Each step is tried only if the one before it worked; a non-null session therefore proves
    // that both sockets are open.
    const int csock = sock_open_bound(&cport, ipv6, 1);
    const int dsock = csock >= 0 ? sock_open_bound(&dport, ipv6, 1) : -1;
    hp_session *session = dsock >= 0 ? hp_session_init(rtp->ntp, dsock) : nullptr;
    if (session == nullptr) {
        if (dsock >= 0) {
            airlog_write(rtp->log, AIRLOG_ERR, "raop_rtp: Failed to allocate high-precision session context (dsock)");
            ::close(dsock);
        }
        if (csock >= 0) ::close(csock);
        airlog_write(rtp->log, AIRLOG_ERR, "raop_rtp initializing sockets failed");
        return;
    }
    rtp->control_socket = csock;
    rtp->data_session = session;
    rtp->control_lport = cport;
    rtp->data_lport = dport;
    airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp local control port socket %d port UDP %d", csock, cport);
    airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp local data port    socket %d port UDP %d", dsock, dport);
    *control_lport = cport;
    *data_lport = dport;
    // Start holds the lock until it returns, so the new thread's first check of `running` waits
    // until the setup is complete.
    rtp->running = true;
    rtp->joined = false;
    try {
        rtp->thread = std::thread(thread_main, rtp);
    } catch (...) {
        // std::thread throws when the system gives no thread. Everything opened above is undone
        // and `joined` is set again, so a later start can try once more.
        rtp->running = false;
        rtp->joined = true;
        ::close(rtp->control_socket);
        rtp->control_socket = -1;
        hp_session_destroy(rtp->data_session);
        rtp->data_session = nullptr;
        airlog_write(rtp->log, AIRLOG_ERR, "raop_rtp initializing sockets failed");
    }
}

void raop_rtp_stop(raop_rtp_t *rtp) {
    if (rtp == nullptr) return;
    {
        std::lock_guard guard(rtp->lock);
        // True for a receiver that was never started or is already stopped, which makes repeated
        // stops harmless.
        if (rtp->joined) return;
        rtp->running = false;
    }
    // Joined without the lock, because the thread takes it on every pass and once more on its way
    // out; holding it here would deadlock.
    if (rtp->thread.joinable()) rtp->thread.join();
    if (rtp->control_socket >= 0) ::close(rtp->control_socket);
    rtp->control_socket = -1;
    hp_session_destroy(rtp->data_session);
    rtp->data_session = nullptr;
    // The thread uses the ring without a lock, so it may be cleared only after the join.
    raop_buffer_clear(rtp->buffer, 65536);
    std::lock_guard guard(rtp->lock);
    // Set last, since a start is accepted only once the old sockets are gone.
    rtp->joined = true;
}

// Stop comes first because the thread uses the ring and the receiver itself until it is joined.
void raop_rtp_destroy(raop_rtp_t *rtp) {
    if (rtp == nullptr) return;
    raop_rtp_stop(rtp);
    raop_buffer_free(rtp->buffer);
    delete rtp;
}

int raop_rtp_running(raop_rtp_t *rtp) {
    if (rtp == nullptr) return 0;
    std::lock_guard guard(rtp->lock);
    return rtp->running ? 1 : 0;
}

void raop_rtp_queue_volume(raop_rtp_t *rtp, float volume_db) {
    // NaN has to be refused before the limits below: it fails both comparisons and would be stored
    // as it is.
    if (rtp == nullptr || !std::isfinite(volume_db)) return;
    std::lock_guard guard(rtp->lock);
    rtp->volume = volume_db > 0.0f ? 0.0f : volume_db < -144.0f ? -144.0f : volume_db;
    rtp->volume_changed = true;
}

// Only looks: the queued change stays queued and is still delivered.
float raop_rtp_queued_volume(raop_rtp_t *rtp, int *changed) {
    if (rtp == nullptr) return 0;
    std::lock_guard guard(rtp->lock);
    if (changed != nullptr) *changed = rtp->volume_changed ? 1 : 0;
    return rtp->volume;
}

void raop_rtp_queue_metadata(raop_rtp_t *rtp, const void *data, int length) {
    if (rtp == nullptr || data == nullptr || length <= 0) return;
    try {
        const auto *bytes = static_cast<const uint8_t *>(data);
        // Copied before the lock is taken, so the allocation never holds up the audio thread.
        // `copy` outlives `guard`, so the replaced bytes are freed after unlocking too. If memory
        // runs out, the request is dropped and an earlier queued one remains.
        std::vector<uint8_t> copy(bytes, bytes + length);
        std::lock_guard guard(rtp->lock);
        rtp->metadata.swap(copy);
        rtp->has_metadata = true;
    } catch (...) {
    }
}

void raop_rtp_queue_cover_art(raop_rtp_t *rtp, const void *data, int length) {
    if (rtp == nullptr || data == nullptr || length <= 0) return;
    try {
        const auto *bytes = static_cast<const uint8_t *>(data);
        std::vector<uint8_t> copy(bytes, bytes + length);
        std::lock_guard guard(rtp->lock);
        rtp->cover_art.swap(copy);
        rtp->has_cover_art = true;
    } catch (...) {
    }
}

void raop_rtp_queue_remote_ids(raop_rtp_t *rtp, const char *dacp_id, const char *active_remote) {
    if (rtp == nullptr || dacp_id == nullptr || active_remote == nullptr) return;
    try {
        // Both copies exist before either member changes, and both are swapped under one lock, so
        // the slot never gets one id of an old request with one of a new.
        std::string d(dacp_id), a(active_remote);
        std::lock_guard guard(rtp->lock);
        rtp->dacp_id.swap(d);
        rtp->active_remote.swap(a);
        rtp->has_remote_ids = true;
    } catch (...) {
    }
}

void raop_rtp_queue_progress(raop_rtp_t *rtp, uint32_t start, uint32_t current, uint32_t end) {
    if (rtp == nullptr) return;
    std::lock_guard guard(rtp->lock);
    // Stored as one group under the lock, so the slot sees three numbers of the same request.
    rtp->progress[0] = start;
    rtp->progress[1] = current;
    rtp->progress[2] = end;
    rtp->progress_changed = true;
}

void raop_rtp_request_flush(raop_rtp_t *rtp, int next_seq) {
    if (rtp == nullptr) return;
    std::lock_guard guard(rtp->lock);
    // A request for -42 becomes 0, because -42 itself would read as "nothing queued".
    rtp->flush = next_seq == kNoFlush ? 0 : next_seq;
}

raop_buffer_t *raop_rtp_buffer(raop_rtp_t *rtp) { return rtp != nullptr ? rtp->buffer : nullptr; }

// Called back by raop_buffer_handle_resends on the audio thread, with the receiver as `opaque`.
void raop_rtp_resend_request(void *opaque, uint16_t seqnum, uint16_t count) {
    auto *rtp = static_cast<raop_rtp_s *>(opaque);
    if (rtp == nullptr) return;
    airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp got resend request %d %d", seqnum, count);
    uint8_t request[8] = {0x80, 0xD5};
    rtp->resend_counter = static_cast<uint16_t>(rtp->resend_counter + 1);
    const uint16_t fields[3] = {rtp->resend_counter, seqnum, count};
    // Writes the fields big-endian behind the two fixed bytes. The first request, for 3 packets
    // from 258, is 80 D5 00 01 01 02 00 03.
    for (int k = 0; k < 3; ++k) {
        request[2 + 2 * k] = static_cast<uint8_t>(fields[k] >> 8);
        request[3 + 2 * k] = static_cast<uint8_t>(fields[k]);
    }
    ssize_t sent = -1;
    // Logged when no send is tried because the peer's control address is still unknown.
    int error = EDESTADDRREQ;
    if (rtp->control_address_length > 0 && rtp->control_socket >= 0) {
        // Does not wait: a full send queue costs this request and a warning, not a stalled audio
        // thread.
        sent = ::sendto(rtp->control_socket, request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr *>(&rtp->control_address), rtp->control_address_length);
        error = errno;
    }
    if (sent < 0) {
        airlog_write(rtp->log, AIRLOG_WARNING, "raop_rtp resend failed: %d", error);
    }
}

void raop_rtp_process_control(raop_rtp_t *rtp, const uint8_t *packet, int length,
                              const struct sockaddr_storage *from, socklen_t from_length) {
    if (rtp == nullptr || packet == nullptr || length <= 0) return;
    if (!from_peer(rtp, from)) {
        airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp ignored a control packet from another host");
        return;
    }
    // The first accepted control packet fixes the address; later ones do not move it. The length
    // is checked so that the copy fits the storage.
    if (rtp->control_address_length == 0 && from_length > 0 &&
        from_length <= static_cast<socklen_t>(sizeof rtp->control_address)) {
        std::memcpy(&rtp->control_address, from, from_length);
        rtp->control_address_length = from_length;
    }
    // Drops the top bit, the RTP marker, so 0xD6 and 0x56 are both type 0x56.
    const int type = length > 1 ? (packet[1] & 0x7f) : 0;
    airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp type_c 0x%02x, packetlen = %d", type, length);
    // The original packet starts at byte 4 with its own RTP header, which puts its sequence number
    // at bytes 6 and 7; hence more than 7 bytes are needed.
    if (type == 0x56 && length > 7) {
        const uint16_t seqnum = bytes_be16(packet, 6);
        // 16 bytes less the 4 in front leave 12, a full RTP header. Anything shorter is only
        // logged.
        if (length > 15) {
            airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp resent audio packet: seqnum=%u", seqnum);
            raop_buffer_put(rtp->buffer, packet + 4, length - 4, 1);
        } else {
            airlog_write(rtp->log, AIRLOG_DEBUG, "Received empty resent audio packet length %d, seqnum=%u:",
                         length, seqnum);
            dump(rtp, packet, length);
        }
    } else if (type == 0x54 && length >= 20) {
        if (!rtp->synced) {
            airlog_write(rtp->log, AIRLOG_DEBUG, "first audio rtp sync");
        }
        const uint64_t previous = rtp->sync_time;
        const uint32_t previous_rtp = rtp->sync_rtp;
        // Bytes 4 to 7 hold the RTP time and bytes 8 to 15 the 64-bit timestamp that belongs to
        // it; the 20-byte minimum covers both reads.
        rtp->sync_rtp = bytes_be32(packet, 4);
        const uint64_t mapped = raop_ntp_set_fixed_offset(rtp->ntp, bytes_be64(packet, 8), false);
        rtp->sync_time = raop_ntp_timestamp_to_nano(rtp->ntp, mapped);
        if (rtp->synced) {
            // Only for the log: where the old pair would have placed the new RTP time. Taking the
            // difference as signed 32 bits keeps it right when the RTP clock wraps.
            const double expected = static_cast<double>(previous) +
                                    static_cast<double>(static_cast<int32_t>(rtp->sync_rtp - previous_rtp)) *
                                        rtp->ns_per_sample;
            airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp sync moved the implied offset by %.0f ns",
                         static_cast<double>(rtp->sync_time) - expected);
        }
        rtp->synced = true;
    } else {
        airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp unknown udp control packet");
        dump(rtp, packet, length);
    }
}

void raop_rtp_process_data(raop_rtp_t *rtp, const uint8_t *packet, int length,
                           const struct sockaddr_storage *from) {
    if (rtp == nullptr || packet == nullptr || length < 0) return;
    if (!from_peer(rtp, from)) {
        airlog_write(rtp->log, AIRLOG_DEBUG, "raop_rtp ignored a data packet from another host");
        return;
    }
    if (!rtp->synced && rtp->video_offset == 0) {
        rtp->video_offset = raop_ntp_video_offset(rtp->ntp);
    }
    if (length < 12) {
        airlog_write(rtp->log, AIRLOG_DEBUG, "Received short type_d = 0x%2x  packet with length %d:",
                     length > 1 ? packet[1] & 0x7f : 0, length);
        dump(rtp, packet, length);
        return;
    }
    // Without a sync the first packet is taken to be due 200 ms after the sender's estimated
    // present. With a local clock of 12.0 s and an offset of 6.0 s it gets 6.2 s. The next sync
    // packet replaces the estimate. With no offset known the receiver stays unsynced, and packets
    // wait in the ring.
    if (!rtp->synced && rtp->ct == 8 && rtp->video_offset != 0) {
        rtp->sync_time = static_cast<uint64_t>(static_cast<int64_t>(raop_ntp_now_ns()) - rtp->video_offset) +
                         kEarlyAudioLead;
        rtp->sync_rtp = bytes_be32(packet, 4);
        rtp->synced = true;
    }
    // A packet with only a header still uses up a sequence number. It enters the ring with a
    // 4-byte marker as payload, so that no gap appears there, and raop_rtp_deliver discards the
    // marker.
    if (length == 12) {
        uint8_t padded[16];
        std::memcpy(padded, packet, 12);
        std::memcpy(padded + 12, RAOP_EMPTY_PACKET_MARKER, 4);
        raop_buffer_put(rtp->buffer, padded, 16, 1);
        return;
    }
    if (rtp->ct == 2 && length == 44) {
        return;
    }
    raop_buffer_put(rtp->buffer, packet, length, 1);
}

// Hands out payloads until the ring has none ready. Without a sync they stay in the ring, as no
// time could be given to them.
void raop_rtp_deliver(raop_rtp_t *rtp) {
    if (rtp == nullptr || !rtp->synced) return;
    const int no_wait = rtp->control_rport == 0;
    // Bounds one call, so the thread gets back to its sockets, its queued requests and the running
    // flag.
    for (int step = 0; step < 1024; ++step) {
        int length = 0;
        uint32_t rtp_timestamp = 0;
        uint16_t seqnum = 0;
        const uint16_t next = raop_buffer_next_seqnum(rtp->buffer);
        // The payload is ours from here on, and each path below frees it.
        uint8_t *payload = raop_buffer_take(rtp->buffer, &length, &rtp_timestamp, &seqnum, no_wait);
        if (payload == nullptr) {
            // A skipped gap entry also gives null: go on while the ring moves.
            if (raop_buffer_next_seqnum(rtp->buffer) != next) continue;
            break;
        }
        if (length == 4 && std::memcmp(payload, RAOP_EMPTY_PACKET_MARKER, 4) == 0) {
            std::free(payload);
            continue;
        }
        // The signed difference lets a packet lie before the sync and survives a wrap of the RTP
        // clock. With a sync of 1000 at 5,000,000,000 ns and a 48 kHz stream, RTP time 1480 gives
        // 480 * 20833 more, that is 5,009,999,840 ns.
        const double time = static_cast<double>(rtp->sync_time) +
                            static_cast<double>(static_cast<int32_t>(rtp_timestamp - rtp->sync_rtp)) *
                                rtp->ns_per_sample;
        raop_audio_packet record{};
        record.data = payload;
        record.ct = rtp->ct;
        record.data_len = static_cast<uint32_t>(length);
        record.ntp_time_local = raop_ntp_remote_to_local(rtp->ntp, 0);
        // Converting a negative double to an unsigned type is undefined, so times before zero
        // become 0.
        record.ntp_time_remote = time > 0 ? static_cast<uint64_t>(time) : 0;
        record.rtp_time = rtp_timestamp;
        record.seqnum = seqnum;
        if (rtp->callbacks.on_audio_packet != nullptr) {
            // The record and its payload are valid only during the call; the payload is freed
            // right after it.
            rtp->callbacks.on_audio_packet(rtp->callbacks.context, rtp->ntp, &record);
        }
        std::free(payload);
    }
    // Done after the drain, so packets that arrived in this pass have had their chance to close a
    // gap before anything is requested.
    if (rtp->control_rport != 0) {
        raop_buffer_handle_resends(rtp->buffer, raop_rtp_resend_request, rtp);
    }
}

}  // extern "C"
