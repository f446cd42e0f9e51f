#pragma once
// Shared by the core benchmarks: a receiving-role core with an attached
// session and the request texts they measure.
#include <string>

#include "facade/core.hpp"
#include "core/json.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane::bench {

inline Json receiver_config() {
    return Json{
        {"role", "dst"}, {"channel", "cast"}, {"deviceId", "bench-device"}, {"name", "Bench"}};
}

inline void attach(Core& core) {
    core.handle(
        R"({"requestId":"a","op":"session.attach","args":{"peerId":"peer","sessionId":"S"}})");
}

// A "session.receive" request whose packet has a compact form of exactly
// 8192 bytes; the request id is the first 32 characters of "requestId".
inline Json receive_packet() {
    Json packet{{"version", 1},
                {"sessionId", "S"},
                {"requestId", std::string(32, '0')},
                {"type", "LOAD"},
                {"payload",
                 {{"mediaId", "0123456789abcdef0123456789abcdef"},
                  {"url", "https://192.0.2.1:8443/media/x?token=y"},
                  {"mimeType", "video/mp4"},
                  {"pad", ""}}}};
    const auto size = packet.dump().size();
    packet["payload"]["pad"] = std::string(8192 - size, 'p');
    return packet;
}

inline std::string receive_text(const Json& packet) {
    return Json{{"requestId", "1"}, {"op", "session.receive"}, {"args", {{"packet", packet}}}}
        .dump();
}

}  // namespace velvane::bench
