// Latency of screen casts at 720p30, 1080p30 and 1080p60, from the moment
// the sender captures a picture to the moment the consumer holds it as BGRA
// pixels with its frame counter read back.
//
// The test sender (cast_sender) draws a frame counter into each picture and
// logs the steady-clock time at which it draws that picture ("CAPTURE
// <counter> <us>"; the steady clock is shared by every network namespace).
// Each run streams H.264 without audio:
//
//   BM_receiver_media_<size>: the program's cast receiver (make_cast_receiver)
//     in framed media mode on 127.0.0.1; the consumer waits on the frame-ready
//     notification, takes the frame and reads it back as the player panel's
//     software path does.
//   BM_reference_socket_decode_media_<size>: the same TLS stream read straight
//     off the socket by a plain client of this file (OpenSSL, the same
//     dialogue), decoded with libavcodec and converted with swscale.
//   BM_receiver_webrtc_<size>: the cast receiver in WebRTC mode, the sender in
//     one network namespace and this process in another, joined by a veth
//     pair (needs root; skipped otherwise).
//   BM_sender_bridge_webrtc_<size> (720p30, 1080p30): the cast receiver in
//     WebRTC mode as above, the sender's pictures pushed through this
//     library's own sending side (cast_sender --bridge 1) instead of the
//     GStreamer pipeline; its ratio is to BM_receiver_webrtc_<size>.
//   BM_sender_bridge_hevc_webrtc_<size> (720p30, 1080p30): the same with
//     H.265 (x265, two frame threads); its ratio is to the H.264 one,
//     BM_sender_bridge_webrtc_<size>.
//   BM_reference_webrtcbin_webrtc_<size>: a plain webrtcbin receiver (same
//     jitter-buffer latency as the bridge) with the same cast-channel
//     dialogue, decoding with avdec_h264 into a BGRA appsink.
//
// The measured time of each run is the median latency; the counters give
// p50, p95 and maximum latency (ms), the pictures captured between the first
// and the last one shown, those of them never shown (dropped), the time
// from the start of the cast to the first picture (ms), and rate_ratio, the
// pictures shown per second over the rate set (the README's promise: casts
// arrive at the rate set, 30 fps by default). A repetition in which no
// picture arrives fails its benchmark and the program's exit status.
// What the references include: the socket decoder and the webrtcbin
// receiver run in this process like the receiver (no process start on
// either side); every sender is a process of its own for both. scripts/bench prints
// each receiver figure as a ratio to the reference of the same mode and size;
// the ratios of the other figures (medians of the three repetitions each
// benchmark runs) are printed at the end of the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/repetition_failure.hpp"

#include "cast/cast_types.hpp"
#include "tests/support/link_up.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int kSeconds = 4;

// ---------------------------------------------------------------------------
// Identities: P-256 self-signed certificates made with openssl for this run.

struct Identity {
    fs::path pem;  // certificate, then key
    std::string fingerprint;
};

std::string fingerprint_of(X509* certificate) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), md, &length) != 1)
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[md[i] >> 4]);
        text.push_back(digits[md[i] & 15]);
    }
    return text;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Identity make_identity(const fs::path& dir, const std::string& name) {
    const fs::path key = dir / (name + ".key");
    const fs::path certificate = dir / (name + ".crt");
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
        key.string() + "' -out '" + certificate.string() + "' -subj /CN=" + name +
        " -days 2 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    Identity identity{dir / (name + ".pem"), ""};
    std::ofstream(identity.pem, std::ios::binary) << slurp(certificate) << slurp(key);
    FILE* file = std::fopen(certificate.c_str(), "r");
    if (file == nullptr) throw std::runtime_error("no certificate");
    X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    identity.fingerprint = fingerprint_of(x509);
    X509_free(x509);
    return identity;
}

