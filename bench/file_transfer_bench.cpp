// Offered-file transfer speed, three ways over the same file:
// - curl: `curl -k -s -o <file>` from the HTTPS media server (the reference);
// - HttpsDownload: our pinned download from the same server instance and
//   file, into the same folder;
// - facades: two facades of our own (a sender and a receiver over the real
//   control transport and media service on 127.0.0.1, the two-facade test
//   fixture), one FILE_OFFER from the receiver's acceptance to its
//   "complete" event.
// - a batch: 28 files of 1 MiB offered in one batch between the same two
//   facades (the first "receiving" to the last "complete" on the receiver),
//   against one curl fetching the same 28 files from the media server over
//   one connection, so the cost per item shows.
// The rounds alternate (curl, ours, facades, curl, ...), three of each; each
// figure is the median of its three rounds, printed once as MB/s with the
// ratios to curl, and reported to Google Benchmark as manual time so that
// scripts/bench shows the ratios to BM_reference_curl_download as well.
// What the references include: curl is a process of its own, so its figures
// include curl's process start (10-35 ms), which ours, running in this
// process, do not; both include connecting and the TLS handshake.
// VL_BENCH_FILE_BYTES sets the file size (default 1 GiB); the file comes from
// a seeded generator, not from /dev/urandom.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>

