/*
 * Exercises an AirPlay audio receiver from the outside: real UDP packets go in over loopback, and
 * the callbacks that come out are recorded and compared. A Session ties together the receiver, its
 * clock object, a simulated sender and a Recorder, which the receiver's audio thread fills under a
 * lock while the test thread polls copies of it. Tests that use a Session run in a fresh network
 * namespace and need root, and there the first sync normally comes before any packet can be
 * delivered. The two ring tests call the packet buffer directly, without sockets or threads, so
 * that return values and waiting times can be checked exactly. The last test covers only the
 * argument checks at creation.
 */
#include "airplay/streams/raop_rtp.h"
#include "airplay/streams/raop_rtp_internal.h"

#include "airplay/streams/raop_buffer.h"
#include "airplay/streams/raop_ntp.h"

#include "tests/airplay/support/rtp_sender.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <mutex>
#include <string>
#include <vector>

namespace {

using airplay_test::RtpSender;
using velvane::testing::run_in_new_netns;
using velvane::testing::wait_until;
using namespace std::chrono_literals;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                         0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
// Data packets are stamped kRtpBase + 352 * seqnum, so packet 1 carries 1000352 and packet 3
// carries 1001056. Tests that check presentation times rely on this fixed step.
constexpr uint32_t kRtpBase = 1000000;

// Walking /proc/self/fd opens a descriptor of its own, which is counted too. A count taken before
// and one taken after both include it, so comparing the two stays valid.
size_t count_entries(const char *dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// A payload that names its sequence number: two whole blocks and a clear tail
// (a 44-byte ALAC packet, a 32-byte payload, would be dropped as empty).
std::vector<uint8_t> payload_for(uint16_t seqnum) {
    std::vector<uint8_t> p(40);
    // Byte k is seqnum * 7 + k modulo 256, so packet 3 starts 21, 22, 23. Numbers a multiple of
    // 256 apart share a payload, so the bytes tell neighbours apart but not packets a whole ring
    // length away.
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(seqnum * 7 + k);
    return p;
}

// One packet as the audio callback saw it. `time` is the presentation time in nanoseconds that
// came with the packet, while `at` is the local monotonic moment of the call and serves only to
// measure waits.
struct Delivered {
    uint16_t seqnum;
    uint32_t rtp;
    uint64_t time;
    std::vector<uint8_t> payload;
    std::chrono::steady_clock::time_point at;
};

// Written by the audio thread and read by the test thread, so the vectors and both flags are
// touched only under `lock`. The readers return copies, which lets a test compare them while
// delivery goes on.
struct Recorder {
    std::mutex lock;
    std::vector<Delivered> packets;
    std::vector<std::string> events;
    // With `hold` set the volume slot waits, after recording, until it is
    // cleared: the audio thread stays in one pass while the test queues more.
    std::condition_variable released;
    bool hold = false;
    bool held = false;  // the volume slot is waiting

    void hold_volume() {
        std::lock_guard guard(lock);
        hold = true;
    }
    // True only once the audio thread is inside the volume slot. A test must wait for this after
    // queueing a volume; with `hold` set alone, the thread could still take later requests one by
    // one.
    bool volume_held() {
        std::lock_guard guard(lock);
        return held;
    }
    void release() {
        {
            // The inner scope gives the mutex back before the notify, so the woken audio thread
            // does not run straight into a lock that is still held.
            std::lock_guard guard(lock);
            hold = false;
        }
        released.notify_all();
    }

    static Recorder &of(void *context) { return *static_cast<Recorder *>(context); }
    std::vector<uint16_t> seqnums() {
        std::lock_guard guard(lock);
        std::vector<uint16_t> s;
        for (const auto &p : packets) s.push_back(p.seqnum);
        return s;
    }
    std::vector<Delivered> all() {
        std::lock_guard guard(lock);
        return packets;
    }
    std::vector<std::string> all_events() {
        std::lock_guard guard(lock);
        return events;
    }
    void event(std::string e) {
        std::lock_guard guard(lock);
        events.push_back(std::move(e));
    }
};

// The lambdas capture nothing, since the table holds plain function pointers; the Recorder reaches
// them through `context`. It must therefore outlive the receiver that calls them.
raop_callbacks recording_table(Recorder &recorder) {
    raop_callbacks cb{};
    cb.context = &recorder;
    cb.on_audio_packet = [](void *context, raop_ntp_t *, raop_audio_packet *p) {
        auto &r = Recorder::of(context);
        std::lock_guard guard(r.lock);
        // The payload is copied into a vector of its own, so the record does not depend on the
        // packet's buffer after the callback returns.
        r.packets.push_back({p->seqnum, p->rtp_time, p->ntp_time_remote,
                             std::vector<uint8_t>(p->data, p->data + p->data_len),
                             std::chrono::steady_clock::now()});
    };
    cb.on_video_unit = [](void *, raop_ntp_t *, raop_video_unit *) {};
    cb.on_volume = [](void *context, float v) {
        auto &r = Recorder::of(context);
        // event() takes the lock itself, so it has to finish before the lock is taken below: the
        // mutex is not recursive. It also means the event is already visible while the slot is
        // held.
        r.event("volume " + std::to_string(v));
        std::unique_lock guard(r.lock);
        r.held = r.hold;
        // Without `hold` the condition is true at once and the slot returns. With it, the wait
        // gives up the mutex, so the test thread can still call volume_held() and all_events()
        // while the audio thread stands here.
        r.released.wait(guard, [&] { return !r.hold; });
        r.held = false;
    };
    cb.on_audio_flushed = [](void *context) { Recorder::of(context).event("flushed"); };
    cb.on_metadata = [](void *context, const void *b, int n) {
        // The string is built from pointer and length, so the data needs no terminating zero and a
        // wrong length would show in the event text.
        Recorder::of(context).event("metadata " + std::string(static_cast<const char *>(b), n));
    };
    cb.on_cover_art = [](void *context, const void *b, int n) {
        Recorder::of(context).event("cover " + std::string(static_cast<const char *>(b), n));
    };
    cb.on_remote_ids = [](void *context, const char *d, const char *a) {
        Recorder::of(context).event(std::string("ids ") + d + " " + a);
    };
    cb.on_progress = [](void *context, uint32_t *s, uint32_t *c, uint32_t *e) {
        Recorder::of(context).event("progress " + std::to_string(*s) + " " + std::to_string(*c) + " " +
                                    std::to_string(*e));
    };
    return cb;
}

// A started receiver for the peer 127.0.0.1 and a sender on `sender_ip`.
struct Session {
    Recorder recorder;
    raop_ntp_t *ntp = nullptr;
    raop_rtp_t *rtp = nullptr;
    airlog *log = nullptr;
    RtpSender sender;
    uint16_t control_lport = 0, data_lport = 0;

    // Without `control_port` the receiver is started with port 0 and has nowhere to send resend
    // requests. A `gap_bound_ns` of 0 leaves the ring's own bound in place; the usual other value,
    // 60'000'000'000, is 60 s, longer than the waits in these tests, so a gap cannot expire by
    // itself.
    Session(bool control_port, uint8_t ct = 2, uint64_t gap_bound_ns = 0, const char *sender_ip = "127.0.0.1")
        : sender(sender_ip, kKey, kIv) {
        ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, 9, 0);
        raop_callbacks cb = recording_table(recorder);
        log = airlog_new();
        // Setting RTP_DEBUG in the environment raises the log level from 4 to 7 for a run, with
        // the messages going to stderr.
        airlog_set_level(log, getenv("RTP_DEBUG") ? 7 : 4);
        airlog_set_sink(log, [](void *, int, const char *m) { std::cerr << m << "\n"; }, nullptr);
        rtp = raop_rtp_init(log, &cb, ntp, "127.0.0.1", 4, kKey, kIv);
        if (rtp == nullptr) throw std::runtime_error("raop_rtp_init");
        // The bound is set before the start, so it already holds for the first packet.
        if (gap_bound_ns != 0) raop_buffer_set_gap_bound(raop_rtp_buffer(rtp), gap_bound_ns);
        raop_rtp_start(rtp, control_port ? sender.control_port() : 0, &control_lport, &data_lport, ct, 44100);
        if (!raop_rtp_running(rtp)) throw std::runtime_error("raop_rtp_start");
        // The receiver's local ports are known only after the start has filled them in, so the
        // sender can be aimed no earlier than this.
        sender.set_ports(control_lport, data_lport);
    }
    // The receiver goes first because it was given the clock object and the log, and its thread
    // may use them until it ends. The body runs before the members are destroyed, so the recorder
    // is still there for late callbacks.
    ~Session() {
        raop_rtp_destroy(rtp);
        raop_ntp_destroy(ntp);
        airlog_free(log);
    }
    // Pairs an RTP timestamp with the current wall clock. With the default, packet n is due 352 *
    // n samples from now, about 8 ms per packet.
    void sync(uint32_t rtp_timestamp = kRtpBase) {
        sender.send_sync(rtp_timestamp, airplay_test::to_ntp(airplay_test::realtime_ns()));
    }
    void data(uint16_t seqnum) { sender.send_data(seqnum, kRtpBase + 352u * seqnum, payload_for(seqnum)); }
    // Compares the whole list, so a missing, extra, repeated or misplaced packet keeps it from
    // matching. It returns as soon as the list matches, so a test that must rule out later packets
    // sleeps and looks again.
    bool delivered(const std::vector<uint16_t> &expected, std::chrono::milliseconds limit = 10s) {
        if (wait_until([&] { return recorder.seqnums() == expected; }, limit)) return true;
        for (const uint16_t seq : recorder.seqnums()) std::cerr << "delivered " << seq << "\n";
        return false;
    }
};

// A new namespace has its own ports and loopback, so the tests do not meet other traffic on the
// machine. A step that ends with a nonzero status fails the calling test.
void in_netns(const std::function<void()> &step) {
    const int status = run_in_new_netns(step);
    EXPECT_EQ(0, status);
}

TEST(AirplayRtp, AResendFillsTheGapAndReleasesInOrder) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        Session s(true, 2, 60'000'000'000ULL);  // the gap waits as long as it takes
        s.sync();
        s.data(1);
        s.data(2);
        s.data(4);
        // Packet 4 has been sent as well but must stay in the ring, because 3 is missing and this
        // session's bound is 60 s.
        ASSERT_TRUE(s.delivered({1, 2})) << s.recorder.seqnums().size();
        ASSERT_TRUE(wait_until([&] { return !s.sender.requests().empty(); }));
        const auto first = s.sender.requests().front();
        EXPECT_EQ(3, first.first);
        EXPECT_EQ(1, first.count);
        EXPECT_EQ(1, first.counter);
        // Long enough for several 20 ms request intervals. It shows that 4 is still held back and
        // gives the receiver time to repeat its request, which the count at the end depends on.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ((std::vector<uint16_t>{1, 2}), s.recorder.seqnums());
        s.sender.send_retransmission(3, kRtpBase + 352u * 3, payload_for(3));
        ASSERT_TRUE(s.delivered({1, 2, 3, 4}));
        for (const auto &p : s.recorder.all()) EXPECT_EQ(payload_for(p.seqnum), p.payload) << p.seqnum;
        // The request was repeated while the gap stayed, never faster than 20 ms.
        const auto requests = s.sender.requests();
        for (size_t k = 1; k < requests.size(); ++k) {
            EXPECT_EQ(requests[k - 1].counter + 1, requests[k].counter);
            EXPECT_EQ(3, requests[k].first);
        }
        const auto span = requests.back().at - requests.front().at;
        // Requests exactly 20 ms apart over 100 ms would number 6, and the limit there is 5 + 3 =
        // 8. The two to spare allow for uneven arrival times at the sender's reader.
        EXPECT_LE(requests.size(), static_cast<size_t>(span / 20ms) + 3) << requests.size();
        EXPECT_GE(requests.size(), 2u);
    });
}

