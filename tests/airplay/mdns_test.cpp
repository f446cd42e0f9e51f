/*
 * Tests an AirPlay service advertisement and the multicast DNS responder beneath it at three
 * levels. Plain calls check creation, feature bits and the choice of interface. The Offline class
 * hands query bytes straight to the responder under a settable clock and collects what it would
 * send, so timing rules are checked without sockets. The other tests register services inside
 * fresh network namespaces and compare what zeroconf, avahi-browse and a raw querier see with the
 * advertisement's own TXT bytes. Those tests usually register, wait out the announcements' second,
 * query, withdraw, and then expect port 5353 to be free.
 */
#include "airplay/discovery/dnssd.h"
#include "airplay/discovery/mdnsd_internal.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/dns/dns_message.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

// The advertisement and its responder. Everything that opens a socket runs in
// a namespace made here: the responder in side A of a NetnsPair (192.0.2.1,
// with a default route via B so the real interface rule picks A's veth), the
// peers (python3-zeroconf, avahi-daemon with avahi-browse, the raw querier)
// in side B (192.0.2.2, plus 198.51.100.2 as an off-subnet source).

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using velvane::testing::NetnsPair;
using velvane::testing::Process;
using velvane::testing::ProcessOptions;
namespace dns = velvane::dns;
using Clock = std::chrono::steady_clock;

// Six raw bytes, not text. The same address reappears as 021122334455 in the RAOP label and the
// host name, and as 02:11:22:33:44:55 in the deviceid item, so a change here must be made in all
// of those expectations.
const std::string kHw = std::string("\x02\x11\x22\x33\x44\x55", 6);
// The instance names end in a dot because that is how the zeroconf peer reports them. kHost has no
// final dot, so expect_resolved adds one before it compares the server name.
const char *kRaopName = "021122334455@Living Room._raop._tcp.local.";
const char *kAirplayName = "Living Room._airplay._tcp.local.";
const char *kHost = "vl-airplay-021122334455.local";

std::string source_path(const std::string &relative) {
    const char *root = std::getenv("VL_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}

// Writes two lowercase digits per byte, the form the zeroconf peer uses in txt_hex. The cast to
// unsigned char matters for bytes from 0x80 up: where char is signed, 0xBC would be widened to
// ffffffbc and the three-byte buffer would keep only "ff".
std::string to_hex(const char *bytes, int length) {
    std::string out;
    char pair[3];
    for (int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(bytes[i]));
        out += pair;
    }
    return out;
}

// Splits a TXT record in wire form, where each string follows a byte that holds its length. The
// bytes 04 'c' 'h' '=' '2' give "ch=2" and move pos on by 5. The input must be a whole record,
// because a length byte is followed without a check against the end; a zero length gives an empty
// item.
std::vector<std::string> txt_items(const char *bytes, int length) {
    std::vector<std::string> items;
    for (int pos = 0; pos < length;) {
        const int n = static_cast<unsigned char>(bytes[pos]);
        items.emplace_back(bytes + pos + 1, static_cast<std::size_t>(n));
        pos += 1 + n;
    }
    return items;
}

// Lets a unique_ptr own the C handle, so that an ASSERT that leaves a test early still frees the
// advertisement. Freeing also stops a responder that is still running, which the descriptor test
// at the end relies on.
struct AdvertDeleter {
    void operator()(dnssd_t *a) const { advert_free(a); }
};
using Advert = std::unique_ptr<dnssd_t, AdvertDeleter>;

// Creates an advertisement with a fixed 64-character public key, so that the expected "pk=" item
// is the same throughout. It uses EXPECT because ASSERT cannot leave a function that returns a
// value; after a failed creation the caller receives null.
Advert make_advert(const std::string &name, const std::string &hw = kHw, int password = 0) {
    // Starts at a value that no case expects, so a creation that forgets to write the error cannot
    // pass as success.
    int error = -1;
    Advert a(advert_new(name.c_str(), static_cast<int>(name.size()), hw.data(),
                        static_cast<int>(hw.size()), password, &error));
    EXPECT_EQ(error, 0) << name;
    if (a) advert_set_pk(a.get(), std::string(64, 'a').c_str());
    return a;
}

// --- the advertisement ---

TEST(AirplayAdvert, CreationErrors) {
    // length_delta is added to the true length of the name, which gives a declared length that
    // disagrees with the string. One too many and one too few both expect error 6, the code also
    // expected when nothing is left before ".local". A 64-byte name or a seven-byte hardware
    // address expects error 1, while 63 bytes is still accepted.
    struct Case {
        std::string name;
        int length_delta;
        std::string hw;
        int error;
    } cases[] = {
        {"Living Room", 0, kHw, 0},
        {"Living Room.local", 0, kHw, 0},
        {std::string(63, 'n'), 0, kHw, 0},
        {".local", 0, kHw, 6},
        {".local.x", 0, kHw, 6},
        {"Living Room", 1, kHw, 6},
        {"Living Room", -1, kHw, 6},
        {std::string(64, 'n'), 0, kHw, 1},
        {"Living Room", 0, kHw + "\x66", 1},
    };
    for (const auto &c : cases) {
        int error = -1;
        Advert a(advert_new(c.name.c_str(), static_cast<int>(c.name.size()) + c.length_delta,
                            c.hw.data(), static_cast<int>(c.hw.size()), 0, &error));
        EXPECT_EQ(error, c.error) << c.name;
        // The handle and the error code must agree: a null result with error 0, or a handle with
        // an error set, fails here.
        EXPECT_EQ(a != nullptr, c.error == 0) << c.name;
    }
    // A ".local" suffix is cut from the stored name, so the 17 bytes given come back as the 11
    // bytes of "Living Room", and the reported length follows the shortened name.
    auto a = make_advert("Living Room.local");
    int length = 0;
    EXPECT_EQ(std::string(advert_name(a.get(), &length)), "Living Room");
    EXPECT_EQ(length, 11);
    const char *hw = advert_hw_addr(a.get(), &length);
    EXPECT_EQ(std::string(hw, static_cast<std::size_t>(length)), kHw);
    advert_raop_txt(a.get(), &length);
    EXPECT_EQ(length, 0) << "filled by the registration";
}

TEST(AirplayAdvert, FeatureBits) {
    auto a = make_advert("Living Room");
    EXPECT_EQ(advert_features(a.get()), 0x5A7FFEE6u);
    // The steps build on one another, so each expected mask includes the earlier changes. From
    // ...E6, setting bit 0 gives ...E7 and clearing bit 1 gives ...E5; bit 42 then appears as
    // 0x400 in the upper half. Bits 64 and -1 lie outside the mask and must leave it alone. Bit 5
    // is already set in 0xE5, so the value 2 shows only that such a value does not clear it.
    struct Step {
        int bit, value;
        uint64_t expected;
    } steps[] = {
        {0, 1, 0x5A7FFEE7u},  {1, 0, 0x5A7FFEE5u},  {42, 1, 0x0000'0400'5A7F'FEE5u},
        {63, 1, 0x8000'0400'5A7F'FEE5u}, {64, 1, 0x8000'0400'5A7F'FEE5u},
        {-1, 1, 0x8000'0400'5A7F'FEE5u}, {5, 2, 0x8000'0400'5A7F'FEE5u},
        {63, 0, 0x0000'0400'5A7F'FEE5u},
    };
    for (const auto &s : steps) {
        advert_set_feature(a.get(), s.bit, s.value);
        EXPECT_EQ(advert_features(a.get()), s.expected) << s.bit << "=" << s.value;
    }
}

// Registration opens the responder's socket: inside a fresh namespace.
TEST(AirplayAdvert, TxtRecordsInTableOrder) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
                  // The three password modes differ in the RAOP record: mode 0 gives pw=false and
                  // sf=0x4, mode 1 gives sf=0x8c and mode 2 gives sf=0x84, both with pw=true. The
                  // AirPlay record follows the pw item but keeps flags=0x4 in all three.
                  for (int password : {0, 1, 2}) {
                      auto a = make_advert("Living Room", kHw, password);
                      // The program's feature changes: ft 0x527C5ED7,0x400.
                      const uint64_t wanted = 0x0000'0400'527C'5ED7u;
                      // Writes all 64 bits one by one, so the result does not depend on the
                      // default mask. The TXT item prints the low 32 bits first and the high 32
                      // bits second, which turns bit 42 into the trailing 0x400.
                      for (int bit = 0; bit < 64; ++bit) {
                          advert_set_feature(a.get(), bit, int((wanted >> bit) & 1));
                      }
                      // The TXT buffers are empty until registration, so features, key and
                      // password mode must be in place before this call if they are to appear in
                      // the record.
                      ASSERT_EQ(advert_register_raop(a.get(), 7000), 0);
                      ASSERT_EQ(advert_register_airplay(a.get(), 7001), 0);
                      const std::string pk(64, 'a');
                      const char *pw = password ? "pw=true" : "pw=false";
                      const char *sf = password == 1 ? "sf=0x8c" : password ? "sf=0x84" : "sf=0x4";
                      int length = 0;
                      const char *raop = advert_raop_txt(a.get(), &length);
                      // Compares the list in order as well as in content, because peers receive
                      // the record's bytes exactly as the table lays them out.
                      EXPECT_EQ(txt_items(raop, length),
                                (std::vector<std::string>{
                                    "ch=2", "cn=0,1,2,3", "da=true", "et=0,3,5", "vv=2",
                                    "ft=0x527C5ED7,0x400", "am=AppleTV3,2", "md=", "rhd=5.6.0.0",
                                    pw, "sr=44100", "ss=16", "sv=false", "tp=UDP", "txtvers=1",
                                    sf, "vs=220.68", "vn=65537", "pk=" + pk}))
                          << password;
                      const char *airplay = advert_airplay_txt(a.get(), &length);
                      EXPECT_EQ(txt_items(airplay, length),
                                (std::vector<std::string>{
                                    "deviceid=02:11:22:33:44:55", "features=0x527C5ED7,0x400", pw,
                                    "flags=0x4", "model=AppleTV3,2", "pk=" + pk,
                                    "pi=4d577920-44dd-1223-7e50-16ce5d37b651", "srcvers=220.68",
                                    "vv=2"}))
                          << password;
                      advert_withdraw_airplay(a.get());
                      advert_withdraw_raop(a.get());
                  }
                  // A public key that leaves no room: -1, nothing published.
                  auto a = make_advert("Living Room");
                  // With its "pk=" prefix this key makes a string of 303 bytes, while the single
                  // length byte of a TXT string reaches only 255.
                  advert_set_pk(a.get(), std::string(300, 'f').c_str());
                  EXPECT_EQ(advert_register_raop(a.get(), 7000), -1);
              }));
}

