/*
 * Tests a client that asks a peer for its clock over UDP and maps the peer's timestamps onto local
 * time. The first tests start no client thread: they turn four times into a sample, a table of
 * samples into one estimate, and timestamps into nanoseconds or local times. The live tests run
 * the thread against a responder in a new network namespace, in the order init, start, wait for
 * progress, then stop or destroy. The hooks for failing inits and for the reply time-out take no
 * client object, so their settings outlast a single client.
 */
#include "airplay/streams/raop_ntp.h"
#include "airplay/streams/raop_ntp_internal.h"

#include "tests/airplay/support/timing_responder.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using airplay_test::TimingResponder;
using velvane::testing::run_in_new_netns;
using velvane::testing::wait_until;
using namespace std::chrono_literals;

// The high 32 bits count seconds and the low 32 bits the fraction. kEpoch is the number of seconds
// from 1900, where NTP starts counting, to 1970.
constexpr uint64_t kSecond = 1ULL << 32;  // one second in NTP 32.32
constexpr uint64_t kEpoch = 2208988800ULL;

// Listing /proc/self/fd opens a descriptor of its own, which is counted as well. It is in the
// count before and in the count after, so comparing the two still shows a leak exactly.
size_t count_entries(const char *dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

raop_ntp_status status_of(raop_ntp_t *ntp) {
    raop_ntp_status s{};
    raop_ntp_get_status(ntp, &s);
    return s;
}

// ------------------------------------------------------------ pure parts

TEST(AirplayTiming, SampleFromFourTimes) {
    struct Row {
        double t1, t2, t3, t4;  // seconds on one clock
        double offset, delay, dispersion;
    };
    // With t1 and t4 local and t2 and t3 from the sender, offset is ((t2 - t1) + (t3 - t4)) / 2
    // and delay is (t4 - t1) - (t3 - t2). The first row gives (1.010 + 0.990) / 2 = 1.0 and 0.022
    // - 0.002 = 0.020. Dispersion is 1.5e-5 of the whole round trip t4 - t1, plus 2 ms.
    const Row rows[] = {
        // 10 ms each way, the sender 1 s ahead, 2 ms inside the sender.
        {100.0, 101.010, 101.012, 100.022, 1.0, 0.020, 0.022 * 1.5e-5 + 0.002},
        // No time inside the sender, an instant path: delay at least 1 ms.
        {100.0, 100.0, 100.0, 100.0, 0.0, 0.001, 0.002},
        // The sender behind by 2 s.
        {50.0, 48.005, 48.005, 50.010, -2.0, 0.010, 0.010 * 1.5e-5 + 0.002},
    };
    for (const auto &row : rows) {
        const auto ntp = [](double s) { return static_cast<uint64_t>(std::llround(s * kSecond)); };
        raop_ntp_sample s{};
        raop_ntp_compute_sample(&s, ntp(row.t1), ntp(row.t2), ntp(row.t3), ntp(row.t4));
        EXPECT_EQ(ntp(row.t4), s.time);
        EXPECT_NEAR(row.offset, s.offset, 1e-6) << row.t1;
        EXPECT_NEAR(row.delay, s.delay, 1e-6) << row.t1;
        EXPECT_NEAR(row.dispersion, s.dispersion, 1e-9) << row.t1;
    }
}

TEST(AirplayTiming, FilterTable) {
    const uint64_t now = (kEpoch + 1000000) * kSecond;
    struct Filled {
        double age;  // seconds before now
        double delay, dispersion, offset;
    };
    struct Row {
        const char *name;
        std::vector<Filled> samples;
        int taken;
        double offset, delay, root;
        bool synced;
    };
    // Root distance is half the smallest delay plus the dispersions, weighted 1/2, 1/4, 1/8 in
    // order of delay. The three-sample row sorts to 0.1, 0.2, 0.3 and gives 0.05 + 0.01 + 0.02 +
    // 0.005 = 0.085; its offset and delay come from the 0.1 sample alone.
    const Row rows[] = {
        {"nothing filled", {}, 0, 0, 0, 0, false},
        {"one sample gives d/2 + disp/2", {{0, 0.2, 0.01, 0.5}}, 1, 0.5, 0.2, 0.1 + 0.005, true},
        {"exactly 1.5 s is synced", {{0, 2.0, 1.0, 0.25}}, 1, 0.25, 2.0, 1.5, true},
        {"just above 1.5 s is not", {{0, 2.0, 1.0 + 1e-9, 0.25}}, 1, 0.25, 2.0, 1.5 + 5e-10, false},
        {"sorted by delay, weights halve",
         {{0, 0.3, 0.04, 3.0}, {0, 0.1, 0.02, 1.0}, {0, 0.2, 0.08, 2.0}},
         3, 1.0, 0.1, 0.05 + 0.02 / 2 + 0.08 / 4 + 0.04 / 8, true},
        // 0.002 + 1.5e-5 * 1066534 s = 16.000... : out.
        {"a sample aged to 16 s drops out", {{1066534.0, 0.1, 0.002, 9.0}, {0, 0.3, 0.01, 1.0}}, 1, 1.0,
         0.3, 0.15 + 0.005, true},
        {"ageing adds 1.5e-5 per second", {{1000.0, 0.1, 0.002, 1.0}}, 1, 1.0, 0.1,
         0.05 + (0.002 + 0.015) / 2, true},
    };
    for (const auto &row : rows) {
        raop_ntp_sample samples[RAOP_NTP_SAMPLES];
        // The array is declared without initial values, so the reset has to come first: slots that
        // a row leaves unfilled must not be taken.
        raop_ntp_samples_reset(samples);
        for (size_t k = 0; k < row.samples.size(); ++k) {
            const auto &f = row.samples[k];
            samples[k].time = now - static_cast<uint64_t>(std::llround(f.age * kSecond));
            samples[k].delay = f.delay;
            samples[k].dispersion = f.dispersion;
            samples[k].offset = f.offset;
        }
        const raop_ntp_filter_result r = raop_ntp_filter(samples, now);
        EXPECT_EQ(row.taken, r.taken) << row.name;
        if (row.taken == 0) continue;
        EXPECT_DOUBLE_EQ(row.offset, r.offset) << row.name;
        EXPECT_DOUBLE_EQ(row.delay, r.delay) << row.name;
        EXPECT_NEAR(row.root, r.root_distance, 1e-9) << row.name;
        // The two rows around 1.5 s differ by 5e-10 in root distance, less than the tolerance
        // above, so only this flag tells them apart.
        EXPECT_EQ(row.synced, r.synced) << row.name;
    }
    // The aged-out sample keeps 16.0 and stays out afterwards.
    raop_ntp_sample samples[RAOP_NTP_SAMPLES];
    raop_ntp_samples_reset(samples);
    samples[0] = {now - static_cast<uint64_t>(1066534.0 * kSecond), 0.002, 0.1, 9.0, 0, 0};
    EXPECT_EQ(0, raop_ntp_filter(samples, now).taken);
    // The filter writes the aged dispersion back into the caller's array, capped at exactly 16.0
    // although the sum is beyond it. Repeated calls therefore work on samples that earlier calls
    // have changed.
    EXPECT_EQ(16.0, samples[0].dispersion);
    EXPECT_EQ(0, raop_ntp_filter(samples, now + kSecond).taken);
}

// Protocol 0 takes kEpoch off and counts from 1970, while 1 and 2 keep counting from 1900.
// Fractions are cut off, not rounded: 3 / 2^32 s is about 0.7 ns and gives 0.
TEST(AirplayTiming, TimestampToNanoEpochCases) {
    struct Row {
        int protocol;
        uint64_t timestamp;
        uint64_t nanoseconds;
    };
    const Row rows[] = {
        {0, kEpoch * kSecond, 0},
        {1, kEpoch * kSecond, kEpoch * 1000000000ULL},
        {0, (kEpoch + 1) * kSecond + kSecond / 2, 1500000000ULL},
        {0, (kEpoch + 1) * kSecond + kSecond / 4, 1250000000ULL},
        {1, 3, 0},                     // a fraction below one nanosecond
        {1, 0xffffffffULL, 999999999}, // the largest fraction
        {0, 0, 0},                     // before 1970: 0, not a wrapped value
        {0, (kEpoch - 1) * kSecond, 0},
        {2, 0xffffffffffffffffULL, 4294967295ULL * 1000000000ULL + 999999999ULL},
    };
    for (const auto &row : rows) {
        raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, 7, row.protocol);
        ASSERT_NE(nullptr, ntp);
        EXPECT_EQ(row.nanoseconds, raop_ntp_timestamp_to_nano(ntp, row.timestamp))
            << row.protocol << " " << row.timestamp;
        raop_ntp_destroy(ntp);
    }
}

