// The XML gate against the XML readers it stands in front of.
//
// - BM_gate_listing beside BM_reference_reader_listing: the same WebDAV
//   listing of about 4 MiB (the listing body limit) read by Boost's reader;
//   the ratio is what the gate adds to every reply the storage client reads.
// - BM_gate_<shape> beside BM_reference_libxml2_<shape>: the gate's worst
//   shapes at the renderer's 1 MiB body cap, each within every limit so
//   that both read the whole document, beside libxml2's parse of the same
//   bytes (as the SOAP reader calls it): many attributes per element,
//   namespace declarations per element, values made of references, long
//   names, nesting to the depth limit. Bound: each ratio at most 2 (the
//   gate is linear in the document, as the parse is).
#include "core/xml_gate.hpp"

#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <string>

namespace {

constexpr std::size_t kBodyCap = 1024 * 1024;

// The renderer's limits, with room for every shape below.
constexpr velvane::XmlLimits kCapLimits{.max_bytes = kBodyCap, .max_depth = 64,
                                        .max_elements = 65536};

// Elements made by `element(i)` under one root, as many as fit the cap.
template <typename Element>
std::string fill(Element element) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?><r>";
    for (int i = 0;; ++i) {
        std::string next = element(i);
        if (text.size() + next.size() + 4 > kBodyCap) break;
        text += next;
    }
    return text + "</r>";
}

std::string attributes_element(int, const char* name_prefix, std::size_t count,
                               const char* value) {
    std::string tag = "<e";
    for (std::size_t i = 0; i < count; ++i) {
        tag += " ";
        tag += name_prefix;
        tag += std::to_string(i) + "=\"" + value + "\"";
    }
    return tag + "/>";
}

const std::string& shape(const std::string& name) {
    static const std::string attributes =
        fill([](int i) { return attributes_element(i, "a", 256, "v"); });
    static const std::string namespaces = fill([](int i) {
        std::string tag = attributes_element(i, "xmlns:p", 64, "urn:x");
        tag.resize(tag.size() - 2);
        return tag + "><p0:c p1:x='1'/></e>";
    });
    static const std::string entity_values = fill([](int i) {
        return attributes_element(i, "a", 16, "&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#x10FFFF;");
    });
    // libxml2 refuses names above 50,000 bytes unless told otherwise.
    static const std::string long_names =
        fill([](int) { return "<" + std::string(40000, 'n') + " " + std::string(40000, 'm') +
                              "='1'/>"; });
    static const std::string deep_nesting = fill([](int) {
        std::string open;
        std::string close;
        for (int level = 0; level < 63; ++level) {
            open += "<d xmlns:q='u'>";
            close += "</d>";
        }
        return open + close;
    });
    if (name == "attributes") return attributes;
    if (name == "namespaces") return namespaces;
    if (name == "entity_values") return entity_values;
    if (name == "long_names") return long_names;
    return deep_nesting;
}

void gate_shape(benchmark::State& state, const std::string& name) {
    const std::string& document = shape(name);
    if (velvane::xml_gate_check(document, kCapLimits)) state.SkipWithError("refused by the gate");
    for (auto _ : state) {
        benchmark::DoNotOptimize(velvane::xml_gate_check(document, kCapLimits));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

void libxml2_shape(benchmark::State& state, const std::string& name) {
    const std::string& document = shape(name);
    for (auto _ : state) {
        xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                    nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                 XML_PARSE_NOWARNING);
        if (!doc) {
            state.SkipWithError("refused by libxml2");
            break;
        }
        state.PauseTiming();
        xmlFreeDoc(doc);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

#define VL_SHAPE(shape_name)                                                              \
    void BM_reference_libxml2_##shape_name(benchmark::State& state) {                     \
        libxml2_shape(state, #shape_name);                                                \
    }                                                                                     \
    BENCHMARK(BM_reference_libxml2_##shape_name)->Unit(benchmark::kMicrosecond);          \
    void BM_gate_##shape_name(benchmark::State& state) { gate_shape(state, #shape_name); } \
    BENCHMARK(BM_gate_##shape_name)->Unit(benchmark::kMicrosecond);

VL_SHAPE(attributes)
VL_SHAPE(namespaces)
VL_SHAPE(entity_values)
VL_SHAPE(long_names)
VL_SHAPE(deep_nesting)

std::string make_listing() {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (int i = 0; text.size() < 4 * 1024 * 1024 - 512; ++i) {
        text += "<D:response><D:href>/dav/dir/file%20" + std::to_string(i) +
                ".mp4</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" +
                std::to_string(i * 4096) +
                "</D:getcontentlength><D:getlastmodified>Tue, 15 Jan 2026 09:30:00 GMT"
                "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                "</D:propstat></D:response>";
    }
    return text + "</D:multistatus>";
}

const std::string& listing() {
    static const std::string text = make_listing();
    return text;
}

void BM_reference_reader_listing(benchmark::State& state) {
    for (auto _ : state) {
        std::istringstream in(listing());
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(in, tree);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listing().size()));
}
BENCHMARK(BM_reference_reader_listing);

void BM_gate_listing(benchmark::State& state) {
    const velvane::XmlLimits limits{.max_bytes = 4 * 1024 * 1024, .max_depth = 64,
                                    .max_elements = 1u << 20};
    for (auto _ : state) {
        benchmark::DoNotOptimize(velvane::xml_gate_check(listing(), limits));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listing().size()));
}
BENCHMARK(BM_gate_listing);

}  // namespace

BENCHMARK_MAIN();
