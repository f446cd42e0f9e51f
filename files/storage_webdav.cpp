// WebDAV multistatus replies. A stat trusts a reply only for its own origin
// (every href is resolved and its host and port compared), a listing only
// for entries below the requested folder. Every reply passes the XML gate
// before the XML reader sees it: the reader recurses once per level (a
// reply nested thirty thousand deep ran it off the stack) and must never be
// handed a document type or entities to expand.
#include <curl/curl.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <limits>
#include <sstream>
#include <string>

#include "core/error.hpp"
#include "core/xml_gate.hpp"
#include "files/storage.hpp"
#include "files/storage_replies.hpp"

namespace velvane::storage {

namespace {

using Tree = boost::property_tree::ptree;

std::string local_name(const std::string& name) {
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

const Tree& empty_tree() {
    static const Tree empty;
    return empty;
}

// The first child element with that local name, or an empty element.
const Tree& child(const Tree& element, const std::string& name) {
    for (const auto& [key, value] : element) {
        if (local_name(key) == name) return value;
    }
    return empty_tree();
}

bool has_child(const Tree& element, const std::string& name) {
    for (const auto& entry : element) {
        if (local_name(entry.first) == name) return true;
    }
    return false;
}

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "HTTP/1.1 200 OK": a first word beginning with "HTTP/", then 200.
bool status_ok(const std::string& text) {
    std::istringstream words(text);
    std::string version;
    long code = 0;
    if (!(words >> version) || version.rfind("HTTP/", 0) != 0) return false;
    return static_cast<bool>(words >> code) && code == 200;
}

// Far more than any server's reply holds (a listing of the entry limit
// with a dozen properties each), far less than the reader's tree of a body
// at the client's body limit would take.
constexpr XmlLimits kReplyLimits{.max_bytes = 4 * 1024 * 1024, .max_depth = 64,
                                 .max_elements = 262144};

// The reply as the reader's tree, or `refused` when the gate refuses it.
Tree read_document(const std::string& body, const char* refused) {
    require_storage(!xml_gate_check(body, kReplyLimits), refused);
    std::istringstream in(body);
    Tree document;
    boost::property_tree::read_xml(in, document);
    return document;
}

const Tree& multistatus(const Tree& document) {
    for (const auto& [key, value] : document) {
        if (local_name(key) == "multistatus") return value;
    }
    return empty_tree();
}

struct CurlUrl {
    CURLU* handle = curl_url();
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() {
        if (handle) curl_url_cleanup(handle);
    }
};

// href resolved against the request's address, as an absolute URL.
std::string resolve_href(const std::string& base, const std::string& href) {
    CurlUrl url;
    require_storage(url.handle != nullptr, "Invalid WebDAV property location");
    require_storage(curl_url_set(url.handle, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) ==
                            CURLUE_OK &&
                        curl_url_set(url.handle, CURLUPART_URL, href.c_str(),
                                     CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) == CURLUE_OK,
                    "Invalid WebDAV property location");
    char* whole = nullptr;
    require_storage(curl_url_get(url.handle, CURLUPART_URL, &whole, 0) == CURLUE_OK && whole,
                    "Invalid WebDAV property location");
    std::string out(whole);
    curl_free(whole);
    return out;
}

std::string unescape(const std::string& text, const char* message) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()),
                                       &length);
    require_storage(decoded != nullptr, message);
    std::string out(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    return out;
}

}  // namespace

