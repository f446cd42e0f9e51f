// Feeds datagrams through the multicast DNS platform's receive path: the
// cache, the browse and resolve timers and the responder, on an offline
// platform that sends nothing. The first byte picks the source (on or off the
// subnet, mDNS port or not); the rest is the datagram.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/mdns/mdns_platform.hpp"

namespace {

using namespace velvane::platform;

MdnsPlatform& platform() {
    static MdnsPlatform* p = [] {
        auto* made = new MdnsPlatform(MdnsInterface{1, {192, 0, 2, 1}, {255, 255, 255, 0}},
                                      MdnsPlatform::OfflineTag{});
        DnsSdRegistration r;
        r.instance_name = "Velvane-fuzz-00000001._velvane._tcp.local";
        r.host_name = "vlhost.local";
        r.ipv4 = {192, 0, 2, 1};
        r.port = 49628;
        r.txt = {{"id", "fuzz"}, {"v", "1"}};
        made->start_register(r, 1, [](std::uint32_t, std::optional<DnsSdHandle>) {});
        made->start_browse("_velvane._tcp.local", 1,
                           [](std::uint32_t, std::vector<DnsSdBrowseRecord>) {});
        // Resolves time out after 3 s; this one stays for the short runs.
        made->start_resolve("fuzz-peer._velvane._tcp.local", 1,
                            [](std::uint32_t, std::optional<DnsSdResolved>) {});
        return made;
    }();
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto& p = platform();
    const std::uint8_t pick = data[0];
    const std::array<std::uint8_t, 4> source =
        (pick & 1) ? std::array<std::uint8_t, 4>{198, 51, 100, 2}
                   : std::array<std::uint8_t, 4>{192, 0, 2, 2};
    const std::uint16_t port = (pick & 2) ? 40000 : 5353;
    p.feed(std::span<const std::uint8_t>(data + 1, size - 1), source, port);
    if (p.cached_records() > 2048) std::abort();
    return 0;
}