TEST(AirplayRtp, AnUnfilledGapIsSkippedAfterAboutTwoHundredMilliseconds) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        Session s(true);
        s.sync();
        s.data(1);
        s.data(2);
        ASSERT_TRUE(s.delivered({1, 2}));
        // Taken before packet 4 is sent, so the measured wait covers the whole time from the gap's
        // appearance to the delivery of 4. The upper limit of 3 s is loose on purpose, for a
        // loaded machine.
        const auto sent = std::chrono::steady_clock::now();
        s.data(4);
        ASSERT_TRUE(s.delivered({1, 2, 4}));
        const auto waited = s.recorder.all().back().at - sent;
        EXPECT_GE(waited, 180ms);
        EXPECT_LT(waited, 3s);
        const auto requests = s.sender.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto &r : requests) {
            EXPECT_EQ(3, r.first);
            EXPECT_EQ(1, r.count);
        }
        // At most one request per 20 ms of the wait (plus the first one).
        EXPECT_LE(requests.size(), static_cast<size_t>(waited / 20ms) + 2) << requests.size();
        // A request sent just before the skip can still be on its way to the
        // sender's reader on a busy machine: counted once 100 ms passed
        // without a new one.
        size_t after_skip = requests.size();
        // Five unchanged rounds of 20 ms in a row make up the 100 ms, and a new request sets the
        // count back to zero. The cap of 100 rounds ends the loop after about 2 s even if requests
        // keep coming.
        for (int quiet = 0, round = 0; quiet < 5 && round < 100; ++round) {
            std::this_thread::sleep_for(20ms);
            const size_t now = s.sender.requests().size();
            quiet = now == after_skip ? quiet + 1 : 0;
            after_skip = now;
        }
        // Packet 5 follows 4 directly, so it leaves no gap. A request seen after it could only
        // mean that the skipped packet 3 is still being asked for.
        s.data(5);
        ASSERT_TRUE(s.delivered({1, 2, 4, 5}));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(after_skip, s.sender.requests().size());
    });
}