// --- the interface rule ---

// GET /info copies a TXT record on the server thread while the owner thread
// registers the service again (with other feature bits): every copy is a
// whole record of one registration, never a mix or a half-cleared buffer.
TEST(AirplayAdvert, TxtCopiesWhileTheServiceIsRegisteredAgain) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
        auto a = make_advert("Living Room");
        std::atomic<bool> done{false};
        // torn counts copies that are not one complete record, and copies counts those examined.
        // Both are atomic because the reader thread writes them while the main thread polls.
        std::atomic<int> copies{0}, torn{0};
        std::thread reader([&] {
            char txt[ADVERT_TXT_SIZE];
            while (!done) {
                const int length = advert_copy_txt(a.get(), 0, txt, sizeof txt);
                // A result of zero or less means there was no record to copy at that moment. It is
                // not a torn copy, so it is left out of both counts.
                if (length <= 0) continue;
                const auto items = txt_items(txt, length);
                // A whole RAOP record has 19 items with "ft" at index 5. The writer switches only
                // bit 0, so the two legal values end in E6 and E7; a wrong item count or another
                // feature value shows a mixture of two registrations.
                const bool whole = items.size() == 19 && (items[5] == "ft=0x5A7FFEE6,0x0" ||
                                                          items[5] == "ft=0x5A7FFEE7,0x0");
                torn += whole ? 0 : 1;
                // Raised after the check, so a nonzero count means that at least one copy has been
                // fully examined.
                ++copies;
            }
        });
        // Even rounds clear feature bit 0 and odd rounds set it, so neighbouring registrations
        // always differ in a byte the reader can recognise.
        for (int k = 0; k < 40; ++k) {
            advert_set_feature(a.get(), 0, k % 2);
            ASSERT_EQ(0, advert_register_raop(a.get(), 7000));
            advert_withdraw_raop(a.get());
        }
        // Forty registrations may finish before the reader is first scheduled. The wait gives it
        // up to two seconds to examine a record, since a run with no copies would prove nothing.
        velvane::testing::wait_until([&] { return copies > 0; }, std::chrono::seconds(2));
        done = true;
        reader.join();
        EXPECT_GT(copies.load(), 0);
        EXPECT_EQ(0, torn.load());
        char small[8];
        // Eight bytes cannot hold the record, and the call reports -1 instead of returning a
        // shortened copy. A null advertisement gives the same answer.
        EXPECT_EQ(-1, advert_copy_txt(a.get(), 0, small, sizeof small));
        EXPECT_EQ(-1, advert_copy_txt(nullptr, 0, small, sizeof small));
    }));
}

velvane::Ipv4Adapter adapter(std::uint32_t index, std::string name, bool gateway = true,
                             std::vector<std::array<std::uint8_t, 4>> addresses = {{10, 0, 0, 1}},
                             bool up = true, bool loopback = false) {
    velvane::Ipv4Adapter a;
    a.index = index;
    a.name = std::move(name);
    a.up = up;
    a.loopback = loopback;
    a.has_gateway = gateway;
    for (auto &address : addresses) a.addresses.push_back({address, {255, 255, 0, 0}});
    return a;
}

