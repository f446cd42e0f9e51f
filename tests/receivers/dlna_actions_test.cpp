/*
 * Runs the DLNA backend inside a network namespace and drives it with SOAP calls, as a controller
 * would. An accepted action changes the state that the Get actions report and may queue a command,
 * which take_commands() hands to the test; a refused one must leave both alone. The tests
 * therefore check three things against each other: the reply, the queue and the reported state.
 * Most transport actions need a URI set first, and each new URI starts a generation that later
 * commands and reports refer to.
 */
#include "receivers/dlna/dlna_backend.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/receivers/dlna_peers.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using testing::SoapClient;
using testing::SoapReply;
using Args = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// A loopback URL, accepted because with_renderer() puts the controller on the renderer's own host.
// The last test shows such URLs refused when they come from elsewhere.
const std::string kClip = "http://127.0.0.1:8080/clip.mp4";

Args set_uri_args(const std::string& uri, const std::string& metadata = "") {
    return {{"InstanceID", "0"}, {"CurrentURI", uri}, {"CurrentURIMetaData", metadata}};
}
// The unit is a parameter because REL_TIME and ABS_TIME are accepted while TRACK_NR is refused.
Args seek_args(const std::string& unit, const std::string& target) {
    return {{"InstanceID", "0"}, {"Unit", unit}, {"Target", target}};
}
// Volume is passed as text so that malformed numbers such as "+5" or " 5" can be sent unchanged.
Args volume_args(const std::string& volume, const std::string& channel = "Master") {
    return {{"InstanceID", "0"}, {"Channel", channel}, {"DesiredVolume", volume}};
}
Args mute_args(const std::string& mute) {
    return {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredMute", mute}};
}
// The whole argument list of actions that only name their instance.
const Args kInstance = {{"InstanceID", "0"}};

// Runs `step` with a renderer on lo and curl as the controller.
template <typename Step>
void with_renderer(Step step) {
    ASSERT_EQ(0, testing::run_in_new_netns([&] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        SoapClient soap(port);
        // A failed ASSERT inside step returns from step alone, so the renderer is still stopped
        // below.
        step(*renderer, soap);
        renderer->stop();
    }));
}

// One call the renderer must refuse, with the error it has to give.
struct Refusal {
    const char* what;
    const char* service;
    const char* action;
    Args args;
    // Picks the pass in which the case runs: before any URI is set, or with kClip set. A case that
    // expects 701 "No media" needs false.
    bool with_media;
    // The UPnP error code from the reply's body, not the HTTP status, which is 500 for each of
    // these cases.
    int code;
    const char* description;
};

