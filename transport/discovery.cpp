/*
 * Turns DNS-SD records into a list of peers that have proved reachable, and answers the probes of
 * other devices. The factory opens the probe sockets first, because their port goes into the TXT
 * record, and then creates the DNS-SD service. After that each poll() makes one pass: it takes
 * records into the candidate map, reads waiting datagrams, expires and sends probes, and builds
 * the list from the verified candidates. Reading comes before expiry, so a reply already waiting
 * in a socket still counts when poll() runs late.
 */
#include "transport/discovery.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "core/random_hex.hpp"

namespace velvane {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds the map, whose keys come from the network.
constexpr std::size_t kMaxCandidates = 128;
// Caps the reads from each socket in one pass, so a flood of datagrams cannot keep poll() in its
// loop.
constexpr int kDatagramsPerPoll = 64;
// Holds the longest reply a candidate can expect: 4 prefix characters, an id of up to 128, a port
// of up to 5 digits, a 32-digit nonce and two spaces make 171.
constexpr std::size_t kDatagramBuffer = 512;
// A peer is probed again 5 s after its reply and stays listed while that probe runs. One that
// falls silent therefore leaves the list about 6.5 s after its last reply, at the next poll, and
// is tried again 3 s later.
constexpr auto kProbeDeadline = 1500ms;
constexpr auto kReprobeAfterReply = 5s;
constexpr auto kReprobeAfterMiss = 3s;
const std::string kProbePrefix = "VL1 ";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The 36 characters are the 4 of the prefix and 32 hex digits. A reply has spaces after the
// prefix, so it never passes as a request and two devices cannot keep answering each other's
// replies.
bool is_probe_request(std::string_view datagram) {
    return datagram.size() == 36 && datagram.starts_with(kProbePrefix) &&
           std::all_of(datagram.begin() + 4, datagram.end(), is_lower_hex);
}

// Takes digits only, so a sign or a space fails. Five characters keep the sum at 99999 or less,
// well inside unsigned: "65535" passes, "65536" and "0" fail the range check, and "00080" reads as
// 80.
std::optional<std::uint16_t> parse_probe_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Accepts address literals only: a host name fails to parse, so no lookup can block here.
// Unspecified and multicast addresses are refused because a reply must come back from the very
// address that was probed.
std::optional<asio::ip::address> parse_host(const std::string& host) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    if (address.is_v4()) {
        const auto v4 = address.to_v4();
        if (v4.is_unspecified() || v4.is_multicast()) return std::nullopt;
    } else {
        const auto v6 = address.to_v6();
        if (v6.is_unspecified() || v6.is_multicast()) return std::nullopt;
    }
    return address;
}

// One instance at one host. With an empty nonce it rests until next_probe; with a nonce set it
// waits for a reply until expiry. The verified flag is separate and outlasts a new probe until
// that probe is missed.
struct ProbeCandidate {
    std::string instance;
    std::string host;
    asio::ip::address address;  // host, parsed (scope id included)
    std::uint16_t port = 0;
    std::string device_id;
    std::string name;
    std::uint16_t probe_port = 0;
    std::string nonce;  // empty when no probe is outstanding
    // The default is the clock's epoch, so a new candidate is probed in the same pass that adds
    // it.
    Clock::time_point next_probe{};
    Clock::time_point expiry{};
    bool verified = false;
};

}  // namespace

struct Discovery::Impl {
    // Immutable after creation.
    std::string device_id;
    std::uint16_t control_port = 0;
    // The role in our own TXT record, required of browsed records and
    // written into device entries; the device record's own role decides
    // whether we announce or browse.
    std::string announced_role;
    std::string device_role;
    std::function<Clock::time_point()> clock;

    // Owned by the facade's thread (no lock: every call comes from there).
    asio::io_context io;  // never run; the sockets are used synchronously
    udp::socket v4{io};
    std::optional<udp::socket> v6;
    std::unique_ptr<DnsSdService> dns_sd;
    // Keyed by "instance|host", so an instance seen at two addresses has two entries, each probed
    // on its own.
    std::map<std::string, ProbeCandidate> candidates;
    // The list as last published; poll() raises an event only when the new one differs.
    Json devices = Json::array();
    std::uint32_t last_status = 0;

    // The service goes first, so the probe port it advertises stays open until the service is
    // gone.
    ~Impl() {
        dns_sd.reset();
        boost::system::error_code ec;
        if (v6) v6->close(ec);
        v4.close(ec);
    }

