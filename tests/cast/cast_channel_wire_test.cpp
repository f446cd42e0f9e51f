/*
 * Checks the wire encoders and decoders on buffers in memory, without any connection. Most tests
 * are tables whose rows sit on both sides of a limit, and each row goes through the validity
 * check, the encoder and the decoder. Strings are refused when they are written as well as when
 * they are read. Profiles and packet headers are written unchecked and refused only on reading,
 * which lets the tests encode invalid ones. Refusals share one error text.
 */
#include "cast/wire/cast_wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// True only for a std::runtime_error with exactly this text. No exception or another message gives
// false, and an exception of another type escapes and fails the test.
bool throws_wire_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) == "Invalid cast wire data";
    }
    return false;
}

TEST(CastWire, IntegersAreBigEndian) {
    Bytes out;
    cast_wire_put_u32(out, 0x01020304U);
    cast_wire_put_i32(out, -1);
    cast_wire_put_i64(out, 0x0102030405060708LL);
    cast_wire_put_i64(out, -2);
    cast_wire_put_u8(out, 7);
    // The values take 4 + 4 + 8 + 8 + 1 = 25 bytes with no padding, so they start at offsets 0, 4,
    // 8, 16 and 24. Negative numbers are in two's complement: -2 becomes seven 0xff bytes and a
    // final 0xfe.
    const Bytes expected = {1, 2, 3, 4,    0xff, 0xff, 0xff, 0xff, 1,    2,    3,    4, 5,
                            6, 7, 8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 7};
    EXPECT_EQ(out, expected);
    EXPECT_EQ(cast_wire_get_u32(out.data()), 0x01020304U);
    EXPECT_EQ(cast_wire_get_i32(out.data() + 4), -1);
    EXPECT_EQ(cast_wire_get_i64(out.data() + 8), 0x0102030405060708LL);
    EXPECT_EQ(cast_wire_get_i64(out.data() + 16), -2);
}

TEST(CastWire, MagicsAreFourLettersInReadingOrder) {
    Bytes out;
    cast_wire_put_u32(out, cast_magic_webrtc);
    cast_wire_put_u32(out, cast_magic_media);
    cast_wire_put_u32(out, cast_magic_audio);
    // The letters read forwards because the highest byte goes out first: 0x564C434D is sent as 56
    // 4C 43 4D, which is VLCM.
    EXPECT_EQ(std::string(out.begin(), out.end()), "VLCWVLCMVLCA");
}

TEST(CastWire, Strings) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Valid text has 1 to 128 bytes, each from space (0x20) to tilde (0x7e). The NUL is appended
    // as a separate string because a literal converted to std::string would end at it.
    const Case cases[] = {
        {"a", true},
        {std::string(128, 'x'), true},
        {" ~printable edges~ ", true},
        {"", false},
        {std::string(129, 'x'), false},
        {"tab\there", false},
        {"del\x7f", false},
        {"high\x80", false},
        {"nul" + std::string(1, '\0'), false},
        {"newline\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The byte already in the buffer shows that the encoder appends and does not overwrite. In
        // the refused cases it also shows that the text is checked before anything is written.
        Bytes out = {9};
        if (c.valid) {
            cast_wire_put_string(out, c.text);
            // One existing byte, two length bytes and the text: "a" gives 4 in total.
            ASSERT_EQ(out.size(), 3 + c.text.size());
            EXPECT_EQ(out[1], 0);  // the first length byte is always 0
            EXPECT_EQ(out[2], c.text.size());
            std::size_t consumed = 0;
            EXPECT_EQ(cast_wire_get_string(out.data() + 1, out.size() - 1, consumed), c.text);
            // consumed includes the two length bytes, so a caller can advance by it to reach the
            // next field.
            EXPECT_EQ(consumed, out.size() - 1);
        } else {
            EXPECT_TRUE(throws_wire_error([&] { cast_wire_put_string(out, c.text); }));
            EXPECT_EQ(out, Bytes{9});
        }
    }
}

TEST(CastWire, ReceivedStringsAreCheckedLikeSentOnes) {
    // Each row has to be refused without reading beyond its size. The first is empty and its data
    // pointer may be null, so the size has to be checked before the length bytes are touched. In
    // {0, 3, 'a', 'b'} three characters are promised and two are present.
    const Bytes cases[] = {
        {},                 // no length
        {0},                // half a length
        {0, 0},             // empty
        {0, 3, 'a', 'b'},   // truncated
        {0, 129},           // too long (and truncated)
        {1, 0},             // 256: above the limit
        {0, 2, 'a', 0x09},  // control byte
        {0, 2, 'a', 0xff},  // not ASCII
    };
    for (const Bytes& c : cases) {
        std::size_t consumed = 0;
        EXPECT_TRUE(throws_wire_error([&] { cast_wire_get_string(c.data(), c.size(), consumed); }))
            << c.size();
    }
}

