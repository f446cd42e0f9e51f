// Pinned reads over loopback: the reader's sequential 256 KiB range reads
// against our server and against nginx (one request per connection, and with
// keep-alive), as ratios to curl's whole-file GET of the same 256 MiB from
// nginx. The open and seek figures (HEAD plus first read; one read at a new
// position) are printed against the same reference; compare them with
// BM_curl_fresh_range, one `curl -r 0-262143` on a fresh connection.
// What the references include: every curl figure is a process of its own
// and includes curl's process start (10-35 ms); the reader's figures run in
// this process and include none.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/pem.h>

#include "media/https_server.hpp"
#include "media/media_store.hpp"
#include "media/remote_media_reader.hpp"
#include "transport/identity.hpp"

// Times a media reader and curl child processes as they fetch one generated file over loopback
// TLS. The first figure that asks for the shared setup builds the file, a certificate, an
// in-process server and an nginx child; later figures reuse them, and they are torn down at
// process exit. Each benchmark picks one of three URLs and hands it to a loop for a whole pass, an
// open with one read, or reads at scattered positions. Both servers present the same certificate,
// so one fingerprint serves every reader.
extern char** environ;

namespace {

namespace fs = std::filesystem;
// 268435456 bytes, which is exactly 1024 chunks of kChunk; the position arithmetic in seek_read
// relies on the file being larger than one chunk.
constexpr std::size_t kSize = std::size_t{256} << 20;
constexpr std::size_t kChunk = 262144;

// Starts argv[0], looked up in PATH, and returns its pid, or -1 if it could not be started. The
// caller must reap the child. The pointers in args borrow from argv, which outlives the call.
pid_t spawn(const std::vector<std::string>& argv, bool quiet = true) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's stdout and stderr to /dev/null, so its output does not mix with the
    // benchmark report.
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child and gives its exit code. A failed start, a failed wait and death by a signal
// all give -1, so zero means a normal, successful exit.
int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binds to port 0, left so by the zeroed address, so that the kernel picks a port, then reads the
// choice back with getsockname. The socket is closed before returning so that nginx can bind the
// port itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Tells whether something listens on the loopback port by a plain TCP connect; no TLS handshake is
// made.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything the figures share, made once: the file, the identity, our
// server and nginx with two server blocks.
struct Setup {
    Setup() {
        dir = fs::temp_directory_path() / ("vl_media_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir / "identity");
        fs::create_directories(dir / "root" / "media");
        velvane::load_or_create_identity((dir / "identity").string());
        pem_file = dir / "identity" / "identity.pem";
        // This one PEM text supplies both certificate and key to our server, and nginx reads the
        // same file for both of its directives.
        const std::string pem = read_text(pem_file);
        // The BIO reads from pem's own memory without copying it, so pem must stay alive and
        // unchanged until BIO_free.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        fingerprint = velvane::certificate_fingerprint(cert);
        X509_free(cert);
        BIO_free(bio);

        const std::string id(32, 'c');
        const fs::path file = dir / "root" / "media" / id;
        {
            // The fixed seed gives the same bytes in every run. A block is 131072 values of 8
            // bytes, 1 MiB, so the loop writes 256 blocks.
            std::mt19937_64 rng(1);
            std::vector<std::uint64_t> block(1 << 17);
            std::ofstream out(file, std::ios::binary);
            for (std::size_t written = 0; written < kSize; written += block.size() * 8) {
                for (auto& v : block) v = rng();
                out.write(reinterpret_cast<const char*>(block.data()),
                          static_cast<std::streamsize>(block.size() * 8));
            }
        }

        store = std::make_shared<velvane::MediaStore>();
        const auto item = store->register_media(velvane::make_file_source(file.string()),
                                                "video/mp4", "bench");
        const auto grant = store->grant(item.at("mediaId").get<std::string>(), "bench", 86400,
                                        velvane::MediaStore::Clock::now());
        server = std::make_unique<velvane::HttpsServer>(store);
        // Port 0 lets the server choose; the URL is built from the port that start returns.
        const auto port = server->start("127.0.0.1", 0, pem, pem);
        ours = "https://127.0.0.1:" + std::to_string(port) + grant.at("path").get<std::string>();

        const auto p1 = free_port();
        const auto p2 = free_port();
        const std::string d = dir.string();
        std::string servers;
        // The two blocks differ only in port and keep-alive: a timeout of 0 makes nginx close the
        // connection after each response, while the empty string leaves its default in force.
        for (const auto& [p, extra] : {std::pair{p1, "keepalive_timeout 0;"}, std::pair{p2, ""}}) {
            servers += "server { listen 127.0.0.1:" + std::to_string(p) + " ssl; ssl_certificate " +
                       pem_file.string() + "; ssl_certificate_key " + pem_file.string() +
                       "; root " + d + "/root; " + extra + " }\n";
        }
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before nginx is started to read it. With daemon and master process off, the
        // spawned pid is the serving process itself, which the destructor can signal and reap.
        std::ofstream(dir / "nginx.conf")
            << "daemon off; master_process off; pid " << d << "/nginx.pid; error_log " << d
            << "/error.log;\nevents { worker_connections 64; }\nhttp { access_log off; "
            << "client_body_temp_path " << d << "/b; proxy_temp_path " << d << "/p; "
            << "fastcgi_temp_path " << d << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path "
            << d << "/s;\n" << servers << "}\n";
        nginx = spawn({"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
        // Polls until both ports accept, for at most 200 sleeps of 25 ms, about 5 s, so that no
        // figure is timed against a server still starting.
        for (int i = 0; i < 200 && !(accepts(p1) && accepts(p2)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // nginx serves the path as a static file and ignores the query; the token only gives the
        // URL a query string.
        const std::string path = "/media/" + id + "?token=" + std::string(64, 'd');
        nginx_close = "https://127.0.0.1:" + std::to_string(p1) + path;
        nginx_keep = "https://127.0.0.1:" + std::to_string(p2) + path;
    }

    ~Setup() {
        // The guard matters: kill with -1 would signal every process this user may signal. Waiting
        // for nginx to end comes before its directory is removed.
        if (nginx > 0) {
            ::kill(nginx, SIGTERM);
            ::waitpid(nginx, nullptr, 0);
        }
        server.reset();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    fs::path pem_file;
    std::string fingerprint;
    std::shared_ptr<velvane::MediaStore> store;
    std::unique_ptr<velvane::HttpsServer> server;
    pid_t nginx = -1;
    std::string ours;
    std::string nginx_close;
    std::string nginx_keep;
};

// Built on the first call. The benchmarks call it before their timed loops, so the set-up time
// stays out of the figures.
Setup& setup() {
    static Setup s;
    return s;
}

std::unique_ptr<velvane::RemoteMediaReader> open(const std::string& url) {
    velvane::MediaRequest request;
    request.url = url;
    request.remoteHost = "127.0.0.1";
    request.fingerprint = setup().fingerprint;
    return std::make_unique<velvane::RemoteMediaReader>(request,
                                                        std::make_shared<std::atomic<bool>>(false));
}

// Opens a new reader in each iteration, so the cost of opening counts in the figure, and reads
// until read returns zero or less.
void sequential(benchmark::State& state, const std::string& url) {
    std::vector<std::uint8_t> buffer(kChunk);
    for (auto _ : state) {
        auto reader = open(url);
        while (reader->read(buffer.data(), buffer.size()) > 0) {
        }
    }
    // Throughput is reckoned from the full file size per iteration: two iterations count as 512
    // MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_reference_curl_whole_file_nginx(benchmark::State& state) {
    const std::string url = setup().nginx_keep;
    for (auto _ : state) {
        // The -k flag makes curl accept the certificate without a known issuer.
        if (run({"curl", "-sk", "-o", "/dev/null", url}) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Real time is needed because curl works in a child process, whose CPU time is not this process's.
BENCHMARK(BM_reference_curl_whole_file_nginx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_reader_ours(benchmark::State& state) { sequential(state, setup().ours); }
BENCHMARK(BM_reader_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_reader_nginx_no_keepalive(benchmark::State& state) { sequential(state, setup().nginx_close); }
BENCHMARK(BM_reader_nginx_no_keepalive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_reader_nginx_keepalive(benchmark::State& state) { sequential(state, setup().nginx_keep); }
BENCHMARK(BM_reader_nginx_keepalive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Creating and destroying the reader both fall inside the timed loop.
void open_and_first_read(benchmark::State& state, const std::string& url) {
    std::vector<std::uint8_t> buffer(kChunk);
    for (auto _ : state) {
        auto reader = open(url);
        benchmark::DoNotOptimize(reader->read(buffer.data(), buffer.size()));
    }
}

// The reader is opened once, outside the timing, so only the reads at new positions are measured.
void seek_read(benchmark::State& state, const std::string& url) {
    std::vector<std::uint8_t> buffer(kChunk);
    auto reader = open(url);
    std::uint64_t at = 0;
    for (auto _ : state) {
        // In chunks, this steps by 97 modulo 1023: 97, 194, up to 970, then 1067 wraps to 44. The
        // highest start is chunk 1022, so a full chunk is always left to read. As 97 and 1023
        // share no factor, all 1023 positions come up before one repeats.
        at = (at + 97 * kChunk) % (kSize - kChunk);
        reader->position = at;
        benchmark::DoNotOptimize(reader->read(buffer.data(), buffer.size()));
    }
}

void BM_open_ours(benchmark::State& state) { open_and_first_read(state, setup().ours); }
BENCHMARK(BM_open_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_open_nginx_no_keepalive(benchmark::State& state) {
    open_and_first_read(state, setup().nginx_close);
}
BENCHMARK(BM_open_nginx_no_keepalive)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_seek_read_ours(benchmark::State& state) { seek_read(state, setup().ours); }
BENCHMARK(BM_seek_read_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_seek_read_nginx_no_keepalive(benchmark::State& state) {
    seek_read(state, setup().nginx_close);
}
BENCHMARK(BM_seek_read_nginx_no_keepalive)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_curl_fresh_range(benchmark::State& state) {
    const std::string url = setup().nginx_close;
    for (auto _ : state) {
        // The range is inclusive, so 0-262143 is 262144 bytes, the same as kChunk.
        if (run({"curl", "-sk", "-r", "0-262143", "-o", "/dev/null", url}) != 0) {
            state.SkipWithError("curl failed");
        }
    }
}
BENCHMARK(BM_curl_fresh_range)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Initialize comes first because it takes the benchmark flags, such as the filter, from the
    // command line.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
