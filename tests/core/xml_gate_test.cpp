/*
 * Feeds documents to xml_gate_check and compares the reason it returns, where nullopt means that
 * the document passes. One table holds accepted and refused forms of markup under the default
 * limits, one sets a single limit per row, and one covers the counts kept for each element. The
 * remaining tests fix that the length is judged before the content and run documents of about a
 * mebibyte, whose shapes would make a repeated scan very slow. Builder functions generate the
 * nested elements, long attribute lists and entity declarations, and later tests cut and extend
 * their results by character count.
 */
#include "core/xml_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velvane {
namespace {

// nested(2, "x") opens two elements, writes x and closes both. Three and four are the lengths of
// the two tags, reserved ahead because some callers ask for 100000 levels.
std::string nested(std::size_t levels, const std::string& inner = "") {
    std::string open;
    std::string close;
    open.reserve(levels * 3);
    close.reserve(levels * 4);
    for (std::size_t i = 0; i < levels; ++i) {
        open += "<a>";
        close += "</a>";
    }
    return open + inner + close;
}

// One start tag with `count` attributes named prefix + i (prefix "xmlns:"
// makes them namespace declarations), empty or holding `value`.
std::string with_attributes(std::size_t count, const std::string& prefix = "a",
                            const std::string& value = "") {
    // The tag starts with the two characters that callers cut off with substr(2) when they put a
    // start of their own in front, and ends with the two that the padding test removes. Numbers
    // keep the names distinct: two attributes are a0 and a1.
    std::string tag = "<e";
    for (std::size_t i = 0; i < count; ++i) {
        tag += " " + prefix + std::to_string(i) + "=\"" + value + "\"";
    }
    return tag + "/>";
}

// Each level refers ten times to the one below, so lol9 stands for 10^9 copies of a three-byte
// text, about 3 GB, from a document of under 1 KB.
std::string billion_laughs() {
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i < 10; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        // The lowest entity has no number, so level 1 refers to lol and level 2 to lol1.
        for (int j = 0; j < 10; ++j) doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        doc += "\">";
    }
    return doc + "]><lolz>&lol9;</lolz>";
}

// The entity body of the renderer fault: the declaration sits inside the
// envelope's DTD, so the gate refuses the DTD before any reference.
std::string envelope_with_entity() {
    // The entity body is 204,800 bytes and is referenced 5000 times, so expanding it would give
    // about 1 GB from a document of some 230 KB.
    return "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY big \"" +
           std::string(200 * 1024, 'x') +
           "\">]><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:SetAVTransportURI><CurrentURIMetaData>" +
           [] {
               std::string refs;
               for (int i = 0; i < 5000; ++i) refs += "&big;";
               return refs;
           }() +
           "</CurrentURIMetaData></u:SetAVTransportURI></s:Body></s:Envelope>";
}

struct Case {
    const char* name;
    std::string document;
    std::optional<std::string> reason;  // nullopt: passes
};

