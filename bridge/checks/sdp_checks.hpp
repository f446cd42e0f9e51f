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

// An offer whose BUNDLE group names sections with ICE credentials of their
// own (senders that offer one transport per section in case the answer
// refuses the bundle write it so). Once the answer accepts the group, every
// bundled section runs on the transport of the group's first section (the
// offerer's tagged section), so the other sections are given its ice-ufrag
// and ice-pwd, and their own candidates, which address transports the
// bundle leaves unused, are dropped. Every other line is kept as it came;
// text without such a group comes back unchanged. Lines end in CRLF.
std::string share_bundle_transport(std::string_view sdp);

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
