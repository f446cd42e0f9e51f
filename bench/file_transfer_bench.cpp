// Offered-file download speed: HttpsDownload against `curl -k -s -o <file>`
// from the same HTTPS media server instance and file, into the same folder.
// The rounds alternate (curl, ours, curl, ours, ...), three of each; each
// figure is the median of its three rounds, printed once as MB/s with the
// ratio, and reported to Google Benchmark as manual time so that scripts/bench
// shows the ratio to BM_reference_curl_download as well.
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
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>

#include "files/https_download.hpp"
#include "media/https_server.hpp"
#include "media/media_store.hpp"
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

void write_random_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = 1;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
        const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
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
        write_random_file(file, size);
        store = std::make_shared<velvane::MediaStore>();
        const auto item = store->register_media(velvane::make_file_source(file.string()),
                                                "application/octet-stream", "bench");
        const auto grant = store->grant(item.at("mediaId").get<std::string>(), "bench", 86400,
                                        velvane::MediaStore::Clock::now());
        target = grant.at("path").get<std::string>();
        server = std::make_unique<velvane::HttpsServer>(store);
        port = server->start("127.0.0.1", 0, pem, pem);

        std::vector<double> curl_seconds;
        std::vector<double> ours_seconds;
        for (int round = 0; round < 3; ++round) {
            curl_seconds.push_back(curl_round());
            ours_seconds.push_back(download_round());
        }
        curl_median = median(curl_seconds);
        ours_median = median(ours_seconds);
        const double mb = static_cast<double>(size) / 1e6;
        std::fprintf(stderr,
                     "file transfer of %.0f MB: HttpsDownload %.1f MB/s, curl %.1f MB/s, "
                     "ratio %.2f\n",
                     mb, mb / ours_median, mb / curl_median, curl_median / ours_median);
    }

    ~Setup() {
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

    std::uint64_t size;
    fs::path dir;
    std::string fingerprint;
    std::shared_ptr<velvane::MediaStore> store;
    std::unique_ptr<velvane::HttpsServer> server;
    std::uint16_t port = 0;
    std::string target;
    double curl_median = 0;
    double ours_median = 0;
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

}  // namespace

BENCHMARK(BM_reference_curl_download)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_https_download)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