    void take_record(const DnsSdInstance& record) {
        if (record.removed) {
            // A removal names only the instance, so its entries for all hosts go.
            std::erase_if(candidates,
                          [&](const auto& entry) { return entry.second.instance == record.name; });
            return;
        }
        auto candidate = validate(record);
        if (!candidate) return;
        const std::string key = record.name + "|" + record.host;
        auto it = candidates.find(key);
        // Records for the same instance arrive again and again. While id and ports are unchanged,
        // only the name is refreshed, which keeps the verified flag and a running probe. A changed
        // port brings a fresh, unverified entry that must answer a probe first.
        if (it != candidates.end() && it->second.device_id == candidate->device_id &&
            it->second.probe_port == candidate->probe_port && it->second.port == candidate->port) {
            it->second.name = candidate->name;
            return;
        }
        if (candidates.size() >= kMaxCandidates) return;
        candidates[key] = std::move(*candidate);
    }

    std::optional<ProbeCandidate> validate(const DnsSdInstance& record) const {
        const auto& txt = record.txt;
        // Checked up front because at() below throws on a missing key.
        for (const char* key : {"id", "name", "probe", "v", "role"}) {
            if (!txt.contains(key)) return std::nullopt;
        }
        const auto& id = txt.at("id");
        const auto& name = txt.at("name");
        if (txt.at("v") != "1" || txt.at("role") != announced_role) return std::nullopt;
        // Refusing our own id keeps this device from listing its own announcement.
        if (id.empty() || id.size() > 128 || id == device_id) return std::nullopt;
        if (name.empty() || name.size() > 250 || record.port == 0) return std::nullopt;
        auto probe_port = parse_probe_port(txt.at("probe"));
        if (!probe_port) return std::nullopt;
        auto address = parse_host(record.host);
        if (!address) return std::nullopt;
        ProbeCandidate c;
        c.instance = record.name;
        c.host = record.host;
        c.address = *address;
        c.port = record.port;
        c.device_id = id;
        c.name = name;
        c.probe_port = *probe_port;
        return c;
    }

    void send_datagram(const std::string& text, const udp::endpoint& destination) {
        // The socket must match the address family. Without an IPv6 socket the datagram is
        // dropped, and the probe then expires like any unanswered one.
        udp::socket* socket = destination.address().is_v4() ? &v4 : (v6 ? &*v6 : nullptr);
        if (!socket || !socket->is_open()) return;
        boost::system::error_code ec;
        socket->send_to(asio::buffer(text), destination, 0, ec);
    }

    void read_probes(udp::socket* socket) {
        if (!socket || !socket->is_open()) return;
        char buffer[kDatagramBuffer];
        for (int i = 0; i < kDatagramsPerPoll; ++i) {
            udp::endpoint source;
            boost::system::error_code ec;
            const std::size_t size = socket->receive_from(asio::buffer(buffer), source, 0, ec);
            // The sockets do not block, so an empty queue shows up here as an error and ends the
            // reading.
            if (ec) return;
            const std::string_view datagram(buffer, size);
            if (control_port != 0 && is_probe_request(datagram)) {
                // The reply repeats the asker's nonce: "VL1 <nonce>" is answered with "VL1 <id>
                // <port> <nonce>", sent to the address and port the request came from.
                send_datagram(kProbePrefix + device_id + " " + std::to_string(control_port) + " " +
                                  std::string(datagram.substr(4)),
                              source);
                continue;
            }
            for (auto& [key, c] : candidates) {
                // Only a candidate with a running probe can match, and the address comparison
                // includes the IPv6 scope id.
                if (c.nonce.empty() || c.probe_port != source.port() ||
                    c.address != source.address()) {
                    continue;
                }
                // The whole text must agree, so a reply confirms the id and control port from the
                // TXT record as well as the nonce.
                if (datagram ==
                    kProbePrefix + c.device_id + " " + std::to_string(c.port) + " " + c.nonce) {
                    c.verified = true;
                    // Ends the probe, so a duplicate of this reply has no further effect.
                    c.nonce.clear();
                    c.next_probe = clock() + kReprobeAfterReply;
                }
            }
        }
    }

