// The AirPlay request parser against bare llhttp: 64 pipelined RTSP requests
// fed to rtsp_msg_feed (one message object per request, cut at each message
// end, head bounds checked) and the same bytes through one llhttp_execute
// without callbacks. The ratio is the wrapper's cost per request.
#include "airplay/net/http_request.h"

#include <benchmark/benchmark.h>
#include <llhttp.h>

#include <string>

namespace {

const std::string &requests() {
    static const std::string bytes = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) {
            const std::string body = "volume: -" + std::to_string(i % 30) + ".000000\r\n";
            text += "SET_PARAMETER rtsp://192.168.1.10/3412 RTSP/1.0\r\nCSeq: " +
                    std::to_string(i) +
                    "\r\nContent-Type: text/parameters\r\nUser-Agent: AirPlay/550.10\r\n"
                    "DACP-ID: 14413BE4996FEA4D\r\nActive-Remote: 2543110914\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        return text;
    }();
    return bytes;
}

void BM_reference_llhttp_execute(benchmark::State &state) {
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    for (auto _ : state) {
        llhttp_t parser;
        llhttp_init(&parser, HTTP_REQUEST, &settings);
        llhttp_set_lenient_keep_alive(&parser, 1);
        benchmark::DoNotOptimize(llhttp_execute(&parser, requests().data(), requests().size()));
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_reference_llhttp_execute);

void BM_rtsp_msg_feed_llhttp_execute(benchmark::State &state) {
    const std::string &bytes = requests();
    for (auto _ : state) {
        size_t at = 0;
        int parsed = 0;
        while (at < bytes.size()) {
            rtsp_msg *msg = rtsp_msg_new();
            size_t used = 0;
            if (rtsp_msg_feed(msg, bytes.data() + at, bytes.size() - at, &used) != 0 ||
                !rtsp_msg_complete(msg)) {
                state.SkipWithError("parse failed");
                rtsp_msg_free(msg);
                return;
            }
            at += used;
            ++parsed;
            rtsp_msg_free(msg);
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_rtsp_msg_feed_llhttp_execute);

}  // namespace

BENCHMARK_MAIN();
