// The XML gate against the XML reader it stands in front of, on the same
// WebDAV listing of about 4 MiB (the listing body limit): the ratio is what
// the gate adds to every reply the storage client reads.
#include "core/xml_gate.hpp"

#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <string>

namespace {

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