TEST(AirplayTiming, InitRefusesBadAddressesAndObeysTheSeam) {
    // The length is the size in bytes of the binary address, 4 for IPv4 and 16 for IPv6, and must
    // agree with the family of the text. Host names are refused, even "localhost".
    struct Row {
        const char *address;
        int length;
        bool ok;
    };
    const Row rows[] = {{"127.0.0.1", 4, true}, {"::1", 16, true},      {"127.0.0.1", 16, false},
                        {"::1", 4, false},      {"127.0.0.1", 8, false}, {"localhost", 4, false},
                        {"", 4, false},         {nullptr, 4, false}};
    for (const auto &row : rows) {
        raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, row.address, row.length, 1, 0);
        EXPECT_EQ(row.ok, ntp != nullptr) << (row.address ? row.address : "null") << " " << row.length;
        raop_ntp_destroy(ntp);
    }
    // One armed failure hits exactly one init: the first call gives null and the next one works
    // again.
    raop_ntp_fail_next_inits(1);
    EXPECT_EQ(nullptr, raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, 1, 0));
    raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, 1, 0);
    EXPECT_NE(nullptr, ntp);
    raop_ntp_destroy(ntp);
    raop_ntp_destroy(nullptr);
    raop_ntp_stop(nullptr);
}

