// Transport URLs and SSDP search sources as controllers send them: the host
// a URL names and whether it is this host's loopback, and the SSDP search
// gate's reading of a source address and target. The first byte picks the
// reader; whatever the rest holds, the answers keep their rules.
#include "platform/host_addresses.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receivers/dlna/upnp/ssdp_gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        const std::string_view host = velvane::url_host(text);
        // The host is a piece of the URL itself, never longer than it.
        if (!host.empty() && (host.data() < text.data() || host.data() + host.size() > text.data() + text.size()))
            std::abort();
        velvane::names_loopback_host(host);
        break;
    }
    case 1:
        // Every name under localhost is loopback, whatever comes before.
        if (!text.empty() && text.find('%') == std::string::npos && text.find('[') == std::string::npos &&
            !velvane::names_loopback_host(text + ".localhost"))
            std::abort();
        velvane::names_loopback_host(text);
        break;
    default: {
        velvane::upnp::SearchGate gate({{0xC0000201u, 0xFFFFFF00u}}, 6, [](std::uint32_t) { return false; });
        const std::size_t cut = text.find('\n');
        const std::string source = text.substr(0, cut);
        const std::string target = cut == std::string::npos ? "" : text.substr(cut + 1);
        const auto now = velvane::upnp::SearchGate::Clock::now();
        for (int i = 0; i < 8; ++i) gate.admit(source, target, now);
        // Five full searches at once never all get through.
        int answered = 0;
        for (int i = 0; i < 5; ++i) answered += gate.admit("192.0.2.9", "ssdp:all", now) ? 1 : 0;
        if (answered > 4) std::abort();
        break;
    }
    }
    return 0;
}