TEST(MdnsInterfaceRule, Table) {
    const std::array<std::uint8_t, 4> zero{}, second{10, 0, 0, 2};
    struct Case {
        const char *what;
        std::vector<velvane::Ipv4Adapter> adapters;
        std::optional<std::array<std::uint8_t, 4>> address;
    } cases[] = {
        {"a plain adapter with a gateway", {adapter(2, "eth0")}, {{10, 0, 0, 1}}},
        {"index order, not listing order",
         {adapter(5, "eth1", true, {second}), adapter(3, "eth0")},
         {{10, 0, 0, 1}}},
        {"no gateway is skipped", {adapter(1, "eth0", false), adapter(2, "eth1", true, {second})},
         second},
        {"down is skipped", {adapter(1, "eth0", true, {{10, 0, 0, 1}}, false)}, std::nullopt},
        {"loopback is skipped",
         {adapter(1, "lo", true, {{127, 0, 0, 1}}, true, true)},
         std::nullopt},
        {"Hyper-V", {adapter(1, "Hyper-V switch"), adapter(2, "eth1", true, {second})}, second},
        {"Virtual", {adapter(1, "VirtualBox net"), adapter(2, "eth1", true, {second})}, second},
        {"WSL", {adapter(1, "WSL bridge"), adapter(2, "eth1", true, {second})}, second},
        {"vEthernet", {adapter(1, "vEthernet (x)"), adapter(2, "eth1", true, {second})}, second},
        {"the words are matched as written", {adapter(1, "virtual0")}, {{10, 0, 0, 1}}},
        {"no address", {adapter(1, "eth0", true, {})}, std::nullopt},
        {"0.0.0.0 is no address", {adapter(1, "eth0", true, {zero, second})}, second},
        {"veth of a test namespace", {adapter(7, "veth-vl123a")}, {{10, 0, 0, 1}}},
        {"empty listing", {}, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto chosen = mdnsd_choose_interface(c.adapters);
        // This must stop the test on a mismatch, because the expected address is dereferenced
        // below once a choice has been made.
        ASSERT_EQ(chosen.has_value(), c.address.has_value()) << c.what;
        if (chosen) {
            EXPECT_EQ(chosen->address, *c.address) << c.what;
            EXPECT_EQ(chosen->netmask, (std::array<std::uint8_t, 4>{255, 255, 0, 0})) << c.what;
        }
    }
}

// --- query handling without a socket ---

struct Sent {
    dns::Message message;
    // The length of the packet as sent. The parsed message cannot show whether its names were
    // compressed, so the record test compares this number with a fresh uncompressed encoding.
    std::size_t size = 0;
    std::string to;  // "a.b.c.d:port"
    // Tells the group packet from a copy sent to a single querier, which carries the querier's own
    // address and port.
    bool multicast() const { return to == "224.0.0.251:5353"; }
};

// Runs a responder with no socket: feed passes it a datagram, and the send callback stores the
// reply in sent_ before mdnsd_handle_datagram returns. The callbacks capture this, so the object
// must stay where it is; the unique_ptr member and the declared destructor rule out copying and
// moving. The destructor body frees the responder before the members it refers to are destroyed.
class Offline {
public:
    explicit Offline(std::array<std::uint8_t, 4> address = {192, 0, 2, 1},
                     std::string name = "Living Room", std::string padding = {}) {
        advert_ = make_advert(name);
        responder_ = mdnsd_new(kHost);
        // The responder takes its time from now_, in milliseconds, so a test crosses the
        // one-second limit by assignment and not by sleeping.
        mdnsd_set_clock(responder_, [this] { return now_; });
        mdnsd_start_offline(responder_, {address, {255, 255, 255, 0}},
                            [this](std::span<const std::uint8_t> bytes, const sockaddr_in &to) {
                                auto m = dns::parse_message(bytes);
                                ASSERT_TRUE(m) << "every packet parses";
                                char text[INET_ADDRSTRLEN];
                                ::inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
                                sent_.push_back({*m, bytes.size(),
                                                 std::string(text) + ":" +
                                                     std::to_string(ntohs(to.sin_port))});
                            });
        // The records as the advertisement builds them.
        std::vector<std::string> raop_txt = {"ch=2", "txtvers=1", "pk=" + std::string(64, 'a')};
        std::vector<std::string> airplay_txt = {"deviceid=02:11:22:33:44:55",
                                                "pk=" + std::string(64, 'a')};
        if (!padding.empty()) {
            raop_txt.push_back(padding);
            airplay_txt.push_back(padding);
        }
        // The twelve digits and the "@" take 13 bytes of the 63 a DNS label may have. A 63-byte
        // name therefore keeps only its first 50 bytes here. Cutting by bytes is enough because
        // the names given to this class are plain ASCII.
        raop_ = service("_raop._tcp.local", ("021122334455@" + name).substr(0, 63), 7000, raop_txt);
        airplay_ = service("_airplay._tcp.local", name, 7001, airplay_txt);
        mdnsd_set_services(responder_, &airplay_, &raop_);
    }
    ~Offline() { mdnsd_free(responder_); }

    // Fills a service entry by hand, without going through a registration. The label is escaped
    // before the type is appended, so a dot inside a label is not read as a separator. An item
    // must fit the one-byte length, at most 255; the longest one used here has 252 bytes.
    static mdnsd_service service(const std::string &type, const std::string &label,
                                 std::uint16_t port, const std::vector<std::string> &txt) {
        mdnsd_service s{};
        std::snprintf(s.type, sizeof s.type, "%s", type.c_str());
        std::snprintf(s.instance, sizeof s.instance, "%s.%s", dns::escape_label(label).c_str(),
                      type.c_str());
        s.port = port;
        for (const auto &item : txt) {
            // Writes the length byte first and the text behind it. "ch=2" takes five bytes, so the
            // next item starts at offset 5.
            s.txt[s.txt_length] = static_cast<std::uint8_t>(item.size());
            std::memcpy(s.txt + s.txt_length + 1, item.data(), item.size());
            s.txt_length += 1 + static_cast<int>(item.size());
        }
        s.published = 1;
        return s;
    }

    // Encodes the questions and passes them to feed. The defaults describe an ordinary multicast
    // DNS querier on the same subnet: source port 5353 and ID 0. Another port makes it a legacy
    // query, whose ID and questions the unicast reply has to echo.
    std::vector<Sent> query(const std::vector<dns::Question> &questions,
                            const char *source = "192.0.2.2", std::uint16_t port = 5353,
                            std::uint16_t id = 0) {
        dns::Message q;
        q.id = id;
        q.questions = questions;
        auto bytes = dns::write_message(q, {});
        EXPECT_TRUE(bytes);
        return feed(*bytes, source, port);
    }
    // Returns the packets caused by this one datagram. Clearing first drops leftovers from earlier
    // direct calls, and moving the vector out hands the result over without a copy. The clock does
    // not advance by itself, so two calls in a row fall in the same millisecond.
    std::vector<Sent> feed(const std::vector<std::uint8_t> &bytes, const char *source,
                           std::uint16_t port) {
        sent_.clear();
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(port);
        ::inet_pton(AF_INET, source, &from.sin_addr);
        mdnsd_handle_datagram(responder_, bytes, from);
        return std::move(sent_);
    }

    mdnsd *responder_ = nullptr;
    Advert advert_;
    mdnsd_service raop_{}, airplay_{};
    std::int64_t now_ = 100000;
    std::vector<Sent> sent_;
};

// Reduces the answers to a short string, so a table row can state types and order at once. A "0"
// after a type marks TTL zero: a goodbye for one service reads "PTR0,PTR0,SRV0,TXT0".
std::string types_of(const dns::Message &m) {
    std::string out;
    for (const auto &r : m.answers) {
        if (!out.empty()) out += ",";
        switch (r.type) {
            case dns::kTypePtr: out += "PTR"; break;
            case dns::kTypeSrv: out += "SRV"; break;
            case dns::kTypeTxt: out += "TXT"; break;
            case dns::kTypeA: out += "A"; break;
            default: out += std::to_string(r.type);
        }
        if (r.ttl == 0) out += "0";
    }
    return out;
}

// The four records of one service in the order they are sent: the enumeration PTR that points to
// the type, the type PTR that points to the instance, then SRV and TXT. The host's A record is
// shared by both services, so it is written separately.
const std::string kService = "PTR,PTR,SRV,TXT";

TEST(MdnsResponderOffline, QueryTable) {
    struct Case {
        const char *what;
        std::vector<dns::Question> questions;
        const char *source;
        std::uint16_t port;
        std::vector<std::string> multicast;  // answer types per packet
        std::vector<std::string> unicast;
    } cases[] = {
        {"RAOP PTR: its four records and A",
         {{"_raop._tcp.local", dns::kTypePtr}}, "192.0.2.2", 5353, {kService + ",A"}, {}},
        {"case does not matter",
         {{"_RAOP._TCP.Local", dns::kTypeAny}}, "192.0.2.2", 5353, {kService + ",A"}, {}},
        {"enumeration: both services without A",
         {{"_services._dns-sd._udp.local", dns::kTypePtr}}, "192.0.2.2", 5353,
         {kService + "," + kService}, {}},
        {"instance SRV", {{"Living Room._airplay._tcp.local", dns::kTypeSrv}}, "192.0.2.2", 5353,
         {kService + ",A"}, {}},
        {"instance PTR is not asked for",
         {{"Living Room._airplay._tcp.local", dns::kTypePtr}}, "192.0.2.2", 5353, {}, {}},
        {"host AAAA: the A record only", {{kHost, dns::kTypeAaaa}}, "192.0.2.2", 5353, {"A"}, {}},
        {"host TXT is not asked for", {{kHost, dns::kTypeTxt}}, "192.0.2.2", 5353, {}, {}},
        {"an unknown name", {{"other._raop._tcp.local", dns::kTypeAny}}, "192.0.2.2", 5353, {},
         {}},
        {"unicast bit: a copy to the querier",
         {{"_raop._tcp.local", dns::kTypePtr, dns::kClassIn, true}}, "192.0.2.2", 5353,
         {kService + ",A"}, {kService + ",A"}},
        {"legacy port: a copy to the querier", {{kHost, dns::kTypeA}}, "192.0.2.2", 12345, {"A"},
         {"A"}},
        {"loopback source is answered", {{kHost, dns::kTypeA}}, "127.0.0.1", 12345, {"A"}, {"A"}},
        {"off-subnet source gets nothing", {{"_raop._tcp.local", dns::kTypePtr}}, "198.51.100.2",
         5353, {}, {}},
        {"off-subnet legacy source gets nothing", {{kHost, dns::kTypeA}}, "198.51.100.2", 12345,
         {}, {}},
        {"both services in two questions",
         {{"_raop._tcp.local", dns::kTypePtr}, {"_airplay._tcp.local", dns::kTypePtr}},
         "192.0.2.2", 5353, {kService + "," + kService + ",A"}, {}},
    };
    for (const auto &c : cases) {
        // A new responder for each row keeps the one-second limit of one case from silencing the
        // next.
        Offline o;
        o.now_ += 5000;
        const auto sent = o.query(c.questions, c.source, c.port, 0x4242);
        std::vector<std::string> multicast, unicast;
        for (const auto &s : sent) {
            (s.multicast() ? multicast : unicast).push_back(types_of(s.message));
            // 0x8400 combines the DNS response bit 0x8000 with the authoritative-answer bit
            // 0x0400.
            EXPECT_EQ(s.message.flags, 0x8400) << c.what;
            // A unicast copy sent because of the unicast bit goes to port 5353 and looks like the
            // multicast one, with ID 0 and no questions. Only a querier on another port gets its
            // ID and questions back, since an ordinary DNS client matches replies by them.
            if (s.multicast() || c.port == 5353) {
                EXPECT_EQ(s.message.id, 0) << c.what;
                EXPECT_TRUE(s.message.questions.empty()) << c.what;
            } else {
                EXPECT_EQ(s.message.id, 0x4242) << c.what << ": legacy ID echoed";
                EXPECT_EQ(s.message.questions, c.questions) << c.what << ": questions echoed";
                EXPECT_EQ(s.to, std::string(c.source) + ":" + std::to_string(c.port)) << c.what;
            }
            for (const auto &r : s.message.answers) {
                // The flush bit tells a cache to replace what it holds for a name. PTR records are
                // shared, because other devices answer for the same service type, so setting the
                // bit there would drop their entries too.
                EXPECT_EQ(r.cache_flush, r.type != dns::kTypePtr) << c.what;
                // Records that depend on the host, SRV and A, live 120 seconds. PTR and TXT live
                // 4500 seconds.
                EXPECT_EQ(r.ttl, r.type == dns::kTypeSrv || r.type == dns::kTypeA ? 120u : 4500u)
                    << c.what;
            }
        }
        EXPECT_EQ(multicast, c.multicast) << c.what;
        EXPECT_EQ(unicast, c.unicast) << c.what;
    }
}

TEST(MdnsResponderOffline, RecordContents) {
    Offline o;
    const auto sent = o.query({{"_raop._tcp.local", dns::kTypePtr}});
    ASSERT_EQ(sent.size(), 1u);
    const auto &a = sent[0].message.answers;
    ASSERT_EQ(a.size(), 5u);
    const std::string instance = "021122334455@Living Room._raop._tcp.local";
    EXPECT_EQ(a[0].name, "_services._dns-sd._udp.local");
    EXPECT_EQ(std::get<dns::PtrData>(a[0].data).target, "_raop._tcp.local");
    EXPECT_EQ(a[1].name, "_raop._tcp.local");
    EXPECT_EQ(std::get<dns::PtrData>(a[1].data).target, instance);
    EXPECT_EQ(a[2].name, instance);
    EXPECT_EQ(std::get<dns::SrvData>(a[2].data), (dns::SrvData{0, 0, 7000, kHost}));
    EXPECT_EQ(a[3].name, instance);
    EXPECT_EQ(std::get<dns::TxtData>(a[3].data).items,
              (std::vector<std::string>{"ch=2", "txtvers=1", "pk=" + std::string(64, 'a')}));
    EXPECT_EQ(a[4].name, kHost);
    EXPECT_EQ(std::get<dns::AData>(a[4].data).address, (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
    // Plain labels: the bytes hold no compression pointer.
    auto plain = dns::write_message(sent[0].message, {1500, false});
    ASSERT_TRUE(plain);
    // Encoding the parsed message again without compression must give the same length. If the
    // responder had replaced a repeated name by a two-byte pointer, its packet would be shorter.
    EXPECT_EQ(plain->size(), sent[0].size);
}

TEST(MdnsResponderOffline, EachRecordIsMulticastAtMostOncePerSecond) {
    Offline o;
    const dns::Question raop{"_raop._tcp.local", dns::kTypePtr};
    const dns::Question host{kHost, dns::kTypeA};
    // Each step sets an absolute offset from 100000, so the clock steps back from 999 to 600; both
    // lie within the second after the multicast at 0. At 999 the A record is held back because it
    // went out with the RAOP answer, and at exactly 1000 a repeat is allowed. At 1400 the AirPlay
    // records go out for the first time, while the A record sent at 1000 is left out.
    struct Step {
        std::int64_t at;
        dns::Question question;
        std::uint16_t port;
        std::vector<std::string> multicast;
        std::vector<std::string> unicast;
    } steps[] = {
        {0, raop, 5353, {kService + ",A"}, {}},
        {500, raop, 5353, {}, {}},
        {999, host, 5353, {}, {}},
        {600, raop, 12345, {}, {kService + ",A"}},  // a legacy querier still gets its copy
        {1000, raop, 5353, {kService + ",A"}, {}},
        {1400, {"_airplay._tcp.local", dns::kTypePtr}, 5353, {kService}, {}},  // A was just sent
    };
    for (const auto &s : steps) {
        o.now_ = 100000 + s.at;
        std::vector<std::string> multicast, unicast;
        for (const auto &sent : o.query({s.question}, "192.0.2.2", s.port)) {
            (sent.multicast() ? multicast : unicast).push_back(types_of(sent.message));
        }
        EXPECT_EQ(multicast, s.multicast) << "at " << s.at;
        EXPECT_EQ(unicast, s.unicast) << "at " << s.at;
    }
    // Announcements follow the same rule; a goodbye always goes out and lets
    // the next announcement through.
    o.now_ = 103000;
    o.sent_.clear();
    mdnsd_announce(o.responder_, 4500);
    mdnsd_announce(o.responder_, 4500);
    ASSERT_EQ(o.sent_.size(), 1u);
    EXPECT_EQ(types_of(o.sent_[0].message), kService + "," + kService + ",A");
    o.sent_.clear();
    // The goodbye covers the RAOP service alone and leaves out the A record, which the AirPlay
    // service still needs. It also clears the send times of those four records. The announcement
    // that follows therefore repeats just them, while the AirPlay and A records stay limited.
    mdnsd_goodbye(o.responder_, &o.raop_);
    mdnsd_announce(o.responder_, 4500);
    ASSERT_EQ(o.sent_.size(), 2u);
    EXPECT_EQ(types_of(o.sent_[0].message), "PTR0,PTR0,SRV0,TXT0");
    EXPECT_EQ(types_of(o.sent_[1].message), kService);
}

TEST(MdnsResponderOffline, NoAddressMeansNoARecordAndOnlyLoopbackIsAnswered) {
    Offline o({0, 0, 0, 0});
    EXPECT_TRUE(o.query({{"_raop._tcp.local", dns::kTypePtr}}, "192.0.2.2").empty());
    const auto sent = o.query({{"_raop._tcp.local", dns::kTypePtr}}, "127.0.0.1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(types_of(sent[0].message), kService);
    // Moves past the one-second limit, so that the silence below can only come from the missing A
    // record.
    o.now_ += 5000;
    EXPECT_TRUE(o.query({{kHost, dns::kTypeA}}, "127.0.0.1").empty()) << "a packet with no record";
}

TEST(MdnsResponderOffline, LongNamesSplitTheBothServicesAnswer) {
    // 63-byte labels and long TXT records push the joint answer over 1200
    // bytes: one packet per service, each with the A record.
    Offline o({192, 0, 2, 1}, std::string(63, 'n'), "x=" + std::string(250, 'v'));
    // The padding is a 252-byte string in each TXT record, and both instance labels are 63 bytes
    // long. The split happens inside one answer, so the A record may appear in both packets
    // although they leave at the same instant.
    const auto sent = o.query({{"_services._dns-sd._udp.local", dns::kTypeAny},
                               {"_raop._tcp.local", dns::kTypePtr},
                               {"_airplay._tcp.local", dns::kTypePtr}});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GT(sent[0].size + sent[1].size, 1200u);
    EXPECT_EQ(types_of(sent[0].message), kService + ",A");
    EXPECT_EQ(types_of(sent[1].message), kService + ",A");
}

TEST(MdnsResponderOffline, MalformedShortAndResponseDatagramsAreIgnored) {
    Offline o;
    dns::Message q;
    q.questions = {{"_raop._tcp.local", dns::kTypePtr}};
    auto good = *dns::write_message(q, {});
    auto response = good;
    // Sets the top bit of the flags, which marks the datagram as a response. A responder that
    // answered responses could set off endless exchanges with its peers.
    response[2] |= 0x80;
    // The inputs begin with an empty datagram, then 11 bytes, one short of the DNS header, then a
    // query whose class field lacks its last byte.
    std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        std::vector<std::uint8_t>(good.begin(), good.begin() + 11),
        std::vector<std::uint8_t>(good.begin(), good.end() - 1),
        response,
    };
    // A name with a 64-byte label, and a pointer loop.
    auto long_label = std::vector<std::uint8_t>(good.begin(), good.begin() + 12);
    // The copied header still announces one question. A length byte of 64 is one more than a label
    // may have; the bytes after the text end the name and give type 12, PTR, and class 1.
    long_label.push_back(64);
    long_label.insert(long_label.end(), 64, 'x');
    long_label.insert(long_label.end(), {0, 0, 12, 0, 1});
    inputs.push_back(long_label);
    auto loop = std::vector<std::uint8_t>(good.begin(), good.begin() + 12);
    // 0xC0 followed by 12 is a compression pointer to offset 12, the position of the pointer
    // itself, so a reader without a loop guard would never reach the end of the name.
    loop.insert(loop.end(), {0xC0, 12, 0, 12, 0, 1});
    inputs.push_back(loop);
    // 4000 questions: more than a 1500-byte datagram carries.
    dns::Message many;
    for (int i = 0; i < 4000; ++i) many.questions.push_back({"_raop._tcp.local", dns::kTypePtr});
    // Written with a limit of 70000 bytes and with compression. After the first question each one
    // takes a two-byte pointer plus type and class, 6 bytes, which makes about 24000 bytes in
    // total.
    inputs.push_back(*dns::write_message(many, {70000, true}));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_TRUE(o.feed(inputs[i], "192.0.2.2", 5353).empty()) << "input " << i;
    }
    // The clock has not moved since the first input, so this answer also shows that none of the
    // rejected datagrams used up the one-second allowance.
    EXPECT_EQ(o.feed(good, "192.0.2.2", 5353).size(), 1u) << "still answering";
}

// --- with real sockets and peers ---

std::unique_ptr<Process> start(std::vector<std::string> argv, const std::string &name,
                               std::map<std::string, std::string> env = {}) {
    return std::make_unique<Process>(ProcessOptions{std::move(argv), std::move(env),
                                                    std::filesystem::temp_directory_path(), name});
}

// Collects the JSON lines a peer has printed so far. Other output, such as warnings, is skipped by
// its first character, and a line that does not parse is discarded without an exception.
std::vector<Json> json_lines(const Process &p) {
    std::vector<Json> out;
    for (const auto &line : p.lines()) {
        if (line.empty() || line[0] != '{') continue;
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// Polls the peer's whole output every 20 ms until a line matches, so an event printed before the
// call is found too. The loop tests its condition last and therefore looks at least once, even
// with a wait of zero. On timeout it returns nullopt, and the caller decides whether that is
// fatal.
std::optional<Json> wait_json(Process &p, const std::function<bool(const Json &)> &match,
                              std::chrono::milliseconds wait = 15s) {
    const auto deadline = Clock::now() + wait;
    do {
        for (const auto &j : json_lines(p)) {
            if (match(j)) return j;
        }
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

class PeerPair {
public:
    // `off_subnet` adds 198.51.100.2 to B. avahi-daemon would query from that
    // address, and get no answers, so its test goes without.
    explicit PeerPair(bool off_subnet = true) {
        // The interface rule skips adapters without a gateway. With this default route in place,
        // side A's veth qualifies and the responder takes 192.0.2.1.
        run({"ip", "-n", pair.name(NetnsPair::A), "route", "add", "default", "via", "192.0.2.2"});
        if (off_subnet) {
            run({"ip", "-n", pair.name(NetnsPair::B), "addr", "add", "198.51.100.2/24", "dev",
                 pair.interface_name(NetnsPair::B)});
        }
    }
    // Throws if the command fails, because a test on a half-built network would report misleading
    // results. It runs in the caller's namespace unless the command itself names another one.
    static void run(const std::vector<std::string> &argv) {
        const auto r = velvane::testing::run_command(argv);
        if (r.status != 0) throw std::runtime_error("command failed: " + r.output);
    }
    std::vector<std::string> in_b(std::vector<std::string> argv) const {
        return pair.command(NetnsPair::B, argv);
    }
    std::unique_ptr<Process> zeroconf_browse(const std::string &type, const std::string &address,
                                             bool in_a = false) const {
        std::vector<std::string> argv = {velvane::testing::debian_python3(),
                                         source_path("tests/peers/zeroconf_peer.py"), "--address",
                                         address, "--browse", type};
        // With in_a the command is not wrapped, so it runs in whichever namespace the caller is
        // in. It has to be called from inside in_side_a to land in side A.
        return start(in_a ? argv : in_b(argv), "zeroconf");
    }
    // The raw querier in B; `extra` after the mode.
    std::vector<Json> raw(const std::vector<std::string> &extra) const {
        std::vector<std::string> argv = {velvane::testing::debian_python3(),
                                         source_path("tests/peers/mdns_raw_query.py")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"--iface-address", "192.0.2.2"});
        auto p = start(in_b(argv), "raw");
        EXPECT_TRUE(p->wait_for_exit(60s)) << p->output();
        auto lines = json_lines(*p);
        // The last JSON line must be the "done" event. Callers read values such as query_id and
        // send_seconds from lines.back(), and its absence means the script ended early.
        EXPECT_FALSE(lines.empty() || lines.back().value("event", "") != "done") << p->output();
        return lines;
    }
    NetnsPair pair;
};

// Builds the match for wait_json. The event is tested first, so "name" is looked up only on
// "added" lines; a const Json must not be indexed with a key it lacks.
auto added(const std::string &name) {
    return [name](const Json &j) { return j.value("event", "") == "added" && j["name"] == name; };
}

// Waits for the peer to resolve the service, then checks host, address, port and TXT. The TXT is
// compared with the advertisement's current buffer, so the service must still be registered when
// this runs.
void expect_resolved(Process &zc, const std::string &name, int port, dnssd_t *advert, bool raop) {
    auto seen = wait_json(zc, added(name));
    ASSERT_TRUE(seen) << zc.output();
    EXPECT_EQ((*seen)["server"], std::string(kHost) + ".");
    EXPECT_EQ((*seen)["addresses"], Json::array({"192.0.2.1"}));
    EXPECT_EQ((*seen)["port"], port);
    int length = 0;
    const char *txt = raop ? advert_raop_txt(advert, &length) : advert_airplay_txt(advert, &length);
    EXPECT_EQ((*seen)["txt_hex"], to_hex(txt, length)) << "TXT byte for byte";
}

// avahi-browse's parsable fields: "\DDD" decimal and "\X" escapes.
std::string avahi_unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at the separator but copies a backslash together with the character after it. The line
// a\;b;c therefore gives the two fields a\;b and c. The escapes stay in the fields for
// avahi_unescape to resolve, and an empty line gives one empty field.
std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            out.back() += line.substr(i, 2);
            ++i;
        } else if (line[i] == separator) {
            out.emplace_back();
        } else {
            out.back() += line[i];
        }
    }
    return out;
}

// The quoted TXT strings of a parsable line, as avahi lists them (last first).
std::vector<std::string> avahi_txt(const std::string &field) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '"') continue;
        std::string raw;
        for (++i; i < field.size() && field[i] != '"'; ++i) {
            // Takes an escaped character along with its backslash, so that an escaped quote does
            // not end the string. Decoding waits until the whole string has been cut out.
            if (field[i] == '\\' && i + 1 < field.size()) raw += field[i++];
            raw += field[i];
        }
        items.push_back(avahi_unescape(raw));
    }
    // Puts the strings back into the order of the record, so the list can be compared directly
    // with txt_items.
    std::reverse(items.begin(), items.end());
    return items;
}

