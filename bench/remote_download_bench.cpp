// Remote-storage download speed per protocol, three ways over the same file
// on the same loopback server:
// - BM_remote_download_<protocol>: RemoteDownload, as the receiver copies a
//   FILE_REMOTE item (the sequential read);
// - BM_read_loop_<protocol>: the storage client's 256 KiB ranged reads in a
//   loop into a file (FTP and FTPS over the first 16 MiB only: each read is
//   a new connection and login there);
// - BM_reference_<protocol>: curl (smbclient for SMB) writing the whole file
//   into the same folder.
// Every figure is reported as manual time per file of VL_BENCH_STORAGE_BYTES
// bytes (default 256 MiB), so scripts/bench's time ratios are inverse speed
// ratios; each run also prints MB/s and both ratios per protocol.
// The servers need root (proftpd, sshd, smbd); without it every figure is
// skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "files/remote_download.hpp"
#include "files/storage.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/seeded_file.hpp"

namespace {

namespace fs = std::filesystem;
using velvane::Json;
using velvane::testing::StorageAccess;
using velvane::testing::StorageServers;
using Clock = std::chrono::steady_clock;

std::uint64_t file_size() {
    const char* text = std::getenv("VL_BENCH_STORAGE_BYTES");
    if (text == nullptr || *text == '\0') return std::uint64_t{256} << 20;
    return std::strtoull(text, nullptr, 10);
}

struct Bench {
    std::unique_ptr<StorageServers> servers;
    std::unique_ptr<velvane::testing::TempDir> out;
    std::uint64_t size = file_size();
    // MB/s per protocol and way, for the summary.
    std::map<std::string, std::map<std::string, double>> speeds;

