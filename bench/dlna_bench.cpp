// The DLNA renderer in one run, each figure against a reference measured in
// the same run (BM_reference_<figure>), inside the benchmark's own network
// namespace:
// - GetPositionInfo: a SOAP round trip to the renderer over one kept-alive
//   libcurl handle, against a GET of the device description from the same
//   server with the same handle;
// - start: from SetAVTransportURI + Play (SOAP) to the player's "playing"
//   reported by the DLNA adapter polled every 10 ms, against the same
//   in-process player loading the same URL as the same item (load, play)
//   until its own status says "playing", polled every 10 ms. The reference
//   includes no process start and no SOAP: the ratio is what the renderer
//   and the adapter add to the player's own start.
// A repetition that fails (no answer, never "playing") fails the benchmark:
// it reports an error instead of a time, and the program exits non-zero.
// The clip (3 s testsrc2, H.264 with AAC) is made by ffmpeg and served by
// nginx over plain HTTP on 127.0.0.1.
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/repetition_failure.hpp"
#include "player/mpv_player.hpp"
#include "receivers/dlna/dlna_backend.hpp"
#include "receivers/dlna_adapter.hpp"
#include "tests/media/nginx_fixture.hpp"
#include "tests/support/harness.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

class Client {
public:
    Client() : curl_(curl_easy_init()) {
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    }
    ~Client() {
        if (headers_) curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    void get(const std::string& url) {
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        perform(url);
    }
    void soap(const std::string& url, const std::string& service, const std::string& action,
              const std::string& args) {
        body_ = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                "<s:Body><u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service +
                ":1\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
        if (headers_) curl_slist_free_all(headers_);
        headers_ = curl_slist_append(nullptr, "Content-Type: text/xml; charset=\"utf-8\"");
        const std::string soap_action =
            "SOAPACTION: \"urn:schemas-upnp-org:service:" + service + ":1#" + action + "\"";
        headers_ = curl_slist_append(headers_, soap_action.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
        perform(url);
    }

private:
    void perform(const std::string& url) {
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        long code = 0;
        if (curl_easy_perform(curl_) != CURLE_OK) throw std::runtime_error("request failed");
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
        if (code != 200) throw std::runtime_error(url + ": HTTP " + std::to_string(code));
    }
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

struct Setup {
    Setup() {
        if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("needs root (unshare)");
        run({"ip", "link", "set", "lo", "up"});
        run({"ip", "route", "add", "224.0.0.0/4", "dev", "lo"});
        clip = (dir / "clip.mp4").string();
        if (run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                 "testsrc2=size=1280x720:rate=30:duration=3", "-f", "lavfi", "-i",
                 "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-shortest", "-movflags", "+faststart", clip}) != 0) {
            throw std::runtime_error("ffmpeg failed");
        }
        nginx = std::make_unique<velvane::testing::NginxServer>("");
        std::filesystem::copy_file(clip, nginx->root() / "clip.mp4");
        url = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/clip.mp4";
        renderer = velvane::make_dlna_backend(velvane::DlnaBackendOptions{"lo"});
        player = velvane::make_mpv_player([](const unsigned char*, int, int, int, int) {}, false,
                                          velvane::MpvPlayerHooks{{}, {}, {}, {{"ao", "null"}}, {}});
        adapter = std::make_unique<velvane::DlnaAdapter>(renderer, player, [] {});
        adapter->start("Bench", "0123456789abcdef0123456789abcdef");
        base = "http://127.0.0.1:" + std::to_string(adapter->status().at("port").get<int>());
        description = base + "/description.xml";
    }

    velvane::testing::TempDir dir;
    std::string clip, url, base, description;
    std::unique_ptr<velvane::testing::NginxServer> nginx;
    std::shared_ptr<velvane::DlnaReceiver> renderer;
    std::shared_ptr<velvane::Player> player;
    std::unique_ptr<velvane::DlnaAdapter> adapter;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

constexpr const char* kInstance = "<InstanceID>0</InstanceID>";

// Each figure and its BM_reference_ twin run in the same process on the same
// servers; scripts/bench prints their time ratio. Manual time covers only
// the exchange measured.
void BM_GetPositionInfo(benchmark::State& state) {
    Setup& s = setup();
    Client client;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        client.soap(s.base + "/AVTransport/control", "AVTransport", "GetPositionInfo", kInstance);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_GetPositionInfo)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_reference_GetPositionInfo(benchmark::State& state) {
    Setup& s = setup();
    Client client;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        client.get(s.description);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_reference_GetPositionInfo)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_SetUriAndPlayToPlaying(benchmark::State& state) {
    if (repetition_failure::failed_before(state, __func__)) return;
    Setup& s = setup();
    Client client;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        client.soap(s.base + "/AVTransport/control", "AVTransport", "SetAVTransportURI",
                    std::string(kInstance) + "<CurrentURI>" + s.url +
                        "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
        client.soap(s.base + "/AVTransport/control", "AVTransport", "Play",
                    std::string(kInstance) + "<Speed>1</Speed>");
        while (true) {
            s.adapter->poll();
            if (s.adapter->status().at("state") == "playing") break;
            if (Clock::now() - t0 > std::chrono::seconds(20)) {
                repetition_failure::fail(state, __func__, "the player never played");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        client.soap(s.base + "/AVTransport/control", "AVTransport", "Stop", kInstance);
        s.adapter->poll();
    }
}
BENCHMARK(BM_SetUriAndPlayToPlaying)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The same player opening the same URL as the adapter's item, to "playing".
void BM_reference_SetUriAndPlayToPlaying(benchmark::State& state) {
    if (repetition_failure::failed_before(state, __func__)) return;
    Setup& s = setup();
    velvane::MediaRequest item;
    item.mediaId = "reference";
    item.playId = item.mediaId;
    item.url = s.url;
    item.external = true;
    item.imageDurationMs = 3600000;
    item.mimeType = "video/mp4";
    for (auto _ : state) {
        const auto t0 = Clock::now();
        s.player->load(item);
        s.player->play();
        while (s.player->status().state != "playing") {
            if (Clock::now() - t0 > std::chrono::seconds(20)) {
                repetition_failure::fail(state, __func__, "the player never played");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        s.player->stop();
    }
}
BENCHMARK(BM_reference_SetUriAndPlayToPlaying)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_NUMERIC, "C");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return repetition_failure::any() ? 1 : 0;
}
