// Datagrams through the AirPlay responder's query handling, without a socket:
// an offline responder with both services published (one with a dotted
// instance label) answers into a sink that re-parses every packet. The first
// byte picks the source (bits 0-1: on the subnet, loopback, off the subnet,
// no interface chosen) and the source port (bit 2: 5353, else 12345) and
// advances the clock by 0..1270 ms (bits 3-7); the rest is the datagram.
#include "airplay/discovery/mdnsd_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dns/dns_message.hpp"

namespace {

mdnsd_service service(const char *type, const char *instance, uint16_t port) {
    mdnsd_service s{};
    std::snprintf(s.type, sizeof s.type, "%s", type);
    std::snprintf(s.instance, sizeof s.instance, "%s", instance);
    s.port = port;
    const char *items[] = {"ch=2", "md=", "pk=0123456789abcdef"};
    for (const char *item : items) {
        const auto n = std::strlen(item);
        s.txt[s.txt_length] = static_cast<uint8_t>(n);
        std::memcpy(s.txt + s.txt_length + 1, item, n);
        s.txt_length += 1 + static_cast<int>(n);
    }
    s.published = 1;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static int64_t now = 1000000;
    const uint8_t control = data[0];
    now += (control >> 3) * 41;

    mdnsd *m = mdnsd_new("vl-airplay-021122334455.local");
    mdnsd_set_clock(m, [] { return now; });
    const bool no_interface = (control & 3) == 3;
    mdnsd_interface interface;
    if (!no_interface) interface = {{192, 0, 2, 1}, {255, 255, 255, 0}};
    mdnsd_start_offline(m, interface, [](std::span<const uint8_t> bytes, const sockaddr_in &) {
        // Every packet the responder builds is a well-formed response.
        const auto parsed = velvane::dns::parse_message(bytes);
        if (!parsed || !parsed->is_response() || bytes.size() > 1500) std::abort();
    });
    const auto raop = service("_raop._tcp.local", "021122334455@Living Room._raop._tcp.local", 7000);
    const auto airplay = service("_airplay._tcp.local", "Living\\.Room._airplay._tcp.local", 7001);
    mdnsd_set_services(m, &airplay, &raop);

    static const char *sources[] = {"192.0.2.2", "127.0.0.1", "198.51.100.2", "192.0.2.2"};
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons((control & 4) != 0 ? 5353 : 12345);
    inet_pton(AF_INET, sources[control & 3], &from.sin_addr);
    mdnsd_handle_datagram(m, std::span<const uint8_t>(data + 1, size - 1), from);
    mdnsd_announce(m, 4500);
    mdnsd_free(m);
    return 0;
}