// dbus-daemon on a private socket, avahi-daemon in B on it (its own /run, so
// no other avahi-daemon of the machine is disturbed), then avahi-browse.
class Avahi {
public:
    // Brings up the bus first and the daemon second, since the daemon connects to the bus at
    // startup. The PeerPair is kept by reference and must outlive this object. The constructor
    // does not fail a test itself: callers check ok() and print output().
    explicit Avahi(const PeerPair &peers) : peers_(peers) {
        velvane::testing::write_file(
            dir_ / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
            "<type>system</type>\n<listen>unix:path=" +
                (dir_ / "bus").string() +
                "</listen>\n<auth>EXTERNAL</auth>\n<policy context=\"default\">\n"
                "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                "<allow receive_sender=\"*\"/>\n</policy>\n</busconfig>\n");
        // Restricts the daemon to side B's veth and IPv4, and turns its own publishing off, so it
        // acts purely as a browser and adds no records of its own to the link.
        velvane::testing::write_file(
            dir_ / "avahi.conf",
            "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" +
                peers.pair.interface_name(NetnsPair::B) +
                "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                "disable-publishing=yes\n");
        // Passed to the daemon and to avahi-browse alike. Without it they would look for the
        // machine's system bus instead of the private one.
        env_ = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string()}};
        // The bus runs in the caller's network namespace while its clients run in side B. That
        // works because a socket with a filesystem path is reached through the file system, which
        // a network namespace does not separate.
        bus_ = start({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                      "--print-address"},
                     "dbus");
        ok_ = bus_->wait_for_line("unix:path=");
        // The private mount namespace keeps the tmpfs over /run invisible to the rest of the
        // machine. The exec replaces the shell, so no extra process stays between the starter and
        // the daemon.
        daemon_ = start(peers.in_b({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    "mount -t tmpfs tmpfs /run && exec avahi-daemon -f " +
                                        (dir_ / "avahi.conf").string() +
                                        " --no-drop-root --no-chroot --no-rlimits --no-proc-title"}),
                        "avahi-daemon", env_);
        ok_ = ok_ && daemon_->wait_for_line("Server startup complete", 20s);
    }
    bool ok() const { return ok_; }
    std::string output() const { return bus_->output() + daemon_->output(); }

    // "=" lines of `avahi-browse -rtpk type`: fields after the "=".
    std::vector<std::vector<std::string>> browse(const std::string &type) {
        // The flags resolve each service, end after the first round, print parsable lines and skip
        // the lookup of service type names. The last one keeps field 4 as the raw type, such as
        // "_raop._tcp".
        auto p = start(peers_.in_b({"avahi-browse", "-rtpk", type}), "avahi-browse", env_);
        const auto status = p->wait_for_exit(30s);
        EXPECT_EQ(status, std::optional<int>(0)) << p->output();
        p->stop();
        std::vector<std::vector<std::string>> out;
        for (const auto &line : p->lines()) {
            // Lines that start with "=" are the resolved services; the ones that only report a
            // discovery are dropped. The "=" stays in the result as field 0.
            if (line.rfind("=;", 0) == 0) out.push_back(split(line, ';'));
        }
        return out;
    }

