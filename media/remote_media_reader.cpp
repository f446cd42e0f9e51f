/*
 * Reads peer media through one libcurl handle that lives as long as the reader. Opening validates
 * the request, decodes the pin, configures the handle and learns the size with a HEAD request.
 * Each later read reuses those settings for a single range GET. During a transfer the callbacks
 * fill the caller's buffer and record the byte count and Content-Range, and the position moves
 * only after both have been checked.
 */
#include "media/remote_media_reader.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace velvane {
namespace {

constexpr std::uint64_t kMaxChunk = 262144;

std::once_flag https_reader_once;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A setting that libcurl rejects ends the opening, so no transfer runs with a default in place of
// a required option.
void set_option(CURLcode code) {
    if (code != CURLE_OK) fail("Cannot configure HTTPS reader");
}

// Only lowercase digits count; an uppercase fingerprint is refused as an invalid identity.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_ip_literal(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// True when the part is absent or empty.
bool part_empty(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    const CURLUcode code = curl_url_get(url, part, &value, 0);
    const bool empty = code != CURLUE_OK || value == nullptr || *value == '\0';
    curl_free(value);
    return empty;
}

// A part that is missing or cannot be read gives empty text, which then fails the caller's scheme
// or path comparison.
std::string part_text(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    std::string text;
    if (curl_url_get(url, part, &value, 0) == CURLUE_OK && value) text = value;
    curl_free(value);
    return text;
}

}  // namespace

void init_https_reader() {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) fail("Cannot initialize HTTPS reader");
}

RemoteMediaReader::RemoteMediaReader(const MediaRequest& request,
                                     std::shared_ptr<std::atomic<bool>> cancel_flag)
    : cancel(std::move(cancel_flag)) {
    // The choice made here lasts: open_storage sets the storage client, and read() picks its route
    // by whether that client exists.
    if (request.remoteMedia) {
        open_storage(*request.remoteMedia);
    } else {
        open_peer(request);
    }
}

RemoteMediaReader::~RemoteMediaReader() = default;

void RemoteMediaReader::open_peer(const MediaRequest& request) {
    // A throwing call_once leaves the flag unset, so the next reader retries.
    std::call_once(https_reader_once, init_https_reader);

    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    // The pin is checked through a callback that receives an OpenSSL SSL_CTX. With another TLS
    // backend that pointer would have a different type, so the open stops here.
    if (!version || !version->ssl_version ||
        std::strncmp(version->ssl_version, "OpenSSL/", 8) != 0) {
        fail("Pinned media requires the OpenSSL curl backend");
    }

    std::string host = request.remoteHost;
    // inet_pton takes no zone, so "fe80::1%3" is checked as "fe80::1". The zone must be a number
    // and is cut only from this local copy; the route below uses the full remoteHost.
    if (const auto percent = host.find('%'); percent != std::string::npos) {
        const std::string zone = host.substr(percent + 1);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(),
                                         [](char c) { return c >= '0' && c <= '9'; })) {
            fail("Invalid pinned peer identity");
        }
        host.resize(percent);
    }
    if (!is_ip_literal(host)) fail("Invalid pinned peer identity");

    if (request.fingerprint.size() != 64) fail("Invalid pinned peer identity");
    // Two hex digits make one pin byte: "a3" gives 10 * 16 + 3 = 163.
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hex_value(request.fingerprint[2 * i]);
        const int low = hex_value(request.fingerprint[2 * i + 1]);
        if (high < 0 || low < 0) fail("Invalid pinned peer identity");
        pin[i] = static_cast<unsigned char>(high * 16 + low);
    }

    {
        std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
        if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
            fail("Invalid media URL");
        }
        // User, password and fragment must be absent or empty; the host is not compared here
        // because the route below overrides it.
        if (part_text(url.get(), CURLUPART_SCHEME) != "https" ||
            !part_text(url.get(), CURLUPART_PATH).starts_with("/media/") ||
            !part_empty(url.get(), CURLUPART_USER) || !part_empty(url.get(), CURLUPART_PASSWORD) ||
            !part_empty(url.get(), CURLUPART_FRAGMENT)) {
            fail("Invalid authenticated media URL");
        }
    }

    easy.reset(curl_easy_init());
    if (!easy) fail("Cannot create HTTPS reader");

    // Every host and port of the URL goes to the peer's address, at the URL's
    // own port; the URL's host only names the server.
    const std::string& peer = request.remoteHost;
    const std::string entry =
        "::" + (peer.find(':') != std::string::npos ? "[" + peer + "]" : peer) + ":";
    // libcurl does not copy this list, so it must outlive the handle. The member order ensures
    // that: easy is declared after route and is therefore destroyed first.
    route.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!route) fail("Cannot configure peer route");

    CURL* e = easy.get();
    set_option(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()));
    set_option(curl_easy_setopt(e, CURLOPT_CONNECT_TO, route.get()));
    // "*" switches off proxies for every host, including those set in the environment.
    set_option(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
    set_option(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
    // A redirect answer is not followed; its status then fails the 200 or 206 check.
    set_option(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    // Peer verification must stay on, because it makes a refusal by verify_pin end the handshake.
    // The host name check is off since the pin alone identifies the server.
    set_option(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set_option(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
    // The pin replaces chain checking, so no CA file may be required either.
    set_option(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    set_option(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    set_option(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &RemoteMediaReader::ssl_context_callback));
    // libcurl keeps this raw pointer, as it does for the other callbacks, so the reader must stay
    // at one address; its deleted copy operations also rule out moves.
    set_option(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this));
    set_option(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 3000L));
    // The limit covers one whole request, connecting included, so it applies anew to the HEAD and
    // to each range read.
    set_option(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 15000L));
    set_option(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    // Without this libcurl never calls on_progress, and a stalled transfer would not notice the
    // cancel flag.
    set_option(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    set_option(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &RemoteMediaReader::on_progress));
    set_option(curl_easy_setopt(e, CURLOPT_XFERINFODATA, this));
    // Sizes and ranges count the stored bytes, so a compressed answer would not fit them.
    set_option(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "identity"));
    set_option(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &RemoteMediaReader::on_body));
    set_option(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
    set_option(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &RemoteMediaReader::on_header));
    set_option(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
    set_option(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));

    // HEAD has no body; any body byte overflows the empty destination.
    destination = nullptr;
    expected = 0;
    written = 0;
    if (cancelled() || curl_easy_perform(e) != CURLE_OK) fail("Pinned HTTPS read failed");
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) fail("Unexpected media HTTP response");
    // libcurl reports -1 when the server sent no length; without a total, neither the end of the
    // item nor the expected Content-Range could be worked out.
    curl_off_t length = -1;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        fail("Media length is unavailable");
    }
    size = static_cast<std::uint64_t>(length);
}

