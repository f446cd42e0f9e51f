/*
 * These tests check how a decoded frame's reference is counted from wrapping to release, using a
 * fake record whose callbacks bump counters. A CountingFrame starts at one reference,
 * wrap_decoded_frame brings it to two, and the count falls back to one once the last CastFrame
 * sharing the storage is gone. Other cases cover the fields carried over from the record,
 * callbacks that are null, the size limit, and emptying a slot by taking its frame.
 */
#include "cast/cast_types.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace velvane {
namespace {

// A frame record whose callbacks count what they are asked to do.
struct CountingFrame {
    int references = 1;  // the producer's own
    int locks = 0;
    int unlocks = 0;
    int reads = 0;
    int read_result = 0;
    std::uint32_t last_stride = 0;

    RtcVideoFrame record(int width = 640, int height = 360) {
        RtcVideoFrame r{};
        // The callbacks find their counters through this pointer, so the CountingFrame must stay
        // in place and outlive each storage made from its record.
        r.handle = this;
        r.width = width;
        r.height = height;
        r.timestamp = 123456;
        r.array_index = 3;
        r.bt709 = 1;
        // Neither 0 nor 1, so the fullRange check shows that another nonzero value also reads as
        // true.
        r.full_range = 7;
        r.addref = [](void* h) { ++static_cast<CountingFrame*>(h)->references; };
        r.release = [](void* h) { --static_cast<CountingFrame*>(h)->references; };
        r.lock = [](void* h) { ++static_cast<CountingFrame*>(h)->locks; };
        r.unlock = [](void* h) { ++static_cast<CountingFrame*>(h)->unlocks; };
        r.read_bgra = [](void* h, void*, std::uint32_t stride) {
            auto* self = static_cast<CountingFrame*>(h);
            ++self->reads;
            self->last_stride = stride;
            return self->read_result;
        };
        return r;
    }
};

TEST(DecodedFrameStorage, HoldsExactlyOneReferenceHoweverTheFrameIsCopied) {
    CountingFrame counter;
    {
        const auto wrapped = wrap_decoded_frame(counter.record());
        ASSERT_TRUE(wrapped.has_value());
        EXPECT_EQ(counter.references, 2);
        CastFrame copy = *wrapped;
        std::vector<CastFrame> many(5, copy);
        CastFrame moved = std::move(copy);
        // Copies share one storage, so addref ran once: the producer's reference plus the
        // storage's makes 2.
        EXPECT_EQ(counter.references, 2);
        // The owners are wrapped (1), the vector's elements (5) and moved (1). The moved-from copy
        // no longer counts.
        EXPECT_EQ(moved.storage.use_count(), 7);
    }
    EXPECT_EQ(counter.references, 1) << "the last copy gives its reference back";
}

TEST(DecodedFrameStorage, PassesTheRecordThrough) {
    CountingFrame counter;
    auto storage = std::make_shared<DecodedFrameStorage>(counter.record());
    const CastTexture view = storage->texture();
    EXPECT_EQ(view.device, nullptr);
    EXPECT_EQ(view.texture, nullptr);
    EXPECT_EQ(view.arraySlice, 3u);
    EXPECT_EQ(view.bt709, 1);
    EXPECT_TRUE(view.fullRange);
    storage->lock();
    storage->unlock();
    EXPECT_EQ(counter.locks, 1);
    EXPECT_EQ(counter.unlocks, 1);
}

TEST(DecodedFrameStorage, ReadBgraIsTrueExactlyWhenTheCallbackReturnsZero) {
    struct Case {
        int callback_result;
        bool expected;
    };
    // Only 0 means success; a positive result is a failure just as a negative one is.
    for (const Case c : {Case{0, true}, Case{1, false}, Case{-1, false}, Case{2, false}}) {
        CountingFrame counter;
        counter.read_result = c.callback_result;
        DecodedFrameStorage storage(counter.record());
        std::uint8_t pixel[4];
        EXPECT_EQ(storage.read_bgra(pixel, 2560), c.expected) << c.callback_result;
        EXPECT_EQ(counter.last_stride, 2560u);
    }
}

TEST(DecodedFrameStorage, NullCallbacksAreSkipped) {
    RtcVideoFrame bare{};
    bare.width = 2;
    bare.height = 2;
    DecodedFrameStorage storage(bare);
    storage.lock();
    storage.unlock();
    // Two rows of two four-byte pixels: a stride of 8 and 16 bytes in total.
    std::uint8_t pixels[16];
    EXPECT_FALSE(storage.read_bgra(pixels, 8));

    CountingFrame counter;
    // The release callback stays set here. Calling it without a matching addref would drop the
    // producer's own reference and leave 0.
    RtcVideoFrame no_addref = counter.record();
    no_addref.addref = nullptr;
    { DecodedFrameStorage unreferenced(no_addref); }
    EXPECT_EQ(counter.references, 1) << "no reference taken, none given back";
}

TEST(WrapDecodedFrame, TakesSizeAndTimestampFromTheRecord) {
    CountingFrame counter;
    const auto frame = wrap_decoded_frame(counter.record(1920, 1080));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 1920u);
    EXPECT_EQ(frame->height, 1080u);
    EXPECT_EQ(frame->stride, 0u);
    EXPECT_EQ(frame->timestamp, 123456);
    EXPECT_TRUE(frame->pixels.empty());
    ASSERT_NE(frame->storage, nullptr);
}

TEST(WrapDecodedFrame, NeverWrapsPicturesAboveTheLargestSide) {
    struct Case {
        int width;
        int height;
        bool wrapped;
    };
    // The limit of 1920 is inclusive and holds for each side separately: 1920x1920 passes, while
    // 1921x1080 and 1080x1921 do not. Zero and negative sides are refused too.
    const Case cases[] = {
        {1920, 1920, true},  {1080, 1920, true},  {1, 1, true},     {1921, 1080, false},
        {1080, 1921, false}, {4096, 2160, false}, {0, 1080, false}, {1920, -1, false},
    };
    for (const Case& c : cases) {
        CountingFrame counter;
        const auto frame = wrap_decoded_frame(counter.record(c.width, c.height));
        EXPECT_EQ(frame.has_value(), c.wrapped) << c.width << "x" << c.height;
        // A refused picture must leave the count at 1, or the producer's frame would never be
        // freed.
        EXPECT_EQ(counter.references, c.wrapped ? 2 : 1) << c.width << "x" << c.height;
    }
}

TEST(TakeFromSlot, AFrameTakenTwiceIsEmptyTheSecondTime) {
    CountingFrame counter;
    CastFrame slot = *wrap_decoded_frame(counter.record());
    const CastFrame first = take_from_slot(slot);
    EXPECT_EQ(first.width, 640u);
    EXPECT_NE(first.storage, nullptr);
    // The first take must reset the slot's size and timestamp as well as its storage, so a stale
    // picture size cannot be read from an emptied slot.
    const CastFrame second = take_from_slot(slot);
    EXPECT_EQ(second.width, 0u);
    EXPECT_EQ(second.height, 0u);
    EXPECT_EQ(second.timestamp, 0);
    EXPECT_EQ(second.storage, nullptr);
    EXPECT_TRUE(second.pixels.empty());
    EXPECT_EQ(counter.references, 2) << "the taken frame still holds its one reference";
}

}  // namespace
}  // namespace velvane
