/*
 * Puts encrypted RTP audio packets back in order and decrypts them, using a ring of 256 slots
 * indexed by sequence number modulo 256. Storing a packet decrypts it into its slot, and taking
 * delivers from the first wanted number onwards, waiting a bounded time at a hole. The resend step
 * reports the hole at the head to a callback while delivery waits. All of them share the window
 * from first to last and the gap state without a lock, so calls on one buffer must not overlap.
 */
#include "airplay/streams/raop_buffer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "airplay/base/utils.h"
#include "airplay/crypto/crypto.h"

namespace {

constexpr int kEntries = 256;
constexpr uint64_t kDefaultGapBound = 200'000'000;   // 200 ms
constexpr uint64_t kResendInterval = 20'000'000;     // 20 ms

// The payload is malloc'd and belongs to the ring until it is taken. The stored number tells
// whether a filled slot holds the packet wanted.
struct Entry {
    bool filled = false;
    uint16_t seqnum = 0;
    uint32_t rtp_timestamp = 0;
    int length = 0;
    uint8_t *payload = nullptr;
};

uint64_t steady_ns(void *) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Signed distance from b to a across the 16-bit wrap: a = 2 and b = 65534 give 4, the reverse
// gives -4. It orders two numbers correctly while they are less than 32768 apart.
int16_t seq_diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace

extern "C" const uint8_t RAOP_EMPTY_PACKET_MARKER[4] = {0x00, 0x68, 0x34, 0x00};

struct raop_buffer_s {
    airlog *log = nullptr;
    aes_ctx *cbc = nullptr;
    bool empty = true;
    uint16_t first = 0;  // the next sequence number to deliver
    // An empty window has last = first - 1, so last + 1 - first is the number of slots it spans,
    // holes included.
    uint16_t last = 0;   // the highest stored
    Entry entries[kEntries];