TEST(AirplayRtp, WithoutAControlPortTheGapIsSkippedAtOnce) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        Session s(false, 2, 60'000'000'000ULL);
        s.sync();
        s.data(1);
        s.data(2);
        s.data(4);
        // The 5 s limit lies far below the 60 s bound, so passing shows that the bound was not
        // waited for: with no one to ask for a resend, holding 4 back would gain nothing.
        ASSERT_TRUE(s.delivered({1, 2, 4}, 5s));
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(s.sender.requests().empty());
    });
}

TEST(AirplayRtp, OrderWrapAndReset) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        {
            Session s(true, 2, 60'000'000'000ULL);
            s.sync();
            // After 65535 the next number is 0, so the ring has to compare by 16-bit distance; a
            // plain comparison would take 0 and 1 for old packets. The RTP timestamps start low
            // again at 0 too, but this case checks only the order.
            for (const uint16_t seq : {65534, 65535, 0, 1}) s.data(seq);
            EXPECT_TRUE(s.delivered({65534, 65535, 0, 1}));
        }
        {
            // 256 or more ahead of the next wanted packet: the ring restarts
            // there at once, and the older numbers are late.
            Session s(true, 2, 60'000'000'000ULL);
            s.sync();
            s.data(10);
            s.data(11);
            ASSERT_TRUE(s.delivered({10, 11}));
            // The next wanted number is 12, so 268 is exactly 256 ahead, the smallest jump that
            // restarts the ring. The 60 s bound rules out that the gap simply expired.
            s.data(12 + 256);
            ASSERT_TRUE(s.delivered({10, 11, 268}, 5s));
            // Now behind the new position, so it is dropped, while 269 is the next in line and
            // goes out.
            s.data(12);
            s.data(269);
            EXPECT_TRUE(s.delivered({10, 11, 268, 269}));
            s.data(269);  // a duplicate
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ((std::vector<uint16_t>{10, 11, 268, 269}), s.recorder.seqnums());
        }
    });
}

