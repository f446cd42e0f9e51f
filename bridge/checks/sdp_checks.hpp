#pragma once
// Checks on text that arrives from the remote peer, run before it reaches
// webrtcbin (whose parsers accept almost anything). Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace velvane::bridge {

// Session description shape: first line "v=0", an "o=" and an "s=" line, at
// least one "m=" section. Counts the "m=" sections into *sections.
bool sdp_shape_ok(std::string_view sdp, int* sections = nullptr);

// An ICE candidate attribute (with or without the "candidate:" prefix, never
// with "a="): foundation, component, transport, priority, address, port,
// "typ" and type, then name/value extension pairs. Returns the candidate in
// "candidate:..." form, or nullopt.
std::optional<std::string> normalize_candidate(std::string_view candidate);

// ICE server URI: "stun:host[:port]", "turn:" / "turns:" with
// "?transport=..." allowed. Credentials are percent-escaped into TURN URLs.
struct IceServer {
    bool turn = false;  // property "turn-server", else "stun-server"
    std::string url;    // stun://host:port or turn(s)://user:pass@host:port[?query]
};
std::optional<IceServer> parse_ice_server(std::string_view uri, std::string_view username,
                                          std::string_view password);

// Replaces ICE passwords ("ice-pwd:" values and "pwd" forms) and URL
// credentials in a log line by their length.
std::string redact_secrets(std::string_view line);

}  // namespace velvane::bridge