#include "facade/application.hpp"
#include "files/file_exchange.hpp"
#include "files/https_download.hpp"
#include "media/https_server.hpp"
#include "media/media_store.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/support/seeded_file.hpp"
#include "transport/identity.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t file_size_setting() {
    const char* text = std::getenv("VL_BENCH_FILE_BYTES");
    if (text == nullptr || *text == '\0') return std::uint64_t{1} << 30;
    return std::strtoull(text, nullptr, 10);
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Setup {
    Setup() : size(file_size_setting()) {
        dir = fs::temp_directory_path() / ("vl_file_transfer_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir / "identity");
        fs::create_directories(dir / "downloads");
        velvane::load_or_create_identity((dir / "identity").string());
        std::ifstream in(dir / "identity" / "identity.pem", std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(in)), {});
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        fingerprint = velvane::certificate_fingerprint(certificate);
        X509_free(certificate);
        BIO_free(bio);

        const fs::path file = dir / "source.bin";
        velvane::testing::write_seeded_file(file, size);
        store = std::make_shared<velvane::MediaStore>();
        const auto item = store->register_media(velvane::make_file_source(file.string()),
                                                "application/octet-stream", "bench");
        const auto grant = store->grant(item.at("mediaId").get<std::string>(), "bench", 86400,
                                        velvane::MediaStore::Clock::now());
        target = grant.at("path").get<std::string>();
        server = std::make_unique<velvane::HttpsServer>(store);
        port = server->start("127.0.0.1", 0, pem, pem);

        fs::create_directories(dir / "batch");
        for (int i = 0; i < kBatchFiles; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "b%02d.bin", i);
            const fs::path path = dir / "batch" / name;
            velvane::testing::write_seeded_file(path, kBatchFileBytes, static_cast<std::uint64_t>(100 + i));
            batch_files.push_back(path);
            const auto part = store->register_media(velvane::make_file_source(path.string()),
                                                    "application/octet-stream", "bench");
            const auto access = store->grant(part.at("mediaId").get<std::string>(), "bench", 86400,
                                             velvane::MediaStore::Clock::now());
            batch_targets.push_back(access.at("path").get<std::string>());
        }

        start_facades();
        std::vector<double> curl_seconds;
        std::vector<double> ours_seconds;
        std::vector<double> facade_seconds;
        for (int round = 0; round < 3; ++round) {
            curl_seconds.push_back(curl_round());
            ours_seconds.push_back(download_round());
            facade_seconds.push_back(facade_round());
        }
        curl_median = median(curl_seconds);
        ours_median = median(ours_seconds);
        facade_median = median(facade_seconds);
        std::vector<double> curl_batch_seconds;
        std::vector<double> facade_batch_seconds;
        for (int round = 0; round < 3; ++round) {
            curl_batch_seconds.push_back(curl_batch_round());
            facade_batch_seconds.push_back(facade_batch_round());
        }
        curl_batch_median = median(curl_batch_seconds);
        facade_batch_median = median(facade_batch_seconds);
        std::fprintf(stderr, "batch of %d files of 1 MiB: two facades %.1f ms, curl %.1f ms, ratio %.2f\n",
                     kBatchFiles, facade_batch_median * 1e3, curl_batch_median * 1e3,
                     facade_batch_median / curl_batch_median);
        const double mb = static_cast<double>(size) / 1e6;
        std::fprintf(stderr,
                     "file transfer of %.0f MB: HttpsDownload %.1f MB/s, curl %.1f MB/s, "
                     "ratio %.2f; two facades %.1f MB/s, ratio %.2f\n",
                     mb, mb / ours_median, mb / curl_median, curl_median / ours_median,
                     mb / facade_median, curl_median / facade_median);
    }

    ~Setup() {
        if (pair) {
            pair->src.destroy();
            pair->dst.destroy();
        }
        pair.reset();
        server.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    double curl_round() {
        const fs::path out = dir / "downloads" / "curl.bin";
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
        const auto start = Clock::now();
        const int status = run({"curl", "-k", "-s", "-o", out.string(), url});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (status != 0 || fs::file_size(out) != size) throw std::runtime_error("curl failed");
        fs::remove(out);
        return seconds;
    }

    double download_round() {
        const velvane::Json args{{"transferId", "bench"},
                                 {"size", size},
                                 {"host", "127.0.0.1"},
                                 {"target", target},
                                 {"fingerprint", fingerprint},
                                 {"port", port},
                                 {"directory", (dir / "downloads").string()}};
        const auto start = Clock::now();
        velvane::HttpsDownload download(args);
        velvane::Json status = download.status();
        while (status.at("state") == "receiving") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            status = download.status();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (status.at("state") != "complete") throw std::runtime_error("download failed");
        return seconds;  // the release deletes the finished file
    }

    // One curl for the 28 files, as a user fetching them would.
    double curl_batch_round() {
        std::vector<std::string> argv = {"curl", "-k", "-s"};
        std::vector<fs::path> outs;
        for (std::size_t i = 0; i < batch_targets.size(); ++i) {
            outs.push_back(dir / "downloads" / ("curl-batch-" + std::to_string(i) + ".bin"));
            argv.insert(argv.end(), {"-o", outs.back().string(),
                                     "https://127.0.0.1:" + std::to_string(port) + batch_targets[i]});
        }
        const auto start = Clock::now();
        const int status = run(argv);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (const auto& out : outs) {
            if (status != 0 || fs::file_size(out) != kBatchFileBytes) throw std::runtime_error("curl batch failed");
            fs::remove(out);
        }
        return seconds;
    }

    // From the start of the receiver's poll that reported the first item
    // "receiving" to the end of the poll that reported the last "complete".
    double facade_batch_round() {
        auto& p = *pair;
        const std::size_t seen = p.dst.events.size();
        std::vector<velvane::TransferSource> items;
        for (const auto& path : batch_files) items.push_back({path, "application/octet-stream", false});
        p.src.app->publish_files(items);
        if (p.wait_for(p.src, "file.batchComplete").is_null()) {
            throw std::runtime_error("facade batch failed");
        }
        std::optional<std::size_t> first;
        std::optional<std::size_t> last;
        std::vector<std::string> paths;
        for (std::size_t i = seen; i < p.dst.events.size(); ++i) {
            const velvane::Json& event = p.dst.events[i];
            if (event.at("type") != "file.status") continue;
            const velvane::Json& data = event.at("data");
            if (!first && data.at("state") == "receiving") first = i;
            if (data.at("state") == "complete") {
                last = i;
                paths.push_back(data.at("path").get<std::string>());
            }
        }
        if (!first || !last || paths.size() != batch_files.size()) {
            throw std::runtime_error("facade batch incomplete");
        }
        for (const auto& path : paths) {
            if (fs::file_size(path) != kBatchFileBytes) throw std::runtime_error("facade batch file size");
            fs::remove(path);
        }
        return std::chrono::duration<double>(dst_polls.at(*last).second - dst_polls.at(*first).first)
            .count();
    }

    // A sender and a receiver in dir/"facades", paired once; the cast
    // channel keeps the link between rounds.
    void start_facades() {
        pair = std::make_unique<velvane::testing::FacadePair>(dir / "facades");
        pair->interval = std::chrono::milliseconds(1);
        pair->rounds = 600000;  // bounded at about ten minutes per wait
        pair->dst.options.receive_directory = dir / "received";
        fs::create_directories(dir / "received");
        pair->on_poll = [this](velvane::testing::FacadeSide& side, std::size_t,
                               Clock::time_point before, Clock::time_point after) {
            if (&side == &pair->dst) dst_polls.resize(side.events.size(), {before, after});
        };
        pair->start_both();
        const auto link = pair->pair();
        if (link.src.is_null() || link.dst.is_null()) throw std::runtime_error("pairing failed");
    }

    // From the start of the receiver's poll that accepted the offer to the
    // end of the poll that reported the file complete.
    double facade_round() {
        auto& p = *pair;
        const std::size_t seen = p.dst.events.size();
        p.src.app->publish_files({{dir / "source.bin", "application/octet-stream", false}});
        if (p.wait_for(p.src, "file.batchComplete").is_null()) {
            throw std::runtime_error("facade transfer failed");
        }
        std::optional<std::size_t> accepted;
        std::optional<std::size_t> complete;
        std::string path;
        for (std::size_t i = seen; i < p.dst.events.size(); ++i) {
            const velvane::Json& event = p.dst.events[i];
            if (event.at("type") != "file.status") continue;
            const velvane::Json& data = event.at("data");
            if (!accepted && data.at("state") == "receiving") accepted = i;
            if (data.at("state") == "complete") {
                complete = i;
                path = data.at("path").get<std::string>();
            }
        }
        if (!accepted || !complete || fs::file_size(path) != size) {
            throw std::runtime_error("facade transfer incomplete");
        }
        fs::remove(path);
        return std::chrono::duration<double>(dst_polls.at(*complete).second -
                                             dst_polls.at(*accepted).first)
            .count();
    }

    std::uint64_t size;
    fs::path dir;
    std::string fingerprint;
    std::shared_ptr<velvane::MediaStore> store;
    std::unique_ptr<velvane::HttpsServer> server;
    std::uint16_t port = 0;
    std::string target;
    std::unique_ptr<velvane::testing::FacadePair> pair;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> dst_polls;
    double curl_median = 0;
    double ours_median = 0;
    double facade_median = 0;
    static constexpr int kBatchFiles = 28;
    static constexpr std::uint64_t kBatchFileBytes = 1 << 20;
    std::vector<fs::path> batch_files;
    std::vector<std::string> batch_targets;
    double curl_batch_median = 0;
    double facade_batch_median = 0;
};

Setup& setup() {
    static Setup s;
    return s;
}

void report(benchmark::State& state, double seconds) {
    for (auto _ : state) state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().size));
}

void BM_reference_curl_download(benchmark::State& state) { report(state, setup().curl_median); }

void BM_https_download(benchmark::State& state) { report(state, setup().ours_median); }

void BM_two_facade_offer(benchmark::State& state) { report(state, setup().facade_median); }

void report_batch(benchmark::State& state, double seconds) {
    for (auto _ : state) state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Setup::kBatchFiles *
                                                      Setup::kBatchFileBytes));
}

void BM_reference_curl_batch(benchmark::State& state) { report_batch(state, setup().curl_batch_median); }

void BM_two_facade_batch(benchmark::State& state) { report_batch(state, setup().facade_batch_median); }

}  // namespace

BENCHMARK(BM_reference_curl_download)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_https_download)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_two_facade_offer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_curl_batch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_two_facade_batch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
