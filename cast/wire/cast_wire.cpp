/*
 * Converts integers, strings, video profiles and packet headers to big-endian bytes and back. The
 * encoders append to the caller's vector and the wider ones build on cast_wire_put_u32; the
 * decoders read through a bare pointer and build on cast_wire_get_u32. Except for strings, a
 * decoder is not told how many bytes exist, so the caller must check the size first. Profiles and
 * headers are validated when read but not when written, so a sender has to fill them correctly
 * itself.
 */
#include "cast/wire/cast_wire.hpp"

#include <stdexcept>

namespace velvane {

void cast_wire_require(bool condition) {
    if (!condition) {
        throw std::runtime_error(cast_wire_error);
    }
}

void cast_wire_put_u8(std::vector<std::uint8_t>& out, std::uint8_t value) { out.push_back(value); }

void cast_wire_put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Each cast keeps the low 8 bits, so 0x01020304 is appended as 01 02 03 04.
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void cast_wire_put_i32(std::vector<std::uint8_t>& out, std::int32_t value) {
    cast_wire_put_u32(out, static_cast<std::uint32_t>(value));
}

void cast_wire_put_i64(std::vector<std::uint8_t>& out, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    // The high half goes first, which makes the eight bytes one big-endian number: -2 becomes
    // seven FF bytes and FE.
    cast_wire_put_u32(out, static_cast<std::uint32_t>(bits >> 32));
    cast_wire_put_u32(out, static_cast<std::uint32_t>(bits));
}

namespace {

// An empty range counts as printable, so both callers check the length themselves.
bool printable(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] < 0x20 || data[i] > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

void cast_wire_put_string(std::vector<std::uint8_t>& out, const std::string& s) {
    cast_wire_require(!s.empty() && s.size() <= cast_wire_max_string &&
                      printable(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    // The high length byte can be a constant 0 because the limit of 128 fits in one byte. A limit
    // above 255 would need it computed; the decoder already reads both bytes.
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

std::uint32_t cast_wire_get_u32(const std::uint8_t* data) {
    // Widening before the shift matters: a uint8_t would promote to signed int, and a first byte
    // of 0x80 or more would reach its sign bit.
    return (static_cast<std::uint32_t>(data[0]) << 24) |
           (static_cast<std::uint32_t>(data[1]) << 16) |
           (static_cast<std::uint32_t>(data[2]) << 8) | static_cast<std::uint32_t>(data[3]);
}

std::int32_t cast_wire_get_i32(const std::uint8_t* data) {
    return static_cast<std::int32_t>(cast_wire_get_u32(data));
}

std::int64_t cast_wire_get_i64(const std::uint8_t* data) {
    const std::uint64_t bits =
        (static_cast<std::uint64_t>(cast_wire_get_u32(data)) << 32) | cast_wire_get_u32(data + 4);
    return static_cast<std::int64_t>(bits);
}

std::string cast_wire_get_string(const std::uint8_t* data, std::size_t size,
                                 std::size_t& consumed) {
    // Must come first: the next line reads two bytes, and size - 2 further down would wrap for a
    // smaller size.
    cast_wire_require(size >= 2);
    const std::size_t length = (static_cast<std::size_t>(data[0]) << 8) | data[1];
    // The length is compared with the bytes left before printable reads them. With size 5 and
    // length bytes 00 04, only 3 bytes remain and the call throws.
    cast_wire_require(length >= 1 && length <= cast_wire_max_string && size - 2 >= length &&
                      printable(data + 2, length));
    // Set only on success. A 5-character string gives 7, the offset at which the caller continues;
    // bytes after it are not examined.
    consumed = 2 + length;
    return std::string(reinterpret_cast<const char*>(data + 2), length);
}

bool cast_profile_valid(const CastProfile& p) {
    if (p.heightClass != 720 && p.heightClass != 1080) {
        return false;
    }
    const auto side_ok = [](std::uint32_t v) { return v >= 16 && v <= 1920 && v % 2 == 0; };
    if (!side_ok(p.width) || !side_ok(p.height)) {
        return false;
    }
    if ((p.fps != 30 && p.fps != 60) || (p.codec != 1 && p.codec != 2)) {
        return false;
    }
    if (p.bitrate < 100000 || p.bitrate > 40000000) {
        return false;
    }
    const std::uint32_t shorter = p.width < p.height ? p.width : p.height;
    const std::uint32_t longer = p.width < p.height ? p.height : p.width;
    // Multiplying before dividing keeps the ratio, since 16 / 9 alone is 1 in integers. Class 720
    // allows a longer side of 1280 and class 1080 one of 1920, so 720x1280 passes in class 720
    // while 1280x736 fails on its shorter side.
    return shorter <= p.heightClass && longer <= p.heightClass * 16 / 9;
}

void cast_wire_put_profile(std::vector<std::uint8_t>& out, const CastProfile& p) {
    // This order must match the offsets in cast_wire_get_profile.
    for (std::uint32_t v : {p.heightClass, p.width, p.height, p.fps, p.codec, p.bitrate}) {
        cast_wire_put_u32(out, v);
    }
}

CastProfile cast_wire_get_profile(const std::uint8_t* data) {
    CastProfile p;
    p.heightClass = cast_wire_get_u32(data);
    p.width = cast_wire_get_u32(data + 4);
    p.height = cast_wire_get_u32(data + 8);
    p.fps = cast_wire_get_u32(data + 12);
    p.codec = cast_wire_get_u32(data + 16);
    p.bitrate = cast_wire_get_u32(data + 20);
    cast_wire_require(cast_profile_valid(p));
    return p;
}

bool cast_packet_header_valid(const CastPacketHeader& h) {
    // The enum has a fixed underlying type, so any received u32 may be cast to it. An unknown kind
    // such as 9 matches no case and reaches the final return false.
    switch (static_cast<CastPacketKind>(h.kind)) {
        case CastPacketKind::configuration:
            return h.timestamp >= 0 && h.length >= 1 && h.length <= cast_wire_max_configuration;
        case CastPacketKind::access_unit:
            return h.timestamp >= 0 && h.length >= 1 && h.length <= cast_wire_max_access_unit;
        case CastPacketKind::aac:
            return h.timestamp >= 0 && h.length >= 1 && h.length <= cast_wire_max_aac;
        case CastPacketKind::audio_stop:
            return h.timestamp == 0 && h.length == 0;
        case CastPacketKind::resize:
            return h.timestamp == 0 && h.length == cast_wire_resize_length;
    }
    return false;
}

void cast_wire_put_header(std::vector<std::uint8_t>& out, const CastPacketHeader& h) {
    cast_wire_put_u32(out, h.kind);
    cast_wire_put_i64(out, h.timestamp);
    cast_wire_put_u32(out, h.length);
}

CastPacketHeader cast_wire_get_header(const std::uint8_t* data) {
    CastPacketHeader h;
    h.kind = cast_wire_get_u32(data);
    h.timestamp = cast_wire_get_i64(data + 4);
    h.length = cast_wire_get_u32(data + 12);
    // This bounds the length by kind but cannot tell whether the payload is there. The WebRTC
    // audio path compares it itself: a length of 100 needs a message of 116 bytes.
    cast_wire_require(cast_packet_header_valid(h));
    return h;
}

}  // namespace velvane