TEST(XmlGate, TableOfDocuments) {
    // The rows with 64 and 65 levels hold only while the default depth is 64.
    const XmlLimits limits{};
    // Where a document has two things to refuse, the row fixes which one is reported: the NUL byte
    // ahead of the DOCTYPE behind it, and 100000 unclosed tags as too deep, not as truncated.
    // Markup inside comments, CDATA sections and processing instructions is passed over. Character
    // references are judged by value: 4294967361 is 2^32 + 65 and would become the letter A in
    // 32-bit arithmetic. The NUL row gives its length of 20 because a plain C string would end at
    // the NUL.
    const std::vector<Case> cases = {
        {"plain", "<a><b x=\"1\">t</b><c/></a>", std::nullopt},
        {"empty-document", "", std::nullopt},
        {"declaration-and-pi", "<?xml version=\"1.0\" encoding=\"utf-8\"?><?pi x?><a/>",
         std::nullopt},
        {"bom", "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", std::nullopt},
        {"namespaces", "<D:multistatus xmlns:D=\"DAV:\"><D:response/></D:multistatus>",
         std::nullopt},
        {"predefined-entities", "<a t=\"&quot;&apos;\">&lt;&gt;&amp;</a>", std::nullopt},
        {"character-references", "<a>&#65;&#x42;&#x10FFFF;&#0000065;&#9;</a>",
         std::nullopt},
        {"attribute-with-gt", "<a x=\"1>2\" y='>'>t</a>", std::nullopt},
        {"attribute-with-other-quote", "<a x=\"it's\" y='say \"hi\"'/>", std::nullopt},
        {"attribute-with-slash-before-gt", "<a x=\"/\">t</a>", std::nullopt},
        {"comment-holding-doctype", "<a><!-- <!DOCTYPE x [<!ENTITY e \"e\">]> &e; --></a>",
         std::nullopt},
        {"cdata-holding-doctype", "<a><![CDATA[<!DOCTYPE x><!ENTITY e \"e\"> &e; <b>]]></a>",
         std::nullopt},
        {"pi-holding-markup", "<?x <!DOCTYPE y> &z; ?><a/>", std::nullopt},
        {"utf8-names-and-text", "<\xC3\xA4 \xC3\xB6=\"\xE2\x82\xAC\">\xF0\x9F\x8E\xB5</\xC3\xA4>",
         std::nullopt},
        {"escaped-metadata", "<m>&lt;!DOCTYPE x&gt;&lt;DIDL-Lite&gt;&amp;e;</m>", std::nullopt},
        {"depth-64", nested(64), std::nullopt},
        {"white-space-in-tags", "<a \n x = '1'\t>t</a >", std::nullopt},
        {"white-space-around-root", " \r\n\t<?xml version=\"1.0\"?>\n<a/>\n<!-- end -->\n",
         std::nullopt},
        {"declared-utf8", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", std::nullopt},
        {"declared-latin1-single-quotes", "<?xml version='1.0' encoding = 'ISO-8859-1'?><a/>",
         std::nullopt},
        {"declared-ascii", "<?xml version=\"1.0\" encoding=\"US-ASCII\" standalone=\"yes\"?><a/>",
         std::nullopt},
        {"declared-utf7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADw-!DOCTYPE a+AD4-<a/>",
         "encoding not allowed"},
        {"declared-ebcdic", "<?xml version=\"1.0\" encoding=\"IBM037\"?><a/>",
         "encoding not allowed"},
        {"declared-utf16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
         "encoding not allowed"},
        {"declared-encoding-unquoted", "<?xml version=\"1.0\" encoding=UTF-8?><a/>",
         "encoding not allowed"},
        // "<?xml" in EBCDIC, which a parser detects without any declaration.
        {"ebcdic-bytes", "\x4C\x6F\xA7\x94\x93\x40\x6E<a/>", "text outside the root element"},
        {"text-before-root", "junk<a/>", "text outside the root element"},
        {"text-after-root", "<a/>junk", "text outside the root element"},
        {"reference-outside-root", "<a/>&amp;", "text outside the root element"},

        {"doctype", "<!DOCTYPE a><a/>", "DTD not allowed"},
        {"doctype-after-bom", "\xEF\xBB\xBF<!DOCTYPE a><a/>", "DTD not allowed"},
        {"doctype-after-root", "<a/><!DOCTYPE a>", "DTD not allowed"},
        {"internal-entity", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "DTD not allowed"},
        {"parameter-entity",
         "<!DOCTYPE a [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]><a>&e;</a>", "DTD not allowed"},
        {"external-entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
         "DTD not allowed"},
        {"billion-laughs", billion_laughs(), "DTD not allowed"},
        {"renderer-entity-body", envelope_with_entity(), "DTD not allowed"},
        {"bare-entity-declaration", "<!ENTITY e \"x\"><a>&e;</a>",
         "entity declaration not allowed"},
        {"element-declaration", "<!ELEMENT a ANY><a/>", "markup declaration not allowed"},
        {"lower-case-doctype", "<!doctype a><a/>", "markup declaration not allowed"},
        {"half-comment", "<a><!- x --></a>", "markup declaration not allowed"},
        {"undeclared-entity-reference", "<a>&e;</a>", "entity reference not allowed"},
        {"entity-reference-in-attribute", "<a x=\"&e;\"/>", "entity reference not allowed"},
        {"bare-ampersand", "<a>fish & chips</a>", "entity reference not allowed"},
        {"reference-without-semicolon", "<a>&amp</a>", "entity reference not allowed"},
        {"long-reference", "<a>&" + std::string(100, 'l') + ";</a>",
         "entity reference not allowed"},
        {"character-reference-nul", "<a>&#0;</a>", "entity reference not allowed"},
        {"character-reference-control", "<a>&#x1;</a>", "entity reference not allowed"},
        {"character-reference-surrogate", "<a>&#xD800;</a>", "entity reference not allowed"},
        {"character-reference-too-big", "<a>&#x110000;</a>", "entity reference not allowed"},
        {"character-reference-wrapping", "<a>&#4294967361;</a>", "entity reference not allowed"},
        {"character-reference-empty", "<a>&#;&#x;</a>", "entity reference not allowed"},
        {"character-reference-upper-x", "<a>&#X43;</a>", "entity reference not allowed"},
        {"character-reference-bad-digit", "<a>&#1a;</a>", "entity reference not allowed"},
        {"reference-past-attribute-quote", "<a x=\"&amp\" y=\";\"/>",
         "entity reference not allowed"},
        {"nul-byte", std::string("<a>\0<!DOCTYPE x></a>", 20), "NUL byte not allowed"},
        {"depth-65", nested(65), "nesting deeper than 64"},
        {"depth-100000", nested(100000), "nesting deeper than 64"},
        {"deep-unclosed", nested(100000).substr(0, 300000), "nesting deeper than 64"},
        {"lt-in-attribute", "<a x=\"<b>\"/>", "'<' in attribute value"},
        {"lt-in-start-tag", "<a <b/>", "malformed start tag"},
        {"lt-in-end-tag", "<a></a <b>", "malformed end tag"},
        {"lt-then-space", "<a>< b</a>", "malformed markup"},
        {"lt-then-digit", "<a><1/></a>", "malformed markup"},
        {"stray-end-tag", "<a/></a>", "end tag without start tag"},
        {"truncated-in-start-tag", "<a><b x=\"1\"", "truncated document"},
        {"truncated-in-attribute", "<a x=\"1>", "truncated document"},
        {"truncated-open-elements", "<a><b>text", "truncated document"},
        {"truncated-comment", "<a><!-- never closed", "truncated document"},
        {"truncated-cdata", "<a><![CDATA[ never closed", "truncated document"},
        {"truncated-pi", "<?xml version=\"1.0\"", "truncated document"},
        {"truncated-end-tag", "<a></a", "truncated document"},
        {"lone-lt", "<a/><", "truncated document"},
        {"lone-name-start", "<a", "truncated document"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(xml_gate_check(test.document, limits), test.reason);
    }
}

TEST(XmlGate, LimitsAreParameters) {
    struct LimitCase {
        const char* name;
        std::string document;
        XmlLimits limits;
        std::optional<std::string> reason;
    };
    // With the root r these make 101 elements, which is why a limit of 101 passes and 100 does
    // not.
    std::string elements;
    for (int i = 0; i < 100; ++i) elements += "<e/>";
    // Each row sets one limit and leaves the others at their defaults. Limits are inclusive, and
    // an empty-element tag opens no level: at depth zero a lone self-closing element passes, while
    // a start tag with its end tag is refused. The five bytes against a limit of 4 come from a
    // single trailing space, so bytes after the root count too.
    const std::vector<LimitCase> cases = {
        {"size-at-limit", "<a/>", {.max_bytes = 4}, std::nullopt},
        {"size-over-limit", "<a/> ", {.max_bytes = 4}, "document larger than 4 bytes"},
        {"depth-at-limit", nested(3), {.max_depth = 3}, std::nullopt},
        {"depth-over-limit", nested(4), {.max_depth = 3}, "nesting deeper than 3"},
        {"empty-elements-do-not-nest", nested(3, "<b/><b/>"), {.max_depth = 3}, std::nullopt},
        {"elements-at-limit", "<r>" + elements + "</r>", {.max_elements = 101}, std::nullopt},
        {"elements-over-limit", "<r>" + elements + "</r>", {.max_elements = 100},
         "more than 100 elements"},
        {"depth-zero", "<a/>", {.max_depth = 0}, std::nullopt},
        {"depth-zero-open", "<a></a>", {.max_depth = 0}, "nesting deeper than 0"},
        {"size-zero", "", {.max_bytes = 0}, std::nullopt},
        {"attributes-at-limit", with_attributes(5), {.max_attributes = 5}, std::nullopt},
        {"attributes-over-limit", with_attributes(6), {.max_attributes = 5},
         "more than 5 attributes in an element"},
        {"namespaces-at-limit", with_attributes(3, "xmlns:p", "u"), {.max_namespaces = 3},
         std::nullopt},
        {"namespaces-over-limit", with_attributes(4, "xmlns:p", "u"), {.max_namespaces = 3},
         "more than 3 namespace declarations in an element"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(xml_gate_check(test.document, test.limits), test.reason);
    }
}

TEST(XmlGate, AttributesAndNamespaceDeclarationsAreCountedPerElement) {
    const XmlLimits limits{};
    // The counts below are built around these two defaults. ASSERT stops the test if they change,
    // before the table gives misleading failures.
    ASSERT_EQ(256u, limits.max_attributes);
    ASSERT_EQ(64u, limits.max_namespaces);
    // 64 declarations with 192 plain attributes beside them.
    std::string mixed = "<e";
    // 64 declarations and 192 attributes add up to 256, so both limits are reached exactly and
    // neither is passed.
    for (int i = 0; i < 64; ++i) {
        mixed += " xmlns:n" + std::to_string(i) + "='urn:" + std::to_string(i) + "'";
    }
    for (int i = 0; i < 192; ++i) mixed += "\n\tn0:a" + std::to_string(i) + " = 'v'";
    mixed += "/>";
    // Each element has its own count: 256 here and 256 in the next one.
    std::string siblings = "<r>";
    // This makes 2048 attributes in all, which a count kept over the whole document would refuse.
    for (int i = 0; i < 8; ++i) siblings += with_attributes(256);
    siblings += "</r>";
    std::string nested_declarations;
    // 32 levels with 64 declarations each are open at once, 2048 in all; the limit applies to what
    // one tag declares, not to what its ancestors declared.
    for (int level = 0; level < 32; ++level) {
        nested_declarations += "<e" + std::to_string(level);
        for (int i = 0; i < 64; ++i) {
            nested_declarations += " xmlns:p" + std::to_string(i) + "='u'";
        }
        nested_declarations += ">";
    }
    // Closes from the innermost level outwards, so that each end tag matches its start tag.
    for (int level = 31; level >= 0; --level) {
        nested_declarations += "</e" + std::to_string(level) + ">";
    }
    // The default declaration plus 64 prefixed ones make 65, and one declaration plus 256
    // attributes make 257, both one too many. Names such as xmlnsp0 and p:xmlns0 only resemble
    // declarations; 256 of them pass, which the limit of 64 would prevent if they were counted as
    // such. The tag of 100000 attributes is 988,894 bytes long, so its row also needs a default
    // max_bytes of at least that, or the size reason would come first.
    const std::vector<Case> cases = {
        {"256-attributes", with_attributes(256), std::nullopt},
        {"257-attributes", with_attributes(257), "more than 256 attributes in an element"},
        {"100000-attributes", with_attributes(100000), "more than 256 attributes in an element"},
        {"64-declarations", with_attributes(64, "xmlns:p", "urn:x"), std::nullopt},
        {"65-declarations", with_attributes(65, "xmlns:p", "urn:x"),
         "more than 64 namespace declarations in an element"},
        {"60000-declarations", with_attributes(60000, "xmlns:p"),
         "more than 64 namespace declarations in an element"},
        {"default-namespace-counts",
         "<e xmlns='u'" + with_attributes(64, "xmlns:p", "u").substr(2),
         "more than 64 namespace declarations in an element"},
        {"declarations-count-as-attributes", "<e xmlns:n='u'" + with_attributes(256).substr(2),
         "more than 256 attributes in an element"},
        {"64-declarations-and-192-attributes", mixed, std::nullopt},
        {"names-like-declarations-are-attributes", with_attributes(256, "xmlnsp"), std::nullopt},
        {"prefixed-xmlns-is-an-attribute", with_attributes(256, "p:xmlns"), std::nullopt},
        {"counts-are-per-element", siblings, std::nullopt},
        {"declarations-on-every-level", nested_declarations, std::nullopt},
        {"quotes-of-either-kind", "<e a='1' b=\"2\" xmlns:c='3' xmlns:d=\"4\"/>", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(xml_gate_check(test.document, limits), test.reason);
    }
}

TEST(XmlGate, SizeIsCheckedBeforeAnyByteIsRead) {
    // A view whose bytes lie beyond a small buffer: only its length may be
    // looked at, so AddressSanitizer would catch a read.
    static const char small[] = "<!DOCTYPE";
    const std::string_view longer(small, 1 << 20);
    // The text begins like a DTD, so a size reason also shows that the length is judged before the
    // content.
    EXPECT_EQ(xml_gate_check(longer, {.max_bytes = 16}), "document larger than 16 bytes");
}

TEST(XmlGate, LargestDocumentsPassOrFailInOnePass) {
    // A whole mebibyte of the worst shapes: many attributes, many
    // references, one long comment, deep but allowed nesting repeated.
    // The attribute counts are lifted here: what is measured is the scan.
    const XmlLimits limits{.max_bytes = 1024 * 1024, .max_depth = 64, .max_elements = 1u << 20,
                           .max_attributes = 1u << 20, .max_namespaces = 1u << 20};
    // Each piece is 17 bytes, so stopping 64 bytes short leaves room for the end of the tag. All
    // these attributes are named x; the gate lets repeated names pass, and this document depends
    // on that.
    std::string attributes = "<a";
    while (attributes.size() < limits.max_bytes - 64) attributes += " x='&amp;&#x41;>'";
    attributes += "/>";
    EXPECT_EQ(xml_gate_check(attributes, limits), std::nullopt);

    std::string references = "<a>";
    while (references.size() < limits.max_bytes - 16) references += "&lt;";
    references += "</a>";
    EXPECT_EQ(xml_gate_check(references, limits), std::nullopt);

    // Only dashes follow the opening, so each position could begin the closing mark and none does.
    // The document is 5 bytes under the limit, so it is refused as truncated and not for its size.
    const std::string comment = "<a><!--" + std::string(limits.max_bytes - 16, '-') + "</a>";
    EXPECT_EQ(xml_gate_check(comment, limits), "truncated document");

    // 63 levels inside r make 64, exactly the allowed depth. A piece is 441 bytes, well within the
    // 1024 kept free.
    std::string forest = "<r>";
    while (forest.size() < limits.max_bytes - 1024) forest += nested(63);
    forest += "</r>";
    EXPECT_EQ(xml_gate_check(forest, limits), std::nullopt);

    // The shapes of a hostile body at the cap: one tag of 256 attributes
    // whose last value fills the rest (each earlier value's scan must end
    // at its own quote), values of references only, a name of a mebibyte,
    // and the refused counts a long way before the end.
    std::string padded = with_attributes(255);
    // Takes off the closing two characters so that a 256th attribute can follow in the same tag.
    padded.resize(padded.size() - 2);
    // Four characters open the last attribute and three close the tag, so subtracting 8 makes the
    // document one byte shorter than the limit.
    padded += " z=\"" + std::string(limits.max_bytes - padded.size() - 8, 'v') + "\"/>";
    EXPECT_EQ(xml_gate_check(padded, limits), std::nullopt);
    std::string entity_values = "<r>";
    // One element here is 682 bytes, so the last one added stays within the 4096 bytes kept free.
    while (entity_values.size() < limits.max_bytes - 4096) {
        entity_values += with_attributes(16, "a", "&amp;&lt;&#x41;&#65;&quot;&apos;&gt;");
    }
    entity_values += "</r>";
    EXPECT_EQ(xml_gate_check(entity_values, limits), std::nullopt);
    const std::string long_name = "<" + std::string(limits.max_bytes - 16, 'n') + "/>";
    EXPECT_EQ(xml_gate_check(long_name, limits), std::nullopt);
    const std::string long_attribute_name =
        "<e " + std::string(limits.max_bytes - 16, 'n') + "='1'/>";
    EXPECT_EQ(xml_gate_check(long_attribute_name, limits), std::nullopt);
    // 80,000 attributes and 50,000 declarations in one tag: a scan of each
    // value that ran on to the next "<" would read the rest of the document
    // once per attribute (minutes, not milliseconds).
    EXPECT_EQ(xml_gate_check(with_attributes(80000, "a", "v"), limits), std::nullopt);
    EXPECT_EQ(xml_gate_check(with_attributes(50000, "xmlns:p", "u"), limits), std::nullopt);
    XmlLimits capped = limits;
    capped.max_attributes = 256;
    capped.max_namespaces = 64;
    // 110000 attributes take more bytes than the limit holds, so the cut falls inside the tag. The
    // expected reason is the count and not truncation, because the 257th attribute is refused long
    // before the end is reached.
    std::string many = "<r>" + with_attributes(110000);
    many.resize(limits.max_bytes - 8);
    EXPECT_EQ(xml_gate_check(many, capped), "more than 256 attributes in an element");

    // This gives about 262,000 elements, below the 2^20 that limits allows. The second check
    // lowers the maximum to 1000 and has to set max_bytes again, since it starts from the
    // defaults.
    std::string empties = "<r>";
    while (empties.size() < limits.max_bytes - 16) empties += "<e/>";
    empties += "</r>";
    EXPECT_EQ(xml_gate_check(empties, limits), std::nullopt);
    EXPECT_EQ(xml_gate_check(empties, {.max_bytes = limits.max_bytes, .max_elements = 1000}),
              "more than 1000 elements");
}

}  // namespace
}  // namespace velvane
