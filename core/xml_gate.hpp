#pragma once
// The gate every XML document from the network passes before any XML parser
// sees it (WebDAV replies, SOAP bodies, eventing requests and their embedded
// metadata). It is one forward scan over the bytes: it builds no tree, keeps
// no stack and allocates nothing unless it refuses, so a hostile document
// costs one pass however it is shaped. Its time is linear in the document:
// every inner scan (a name, an attribute value, a reference, a comment, an
// end tag) stops at the end of its own token, and no byte is looked at more
// than a fixed number of times.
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
// - more than max_attributes attributes in one start tag (namespace
//   declarations count as attributes), and more than max_namespaces
//   namespace declarations ("xmlns" and "xmlns:prefix") in one start tag:
//   the parser behind the gate compares each attribute with the others of
//   its element, so these bound its work per element;
// - an XML declaration naming an encoding other than UTF-8, US-ASCII or
//   ISO-8859-1 (a transcoding parser would see other markup than the gate);
// - anything but white space outside the root element (which is also how a
//   document in a multi-byte or EBCDIC encoding without declaration fails);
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
    std::size_t max_attributes = 256;
    std::size_t max_namespaces = 64;
};

// Empty when the document may go to a parser; otherwise a short reason for
// logs and tests (not for the peer), for example "DTD not allowed", "nesting deeper than 64",
// "entity reference not allowed", "more than 65536 elements",
// "document larger than 1048576 bytes", "more than 256 attributes in an
// element", "more than 64 namespace declarations in an element",
// "truncated document".
std::optional<std::string> xml_gate_check(std::string_view document, const XmlLimits& limits);

}  // namespace velvane
