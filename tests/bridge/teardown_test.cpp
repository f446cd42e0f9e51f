#include "bridge/vl_webrtc.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

// Peers negotiated to "connected" against the test sender and destroyed one
// after the other must give back every thread, descriptor and UDP port they
// took. With GST_TRACERS=leaks (the _leaks run) no GstObject they made may
// stay alive either.

namespace {

using namespace velvane::testing;
using namespace std::chrono_literals;

int entries(const char* folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // opendir's own
}

int threads() { return entries("/proc/self/task"); }
int descriptors() { return entries("/proc/self/fd"); }

// UDP sockets of this process, as ss lists them.
std::vector<std::string> udp_sockets() {
    auto listed = run_command({"ss", "-uanp"});
    std::vector<std::string> out;
    const std::string mark = "pid=" + std::to_string(::getpid()) + ",";
    std::size_t at = 0;
    while (at < listed.output.size()) {
        auto end = listed.output.find('\n', at);
        if (end == std::string::npos) end = listed.output.size();
        const std::string line = listed.output.substr(at, end - at);
        if (line.find(mark) != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Live GstObjects by type, when the leaks tracer runs.
GstTracer* leaks_tracer() {
    GList* tracers = gst_tracing_get_active_tracers();
    GstTracer* found = nullptr;
    for (GList* t = tracers; t != nullptr; t = t->next) {
        if (found == nullptr &&
            std::string(G_OBJECT_TYPE_NAME(t->data)) == "GstLeaksTracer") {
            found = GST_TRACER(gst_object_ref(t->data));
        }
    }
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

// Live objects by type, as the leaks tracer counts them.
std::map<std::string, int> live_objects(GstTracer* tracer) {
    std::map<std::string, int> out;
    GstStructure* live = nullptr;
    g_signal_emit_by_name(tracer, "get-live-objects", &live);
    if (live == nullptr) return out;
    const GValue* list = gst_structure_get_value(live, "live-objects-list");
    for (guint i = 0; list != nullptr && i < gst_value_list_get_size(list); ++i) {
        const GstStructure* item = gst_value_get_structure(gst_value_list_get_value(list, i));
        if (const char* type = gst_structure_get_string(item, "type-name")) ++out[type];
    }
    gst_structure_free(live);
    return out;
}

void connect_and_destroy(const RtcNetns& net) {
    auto sender = start_sender(net, {"--codec", "h264", "--channels", "vlp-aac-v1"});
    auto offer = sender->wait_for("offer");
    ASSERT_TRUE(offer) << "sender gave no offer";
    PeerDriver driver;
    sender->send("answer", driver.answer_offer(offer->data));
    ASSERT_TRUE(driver.wait_event(
        [](const RtcEvent& e) { return e.type == VL_RTC_EVENT_CONNECTION && e.value == 2; }))
        << "ICE did not connect";
    driver.destroy();
    sender.reset();
}

TEST(BridgeTeardown, DestroyedPeersGiveBackThreadsDescriptorsPortsAndObjects) {
    VL_REQUIRE_ROOT();
    const char* count_text = std::getenv("VL_TEARDOWN_PEERS");
    const int peers = count_text ? std::atoi(count_text) : 50;
    RtcNetns net;
    run_in_b(net, [&] {
        // The first peer starts GStreamer's process-wide threads and loads
        // the plug-ins; what stays after it is the starting point.
        connect_and_destroy(net);
        ASSERT_FALSE(HasFatalFailure());
        std::this_thread::sleep_for(500ms);
        const int base_threads = threads();
        const int base_fds = descriptors();
        GstTracer* tracer = leaks_tracer();
        std::map<std::string, int> base_objects;
        if (tracer) base_objects = live_objects(tracer);
        int worst_threads = 0, worst_fds = 0;
        for (int i = 0; i < peers; ++i) {
            connect_and_destroy(net);
            ASSERT_FALSE(HasFatalFailure()) << "peer " << i;
            // GLib's pooled threads end on their own time; on a busy machine a
            // second was seen to be too short for one of them.
            const bool back = wait_until(
                [&] { return threads() <= base_threads && descriptors() <= base_fds; }, 5s);
            worst_threads = std::max(worst_threads, threads() - base_threads);
            worst_fds = std::max(worst_fds, descriptors() - base_fds);
            EXPECT_TRUE(back) << "peer " << i << ": " << threads() - base_threads
                              << " threads and " << descriptors() - base_fds
                              << " descriptors more than at the start";
            const auto udp = udp_sockets();
            EXPECT_TRUE(udp.empty()) << "peer " << i << " left " << udp.size()
                                     << " UDP sockets, first: " << udp.front();
            if (!back || !udp.empty()) break;
        }
        std::printf("%d peers: at most %d threads and %d descriptors above the start after a "
                    "destroy (start %d threads, %d descriptors)\n",
                    peers, worst_threads, worst_fds, base_threads, base_fds);
        if (tracer) {
            int leaked = 0;
            for (const auto& [type, count] : live_objects(tracer)) {
                const int more = count - (base_objects.count(type) ? base_objects[type] : 0);
                if (more > 0) {
                    std::printf("leaked: %d %s\n", more, type.c_str());
                    leaked += more;
                }
            }
            std::printf("leaks tracer: %d GstObjects alive beyond the start\n", leaked);
            EXPECT_EQ(leaked, 0);
            gst_object_unref(tracer);
        }
    });
}

}  // namespace
