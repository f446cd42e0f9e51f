// The bridge against a plain webrtcbin receiver (webrtcbin, depayloader,
// parser, avdec_h264, appsink) fed by the same test sender in the same run:
// offer-to-first-frame (the measured time) and frames delivered per second
// over 10 s (counter "fps"), at 720p30 and 1080p60, and the bridge again
// with webrtcbin's default 200 ms jitter-buffer latency.
//
// Needs root: the process moves itself into one of two network namespaces
// joined by a veth pair, and the sender runs in the other one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/peer.hpp"
#include "bridge/vl_webrtc.h"
#include "tests/support/link_up.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The process id in the names keeps two benches running at once from taking each other's
// namespaces. The sender runs in side A, this process in side B.
const std::string ns_a = "vlbench" + std::to_string(::getpid()) + "a";
const std::string ns_b = "vlbench" + std::to_string(::getpid()) + "b";
bool have_netns = false;

// Runs a command through the shell with its output discarded; 0 means success.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Builds both namespaces and the veth pair, then moves the calling thread into side B. Returns
// false as soon as a needed step has failed, and the benchmarks then skip themselves. Names left
// by a partial setup are deleted by remove_netns.
bool make_netns() {
    if (::geteuid() != 0) return false;
    // Both ends can be called rtc0 because each lives in its own namespace.
    bool ok = sh("ip netns add " + ns_a) == 0 && sh("ip netns add " + ns_b) == 0 &&
              sh("ip link add rtc0 netns " + ns_a + " type veth peer name rtc0 netns " + ns_b) == 0;
    int side = 1;
    for (const auto& ns : {ns_a, ns_b}) {
        // side counts 1, 2 along with the loop, so the sender's end gets host number 1 and the
        // receiver's end 2 in the same /24 network.
        ok = ok && sh("ip -n " + ns + " addr add 192.0.2." + std::to_string(side++) +
                      "/24 dev rtc0") == 0;
        ok = ok && sh("ip -n " + ns + " link set lo up") == 0 &&
             sh("ip -n " + ns + " link set rtc0 up") == 0;
        // The result is ignored on purpose of the chain above: without IPv6 there are fewer
        // candidates to gather, but the setup doesn't depend on it.
        sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
    }
    // A session started before the veth has its carrier gathers no ICE
    // candidate and never completes.
    for (const auto& ns : {ns_a, ns_b}) ok = ok && velvane::testing::wait_link_up(ns, "rtc0");
    if (!ok) return false;
    const int fd = ::open(("/run/netns/" + ns_b).c_str(), O_RDONLY | O_CLOEXEC);
    // setns changes only the calling thread, and threads created later inherit its namespace. That
    // is why main calls this before gst_init. The descriptor isn't needed once the move is done.
    ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Errors are discarded, so this can run after a partial or failed setup. The namespace this
// process sits in loses its name here and goes away when the process ends.
void remove_netns() {
    sh("ip netns del " + ns_a);
    sh("ip netns del " + ns_b);
}

// The test sender as a child in side A; framed messages as in the tests.
class Sender {
public:
    Sender(const std::string& size, int fps) {
        // in carries messages to the child's standard input, out brings them back from its
        // standard output. With O_CLOEXEC the child keeps only the two copies made by dup2, and
        // other commands started meanwhile inherit neither pipe.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // The environment variable, when set, replaces the sender path fixed at build time.
        const char* dir = std::getenv("VL_SENDER");
        const std::string sender = dir ? dir : VL_RTC_SENDER;
        // Passed both as the frame rate and as the key frame interval, so at 30 frames per second
        // the interval is 30 frames.
        const std::string rate = std::to_string(fps);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execlp("ip", "ip", "netns", "exec", ns_a.c_str(), sender.c_str(), "--pattern",
                     "ball", "--size", size.c_str(), "--fps", rate.c_str(), "--keyint",
                     rate.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed the child's ends by now, so a child that exits shows up as end of
        // file in read() instead of a wait without end.
        to_ = in[1];
        from_ = ::fdopen(out[0], "r");
    }
    // Closes the child's input, ends it and waits for it, so neither a zombie nor a running sender
    // is left for the next run. The members' initial values mark what was never opened and is
    // skipped.
    ~Sender() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_) std::fclose(from_);
    }
    // Blocks until a message of the wanted kind arrives and drops the others. A message is a
    // header line with kind and size, then that many bytes: "offer 5" is followed by 5 bytes of
    // text. End of file, a malformed header or a short body gives an empty string, as does a
    // message of size 0.
    std::string read(const std::string& kind) {
        char header[128];
        while (from_ && std::fgets(header, sizeof header, from_)) {
            char name[32] = {};
            std::size_t size = 0;
            if (std::sscanf(header, "%31s %zu", name, &size) != 2) return {};
            std::string data(size, '\0');
            if (size && std::fread(data.data(), 1, size, from_) != size) return {};
            if (kind == name) return data;
        }
        return {};
    }
    // Same framing as read() expects, with header and body joined into one buffer for the write.
    void send(const std::string& kind, const std::string& data) {
        const std::string message = kind + " " + std::to_string(data.size()) + "\n" + data;
        if (::write(to_, message.data(), message.size()) < 0) return;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

std::string with_candidates(const std::string& sdp, const std::vector<std::string>& candidates) {
    // Bundled: every candidate goes into the first section.
    const auto second = sdp.find("\nm=", sdp.find("m="));
    // Candidate texts come without the "a=" prefix and the line end, which SDP attribute lines
    // need.
    const std::string lines = [&] {
        std::string out;
        for (const auto& c : candidates) out += "a=" + c + "\r\n";
        return out;
    }();
    // The search starts at the first "m=", past its own newline, so it finds the second section.
    // Without one the lines go at the end; otherwise they go after the newline at second, directly
    // before the next "m=".
    if (second == std::string::npos) return sdp + lines;
    return sdp.substr(0, second + 1) + lines + sdp.substr(second + 1);
}

struct Figures {
    // Stays -1 when no frame arrived; report() takes a negative value as a failed run.
    double first_frame_s = -1;
    double fps = 0;
};

// Plays the receiving application through the C interface in a single polling loop: events first,
// then the answer once it is ready, then at most one frame per pass. It ends 10 s after the first
// frame, or 40 s after the start.
Figures run_bridge(const std::string& size, int fps, unsigned latency) {
    Figures figures;
    Sender sender(size, fps);
    const std::string offer = sender.read("offer");
    if (offer.empty()) return figures;
    // A static member shared by all peers in the process, so it is set before each create and put
    // back to 0 after the peer is destroyed.
    RtcPeer::latency_override_ms = latency;
    RtcConfig config{};
    config.size = sizeof config;
    RtcPeer* peer = nullptr;
    char error[256];
    if (vl_rtc_create(&config, &peer, error, sizeof error) != 0) return figures;
    auto event = std::make_unique<RtcEvent>();
    // The clock starts after the peer exists and before it sees the offer; run_plain likewise
    // starts it with the pipeline already set to play.
    const auto start = Clock::now();
    vl_rtc_set_remote_sdp(peer, "offer", offer.c_str());
    std::string answer;
    std::vector<std::string> candidates;
    bool complete = false;
    bool asked = false;
    RtcVideoFrame frame{};
    int frames = 0;
    Clock::time_point first{};
    const auto deadline = start + std::chrono::seconds(40);
    while (Clock::now() < deadline) {
        event->size = VL_RTC_EVENT_SIZE;
        while (vl_rtc_poll_event(peer, event.get()) == 0) {
            // asked limits this to one answer even if the event is reported again.
            if (event->type == VL_RTC_EVENT_REMOTE_SDP && !asked) {
                asked = true;
                vl_rtc_create_answer(peer);
            }
            if (event->type == VL_RTC_EVENT_LOCAL_SDP) answer = event->text;
            if (event->type == VL_RTC_EVENT_ICE_CANDIDATE) candidates.emplace_back(event->text);
            if (event->type == VL_RTC_EVENT_GATHERING && event->value == 2) complete = true;
            event->size = VL_RTC_EVENT_SIZE;
        }
        // The local description and the end of gathering come as separate events, so both are
        // awaited. All candidates then go out inside the one answer, and clearing it keeps later
        // passes from sending it again.
        if (complete && !answer.empty()) {
            sender.send("answer", with_candidates(answer, candidates));
            answer.clear();
        }
        if (vl_rtc_read_video(peer, &frame) == 0) {
            // Frames are given back at once, undecorated by any copy or display, so only delivery
            // is measured.
            frame.release(frame.handle);
            if (frames++ == 0) first = Clock::now();
            if (Clock::now() - first >= std::chrono::seconds(10)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (frames > 0) {
        figures.first_frame_s = std::chrono::duration<double>(first - start).count();
        // Counts the gaps between frames, not the frames: 301 frames over 10 s are 300 gaps, which
        // gives 30. A single frame gives 0.
        figures.fps = (frames - 1) / std::chrono::duration<double>(Clock::now() - first).count();
    }
    vl_rtc_destroy(peer);
    RtcPeer::latency_override_ms = 0;
    return figures;
}

// ---- the plain webrtcbin receiver ----

struct Plain {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::atomic<int> frames{0};
    std::atomic<std::int64_t> first_ns{0};
    std::atomic<bool> complete{false};
};

// Pulls each sample and drops it at once, so the sink's queue doesn't fill up. The first call also
// records the arrival time, as a plain integer that fits an atomic.
GstFlowReturn plain_sample(GstAppSink* sink, gpointer data) {
    auto* plain = static_cast<Plain*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample) gst_sample_unref(sample);
    if (plain->frames++ == 0) {
        plain->first_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              Clock::now().time_since_epoch())
                              .count();
    }
    return GST_FLOW_OK;
}

// webrtcbin announces its output pad only once the stream is negotiated, so the decoding chain is
// built here and not with the pipeline.
void plain_pad(GstElement*, GstPad* pad, gpointer data) {
    auto* plain = static_cast<Plain*>(data);
    GstElement* chain = gst_parse_bin_from_description(
        "rtph264depay ! h264parse ! avdec_h264 ! appsink name=sink sync=false", TRUE, nullptr);
    gst_bin_add(GST_BIN(plain->pipeline), chain);
    // Two things answer to "sink": this looks up the appsink by its element name, while the pad
    // fetched further down is the bin's own input, exposed by the TRUE argument above. sync=false
    // delivers frames on arrival instead of by their timestamps.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(chain), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = plain_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, plain, nullptr);
    gst_object_unref(sink);
    // The pipeline is already playing and a new bin starts stopped. It has to catch up before the
    // link lets data in.
    gst_element_sync_state_with_parent(chain);
    GstPad* sinkpad = gst_element_get_static_pad(chain, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
}

void plain_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) static_cast<Plain*>(data)->complete = true;
}

// The same session as run_bridge with webrtcbin driven directly. Each negotiation step waits on
// its promise before the next begins, and both runs fill the same Figures.
Figures run_plain(const std::string& size, int fps) {
    Figures figures;
    Sender sender(size, fps);
    const std::string offer = sender.read("offer");
    if (offer.empty()) return figures;
    Plain plain;
    plain.pipeline = gst_pipeline_new(nullptr);
    plain.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    // No port mapping on a gateway: no SSDP discovery leaves the bench.
    {
        // Each level is checked for null, so the setting is simply not made where the agent can't
        // be reached. g_object_get returns references, and both are given back.
        GObject* ice = nullptr;
        g_object_get(plain.webrtc, "ice-agent", &ice, nullptr);
        GObject* agent = nullptr;
        if (ice != nullptr) g_object_get(ice, "agent", &agent, nullptr);
        if (agent != nullptr) g_object_set(agent, "upnp", FALSE, nullptr);
        if (agent != nullptr) g_object_unref(agent);
        if (ice != nullptr) g_object_unref(ice);
    }
    g_object_set(plain.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(plain.pipeline), plain.webrtc);
    g_signal_connect(plain.webrtc, "pad-added", G_CALLBACK(plain_pad), &plain);
    g_signal_connect(plain.webrtc, "notify::ice-gathering-state", G_CALLBACK(plain_gathering),
                     &plain);
    gst_element_set_state(plain.pipeline, GST_STATE_PLAYING);
    const auto start = Clock::now();
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    // The description takes ownership of sdp, so freeing remote frees both.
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
    // The reply belongs to the promise, so the answer is copied out of it before the promise is
    // released. It stays null when none was produced, and the run then goes straight to the
    // teardown.
    gst_structure_get(gst_promise_get_reply(promise), "answer",
                      GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (answer != nullptr) {
        promise = gst_promise_new();
        g_signal_emit_by_name(plain.webrtc, "set-local-description", answer, promise);
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(answer);
        // Gathering gets 20 s from the start; after that the answer goes out with whatever
        // candidates there are.
        while (!plain.complete && Clock::now() - start < std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Read back only now because webrtcbin adds its gathered candidates to the local
        // description, so unlike in run_bridge none have to be inserted.
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(plain.webrtc, "local-description", &local, nullptr);
        gchar* text = gst_sdp_message_as_text(local->sdp);
        sender.send("answer", text);
        g_free(text);
        gst_webrtc_session_description_free(local);
        while (plain.frames == 0 && Clock::now() - start < std::chrono::seconds(40)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (plain.frames > 0) {
            const auto first = Clock::time_point(std::chrono::nanoseconds(plain.first_ns.load()));
            // The callback goes on counting during this sleep. The rate is again gaps over time,
            // measured from the first frame.
            std::this_thread::sleep_until(first + std::chrono::seconds(10));
            figures.first_frame_s = std::chrono::duration<double>(first - start).count();
            figures.fps = (plain.frames - 1) /
                          std::chrono::duration<double>(Clock::now() - first).count();
        }
    }
    // Stopping the pipeline ends its streaming threads, which matters because the callbacks point
    // at plain on this stack.
    gst_element_set_state(plain.pipeline, GST_STATE_NULL);
    // Messages left in the bus queue hold their elements and with them the
    // pipeline: its ICE agent and threads would outlive the run and share the
    // next one's namespace pair.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(plain.pipeline));
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    gst_object_unref(plain.pipeline);
    return figures;
}

// One run, retried once when no frame arrived. A run that fails twice is
// reported on its own line and counted as "failed" with the 40 s deadline
// as its time: an errored repetition among good ones makes libbenchmark 1.7
// crash while it aggregates the repetitions.
void report(benchmark::State& state, const std::string& label,
            const std::function<Figures()>& run) {
    Figures figures = run();
    // A negative time means no frame came, so this second run happens only after a failed first
    // one.
    if (figures.first_frame_s < 0) figures = run();
    if (figures.first_frame_s < 0) {
        std::fprintf(stderr, "bridge_bench: %s: no frame arrived, twice; counted as failed\n",
                     label.c_str());
        state.SetIterationTime(40.0);
        state.counters["fps"] = 0;
        state.counters["failed"] = 1;
        return;
    }
    state.SetIterationTime(figures.first_frame_s);
    state.counters["fps"] = figures.fps;
    state.counters["failed"] = 0;
}

// The measured value is the time to the first frame, handed over by report(), not the length of
// the session. Any Height other than 720 selects 1920x1080.
template <int Height, int Fps>
void BM_reference_plain_webrtcbin(benchmark::State& state) {
    if (!have_netns) return state.SkipWithError("needs root for network namespaces");
    for (auto _ : state) {
        report(state, "plain webrtcbin " + std::to_string(Height) + "p" + std::to_string(Fps),
               [] { return run_plain(Height == 720 ? "1280x720" : "1920x1080", Fps); });
    }
}

// Latency is the jitter-buffer setting in milliseconds, given to the peer through the override in
// run_bridge.
template <int Height, int Fps, unsigned Latency>
void BM_bridge(benchmark::State& state) {
    if (!have_netns) return state.SkipWithError("needs root for network namespaces");
    for (auto _ : state) {
        report(state,
               "bridge " + std::to_string(Height) + "p" + std::to_string(Fps) + " latency " +
                   std::to_string(Latency),
               [] { return run_bridge(Height == 720 ? "1280x720" : "1920x1080", Fps, Latency); });
    }
}

// One iteration each, since a single run already lasts over 10 s and libbenchmark would otherwise
// repeat it to reach its minimum time. Manual time makes it use the value from SetIterationTime.
BENCHMARK(BM_reference_plain_webrtcbin<720, 30>)->Iterations(1)->UseManualTime();
BENCHMARK(BM_bridge<720, 30, 50>)->Iterations(1)->UseManualTime();
BENCHMARK(BM_bridge<720, 30, 200>)->Iterations(1)->UseManualTime();
BENCHMARK(BM_reference_plain_webrtcbin<1080, 60>)->Iterations(1)->UseManualTime();
BENCHMARK(BM_bridge<1080, 60, 50>)->Iterations(1)->UseManualTime();
BENCHMARK(BM_bridge<1080, 60, 200>)->Iterations(1)->UseManualTime();

}  // namespace

// The namespace comes before gst_init so that GStreamer's threads start inside it. Without it
// every benchmark skips itself and GStreamer isn't needed. The cleanup runs in either case, after
// the last benchmark.
int main(int argc, char** argv) {
    have_netns = make_netns();
    if (have_netns) gst_init(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_netns();
    return 0;
}