    Bench() {
        // The server scripts live in the source tree (tests/peers).
        ::setenv("VL_SOURCE_DIR", VL_BENCH_SOURCE_DIR, 0);
        servers = std::make_unique<StorageServers>();
        velvane::testing::write_seeded_file(servers->data() / "bench.bin", size, 42);
        ::chmod((servers->data() / "bench.bin").c_str(), 0644);
        ::setenv("SSL_CERT_FILE", servers->ca_file().c_str(), 1);
        out = std::make_unique<velvane::testing::TempDir>();
    }
    ~Bench() {
        for (const auto& [protocol, ways] : speeds) {
            const auto get = [&](const char* way) {
                const auto found = ways.find(way);
                return found == ways.end() ? 0.0 : found->second;
            };
            const double reference = get("reference");
            // Standard output carries the JSON that scripts/bench reads.
            std::fprintf(stderr, "%-14s RemoteDownload %8.1f MB/s  read loop %8.1f MB/s  reference %8.1f MB/s"
                        "  ratios %.3f %.4f\n",
                        protocol.c_str(), get("download"), get("loop"), reference,
                        reference > 0 ? get("download") / reference : 0.0,
                        reference > 0 ? get("loop") / reference : 0.0);
        }
    }
};

// Made on first use, dropped at the end of main (which prints the summary).
std::unique_ptr<Bench>& instance() {
    static std::unique_ptr<Bench> made;
    return made;
}

Bench* bench() {
    if (!instance() && ::geteuid() == 0) instance() = std::make_unique<Bench>();
    return instance().get();
}

// The file's URL for curl, from the endpoint the client gets.
std::vector<std::string> reference_command(StorageAccess access, const fs::path& target) {
    const auto& s = *bench()->servers;
    const Json e = s.endpoint(access);
    const std::string login = s.user() + ":" + s.password();
    const std::string port = std::to_string(e.at("port").get<unsigned>());
    const std::string ca = s.ca_file().string();
    switch (access) {
        case StorageAccess::apache_webdav:
            return {"curl", "-sS", "--cacert", ca, "-u", login, "-o", target, "https://127.0.0.1:" + port + "/bench.bin"};
        case StorageAccess::ftp:
            return {"curl", "-sS", "-u", login, "-o", target, "ftp://127.0.0.1:" + port + "//bench.bin"};
        case StorageAccess::ftps_explicit:
            return {"curl", "-sS", "--ssl-reqd", "--cacert", ca, "-u", login, "-o", target,
                    "ftp://127.0.0.1:" + port + "//bench.bin"};
        case StorageAccess::ftps_implicit:
            return {"curl", "-sS", "--cacert", ca, "-u", login, "-o", target,
                    "ftps://127.0.0.1:" + port + "//bench.bin"};
        case StorageAccess::openssh_sftp:
            return {"curl", "-sS", "-u", login, "--hostpubsha256", s.host_key_sha256().substr(7), "-o", target,
                    "sftp://127.0.0.1:" + port + (s.data() / "bench.bin").string()};
        default:
            return {"smbclient", "-p", port, "-U", s.user() + "%" + s.password(), "//127.0.0.1/media", "-c",
                    "get bench.bin " + target.string()};
    }
}

struct Way {
    const char* protocol;
    StorageAccess access;
};

const std::vector<Way> kWays = {
    {"webdav", StorageAccess::apache_webdav}, {"ftp", StorageAccess::ftp},
    {"ftps_explicit", StorageAccess::ftps_explicit}, {"ftps_implicit", StorageAccess::ftps_implicit},
    {"sftp", StorageAccess::openssh_sftp}, {"smb", StorageAccess::smb},
};

// Reports `seconds` for `bytes` as time per whole file.
void report(benchmark::State& state, const Way& way, const char* kind, double seconds, std::uint64_t bytes) {
    auto& b = *bench();
    state.SetIterationTime(seconds * static_cast<double>(b.size) / static_cast<double>(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    b.speeds[way.protocol][kind] = static_cast<double>(bytes) / seconds / 1e6;
}

void BM_remote_download(benchmark::State& state, Way way) {
    if (!bench()) return state.SkipWithError("needs root for the storage servers");
    auto& b = *bench();
    for (auto _ : state) {
        const auto start = Clock::now();
        velvane::RemoteDownload download(
            velvane::RemoteMedia{b.servers->endpoint(way.access), "/bench.bin", b.size}, b.out->path());
        std::string end;
        while ((end = download.status().at("state").get<std::string>()) == "receiving") {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (end != "complete") return state.SkipWithError("download failed");
        report(state, way, "download", seconds, b.size);
    }
}

void BM_read_loop(benchmark::State& state, Way way) {
    if (!bench()) return state.SkipWithError("needs root for the storage servers");
    auto& b = *bench();
    const bool ftp = way.access == StorageAccess::ftp || way.access == StorageAccess::ftps_explicit ||
                     way.access == StorageAccess::ftps_implicit;
    const std::uint64_t bytes = ftp ? std::min<std::uint64_t>(b.size, 16u << 20) : b.size;
    std::vector<std::uint8_t> buffer(262144);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto client = velvane::StorageClient::create(b.servers->endpoint(way.access), nullptr);
        std::ofstream file(b.out->path() / "loop.bin", std::ios::binary | std::ios::trunc);
        for (std::uint64_t done = 0; done < bytes;) {
            const auto n = client.read("/bench.bin", done, buffer.data(),
                                       std::min<std::uint64_t>(buffer.size(), bytes - done));
            if (n <= 0) return state.SkipWithError("read loop ended early");
            file.write(reinterpret_cast<const char*>(buffer.data()), n);
            done += static_cast<std::uint64_t>(n);
        }
        file.close();
        report(state, way, "loop", std::chrono::duration<double>(Clock::now() - start).count(), bytes);
    }
    fs::remove(b.out->path() / "loop.bin");
}

void BM_reference(benchmark::State& state, Way way) {
    if (!bench()) return state.SkipWithError("needs root for the storage servers");
    auto& b = *bench();
    const auto target = b.out->path() / "reference.bin";
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto result = velvane::testing::run_command(reference_command(way.access, target));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (result.status != 0 || fs::file_size(target) != b.size) {
            return state.SkipWithError(("reference failed: " + result.output).c_str());
        }
        report(state, way, "reference", seconds, b.size);
    }
    fs::remove(target);
}

const bool registered = [] {
    for (const auto& way : kWays) {
        const std::string p = way.protocol;
        benchmark::RegisterBenchmark(("BM_reference_" + p).c_str(), BM_reference, way)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_remote_download_" + p).c_str(), BM_remote_download, way)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_read_loop_" + p).c_str(), BM_read_loop, way)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    instance().reset();
    return 0;
}
