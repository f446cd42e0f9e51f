/*
 * Tests one settings record in three steps and throws at the first that fails: the back-end name,
 * the back-end against the target, then all remaining fields together.
 */
#include "core/cast_settings.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

namespace velvane::desktop {

void CastSettings::validate(const std::string& mode) const {
    static constexpr std::array<std::string_view, 5> backends{"auto", "dxgi-first", "dxgi",
                                                              "wgc", "gdi"};
    bool known = false;
    for (auto name : backends) known = known || capture_backend == name;
    if (!known) throw std::invalid_argument("Invalid capture backend");
    const bool monitor_only =
        capture_backend == "dxgi-first" || capture_backend == "dxgi" || capture_backend == "gdi";
    // rfind from position 0 can only match at the very start, so this is a prefix test:
    // "window:42" fails with "dxgi" but gets past here with "auto" or "wgc".
    if (monitor_only && target.rfind("window:", 0) == 0) {
        throw std::invalid_argument("DXGI/GDI only support monitor capture");
    }
    const bool valid = (mode == "media" || mode == "webrtc") &&
                       (height == 720 || height == 1080) && (fps == 30 || fps == 60) &&
                       codec <= 2 && bitrate >= 100000 && bitrate <= 40000000 &&
                       target.size() <= 256 && target.find('\0') == std::string::npos;
    if (!valid) throw std::invalid_argument("Invalid or unsupported screen cast settings");
}

}  // namespace velvane::desktop