TEST(AirplayRtp, PacketShapes) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        // No control port, so the holes left by the unusable packets 2 and 3 are skipped at once
        // instead of being held for the 60 s bound.
        Session s(false, 2, 60'000'000'000ULL);
        s.sync();
        s.data(1);
        s.sender.send_raw_data(RtpSender::header(2, kRtpBase + 704));  // 12 bytes: empty
        std::vector<uint8_t> alac44 = s.sender.packet(3, kRtpBase + 1056, std::vector<uint8_t>(32, 9));
        ASSERT_EQ(44u, alac44.size());
        s.sender.send_raw_data(alac44);  // ignored for ALAC
        // Shorter than the 12-byte RTP header, yet its third and fourth bytes read as sequence
        // number 4. If it took that place in the ring, the real packet 4 sent next would be
        // dropped as a duplicate.
        std::vector<uint8_t> short_packet = {0x80, 0x60, 0, 4, 0, 0};
        s.sender.send_raw_data(short_packet);
        std::vector<uint8_t> twenty(20);
        for (size_t k = 0; k < twenty.size(); ++k) twenty[k] = static_cast<uint8_t>(0xc0 + k);
        s.sender.send_data(4, kRtpBase + 1408, twenty);
        s.data(5);
        ASSERT_TRUE(s.delivered({1, 4, 5}));
        const auto packets = s.recorder.all();
        EXPECT_EQ(twenty, packets[1].payload);  // 16 decrypted, the last 4 as sent
        // Presentation times follow the RTP timestamps at 22675 ns a sample.
        EXPECT_NEAR(static_cast<double>(packets[2].time - packets[1].time), 352.0 * 22675, 1000.0);
    });
}

TEST(AirplayRtp, NothingIsDeliveredBeforeTheFirstSync) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        Session s(true, 2, 60'000'000'000ULL);
        s.data(1);
        s.data(2);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(s.recorder.seqnums().empty());
        // The sync says RTP time kRtpBase + 352 is now on the sender's clock.
        const uint64_t before = airplay_test::realtime_ns();
        // The sender's clock is set 7 s ahead of the local one. Passing its time through
        // unconverted would miss the expected value by about 7 s, well outside the 2 s tolerance
        // below.
        s.sender.send_sync(kRtpBase + 352, airplay_test::to_ntp(airplay_test::realtime_ns() + 7'000'000'000ULL));
        s.data(3);
        ASSERT_TRUE(s.delivered({1, 2, 3}));
        const auto packets = s.recorder.all();
        // Mapped onto the local clock: packet 1 is now, packet 3 704 samples on.
        EXPECT_NEAR(static_cast<double>(before), static_cast<double>(packets[0].time), 2e9);
        // Packets 1 and 3 are 704 samples apart, which is 15,963,200 ns.
        EXPECT_NEAR(2 * 352.0 * 22675, static_cast<double>(packets[2].time - packets[0].time), 1000.0);
    });
}

TEST(AirplayRtp, AacEldStartsFromAMirrorsVideoOffset) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        // No sync is sent in this test; with compression type 8 the video offset alone is enough
        // for delivery to start.
        Session s(true, 8);
        const int64_t offset = 5'000'000'000;
        raop_ntp_set_video_offset(s.ntp, offset);
        const uint64_t before = airplay_test::realtime_ns();
        s.data(1);
        ASSERT_TRUE(s.delivered({1}));
        const auto p = s.recorder.all().front();
        // The offset is subtracted from the local time and 200 ms are added, so the packet is due
        // about 4.8 s before `before`. Adding the offset instead would land 10 s away, far outside
        // the 1 s tolerance.
        const double expected = static_cast<double>(before) - offset + 200e6;
        EXPECT_NEAR(expected, static_cast<double>(p.time), 1e9);
    });
}

TEST(AirplayRtp, PacketsFromAnotherHostAreIgnored) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        Session s(true, 2, 0, "127.0.0.1");
        // This sender uses the same key, IV and ports as the real one, so the source address is
        // the only thing that can set its packets apart.
        RtpSender other("127.0.0.2", kKey, kIv);
        other.set_ports(s.control_lport, s.data_lport);
        // If this sync were accepted, the receiver would have its clock and the packets that
        // follow could be played, which the empty list below rules out.
        other.send_sync(kRtpBase, airplay_test::to_ntp(airplay_test::realtime_ns()));
        for (uint16_t seq = 1; seq <= 3; ++seq) other.send_data(seq, kRtpBase + 352u * seq, payload_for(seq));
        other.send_data(5, kRtpBase + 352u * 5, payload_for(5));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(s.recorder.seqnums().empty());
        // The real sender's control socket becomes the control address.
        s.sync();
        s.data(1);
        s.data(3);
        // A resend from the wrong host must not fill the gap. Packet 2 therefore stays missing,
        // and 3 goes out once the ring's own bound has passed.
        other.send_retransmission(2, kRtpBase + 704, payload_for(2));
        ASSERT_TRUE(wait_until([&] { return !s.sender.requests().empty(); }));
        EXPECT_TRUE(other.requests().empty());
        ASSERT_TRUE(s.delivered({1, 3}));
    });
}