private:
    const PeerPair &peers_;
    velvane::testing::TempDir dir_;
    std::map<std::string, std::string> env_;
    // Members are destroyed in reverse order of declaration: the daemon goes before the bus it
    // uses, and both go before dir_, which holds their configuration and the bus socket.
    std::unique_ptr<Process> bus_, daemon_;
    bool ok_ = false;
};

// Checks the first resolved line. Field 0 is the "=", and the fields read here are protocol at 2,
// name at 3, type at 4, host at 6, address at 7, port at 8 and TXT at 9, hence the minimum of ten.
void expect_avahi_resolved(const std::vector<std::vector<std::string>> &lines,
                           const std::string &label, const std::string &type, int port,
                           dnssd_t *advert, bool raop) {
    ASSERT_FALSE(lines.empty()) << type;
    const auto &f = lines[0];
    ASSERT_GE(f.size(), 10u);
    EXPECT_EQ(f[2], "IPv4");
    EXPECT_EQ(avahi_unescape(f[3]), label);
    EXPECT_EQ(f[4], type);
    EXPECT_EQ(f[6], kHost);
    EXPECT_EQ(f[7], "192.0.2.1");
    EXPECT_EQ(f[8], std::to_string(port));
    int length = 0;
    const char *txt = raop ? advert_raop_txt(advert, &length) : advert_airplay_txt(advert, &length);
    EXPECT_EQ(avahi_txt(f[9]), txt_items(txt, length)) << "TXT byte for byte";
}

