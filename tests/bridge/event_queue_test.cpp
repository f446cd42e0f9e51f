/*
 * Fills two bounded queues past their limits and checks what comes out: the event queue, written
 * by push and read by poll into a caller's record, and a peer's audio FIFO, written by queue_audio
 * and read by read_audio. Both readers return 0 with an item and 1 when empty; read_audio adds 2
 * for a buffer that is too small. On overflow the event queue keeps its oldest entries and reports
 * an error, while the audio FIFO drops its oldest packet.
 */
#include "bridge/event_queue.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/peer.hpp"

namespace {

using velvane::bridge::RtcEventQueue;

TEST(BridgeQueue, OverflowIsReportedFirstThenTheFirst256InOrder) {
    RtcEventQueue queue;
    for (int i = 0; i < 300; ++i) {
        queue.push(VL_RTC_EVENT_ICE_CANDIDATE, "candidate:" + std::to_string(i), "0", i);
    }
    auto event = std::make_unique<RtcEvent>();
    // The overflow happens at the 257th push, yet its error is polled ahead of the 256 candidates
    // queued before it. Candidates 256 to 299 are lost.
    ASSERT_EQ(queue.poll(event.get()), 0);
    EXPECT_EQ(event->size, VL_RTC_EVENT_SIZE);
    EXPECT_EQ(event->type, VL_RTC_EVENT_ERROR);
    EXPECT_EQ(event->value, 0);
    EXPECT_STREQ(event->mid, "");
    EXPECT_STREQ(event->text, "Signaling queue overflow; recreate peer");
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(queue.poll(event.get()), 0) << i;
        EXPECT_EQ(event->type, VL_RTC_EVENT_ICE_CANDIDATE);
        EXPECT_EQ(event->value, i);
        EXPECT_EQ(std::string(event->text), "candidate:" + std::to_string(i));
        EXPECT_STREQ(event->mid, "0");
    }
    std::memset(event.get(), 0x11, sizeof *event);
    EXPECT_EQ(queue.poll(event.get()), 1);
    EXPECT_EQ(event->size, 0x11111111) << "an empty poll must not touch the record";
}

TEST(BridgeQueue, OversizedFieldsBecomeCapacityErrors) {
    struct Case {
        std::size_t text;
        std::size_t mid;
        bool fits;
    };
    // A terminating zero must fit as well: 65535 characters plus one fill 65536 bytes, and 255
    // plus one fill 256. Either field being too long replaces the whole event, but its value, 7,
    // is kept.
    const Case cases[] = {
        {65535, 255, true}, {65536, 0, false}, {0, 256, false}, {70000, 300, false}};
    for (const auto& c : cases) {
        RtcEventQueue queue;
        queue.push(VL_RTC_EVENT_LOCAL_SDP, std::string(c.text, 'x'), std::string(c.mid, 'm'), 7);
        auto event = std::make_unique<RtcEvent>();
        ASSERT_EQ(queue.poll(event.get()), 0);
        EXPECT_EQ(event->value, 7);
        if (c.fits) {
            EXPECT_EQ(event->type, VL_RTC_EVENT_LOCAL_SDP);
            EXPECT_EQ(std::strlen(event->text), c.text);
            EXPECT_EQ(std::strlen(event->mid), c.mid);
        } else {
            EXPECT_EQ(event->type, VL_RTC_EVENT_ERROR);
            EXPECT_STREQ(event->text, "Event exceeds C ABI capacity");
            EXPECT_STREQ(event->mid, "");
        }
    }
}

TEST(BridgeQueue, RecordsAreZeroFilledBeyondTheirText) {
    RtcEventQueue queue;
    queue.push(VL_RTC_EVENT_CONNECTION, {}, {}, 2);
    auto event = std::make_unique<RtcEvent>();
    // The record starts out dirty, so any byte that poll left unwritten would show as 0x7f.
    std::memset(event.get(), 0x7f, sizeof *event);
    ASSERT_EQ(queue.poll(event.get()), 0);
    EXPECT_EQ(event->type, VL_RTC_EVENT_CONNECTION);
    EXPECT_EQ(event->value, 2);
    for (char c : event->text) ASSERT_EQ(c, 0);
    for (char c : event->mid) ASSERT_EQ(c, 0);
}

}  // namespace

// The audio FIFO of a peer; nothing here negotiates, so no network is used.

namespace {

TEST(BridgeQueue, AudioFifoKeepsTwelvePacketsWithinTheSizeLimits) {
    RtcConfig config{};
    config.size = 32;
    std::string error;
    RtcPeer* peer = RtcPeer::create(config, &error);
    ASSERT_NE(peer, nullptr) << error;
    const std::vector<std::uint8_t> big(65537, 7);
    peer->queue_audio(big.data(), 15);
    peer->queue_audio(big.data(), 65537);
    peer->queue_audio(nullptr, 100);
    int size = -1;
    EXPECT_EQ(peer->read_audio(nullptr, 0, &size), 1);
    EXPECT_EQ(size, 0);
    // A result of 2 reports the size needed and leaves the packet queued, so two failed reads come
    // before the one that removes it.
    peer->queue_audio(big.data(), 65536);
    EXPECT_EQ(peer->read_audio(nullptr, 0, &size), 2);
    EXPECT_EQ(size, 65536);
    std::vector<std::uint8_t> buffer(65536);
    EXPECT_EQ(peer->read_audio(buffer.data(), 65535, &size), 2);
    EXPECT_EQ(peer->read_audio(buffer.data(), 65536, &size), 0);
    EXPECT_EQ(size, 65536);
    // The thirteenth packet pushes out the first, so reading starts at 2.
    for (std::uint8_t i = 1; i <= 13; ++i) {
        std::vector<std::uint8_t> packet(16, i);
        peer->queue_audio(packet.data(), packet.size());
    }
    for (int i = 2; i <= 13; ++i) {
        ASSERT_EQ(peer->read_audio(buffer.data(), 65536, &size), 0);
        EXPECT_EQ(size, 16);
        EXPECT_EQ(buffer[0], i);
    }
    EXPECT_EQ(peer->read_audio(buffer.data(), 65536, &size), 1);
    RtcPeer::destroy(peer);
}

}  // namespace
