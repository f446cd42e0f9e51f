/*
 * Parses request text under limits on size, nesting and repeated keys, and reads typed members
 * with uniform errors. parse_json tests the size, lets the library parse while a callback follows
 * the open containers, and finally requires an object at the top. read_string and read_integer
 * work on an already built value: each checks one member and returns a copy of it.
 */
#include "core/json.hpp"

#include <set>
#include <vector>

namespace velvane {

namespace {

constexpr std::size_t kMaxRequestBytes = 65536;
constexpr int kMaxNesting = 32;

}  // namespace

Json parse_json(const std::string& text) {
    if (text.empty() || text.size() > kMaxRequestBytes) {
        throw Error("INVALID_REQUEST", "Request size is invalid");
    }

    // The checks run inside the parser's callback so that hostile text is
    // refused while the parser descends, not after it built the whole tree.
    int depth = 0;
    // One set of keys per open object, innermost last. Arrays add none, so a name may recur in
    // nested or sibling objects but not within one object.
    std::vector<std::set<std::string>> keys;
    const Json::parser_callback_t check = [&depth, &keys](int, Json::parse_event_t event,
                                                          Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // Counted before the test, so the 32nd open container passes and the 33rd throws.
                if (++depth > kMaxNesting) {
                    throw Error("INVALID_REQUEST", "JSON nesting exceeds limit");
                }
                if (event == Json::parse_event_t::object_start) {
                    keys.emplace_back();
                }
                break;
            case Json::parse_event_t::object_end:
                --depth;
                keys.pop_back();
                break;
            case Json::parse_event_t::array_end:
                --depth;
                break;
            case Json::parse_event_t::key:
                if (!keys.back().insert(parsed.get_ref<const std::string&>()).second) {
                    throw Error("INVALID_REQUEST", "Duplicate JSON object key");
                }
                break;
            case Json::parse_event_t::value:
                break;
        }
        // False would make the parser silently discard the value.
        return true;
    };

    Json value;
    // Only the library's range error is translated; an Error thrown by the callback passes through
    // unchanged.
    try {
        value = Json::parse(text, check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::out_of_range& error) {
        // A number beyond the range of a double ("1e400") is text this
        // system cannot read: refused like any other malformed text.
        throw Json::parse_error::create(101, 0, error.what(), nullptr);
    }
    if (!value.is_object()) {
        throw Error("INVALID_REQUEST", "Request must be a JSON object");
    }
    return value;
}

std::string read_string(const Json& object, const char* key, std::size_t maxLength) {
    const std::string name(key);
    if (!object.is_object()) {
        throw Error("INVALID_ARGUMENT", "Expected string: " + name);
    }
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        throw Error("INVALID_ARGUMENT", "Expected string: " + name);
    }
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > maxLength || text.find('\0') != std::string::npos) {
        throw Error("INVALID_ARGUMENT", "Invalid string: " + name);
    }
    return text;
}

std::uint64_t read_integer(const Json& object, const char* key, std::uint64_t limit) {
    const std::string name(key);
    if (!object.is_object()) {
        throw Error("INVALID_ARGUMENT", "Expected integer: " + name);
    }
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) {
        throw Error("INVALID_ARGUMENT", "Expected integer: " + name);
    }
    std::uint64_t value = 0;
    // The parser stores non-negative integers as unsigned, but a value built in code from an int
    // is signed. Its sign must be tested before the cast, which would turn -1 into
    // 18446744073709551615.
    if (it->is_number_unsigned()) {
        value = it->get<std::uint64_t>();
    } else {
        const auto signed_value = it->get<std::int64_t>();
        if (signed_value < 0) {
            throw Error("INVALID_ARGUMENT", "Negative integer: " + name);
        }
        value = static_cast<std::uint64_t>(signed_value);
    }
    if (value > limit) {
        throw Error("INVALID_ARGUMENT", "Integer exceeds limit: " + name);
    }
    return value;
}

// Serialises the text only for the strict handler's throw and drops the output.
void require_utf8(const std::string& text) {
    (void)Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace velvane