template <class Step>
void in_side_a(const PeerPair &peers, Step step) {
    EXPECT_EQ(peers.pair.run_in(NetnsPair::A, step), 0);
}

TEST(MdnsPeers, ZeroconfAndAvahiResolveBothServices) {
    VL_REQUIRE_ROOT();
    PeerPair peers(false);
    in_side_a(peers, [&] {
        auto advert = make_advert("Living Room");
        ASSERT_EQ(advert_register_raop(advert.get(), 7000), 0);
        ASSERT_EQ(advert_register_airplay(advert.get(), 7001), 0);

        auto raop = peers.zeroconf_browse("_raop._tcp.local.", "192.0.2.2");
        auto airplay = peers.zeroconf_browse("_airplay._tcp.local.", "192.0.2.2");
        expect_resolved(*raop, kRaopName, 7000, advert.get(), true);
        expect_resolved(*airplay, kAirplayName, 7001, advert.get(), false);
        // The zeroconf browsers end before Avahi starts. If they went on querying, they could
        // trigger fresh multicasts and undo the wait below.
        raop->stop();
        airplay->stop();

        Avahi avahi(peers);
        ASSERT_TRUE(avahi.ok()) << avahi.output();
        // avahi-browse -t gives up after its first query; a record multicast
        // for zeroconf within the last second is not multicast again.
        std::this_thread::sleep_for(1100ms);
        expect_avahi_resolved(avahi.browse("_raop._tcp"), "021122334455@Living Room", "_raop._tcp",
                              7000, advert.get(), true);
        expect_avahi_resolved(avahi.browse("_airplay._tcp"), "Living Room", "_airplay._tcp", 7001,
                              advert.get(), false);
    });
}

// Tries to bind 5353 on all addresses without any reuse option. On Linux that fails while another
// socket in this namespace holds the port, even one that set SO_REUSEADDR, because both sides must
// set it. It therefore detects a responder that is still running. The probe is closed before
// returning and does not keep the port itself.
bool port_5353_free() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Keeps the response lines of a raw run. An empty via accepts both kinds; otherwise only packets
// that arrived as "multicast" or "unicast" are kept.
std::vector<Json> responses(const std::vector<Json> &lines, const std::string &via = "") {
    std::vector<Json> out;
    for (const auto &j : lines) {
        if (j.value("event", "") == "response" && (via.empty() || j["via"] == via)) {
            out.push_back(j);
        }
    }
    return out;
}

std::vector<std::string> answer_types(const Json &response) {
    std::vector<std::string> out;
    for (const auto &a : response["answers"]) out.push_back(a["type"].get<std::string>());
    return out;
}

