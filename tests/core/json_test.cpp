/*
 * Runs tables of inputs through parse_json, read_string and read_integer and checks the value
 * returned or the Error thrown, down to its code and message text. Calls to parse_json are wrapped
 * in outcome_of, which turns an exception into a value that can be compared; the two reader tests
 * catch Error inside their loops, since there a returned value has to be compared as well. Their
 * input objects come from the library's own Json::parse, so they do not depend on parse_json.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velvane {
namespace {

// What a call threw: an Error's code and message, "parse_error" for the JSON
// library's own parse error, nothing when it returned.
struct Outcome {
    std::optional<std::string> code;
    std::string message;
};

// An exception of another type is not caught here and ends the test as a failure, so a wrong
// exception type cannot pass for an expected outcome.
template <typename F>
Outcome outcome_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return {e.code(), e.what()};
    } catch (const nlohmann::json::parse_error& e) {
        return {"parse_error", e.what()};
    }
    return {};
}

// For example nested(3) gives {"a":[[]]}. The count must be at least 2: with 1 the key would have
// no value and the text would not be JSON, and with 0 the repeat count would be negative.
std::string nested(int containers) {
    // An object holding containers-1 nested arrays.
    return "{\"a\":" + std::string(containers - 1, '[') + std::string(containers - 1, ']') + "}";
}

// nested_objects(2) gives {"a":{"a":1}}: the innermost value is a plain number, so the depth
// equals the argument.
std::string nested_objects(int objects) {
    std::string text;
    for (int i = 0; i < objects; ++i) text += "{\"a\":";
    return text + "1" + std::string(objects, '}');
}

// The fixed characters number 8, six before the filler and two after it, so 65536 asks for 65528
// letters. An argument below 8 would wrap the unsigned subtraction.
std::string object_of_size(std::size_t bytes) {
    // {"k":"xxx...x"} padded to exactly `bytes`.
    return "{\"k\":\"" + std::string(bytes - 8, 'x') + "\"}";
}

TEST(ParseJson, Limits) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> code;
        std::string message;
    };
    // The depth rows count objects and arrays together: nested(33) is one object around 32 arrays.
    // Keys are compared after escapes are decoded, so the escaped spelling of ab collides with the
    // plain one, and only within one object, so the three "a" keys in the sibling row do not
    // clash.
    const Case cases[] = {
        {"empty", "", "INVALID_REQUEST", "Request size is invalid"},
        {"65536 bytes", object_of_size(65536), std::nullopt, ""},
        {"65537 bytes", object_of_size(65537), "INVALID_REQUEST", "Request size is invalid"},
        // Size comes before parsing: an oversized non-JSON text is a size error.
        {"65537 bytes of garbage", std::string(65537, '!'), "INVALID_REQUEST",
         "Request size is invalid"},
        {"32 containers", nested(32), std::nullopt, ""},
        {"33 containers", nested(33), "INVALID_REQUEST", "JSON nesting exceeds limit"},
        {"32 objects", nested_objects(32), std::nullopt, ""},
        {"33 objects", nested_objects(33), "INVALID_REQUEST", "JSON nesting exceeds limit"},
        {"array top", "[]", "INVALID_REQUEST", "Request must be a JSON object"},
        {"string top", "\"x\"", "INVALID_REQUEST", "Request must be a JSON object"},
        {"number top", "1", "INVALID_REQUEST", "Request must be a JSON object"},
        {"true top", "true", "INVALID_REQUEST", "Request must be a JSON object"},
        {"false top", "false", "INVALID_REQUEST", "Request must be a JSON object"},
        {"null top", "null", "INVALID_REQUEST", "Request must be a JSON object"},
        {"empty object", "{}", std::nullopt, ""},
        {"duplicate", R"({"a":1,"a":2})", "INVALID_REQUEST", "Duplicate JSON object key"},
        {"duplicate through escape", R"({"ab":1,"\u0061b":2})", "INVALID_REQUEST",
         "Duplicate JSON object key"},
        {"duplicate deep", R"({"x":[{"a":1,"a":1}]})", "INVALID_REQUEST",
         "Duplicate JSON object key"},
        {"same key in siblings", R"({"x":{"a":1},"y":{"a":2},"a":3})", std::nullopt, ""},
        {"trailing text", R"({"a":1} x)", "parse_error", ""},
        {"two values", R"({"a":1}{})", "parse_error", ""},
        {"comment", "{\"a\":1 /* c */}", "parse_error", ""},
        {"bad utf8", "{\"a\":\"\xff\"}", "parse_error", ""},
        {"syntax", "{\"a\":}", "parse_error", ""},
        // Valid JSON that no double holds is refused as malformed text.
        {"number out of range", R"({"a":5e66677})", "parse_error", ""},
        // The check runs while parsing: the duplicate wins over a later syntax error.
        {"duplicate before syntax error", R"({"a":1,"a":2,)", "INVALID_REQUEST",
         "Duplicate JSON object key"},
    };
    for (const auto& c : cases) {
        const auto got = outcome_of([&] { parse_json(c.text); });
        EXPECT_EQ(got.code, c.code) << c.name << ": " << got.message;
        // The library's wording is not pinned, so parse_error rows leave the message empty and
        // only their code is compared.
        if (c.code && *c.code != "parse_error") {
            EXPECT_EQ(got.message, c.message) << c.name;
        }
    }
}

