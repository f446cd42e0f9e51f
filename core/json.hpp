#pragma once
// JSON text and typed argument readers shared by every subsystem.
//
// Json is nlohmann's standard value type: objects are sorted maps, numbers are
// signed, unsigned or floating point as the parser found them.
//
// All functions are stateless and re-entrant; they may be called from any
// thread at once. None of them changes its argument or returns a partial
// result: a failure is a thrown exception.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace velvane {

using Json = nlohmann::json;

// Text of 1 to 65536 bytes into a JSON object; at most 32 nested containers
// (the top-level object counts), no object naming a member twice (compared
// after escape decoding).
// Throws Error "INVALID_REQUEST" ("Request size is invalid", "JSON nesting
// exceeds limit", "Duplicate JSON object key", "Request must be a JSON
// object"), or the library's own nlohmann::json::parse_error for text that is
// not JSON; a number too large for a double (1e400) is refused the same way.
// The size check comes before any parsing.
Json parse_json(const std::string& text);

// The member `key` of `object` as a non-empty string of at most `maxLength`
// bytes without NUL characters.
// Throws Error "INVALID_ARGUMENT": "Expected string: <key>" when the object or
// member is missing or the member is not a string; "Invalid string: <key>"
// when it is empty, too long or holds a NUL.
std::string read_string(const Json& object, const char* key, std::size_t maxLength);

// The member `key` of `object` as a JSON integer in [0, limit].
// Throws Error "INVALID_ARGUMENT": "Expected integer: <key>" (missing, or not
// an integer: booleans, floats such as 1.0, strings and null are refused),
// "Negative integer: <key>", "Integer exceeds limit: <key>".
std::uint64_t read_integer(const Json& object, const char* key, std::uint64_t limit);

// Returns when `text` is valid UTF-8 (as the JSON library writes strings);
// otherwise throws the library's nlohmann::json::type_error, which callers
// that refuse a peer's text treat like any other JSON error.
void require_utf8(const std::string& text);

}  // namespace velvane
