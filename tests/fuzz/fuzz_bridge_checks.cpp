// Remote SDP, candidates and ICE server text through the bridge's checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/checks/sdp_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int sections = 0;
    (void)velvane::bridge::sdp_shape_ok(text, &sections);
    (void)velvane::bridge::normalize_candidate(text);
    const auto split = text.find('\n');
    const std::string_view uri = text.substr(0, split);
    const std::string_view rest = split == std::string_view::npos ? "" : text.substr(split + 1);
    (void)velvane::bridge::parse_ice_server(uri, rest, rest);
    (void)velvane::bridge::redact_secrets(text);
    // The rewrite is idempotent, and leaves text without a bundle alone.
    const std::string shared = velvane::bridge::share_bundle_transport(text);
    if (velvane::bridge::share_bundle_transport(shared) != shared) __builtin_trap();
    if (shared != text && shared.find("a=group:BUNDLE") == std::string::npos) __builtin_trap();
    return 0;
}
