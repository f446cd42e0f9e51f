/*
 * Publishes a receiver over multicast DNS as two services that share one responder. advert_new
 * fixes the names and creates the responder; registering a service then renders its TXT record
 * from the current password mode, feature mask and key, hands both services to the responder,
 * starts it and announces. A changed key or feature therefore reaches the TXT record only at the
 * next registration. Withdrawing sends a goodbye for one service and stops the responder once
 * neither is published.
 */
#include "airplay/discovery/dnssd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "airplay/discovery/mdnsd_internal.h"
#include "platform/dns/dns_message.hpp"

namespace {

constexpr std::size_t kMaxLabel = 63;     // a longer length byte reads as a compression pointer
constexpr std::size_t kMaxBuiltName = 255;
constexpr std::size_t kMaxTxtItem = 255;
constexpr std::size_t kMaxTxt = 511;
constexpr uint32_t kAnnounceTtl = 4500;
constexpr const char *kFeaturesLow = "0x5A7FFEE6";
constexpr const char *kFeaturesHigh = "0x0";
constexpr const char *kRaopType = "_raop._tcp.local";
constexpr const char *kAirplayType = "_airplay._tcp.local";

// Accepts only a string that is one hexadecimal number of at most 32 bits; otherwise out stays
// untouched. strtoull signals overflow through errno, which is why errno is cleared first.
bool parse_feature_half(const char *text, uint32_t &out) {
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 16);
    if (errno != 0 || end == text || *end != '\0' || value > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

std::string hex(const std::string &bytes, bool upper, const char *separator) {
    std::string out;
    char pair[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += separator;
        // Going through unsigned char keeps a byte such as 0xF0 from being sign-extended to
        // FFFFFFF0, which would not fit in pair.
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        out += pair;
    }
    return out;
}

// Cuts to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // With limit 63, 62 ASCII bytes followed by a two-byte character put a continuation byte at
    // index 63. The loop steps back to 62, so the whole character is dropped.
    text.resize(n);
    return text;
}

// Appends key=value items to a service's TXT bytes; the caller sets txt_length to 0 first. One
// item that does not fit clears fits and blocks all later ones, so checking fits once at the end
// is enough.
struct TxtBuilder {
    mdnsd_service &service;
    bool fits = true;

    void add(std::string_view key, std::string_view value) {
        const std::size_t length = key.size() + 1 + value.size();
        const auto used = static_cast<std::size_t>(service.txt_length);
        // An item costs one length byte plus its text: "ch=2" has length 4 and takes 5 bytes. The
        // length must fit in that single byte.
        if (!fits || length > kMaxTxtItem || used + 1 + length > kMaxTxt) {
            fits = false;
            return;
        }
        uint8_t *at = service.txt + used;
        *at++ = static_cast<uint8_t>(length);
        std::memcpy(at, key.data(), key.size());
        at[key.size()] = '=';
        std::memcpy(at + key.size() + 1, value.data(), value.size());
        service.txt_length = static_cast<int>(used + 1 + length);
    }
};

}  // namespace

// One advertised receiver. The responder is given the addresses of the services inside it, so the
// object stays in one place on the heap from advert_new to advert_free.
struct dnssd_s {
    // Fixed at creation.
    std::string name;
    // Raw bytes, which may include zeros, not text.
    std::string hw_addr;
    std::string host;              // "vl-airplay-<12 hex>.local"
    std::string raop_instance;     // "<12 hex>@<name>" as one label, then the type
    std::string airplay_instance;  // "<name>" as one label, then the type
    // Owner thread; stable while a service stays registered.
    std::string pk;
    int password = 0;
    // Written on the owner thread; the TXT bytes and lengths of both services
    // and the feature mask are also read on the server thread (GET /info),
    // so both sides hold txt_lock for them. The other fields of the two
    // services belong to the owner thread.
    mutable std::mutex txt_lock;
    uint32_t features_low = 0, features_high = 0;
    mdnsd_service raop{};
    mdnsd_service airplay{};
    mdnsd *responder = nullptr;
};

namespace {

// Low half first, without zero padding: the default mask reads "0x5A7FFEE6,0x0". It takes no lock,
// because register_service already holds txt_lock here and a std::mutex must not be locked twice
// by one thread.
std::string features_text(const dnssd_s &a) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%X,0x%X", a.features_low, a.features_high);
    return text;
}

// Rebuilds the record from scratch; the caller must hold txt_lock. False means that an item did
// not fit.
bool fill_raop_txt(dnssd_s &a) {
    a.raop.txt_length = 0;
    std::memset(a.raop.txt, 0, sizeof a.raop.txt);
    TxtBuilder b{a.raop};
    const bool protected_ = a.password >= 1 && a.password <= 3;
    b.add("ch", "2");
    b.add("cn", "0,1,2,3");
    b.add("da", "true");
    b.add("et", "0,3,5");
    b.add("vv", "2");
    b.add("ft", features_text(a));
    b.add("am", "AppleTV3,2");
    b.add("md", "");
    b.add("rhd", "5.6.0.0");
    b.add("pw", protected_ ? "true" : "false");
    b.add("sr", "44100");
    b.add("ss", "16");
    b.add("sv", "false");
    b.add("tp", "UDP");
    b.add("txtvers", "1");
    // Password mode 1 gives 0x8c, modes 2 and 3 give 0x84, any other value 0x4.
    b.add("sf", a.password == 1 ? "0x8c" : protected_ ? "0x84" : "0x4");
    b.add("vs", "220.68");
    b.add("vn", "65537");
    b.add("pk", a.pk);
    return b.fits;
}