std::int64_t RemoteMediaReader::read(std::uint8_t* buffer, std::uint64_t max) {
    if (cancelled()) return -1;
    if (max == 0 || position >= size) return 0;
    // The early return above keeps size - position from wrapping. With size 1000000, position
    // 900000 and max 262144 the chunk is 100000.
    const std::uint64_t chunk = std::min({max, size - position, kMaxChunk});
    return storage ? read_storage(buffer, chunk) : read_peer(buffer, chunk);
}

std::int64_t RemoteMediaReader::read_peer(std::uint8_t* buffer, std::uint64_t chunk) {
    written = 0;
    destination = buffer;
    expected = chunk;
    content_range.clear();
    // Both ends of an HTTP range are inclusive, hence the -1: position 262144 with chunk 262144
    // asks for "262144-524287".
    const std::string range = std::to_string(position) + "-" + std::to_string(position + chunk - 1);
    CURL* e = easy.get();
    // This also undoes the NOBODY setting left from the HEAD request, which would otherwise
    // suppress the body.
    set_option(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    set_option(curl_easy_setopt(e, CURLOPT_RANGE, range.c_str()));

    const bool ok = !cancelled() && curl_easy_perform(e) == CURLE_OK;
    // Cleared before any throw, so the reader never keeps a pointer into the caller's buffer after
    // the call.
    destination = nullptr;
    if (!ok) fail("Pinned HTTPS read failed");
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code != 206) fail("Unexpected media HTTP response");
    // The answer must cover exactly the requested range and repeat the total seen at opening, such
    // as "bytes 0-99/5000". On a mismatch the buffer may already hold data, but the position has
    // not moved.
    if (written != chunk || content_range != "bytes " + range + "/" + std::to_string(size)) {
        fail("Media range or length changed");
    }
    position += chunk;
    return static_cast<std::int64_t>(chunk);
}

std::size_t RemoteMediaReader::on_body(char* data, std::size_t size, std::size_t count,
                                       void* user) {
    auto* self = static_cast<RemoteMediaReader*>(user);
    std::size_t bytes = 0;
    // Returning a count other than the one offered makes libcurl abort the transfer, which the
    // caller sees as a failed perform.
    if (__builtin_mul_overflow(size, count, &bytes) || self->cancelled()) return 0;
    // written never passes expected, so the subtraction cannot wrap. During HEAD both are 0, so a
    // body byte is refused before the null destination could be used.
    if (self->expected - self->written < bytes) return 0;
    if (bytes > 0) std::memcpy(self->destination + self->written, data, bytes);
    self->written += bytes;
    return bytes;
}

std::size_t RemoteMediaReader::on_header(char* line, std::size_t size, std::size_t count,
                                         void* user) {
    auto* self = static_cast<RemoteMediaReader*>(user);
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(size, count, &bytes)) return 0;
    // An allocation failure must not unwind through libcurl's C code, so it becomes a 0 that
    // aborts the transfer.
    try {
        constexpr std::string_view name = "content-range:";
        if (bytes >= name.size()) {
            std::string head(line, name.size());
            std::transform(head.begin(), head.end(), head.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (head == name) {
                // The line is not null-terminated and still carries its line ending:
                // "Content-Range: bytes 0-9/50\r\n" is stored as "bytes 0-9/50".
                std::string value(line + name.size(), bytes - name.size());
                const auto first = value.find_first_not_of(" \t");
                value.erase(0, first == std::string::npos ? value.size() : first);
                while (!value.empty() &&
                       (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
                    value.pop_back();
                }
                self->content_range = std::move(value);
            }
        }
    } catch (...) {
        return 0;
    }
    return bytes;
}

int RemoteMediaReader::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero result aborts the transfer. The read in progress then throws, and the next one
    // returns -1.
    return static_cast<RemoteMediaReader*>(user)->cancelled() ? 1 : 0;
}

CURLcode RemoteMediaReader::ssl_context_callback(CURL*, void* ssl_ctx, void* user) {
    // Replaces OpenSSL's whole chain verification with verify_pin, so a self-signed certificate
    // can pass if its digest matches.
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &RemoteMediaReader::verify_pin,
                                     user);
    return CURLE_OK;
}

int RemoteMediaReader::verify_pin(X509_STORE_CTX* store, void* user) {
    const auto* self = static_cast<const RemoteMediaReader*>(user);
    // The certificate is borrowed from the store context and must not be freed here.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (leaf && X509_digest(leaf, EVP_sha256(), digest, &length) == 1 && length == 32 &&
        CRYPTO_memcmp(digest, self->pin.data(), 32) == 0) {
        // The stored result is set along with the return value, because libcurl may query it after
        // the handshake.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

}  // namespace velvane
