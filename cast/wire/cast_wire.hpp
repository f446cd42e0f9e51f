#pragma once
// The byte encoding of the cast channel, shared by both directions: big-endian
// integers, length-prefixed printable strings, the three session magics, the
// video profile record and the 16-byte packet header of the framed stream
// (also the head of every audio message on the WebRTC data channel).
//
// Every check of received data goes through cast_wire_require, so every
// malformed or unexpected message surfaces as one std::runtime_error text,
// "Invalid cast wire data" (cast_wire_error).
//
// No state, no threads: plain functions over caller-owned buffers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velvane {

inline constexpr const char* cast_wire_error = "Invalid cast wire data";

// A magic is a u32 whose four bytes are four ASCII letters in reading order.
constexpr std::uint32_t cast_magic(const char (&letters)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3]));
}
inline constexpr std::uint32_t cast_magic_webrtc = cast_magic("VLCW");  // video over WebRTC
inline constexpr std::uint32_t cast_magic_media = cast_magic("VLCM");   // framed stream
inline constexpr std::uint32_t cast_magic_audio = cast_magic("VLCA");   // audio only

// Hello versions that go with the magics.
inline constexpr std::uint32_t cast_version_webrtc = 1;
inline constexpr std::uint32_t cast_version_audio = 1;
inline constexpr std::uint32_t cast_version_media = 3;

// Limits of the messages.
inline constexpr std::size_t cast_wire_max_string = 128;
inline constexpr std::uint32_t cast_wire_max_profiles = 8;
inline constexpr std::uint32_t cast_wire_max_sdp = 262144;

// Throws std::runtime_error(cast_wire_error) when `condition` is false.
void cast_wire_require(bool condition);

// Encoders: append to `out`.
void cast_wire_put_u8(std::vector<std::uint8_t>& out, std::uint8_t value);
void cast_wire_put_u32(std::vector<std::uint8_t>& out, std::uint32_t value);
void cast_wire_put_i32(std::vector<std::uint8_t>& out, std::int32_t value);
void cast_wire_put_i64(std::vector<std::uint8_t>& out, std::int64_t value);
// u16 big-endian length, then the bytes. Throws cast_wire_error when `s` is
// empty, longer than 128 bytes or holds a byte outside 0x20..0x7E; `out` is
// then unchanged.
void cast_wire_put_string(std::vector<std::uint8_t>& out, const std::string& s);

// Decoders: read from `data`, which must hold the stated number of bytes.
std::uint32_t cast_wire_get_u32(const std::uint8_t* data);  // 4 bytes
std::int32_t cast_wire_get_i32(const std::uint8_t* data);   // 4 bytes
std::int64_t cast_wire_get_i64(const std::uint8_t* data);   // 8 bytes
// Decodes one string at the start of `data` (`size` bytes available) and
// returns it; `consumed` receives its encoded length. Throws cast_wire_error
// when the encoding is truncated or breaks the string rules.
std::string cast_wire_get_string(const std::uint8_t* data, std::size_t size, std::size_t& consumed);

// One offered video profile: six u32 on the wire, in this order.
struct CastProfile {
    std::uint32_t heightClass = 0;  // 720 or 1080
    std::uint32_t width = 0;        // 16..1920, even
    std::uint32_t height = 0;       // 16..1920, even
    std::uint32_t fps = 0;          // 30 or 60
    std::uint32_t codec = 0;        // 1 H.264, 2 H.265
    std::uint32_t bitrate = 0;      // 100000..40000000 bit/s

    friend bool operator==(const CastProfile&, const CastProfile&) = default;
};
inline constexpr std::size_t cast_profile_size = 24;

// True when every field is in range, the shorter side is at most the height
// class and the longer side at most heightClass * 16 / 9 (integer arithmetic),
// so portrait and landscape pictures are both valid.
bool cast_profile_valid(const CastProfile& profile);
void cast_wire_put_profile(std::vector<std::uint8_t>& out, const CastProfile& profile);
// Decodes 24 bytes and validates the profile (cast_wire_error when invalid).
CastProfile cast_wire_get_profile(const std::uint8_t* data);

// Packet kinds of the framed stream.
enum class CastPacketKind : std::uint32_t {
    configuration = 1,  // codec configuration, put in front of the next access unit
    access_unit = 2,    // one coded video access unit
    aac = 3,            // one AAC-LC access unit
    audio_stop = 4,     // the sender stops its audio; no payload
    resize = 5,         // u32 width, u32 height
};

struct CastPacketHeader {
    std::uint32_t kind = 0;
    std::int64_t timestamp = 0;  // microseconds on the sender's clock
    std::uint32_t length = 0;    // payload bytes that follow the header

    friend bool operator==(const CastPacketHeader&, const CastPacketHeader&) = default;
};
inline constexpr std::size_t cast_packet_header_size = 16;
inline constexpr std::uint32_t cast_wire_max_configuration = 65536;
inline constexpr std::uint32_t cast_wire_max_access_unit = 2097152;
inline constexpr std::uint32_t cast_wire_max_aac = 65536;
inline constexpr std::uint32_t cast_wire_resize_length = 8;

// True when the header keeps the rules of its kind: timestamp >= 0 and a
// length of 1..65536 (configuration, AAC) or 1..2097152 (access unit);
// timestamp 0 and length 0 (audio stop) or 8 (resize); no other kind.
bool cast_packet_header_valid(const CastPacketHeader& header);
void cast_wire_put_header(std::vector<std::uint8_t>& out, const CastPacketHeader& header);
// Decodes 16 bytes and validates the header (cast_wire_error when invalid).
CastPacketHeader cast_wire_get_header(const std::uint8_t* data);

}  // namespace velvane
