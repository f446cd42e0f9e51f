// What DLNA controllers send the renderer: Seek targets, DesiredVolume texts,
// DIDL-Lite metadata and transport URLs. The first byte picks the reader;
// whatever the rest holds, an accepted value keeps the rules' bounds.
#include "receivers/dlna/dlna_backend.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receivers/dlna/upnp/upnp_text.hpp"

namespace {

bool only(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        if (const auto ms = velvane::parse_seek_target(text)) {
            constexpr std::int64_t kMax = (9999LL * 3600 + 59 * 60 + 59) * 1000 + 999;
            if (*ms < 0 || *ms > kMax || !only(text, "0123456789:.")) std::abort();
        }
        break;
    case 1:
        if (const auto volume = velvane::parse_desired_volume(text)) {
            if (*volume > 100 || !only(text, "0123456789")) std::abort();
        }
        break;
    case 2: {
        velvane::DlnaCommand command;
        command.type = "SET_URI";
        command.metadata = text;
        velvane::complete_set_uri(command);
        if (!command.error.empty() && (!command.title.empty() || !command.mime_type.empty()))
            std::abort();
        if (command.mime_type.find(':') != std::string::npos) std::abort();
        break;
    }
    default:
        if (velvane::upnp::is_web_url(text) && text.rfind("http://", 0) != 0 &&
            text.rfind("https://", 0) != 0) {
            std::abort();
        }
    }
    return 0;
}