TEST(MdnsPeers, RawPacketChecks) {
    VL_REQUIRE_ROOT();
    PeerPair peers;
    in_side_a(peers, [&] {
        auto advert = make_advert("Living Room");
        ASSERT_EQ(advert_register_raop(advert.get(), 7000), 0);
        ASSERT_EQ(advert_register_airplay(advert.get(), 7001), 0);
        std::this_thread::sleep_for(1200ms);  // past the announcements' second

        // Off the subnet: nothing at all, though the records may be multicast.
        auto lines = peers.raw({"query", "--name", "_raop._tcp.local", "--source",
                                "198.51.100.2", "--port", "12345", "--listen", "1.5"});
        EXPECT_TRUE(responses(lines).empty()) << lines.back();

        // From 5353: one multicast answer, five records, no unicast copy.
        lines = peers.raw({"query", "--name", "_raop._tcp.local", "--source", "192.0.2.2"});
        auto got = responses(lines);
        // Exactly one packet can be demanded because the off-subnet query before it caused no
        // multicast, so the records were not held back by the one-second limit.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["via"], "multicast");
        EXPECT_EQ(got[0]["id"], 0);
        EXPECT_EQ(got[0]["flags"], 0x8400);
        EXPECT_EQ(got[0]["from"], "192.0.2.1");
        EXPECT_EQ(got[0]["questions"], Json::array());
        EXPECT_EQ(answer_types(got[0]), (std::vector<std::string>{"PTR", "PTR", "SRV", "TXT", "A"}));
        EXPECT_EQ(got[0]["answers"][2]["data"]["port"], 7000);
        EXPECT_EQ(got[0]["answers"][2]["data"]["target"], kHost);
        EXPECT_EQ(got[0]["answers"][4]["data"], "192.0.2.1");

        // From port 12345: the unicast copy echoes the ID and the question.
        lines = peers.raw({"query", "--name", "_raop._tcp.local", "--source", "192.0.2.2",
                           "--port", "12345"});
        // Whether a multicast also goes out depends on how long ago the previous answer was. The
        // unicast copy is exempt from that limit, so it alone gives a stable count.
        got = responses(lines, "unicast");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["id"], lines.back()["query_id"]);
        EXPECT_EQ(got[0]["questions"],
                  Json::parse(R"([{"name": "_raop._tcp.local", "type": "PTR", "class": 1}])"));
        EXPECT_EQ(answer_types(got[0]), (std::vector<std::string>{"PTR", "PTR", "SRV", "TXT", "A"}));

        // AAAA for the host: the A record only.
        lines = peers.raw({"query", "--name", kHost, "--qtype", "AAAA", "--source", "192.0.2.2",
                           "--port", "12345"});
        got = responses(lines, "unicast");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(answer_types(got[0]), (std::vector<std::string>{"A"}));

        // Withdrawal: TTL-0 goodbyes without the A record, then silence and
        // a free port.
        auto listener = start(peers.in_b({velvane::testing::debian_python3(),
                                          source_path("tests/peers/mdns_raw_query.py"), "listen",
                                          "--listen", "3", "--iface-address", "192.0.2.2"}),
                              "raw-listen");
        // The listener must be receiving before the services go, because the goodbyes are not
        // repeated on request.
        ASSERT_TRUE(listener->wait_for_line("\"ready\""));
        advert_withdraw_airplay(advert.get());
        advert_withdraw_raop(advert.get());
        // Checked straight after the second withdrawal, with no wait: when the last service goes,
        // the call itself must have closed the responder's socket.
        EXPECT_TRUE(port_5353_free()) << "nothing left bound to 5353";
        ASSERT_TRUE(listener->wait_for_exit(20s));
        got = responses(json_lines(*listener));
        // One packet per withdrawn service.
        ASSERT_EQ(got.size(), 2u);
        for (const auto &g : got) {
            EXPECT_EQ(answer_types(g), (std::vector<std::string>{"PTR", "PTR", "SRV", "TXT"}));
            for (const auto &a : g["answers"]) EXPECT_EQ(a["ttl"], 0);
        }
        lines = peers.raw({"query", "--name", "_raop._tcp.local", "--source", "192.0.2.2",
                           "--port", "12345", "--listen", "1"});
        EXPECT_TRUE(responses(lines).empty());
    });
}

TEST(MdnsPeers, SixtyThreeByteNameResolvesWithValidLabels) {
    VL_REQUIRE_ROOT();
    PeerPair peers;
    // 63 bytes whose RAOP label must be cut inside the two-byte letters.
    std::string name = "Wohnzimmer ";
    while (name.size() + 2 <= 63) name += "\xC3\xBC";  // ü
    // "Wohnzimmer " has 11 bytes and 26 two-byte letters add 52, which gives exactly the 63 bytes
    // a label may hold.
    ASSERT_EQ(name.size(), 63u);
    in_side_a(peers, [&] {
        auto advert = make_advert(name);
        ASSERT_EQ(advert_register_raop(advert.get(), 7000), 0);
        ASSERT_EQ(advert_register_airplay(advert.get(), 7001), 0);
        std::string raop_label = "021122334455@" + name;
        // The hardware address, the "@" and "Wohnzimmer " fill 24 bytes. A cut at 63 would leave
        // 39 bytes for letters, half a letter too many; 62 leaves 38, which is 19 whole letters.
        // The check below confirms that the label ends on the second byte of one.
        raop_label.resize(62);  // 63 would split a letter
        ASSERT_EQ(static_cast<unsigned char>(raop_label.back()), 0xBC);

        auto raop = peers.zeroconf_browse("_raop._tcp.local.", "192.0.2.2");
        auto airplay = peers.zeroconf_browse("_airplay._tcp.local.", "192.0.2.2");
        expect_resolved(*raop, raop_label + "._raop._tcp.local.", 7000, advert.get(), true);
        expect_resolved(*airplay, name + "._airplay._tcp.local.", 7001, advert.get(), false);

        std::this_thread::sleep_for(1100ms);
        const auto lines = peers.raw({"query", "--name", "_services._dns-sd._udp.local",
                                      "--source", "192.0.2.2", "--port", "12345"});
        const auto got = responses(lines, "unicast");
        // The long names may spread the answer over more than one packet, so any positive number
        // is accepted and each packet is examined.
        ASSERT_FALSE(got.empty()) << lines.back();
        for (const auto &g : got) {
            for (const auto &a : g["answers"]) {
                for (const auto &length : a["labels"]) EXPECT_LE(length.get<int>(), 63);
            }
        }
    });
}

TEST(MdnsPeers, SharesThePortWithZeroconfInTheSameNamespace) {
    VL_REQUIRE_ROOT();
    PeerPair peers;
    in_side_a(peers, [&] {
        auto local = peers.zeroconf_browse("_airplay._tcp.local.", "192.0.2.1", true);
        // The neighbour has to hold port 5353 before the responder binds it; otherwise the test
        // would not cover joining a port already in use.
        ASSERT_TRUE(local->wait_for_line("\"ready\"")) << local->output();
        auto advert = make_advert("Living Room");
        ASSERT_EQ(advert_register_raop(advert.get(), 7000), 0);
        ASSERT_EQ(advert_register_airplay(advert.get(), 7001), 0);
        auto raop = peers.zeroconf_browse("_raop._tcp.local.", "192.0.2.2");
        auto airplay = peers.zeroconf_browse("_airplay._tcp.local.", "192.0.2.2");
        expect_resolved(*raop, kRaopName, 7000, advert.get(), true);
        expect_resolved(*airplay, kAirplayName, 7001, advert.get(), false);
        // Both sockets share the host, so this also shows that the responder's multicasts loop
        // back to listeners in its own namespace.
        EXPECT_TRUE(wait_json(*local, added(kAirplayName))) << "the neighbour sees it too";
        advert_withdraw_airplay(advert.get());
        advert_withdraw_raop(advert.get());
        EXPECT_TRUE(local->running()) << "its socket is untouched";
    });
}