TEST(DlnaActions, RefusalsCarryTheirCodeAndText) {
    // Creating a network namespace is a privileged operation on Linux.
    VL_REQUIRE_ROOT();
    const std::string long_uri = "http://127.0.0.1/" + std::string(8193 - 17, 'a');
    const std::string long_metadata(65537, 'm');
    const std::vector<Refusal> cases = {
        {"ftp", "AVTransport", "SetAVTransportURI", set_uri_args("ftp://127.0.0.1/a.mp4"), true,
         716, "Unsupported resource"},
        {"no host", "AVTransport", "SetAVTransportURI", set_uri_args("http:///a.mp4"), true, 716,
         "Unsupported resource"},
        {"upper-case scheme", "AVTransport", "SetAVTransportURI",
         set_uri_args("HTTP://127.0.0.1/a.mp4"), true, 716, "Unsupported resource"},
        {"not a URL", "AVTransport", "SetAVTransportURI", set_uri_args("clip.mp4"), true, 716,
         "Unsupported resource"},
        {"8193-byte URI", "AVTransport", "SetAVTransportURI", set_uri_args(long_uri), true, 716,
         "Unsupported resource"},
        {"65537 bytes of metadata", "AVTransport", "SetAVTransportURI",
         set_uri_args(kClip, long_metadata), true, 716, "Unsupported resource"},
        {"speed 2", "AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "2"}}, true, 717,
         "Unsupported speed"},
        {"play without media", "AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}},
         false, 701, "No media"},
        {"pause without media", "AVTransport", "Pause", kInstance, false, 701, "No media"},
        {"seek without media", "AVTransport", "Seek", seek_args("REL_TIME", "0:00:01"), false,
         701, "No media"},
        {"next", "AVTransport", "Next", kInstance, true, 701, "No next track"},
        {"previous", "AVTransport", "Previous", kInstance, true, 701, "No previous track"},
        {"track number", "AVTransport", "Seek", seek_args("TRACK_NR", "1"), true, 710,
         "Unsupported seek mode"},
        {"shuffle", "AVTransport", "SetPlayMode",
         {{"InstanceID", "0"}, {"NewPlayMode", "SHUFFLE"}}, true, 712, "Unsupported play mode"},
        {"volume 101", "RenderingControl", "SetVolume", volume_args("101"), true, 402,
         "Invalid volume"},
        {"volume +5", "RenderingControl", "SetVolume", volume_args("+5"), true, 402,
         "Invalid volume"},
        {"volume ' 5'", "RenderingControl", "SetVolume", volume_args(" 5"), true, 402,
         "Invalid volume"},
        {"volume -1", "RenderingControl", "SetVolume", volume_args("-1"), true, 402,
         "Invalid volume"},
        {"mute TRUE", "RenderingControl", "SetMute", mute_args("TRUE"), true, 402,
         "Invalid mute"},
        {"channel LF", "RenderingControl", "SetVolume", volume_args("5", "LF"), true, 402,
         "Invalid Channel"},
        {"channel LF on a Get", "RenderingControl", "GetVolume",
         {{"InstanceID", "0"}, {"Channel", "LF"}}, true, 402, "Invalid Channel"},
        {"decibel volume", "RenderingControl", "SetVolumeDB",
         {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", "0"}}, true, 401,
         "Invalid Action"},
        {"other preset", "RenderingControl", "SelectPreset",
         {{"InstanceID", "0"}, {"PresetName", "InstallationDefaults"}}, true, 701,
         "Invalid Name"},
        {"connection 1", "ConnectionManager", "GetCurrentConnectionInfo",
         {{"ConnectionID", "1"}}, true, 706, "Invalid connection reference"},
    };
    // Seeks that break the H:MM:SS form, with its optional fraction, in one place each: minutes or
    // seconds of 60, five digits of hours, a missing field, a sign, a blank or trailing text. The
    // nan, inf, 1e1 and 0x1p3 cases are numbers to strtod() (1e1 would read as 10 seconds), so
    // converting the field without checking its characters would let them through.
    std::vector<std::string> bad_targets = {"1:60:00",  "10000:00:00", "1:2",      "1:02:03x",
                                            "-1:00:00", " 1:00:00",    "1:02:nan", "1:02:inf",
                                            "1:02:1e1", "1:02:0x1p3",  "1:02:60",  "1:02:03.",
                                            "",         "1::03",       "1:02:03.5.1"};
    with_renderer([&](DlnaReceiver& renderer, SoapClient& soap) {
        // The order matters: the cases without media have to run before the second pass sets a
        // URI, which then stays set for the rest of the test.
        for (const bool media : {false, true}) {
            if (media) {
                ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI", set_uri_args(kClip))
                                   .http);
            }
            for (const Refusal& refusal : cases) {
                if (refusal.with_media != media) continue;
                // A SOAP fault travels as HTTP 500, and the code and text in its body tell the
                // refusals apart.
                const SoapReply reply = soap.call(refusal.service, refusal.action, refusal.args);
                EXPECT_EQ(500, reply.http) << refusal.what;
                EXPECT_EQ(refusal.code, reply.code) << refusal.what << ": " << reply.body;
                EXPECT_EQ(refusal.description, reply.description) << refusal.what;
            }
        }
        // Runs after the loop above, with media set; without media a Seek would answer 701 instead
        // of 711.
        for (const std::string& target : bad_targets) {
            const SoapReply reply = soap.call("AVTransport", "Seek", seek_args("REL_TIME", target));
            EXPECT_EQ(711, reply.code) << "'" << target << "': " << reply.body;
            EXPECT_EQ("Invalid seek target", reply.description) << target;
        }
        // Only the one accepted SetAVTransportURI reached the queue.
        const auto commands = renderer.take_commands();
        ASSERT_EQ(1u, commands.size());
        EXPECT_EQ("SET_URI", commands[0].type);
        // A refused SetAVTransportURI kept the previous URI.
        EXPECT_EQ(kClip, soap.call("AVTransport", "GetMediaInfo", kInstance).value("CurrentURI"));
    });
}