TEST(AirplayRtp, AFloodOfHostilePacketsNeitherStopsNorSteersTheStream) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        Session s(true);
        RtpSender other("127.0.0.2", kKey, kIv);
        other.set_ports(s.control_lport, s.data_lport);
        std::atomic<bool> stop{false};
        std::thread flooder([&] {
            // The fixed seed repeats the same byte sequence in each run; only its timing against
            // the real stream varies.
            std::mt19937 random(5);
            std::vector<uint8_t> junk(1500);
            while (!stop) {
                for (auto &b : junk) b = static_cast<uint8_t>(random());
                const size_t n = random() % junk.size();
                other.send_raw_data(std::vector<uint8_t>(junk.begin(), junk.begin() + static_cast<long>(n)));
                other.send_raw_control(std::vector<uint8_t>(junk.begin(), junk.begin() + static_cast<long>(n)));
                std::this_thread::sleep_for(50us);
            }
        });
        // From the peer itself: extreme sizes, then the real stream.
        std::vector<uint8_t> largest = RtpSender::header(0, kRtpBase);
        largest.resize(32768, 0xff);
        s.sender.send_raw_data(largest);
        std::vector<uint8_t> resent = {0x80, 0xD6, 0x00, 0x01};
        // A resend carries the original packet behind a 4-byte header. Dropping the last 4 bytes
        // keeps this datagram at 32768 too, leaving 32752 payload bytes against 32756 in the
        // direct copy, so both pass the size check below.
        resent.insert(resent.end(), largest.begin(), largest.end() - 4);
        s.sender.send_raw_control(resent);  // a duplicate of 0
        s.sender.send_raw_data({});
        s.sender.send_raw_control({0x80});
        s.sync();
        std::vector<uint16_t> expected;
        for (uint16_t seq = 1; seq <= 40; ++seq) {
            s.data(seq);
            expected.push_back(seq);
            std::this_thread::sleep_for(2ms);
        }
        // UDP may lose some of the peer's packets under the flood; what
        // arrives is the peer's, in order, and the stream reaches its end.
        EXPECT_TRUE(wait_until([&] {
            const auto got = s.recorder.seqnums();
            return !got.empty() && got.back() == 40;
        }));
        // Numbers have to rise strictly from here, which also catches duplicates. Packet 0 is left
        // out of this check, since it is the oversized one with a different payload.
        uint16_t previous = 0;
        size_t count = 0;
        for (const auto &p : s.recorder.all()) {
            if (p.seqnum == 0) {
                EXPECT_GE(p.payload.size(), 32748u);  // sent twice; whichever came first
                continue;
            }
            EXPECT_GT(p.seqnum, previous);
            EXPECT_EQ(payload_for(p.seqnum), p.payload) << p.seqnum;
            previous = p.seqnum;
            ++count;
        }
        EXPECT_GE(count, 20u);
        // The thread uses `stop` and `other` by reference, so it must be joined before they go
        // away. Up to here the checks are EXPECT, not ASSERT: an early return would destroy a
        // joinable std::thread and end the process.
        stop = true;
        flooder.join();
        EXPECT_TRUE(other.requests().empty());
    });
}