TEST(MdnsPeers, RealListingPicksSideAsVeth) {
    VL_REQUIRE_ROOT();
    PeerPair peers;
    in_side_a(peers, [&] {
        mdnsd *m = mdnsd_new(kHost);
        ASSERT_EQ(mdnsd_start(m), 0);
        EXPECT_EQ(mdnsd_address(m), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
        mdnsd_free(m);
        // Without the default route nothing qualifies: no address, still running.
        PeerPair::run({"ip", "route", "del", "default"});
        m = mdnsd_new(kHost);
        ASSERT_EQ(mdnsd_start(m), 0);
        EXPECT_EQ(mdnsd_address(m), (std::array<std::uint8_t, 4>{}));
        mdnsd_free(m);
    });
}

TEST(MdnsStart, JoinFallsBackToLoopbackAndThePortIsSharedOnlyWithReuseAddr) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
                  // No multicast route: joining on "any" interface fails here.
                  PeerPair::run({"ip", "route", "del", "224.0.0.0/4"});
                  auto advert = make_advert("Living Room");
                  ASSERT_EQ(advert_register_raop(advert.get(), 7000), 0);
                  // A legacy query over loopback gets its unicast copy.
                  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                  sockaddr_in local{};
                  local.sin_family = AF_INET;
                  ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
                  // Port 0 lets the kernel choose a free port. It will not be 5353, which makes
                  // this a legacy query. The socket joins no group, so whatever it receives was
                  // sent to it directly.
                  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
                  ip_mreqn via_lo{};
                  via_lo.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
                  // With the multicast route gone the sender has to name its interface too, or the
                  // query would find no way out.
                  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via_lo, sizeof via_lo), 0);
                  dns::Message q;
                  q.id = 77;
                  q.questions = {{"_raop._tcp.local", dns::kTypePtr}};
                  const auto bytes = *dns::write_message(q, {});
                  sockaddr_in to{};
                  to.sin_family = AF_INET;
                  to.sin_port = htons(5353);
                  ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
                  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0,
                                     reinterpret_cast<sockaddr *>(&to), sizeof to),
                            static_cast<ssize_t>(bytes.size()));
                  pollfd p{fd, POLLIN, 0};
                  // Waits up to three seconds, so a missing answer fails the test instead of
                  // blocking it in recv.
                  ASSERT_EQ(::poll(&p, 1, 3000), 1);
                  std::uint8_t buffer[1500];
                  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                  ASSERT_GT(n, 0);
                  auto reply = dns::parse_message({buffer, static_cast<std::size_t>(n)});
                  ASSERT_TRUE(reply);
                  EXPECT_EQ(reply->id, 77);
                  EXPECT_EQ(types_of(*reply), kService) << "no address, no A record";
                  ::close(fd);
                  advert_withdraw_raop(advert.get());
              }));
    // Another socket on 5353: shared only when it, too, set SO_REUSEADDR. One
    // with SO_REUSEPORT alone keeps the responder out, which shows that the
    // responder never sets SO_REUSEPORT.
    struct Blocker {
        const char *what;
        int option;  // 0: none
        int expected;
    } blockers[] = {
        {"no option", 0, -EADDRINUSE},
        {"SO_REUSEPORT only", SO_REUSEPORT, -EADDRINUSE},
        {"SO_REUSEADDR", SO_REUSEADDR, 0},
    };
    for (const auto &b : blockers) {
        EXPECT_EQ(0, velvane::testing::run_in_new_netns([&b] {
                      const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                      const int one = 1;
                      if (b.option != 0) {
                          ASSERT_EQ(::setsockopt(blocker, SOL_SOCKET, b.option, &one, sizeof one), 0);
                      }
                      sockaddr_in a{};
                      a.sin_family = AF_INET;
                      a.sin_port = htons(5353);
                      ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
                      auto advert = make_advert("Living Room");
                      // A failed bind is returned as a negative errno, so the caller can tell a
                      // busy port from other failures.
                      EXPECT_EQ(advert_register_raop(advert.get(), 7000), b.expected) << b.what;
                      // Runs after a failed registration too, where there is nothing to withdraw.
                      // In the shared case it takes the service down, so that the later try starts
                      // from the same state in all three rows.
                      advert_withdraw_raop(advert.get());
                      ::close(blocker);
                      EXPECT_EQ(advert_register_raop(advert.get(), 7000), 0) << "a later try works";
                      advert_withdraw_raop(advert.get());
                      EXPECT_TRUE(port_5353_free());
                  }))
            << b.what;
    }
}

// Counts the entries of /proc/self/fd, among them the descriptor the iteration itself opens. That
// extra one is in every count, so comparing two results is exact although each is one too high.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(MdnsStart, CyclesLeaveNoDescriptorOrThreadAndFreeStopsARunningResponder) {
    VL_REQUIRE_ROOT();
    EXPECT_EQ(0, velvane::testing::run_in_new_netns([] {
                  auto advert = make_advert("Living Room");
                  // Taken after the advertisement exists but before the first registration, so
                  // anything a registration opens and does not close shows up as a difference.
                  const auto before = open_descriptors();
                  for (int i = 0; i < 20; ++i) {
                      ASSERT_EQ(advert_register_raop(advert.get(), 7000), 0);
                      ASSERT_EQ(advert_register_airplay(advert.get(), 7001), 0);
                      advert_withdraw_raop(advert.get());
                      // Both services share one responder. Withdrawing the first must leave its
                      // socket open, and only the second withdrawal may release the port.
                      EXPECT_FALSE(port_5353_free()) << "still one service";
                      advert_withdraw_airplay(advert.get());
                      advert_withdraw_airplay(advert.get());  // not published: nothing
                      ASSERT_TRUE(port_5353_free()) << i;
                  }
                  EXPECT_EQ(open_descriptors(), before);
                  ASSERT_EQ(advert_register_raop(advert.get(), 7000), 0);
                  advert.reset();  // frees a running responder: stops it first
                  EXPECT_TRUE(port_5353_free());
                  EXPECT_EQ(open_descriptors(), before);
                  mdnsd *m = mdnsd_new(kHost);
                  mdnsd_stop(m);  // stopping a stopped responder is harmless
                  ASSERT_EQ(mdnsd_start(m), 0);
                  // A second start reports success without a second responder; the two stops that
                  // follow show that starts are not counted and a repeated stop has no effect.
                  ASSERT_EQ(mdnsd_start(m), 0) << "already running";
                  mdnsd_stop(m);
                  mdnsd_stop(m);
                  EXPECT_FALSE(mdnsd_running(m));
                  mdnsd_free(m);
                  // An empty host name and one of 256 characters are both refused with null, so a
                  // caller has to check the result before it starts the responder.
                  EXPECT_EQ(mdnsd_new(""), nullptr);
                  EXPECT_EQ(mdnsd_new(std::string(256, 'h').c_str()), nullptr);
              }));
}

// Counts multicast packets that announce the instance, not single records: the break moves on to
// the next packet after the first match. Goodbyes, with TTL 0, are not counted.
int ptr_answers(const std::vector<Json> &lines, const std::string &instance) {
    int n = 0;
    for (const auto &r : responses(lines, "multicast")) {
        for (const auto &a : r["answers"]) {
            if (a["type"] == "PTR" && a["data"] == instance && a["ttl"] != 0) {
                ++n;
                break;
            }
        }
    }
    return n;
}

TEST(MdnsHostile, QueryFloodsFromOffLinkAndOnLink) {
    VL_REQUIRE_ROOT();
    PeerPair peers;
    in_side_a(peers, [&] {
        auto advert = make_advert("Living Room");
        ASSERT_EQ(advert_register_raop(advert.get(), 7000), 0);
        ASSERT_EQ(advert_register_airplay(advert.get(), 7001), 0);
        // Lets the announcements' second pass, so the on-link flood can draw at least the one
        // answer expected below.
        std::this_thread::sleep_for(1200ms);
        const std::string instance = "021122334455@Living Room._raop._tcp.local";

        // 1000 queries from an off-link source: no answer at all.
        auto lines = peers.raw({"query", "--name", "_raop._tcp.local", "--source", "198.51.100.2",
                                "--count", "1000", "--listen", "1.5"});
        EXPECT_EQ(responses(lines).size(), 0u);

        // 1000 on-link queries within about a second: at most one multicast
        // answer per record and second of sending.
        double withdraw_ms = -1;
        lines = peers.raw({"query", "--name", "_raop._tcp.local", "--source", "192.0.2.2",
                           "--count", "1000", "--spread", "0.9", "--listen", "1.0"});
        // Uses the time the sending really took, since a slow machine may need longer than the 0.9
        // seconds asked for.
        const double seconds = lines.back().value("send_seconds", 0.0);
        const int answered = ptr_answers(lines, instance);
        std::printf("on-link flood: %d answers to 1000 queries sent in %.2f s\n", answered,
                    seconds);
        EXPECT_GE(answered, 1);
        // One answer at the start plus one for each full second of sending: 0.90 s allows 1, and
        // 1.2 s would allow 2.
        EXPECT_LE(answered, 1 + static_cast<int>(seconds));

        // A flood in progress never holds up withdrawal and stop.
        auto flood = start(peers.in_b({velvane::testing::debian_python3(),
                                       source_path("tests/peers/mdns_raw_query.py"), "query",
                                       "--name", "_raop._tcp.local", "--source", "192.0.2.2",
                                       "--port", "12345", "--count", "20000", "--spread", "4",
                                       "--listen", "4", "--iface-address", "192.0.2.2"}),
                           "raw-flood");
        ASSERT_TRUE(flood->wait_for_line("\"ready\""));
        std::this_thread::sleep_for(500ms);
        const auto t = Clock::now();
        advert_withdraw_airplay(advert.get());
        advert_withdraw_raop(advert.get());
        withdraw_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        std::printf("withdrawal during a flood: %.0f ms\n", withdraw_ms);
        // The flood is spread over about four seconds and the withdrawal starts some 0.5 s into
        // it. A withdrawal that waited for the queries to stop would take about 3.5 s and exceed
        // this limit.
        EXPECT_LT(withdraw_ms, 2000) << "bounded, not a speed figure";
        EXPECT_TRUE(port_5353_free());
        flood->stop();
    });
}

}  // namespace