TEST(AirplayTiming, FixedOffsetIsFixedOnceAcrossThreads) {
    raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, 1, 0);
    ASSERT_NE(nullptr, ntp);
    EXPECT_EQ(0, raop_ntp_video_offset(ntp));
    raop_ntp_set_video_offset(ntp, -42);
    EXPECT_EQ(-42, raop_ntp_video_offset(ntp));
    EXPECT_EQ(0u, raop_ntp_remote_to_local(ntp, 12345));

    // Remote clock 100 s after 1970 (a 1970-based value): mapped onto now.
    const uint64_t remote = 100 * kSecond;
    std::vector<uint64_t> results(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        // Each thread writes its own element, so no lock is needed, and `t` is captured by value
        // because the loop changes it while threads already run. Whichever call comes first fixes
        // the offset; the others have to reuse it to get the same result.
        threads.emplace_back([&, t] { results[t] = raop_ntp_set_fixed_offset(ntp, remote, true); });
    }
    for (auto &thread : threads) thread.join();
    for (const uint64_t r : results) EXPECT_EQ(results[0], r);
    // Read after the joins, so it should not lie before the moment the offset was fixed. The
    // signed casts let a result in the future show up as negative instead of as a huge number.
    const uint64_t now_ntp = airplay_test::to_ntp(airplay_test::realtime_ns());
    EXPECT_LT(static_cast<int64_t>(now_ntp - results[0]), static_cast<int64_t>(5 * kSecond));
    EXPECT_GE(static_cast<int64_t>(now_ntp - results[0]), 0);
    // Later callers only add the fixed offset; the 1970 flag adds the epoch.
    EXPECT_EQ(results[0] + 7 * kSecond, raop_ntp_set_fixed_offset(ntp, remote + 7 * kSecond, true));
    // 100 s after 1970 is 100 s + kEpoch after 1900, so the same instant given in either form must
    // land on the same local time.
    EXPECT_EQ(results[0], raop_ntp_set_fixed_offset(ntp, remote + kEpoch * kSecond, false));
    const raop_ntp_status s = status_of(ntp);
    EXPECT_TRUE(s.fixed_offset_set);
    raop_ntp_destroy(ntp);
}