TEST(DlnaActions, AcceptedActionsQueueTheirCommands) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, SoapClient& soap) {
        // The title and the third field of protocolInfo, video/mp4, are what the first command
        // should carry as title and mime_type further down.
        const std::string metadata =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item><dc:title>Clip</dc:title>"
            "<res protocolInfo=\"http-get:*:video/mp4:*\">" + kClip + "</res></item></DIDL-Lite>";
        ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI", set_uri_args(kClip, metadata)).http);
        ASSERT_EQ(200, soap.call("AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}}).http);
        // Becomes milliseconds: 1 h is 3600 s, 2 min are 120 s, and 3.5 s on top make 3723.5 s, so
        // 3723500 is queued.
        ASSERT_EQ(200, soap.call("AVTransport", "Seek", seek_args("REL_TIME", "1:02:03.5")).http);
        // Both time units end up as the same SEEK command.
        ASSERT_EQ(200, soap.call("AVTransport", "Seek", seek_args("ABS_TIME", "0:00:00")).http);
        ASSERT_EQ(200, soap.call("AVTransport", "Pause", kInstance).http);
        // A leading zero is allowed and does not mean octal: "050" is 50, not 40.
        ASSERT_EQ(200, soap.call("RenderingControl", "SetVolume", volume_args("050")).http);
        // Lower case is accepted and queued as 1, while "TRUE" is among the refusals above.
        ASSERT_EQ(200, soap.call("RenderingControl", "SetMute", mute_args("true")).http);
        ASSERT_EQ(200, soap.call("AVTransport", "Stop", kInstance).http);
        // This action and the preset below are accepted but queue nothing: ten calls succeed and
        // eight commands follow.
        ASSERT_EQ(200, soap.call("AVTransport", "SetPlayMode",
                                 {{"InstanceID", "0"}, {"NewPlayMode", "NORMAL"}})
                           .http);
        ASSERT_EQ(200, soap.call("RenderingControl", "SelectPreset",
                                 {{"InstanceID", "0"}, {"PresetName", "FactoryDefaults"}})
                           .http);

        // The value is milliseconds for SEEK, the level for SET_VOLUME and 0 or 1 for SET_MUTE;
        // the other types leave it at 0.
        const struct {
            const char* type;
            std::int64_t value;
        } expected[] = {{"SET_URI", 0}, {"PLAY", 0},       {"SEEK", 3723500}, {"SEEK", 0},
                        {"PAUSE", 0},   {"SET_VOLUME", 50}, {"SET_MUTE", 1},   {"STOP", 0}};
        const auto commands = renderer.take_commands();
        // Fatal on purpose, since the loop indexes expected by the position in commands.
        ASSERT_EQ(std::size(expected), commands.size());
        for (std::size_t i = 0; i < commands.size(); ++i) {
            EXPECT_EQ(expected[i].type, commands[i].type) << i;
            EXPECT_EQ(expected[i].value, commands[i].value) << i;
            // Each command carries the URI, metadata and generation in force, even volume and
            // mute. The generation stays 1 because only one URI was set.
            EXPECT_EQ(kClip, commands[i].uri) << i;
            EXPECT_EQ(metadata, commands[i].metadata) << i;
            EXPECT_EQ(1u, commands[i].generation) << i;
        }
        // take_commands completes the SET_URI from its metadata, and only it.
        EXPECT_EQ("Clip", commands[0].title);
        EXPECT_EQ("video/mp4", commands[0].mime_type);
        EXPECT_EQ("", commands[1].title);

        // No update() has been called, so these values come from the accepted actions themselves:
        // the backend remembers a requested volume and mute without waiting for a player's report.
        const SoapReply volume = soap.call("RenderingControl", "GetVolume",
                                           {{"InstanceID", "0"}, {"Channel", "Master"}});
        EXPECT_EQ("50", volume.value("CurrentVolume"));
        EXPECT_EQ("1", soap.call("RenderingControl", "GetMute",
                                 {{"InstanceID", "0"}, {"Channel", "Master"}})
                           .value("CurrentMute"));
        const SoapReply media = soap.call("AVTransport", "GetMediaInfo", kInstance);
        EXPECT_EQ("1", media.value("NrTracks"));
        EXPECT_EQ(metadata, media.value("CurrentURIMetaData"));
        EXPECT_EQ("", media.value("NextURI"));
        EXPECT_EQ("NETWORK", media.value("PlayMedium"));
        EXPECT_EQ("NOT_IMPLEMENTED", media.value("RecordMedium"));
        EXPECT_EQ("NOT_IMPLEMENTED", media.value("WriteStatus"));
        const SoapReply transport = soap.call("AVTransport", "GetTransportInfo", kInstance);
        // The last transport action was Stop, and this shows without any report from a player.
        EXPECT_EQ("STOPPED", transport.value("CurrentTransportState"));
        EXPECT_EQ("OK", transport.value("CurrentTransportStatus"));
        EXPECT_EQ("1", transport.value("CurrentSpeed"));
        const SoapReply position = soap.call("AVTransport", "GetPositionInfo", kInstance);
        // The largest signed 32-bit number, which AVTransport uses for a counter the device does
        // not implement.
        EXPECT_EQ("2147483647", position.value("RelCount"));
        EXPECT_EQ("2147483647", position.value("AbsCount"));
        EXPECT_EQ(kClip, position.value("TrackURI"));
        const SoapReply caps = soap.call("AVTransport", "GetDeviceCapabilities", kInstance);
        EXPECT_EQ("NETWORK", caps.value("PlayMedia"));
        EXPECT_EQ("NOT_IMPLEMENTED", caps.value("RecMedia"));
        EXPECT_EQ("NOT_IMPLEMENTED", caps.value("RecQualityModes"));
        EXPECT_EQ("NORMAL", soap.call("AVTransport", "GetTransportSettings", kInstance).value("PlayMode"));
        // Compared as one string, so the order counts too. Next and Previous are missing from it,
        // in line with their refusal with 701.
        EXPECT_EQ("Play,Pause,Stop,Seek",
                  soap.call("AVTransport", "GetCurrentTransportActions", kInstance).value("Actions"));
        EXPECT_EQ("FactoryDefaults", soap.call("RenderingControl", "ListPresets", kInstance)
                                         .value("CurrentPresetNameList"));
        // Connection 0 is the only one listed, which is why asking for connection 1 is refused
        // with 706.
        EXPECT_EQ("0", soap.call("ConnectionManager", "GetCurrentConnectionIDs", {})
                           .value("ConnectionIDs"));
        const SoapReply connection =
            soap.call("ConnectionManager", "GetCurrentConnectionInfo", {{"ConnectionID", "0"}});
        EXPECT_EQ("-1", connection.value("PeerConnectionID"));
        EXPECT_EQ("Input", connection.value("Direction"));
        EXPECT_EQ("OK", connection.value("Status"));
    });
}

