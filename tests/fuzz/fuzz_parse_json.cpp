// parse_json on arbitrary bytes: it may only return an object or throw one of
// its documented exceptions.
#include "core/json.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto value = velvane::parse_json(text);
        if (!value.is_object()) std::abort();
        (void)value.dump();
    } catch (const velvane::Error& e) {
        if (e.code() != "INVALID_REQUEST") std::abort();
    } catch (const nlohmann::json::parse_error&) {
    }
    return 0;
}