// ------------------------------------------------------------ live client

TEST(AirplayTiming, ConvergesToTheRespondersClockInItsRhythm) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        // Counted before the responder exists, so the totals at the end have to allow for its one
        // thread and two descriptors.
        const size_t threads_before = count_entries("/proc/self/task");
        const size_t fds_before = count_entries("/proc/self/fd");
        const int64_t offset = 5'000'000'000;  // the sender 5 s ahead
        TimingResponder responder("127.0.0.1", offset);
        raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, responder.port(), 0);
        ASSERT_NE(nullptr, ntp);
        uint16_t port = 0;
        raop_ntp_start(ntp, &port);
        ASSERT_NE(0, port);
        uint16_t again = 0;
        raop_ntp_start(ntp, &again);  // already running: ignored
        EXPECT_EQ(0, again);

        ASSERT_TRUE(wait_until([&] { return responder.request_count() >= 11; }, 40s));
        const auto requests = responder.requests();
        // Read after the requests were copied, so no local send time should lie after it. A recent
        // request stamped with the sender's clock, 5 s ahead, would, and the unsigned difference
        // below would wrap to a huge value.
        const uint64_t now_ntp = airplay_test::to_ntp(airplay_test::realtime_ns());
        for (size_t k = 0; k < requests.size(); ++k) {
            const auto &b = requests[k].bytes;
            ASSERT_EQ(32u, b.size());
            EXPECT_EQ((std::vector<uint8_t>{0x80, 0xD2, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}),
                      std::vector<uint8_t>(b.begin(), b.begin() + 12))
                << k;
            const uint64_t sent = airplay_test::get_be64(b.data() + 24);
            EXPECT_LT(now_ntp - sent, 60 * kSecond) << k;  // the local clock, not the sender's
            if (k == 0) {
                EXPECT_EQ(std::vector<uint8_t>(12, 0), std::vector<uint8_t>(b.begin() + 12, b.begin() + 24));
            } else {
                // The low half of the last reply's t3 (the sender's clock) and
                // the local receive time of that reply.
                const uint64_t echoed = airplay_test::get_be64(b.data() + 8);
                const uint64_t received = airplay_test::get_be64(b.data() + 16);
                const uint64_t previous_sent = airplay_test::get_be64(requests[k - 1].bytes.data() + 24);
                // Bytes 8 to 11 were checked to be zero above, so the eight bytes read from 8 hold
                // just the 32 bits at 12 to 15.
                EXPECT_NE(0u, echoed) << k;
                EXPECT_GE(received, previous_sent) << k;
                EXPECT_LE(received, sent) << k;
            }
        }
        // Nine requests about 250 ms apart (each after its reply), then 3 s.
        for (size_t k = 1; k < 9; ++k) {
            const auto gap = requests[k].at - requests[k - 1].at;
            EXPECT_GE(gap, 200ms) << k;
            EXPECT_LT(gap, 2500ms) << k;
        }
        EXPECT_GE(requests[9].at - requests[8].at, 2800ms);
        EXPECT_GE(requests[10].at - requests[9].at, 2800ms);

        // The first reply fixed local - remote at about -5 s; the filtered
        // offset of the mapped samples is then about zero and synced.
        const raop_ntp_status s = status_of(ntp);
        EXPECT_TRUE(s.fixed_offset_set);
        // The cast comes before the division: as integers, dividing by the unsigned kSecond would
        // turn the negative offset into a huge number.
        EXPECT_NEAR(-5.0, static_cast<double>(s.fixed_offset) / kSecond, 0.5);
        EXPECT_GE(s.evaluated, 9);
        EXPECT_TRUE(s.synced);
        EXPECT_LT(std::llabs(s.offset_ns), 250'000'000LL);
        EXPECT_GT(s.delay, 0.0);
        EXPECT_LT(s.delay, 0.3);
        // A sender timestamp now maps onto the local clock.
        const uint64_t mapped = raop_ntp_set_fixed_offset(
            ntp, airplay_test::to_ntp(airplay_test::realtime_ns() + offset), false);
        // The sender's time is now + 5 s and the fixed offset about -5 s, so the result is about
        // now. The clock is read again after the mapping, which can make the difference slightly
        // negative; the signed cast keeps it small.
        EXPECT_NEAR(0.0, static_cast<double>(static_cast<int64_t>(mapped - airplay_test::to_ntp(airplay_test::realtime_ns()))) / kSecond, 0.5);

        // Stop wakes the thread from its 3 s sleep at once.
        const auto before = std::chrono::steady_clock::now();
        // The wait above ended soon after the eleventh request, so most of the 3 s sleep is
        // normally still ahead.
        raop_ntp_stop(ntp);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
        raop_ntp_stop(ntp);
        raop_ntp_destroy(ntp);
        EXPECT_EQ(fds_before + 2, count_entries("/proc/self/fd"));  // the responder's two
        EXPECT_TRUE(velvane::testing::threads_back_to(threads_before + 1))  // the responder's
            << velvane::testing::thread_count() << " threads, " << threads_before << " before";
    }));
}