TEST(DlnaActions, AFullQueueRefusesAndChangesNothing) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, SoapClient& soap) {
        // Takes the first of the queue's 64 places; the 63 Pause calls below (i from 1 to 63) take
        // the others. Nothing may drain the queue in between.
        ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI", set_uri_args(kClip)).http);
        for (int i = 1; i < 64; ++i) {
            ASSERT_EQ(200, soap.call("AVTransport", "Pause", kInstance).http) << i;
        }
        const std::string other = "http://127.0.0.1:8080/other.mp4";
        // The check for room has to come before the URI is stored. Otherwise the controller would
        // be told of a failure while GetMediaInfo already showed the new URI.
        const SoapReply full = soap.call("AVTransport", "SetAVTransportURI", set_uri_args(other));
        EXPECT_EQ(501, full.code);
        EXPECT_EQ("Receiver command queue full", full.description);
        EXPECT_EQ(501, soap.call("AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}}).code);
        EXPECT_EQ(501, soap.call("AVTransport", "Stop", kInstance).code);
        EXPECT_EQ(501, soap.call("RenderingControl", "SetVolume", volume_args("7")).code);
        EXPECT_EQ(kClip, soap.call("AVTransport", "GetMediaInfo", kInstance).value("CurrentURI"));
        // The refused Play must not have moved the transport state either.
        EXPECT_EQ("STOPPED", soap.call("AVTransport", "GetTransportInfo", kInstance)
                                 .value("CurrentTransportState"));
        // 100 is the volume before anything sets it; the refused 7 has left no trace.
        EXPECT_EQ("100", soap.call("RenderingControl", "GetVolume",
                                   {{"InstanceID", "0"}, {"Channel", "Master"}})
                             .value("CurrentVolume"));
        // Taking the commands makes room again, so the Play that follows is accepted.
        EXPECT_EQ(64u, renderer.take_commands().size());
        ASSERT_EQ(200, soap.call("AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}}).http);
        const auto after = renderer.take_commands();
        ASSERT_EQ(1u, after.size());
        EXPECT_EQ(1u, after[0].generation);  // the refused URI made no generation
    });
}

TEST(DlnaActions, ResetEmptiesTheQueueAndOldReportsChangeNothing) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, SoapClient& soap) {
        ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI", set_uri_args(kClip)).http);
        ASSERT_EQ(200, soap.call("AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}}).http);
        // Drops the two waiting commands, forgets the URI and starts generation 2.
        renderer.reset();
        EXPECT_TRUE(renderer.take_commands().empty());
        // A late report for generation 1. Since the reset made that generation old, neither its
        // state nor its position of 5000 may show up in the replies below.
        renderer.update(1, "playing", 5000, 10000, 40);
        const SoapReply transport = soap.call("AVTransport", "GetTransportInfo", kInstance);
        EXPECT_EQ("NO_MEDIA_PRESENT", transport.value("CurrentTransportState"));
        EXPECT_EQ("00:00:00", soap.call("AVTransport", "GetPositionInfo", kInstance).value("RelTime"));
        EXPECT_EQ("", soap.call("AVTransport", "GetMediaInfo", kInstance).value("CurrentURI"));
        // Refused and so not queued, which leaves the new SET_URI as the only command below.
        EXPECT_EQ(701, soap.call("AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}}).code);
        ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI", set_uri_args(kClip)).http);
        const auto commands = renderer.take_commands();
        ASSERT_EQ(1u, commands.size());
        EXPECT_EQ(3u, commands[0].generation);  // 1 the URI, 2 the reset, 3 the new URI
    });
}

TEST(DlnaActions, HostileRequestsAreRefusedByTheServer) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, SoapClient& soap) {
        // A web page whose DNS name has been pointed at the renderer still sends its own name in
        // Host. The server answers 412 when that header names some other host.
        const SoapReply rebound = soap.call("AVTransport", "GetTransportInfo", kInstance,
                                            {"-H", "Host: attacker.example:80"});
        EXPECT_EQ(412, rebound.http);
        // Two MiB of blanks between the tags, so the body is over that size whatever the tags add.
        const std::string huge = "<s:Envelope>" + std::string(2 * 1024 * 1024, ' ') + "</s:Envelope>";
        EXPECT_EQ(413, soap.post("AVTransport", "GetTransportInfo", huge).http);
        // A chunked request does not state its length beforehand, so it gets 413 even with this
        // four-byte body.
        EXPECT_EQ(413, soap.post("AVTransport", "GetTransportInfo", "<x/>",
                                 {"-H", "Transfer-Encoding: chunked"})
                           .http);
        // From an empty body through text that is no XML to an envelope without a Body, and last a
        // document that declares an entity of its own.
        const std::vector<std::string> broken = {
            "", "<", "not xml at all", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",
            "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"};
        for (const std::string& body : broken) {
            const SoapReply reply = soap.post("AVTransport", "SetAVTransportURI", body);
            // Only the range is checked, so the server may answer these bodies with different
            // error statuses.
            EXPECT_GE(reply.http, 400) << body;
        }
        EXPECT_TRUE(renderer.take_commands().empty());
        // Still serving.
        EXPECT_EQ(200, soap.call("AVTransport", "GetTransportInfo", kInstance).http);
    });
}

