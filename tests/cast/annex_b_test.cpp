/*
 * Checks how an Annex B byte stream is cut into NAL units and how unit types are read, with codec
 * 1 for H.264 and 2 for H.265. The units are offsets into the caller's buffer: start is the first
 * byte of the start code, header the byte after it, and end one past the unit.
 */
#include "cast/decoder/annex_b.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velvane::annex_b {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AnnexB, SplitsThreeAndFourByteStartCodes) {
    // SPS (4-byte code), PPS (3-byte code), IDR (4-byte code).
    const Bytes data = {0,    0,    0, 1, 0x67, 0xAA, 0xBB, 0,    0,    1,
                        0x68, 0xCC, 0, 0, 0,    1,    0x65, 0x11, 0x22, 0x33};
    // The second code begins at 7 and its header is byte 10, so that unit ends at 12. The last
    // header is byte 16, where 0x65 & 0x1F gives type 5.
    const auto units = split_units(data.data(), data.size());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].start, 0u);
    EXPECT_EQ(units[0].header, 4u);
    EXPECT_EQ(units[0].end, 7u);
    EXPECT_EQ(units[1].start, 7u);
    EXPECT_EQ(units[1].end, 12u) << "the zero before the next code belongs to that code";
    EXPECT_EQ(units[2].start, 12u);
    EXPECT_EQ(units[2].end, data.size());
    EXPECT_EQ(unit_type(1, data[units[2].header]), 5);
}

TEST(AnnexB, EdgesOfTheData) {
    const struct {
        Bytes data;
        std::size_t units;
    } cases[] = {
        {{}, 0},
        {{0, 0, 1}, 0},                 // a start code without header byte
        {{0, 0, 1, 0x65}, 1},           // one header byte only
        {{0, 0, 1, 0, 0, 1, 0x41}, 1},  // an empty unit before a real one
        {{1, 2, 3, 4, 5}, 0},           // no start code at all
        {{0, 0, 0, 0, 0, 1, 0x09, 0xF0}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_units(c.data.data(), c.data.size()).size(), c.units);
    }
    // A null pointer counts as no data even when the length says 10.
    EXPECT_TRUE(split_units(nullptr, 10).empty());
    EXPECT_FALSE(contains_keyframe(1, nullptr, 10));
}

TEST(AnnexB, ParameterSetSlotsAndKeyframeTypes) {
    EXPECT_EQ(parameter_set_slot(1, 7), 0);
    EXPECT_EQ(parameter_set_slot(1, 8), 1);
    EXPECT_EQ(parameter_set_slot(1, 5), -1);
    EXPECT_EQ(parameter_set_slot(2, 32), 0);
    EXPECT_EQ(parameter_set_slot(2, 33), 1);
    EXPECT_EQ(parameter_set_slot(2, 34), 2);
    EXPECT_EQ(parameter_set_slot(2, 35), -1);
    EXPECT_EQ(unit_type(2, 0x40), 32);  // VPS header byte
    for (int type = 0; type < 64; ++type) {
        EXPECT_EQ(is_keyframe_type(2, type), type >= 16 && type <= 23) << type;
        EXPECT_EQ(is_keyframe_type(1, type), type == 5) << type;
    }
    const Bytes delta = {0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x9A};
    const Bytes idr = {0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65, 0x88};
    EXPECT_FALSE(contains_keyframe(1, delta.data(), delta.size()));
    EXPECT_TRUE(contains_keyframe(1, idr.data(), idr.size()));
    // H.265 keeps the type in bits 1 to 6: 0x2A >> 1 is 21, inside 16 to 23. Read as H.264 the
    // same byte gives 0x2A & 0x1F = 10, which is no keyframe.
    const Bytes cra = {0, 0, 0, 1, 0x2A, 0x01, 0xAF};  // H.265 type 21
    EXPECT_TRUE(contains_keyframe(2, cra.data(), cra.size()));
    EXPECT_FALSE(contains_keyframe(1, cra.data(), cra.size()));
}

}  // namespace
}  // namespace velvane::annex_b
