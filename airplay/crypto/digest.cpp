// HTTP Digest for the access control of SETUP.
#include "airplay/crypto/digest.h"

#include "airplay/crypto/crypto.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// One parameter of the header: its value as a view into the header.
struct Param {
    // Both views point into the caller's header buffer, so a Param is usable only while that
    // buffer lives unchanged.
    std::string_view name, value;
    bool quoted = false;
};

// Compares without regard to letter case. Setting bit 0x20 turns 'N' (0x4E) into 'n' (0x6E) and
// leaves lower-case letters alone; the length test comes first so that a prefix such as "non"
// never matches "nonce".
bool same_name(std::string_view a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const char x = static_cast<char>(a[i] | 0x20), y = static_cast<char>(b[i] | 0x20);
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The parameters of a Digest header, at most kMaxParams; false for an
// unterminated quote, a name without '=' or too many parameters. The header
// is read only up to its terminator.
constexpr size_t kMaxParams = 16;
struct Params {
    Param items[kMaxParams];
    size_t count = 0;

    // Returns the first entry of that name, so a repeated parameter has no effect after its first
    // appearance. The pointer leads into items and dies with this object.
    const Param *find(const char *name) const {
        for (size_t i = 0; i < count; ++i) {
            if (same_name(items[i].name, name)) {
                return &items[i];
            }
        }
        return nullptr;
    }
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Appends to `out`, which must therefore arrive with count 0. After a false return it may hold the
// parameters read so far, and both callers drop it unused.
bool parse(const char *header, Params &out) {
    if (header == nullptr) {
        return false;
    }
    // Looking one character past the limit tells a header of exactly 1024 characters, which is
    // accepted, from a longer one, which shows up as 1025 and is refused without reading on to its
    // end.
    const size_t length = strnlen(header, DIGEST_MAX_HEADER + 1);
    if (length > DIGEST_MAX_HEADER) {
        return false;
    }
    std::string_view text(header, length);
    size_t at = 0;
    while (at < text.size() && is_space(text[at])) ++at;
    // The scheme word is optional. It counts only with a blank behind it, hence 7 characters: six
    // letters and the blank. The size test first keeps text[at + 6] inside the view.
    if (text.size() - at >= 7 && same_name(text.substr(at, 6), "Digest") && is_space(text[at + 6])) {
        at += 7;
    }
    while (at < text.size()) {
        while (at < text.size() && (is_space(text[at]) || text[at] == ',')) ++at;
        if (at >= text.size()) {
            break;
        }
        const size_t name_start = at;
        while (at < text.size() && text[at] != '=' && text[at] != ',' && !is_space(text[at])) ++at;
        const std::string_view name = text.substr(name_start, at - name_start);
        while (at < text.size() && is_space(text[at])) ++at;
        // The count is tested before the entry is stored, so a 17th parameter is refused instead
        // of being written past the end of items.
        if (at >= text.size() || text[at] != '=' || name.empty() || out.count == kMaxParams) {
            return false;
        }
        ++at;
        while (at < text.size() && is_space(text[at])) ++at;
        Param param;
        param.name = name;
        if (at < text.size() && text[at] == '"') {
            // The value ends at the very next quote, and commas or blanks before it belong to the
            // value. A backslash has no special meaning.
            const size_t close = text.find('"', at + 1);
            if (close == std::string_view::npos) {
                return false;
            }
            param.value = text.substr(at + 1, close - at - 1);
            param.quoted = true;
            at = close + 1;
        } else {
            // An unquoted value runs to the comma with its trailing blanks cut: "qop=auth , nc=1"
            // gives "auth". It may be empty.
            const size_t start = at;
            while (at < text.size() && text[at] != ',') ++at;
            size_t end = at;
            while (end > start && is_space(text[end - 1])) --end;
            param.value = text.substr(start, end - start);
        }
        out.items[out.count++] = param;
    }
    return true;
}

// Null when the parameter is missing or came without quotes. Since find stops at the first entry,
// an unquoted one hides a later quoted one.
const std::string_view *quoted(const Params &params, const char *name) {
    const Param *p = params.find(name);
    return p != nullptr && p->quoted ? &p->value : nullptr;
}

const std::string_view *any(const Params &params, const char *name) {
    const Param *p = params.find(name);
    return p != nullptr ? &p->value : nullptr;
}

// Copies the C string of md5_hex and frees it. A failed hash comes back as an empty string, which
// the callers' length test has to catch.
std::string md5_of(const std::string &text) {
    std::string out;
    if (char *hex = md5_hex(text.c_str())) {
        out = hex;
        std::free(hex);
    }
    return out;
}

std::mutex secret_lock;
bool secret_ready = false;  // guarded by secret_lock
uint8_t secret[32];         // guarded by secret_lock; immutable once ready

}  // namespace

extern "C" {

// Deterministic within one process: the same value and text give the same bytes again, because the
// secret stays fixed once drawn. A failed draw leaves secret_ready false, so the next call tries
// again.
int pair_make_nonce(const pair_session *session, uint64_t value, const char *text, uint8_t *out,
                    int length) {
    if (session == nullptr || text == nullptr || out == nullptr || length <= 0) {
        return -2;
    }
    if (length > 64) {
        return -1;
    }
    uint8_t material[32];
    {
        std::lock_guard guard(secret_lock);
        if (!secret_ready) {
            if (random_bytes(secret, sizeof secret) != 1) {
                return -1;
            }
            secret_ready = true;
        }
        // Working on a private copy lets the hashing below run without holding the lock.
        std::memcpy(material, secret, sizeof material);
    }
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) {
        // Shifting fixes the byte order whatever the machine: for the value 0x0102, be[6] is 1,
        // be[7] is 2 and the rest are 0.
        be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
    sha_ctx *sha = sha_init();
    uint8_t digest[64];
    const bool ok = sha != nullptr && sha_update(sha, be, sizeof be) == 0 &&
                    sha_update(sha, reinterpret_cast<const uint8_t *>(text), std::strlen(text)) == 0 &&
                    sha_update(sha, material, sizeof material) == 0 && sha_final(sha, digest) == 0;
    sha_free(sha);
    OPENSSL_cleanse(material, sizeof material);
    if (!ok) {
        return -1;
    }
    std::memcpy(out, digest, static_cast<size_t>(length));
    return 0;
}

bool pair_digest_check(const char *method, const char *header, const char *password) {
    if (method == nullptr || password == nullptr) {
        return false;
    }
    Params params;
    if (!parse(header, params)) {
        return false;
    }
    const std::string_view *username = quoted(params, "username");
    const std::string_view *realm = quoted(params, "realm");
    const std::string_view *nonce = quoted(params, "nonce");
    const std::string_view *uri = quoted(params, "uri");
    // The presence of qop selects the longer hash form, and only then are nc and cnonce looked up
    // and required. It may be written as qop=auth or qop="auth".
    const std::string_view *qop = any(params, "qop");
    const std::string_view *nc = qop != nullptr ? any(params, "nc") : nullptr;
    const std::string_view *cnonce = qop != nullptr ? quoted(params, "cnonce") : nullptr;
    const std::string_view *response = quoted(params, "response");
    if (username == nullptr || realm == nullptr || nonce == nullptr || uri == nullptr ||
        response == nullptr || (qop != nullptr && (nc == nullptr || cnonce == nullptr))) {
        return false;
    }
    std::string a1 = std::string(*username) + ":" + std::string(*realm) + ":" + password;
    const std::string ha1 = md5_of(a1);
    // The joined text contains the password in clear, so its buffer is overwritten before the
    // string is released.
    OPENSSL_cleanse(a1.data(), a1.size());
    const std::string ha2 = md5_of(std::string(method) + ":" + std::string(*uri));
    std::string joined = ha1 + ":" + std::string(*nonce) + ":";
    if (qop != nullptr) {
        joined += std::string(*nc) + ":" + std::string(*cnonce) + ":" + std::string(*qop) + ":";
    }
    joined += ha2;
    const std::string expected = md5_of(joined);
    // The length tests must stay: if the last hash failed, `expected` would be empty and an empty
    // response would compare equal. CRYPTO_memcmp takes the same time wherever the first
    // difference lies.
    return expected.size() == 32 && ha1.size() == 32 && ha2.size() == 32 &&
           response->size() == expected.size() &&
           CRYPTO_memcmp(expected.data(), response->data(), expected.size()) == 0;
}

int digest_header_nonce(const char *header, char out[DIGEST_NONCE_HEX + 1]) {
    if (out == nullptr) {
        return -1;
    }
    // Emptied before parsing, so that each later failure leaves a terminated, empty text.
    out[0] = '\0';
    Params params;
    if (!parse(header, params)) {
        return -1;
    }
    const std::string_view *nonce = quoted(params, "nonce");
    if (nonce == nullptr || nonce->size() != DIGEST_NONCE_HEX) {
        return -1;
    }
    std::memcpy(out, nonce->data(), DIGEST_NONCE_HEX);
    out[DIGEST_NONCE_HEX] = '\0';
    return 0;
}

}  // extern "C"