TEST(AirplayRtp, QueuedRequestsReachTheSlotsOnTheAudioThread) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        // Both counts are taken before the Session exists and compared after its scope has closed,
        // so a descriptor or thread that outlives the receiver shows up.
        const size_t threads_before = count_entries("/proc/self/task");
        const size_t fds_before = count_entries("/proc/self/fd");
        {
            Session s(true);
            struct Row {
                float volume;
                const char *event;  // null: ignored
            };
            // Volumes are limited to the range -144 to 0: 6 becomes 0 and -200 becomes -144, while
            // -20.5 passes unchanged. NaN and infinity are dropped rather than limited.
            const Row rows[] = {{6.0f, "volume 0.000000"},
                                {-200.0f, "volume -144.000000"},
                                {-20.5f, "volume -20.500000"},
                                {std::numeric_limits<float>::quiet_NaN(), nullptr},
                                {std::numeric_limits<float>::infinity(), nullptr}};
            for (const auto &row : rows) {
                const size_t before = s.recorder.all_events().size();
                raop_rtp_queue_volume(s.rtp, row.volume);
                if (row.event != nullptr) {
                    ASSERT_TRUE(wait_until([&] { return s.recorder.all_events().size() == before + 1; }));
                    EXPECT_EQ(row.event, s.recorder.all_events().back());
                } else {
                    std::this_thread::sleep_for(50ms);
                    EXPECT_EQ(before, s.recorder.all_events().size());
                }
            }
            {
                std::lock_guard guard(s.recorder.lock);
                s.recorder.events.clear();
            }
            // The thread is held inside the volume slot while the rest is
            // queued, so its next pass takes all of it at once: the first
            // metadata is replaced before any pass could deliver it.
            struct Release {
                Recorder &r;
                ~Release() { r.release(); }
            } release{s.recorder};
            s.recorder.hold_volume();
            raop_rtp_queue_volume(s.rtp, -10.0f);
            ASSERT_TRUE(wait_until([&] { return s.recorder.volume_held(); }));
            raop_rtp_queue_metadata(s.rtp, "first", 5);
            raop_rtp_queue_metadata(s.rtp, "dmap", 4);  // replaces the first
            raop_rtp_queue_metadata(s.rtp, "x", 0);     // ignored
            raop_rtp_queue_cover_art(s.rtp, "jpg", 3);
            raop_rtp_queue_remote_ids(s.rtp, "DACP1", nullptr);  // ignored
            raop_rtp_queue_remote_ids(s.rtp, "DACP2", "77");
            raop_rtp_queue_progress(s.rtp, 1, 2, 3);
            raop_rtp_request_flush(s.rtp, 9);
            s.recorder.release();
            // Six events are expected: the volume that held the thread plus one each for metadata,
            // cover art, ids, progress and flush. The short sleep afterwards gives a wrongly
            // delivered seventh, such as the replaced metadata, time to appear.
            ASSERT_TRUE(wait_until([&] { return s.recorder.all_events().size() >= 6; }));
            std::this_thread::sleep_for(50ms);
            // Which slot a pass calls first is not promised: only the set is checked.
            auto events = s.recorder.all_events();
            std::sort(events.begin(), events.end());
            EXPECT_EQ((std::vector<std::string>{"cover jpg", "flushed", "ids DACP2 77", "metadata dmap",
                                                "progress 1 2 3", "volume -10.000000"}),
                      events);
            const auto stop_at = std::chrono::steady_clock::now();
            raop_rtp_stop(s.rtp);
            EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
            EXPECT_EQ(0, raop_rtp_running(s.rtp));
            // Stopping a receiver that has already stopped is allowed, and the Session's
            // destructor still destroys it afterwards.
            raop_rtp_stop(s.rtp);
        }
        EXPECT_EQ(fds_before, count_entries("/proc/self/fd"));
        EXPECT_TRUE(velvane::testing::threads_back_to(threads_before))
            << velvane::testing::thread_count() << " threads, " << threads_before << " before";
    });
}

TEST(AirplayRtp, RequestsQueuedJustBeforeAStopStillReachTheSlots) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        // A FLUSH and a volume followed at once by a TEARDOWN: the stop comes
        // before the thread's next pass, many times over.
        for (int k = 0; k < 20; ++k) {
            Session s(true);
            raop_rtp_queue_volume(s.rtp, -30.0f);
            raop_rtp_request_flush(s.rtp, 7);
            raop_rtp_stop(s.rtp);
            // The events are read straight after the stop without waiting, so the stop may return
            // only once the queued requests have been delivered. Unlike the test above, this one
            // also fixes the order: volume before flush.
            EXPECT_EQ((std::vector<std::string>{"volume -30.000000", "flushed"}), s.recorder.all_events())
                << k;
        }
    });
}

