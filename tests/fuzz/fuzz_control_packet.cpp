// Feeds parsed text to the control packet check: only Error or the JSON
// library's exceptions may leave it, and an accepted packet is at most 8 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/control_packet.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    velvane::Json packet;
    try {
        packet = velvane::parse_json(text);
    } catch (const velvane::Error&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    try {
        velvane::validate_control_packet(packet);
    } catch (const velvane::Error&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    if (packet.dump().size() > velvane::kMaxControlPacketBytes) std::abort();
    return 0;
}
