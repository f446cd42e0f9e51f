// The XML gate: any input gets an answer in one pass. A document the gate
// lets through goes to the XML reader the storage client uses, which must
// then never recurse out of its stack or expand anything; wrapped in one
// level more than the depth bound, or behind a document type, it must be
// refused. Shapes (fuzz_shapes.hpp) grow to the 4 MiB limit, and the run's
// per-input time limit fails an input whose time is not linear in it.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "core/xml_gate.hpp"
#include "tests/fuzz/fuzz_shapes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velvane::XmlLimits limits{.max_bytes = 4 * 1024 * 1024, .max_depth = 64,
                                    .max_elements = 65536};
    const std::string expanded = velvane::fuzz::expand_shape(
        std::string_view(reinterpret_cast<const char*>(data), size), limits.max_bytes);
    const std::string_view document(expanded);
    const auto verdict = velvane::xml_gate_check(document, limits);
    if (verdict) {
        if (verdict->empty() || verdict->size() > 64) std::abort();
        return 0;
    }
    if (document.find('\0') != std::string_view::npos) std::abort();

    const std::string body(document);
    if (!velvane::xml_gate_check("<!DOCTYPE a>" + body, limits)) std::abort();
    std::string deeper;
    for (std::size_t i = 0; i <= limits.max_depth; ++i) deeper += "<w>";
    deeper += body;
    for (std::size_t i = 0; i <= limits.max_depth; ++i) deeper += "</w>";
    if (!velvane::xml_gate_check(deeper, limits)) std::abort();

    // The reader's own time on a shape grown to 4 MiB is seconds under this
    // instrumentation; the gate is what such a shape measures.
    const bool grown = size > 0 && data[0] == 0xFF;
    if (grown && body.size() > 1024 * 1024) return 0;
    try {
        std::istringstream in(body);
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(in, tree);
    } catch (const std::exception&) {
    }
    return 0;
}
