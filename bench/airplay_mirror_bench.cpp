// The mirror path over loopback against its two floors: a 2 s 1080p H.264
// clip (ffmpeg, cached in the build tree) framed, encrypted and written by the
// test sender in one go to a started receiver, timed until the last access
// unit has reached on_video_unit. References: EVP AES-128-CTR over the same
// payload bytes, and a plain loopback TCP read of the same wire bytes. The
// ratios are the receiver's cost over decryption and over moving the bytes.
//
// Runs in a private network namespace when it may make one (root); otherwise
// on the host's loopback, where the receiver still serves only 127.0.0.1.
#include "airplay/streams/raop_ntp.h"
#include "airplay/streams/raop_rtp_mirror.h"

#include "tests/airplay/support/mirror_sender.hpp"
#include "tests/support/media_fixtures.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using airplay_test::Bytes;

// One key for every user of the clip: the cipher in wire(), the receiver, the sender and the EVP
// reference. The receiver also needs kStreamId, set before it starts, or it would decrypt with a
// different key stream than the one wire() used.
const uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
constexpr uint64_t kStreamId = 977;

// Entered once, before any socket: lo up in a fresh namespace.
void private_loopback() {
    // A function-local static, so the lambda runs on the first call only and later calls cost a
    // check. unshare moves the calling thread, and threads started afterwards inherit the
    // namespace; a socket opened earlier would stay in the old one. A process that is not root
    // leaves at the first test and stays on the host's loopback.
    static const bool entered = [] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // The loopback device of a new namespace starts down, and connections to it would fail.
        // The flags are read first so that IFF_UP is added to the ones already set.
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        if (fd >= 0) ::close(fd);
        return up;
    }();
    (void)entered;
}

struct Wire {
    // The number of access units in the clip, and so the count the receiver's callback has to
    // reach.
    size_t units = 0;
    Bytes bytes;          // headers and encrypted payloads as the receiver reads them
    Bytes payloads;       // the encrypted video payloads alone
};