TEST(AirplayTiming, BadRepliesGiveNoSample) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        // The two expectations separate the stages of a reply. One from another address or too
        // short never reaches the mapping. One with an unmatched origin fixes the offset but gives
        // no sample, and of replies repeating the same t3 only the first counts.
        struct Row {
            const char *name;
            TimingResponder::Mode mode;
            int evaluated;      // replies that gave a sample
            bool fixed_offset;  // a reply reached the mapping
        };
        const Row rows[] = {
            {"normal", TimingResponder::Mode::Normal, 3, true},
            {"duplicate t3", TimingResponder::Mode::DuplicateT3, 1, true},
            {"unmatched origin", TimingResponder::Mode::WrongOrigin, 0, true},
            {"replies from 127.0.0.2", TimingResponder::Mode::ReplyFromOther, 0, false},
            {"short replies", TimingResponder::Mode::Short, 0, false},
            {"no replies", TimingResponder::Mode::Silent, 0, false},
        };
        for (const auto &row : rows) {
            TimingResponder responder("127.0.0.1", 1'000'000'000);
            responder.set_mode(row.mode);
            raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, responder.port(), 0);
            ASSERT_NE(nullptr, ntp);
            uint16_t port = 0;
            raop_ntp_start(ntp, &port);
            // Time-outs and bad replies never end the thread.
            ASSERT_TRUE(wait_until([&] { return responder.request_count() >= 4; }, 20s)) << row.name;
            raop_ntp_stop(ntp);
            const raop_ntp_status s = status_of(ntp);
            // The fourth request follows three handled replies, and a fourth reply may still be
            // counted before the stop, so this row has a lower bound. In the other rows further
            // replies add nothing, so the count is compared exactly.
            if (row.mode == TimingResponder::Mode::Normal) {
                EXPECT_GE(s.evaluated, row.evaluated) << row.name;
            } else {
                EXPECT_EQ(row.evaluated, s.evaluated) << row.name;
            }
            EXPECT_EQ(row.fixed_offset, s.fixed_offset_set) << row.name;
            EXPECT_GE(s.requests, 4) << row.name;
            raop_ntp_destroy(ntp);
        }
    }));
}