Json webdav_stat_reply(const Json& endpoint, const std::string& p, long status,
                       const std::string& effective_url, const std::string& body) {
    require_storage(status == 207 && body.find("<!DOCTYPE") == std::string::npos &&
                        body.find("<!ENTITY") == std::string::npos,
                    "Invalid WebDAV properties response");
    const Tree document = read_document(body, "Invalid WebDAV properties response");
    require_storage(!effective_url.empty(), "Missing WebDAV request address");
    const std::string target = resolve_path(endpoint.at("root").get<std::string>(), p);
    const std::string own_host = lower(endpoint.at("host").get<std::string>());
    const std::uint64_t own_port = endpoint.at("port").get<std::uint64_t>();

    const Tree* match = nullptr;
    for (const auto& [key, response] : multistatus(document)) {
        if (local_name(key) != "response") continue;
        const std::string href = trim_blanks(child(response, "href").data());
        if (href.empty()) continue;
        std::string host = resolve_href(effective_url, href);
        std::uint64_t port = 443;
        std::string path = "/";
        parse_webdav_url(host, port, path);
        require_storage(lower(host) == own_host && port == own_port,
                        "WebDAV property origin changed");
        if (path != target) continue;
        const std::string response_status = child(response, "status").data();
        if (!response_status.empty() && !status_ok(response_status)) continue;
        match = &response;
        break;
    }
    if (match == nullptr) {
        throw Error("STORAGE_PATH", "WebDAV properties do not contain the requested path");
    }

    bool directory = false;
    bool sized = false;
    std::uint64_t size = 0;
    for (const auto& [key, propstat] : *match) {
        if (local_name(key) != "propstat" || !status_ok(child(propstat, "status").data())) {
            continue;
        }
        const Tree& prop = child(propstat, "prop");
        if (has_child(child(prop, "resourcetype"), "collection")) directory = true;
        const std::string length = trim_blanks(child(prop, "getcontentlength").data());
        if (!length.empty()) {
            bool digits = length.size() <= 19;
            for (const char c : length) digits = digits && std::isdigit(static_cast<unsigned char>(c));
            require_storage(digits, "Invalid WebDAV file size");
            const std::uint64_t value = std::stoull(length);
            require_storage(value <= static_cast<std::uint64_t>(
                                         std::numeric_limits<std::int64_t>::max()),
                            "WebDAV file is too large");
            size = value;
            sized = true;
        }
    }
    require_storage(sized || directory, "WebDAV file size unavailable");
    return make_entry_json(p, directory, directory ? 0 : size, 0);
}

Json webdav_list_reply(const Json& endpoint, const std::string& p, long status,
                       const std::string& body) {
    require_storage(status == 207 && body.find("<!") == std::string::npos,
                    "Invalid WebDAV response");
    const Tree document = read_document(body, "Invalid WebDAV response");
    const std::string base = resolve_path(endpoint.at("root").get<std::string>(), p);
    const std::string prefix = base == "/" ? "/" : base + "/";

    Json listing = Json::array();
    for (const auto& [key, response] : multistatus(document)) {
        if (local_name(key) != "response") continue;
        std::string href = child(response, "href").data();
        const auto scheme = href.find("://");
        if (scheme != std::string::npos) {
            const auto slash = href.find('/', scheme + 3);
            href = slash == std::string::npos ? "/" : href.substr(slash);
        }
        const std::string path = normalize_remote_path(unescape(href, "Invalid WebDAV path"));
        if (path == base) continue;
        require_storage(path.rfind(prefix, 0) == 0, "WebDAV entry outside requested directory");
        const Tree& propstat = child(response, "propstat");
        if (child(propstat, "status").data().find(" 200 ") == std::string::npos) continue;
        const Tree& prop = child(propstat, "prop");
        const bool directory = has_child(child(prop, "resourcetype"), "collection");
        const std::int64_t modified =
            static_cast<std::int64_t>(curl_getdate(child(prop, "getlastmodified").data().c_str(), nullptr));
        std::uint64_t size = 0;
        if (!directory) {
            const std::string length = child(prop, "getcontentlength").data();
            if (!length.empty()) size = leading_number(length);
        }
        // Named relative to the listed folder, so entry paths stay below the
        // endpoint's root like every remote path.
        add_directory_entry(listing, p, path.substr(prefix.size()), directory, size,
                            modified >= 1 ? static_cast<std::uint64_t>(modified) * 1000 : 0);
    }
    return listing;
}

}  // namespace velvane::storage