struct Run {
    fs::path dir;
    Identity receiver;
    Identity sender;
    Run() {
        char pattern[] = "/tmp/vl-cast-latency-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        receiver = make_identity(dir, "receiver");
        sender = make_identity(dir, "sender");
    }
    ~Run() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Run& run_files() {
    static Run run;
    return run;
}

// ---------------------------------------------------------------------------
// The test sender as a child process; its progress lines are read on a
// thread of their own.

class Sender {
public:
    explicit Sender(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return port_ != 0 || ended_; });
        if (port_ == 0) throw std::runtime_error("cast_sender did not start");
    }
    ~Sender() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    std::uint16_t port() const { return port_; }
    // True once every picture went out (or the sender ended).
    bool finished() {
        std::lock_guard lock(mutex_);
        return sent_ || ended_;
    }
    std::map<std::uint32_t, std::int64_t> captures() {
        std::lock_guard lock(mutex_);
        return captures_;
    }

private:
    void read_lines(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::lock_guard lock(mutex_);
                unsigned counter = 0;
                long long at = 0;
                if (std::sscanf(line.c_str(), "CAPTURE %u %lld", &counter, &at) == 2) {
                    captures_[counter] = at;
                } else if (line.rfind("PORT ", 0) == 0) {
                    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
                } else if (line.rfind("SENT ", 0) == 0) {
                    sent_ = true;
                }
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::uint16_t port_ = 0;
    bool sent_ = false;
    bool ended_ = false;
    std::map<std::uint32_t, std::int64_t> captures_;
};

std::vector<std::string> sender_switches(int height, int fps) {
    const Run& run = run_files();
    return {"--identity",    run.sender.pem.string(),
            "--peer-pin",    run.receiver.fingerprint,
            "--width",       std::to_string(height * 16 / 9),
            "--height",      std::to_string(height),
            "--fps",         std::to_string(fps),
            "--audio",       "0",
            "--capture-log", "1"};
}

// Framed mode on 127.0.0.1: the sender ends after kSeconds of pictures.
std::vector<std::string> media_sender(int height, int fps) {
    std::vector<std::string> args = {VL_CAST_SENDER, "--host", "127.0.0.1", "--frames",
                                     std::to_string(fps * kSeconds)};
    const auto rest = sender_switches(height, fps);
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// The counter cast_sender draws: 32 blocks of 16x16 in the top rows, dark for
// a set bit, most significant bit first.
std::uint32_t read_counter(const std::uint8_t* bgra, std::uint32_t stride) {
    std::uint32_t value = 0;
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        const std::uint8_t* p = bgra + 8 * stride + (bit * 16 + 8) * 4;
        value = (value << 1) | ((p[0] + p[1] + p[2]) / 3 < 128 ? 1U : 0U);
    }
    return value;
}

// What one run saw: when each counter was held as pixels, and the time from
// the start of the cast to the first picture.
struct Shown {
    std::vector<std::pair<std::uint32_t, std::int64_t>> pictures;
    std::int64_t started_us = 0;
    // Why the run ended before its time; empty when it ran to its end.
    std::string ended_early;
    // The reference's webrtcbin never finished gathering (see
    // BM_reference_webrtcbin_webrtc).
    bool gathering_stalled = false;
};

struct Figures {
    double p50_ms = 0, p95_ms = 0, max_ms = 0, first_ms = 0;
    double captured = 0, dropped = 0;
    // Distinct pictures shown per second, from the first shown to the last.
    double shown_fps = 0;
};

// Every repetition's figures, by benchmark name.
std::map<std::string, std::vector<Figures>>& all_figures() {
    static std::map<std::string, std::vector<Figures>> figures;
    return figures;
}

// The median of each figure over the repetitions.
Figures median_figures(const std::vector<Figures>& runs) {
    const auto median = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : runs) values.push_back(f.*field);
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    Figures m;
    for (double Figures::*field : {&Figures::p50_ms, &Figures::p95_ms, &Figures::max_ms,
                                   &Figures::first_ms, &Figures::captured, &Figures::dropped})
        m.*field = median(field);
    return m;
}