// Builds the clip once and keeps it for all benchmarks. Callers fetch it ahead of their loops, so
// ffmpeg, the framing and the encryption stay out of the measured time.
const Wire &wire() {
    static const Wire w = [] {
        const char *build = std::getenv("VL_BUILD_DIR");
        const auto dir = std::filesystem::path(build != nullptr ? build : ".") / "fixtures" / "airplay_bench";
        // Two seconds at 30 frames per second make 60 pictures, with a key frame at least every
        // 30.
        const auto path = velvane::testing::ffmpeg_fixture(
            dir, "clip_1920x1080.h264",
            {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
             "libx264", "-preset", "veryfast", "-g", "30", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"});
        std::ifstream in(path, std::ios::binary);
        const Bytes clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto units = velvane::testing::annex_b_access_units(clip, 1);
        Wire out;
        out.units = units.size();
        // One cipher object runs through all units in order, so its key stream carries on from one
        // payload to the next. The bytes can be replayed only to a receiver that starts from the
        // beginning, which is why mirror_path makes a new one for each iteration.
        airplay_test::MirrorStreamCipher cipher(kKey, kStreamId);
        const auto sets = airplay_test::find_parameter_sets(units, 1);
        const Bytes codec = airplay_test::avcc_payload(sets);
        // The parameter sets go out ahead of the first picture, since a decoder needs them first.
        // They bypass the cipher and are left out of payloads, so the EVP reference doesn't count
        // them.
        airplay_test::MirrorHeader h{static_cast<int64_t>(codec.size()), 1, 0, 1, {1920, 1080, 0, 0, 1920, 1080}};
        Bytes head = h.bytes();
        out.bytes.insert(out.bytes.end(), head.begin(), head.end());
        out.bytes.insert(out.bytes.end(), codec.begin(), codec.end());
        for (size_t k = 0; k < units.size(); ++k) {
            const Bytes payload = cipher.apply(airplay_test::length_prefixed(units[k]));
            // Timestamps advance by 33,333,333 ns a unit, about 30 per second: unit 3 lies
            // 99,999,999 ns after unit 0. The header is built after encryption because it carries
            // the payload's size.
            airplay_test::MirrorHeader v{static_cast<int64_t>(payload.size()), 0, 0,
                                         airplay_test::ntp_since_1970(1'700'000'000'000'000'000ULL + k * 33'333'333),
                                         {}};
            head = v.bytes();
            out.bytes.insert(out.bytes.end(), head.begin(), head.end());
            out.bytes.insert(out.bytes.end(), payload.begin(), payload.end());
            out.payloads.insert(out.payloads.end(), payload.begin(), payload.end());
        }
        return out;
    }();
    return w;
}

// Shared by the receiver's callback and the waiting benchmark thread; lock guards units, and done
// wakes the waiter to check the count again.
struct Counter {
    std::mutex lock;
    std::condition_variable done;
    size_t units = 0;
};

// Each iteration sets up a receiver and a connected sender with the clock stopped, then times the
// write and the wait for the last unit. Teardown is again outside the measured time.
void mirror_path(benchmark::State &state) {
    private_loopback();
    const Wire &w = wire();
    for (auto _ : state) {
        state.PauseTiming();
        Counter counter;
        raop_callbacks cb{};
        cb.context = &counter;
        cb.on_audio_packet = [](void *, raop_ntp_t *, raop_audio_packet *) {};
        cb.on_video_unit = [](void *context, raop_ntp_t *, raop_video_unit *unit) {
            auto &c = *static_cast<Counter *>(context);
            // Reads the unit's last byte, so the compiler has to keep a use of the delivered data.
            benchmark::DoNotOptimize(unit->data[unit->data_len - 1]);
            std::lock_guard guard(c.lock);
            ++c.units;
            c.done.notify_all();
        };
        raop_ntp_t *ntp = raop_ntp_init(nullptr, nullptr, "127.0.0.1", 4, 9, 0);
        raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(nullptr, &cb, ntp, "127.0.0.1", 4, kKey);
        raop_rtp_mirror_set_key(mirror, kStreamId);
        uint16_t port = 0;
        raop_rtp_mirror_start(mirror, &port, 0);
        airplay_test::MirrorSender sender(kKey, kStreamId);
        // port starts at 0 and is filled in by the start call, so 0 here means there is nothing to
        // connect to.
        if (port == 0 || !sender.connect(port)) {
            state.SkipWithError("no receiver");
            raop_rtp_mirror_destroy(mirror);
            raop_ntp_destroy(ntp);
            return;
        }
        state.ResumeTiming();
        // The write can return while bytes still sit in socket buffers, so the clock runs on until
        // the callback has counted all units. The 30 s limit keeps a lost unit from hanging the
        // bench.
        const bool sent = sender.write(w.bytes.data(), w.bytes.size());
        {
            std::unique_lock guard(counter.lock);
            counter.done.wait_for(guard, std::chrono::seconds(30), [&] { return counter.units >= w.units; });
        }
        state.PauseTiming();
        const bool complete = sent && counter.units >= w.units;
        // The mirror goes first because it was given the ntp object, and both go before counter
        // leaves scope, as the callback holds a pointer to it.
        raop_rtp_mirror_destroy(mirror);
        raop_ntp_destroy(ntp);
        // The benchmark loop stops the timer itself at its end, so it must be running again by
        // then.
        state.ResumeTiming();
        if (!complete) {
            state.SkipWithError("units missing");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes.size()));
}

void BM_mirror_path_evp_ctr(benchmark::State &state) { mirror_path(state); }
// Real time, because the receiver works on its own thread, whose CPU time the benchmark thread's
// clock would miss. This and the next benchmark run the same function under two names, one to pair
// with each reference.
BENCHMARK(BM_mirror_path_evp_ctr)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_mirror_path_loopback_read(benchmark::State &state) { mirror_path(state); }
BENCHMARK(BM_mirror_path_loopback_read)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decrypts all payloads in a single call, without framing or per-unit work, which makes it the
// floor for the decryption. Setting the key and IV again restarts the counter for each iteration.
void BM_reference_evp_ctr(benchmark::State &state) {
    const Wire &w = wire();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(w.payloads.size());
    const uint8_t iv[16] = {};
    for (auto _ : state) {
        int n = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, iv);
        EVP_DecryptUpdate(ctx, out.data(), &n, w.payloads.data(), static_cast<int>(w.payloads.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.payloads.size()));
}
BENCHMARK(BM_reference_evp_ctr)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same wire bytes written to a loopback connection and read by a thread
// into one buffer, as the receiver's thread reads them.
void BM_reference_loopback_read(benchmark::State &state) {
    private_loopback();
    const Wire &w = wire();
    // One 1 MiB buffer, overwritten by each read: the reference moves the bytes but keeps none of
    // them.
    Bytes sink(1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0, so the kernel picks a free one; getsockname then writes it into
        // address for the connect below.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake from the listen queue, so one thread can connect
        // first and accept afterwards.
        const bool connected = ::connect(writer, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        const int reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (!connected || reader < 0) {
            state.SkipWithError("no loopback connection");
            ::close(writer);
            return;
        }
        size_t received = 0;
        // Started before the clock resumes, so creating the thread isn't measured. received
        // belongs to this thread until the join, after which the benchmark thread may read it.
        std::thread read_all([&] {
            while (received < w.bytes.size()) {
                const ssize_t got = ::recv(reader, sink.data(), sink.size(), 0);
                if (got <= 0) break;
                received += static_cast<size_t>(got);
            }
        });
        state.ResumeTiming();
        size_t at = 0;
        while (at < w.bytes.size()) {
            // send may take only part of the data, hence the loop over at. MSG_NOSIGNAL turns a
            // closed peer into an error return instead of a SIGPIPE that would end the process.
            const ssize_t sent = ::send(writer, w.bytes.data() + at, w.bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) break;
            at += static_cast<size_t>(sent);
        }
        // The join is inside the measured time: the run ends when the last byte has been read, not
        // when it has been handed to the kernel.
        read_all.join();
        state.PauseTiming();
        ::close(writer);
        ::close(reader);
        state.ResumeTiming();
        if (received < w.bytes.size()) {
            state.SkipWithError("bytes missing");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes.size()));
}
BENCHMARK(BM_reference_loopback_read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