bool fill_airplay_txt(dnssd_s &a) {
    a.airplay.txt_length = 0;
    std::memset(a.airplay.txt, 0, sizeof a.airplay.txt);
    TxtBuilder b{a.airplay};
    // Lower case with colons here, while the host and RAOP instance names carry the same address
    // in upper case without separators.
    b.add("deviceid", hex(a.hw_addr, false, ":"));
    b.add("features", features_text(a));
    b.add("pw", a.password != 0 ? "true" : "false");
    b.add("flags", "0x4");
    b.add("model", "AppleTV3,2");
    b.add("pk", a.pk);
    b.add("pi", "4d577920-44dd-1223-7e50-16ce5d37b651");
    b.add("srcvers", "220.68");
    b.add("vv", "2");
    return b.fits;
}

// Clears the field and copies at most its size minus one, so the text is always terminated; longer
// text is cut.
void set_text(char (&field)[MDNSD_NAME_SIZE], const std::string &text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

int register_service(dnssd_t *a, mdnsd_service &service, bool raop, unsigned short port) {
    if (a == nullptr) return -1;
    try {
        {
            // Held only while the TXT bytes are rewritten, so a reader in advert_copy_txt sees the
            // old or the new record, never a mix. It is released before the responder is called.
            std::lock_guard guard(a->txt_lock);
            if (!(raop ? fill_raop_txt(*a) : fill_airplay_txt(*a))) return -1;
        }
        service.port = port;
        // Set before the services are handed over, so the responder receives this one already
        // marked as published.
        service.published = 1;
        mdnsd_set_services(a->responder, &a->airplay, &a->raop);
        const int started = mdnsd_start(a->responder);
        if (started != 0) {
            // Not published after all: a later registration starts afresh.
            service.published = 0;
            mdnsd_set_services(a->responder, &a->airplay, &a->raop);
            return started;
        }
        mdnsd_announce(a->responder, kAnnounceTtl);
        return 0;
    } catch (...) {
        return -1;
    }
}

void withdraw_service(dnssd_t *a, mdnsd_service &service) {
    if (a == nullptr || !service.published) return;
    // The goodbye goes out while the service is still marked published and the responder has not
    // been stopped.
    mdnsd_goodbye(a->responder, &service);
    service.published = 0;
    mdnsd_set_services(a->responder, &a->airplay, &a->raop);
    // The other service may still need the responder, so it stops only when both are withdrawn.
    if (!a->raop.published && !a->airplay.published) mdnsd_stop(a->responder);
}

}  // namespace

