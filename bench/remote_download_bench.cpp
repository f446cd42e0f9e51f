// Remote-storage download speed per protocol, three ways over the same file
// on the same loopback server:
// - BM_remote_download_<protocol>: RemoteDownload, as the receiver copies a
//   FILE_REMOTE item (the sequential read);
// - BM_read_loop_<protocol>: the pinned media reader's storage route, read
//   from start to end in the player's 256 KiB reads into a file;
// - BM_reference_<protocol>: curl (smbclient for SMB) writing the whole file
//   into the same folder.
// Every protocol also gives the cost of a seek: BM_seek_read_<protocol>
// reads 256 KiB at each of 64 random offsets through the reader, against
// BM_reference_seek_read_<protocol>, the same reads as one ranged request
// each (how the reader read before it kept a transfer open).
// What the references include: curl and smbclient are whole processes, so
// BM_reference_<protocol> includes their process start (10-35 ms) and their
// login, while BM_remote_download_ and BM_read_loop_ include our login but
// no process start; the seek figures and their references both start after
// the client is open and logged in.
// The FTP server runs one proftpd per session (tests/peers/ftp_proftpd.sh),
// so a session costs the same whenever it starts; FTPS sessions of both
// clients include libcurl's own wait of about 200 ms while the data
// connection's TLS handshake waits for the transfer command.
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
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "files/media_storage_route.hpp"
#include "files/remote_download.hpp"
#include "files/storage.hpp"
#include "media/remote_media_reader.hpp"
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

velvane::MediaRequest storage_request(const Way& way) {
    auto& b = *bench();
    velvane::MediaRequest request;
    request.mediaId = "bench";
    request.playId = "bench";
    request.remoteMedia = std::make_shared<velvane::RemoteMedia>(
        velvane::RemoteMedia{b.servers->endpoint(way.access), "/bench.bin", b.size});
    return request;
}

void BM_read_loop(benchmark::State& state, Way way) {
    if (!bench()) return state.SkipWithError("needs root for the storage servers");
    auto& b = *bench();
    velvane::install_media_storage_route();
    std::vector<std::uint8_t> buffer(262144);
    for (auto _ : state) {
        const auto start = Clock::now();
        velvane::RemoteMediaReader reader(storage_request(way), std::make_shared<std::atomic<bool>>(false));
        std::ofstream file(b.out->path() / "loop.bin", std::ios::binary | std::ios::trunc);
        while (reader.position < b.size) {
            const auto n = reader.read(buffer.data(), buffer.size());
            if (n <= 0) return state.SkipWithError("read loop ended early");
            file.write(reinterpret_cast<const char*>(buffer.data()), n);
        }
        file.close();
        report(state, way, "loop", std::chrono::duration<double>(Clock::now() - start).count(), b.size);
    }
    fs::remove(b.out->path() / "loop.bin");
}

constexpr int kSeeks = 64;

std::vector<std::uint64_t> seek_offsets() {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> pick(0, bench()->size - 262144);
    std::vector<std::uint64_t> offsets(kSeeks);
    for (auto& offset : offsets) offset = pick(random);
    return offsets;
}

// Time per seek and 256 KiB read, after the reader or client is open.
void BM_seek_read(benchmark::State& state, Way way) {
    if (!bench()) return state.SkipWithError("needs root for the storage servers");
    velvane::install_media_storage_route();
    std::vector<std::uint8_t> buffer(262144);
    const auto offsets = seek_offsets();
    for (auto _ : state) {
        velvane::RemoteMediaReader reader(storage_request(way), std::make_shared<std::atomic<bool>>(false));
        reader.read(buffer.data(), buffer.size());
        const auto start = Clock::now();
        for (const auto offset : offsets) {
            reader.position = offset;
            if (reader.read(buffer.data(), buffer.size()) != 262144) {
                return state.SkipWithError("seek read failed");
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kSeeks);
    }
}

void BM_reference_seek_read(benchmark::State& state, Way way) {
    if (!bench()) return state.SkipWithError("needs root for the storage servers");
    auto& b = *bench();
    std::vector<std::uint8_t> buffer(262144);
    const auto offsets = seek_offsets();
    for (auto _ : state) {
        auto client = velvane::StorageClient::create(b.servers->endpoint(way.access), nullptr);
        client.read("/bench.bin", 0, buffer.data(), buffer.size());
        const auto start = Clock::now();
        for (const auto offset : offsets) {
            if (client.read("/bench.bin", offset, buffer.data(), buffer.size()) != 262144) {
                return state.SkipWithError("seek read failed");
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kSeeks);
    }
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
    // Registered after every BM_reference_<protocol>, which scripts/bench
    // pairs with the figures above.
    for (const auto& way : kWays) {
        const std::string p = way.protocol;
        benchmark::RegisterBenchmark(("BM_reference_seek_read_" + p).c_str(), BM_reference_seek_read, way)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_seek_read_" + p).c_str(), BM_seek_read, way)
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