TEST(ParseJson, KeepsEveryValueWithItsNumberKind) {
    // The value of big is 2^64, one more than a 64-bit unsigned integer holds, so it falls back to
    // a float; 1.0 and 1e3 are floats because of how they are written, though their values are
    // whole.
    const auto value =
        parse_json(R"({"u":1,"s":-1,"f":1.0,"e":1e3,"big":18446744073709551616,"n":null,)"
                   R"("a":[1,{"b":true}],"t":"\u00e9"})");
    EXPECT_TRUE(value["u"].is_number_unsigned());
    // is_number_integer is also true for unsigned numbers, so the second test is what proves that
    // a negative number is stored as signed.
    EXPECT_TRUE(value["s"].is_number_integer() && !value["s"].is_number_unsigned());
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_TRUE(value["e"].is_number_float());
    EXPECT_TRUE(value["big"].is_number_float());
    EXPECT_TRUE(value["n"].is_null());
    EXPECT_EQ(value["a"][1]["b"], true);
    EXPECT_EQ(value["t"], "\xc3\xa9");
    EXPECT_EQ(value.size(), 8u);
}

TEST(ReadString, Cases) {
    const auto object = Json::parse(R"({"four":"abcd","five":"abcde","empty":"","number":3,)"
                                    R"("nul":"a\u0000b","wide":"\u00e9\u00e9\u00e9","null":null})");
    struct Case {
        Json object;
        const char* key;
        std::optional<std::string> value;
        std::string message;
    };
    // The maximum is 4 bytes. A value that is absent or not a string gives "Expected string"; a
    // string that is empty, too long or holds a NUL byte gives "Invalid string".
    const Case cases[] = {
        {object, "four", "abcd", ""},
        {object, "five", std::nullopt, "Invalid string: five"},
        {object, "empty", std::nullopt, "Invalid string: empty"},
        {object, "number", std::nullopt, "Expected string: number"},
        {object, "null", std::nullopt, "Expected string: null"},
        {object, "missing", std::nullopt, "Expected string: missing"},
        {object, "nul", std::nullopt, "Invalid string: nul"},
        // Three two-byte letters: 6 bytes, over a maximum of 4.
        {object, "wide", std::nullopt, "Invalid string: wide"},
        {Json::array({"four"}), "four", std::nullopt, "Expected string: four"},
    };
    for (const auto& c : cases) {
        try {
            const auto got = read_string(c.object, c.key, 4);
            EXPECT_EQ(c.value, got) << c.key;
        } catch (const Error& e) {
            EXPECT_FALSE(c.value.has_value()) << c.key;
            EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
    }
}

TEST(ReadInteger, Cases) {
    const auto object = Json::parse(R"({"ten":10,"eleven":11,"minus":-1,"float":1.0,"exp":1e1,)"
                                    R"("bool":true,"text":"3","null":null,"mzero":-0,)"
                                    R"("max":18446744073709551615})");
    struct Case {
        const char* key;
        std::uint64_t limit;
        std::optional<std::uint64_t> value;
        std::string message;
    };
    // The limit is inclusive: 10 passes a limit of 10. The type is judged by how the number is
    // stored, so 1e1 is refused although it equals 10. A -0 is a signed zero and passes as 0,
    // which means the sign check must look at the value and not at the signed type.
    const Case cases[] = {
        {"ten", 10, 10, ""},
        {"eleven", 10, std::nullopt, "Integer exceeds limit: eleven"},
        {"minus", 10, std::nullopt, "Negative integer: minus"},
        {"float", 10, std::nullopt, "Expected integer: float"},
        {"exp", 10, std::nullopt, "Expected integer: exp"},
        {"bool", 10, std::nullopt, "Expected integer: bool"},
        {"text", 10, std::nullopt, "Expected integer: text"},
        {"null", 10, std::nullopt, "Expected integer: null"},
        {"missing", 10, std::nullopt, "Expected integer: missing"},
        {"mzero", 10, 0, ""},
        {"max", UINT64_MAX, UINT64_MAX, ""},
        {"max", UINT64_MAX - 1, std::nullopt, "Integer exceeds limit: max"},
    };
    for (const auto& c : cases) {
        try {
            const auto got = read_integer(object, c.key, c.limit);
            EXPECT_EQ(c.value, got) << c.key;
        } catch (const Error& e) {
            EXPECT_FALSE(c.value.has_value()) << c.key << ": " << e.what();
            EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
    }
    try {
        read_integer(Json("x"), "ten", 10);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Expected integer: ten");
    }
}

TEST(Error, CarriesCodeAndMessageAndCopies) {
    const Error original("LIMIT_EXCEEDED", "Too much");
    const Error copy = original;  // NOLINT: copying is the point
    EXPECT_EQ(copy.code(), "LIMIT_EXCEEDED");
    EXPECT_STREQ(copy.what(), "Too much");
    // Throwing copies the object again, and the handler knows only the standard base class: the
    // text has to survive both.
    try {
        throw copy;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too much");
    }
}

}  // namespace
}  // namespace velvane