TEST(CastWire, Profiles) {
    struct Case {
        CastProfile profile;
        bool valid;
    };
    // The limits apply to the shorter and longer side, not to width and height, so portrait sizes
    // pass as well. The shorter side may not exceed the class and the longer one may not exceed
    // class * 16 / 9: 1280 for 720 and 1920 for 1080. The bit rate range of 100000 to 40000000
    // includes both ends.
    const Case cases[] = {
        {{1080, 1920, 1080, 30, 1, 4000000}, true},
        {{1080, 1080, 1920, 30, 1, 4000000}, true},   // portrait
        {{1080, 1082, 1920, 30, 1, 4000000}, false},  // shorter side above the class
        {{1080, 1920, 1088, 30, 1, 4000000}, false},  // shorter side above the class
        {{720, 1280, 720, 60, 2, 100000}, true},
        {{720, 1282, 720, 60, 2, 100000}, false},  // longer side above 720 * 16 / 9
        {{720, 720, 1280, 30, 2, 40000000}, true},
        {{720, 1920, 1080, 30, 1, 4000000}, false},  // too big for the class
        {{1080, 16, 16, 30, 1, 4000000}, true},
        {{1080, 14, 16, 30, 1, 4000000}, false},      // below 16
        {{1080, 1921, 1080, 30, 1, 4000000}, false},  // odd and above 1920
        {{1080, 1279, 720, 30, 1, 4000000}, false},   // odd
        {{1000, 1280, 720, 30, 1, 4000000}, false},   // no such class
        {{1080, 1920, 1080, 25, 1, 4000000}, false},  // frame rate
        {{1080, 1920, 1080, 30, 0, 4000000}, false},  // codec
        {{1080, 1920, 1080, 30, 3, 4000000}, false},
        {{1080, 1920, 1080, 30, 1, 99999}, false},  // bit rate
        {{1080, 1920, 1080, 30, 1, 40000001}, false},
    };
    for (const Case& c : cases) {
        const CastProfile& p = c.profile;
        SCOPED_TRACE(std::to_string(p.heightClass) + " " + std::to_string(p.width) + "x" +
                     std::to_string(p.height) + " " + std::to_string(p.fps) + " " +
                     std::to_string(p.codec) + " " + std::to_string(p.bitrate));
        EXPECT_EQ(cast_profile_valid(p), c.valid);
        Bytes out;
        cast_wire_put_profile(out, p);
        ASSERT_EQ(out.size(), cast_profile_size);
        // Reading the first and last fields at fixed offsets ties down the layout. A round trip
        // alone would also succeed if the encoder and decoder shared the same wrong order.
        EXPECT_EQ(cast_wire_get_u32(out.data()), p.heightClass);
        EXPECT_EQ(cast_wire_get_u32(out.data() + 20), p.bitrate);
        if (c.valid) {
            EXPECT_EQ(cast_wire_get_profile(out.data()), p);
        } else {
            EXPECT_TRUE(throws_wire_error([&] { cast_wire_get_profile(out.data()); }));
        }
    }
}

TEST(CastWire, PacketHeaders) {
    struct Case {
        std::uint32_t kind;
        std::int64_t timestamp;
        std::uint32_t length;
        bool valid;
    };
    // Kinds 1 and 3 carry 1 to 65536 bytes and kind 2 up to 2097152, with timestamps of zero or
    // more. Kind 4 requires both values to be zero, and kind 5 a zero timestamp with exactly 8
    // bytes. The last row is kind 2 with the top bit set, which has to be refused and not masked.
    const Case cases[] = {
        {1, 0, 1, true},        {1, 5, 65536, true},
        {1, 0, 0, false},       {1, 0, 65537, false},
        {1, -1, 10, false},     {2, 0x7fffffffffffffffLL, 2097152, true},
        {2, 0, 2097153, false}, {2, 0, 0, false},
        {2, -5, 100, false},    {3, 123456789, 1, true},
        {3, 0, 65536, true},    {3, 0, 65537, false},
        {3, -1, 10, false},     {4, 0, 0, true},
        {4, 1, 0, false},       {4, 0, 1, false},
        {5, 0, 8, true},        {5, 0, 7, false},
        {5, 1, 8, false},       {0, 0, 1, false},
        {6, 0, 1, false},       {0x80000002U, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.timestamp) + " " +
                     std::to_string(c.length));
        const CastPacketHeader header{c.kind, c.timestamp, c.length};
        EXPECT_EQ(cast_packet_header_valid(header), c.valid);
        Bytes out;
        cast_wire_put_header(out, header);
        ASSERT_EQ(out.size(), cast_packet_header_size);
        // The fields lie at offsets 0, 4 and 12, since the timestamp takes eight bytes.
        EXPECT_EQ(cast_wire_get_u32(out.data()), c.kind);
        EXPECT_EQ(cast_wire_get_i64(out.data() + 4), c.timestamp);
        EXPECT_EQ(cast_wire_get_u32(out.data() + 12), c.length);
        if (c.valid) {
            EXPECT_EQ(cast_wire_get_header(out.data()), header);
        } else {
            // The decoder applies the same rules as cast_packet_header_valid, so a caller that
            // gets a header back can rely on its length.
            EXPECT_TRUE(throws_wire_error([&] { cast_wire_get_header(out.data()); }));
        }
    }
}

TEST(CastWire, RequireThrowsTheOneText) {
    EXPECT_NO_THROW(cast_wire_require(true));
    EXPECT_TRUE(throws_wire_error([] { cast_wire_require(false); }));
}

}  // namespace
}  // namespace velvane
