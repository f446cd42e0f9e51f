#pragma once
// DNS message codec for multicast DNS (RFC 1035 wire format, RFC 6762 class
// bits). Parses a whole message or rejects it; writes a message within a size
// limit or reports that it does not fit. No other project code is used, so
// every responder and querier of the program can share it.
//
// Names are text: labels joined with "."; a "." or "\" inside a label is
// written "\." or "\\". Parsing enforces labels of at most 63 bytes,
// compression pointers that point before the segment that holds them, at
// most 16 pointers per name, and a dotted name shorter than 256 characters.
//
// Pure functions and plain values; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velvane::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t qclass = kClassIn;  // low 15 bits
    bool unicast_response = false;    // top bit of the class
    bool operator==(const Question&) const = default;
};

struct PtrData {
    std::string target;
    bool operator==(const PtrData&) const = default;
};
struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
    bool operator==(const SrvData&) const = default;
};
struct TxtData {
    std::vector<std::string> items;  // each at most 255 bytes
    bool operator==(const TxtData&) const = default;
};
struct AData {
    std::array<std::uint8_t, 4> address{};
    bool operator==(const AData&) const = default;
};
struct AaaaData {
    std::array<std::uint8_t, 16> address{};
    bool operator==(const AaaaData&) const = default;
};
struct RawData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const RawData&) const = default;
};
using RecordData = std::variant<RawData, PtrData, SrvData, TxtData, AData, AaaaData>;

struct Record {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t rclass = kClassIn;  // low 15 bits
    bool cache_flush = false;         // top bit of the class
    std::uint32_t ttl = 0;
    // The alternative must match the type for PTR, SRV, TXT, A and AAAA;
    // every other type carries RawData.
    RecordData data;
    bool operator==(const Record&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;
    bool operator==(const Message&) const = default;

    bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// The whole message, or nullopt when anything in it is malformed.
std::optional<Message> parse_message(std::span<const std::uint8_t> bytes);

enum class WriteError { none, does_not_fit, invalid_name, invalid_data };

struct WriteOptions {
    std::size_t limit = 9000;  // bytes
    bool compress = true;
};

// The encoded message, or nullopt with the reason in *error (when given).
// Never truncates.
std::optional<std::vector<std::uint8_t>> write_message(const Message& message,
                                                       const WriteOptions& options,
                                                       WriteError* error = nullptr);

// Splits name text into raw labels (escapes removed). A single trailing dot
// is allowed; empty labels, labels over 63 bytes and names of 256 or more
// dotted characters are refused. "" is the root (no labels).
std::optional<std::vector<std::string>> split_name(std::string_view name);

// Joins raw labels into name text, escaping "." and "\".
std::string join_labels(const std::vector<std::string>& labels);

// One label escaped for use inside name text.
std::string escape_label(std::string_view label);

// ASCII case-insensitive comparison of name text.
bool names_equal(std::string_view a, std::string_view b);

// Lower-cases ASCII, for use as a map key of names.
std::string name_key(std::string_view name);

}  // namespace velvane::dns
