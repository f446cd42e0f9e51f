/*
 * Turns the text of a control request into a checked call and builds the XML sent back. The
 * SOAPACTION header is parsed first; the resulting SoapAction names the action read_soap_request
 * looks for in the body, and soap_response uses it again to name the reply element. Because that
 * name goes into the reply unescaped, the header check also protects the output. The functions
 * share nothing but the one-time setup of libxml2.
 */
#include "receivers/dlna/upnp/soap.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>

#include "core/xml_gate.hpp"
#include "receivers/dlna/upnp/upnp_text.hpp"

namespace velvane::upnp {

namespace {

// Frees the whole tree on every return path. Nodes belong to the document, so anything kept from
// them must be copied before it goes out of scope.
struct FreeDoc {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Only the local name counts: "s:Envelope" and "SOAP-ENV:Envelope" both match "Envelope" when
// their prefixes are declared, and the namespace itself is not compared.
bool named(const xmlNode* node, std::string_view local_name) {
    return node->type == XML_ELEMENT_NODE && node->name &&
           local_name == reinterpret_cast<const char*>(node->name);
}

// Skips the whitespace text and comments that may stand before the element in an indented
// envelope.
const xmlNode* first_element(const xmlNode* parent) {
    for (const xmlNode* n = parent->children; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) return n;
    }
    return nullptr;
}

const xmlNode* child_named(const xmlNode* parent, std::string_view local_name) {
    for (const xmlNode* n = parent->children; n; n = n->next) {
        if (named(n, local_name)) return n;
    }
    return nullptr;
}

// An envelope, its body, the action and its arguments, with room for
// controllers that send metadata as elements instead of text.
constexpr XmlLimits kSoapLimits{.max_bytes = 1024 * 1024, .max_depth = 32,
                                .max_elements = 4096};

// Leaves call empty, which is how the caller recognises a refusal. A code of 0 means there is no
// UPnP fault to report, only the HTTP status.
SoapRead refused(unsigned http_status, unsigned code, const char* description) {
    SoapRead read;
    read.http_status = http_status;
    read.code = code;
    read.description = description;
    return read;
}

SoapRead bad_request() { return refused(400, 0, "Bad Request"); }
SoapRead invalid_action() { return refused(500, 401, "Invalid Action"); }

}  // namespace

std::optional<SoapAction> parse_soap_action(std::string_view header) {
    // The size test keeps a lone quote from counting as both ends; it stays in the text and the
    // loop below refuses it.
    if (header.size() >= 2 && header.front() == '"' && header.back() == '"')
        header = header.substr(1, header.size() - 2);
    for (const char c : header) {
        if (c <= ' ' || c > '~' || c == '"') return std::nullopt;
    }
    // Splits at the last '#': "a#b#Play" gives the type "a#b" and the name "Play".
    const auto hash = header.rfind('#');
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == header.size())
        return std::nullopt;
    const std::string_view name = header.substr(hash + 1);
    for (const char c : name) {
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_';
        if (!word) return std::nullopt;
    }
    return SoapAction{std::string(header.substr(0, hash)), std::string(name)};
}

SoapRead read_soap_request(std::string_view body, const SoapAction& action) {
    // No declaration, no entity but XML's own, bounded nesting and size:
    // refused before the parser sees a byte.
    if (xml_gate_check(body, kSoapLimits)) return bad_request();
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    // The parser takes its length as an int. The gate's 1 MiB limit is far lower, so this matters
    // only if that limit is raised past INT_MAX.
    if (body.size() > static_cast<std::size_t>(INT_MAX)) return bad_request();
    // No network, no DTD loading, no entity substitution, no error output.
    std::unique_ptr<xmlDoc, FreeDoc> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return bad_request();
    // The gate let no declaration through; the parser must agree.
    if (doc->intSubset || doc->extSubset) return bad_request();
    const xmlNode* envelope = xmlDocGetRootElement(doc.get());
    if (!envelope || !named(envelope, "Envelope")) return invalid_action();
    const xmlNode* soap_body = child_named(envelope, "Body");
    const xmlNode* call = soap_body ? first_element(soap_body) : nullptr;
    if (!call || !named(call, action.name)) return invalid_action();
    SoapRead read;
    read.call.emplace();
    read.call->name = action.name;
    std::size_t count = 0;
    for (const xmlNode* n = call->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || !n->name) continue;
        // Counts elements, not distinct names, so a 33rd child is refused even when it repeats an
        // earlier one.
        if (++count > kMaxSoapArguments) return bad_request();
        // Returns an allocated copy, freed below, that joins the text of all nested elements;
        // markup inside an argument is lost.
        xmlChar* content = xmlNodeGetContent(n);
        std::string text = content ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
        // emplace leaves an existing key alone, so the first of two equal names wins.
        read.call->arguments.emplace(reinterpret_cast<const char*>(n->name), std::move(text));
    }
    return read;
}

std::string soap_response(const SoapAction& action,
                          const std::vector<std::pair<std::string, std::string>>& outputs) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action.name + "Response xmlns:u=\"" + xml_escape(action.service_type) + "\">";
    // Output names are written as they are and must be valid element names; an empty list gives an
    // empty response element.
    for (const auto& [name, value] : outputs)
        xml += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
    xml += "</u:" + action.name + "Response></s:Body></s:Envelope>\n";
    return xml;
}

std::string soap_fault(unsigned code, std::string_view description) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + xml_escape(description) +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\n";
}

}  // namespace velvane::upnp