TEST(AirplayRtp, RingTakeWaitsForItsBoundOnAnInjectedClock) {
    struct Clock {
        uint64_t now = 1000;
    } clock;
    raop_buffer_t *ring = raop_buffer_create(nullptr, kKey, kIv);
    ASSERT_NE(nullptr, ring);
    // The ring reads its time from this callback, so intervals pass only when the test adds to
    // `now`, and the limits can be checked to the millisecond without sleeping.
    raop_buffer_set_clock(ring, [](void *c) { return static_cast<Clock *>(c)->now; }, &clock);
    RtpSender::header(0, 0);
    // Builds a 12-byte header and one 16-byte block. The result is 1 when the packet was stored, 0
    // when it was dropped and -1 when its size is refused.
    const auto put = [&](uint16_t seq) {
        std::vector<uint8_t> p = RtpSender::header(seq, seq);
        p.resize(12 + 16, 0x11);
        return raop_buffer_put(ring, p.data(), static_cast<int>(p.size()), 1);
    };
    EXPECT_EQ(1, put(1));
    EXPECT_EQ(0, put(1));  // duplicate
    EXPECT_EQ(1, put(3));
    int length = 0;
    uint32_t ts = 0;
    uint16_t seq = 0;
    // A taken payload belongs to the caller and is released with free(). Taking 1 moves the ring
    // on to 2, which is missing while 3 is already stored.
    uint8_t *p = raop_buffer_take(ring, &length, &ts, &seq, 0);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, seq);
    std::free(p);
    std::vector<std::pair<uint16_t, uint16_t>> requests;
    const auto record = [](void *o, uint16_t s, uint16_t c) {
        static_cast<std::vector<std::pair<uint16_t, uint16_t>> *>(o)->emplace_back(s, c);
    };
    raop_buffer_handle_resends(ring, record, &requests);
    raop_buffer_handle_resends(ring, record, &requests);  // within 20 ms: not again
    EXPECT_EQ(nullptr, raop_buffer_take(ring, &length, &ts, &seq, 0));
    // 199 ms into the gap the ring still waits for 2. The last request is now more than 20 ms old,
    // so the next resend pass asks again.
    clock.now += 199'000'000;
    EXPECT_EQ(nullptr, raop_buffer_take(ring, &length, &ts, &seq, 0));
    EXPECT_EQ(2, raop_buffer_next_seqnum(ring));
    raop_buffer_handle_resends(ring, record, &requests);
    clock.now += 1'000'000;
    // At exactly 200 ms the call gives up on 2 but still returns null: it only moves the position
    // to 3, and the following take hands that packet out. A null result therefore does not mean
    // that nothing is ready.
    EXPECT_EQ(nullptr, raop_buffer_take(ring, &length, &ts, &seq, 0));  // skips 2
    EXPECT_EQ(3, raop_buffer_next_seqnum(ring));
    p = raop_buffer_take(ring, &length, &ts, &seq, 0);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3, seq);
    EXPECT_EQ(16, length);
    std::free(p);
    // Three resend passes ran, but the second came at the same clock time as the first, so only
    // two requests were recorded, both for one packet starting at 2.
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint16_t>>{{2, 1}, {2, 1}}), requests);
    // Sizes: outside 12..32768 refused, 12 stored as nothing.
    std::vector<uint8_t> big(32769, 0);
    EXPECT_EQ(-1, raop_buffer_put(ring, big.data(), 32769, 1));
    EXPECT_EQ(-1, raop_buffer_put(ring, big.data(), 11, 1));
    // Byte 3 is the low half of the sequence number, so this header names packet 4, the next one
    // wanted.
    big[3] = 4;
    EXPECT_EQ(0, raop_buffer_put(ring, big.data(), 12, 1));
    raop_buffer_clear(ring, 70000);
    EXPECT_EQ(nullptr, raop_buffer_take(ring, &length, &ts, &seq, 1));
    raop_buffer_free(ring);
    raop_buffer_free(nullptr);
}

// A sender that starts its numbering over: the ring follows it at its second
// packet when the new numbers lie beyond the ring's reach behind, and after a run of late
// packets longer than the ring; a run within its reach catches up with the
// old numbering, and a single late resend changes nothing.
TEST(AirplayRtp, RingFollowsASequenceThatStartsOver) {
    struct Row {
        const char *name;
        uint16_t before;   // the stream delivered up to here
        uint16_t restart;  // the sender's new first number
        uint16_t step;     // between the new run's numbers
        int dropped;       // packets of the new run dropped as late
    } rows[] = {
        // Beyond it the second packet in a row restarts the ring.
        {"far behind", 30000, 100, 1, 1},
        {"behind across the wrap", 10, 65000, 1, 1},
        {"just beyond the ring", 1000, static_cast<uint16_t>(1000 - 258), 1, 1},
        // Stray old packets that do not follow each other are only late.
        {"far behind, scattered", 30000, 100, 3, 256},
        // Within the ring's reach the run catches up with the old numbering.
        {"within the ring", 1000, 900, 1, 101},
        {"one behind", 1000, 999, 1, 2},
        // A run of late packets that never catches up restarts the ring.
        {"stuck behind", 1000, 990, 0, 256},
    };
    // Each row gets a ring of its own, since the outcome depends on the run of late packets seen
    // so far. In the first row the ring wants 30001: 100 is dropped, 101 follows it directly and
    // restarts the ring. From 900 with 1001 wanted, the 101 numbers 900 to 1000 are dropped before
    // the run catches up.
    for (const Row &row : rows) {
        raop_buffer_t *ring = raop_buffer_create(nullptr, kKey, kIv);
        ASSERT_NE(nullptr, ring);
        const auto put = [&](uint16_t seq) {
            std::vector<uint8_t> p = RtpSender::header(seq, seq);
            p.resize(12 + 16, 0x11);
            return raop_buffer_put(ring, p.data(), static_cast<int>(p.size()), 1);
        };
        // Returns -1 when nothing is ready, a value no 16-bit sequence number can equal, so an
        // empty ring fails the comparisons below.
        const auto take = [&]() -> int {
            int length = 0;
            uint32_t ts = 0;
            uint16_t seq = 0;
            uint8_t *p = raop_buffer_take(ring, &length, &ts, &seq, 0);
            if (p == nullptr) return -1;
            std::free(p);
            return seq;
        };
        // Ten packets in order, for example 991 to 1000, are stored and taken again, so the ring
        // is empty and wants the number after `before`.
        for (int k = 9; k >= 0; --k) ASSERT_EQ(1, put(static_cast<uint16_t>(row.before - k)));
        for (int k = 9; k >= 0; --k) ASSERT_EQ(static_cast<uint16_t>(row.before - k), take()) << row.name;
        int dropped = 0;
        uint16_t seq = row.restart;
        // Loops while packets are dropped as late and ends on the first one stored. The 70000 cap
        // is more than a full turn of the 16-bit numbers, so a ring that never follows fails the
        // count instead of looping forever.
        while (put(seq) == 0 && dropped < 70000) {
            ++dropped;
            seq = static_cast<uint16_t>(seq + row.step);
        }
        EXPECT_EQ(row.dropped, dropped) << row.name;
        // The packet that ended the loop comes out first: a restart begins at that packet and does
        // not bring back the ones dropped before it.
        EXPECT_EQ(seq, take()) << row.name;
        // The new run goes on in order.
        EXPECT_EQ(1, put(static_cast<uint16_t>(seq + 1))) << row.name;
        EXPECT_EQ(static_cast<uint16_t>(seq + 1), take()) << row.name;
        raop_buffer_free(ring);
    }
    // Late resends between packets that are stored never add up to a restart.
    raop_buffer_t *ring = raop_buffer_create(nullptr, kKey, kIv);
    ASSERT_NE(nullptr, ring);
    // 1999 late packets are dropped here, far more than the 256 that restart a stuck ring. Since a
    // stored packet comes between any two of them, the run of late packets starts anew each time.
    for (uint16_t seq = 1; seq < 2000; ++seq) {
        std::vector<uint8_t> p = RtpSender::header(seq, seq);
        p.resize(12 + 16, 0x11);
        ASSERT_EQ(1, raop_buffer_put(ring, p.data(), static_cast<int>(p.size()), 1));
        int length = 0;
        uint32_t ts = 0;
        uint16_t got = 0;
        std::free(raop_buffer_take(ring, &length, &ts, &got, 0));
        ASSERT_EQ(seq, got);
        std::vector<uint8_t> late = RtpSender::header(static_cast<uint16_t>(seq - 1), seq);
        late.resize(12 + 16, 0x22);
        ASSERT_EQ(0, raop_buffer_put(ring, late.data(), static_cast<int>(late.size()), 1));
    }
    EXPECT_EQ(2000, raop_buffer_next_seqnum(ring));
    raop_buffer_free(ring);
}