    Json poll() {
        Json events = Json::array();
        for (const auto& record : dns_sd->instances()) take_record(record);
        read_probes(&v4);
        read_probes(v6 ? &*v6 : nullptr);

        const auto now = clock();
        for (auto& [key, c] : candidates) {
            // A miss sets next_probe 3 s ahead, so the check below does not send another probe in
            // the same pass.
            if (!c.nonce.empty() && now >= c.expiry) {
                c.verified = false;
                c.nonce.clear();
                c.next_probe = now + kReprobeAfterMiss;
            }
            if (c.nonce.empty() && now >= c.next_probe) {
                c.nonce = random_hex(16);
                c.expiry = now + kProbeDeadline;
                send_datagram(kProbePrefix + c.nonce, udp::endpoint(c.address, c.probe_port));
            }
        }

        std::map<std::string, Json> by_id;
        for (const auto& [key, c] : candidates) {
            if (!c.verified) continue;
            if (by_id.contains(c.device_id) && c.host.find(':') != std::string::npos) continue;
            by_id[c.device_id] = Json{{"deviceId", c.device_id},
                                      {"name", c.name},
                                      {"host", c.host},
                                      {"port", c.port},
                                      {"role", announced_role}};
        }
        Json list = Json::array();
        // The map gives a fixed order by id, so the comparison below sees real changes and not a
        // different order.
        for (auto& [id, entry] : by_id) list.push_back(std::move(entry));
        if (list != devices) {
            devices = list;
            events.push_back(Json{{"type", "devices.changed"}, {"data", std::move(list)}});
        }
        const std::uint32_t status = dns_sd->status();
        // Reports a code once, when it changes, and not on each poll while it lasts.
        if (status != last_status) {
            last_status = status;
            events.push_back(Json{{"type", "discovery.error"}, {"data", Json{{"code", status}}}});
        }
        return events;
    }
};

struct DiscoveryFactory {
    // Reads the device record before opening anything. Whatever throws later, the unique_ptr
    // closes the sockets already open.
    static std::unique_ptr<Discovery> make(const Json& device, std::uint16_t control_port,
                                           bool files_channel, DiscoveryHooks hooks) {
        auto impl = std::make_unique<Discovery::Impl>();
        impl->device_id = device.at("deviceId").get<std::string>();
        const std::string name = device.at("name").get<std::string>();
        impl->device_role = device.at("role").get<std::string>();
        impl->control_port = control_port;
        impl->announced_role = files_channel ? "src" : "dst";
        impl->clock = hooks.clock ? hooks.clock : [] { return Clock::now(); };

        impl->v4.open(udp::v4());
        // Port 0 lets the system choose; the chosen port is read back for the TXT record.
        impl->v4.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
        impl->v4.non_blocking(true);
        const std::uint16_t probe_port = impl->v4.local_endpoint().port();

        {
            // IPv6 is optional: the first failing step skips the rest and leaves v6 empty. It
            // binds the same port as IPv4, since the TXT record has room for one probe port, and
            // v6_only keeps the two binds from clashing.
            boost::system::error_code ec;
            udp::socket v6(impl->io);
            v6.open(udp::v6(), ec);
            if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
            if (!ec) v6.bind(udp::endpoint(asio::ip::address_v6::any(), probe_port), ec);
            if (!ec) v6.non_blocking(true, ec);
            if (!ec) {
                impl->v6.emplace(std::move(v6));
            } else {
                v6.close(ec);
            }
        }

        DnsSdConfig config;
        config.service_type = files_channel ? "_vlfiles._tcp" : "_velvane._tcp";
        // substr takes a shorter id whole; the random suffix tells apart instances whose ids begin
        // alike.
        config.instance_name = "Velvane-" + impl->device_id.substr(0, 8) + "-" + random_hex(4);
        config.port = control_port;
        config.txt = {{"id", impl->device_id},
                      {"name", name},
                      {"probe", std::to_string(probe_port)},
                      {"role", impl->announced_role},
                      {"v", "1"}};
        // A "src" device on the files channel both announces and browses.
        config.announce = impl->device_role == "dst" || files_channel;
        config.browse = impl->device_role == "src";
        impl->dns_sd = hooks.dns_sd ? hooks.dns_sd(config) : make_dns_sd_service(config);
        if (!impl->dns_sd) throw std::runtime_error("Cannot create DNS-SD service");
        return std::unique_ptr<Discovery>(new Discovery(std::move(impl)));
    }
};

Discovery::Discovery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Discovery::~Discovery() = default;

Json Discovery::devices() const { return impl_->devices; }

Json Discovery::poll() { return impl_->poll(); }

std::unique_ptr<Discovery> make_discovery(const Json& device, std::uint16_t control_port,
                                          bool files_channel) {
    return DiscoveryFactory::make(device, control_port, files_channel, {});
}

std::unique_ptr<Discovery> make_discovery(const Json& device, std::uint16_t control_port,
                                          bool files_channel, DiscoveryHooks hooks) {
    return DiscoveryFactory::make(device, control_port, files_channel, std::move(hooks));
}

}  // namespace velvane
