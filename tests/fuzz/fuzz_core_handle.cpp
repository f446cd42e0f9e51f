// Feeds raw text to a receiving-role core with an attached session: handle
// never throws, and every answer parses with a boolean "ok" and a string
// "requestId".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "facade/core.hpp"
#include "core/json.hpp"
#include "tests/fakes/fakes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velvane::testing::reset_fakes();
    velvane::Core core(velvane::Json{
        {"role", "dst"}, {"channel", "cast"}, {"deviceId", "self"}, {"name", "Fuzz"}});
    core.handle(R"({"requestId":"a","op":"session.attach","args":{"peerId":"p","sessionId":"S"}})");
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string response = core.handle(text);
    const auto parsed = velvane::Json::parse(response, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) std::abort();
    const auto ok = parsed.find("ok");
    const auto request_id = parsed.find("requestId");
    if (ok == parsed.end() || !ok->is_boolean()) std::abort();
    if (request_id == parsed.end() || !request_id->is_string()) std::abort();
    return 0;
}