// The same over the wire: after a jump back beyond the ring's reach the
// audio goes on within a second.
TEST(AirplayRtp, AudioResumesSoonAfterTheSenderJumpsBack) {
    VL_REQUIRE_ROOT();
    in_netns([] {
        // The ring wants 40010 when the jump comes, so 39000 is 1010 behind and 10000 is 30010
        // behind, both beyond its reach of 256.
        for (const uint16_t restart : {uint16_t{40000 - 1000}, uint16_t{40000 - 30000}}) {
            Session s(true, 2, 60'000'000'000ULL);
            s.sync();
            std::vector<uint16_t> expected;
            for (uint16_t seq = 40000; seq < 40010; ++seq) {
                s.data(seq);
                expected.push_back(seq);
            }
            ASSERT_TRUE(s.delivered(expected));
            const auto jumped = std::chrono::steady_clock::now();
            // The restarted sender's pace: 352 frames at 44.1 kHz, about 8 ms.
            uint16_t seq = restart;
            // Sends until something new is delivered, at most for 5 s. Afterwards `seq` is one
            // past the last number sent, which gives the upper limit for the first new packet.
            while (s.recorder.seqnums().size() == expected.size() &&
                   std::chrono::steady_clock::now() - jumped < 5s) {
                s.data(seq++);
                std::this_thread::sleep_for(2ms);
            }
            ASSERT_TRUE(wait_until([&] { return s.recorder.seqnums().size() > expected.size(); }, 1s));
            const auto all = s.recorder.all();
            const Delivered &first_new = all[expected.size()];
            EXPECT_LT(first_new.at - jumped, 1s) << restart;
            // The first number of the new run may be lost, because the ring restarts only at the
            // second packet in a row. The test accepts any number from the new run rather than
            // `restart` itself.
            EXPECT_GE(first_new.seqnum, restart);
            EXPECT_LT(first_new.seqnum, seq);
        }
    });
}

TEST(AirplayRtp, InitRefusesBadArguments) {
    raop_callbacks cb{};
    // The length must fit the address family, 4 bytes for IPv4 or 16 for IPv6, so 8 is refused; so
    // are an address that does not parse and a missing key. The null log and clock object are no
    // ground for refusal, as the successful "::1" call shows.
    EXPECT_EQ(nullptr, raop_rtp_init(nullptr, &cb, nullptr, "127.0.0.1", 8, kKey, kIv));
    EXPECT_EQ(nullptr, raop_rtp_init(nullptr, &cb, nullptr, "nonsense", 4, kKey, kIv));
    EXPECT_EQ(nullptr, raop_rtp_init(nullptr, &cb, nullptr, "127.0.0.1", 4, nullptr, kIv));
    raop_rtp_t *rtp = raop_rtp_init(nullptr, &cb, nullptr, "::1", 16, kKey, kIv);
    EXPECT_NE(nullptr, rtp);
    // Creation alone does not start the receiver, and one that never ran can be destroyed
    // directly, as can a null pointer.
    EXPECT_EQ(0, raop_rtp_running(rtp));
    raop_rtp_destroy(rtp);
    raop_rtp_destroy(nullptr);
}

}  // namespace