TEST(DlnaActions, SilentAndHalfOpenPeersNeitherBlockTheServerNorItsStop) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, testing::run_in_new_netns([] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        SoapClient soap(port);
        std::vector<int> peers;
        // 64 connections stay open at once: 32 never send a byte, and 32 stop partway through a
        // request.
        for (int i = 0; i < 64; ++i) {
            // Close-on-exec keeps these sockets out of the curl processes started below.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
            // Every other peer stops in the middle of its headers.
            if (i % 2 == 1) {
                // The blank line that ends the headers is missing, so the server has to go on
                // expecting more.
                const char partial[] = "POST /AVTransport/control HTTP/1.1\r\nHost: 127.0.0.1\r\n";
                // The - 1 leaves out the string's terminating zero. With MSG_NOSIGNAL a connection
                // the server has closed shows up as a failed assertion, not as a SIGPIPE that ends
                // the process.
                ASSERT_GT(::send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL), 0);
            }
            peers.push_back(fd);
        }
        // Real requests have to be answered while all 64 peers are still connected.
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(200, soap.call("AVTransport", "GetTransportInfo", kInstance).http) << i;
        }
        const auto before = std::chrono::steady_clock::now();
        // The peers are closed only after this call. Closing them earlier would free a server
        // stuck on a read and hide the very delay measured here.
        renderer->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
        for (const int fd : peers) ::close(fd);
    }));
}

}  // namespace
}  // namespace velvane

