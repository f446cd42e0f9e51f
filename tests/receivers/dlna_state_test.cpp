/*
 * Checks that what a player reports to the DLNA backend can be read back by a control point over
 * SOAP. One renderer runs on loopback in a new network namespace and is given a URI; each row then
 * calls update() and queries the transport, position, media and volume actions. The rows share
 * that renderer, so each must overwrite all that the row before it left.
 */
#include "receivers/dlna/dlna_backend.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/receivers/dlna_peers.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using testing::SoapClient;

TEST(DlnaState, PlayerReportsReachTheGetActions) {
    VL_REQUIRE_ROOT();
    // Positions and durations are milliseconds, cut to whole seconds: 3723500 is 1 h 2 min 3.5 s
    // and reads 01:02:03. Hours grow past two digits, as 360000000 gives 100:00:00. A position of
    // -5 reads as zero, volumes of 150 and -20 are held to 100 and 0, and the unlisted state
    // "buffering" reads as STOPPED.
    const struct {
        const char* state;
        std::int64_t position;
        std::int64_t duration;
        int volume;
        const char* transport;
        const char* status;
        const char* rel_time;
        const char* track_duration;
        const char* current_volume;
    } cases[] = {
        {"playing", 1000, 2000, 50, "PLAYING", "OK", "00:00:01", "00:00:02", "50"},
        {"loading", 0, 0, 50, "TRANSITIONING", "OK", "00:00:00", "00:00:00", "50"},
        {"paused", 3723500, 7200000, 0, "PAUSED_PLAYBACK", "OK", "01:02:03", "02:00:00", "0"},
        {"idle", 0, 0, 100, "NO_MEDIA_PRESENT", "OK", "00:00:00", "00:00:00", "100"},
        {"stopped", -5, 3723500, 100, "STOPPED", "OK", "00:00:00", "01:02:03", "100"},
        {"ended", 10, 360000000, 100, "STOPPED", "OK", "00:00:00", "100:00:00", "100"},
        {"error", 0, 0, 150, "STOPPED", "ERROR_OCCURRED", "00:00:00", "00:00:00", "100"},
        {"buffering", 0, 0, -20, "STOPPED", "OK", "00:00:00", "00:00:00", "0"},
    };
    ASSERT_EQ(0, testing::run_in_new_netns([&] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        SoapClient soap(renderer->start("Den (DLNA)", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
        // A URI has to be set first; the reports below are then made for generation 1.
        ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI",
                                 {{"InstanceID", "0"}, {"CurrentURI", "http://127.0.0.1/a.mp4"},
                                  {"CurrentURIMetaData", ""}})
                           .http);
        for (const auto& c : cases) {
            renderer->update(1, c.state, c.position, c.duration, c.volume);
            const auto transport = soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}});
            EXPECT_EQ(c.transport, transport.value("CurrentTransportState")) << c.state;
            EXPECT_EQ(c.status, transport.value("CurrentTransportStatus")) << c.state;
            const auto position = soap.call("AVTransport", "GetPositionInfo", {{"InstanceID", "0"}});
            EXPECT_EQ(c.rel_time, position.value("RelTime")) << c.state;
            EXPECT_EQ(c.rel_time, position.value("AbsTime")) << c.state;
            EXPECT_EQ(c.track_duration, position.value("TrackDuration")) << c.state;
            const auto media = soap.call("AVTransport", "GetMediaInfo", {{"InstanceID", "0"}});
            EXPECT_EQ(c.track_duration, media.value("MediaDuration")) << c.state;
            const auto volume = soap.call("RenderingControl", "GetVolume",
                                          {{"InstanceID", "0"}, {"Channel", "Master"}});
            EXPECT_EQ(c.current_volume, volume.value("CurrentVolume")) << c.state;
        }
        // A report about another generation changes nothing.
        renderer->update(2, "playing", 5000, 9000, 30);
        // The last row left STOPPED, so a report wrongly taken over would show as PLAYING.
        EXPECT_EQ("STOPPED", soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}})
                                 .value("CurrentTransportState"));
        renderer->stop();
    }));
}

}  // namespace
}  // namespace velvane
