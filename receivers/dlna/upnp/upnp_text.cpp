/*
 * Validates URLs with GLib, turns digits into numbers, escapes text for XML and wraps libxml2
 * documents. A reader goes from parse to root, then down through child to text or attribute. The
 * Elements handed out are bare pointers into the tree that the XmlDocument owns, so they must not
 * outlive it. Moving the document keeps them valid, because only the owning pointer changes hands.
 * The strings returned are copies and have no such tie.
 */
#include "receivers/dlna/upnp/upnp_text.hpp"

#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <mutex>

#include "core/xml_gate.hpp"

namespace velvane::upnp {

bool is_web_url(const std::string& url) {
    // Control characters, spaces and DEL are never part of a URL as sent.
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    // GUri reports the scheme in lower case; the text itself must be.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    // Parsed as written: percent-encoded octets stay encoded, whether or not
    // they decode to UTF-8.
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool web = scheme && (std::string_view(scheme) == "http" ||
                                std::string_view(scheme) == "https");
    const bool has_host = host && *host;
    // GUri gives -1 when the URL names no port, so only an explicit port 0 fails here.
    const bool port_ok = g_uri_get_port(parsed) != 0;
    // scheme and host point into parsed, so the results above must be computed before it is
    // released.
    g_uri_unref(parsed);
    return web && has_host && port_ok;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161 a digit 5 still passes and gives UINT64_MAX, while a digit 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

const xmlNode* node_of(const void* node) { return static_cast<const xmlNode*>(node); }

}  // namespace

// Looks at direct children only, in document order, and passes over text and comment nodes.
std::optional<XmlDocument::Element> XmlDocument::Element::child(std::string_view local_name) const {
    for (const xmlNode* n = node_of(node_)->children; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && n->name &&
            local_name == reinterpret_cast<const char*>(n->name)) {
            return Element(n);
        }
    }
    return std::nullopt;
}

// Joins the text of all descendants: an element holding "x" and then a child holding "y" gives
// "xy". libxml2 allocates the result, so it is copied and then released with xmlFree.
std::string XmlDocument::Element::text() const {
    xmlChar* content = xmlNodeGetContent(node_of(node_));
    if (!content) return {};
    std::string out(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return out;
}

// An attribute that is present but empty gives an empty string, not an empty optional.
std::optional<std::string> XmlDocument::Element::attribute(const char* name) const {
    xmlChar* value = xmlGetNoNsProp(node_of(node_), reinterpret_cast<const xmlChar*>(name));
    if (!value) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
}

void XmlDocument::Free::operator()(void* doc) const { xmlFreeDoc(static_cast<xmlDoc*>(doc)); }

XmlDocument::~XmlDocument() = default;

std::optional<XmlDocument> XmlDocument::parse(std::string_view text) {
    // A true result means refusal; the gate runs first so that libxml2 never sees a refused text.
    if (xml_gate_check(text, XmlLimits{})) return std::nullopt;
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    // xmlReadMemory takes an int length, so a larger size must be refused before the cast narrows
    // it.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    // No network, no entity substitution, no DTD loading, no error output;
    // white space stays as written.
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return std::nullopt;
    XmlDocument out;
    out.doc_.reset(doc);
    return out;
}

std::optional<XmlDocument::Element> XmlDocument::root() const {
    // A moved-from document holds a null pointer, for which libxml2 reports no root, so the answer
    // is empty.
    const xmlNode* root = xmlDocGetRootElement(static_cast<xmlDoc*>(doc_.get()));
    if (!root || root->type != XML_ELEMENT_NODE) return std::nullopt;
    return Element(root);
}

}  // namespace velvane::upnp