TEST(AirplayTiming, StaleDatagramsAreDrainedAndAFloodDoesNotStopIt) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        TimingResponder responder("127.0.0.1", 0);
        raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, responder.port(), 0);
        ASSERT_NE(nullptr, ntp);
        uint16_t port = 0;
        raop_ntp_start(ntp, &port);
        // Another host floods the timing port with reply-sized garbage.
        uint16_t ignored = 0;
        const int flood = airplay_test::bound_udp("127.0.0.2", &ignored);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        std::atomic<bool> stop{false};
        std::thread flooder([&] {
            uint8_t junk[128] = {0x80, 0xD3};
            while (!stop) {
                ::sendto(flood, junk, sizeof junk, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to);
                std::this_thread::sleep_for(100us);
            }
        });
        EXPECT_TRUE(wait_until([&] { return status_of(ntp).evaluated >= 3; }, 20s));
        stop = true;
        // Join before the close: a thread still sending could otherwise use a descriptor number
        // that is closed or given out again.
        flooder.join();
        ::close(flood);
        const auto before = std::chrono::steady_clock::now();
        // No stop comes first here: destroy alone has to end the running thread.
        raop_ntp_destroy(ntp);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    }));
}

TEST(AirplayTiming, StopWakesTheThreadInEitherWait) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, run_in_new_netns([] {
        // Both counts are taken before the block that holds the responders and compared after it,
        // when their destructors have run, so no allowance is made for them.
        const size_t threads_before = count_entries("/proc/self/task");
        const size_t fds_before = count_entries("/proc/self/fd");
        {
            TimingResponder silent("127.0.0.1", 0);
            silent.set_mode(TimingResponder::Mode::Silent);
            TimingResponder answering("127.0.0.1", 0);
            // A reply wait far longer than any test: only a wake ends it.
            raop_ntp_set_reply_timeout_ms(600'000);
            struct Row {
                const char *name;
                TimingResponder &peer;  // silent: the thread waits for a reply
            };
            const Row rows[] = {{"waiting for a reply", silent},
                                {"sleeping until the next request", answering}};
            for (const auto &row : rows) {
                SCOPED_TRACE(row.name);
                // The stop falls at a slightly different moment each round, so a wake lost just
                // before the thread starts to wait has ten chances to show.
                for (int round = 0; round < 10; ++round) {
                    raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, row.peer.port(), 0);
                    ASSERT_NE(nullptr, ntp);
                    uint16_t port = 0;
                    raop_ntp_start(ntp, &port);
                    ASSERT_TRUE(wait_until([&] { return status_of(ntp).requests >= 1; }, 10s));
                    // A sent request doesn't show that the reply wait is over; the first sample
                    // does, so here the stop meets the thread after that wait.
                    if (&row.peer == &answering) {
                        ASSERT_TRUE(wait_until([&] { return status_of(ntp).evaluated >= 1; }, 10s));
                    }
                    const auto before = std::chrono::steady_clock::now();
                    raop_ntp_stop(ntp);
                    // Generous: without the wake the stop would take ten minutes.
                    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
                    EXPECT_EQ(1, status_of(ntp).woken) << round;
                    raop_ntp_destroy(ntp);
                }
            }
            // The time-out isn't tied to a client object, so it is set back here; otherwise tests
            // that run later would inherit the ten minutes.
            raop_ntp_set_reply_timeout_ms(0);
        }
        // Every thread joined, every socket and wake descriptor closed.
        EXPECT_EQ(fds_before, count_entries("/proc/self/fd"));
        EXPECT_TRUE(velvane::testing::threads_back_to(threads_before))
            << velvane::testing::thread_count() << " threads, " << threads_before << " before";
    }));
}

}  // namespace