// Latencies of the pictures shown; a picture captured between the first and
// the last one shown but never shown itself counts as dropped.
Figures summarise(const Shown& shown, const std::map<std::uint32_t, std::int64_t>& captures) {
    Figures f;
    std::vector<double> latencies;
    std::map<std::uint32_t, bool> seen;
    std::uint32_t low = UINT32_MAX, high = 0;
    for (const auto& [counter, at] : shown.pictures) {
        const auto capture = captures.find(counter);
        if (capture == captures.end() || seen[counter]) continue;
        seen[counter] = true;
        low = std::min(low, counter);
        high = std::max(high, counter);
        latencies.push_back(static_cast<double>(at - capture->second) / 1000.0);
    }
    if (!shown.pictures.empty())
        f.first_ms = static_cast<double>(shown.pictures.front().second - shown.started_us) / 1000.0;
    if (latencies.empty()) return f;
    for (const auto& [counter, at] : captures) f.captured += counter >= low && counter <= high;
    f.dropped = f.captured - static_cast<double>(latencies.size());
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies[std::min(
            latencies.size() - 1,
            static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    f.p50_ms = at(0.5);
    f.p95_ms = at(0.95);
    f.max_ms = latencies.back();
    std::int64_t first_shown = INT64_MAX, last_shown = INT64_MIN;
    for (const auto& [counter, at_us] : shown.pictures) {
        if (captures.count(counter) == 0) continue;
        first_shown = std::min(first_shown, at_us);
        last_shown = std::max(last_shown, at_us);
    }
    if (latencies.size() > 1 && last_shown > first_shown) {
        f.shown_fps = static_cast<double>(latencies.size() - 1) * 1e6 /
                      static_cast<double>(last_shown - first_shown);
    }
    return f;
}

// A repetition in which no picture was shown fails the benchmark instead of
// entering its median as 0 ms. rate_ratio: pictures shown per second over
// the rate the cast was set to (the name's last figure: 720p30 is 30).
void report(benchmark::State& state, const std::string& name, const Figures& f,
            const Shown& shown) {
    if (f.captured <= 0) {
        repetition_failure::fail(
            state, name,
            "no picture was shown" +
                (shown.ended_early.empty() ? std::string() : " (" + shown.ended_early + ")"));
        return;
    }
    const double rate = std::stod(name.substr(name.rfind('p') + 1));
    state.counters["rate_ratio"] = f.shown_fps / rate;
    state.SetIterationTime(f.p50_ms / 1000.0);
    state.counters["p50_ms"] = f.p50_ms;
    state.counters["p95_ms"] = f.p95_ms;
    state.counters["max_ms"] = f.max_ms;
    state.counters["captured"] = f.captured;
    state.counters["dropped"] = f.dropped;
    state.counters["first_picture_ms"] = f.first_ms;
    all_figures()[name].push_back(f);
}

// One repetition: starts the sender with `args` and lets `receive` take the
// cast. An exception (a refused connection, a channel closed early) fails the
// repetition with its text instead of ending the process.
void run_repetition(benchmark::State& state, const std::string& name,
                    const std::vector<std::string>& args,
                    const std::function<Shown(Sender&)>& receive) {
    if (repetition_failure::failed_before(state, name)) return;
    for (auto _ : state) {
        try {
            for (int attempt = 1;; ++attempt) {
                Sender sender(args);
                const Shown shown = receive(sender);
                if (shown.gathering_stalled && shown.pictures.empty() && attempt == 1) {
                    std::fprintf(stderr, "%s: the reference's ICE gathering stalled; again\n",
                                 name.c_str());
                    continue;
                }
                report(state, name, summarise(shown, sender.captures()), shown);
                break;
            }
        } catch (const std::exception& e) {
            repetition_failure::fail(state, name, e.what());
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The program's receiver.

// Runs one cast through the receiver: media mode until the sender has sent
// everything, WebRTC mode for kSeconds after the first picture.
Shown receive_with_receiver(Sender& sender, int height, int fps, const std::string& mode,
                            const std::string& host, std::uint32_t codec = 1) {
    std::mutex mutex;
    std::condition_variable ready;
    bool waiting = false;
    auto receiver = velvane::make_cast_receiver([&] {
        std::lock_guard lock(mutex);
        waiting = true;
        ready.notify_one();
    });
    velvane::CastSource source;
    source.mode = mode;
    source.streamId = "bench-stream";
    source.sessionId = "bench-session";
    source.remoteHost = host;
    source.fingerprint = run_files().sender.fingerprint;
    source.identityFile = run_files().receiver.pem;
    source.port = sender.port();
    source.settings.height = static_cast<std::uint32_t>(height);
    source.settings.fps = static_cast<std::uint32_t>(fps);
    source.settings.codec = codec;

    Shown shown;
    std::vector<std::uint8_t> pixels;
    shown.started_us = now_us();
    receiver->start(source);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds + 40);
    const auto done = [&] {
        if (mode == "media") return sender.finished();
        return !shown.pictures.empty() &&
               now_us() - shown.pictures.front().second > kSeconds * 1000000LL;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock lock(mutex);
            ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return waiting; });
            waiting = false;
        }
        const velvane::CastFrame frame = receiver->take_frame();
        if (!frame.storage || frame.width < 512 || frame.height < 16) continue;
        const std::uint32_t stride = frame.width * 4;
        pixels.resize(static_cast<std::size_t>(stride) * frame.height);
        if (!frame.storage->read_bgra(pixels.data(), stride)) continue;
        shown.pictures.emplace_back(read_counter(pixels.data(), stride), now_us());
    }
    if (!done()) {
        const velvane::CastStatus status = receiver->status();
        shown.ended_early = "receiver " + status.state +
                            (status.error.empty() ? std::string() : ": " + status.error);
    }
    receiver->stop();
    return shown;
}

void BM_receiver_media(benchmark::State& state, int height, int fps, const std::string& name) {
    run_repetition(state, name, media_sender(height, fps), [&](Sender& sender) {
        return receive_with_receiver(sender, height, fps, "media", "127.0.0.1");
    });
}

// ---------------------------------------------------------------------------
// The reference: a plain TLS client that decodes off the socket.

class TlsClient {
public:
    TlsClient(const std::string& host, std::uint16_t port) {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        const std::string pem = run_files().receiver.pem.string();
        if (SSL_CTX_use_certificate_chain_file(context_, pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, pem.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("identity");
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
        const int on = 1;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, socket_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("handshake");
        X509* peer = SSL_get1_peer_certificate(ssl_);
        const std::string pin = fingerprint_of(peer);
        X509_free(peer);
        if (pin != run_files().sender.fingerprint) throw std::runtime_error("pin");
    }
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (socket_ >= 0) ::close(socket_);
        SSL_CTX_free(context_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // False when the peer closed the connection.
    bool read(std::uint8_t* data, std::size_t size) {
        std::size_t offset = 0;
        while (offset < size) {
            const int n = SSL_read(ssl_, data + offset,
                                   static_cast<int>(std::min<std::size_t>(size - offset, 1 << 20)));
            if (n <= 0) return false;
            offset += static_cast<std::size_t>(n);
        }
        return true;
    }
    std::uint32_t read32() {
        std::uint8_t b[4];
        if (!read(b, 4)) throw std::runtime_error("closed");
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
               b[3];
    }
    void write(const Bytes& bytes) {
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0)
            throw std::runtime_error("write");
    }

private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int socket_ = -1;
};

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_string(Bytes& out, const std::string& s) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

constexpr std::uint32_t kMagicMedia = 0x56'4C'43'4D;  // "VLCM"

Shown receive_with_reference(Sender& sender) {
    Shown shown;
    shown.started_us = now_us();
    TlsClient client("127.0.0.1", sender.port());
    Bytes hello;
    put32(hello, kMagicMedia);
    put32(hello, 3);
    put_string(hello, "bench-session");
    put_string(hello, "bench-stream");
    client.write(hello);
    if (client.read32() != kMagicMedia) throw std::runtime_error("echo");
    const std::uint32_t count = client.read32();
    if (count < 1 || count > 8) throw std::runtime_error("profiles");
    for (std::uint32_t i = 0; i < count * 6; ++i) client.read32();
    client.read32();  // audio request
    Bytes choice;
    put32(choice, 0);  // the first profile
    put32(choice, 0);  // no audio
    client.write(choice);
    if (client.read32() != kMagicMedia) throw std::runtime_error("second echo");
    client.read32();  // audio confirmation

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 2;
    context->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(context, codec, nullptr) < 0) throw std::runtime_error("decoder");
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* scale = nullptr;
    std::vector<std::uint8_t> pixels;
    Bytes pending, ack;
    put32(ack, kMagicMedia);
    std::uint8_t head[16];
    while (client.read(head, sizeof head)) {
        const std::uint32_t kind = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 |
                                   std::uint32_t{head[2]} << 8 | head[3];
        const std::uint32_t length = std::uint32_t{head[12]} << 24 | std::uint32_t{head[13]} << 16 |
                                     std::uint32_t{head[14]} << 8 | head[15];
        Bytes payload(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        if (!client.read(payload.data(), length)) break;
        payload.resize(length);
        if (kind == 1) {
            pending = std::move(payload);
            client.write(ack);
            continue;
        }
        if (kind != 2) {
            client.write(ack);
            continue;
        }
        if (!pending.empty()) {
            pending.insert(pending.end(), payload.begin(), payload.end());
            payload = std::move(pending);
            pending.clear();
        }
        payload.resize(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = payload.data();
        packet->size = static_cast<int>(payload.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        const int sent = avcodec_send_packet(context, packet);
        client.write(ack);
        if (sent < 0) continue;
        while (avcodec_receive_frame(context, frame) == 0) {
            const int w = frame->width;
            const int h = frame->height;
            const int stride = w * 4;
            scale =
                sws_getCachedContext(scale, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                     AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            // Slack behind the last row: the scaler's vector loops may
            // write a few pixels past a row's end.
            pixels.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h) + 256);
            std::uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
            int strides[4] = {stride, 0, 0, 0};
            if (w >= 512 && h >= 16 &&
                sws_scale(scale, frame->data, frame->linesize, 0, h, planes, strides) == h) {
                shown.pictures.emplace_back(
                    read_counter(pixels.data(), static_cast<std::uint32_t>(stride)), now_us());
            }
            av_frame_unref(frame);
        }
    }
    sws_freeContext(scale);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return shown;
}

void BM_reference_socket_decode(benchmark::State& state, int height, int fps,
                                const std::string& name) {
    run_repetition(state, name, media_sender(height, fps), receive_with_reference);
}

// ---------------------------------------------------------------------------
// WebRTC mode in a namespace pair: the sender listens on side A's address,
// this process joins side B before the first WebRTC run (the threads it
// starts afterwards are there too). Needs root.

const std::string ns_a = "vlcast" + std::to_string(::getpid()) + "a";
const std::string ns_b = "vlcast" + std::to_string(::getpid()) + "b";
constexpr const char* kSenderAddress = "192.0.2.1";

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

void remove_netns() {
    sh("ip netns del " + ns_a);
    sh("ip netns del " + ns_b);
}

// Makes the pair once and moves this process's thread into side B; false
// when that is not possible.
bool enter_netns() {
    static const bool entered = [] {
        if (::geteuid() != 0) return false;
        std::atexit(remove_netns);
        bool ok =
            sh("ip netns add " + ns_a) == 0 && sh("ip netns add " + ns_b) == 0 &&
            sh("ip link add vlc0 netns " + ns_a + " type veth peer name vlc0 netns " + ns_b) == 0;
        int side = 1;
        for (const auto& ns : {ns_a, ns_b}) {
            ok = ok && sh("ip -n " + ns + " addr add 192.0.2." + std::to_string(side++) +
                          "/24 dev vlc0") == 0;
            ok = ok && sh("ip -n " + ns + " link set lo up") == 0 &&
                 sh("ip -n " + ns + " link set vlc0 up") == 0;
            sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        }
        // A session started before the veth has its carrier gathers no ICE
        // candidate and never completes.
        for (const auto& ns : {ns_a, ns_b}) ok = ok && velvane::testing::wait_link_up(ns, "vlc0");
        if (!ok) return false;
        const int fd = ::open(("/run/netns/" + ns_b).c_str(), O_RDONLY | O_CLOEXEC);
        ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (ok) gst_init(nullptr, nullptr);
        return ok;
    }();
    return entered;
}

// The sender in side A; it streams until the receiver closes the channel.
std::vector<std::string> rtc_sender(int height, int fps) {
    std::vector<std::string> args = {"/usr/sbin/ip", "netns",        "exec",
                                     ns_a,           VL_CAST_SENDER, "--host",
                                     kSenderAddress, "--mode",       "webrtc"};
    const auto rest = sender_switches(height, fps);
    args.insert(args.end(), rest.begin(), rest.end());
    // One x264 thread cannot keep 1080p60 in real time here: the pictures
    // waited up to a second in front of the sender's encoder, and that wait,
    // not the receivers, made the figures of both sides.
    if (fps > 30) args.insert(args.end(), {"--encoder-threads", "4"});
    return args;
}

// The same session with the sender's pictures pushed through this project's
// own bridge library (send_video, vl_rtc_push_bgra, its encoder stage).
void BM_sender_bridge_webrtc(benchmark::State& state, int height, int fps,
                             const std::string& name) {
    if (!enter_netns()) return state.SkipWithError("needs root for network namespaces");
    std::vector<std::string> args = rtc_sender(height, fps);
    args.insert(args.end(), {"--bridge", "1"});
    run_repetition(state, name, args, [&](Sender& sender) {
        return receive_with_receiver(sender, height, fps, "webrtc", kSenderAddress);
    });
}

// The same with H.265 (x265 through the program's codec table, two frame
// threads); its ratio is to BM_sender_bridge_webrtc_<size>, the H.264 one.
void BM_sender_bridge_hevc_webrtc(benchmark::State& state, int height, int fps,
                                  const std::string& name) {
    if (!enter_netns()) return state.SkipWithError("needs root for network namespaces");
    std::vector<std::string> args = rtc_sender(height, fps);
    args.insert(args.end(), {"--bridge", "1", "--codec", "2"});
    run_repetition(state, name, args, [&](Sender& sender) {
        return receive_with_receiver(sender, height, fps, "webrtc", kSenderAddress, 2);
    });
}

void BM_receiver_webrtc(benchmark::State& state, int height, int fps, const std::string& name) {
    if (!enter_netns()) return state.SkipWithError("needs root for network namespaces");
    run_repetition(state, name, rtc_sender(height, fps), [&](Sender& sender) {
        return receive_with_receiver(sender, height, fps, "webrtc", kSenderAddress);
    });
}

// The reference: webrtcbin (with the bridge's jitter-buffer latency),
// depayloader, parser, avdec_h264, videoconvert to BGRA and an appsink; the
// cast channel's dialogue and heartbeats are done here.
struct Plain {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::atomic<bool> complete{false};
    std::mutex mutex;  // guards shown
    Shown shown;
};

GstFlowReturn plain_sample(GstAppSink* sink, gpointer data) {
    auto* plain = static_cast<Plain*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    GstVideoInfo info;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && buffer != nullptr &&
        GST_VIDEO_INFO_WIDTH(&info) >= 512 && GST_VIDEO_INFO_HEIGHT(&info) >= 16 &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto stride = static_cast<std::uint32_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
        const std::uint32_t counter = read_counter(map.data, stride);
        gst_buffer_unmap(buffer, &map);
        std::lock_guard lock(plain->mutex);
        plain->shown.pictures.emplace_back(counter, now_us());
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void plain_pad(GstElement*, GstPad* pad, gpointer data) {
    auto* plain = static_cast<Plain*>(data);
    GstElement* chain = gst_parse_bin_from_description(
        "rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRA ! "
        "appsink name=sink sync=false",
        TRUE, nullptr);
    gst_bin_add(GST_BIN(plain->pipeline), chain);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(chain), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = plain_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, plain, nullptr);
    gst_object_unref(sink);
    gst_element_sync_state_with_parent(chain);
    GstPad* sinkpad = gst_element_get_static_pad(chain, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
}

void plain_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        static_cast<Plain*>(data)->complete = true;
}

constexpr std::uint32_t kMagicWebrtc = 0x56'4C'43'57;  // "VLCW"

// The hellos, the choice of the first profile without audio, the offer and
// the complete answer; what failed, or empty when the exchange went through.
std::string plain_exchange(Plain& plain, TlsClient& client) {
    Bytes hello;
    put32(hello, kMagicWebrtc);
    put32(hello, 1);
    put_string(hello, "bench-session");
    put_string(hello, "bench-stream");
    client.write(hello);
    if (client.read32() != kMagicWebrtc) return "no hello echo";
    const std::uint32_t count = client.read32();
    if (count < 1 || count > 8) return "profile count";
    for (std::uint32_t i = 0; i < count * 6; ++i) client.read32();
    client.read32();  // audio request
    Bytes choice;
    put32(choice, 0);
    put32(choice, 0);
    client.write(choice);
    client.read32();  // audio confirmation
    const std::uint32_t length = client.read32();
    if (length < 1 || length > 262144) return "offer length";
    std::string offer(length, '\0');
    if (!client.read(reinterpret_cast<std::uint8_t*>(offer.data()), length)) return "offer cut";

    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    auto* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(plain.webrtc, "set-remote-description", remote, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(remote);
    promise = gst_promise_new();
    g_signal_emit_by_name(plain.webrtc, "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    if (const GstStructure* reply = gst_promise_get_reply(promise))
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (answer == nullptr) return "no answer";
    promise = gst_promise_new();
    g_signal_emit_by_name(plain.webrtc, "set-local-description", answer, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!plain.complete && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(plain.webrtc, "local-description", &local, nullptr);
    if (local == nullptr) return "no local description";
    gchar* text = gst_sdp_message_as_text(local->sdp);
    const std::string complete = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    Bytes message;
    put32(message, static_cast<std::uint32_t>(complete.size()));
    message.insert(message.end(), complete.begin(), complete.end());
    client.write(message);
    return {};
}

Shown receive_rtc_with_reference(Sender& sender) {
    Plain plain;
    plain.shown.started_us = now_us();
    {
        TlsClient client(kSenderAddress, sender.port());
        plain.pipeline = gst_pipeline_new(nullptr);
        plain.webrtc = gst_element_factory_make("webrtcbin", nullptr);
        // No port mapping on a gateway: no SSDP discovery leaves the bench.
        {
            GObject* ice = nullptr;
            g_object_get(plain.webrtc, "ice-agent", &ice, nullptr);
            GObject* agent = nullptr;
            if (ice != nullptr) g_object_get(ice, "agent", &agent, nullptr);
            if (agent != nullptr) g_object_set(agent, "upnp", FALSE, nullptr);
            if (agent != nullptr) g_object_unref(agent);
            if (ice != nullptr) g_object_unref(ice);
        }
        g_object_set(plain.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                     50u, nullptr);
        gst_bin_add(GST_BIN(plain.pipeline), plain.webrtc);
        g_signal_connect(plain.webrtc, "pad-added", G_CALLBACK(plain_pad), &plain);
        g_signal_connect(plain.webrtc, "notify::ice-gathering-state", G_CALLBACK(plain_gathering),
                         &plain);
        gst_element_set_state(plain.pipeline, GST_STATE_PLAYING);
        // The pipeline's threads write into `plain`: whatever ends the
        // session, they are stopped before it goes.
        std::string ended;
        try {
            ended = plain_exchange(plain, client);
            Bytes beat;
            put32(beat, kMagicWebrtc);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds + 40);
            while (ended.empty()) {
                {
                    std::lock_guard lock(plain.mutex);
                    if (!plain.shown.pictures.empty() &&
                        now_us() - plain.shown.pictures.front().second > kSeconds * 1000000LL)
                        break;
                }
                if (std::chrono::steady_clock::now() >= end) {
                    ended = "no picture before the deadline";
                    break;
                }
                client.write(beat);  // the heartbeat, echoed by the sender
                if (client.read32() != kMagicWebrtc) ended = "a heartbeat was not echoed";
                for (int i = 0; i < 20 && ended.empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } catch (const std::exception& e) {
            ended = e.what();
        }
        g_signal_handlers_disconnect_by_data(plain.webrtc, &plain);
        gst_element_set_state(plain.pipeline, GST_STATE_NULL);
        gst_object_unref(plain.pipeline);
        std::lock_guard lock(plain.mutex);
        plain.shown.ended_early = ended;
        plain.shown.gathering_stalled = !plain.complete;
    }
    std::lock_guard lock(plain.mutex);
    return plain.shown;
}

// A first WebRTC session started before the veth had its carrier never got
// past "gathering" (no candidate on an interface that is not running), on
// the program's receiver as on the reference; enter_netns now waits for
// the carrier. Should the reference's gathering still stall, its session
// (and only the reference's: the program's receiver gets no second try) is
// started once more with a new sender.
void BM_reference_webrtcbin_webrtc(benchmark::State& state, int height, int fps,
                                   const std::string& name) {
    if (!enter_netns()) return state.SkipWithError("needs root for network namespaces");
    run_repetition(state, name, rtc_sender(height, fps), receive_rtc_with_reference);
}

void print_ratios() {
    std::map<std::string, Figures> figures;
    for (const auto& [name, runs] : all_figures()) figures[name] = median_figures(runs);
    std::fprintf(stderr,
                 "\ncast latency, receiver / reference (same mode, size and rate; medians of the "
                 "repetitions):\n");
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"BM_receiver_media_", "BM_reference_socket_decode_media_"},
        {"BM_receiver_webrtc_", "BM_reference_webrtcbin_webrtc_"},
        {"BM_sender_bridge_webrtc_", "BM_receiver_webrtc_"},
        {"BM_sender_bridge_hevc_webrtc_", "BM_sender_bridge_webrtc_"}};
    for (const auto& [ours, theirs] : modes) {
        for (const auto& [name, f] : figures) {
            if (name.rfind(ours, 0) != 0) continue;
            const std::string size = name.substr(ours.size());
            const auto ref = figures.find(theirs + size);
            if (ref == figures.end()) continue;
            const Figures& r = ref->second;
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
            std::fprintf(stderr,
                         "  %-6s %-8s p50 %6.1f/%6.1f ms (%.2f)  p95 %6.1f/%6.1f ms (%.2f)  max "
                         "%6.1f/%6.1f ms (%.2f)  first picture %7.1f/%7.1f ms (%.2f)  dropped "
                         "%.0f/%.0f of %.0f/%.0f\n",
                         ours == modes[0].first   ? "media"
                         : ours == modes[1].first ? "webrtc"
                         : ours == modes[2].first ? "sender"
                                                  : "h265",
                         size.c_str(), f.p50_ms,
                         r.p50_ms, ratio(f.p50_ms, r.p50_ms), f.p95_ms, r.p95_ms,
                         ratio(f.p95_ms, r.p95_ms), f.max_ms, r.max_ms, ratio(f.max_ms, r.max_ms),
                         f.first_ms, r.first_ms, ratio(f.first_ms, r.first_ms), f.dropped,
                         r.dropped, f.captured, r.captured);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    struct Size {
        int height, fps;
        const char* label;
    };
    const std::vector<Size> sizes = {
        {720, 30, "720p30"}, {1080, 30, "1080p30"}, {1080, 60, "1080p60"}};
    using Function = void (*)(benchmark::State&, int, int, const std::string&);
    const std::vector<std::pair<std::string, Function>> runs = {
        {"BM_reference_socket_decode_media_", BM_reference_socket_decode},
        {"BM_receiver_media_", BM_receiver_media},
        {"BM_reference_webrtcbin_webrtc_", BM_reference_webrtcbin_webrtc},
        {"BM_receiver_webrtc_", BM_receiver_webrtc}};
    for (std::size_t mode = 0; mode < runs.size(); mode += 2) {
        for (const Size& size : sizes) {
            for (std::size_t k = mode; k < mode + 2; ++k) {
                const std::string name = runs[k].first + size.label;
                benchmark::RegisterBenchmark(name.c_str(), runs[k].second, size.height, size.fps,
                                             name)
                    ->Iterations(1)
                    ->Repetitions(3)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    // The sending side: this library's sender against the GStreamer test
    // sender (BM_receiver_webrtc_), both into the cast receiver.
    for (const Size& size : sizes) {
        if (size.fps != 30) continue;
        for (const auto& [prefix, function] :
             std::vector<std::pair<std::string, Function>>{
                 {"BM_sender_bridge_webrtc_", BM_sender_bridge_webrtc},
                 {"BM_sender_bridge_hevc_webrtc_", BM_sender_bridge_hevc_webrtc}}) {
            const std::string name = prefix + size.label;
            benchmark::RegisterBenchmark(name.c_str(), function, size.height, size.fps, name)
                ->Iterations(1)
                ->Repetitions(3)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    return repetition_failure::any() ? 1 : 0;
}