namespace velvane {
namespace {

// A URL naming this host's loopback would make the player a client of the
// services listening there: it is refused (716, as file:// is) unless the
// controller itself is on this host. The renderer runs on one side of a
// veth pair; the remote controller's curl on the other.
TEST(DlnaActions, LoopbackTransportUrlsAreTakenOnlyFromThisHost) {
    VL_REQUIRE_ROOT();
    const struct {
        const char* uri;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:8080/a.mp4", true},
        {"http://127.3.2.1/a.mp4", true},
        {"http://127.1:8080/a.mp4", true},
        {"http://2130706433/a.mp4", true},
        {"http://0x7f000001/a.mp4", true},
        {"http://0.0.0.0:8080/a.mp4", true},
        {"http://user@127.0.0.1/a.mp4", true},
        {"http://[::1]:8080/a.mp4", true},
        {"http://[::ffff:127.0.0.1]:8080/a.mp4", true},
        {"https://localhost:8443/a.mp4", true},
        {"http://LocalHost./a.mp4", true},
        {"http://media.localhost/a.mp4", true},
        {"http://192.0.2.9:8080/a.mp4", false},
        {"http://128.0.0.1/a.mp4", false},
        {"http://localhost.example/a.mp4", false},
        {"http://[fe80::1]:8080/a.mp4", false},
    };
    // Two namespaces: the renderer and this code run in A, and B stands for another machine.
    testing::NetnsPair pair;
    ASSERT_EQ(0, pair.run_in(testing::NetnsPair::A, [&] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{pair.interface_name(testing::NetnsPair::A)});
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        const std::string host = pair.address(testing::NetnsPair::A);
        // Runs each curl command in B, so the renderer sees the request come from a foreign
        // address.
        const SoapClient remote(port, host, [&](const std::vector<std::string>& argv) {
            return pair.command(testing::NetnsPair::B, argv);
        });
        // Without a runner of its own, curl starts here in A. It still connects to the veth
        // address and not to loopback, so the renderer has to recognise its own interface address
        // as this host.
        const SoapClient local(port, host, nullptr);
        const std::string kept = "http://192.0.2.77/kept.mp4";
        // The URI each case starts from, so that a refusal can be seen to have kept it.
        ASSERT_EQ(200, remote.call("AVTransport", "SetAVTransportURI", set_uri_args(kept)).http);
        for (const auto& c : cases) {
            const SoapReply reply = remote.call("AVTransport", "SetAVTransportURI", set_uri_args(c.uri));
            // Read before anything else is set, as the lines below overwrite the current URI.
            const std::string current =
                remote.call("AVTransport", "GetMediaInfo", kInstance).value("CurrentURI");
            if (c.loopback) {
                EXPECT_EQ(716, reply.code) << c.uri << ": " << reply.body;
                EXPECT_EQ("Unsupported resource", reply.description) << c.uri;
                EXPECT_EQ(kept, current) << c.uri;
            } else {
                EXPECT_EQ(200, reply.http) << c.uri << ": " << reply.body;
                EXPECT_EQ(c.uri, current);
                // Puts the starting URI back. Without this the next refusal would be compared with
                // the wrong one.
                ASSERT_EQ(200, remote.call("AVTransport", "SetAVTransportURI", set_uri_args(kept)).http);
            }
            // From this host the same URL is the user's own choice.
            const SoapReply own = local.call("AVTransport", "SetAVTransportURI", set_uri_args(c.uri));
            EXPECT_EQ(200, own.http) << c.uri << ": " << own.body;
            ASSERT_EQ(200, local.call("AVTransport", "SetAVTransportURI", set_uri_args(kept)).http);
        }
        std::size_t queued = 0;
        // The queue is emptied only here. The 16 cases leave 41 commands in it, below the 64 at
        // which actions are refused with 501. A further loopback case adds 2 and any other case 4,
        // so a much longer table would need to drain it on the way.
        for (const DlnaCommand& command : renderer->take_commands()) {
            if (command.type == "SET_URI") ++queued;
        }
        // kept once, then per case: remote (non-loopback only) and its kept
        // again, local and its kept again.
        EXPECT_EQ(1u + 4u * 2 + 16u * 2, queued);
        renderer->stop();
    }));
}

}  // namespace
}  // namespace velvane