    uint64_t gap_bound = kDefaultGapBound;
    uint64_t (*clock)(void *) = steady_ns;
    void *clock_context = nullptr;
    bool gap_open = false;  // delivery waits for a missing packet since gap_since
    uint64_t gap_since = 0;
    bool requested = false;  // a resend request for `requested_first` went out at requested_at
    uint16_t requested_first = 0;
    uint64_t requested_at = 0;
    int late_run = 0;  // packets dropped as late since the last one stored
    uint16_t last_late = 0;  // the last of them
};

namespace {

// Resetting the slot after the free keeps a later pass over the ring from freeing the payload
// twice.
void free_entry(Entry &entry) {
    std::free(entry.payload);
    entry = Entry{};
}

}  // namespace

extern "C" {

raop_buffer_t *raop_buffer_create(airlog *log, const uint8_t key[16], const uint8_t iv[16]) {
    if (key == nullptr || iv == nullptr) {
        return nullptr;
    }
    auto *buffer = new (std::nothrow) raop_buffer_s;
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->log = log;
    buffer->cbc = cbc_cipher_new(key, iv, AES_DECRYPT_DIRECTION);
    if (buffer->cbc == nullptr) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

void raop_buffer_free(raop_buffer_t *buffer) {
    if (buffer == nullptr) {
        return;
    }
    for (Entry &entry : buffer->entries) {
        free_entry(entry);
    }
    cbc_cipher_free(buffer->cbc);
    delete buffer;
}

// Returns 1 when the packet was stored, 0 when it was dropped (late, duplicate, header only, or a
// failed allocation or decryption) and -1 for bad arguments.
int raop_buffer_put(raop_buffer_t *buffer, const uint8_t *packet, int length, int) {
    if (buffer == nullptr || packet == nullptr || length < 12 || length - 12 > 32756) {
        return -1;
    }
    if (length == 12) {
        return 0;
    }
    const uint16_t seqnum = bytes_be16(packet, 2);
    const int ahead = buffer->empty ? 0 : seq_diff(seqnum, buffer->first);
    // Two packets in a row further behind than the ring reaches could never
    // have been in it (one alone may be a stray old packet), and a run of
    // late packets longer than the ring cannot be resends: either way the
    // sender restarted its numbering, and the ring follows it instead of
    // dropping the new stream as late.
    const bool far_behind = ahead < -kEntries;
    // With first = 5000, packet 100 is dropped as late and remembered; if 101 comes next, it
    // restarts the ring at 101. Nearer late packets need 256 drops with nothing stored between, so
    // the 257th restarts it.
    const bool restarted =
        (far_behind && buffer->late_run > 0 && seqnum == static_cast<uint16_t>(buffer->last_late + 1)) ||
        (ahead < 0 && buffer->late_run >= kEntries);
    if (ahead < 0 && !restarted) {
        ++buffer->late_run;
        buffer->last_late = seqnum;
        return 0;  // late
    }
    // A packet 256 or more ahead would share a slot with one still in the window: with first = 10,
    // number 266 maps to slot 10 as well. The old contents are given up and delivery goes on from
    // the new number.
    if (ahead >= kEntries || restarted) {
        if (restarted) {
            airlog_write(buffer->log, AIRLOG_INFO,
                         "raop_buffer: sequence restarted at %u (next wanted was %u)", seqnum,
                         buffer->first);
        }
        for (Entry &entry : buffer->entries) {
            free_entry(entry);
        }
        buffer->first = seqnum;
        buffer->last = static_cast<uint16_t>(seqnum - 1);
        buffer->gap_open = false;
        buffer->requested = false;
    }
    Entry &entry = buffer->entries[seqnum % kEntries];
    if (entry.filled && entry.seqnum == seqnum) {
        return 0;  // duplicate
    }
    const int payload_length = length - 12;
    auto *payload = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(payload_length)));
    if (payload == nullptr) {
        return 0;
    }
    const uint8_t *in = packet + 12;
    if (payload_length == 4 && std::memcmp(in, RAOP_EMPTY_PACKET_MARKER, 4) == 0) {
        std::memcpy(payload, in, 4);
    } else {
        // Only whole 16-byte blocks are encrypted: of 100 bytes, 96 are decrypted and the last 4
        // copied. Restarting the cipher after each packet makes the next one independent of it, as
        // packets can be lost or arrive out of order.
        const int whole = payload_length / 16 * 16;
        if (whole > 0 && (cbc_cipher_decrypt(buffer->cbc, in, payload, static_cast<size_t>(whole)) != 0 ||
                          cbc_cipher_restart(buffer->cbc) != 0)) {
            std::free(payload);
            return 0;
        }
        std::memcpy(payload + whole, in + whole, static_cast<size_t>(payload_length - whole));
    }
    // The slot is touched only now, so a failed decryption leaves it as it was.
    free_entry(entry);
    buffer->late_run = 0;
    entry.filled = true;
    entry.seqnum = seqnum;
    entry.rtp_timestamp = bytes_be32(packet, 4);
    entry.length = payload_length;
    entry.payload = payload;
    if (buffer->empty) {
        buffer->empty = false;
        buffer->first = seqnum;
        buffer->last = seqnum;
    } else if (seq_diff(seqnum, buffer->last) > 0) {
        buffer->last = seqnum;
    }
    return 1;
}

// Null means nothing to deliver, a wait, or one missing packet skipped; only the skip moves first
// on. The outputs are written only with a payload, which the caller then owns.
uint8_t *raop_buffer_take(raop_buffer_t *buffer, int *length, uint32_t *rtp_timestamp,
                          uint16_t *seqnum, int no_wait) {
    if (buffer == nullptr || buffer->empty) {
        return nullptr;
    }
    const int span = seq_diff(static_cast<uint16_t>(buffer->last + 1), buffer->first);
    if (span <= 0) {
        return nullptr;
    }
    Entry &entry = buffer->entries[buffer->first % kEntries];
    const bool missing = !entry.filled || entry.seqnum != buffer->first;
    // A window spanning all 256 slots is not held up, since the next new packet would empty the
    // ring.
    if (missing && !no_wait && span < kEntries) {
        const uint64_t now = buffer->clock(buffer->clock_context);
        if (!buffer->gap_open) {
            buffer->gap_open = true;
            buffer->gap_since = now;
        }
        if (now - buffer->gap_since < buffer->gap_bound) {
            return nullptr;  // wait for the resend
        }
    }
    buffer->first = static_cast<uint16_t>(buffer->first + 1);
    if (missing) {
        // With 10 to 12 missing and 13 stored, the bound is waited out once at 10; then three
        // calls skip and the fourth delivers 13.
        return nullptr;  // skipped; a timed-out gap stays open for the rest of its run
    }
    buffer->gap_open = false;
    uint8_t *payload = entry.payload;
    if (length != nullptr) *length = entry.length;
    if (rtp_timestamp != nullptr) *rtp_timestamp = entry.rtp_timestamp;
    if (seqnum != nullptr) *seqnum = entry.seqnum;
    // Cleared without freeing, because the payload now belongs to the caller.
    entry = Entry{};
    return payload;
}

void raop_buffer_handle_resends(raop_buffer_t *buffer, raop_resend_cb_t request, void *opaque) {
    if (buffer == nullptr || request == nullptr || buffer->empty ||
        seq_diff(buffer->last, buffer->first) <= 0) {
        return;
    }
    airlog_write(buffer->log, AIRLOG_DEBUG, "raop_buffer_handle_resends first_seqnum=%u last seqnum=%u",
                 buffer->first, buffer->last);
    const Entry &head = buffer->entries[buffer->first % kEntries];
    if (head.filled && head.seqnum == buffer->first) {
        return;
    }
    // Counts only the run of holes at the head: with 10, 11 and 13 missing, the request is for 2
    // packets from 10, and 13 follows when it becomes the head. The packet at last is stored, so
    // the run ends before it.
    uint16_t count = 0;
    for (uint16_t s = buffer->first; seq_diff(s, buffer->last) < 0; s = static_cast<uint16_t>(s + 1)) {
        const Entry &e = buffer->entries[s % kEntries];
        if (e.filled && e.seqnum == s) {
            break;
        }
        ++count;
    }
    const uint64_t now = buffer->clock(buffer->clock_context);
    // The same head is asked for again only after 20 ms, while a new head is asked for at once.
    if (buffer->requested && buffer->requested_first == buffer->first &&
        now - buffer->requested_at < kResendInterval) {
        return;
    }
    buffer->requested = true;
    buffer->requested_first = buffer->first;
    buffer->requested_at = now;
    request(opaque, buffer->first, count);
}

void raop_buffer_clear(raop_buffer_t *buffer, int next_seqnum) {
    if (buffer == nullptr) {
        return;
    }
    for (Entry &entry : buffer->entries) {
        free_entry(entry);
    }
    buffer->gap_open = false;
    buffer->requested = false;
    buffer->late_run = 0;
    // A valid number fixes where delivery resumes, and packets before it count as late. Any other
    // value, such as -1, lets the next stored packet set the start.
    if (next_seqnum >= 0 && next_seqnum < 65536) {
        buffer->empty = false;
        buffer->first = static_cast<uint16_t>(next_seqnum);
        buffer->last = static_cast<uint16_t>(next_seqnum - 1);
    } else {
        buffer->empty = true;
    }
}

// Comparing this before and after a null take shows whether a packet was skipped. After a clear
// without a number it still gives the old position.
uint16_t raop_buffer_next_seqnum(raop_buffer_t *buffer) { return buffer != nullptr ? buffer->first : 0; }

// With 0, missing packets are skipped without waiting.
void raop_buffer_set_gap_bound(raop_buffer_t *buffer, uint64_t nanoseconds) {
    if (buffer != nullptr) buffer->gap_bound = nanoseconds;
}

// The clock must count nanoseconds and not run backwards: the unsigned differences would wrap and
// end a wait at once. Times already noted are not converted, so it should be set before packets
// flow.
void raop_buffer_set_clock(raop_buffer_t *buffer, uint64_t (*clock)(void *), void *context) {
    if (buffer != nullptr) {
        buffer->clock = clock != nullptr ? clock : steady_ns;
        buffer->clock_context = context;
    }
}

}  // extern "C"