extern "C" {

// Returns null on failure with a code in error, which may itself be null: 6 for an unusable name,
// 1 for a bad address or an overlong name, 2 for lack of memory, 5 for unreadable feature
// constants; 0 means success.
dnssd_t *advert_new(const char *name, int name_length, const char *hw_addr, int hw_addr_length,
                    int password, int *error) {
    int ignored = 0;
    int &err = error != nullptr ? *error : ignored;
    try {
        // The length must match strlen, which refuses a name with a zero byte inside it.
        if (name == nullptr || name_length < 0 ||
            std::strlen(name) != static_cast<std::size_t>(name_length)) {
            err = 6;
            return nullptr;
        }
        std::string receiver(name, static_cast<std::size_t>(name_length));
        if (receiver == ".local") {
            err = 6;
            return nullptr;
        }
        // Cuts at the first ".local", so "Den.local" becomes "Den".
        if (const auto at = receiver.find(".local"); at != std::string::npos) receiver.resize(at);
        if (receiver.empty()) {
            // Nothing before ".local": an empty label cannot be published.
            err = 6;
            return nullptr;
        }
        // The name becomes a whole label in the AirPlay instance, so one over 63 bytes is refused
        // rather than cut.
        if (hw_addr == nullptr || hw_addr_length < 0 || hw_addr_length * 2 > 12 ||
            receiver.size() > kMaxLabel) {
            err = 1;
            return nullptr;
        }
        auto *a = new (std::nothrow) dnssd_s;
        if (a == nullptr) {
            err = 2;
            return nullptr;
        }
        a->name = receiver;
        a->hw_addr.assign(hw_addr, static_cast<std::size_t>(hw_addr_length));
        a->password = password;
        const std::string id = hex(a->hw_addr, true, "");
        a->host = "vl-airplay-" + id + ".local";
        // Twelve hex digits and "@" take 13 of the 63 bytes, leaving 50 for the name; a 60-byte
        // ASCII name loses its last 10. Cutting comes before escaping, since the label limit
        // counts unescaped bytes.
        a->raop_instance =
            velvane::dns::escape_label(cut_utf8(id + "@" + receiver, kMaxLabel)) + "." + kRaopType;
        a->airplay_instance = velvane::dns::escape_label(receiver) + "." + kAirplayType;
        // Escaping can lengthen a name, so the finished strings are measured here.
        if (a->host.size() > kMaxBuiltName || a->raop_instance.size() > kMaxBuiltName ||
            a->airplay_instance.size() > kMaxBuiltName) {
            delete a;
            err = 1;
            return nullptr;
        }
        if (!parse_feature_half(kFeaturesLow, a->features_low) ||
            !parse_feature_half(kFeaturesHigh, a->features_high)) {
            delete a;
            err = 5;
            return nullptr;
        }
        set_text(a->raop.type, kRaopType);
        set_text(a->raop.instance, a->raop_instance);
        set_text(a->airplay.type, kAirplayType);
        set_text(a->airplay.instance, a->airplay_instance);
        a->responder = mdnsd_new(a->host.c_str());
        if (a->responder == nullptr) {
            delete a;
            err = 2;
            return nullptr;
        }
        err = 0;
        return a;
    } catch (...) {
        err = 2;
        return nullptr;
    }
}

void advert_free(dnssd_t *a) {
    if (a == nullptr) return;
    // The responder was given addresses inside this object, so it goes first.
    mdnsd_free(a->responder);
    delete a;
}

void advert_set_feature(dnssd_t *a, int bit, int value) {
    if (a == nullptr || bit < 0 || bit > 63 || (value != 0 && value != 1)) return;
    std::lock_guard guard(a->txt_lock);
    uint32_t &half = bit < 32 ? a->features_low : a->features_high;
    // Bit 35 falls in the high half as 1 << 3 = 8.
    const uint32_t mask = 1u << (bit % 32);
    half = value != 0 ? (half | mask) : (half & ~mask);
}

uint64_t advert_features(const dnssd_t *a) {
    if (a == nullptr) return 0;
    std::lock_guard guard(a->txt_lock);
    // Widened to 64 bits before the shift; shifting a 32-bit value by 32 is undefined.
    return (uint64_t{a->features_high} << 32) | a->features_low;
}

const char *advert_name(const dnssd_t *a, int *length) {
    if (length != nullptr) *length = a != nullptr ? static_cast<int>(a->name.size()) : 0;
    return a != nullptr ? a->name.c_str() : nullptr;
}

// Use the length: the address is raw bytes and may contain a zero.
const char *advert_hw_addr(const dnssd_t *a, int *length) {
    if (length != nullptr) *length = a != nullptr ? static_cast<int>(a->hw_addr.size()) : 0;
    return a != nullptr ? a->hw_addr.data() : nullptr;
}

void advert_set_pk(dnssd_t *a, const char *pk) {
    if (a == nullptr) return;
    try {
        a->pk = pk != nullptr ? pk : "";
    } catch (...) {
        // If the copy runs out of memory, the key becomes empty instead of the exception crossing
        // the C interface.
        a->pk.clear();
    }
}

// The pointer leads into the object itself: the next registration rewrites the bytes, and
// advert_free ends their life.
const char *advert_raop_txt(const dnssd_t *a, int *length) {
    if (length != nullptr) *length = a != nullptr ? a->raop.txt_length : 0;
    return a != nullptr ? reinterpret_cast<const char *>(a->raop.txt) : nullptr;
}

const char *advert_airplay_txt(const dnssd_t *a, int *length) {
    if (length != nullptr) *length = a != nullptr ? a->airplay.txt_length : 0;
    return a != nullptr ? reinterpret_cast<const char *>(a->airplay.txt) : nullptr;
}

// Keeps the size offered to callers for their buffers equal to that of the internal TXT array.
static_assert(int{ADVERT_TXT_SIZE} == int{MDNSD_TXT_SIZE});

int advert_copy_txt(const dnssd_t *a, int airplay, char *out, int capacity) {
    if (a == nullptr || out == nullptr || capacity < 0) return -1;
    std::lock_guard guard(a->txt_lock);
    const mdnsd_service &service = airplay != 0 ? a->airplay : a->raop;
    // Copies the whole record or nothing. Before the first registration the length is 0, which is
    // returned as success.
    if (service.txt_length > capacity) return -1;
    std::memcpy(out, service.txt, static_cast<std::size_t>(service.txt_length));
    return service.txt_length;
}

int advert_register_raop(dnssd_t *a, unsigned short port) {
    // The null test has to come first, because a->raop is bound to a reference before
    // register_service can check a.
    return a != nullptr ? register_service(a, a->raop, true, port) : -1;
}

int advert_register_airplay(dnssd_t *a, unsigned short port) {
    return a != nullptr ? register_service(a, a->airplay, false, port) : -1;
}

void advert_withdraw_raop(dnssd_t *a) {
    if (a != nullptr) withdraw_service(a, a->raop);
}

void advert_withdraw_airplay(dnssd_t *a) {
    if (a != nullptr) withdraw_service(a, a->airplay);
}

}  // extern "C"
