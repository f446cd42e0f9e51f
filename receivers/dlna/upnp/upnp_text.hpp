#pragma once
// Text helpers of the UPnP device layer: the URL check, the XML reader and
// the strict text-to-unsigned conversion its users apply to what controllers
// send.
//
// Pure functions and a value type; any thread. XML parsing needs libxml2's
// one-time set-up, which parse_xml does itself (thread-safe).
//
// Errors: none thrown; every check answers with an empty optional or false.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velvane::upnp {

// True for a valid absolute URL (strict parsing, percent-encoded octets left
// as written) whose scheme is "http" or "https" (as written, lower case),
// whose host is not empty and whose port, when given, is not 0. A space or
// control character anywhere refuses the URL.
bool is_web_url(const std::string& url);

// ASCII digits only: no sign, no white space, no empty text. Empty when the
// value does not fit 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// Text made safe for XML content and attribute values: & < > " ' escaped.
std::string xml_escape(std::string_view text);

// A parsed XML document. Never loads anything from the network, substitutes
// no entities and keeps white space; children are matched by local name in
// any namespace.
class XmlDocument {
public:
    class Element {
    public:
        // The first child element with this local name; empty when none.
        std::optional<Element> child(std::string_view local_name) const;
        std::string text() const;
        // An attribute without namespace; empty when absent.
        std::optional<std::string> attribute(const char* name) const;

    private:
        friend class XmlDocument;
        explicit Element(const void* node) : node_(node) {}
        const void* node_;
    };

    // Empty when the text is not well-formed XML or the XML gate
    // (core/xml_gate.hpp, its default limits) refuses it.
    static std::optional<XmlDocument> parse(std::string_view text);

    XmlDocument(XmlDocument&&) noexcept = default;
    XmlDocument& operator=(XmlDocument&&) noexcept = default;
    ~XmlDocument();

    // The document element; empty when the document has none.
    std::optional<Element> root() const;

private:
    struct Free {
        void operator()(void* doc) const;
    };
    XmlDocument() = default;
    std::unique_ptr<void, Free> doc_;
};

}  // namespace velvane::upnp
