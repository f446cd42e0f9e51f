// Storage endpoints arrive from the peer (FILE_REMOTE, LOAD_REMOTE) and from
// the user; only the canonical form made here is kept or forwarded, so every
// client sees the same eleven keys with the same rules already applied.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "files/storage.hpp"

namespace velvane {

namespace {

// Checks a storage endpoint given as JSON and rebuilds it as a new object in one fixed form.
// parse_storage_endpoint drives the work: it reads the fields, lets parse_webdav_url break a
// WebDAV address into host, port and root, then applies the host, path and credential rules. The
// WebDAV step has to come before the host check, because its input may be a whole URL. The rules
// are enforced through require_storage, which throws, so a caller gets a complete endpoint or
// none. No state is kept between calls.
constexpr std::size_t kMaxRemotePath = 4096;
constexpr std::size_t kMaxHost = 253;
// Far above kMaxHost because a WebDAV "host" field may hold a URL with a long percent-encoded
// path; the host taken out of it still has to fit kMaxHost.
constexpr std::size_t kMaxWebDavAddress = 8192;

bool printable(std::string_view text) { return is_printable(text.data(), text.size()); }

// The cast matters: passing a negative char to isxdigit is undefined, and bytes from 0x80 up are
// negative where char is signed.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Keeps empty parts, so "/a//b" gives "", "a", "", "b", and an empty text gives one empty part.
// For the last part next is npos, and substr cuts the oversized count at the end of the text.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto next = text.find(separator, start);
        parts.push_back(text.substr(start, next - start));
        if (next == std::string::npos) return parts;
        start = next + 1;
    }
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string optional_string(const Json& input, const char* key, const std::string& fallback) {
    if (!input.contains(key)) return fallback;
    return input.at(key).get<std::string>();  // a non-string is the library's type error
}

bool optional_bool(const Json& input, const char* key, bool fallback) {
    if (!input.contains(key)) return fallback;
    return input.at(key).get<bool>();
}

// "SHA256:" then the 43 base64 digits of a SHA-256 digest, with or without
// its one "=" of padding.
bool host_key_fingerprint(const std::string& key) {
    // Both accepted sizes, 50 and 51, are longer than the prefix, so the indexing below stays in
    // range. At size 51 the last character has to be "=".
    static constexpr std::string_view prefix = "SHA256:";
    if (key.size() != prefix.size() + 43 && key.size() != prefix.size() + 44) return false;
    if (key.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 43; ++i) {
        const char c = key[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    return key.size() == prefix.size() + 43 || key.back() == '=';
}

// Owns the parser handle, so a require_storage that throws midway through parse_webdav_url still
// releases it. The handle is null if curl could not allocate it; the caller checks that before
// use.
struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() {
        if (handle) curl_url_cleanup(handle);
    }
    // The named part, or empty when the parser has none.
    std::string part(CURLUPart which) const {
        char* value = nullptr;
        // With flags 0 curl does not fill in a scheme's default port, so an address without a port
        // yields an empty text here and the caller's port stands.
        if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
        // Copied before curl_free, since curl owns the buffer's allocation.
        std::string text(value);
        curl_free(value);
        return text;
    }
};

}  // namespace

bool is_printable(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // Without the unsigned cast, UTF-8 bytes could turn negative and be refused as control
        // characters. As written, bytes from 0x80 up pass, and so does a length of 0.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

void require_storage(bool condition, const char* message) {
    if (!condition) throw Error("STORAGE_FAILED", message);
}

bool is_storage_protocol(const std::string& protocol) {
    return protocol == "webdav" || protocol == "ftp" || protocol == "ftps" || protocol == "sftp" ||
           protocol == "smb";
}

// Drops empty segments, so "//a///b/" becomes "/a/b" and "///" becomes "/". Dot segments are
// refused, not resolved, and the size limit applies to the text as given, before it shrinks.
// Running it on its own result changes nothing.
std::string normalize_remote_path(const std::string& path) {
    require_storage(!path.empty() && path.front() == '/' && path.size() <= kMaxRemotePath &&
                        printable(path) && path.find('\\') == std::string::npos,
                    "Invalid remote path");
    std::string canonical;
    for (const std::string& segment : split(path, '/')) {
        require_storage(segment != "." && segment != "..", "Invalid remote path");
        if (segment.empty()) continue;
        canonical += '/';
        canonical += segment;
    }
    return canonical.empty() ? "/" : canonical;
}

void parse_webdav_url(std::string& host, std::uint64_t& port, std::string& root) {
    const std::string address = trim(host);
    require_storage(!address.empty(), "Invalid WebDAV address");
    require_storage(printable(address) && address.find_first_of("\\?#") == std::string::npos,
                    "Invalid WebDAV address");
    host = address;
    const auto colons = std::count(address.begin(), address.end(), ':');
    // "2001:db8::1" has three colons and no slash or bracket, so it is kept whole as the host.
    // "host:8443" has one colon and goes on to be parsed as a URL.
    if (address.find_first_of("/[]") == std::string::npos && colons >= 2) return;  // bare IPv6

    const std::string url =
        address.find("://") == std::string::npos ? "https://" + address : address;
    const auto authority_start = url.find("://") + 3;
    const auto path_start = url.find('/', authority_start);
    const std::string authority = url.substr(authority_start, path_start - authority_start);
    // Refusing "@" keeps user names and passwords out of the address; they have their own fields
    // in the endpoint.
    require_storage(!authority.empty() && authority.find_first_of("@ %") == std::string::npos,
                    "Invalid WebDAV authority");

    if (path_start != std::string::npos) {
        std::string decoded_path;
        for (const std::string& segment : split(url.substr(path_start + 1), '/')) {
            for (std::size_t i = 0; i < segment.size(); ++i) {
                if (segment[i] != '%') continue;
                // curl_easy_unescape leaves a malformed escape such as "%2" or "%zz" in place
                // without an error, so it has to be caught before decoding.
                require_storage(
                    i + 2 < segment.size() && is_hex(segment[i + 1]) && is_hex(segment[i + 2]),
                    "Invalid WebDAV path encoding");
            }
            int length = 0;
            char* raw = curl_easy_unescape(nullptr, segment.data(),
                                           static_cast<int>(segment.size()), &length);
            require_storage(raw != nullptr, "Invalid WebDAV path encoding");
            // Built from the returned length, not up to the first NUL, so a decoded "%00" stays in
            // the text and fails the printable check below.
            const std::string decoded(raw, static_cast<std::size_t>(length));
            curl_free(raw);
            // Segments are split before decoding, so a "/" found now came from "%2F" and would
            // silently turn one name into two.
            require_storage(decoded.find_first_of("/\\") == std::string::npos,
                            "Encoded WebDAV path separator is not allowed");
            // Called only for its checks: "%2e%2e" has become ".." by now and is refused here.
            normalize_remote_path("/" + decoded);
            decoded_path += "/" + decoded;
        }
        root = normalize_remote_path(decoded_path.empty() ? "/" : decoded_path);
    }

    CurlUrl parsed;
    require_storage(parsed.handle != nullptr, "Invalid WebDAV address");
    // CURLU_PATH_AS_IS stops curl from resolving dot segments, and CURLU_ALLOW_SPACE admits the
    // literal spaces that a path, but not the authority, may hold.
    require_storage(curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(),
                                 CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) == CURLUE_OK,
                    "Invalid WebDAV address");
    require_storage(parsed.part(CURLUPART_SCHEME) == "https", "WebDAV requires HTTPS");
    std::string name = parsed.part(CURLUPART_HOST);
    // Brackets are removed so that "[2001:db8::1]" ends in the same form as the bare IPv6 case
    // above.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    host = name;
    const std::string given_port = parsed.part(CURLUPART_PORT);
    if (!given_port.empty()) {
        std::uint64_t value = 0;
        // Six digits at most keep the value below 1000000; anything else becomes 0, which the
        // range check refuses.
        bool digits = given_port.size() <= 6;
        for (char c : given_port) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
            if (digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        port = digits ? value : 0;
    }
    require_storage(port >= 1 && port <= 65535, "Invalid WebDAV port");
}

Json parse_storage_endpoint(const Json& input) {
    const std::string protocol = read_string(input, "protocol", 16);
    require_storage(is_storage_protocol(protocol), "Unsupported storage protocol");
    const bool webdav = protocol == "webdav";
    std::string host = read_string(input, "host", webdav ? kMaxWebDavAddress : kMaxHost);
    std::uint64_t port = read_integer(input, "port", 65535);
    require_storage(port != 0, "Invalid storage port");
    std::string root = optional_string(input, "root", "/");
    if (webdav) parse_webdav_url(host, port, root);
    // Colons are allowed because an IPv6 host needs them. For WebDAV this tests the host taken
    // from the address, not the address itself.
    require_storage(!host.empty() && host.size() <= kMaxHost && printable(host) &&
                        host.find_first_of("/\\@?# %") == std::string::npos,
                    "Invalid storage host");

    Json endpoint = Json::object();
    endpoint["protocol"] = protocol;
    endpoint["host"] = host;
    endpoint["port"] = port;
    // A missing root has become "/" by now, but a root present as an empty string is refused here.
    endpoint["root"] = normalize_remote_path(root);
    struct Text {
        const char* key;
        std::size_t limit;
    };
    // Limits are in bytes. A missing key is stored as an empty string, so the result has the same
    // keys for every protocol.
    for (const Text& text : {Text{"username", 256}, Text{"password", 1024}, Text{"share", 256},
                             Text{"domain", 256}, Text{"hostKeySha256", 256}}) {
        const std::string value = optional_string(input, text.key, "");
        require_storage(printable(value) && value.size() <= text.limit,
                        "Invalid storage credentials");
        endpoint[text.key] = value;
    }
    const std::string share = endpoint.at("share").get<std::string>();
    require_storage(share.find_first_of("/\\") == std::string::npos, "Invalid SMB share");
    // Encryption has to be switched off explicitly: a missing "secure" counts as true.
    endpoint["secure"] = optional_bool(input, "secure", true);
    endpoint["implicitTls"] = optional_bool(input, "implicitTls", false);
    // An empty fingerprint fails this test, so an SFTP endpoint cannot be made without a host key
    // to compare with. For other protocols the field is just bounded printable text.
    if (protocol == "sftp") {
        const std::string key = endpoint.at("hostKeySha256").get<std::string>();
        require_storage(host_key_fingerprint(key), "Invalid SFTP SHA256 host key fingerprint");
    }
    return endpoint;
}

}  // namespace velvane
