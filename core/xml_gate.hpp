#pragma once
// The gate every XML document from the network passes before any XML parser
// sees it (WebDAV replies, SOAP bodies, eventing requests and their embedded
// metadata). It is one forward scan over the bytes: it builds no tree, keeps
// no stack and allocates nothing unless it refuses, so a hostile document
// costs one pass however it is shaped.
//
// Refused:
// - a document longer than max_bytes (checked first, before any byte is read);
// - any NUL byte (a parser that reads C strings would see less than the gate);
// - a document type or any markup declaration: "<!DOCTYPE", "<!ENTITY",
//   "<!ELEMENT", ... ; only comments "<!-- -->" and "<![CDATA[ ]]>" sections
//   may use "<!", and what they hold is not looked at;
// - an entity reference in text or in an attribute value other than the five
//   predefined ones (&lt; &gt; &amp; &apos; &quot;) and numeric character
//   references (&#N; &#xH;) naming a character XML allows; a bare "&" too;
// - more than max_depth elements open at once;
// - more than max_elements start tags (empty-element tags count too);
// - a document that ends inside a tag, comment, CDATA section, processing
//   instruction or with elements still open; an end tag with none open;
//   "<" that starts no markup; "<" inside an attribute value.
// Allowed: a UTF-8 byte order mark at the start, the XML declaration and
// other processing instructions ("<?...?>"), ">" inside attribute values.
// Whether tag names match, and everything else about well-formedness, is
// left to the parser that runs after the gate.
//
// A pure function: re-entrant, any thread, never throws.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velvane {

struct XmlLimits {
    std::size_t max_bytes = 1024 * 1024;
    std::size_t max_depth = 64;
    std::size_t max_elements = 65536;
};

// Empty when the document may go to a parser; otherwise a short reason in
// lower case, for example "DTD not allowed", "nesting deeper than 64",
// "entity reference not allowed", "more than 65536 elements",
// "document larger than 1048576 bytes", "truncated document".
std::optional<std::string> xml_gate_check(std::string_view document, const XmlLimits& limits);

}  // namespace velvane
