/*
 * Calls the bridge's C functions as a client would and checks the return codes, the error text and
 * what is left in the caller's memory. The expected codes follow one pattern: -2 for refused
 * arguments, -1 for a valid call that failed, 0 for success and 1 for nothing there yet. No two
 * peers are connected, so the answers come from local state alone. A registered codec table stays
 * for the whole process, which is why the case that registers one does so in a child process.
 */
#include "bridge/vl_webrtc.h"

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/harness.hpp"

extern "C" int bridge_abi_from_c(void);

namespace {

using velvane::testing::run_command;

// Any non-null function address will do for the table checks.
void* dummy_create(int) { return nullptr; }

// A decoder that can be made: the bridge then offers H.265 too.
int g_decoder = 0;
// The handle has to be non-null and nothing more; it points to a static int, so working_destroy
// has nothing to free.
void* working_create() { return &g_decoder; }
void working_destroy(void*) {}

// The slots are filled by position, not by name: 20 pointers start at offset 8, after version and
// size, and 8 + 20 * 8 gives the 168 declared. A table with more entries needs both numbers
// changed here. dummy_create does not have the signature of slots such as vl_hevc_create, so an
// entry that the bridge will call must be replaced first, as RefusedTableKeepsThePreviousOne does.
CodecTable full_table() {
    CodecTable t{};
    t.version = 1;
    t.size = 168;
    auto** slots = reinterpret_cast<void**>(reinterpret_cast<char*>(&t) + 8);
    for (int i = 0; i < 20; ++i) slots[i] = reinterpret_cast<void*>(&dummy_create);
    return t;
}

TEST(BridgeAbi, VersionIsOneBeforeAnythingElse) {
    EXPECT_EQ(vl_rtc_abi_version(), 1);
    EXPECT_EQ(bridge_abi_from_c(), 1);
}

// The sets are compared whole, so an extra symbol that leaks out of the library fails as surely as
// a missing one. A new export has to be added to the expected names.
TEST(BridgeAbi, ExportsExactlyTheInterface) {
    const auto result =
        run_command({"nm", "-D", "--defined-only", VL_WEBRTC_LIBRARY});
    ASSERT_EQ(result.status, 0) << result.output;
    std::set<std::string> names;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // A defined symbol is printed as address, kind and name. A line with fewer fields leaves
        // name empty and is passed over. The kind is not compared, so exported data would show up
        // too.
        fields >> address >> kind >> name;
        if (!name.empty()) names.insert(name);
    }
    const std::set<std::string> expected = {
        "vl_rtc_abi_version",     "vl_rtc_set_codecs",      "vl_rtc_create",
        "vl_rtc_destroy",         "vl_rtc_receiver_codecs", "vl_rtc_sender_codecs",
        "vl_rtc_set_video_codec", "vl_rtc_set_video_limits", "vl_rtc_create_offer",
        "vl_rtc_create_answer",   "vl_rtc_set_remote_sdp",  "vl_rtc_add_ice",
        "vl_rtc_poll_event",      "vl_rtc_enable_audio",    "vl_rtc_push_audio",
        "vl_rtc_read_audio",      "vl_rtc_push_texture",    "vl_rtc_push_bgra",
        "vl_rtc_push_bgra_fit",   "vl_rtc_read_bgra",       "vl_rtc_read_video"};
    EXPECT_EQ(names, expected) << result.output;
}

TEST(BridgeAbi, CreateRefusesBadConfigAndEmptiesTheError) {
    // One below and one above the accepted size of 32, and the zero of a config whose size was
    // never set.
    for (int size : {31, 33, 0}) {
        RtcConfig config{};
        config.size = size;
        // Neither output starts out empty: a call that returned -2 without touching them would
        // leave 0x1 and the old text, and the checks below would fail.
        RtcPeer* peer = reinterpret_cast<RtcPeer*>(0x1);
        char error[64] = "previous text";
        EXPECT_EQ(vl_rtc_create(&config, &peer, error, sizeof error), -2) << size;
        EXPECT_EQ(peer, nullptr);
        EXPECT_STREQ(error, "");
    }
    char error[64] = "previous text";
    RtcPeer* peer = reinterpret_cast<RtcPeer*>(0x1);
    EXPECT_EQ(vl_rtc_create(nullptr, &peer, error, sizeof error), -2);
    EXPECT_EQ(peer, nullptr);
    EXPECT_STREQ(error, "");
    RtcConfig config{};
    config.size = 32;
    // The config is valid by now, so the missing place for the handle is the sole reason for the
    // refusal.
    EXPECT_EQ(vl_rtc_create(&config, nullptr, error, sizeof error), -2);
}

// The servers are only configured here: no peer negotiates, so nothing is
// sent to them.
TEST(BridgeAbi, CreateTakesStunAndTurnServers) {
    struct Case {
        const char* uri;
        const char* username;
        const char* password;
    };
    // Credentials may be absent even for a turns server, a password may hold characters that are
    // special in a URI, and an empty URI is no error.
    const Case cases[] = {
        {"stun:192.0.2.9:3478", nullptr, nullptr},
        {"turn:192.0.2.9:3478?transport=udp", "user", "p@ss word"},
        {"turns:relay.invalid", "user", nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        RtcConfig config{};
        config.size = 32;
        config.ice_uri = c.uri;
        config.username = c.username;
        config.password = c.password;
        RtcPeer* peer = nullptr;
        char error[128] = {};
        EXPECT_EQ(vl_rtc_create(&config, &peer, error, sizeof error), 0) << c.uri << error;
        // If the create failed, peer is still null here, which vl_rtc_destroy accepts.
        vl_rtc_destroy(peer);
    }
}

// A bad URI gives -1 with a text, while a bad config gives -2 and an empty one. The rule is the
// same for sending and receiving peers, and "stun:" shows that a known scheme without a host is
// refused as well.
TEST(BridgeAbi, CreateRefusesUnknownIceSchemes) {
    struct Case {
        int send_video;
        const char* uri;
        const char* text;
    };
    const Case cases[] = {
        {1, "http://example.invalid", "Unsupported ICE server URI"},
        {0, "http://example.invalid", "Unsupported ICE server URI"},
        {0, "stun:", "Unsupported ICE server URI"},
    };
    for (const auto& c : cases) {
        RtcConfig config{};
        config.size = 32;
        config.send_video = c.send_video;
        config.ice_uri = c.uri;
        RtcPeer* peer = nullptr;
        char error[128] = {};
        EXPECT_EQ(vl_rtc_create(&config, &peer, error, sizeof error), -1);
        EXPECT_EQ(peer, nullptr);
        EXPECT_STREQ(error, c.text);
    }
    // A short error buffer gets a truncated, terminated text.
    RtcConfig config{};
    config.size = 32;
    config.ice_uri = "stun:";
    RtcPeer* peer = nullptr;
    // Six bytes leave room for five characters and the terminator, hence "Unsup".
    char error[6] = "xxxxx";
    EXPECT_EQ(vl_rtc_create(&config, &peer, error, sizeof error), -1);
    EXPECT_STREQ(error, "Unsup");
    // A sending peer is created.
    config.ice_uri = nullptr;
    config.send_video = 1;
    char text[128] = {};
    EXPECT_EQ(vl_rtc_create(&config, &peer, text, sizeof text), 0) << text;
    EXPECT_NE(peer, nullptr);
    vl_rtc_destroy(peer);
}

// Argument checks of every export, with a live peer where the check needs
// one. The peer negotiates nothing, so no ICE traffic happens.
TEST(BridgeAbi, EveryExportChecksItsArguments) {
    // send_video stays 0, so the peer is receive-only. The rows about codec, limits and pushes
    // without a source depend on that.
    RtcConfig config{};
    config.size = 32;
    RtcPeer* peer = nullptr;
    char error[256] = {};
    ASSERT_EQ(vl_rtc_create(&config, &peer, error, sizeof error), 0) << error;
    ASSERT_NE(peer, nullptr);

    auto event = std::make_unique<RtcEvent>();
    // A known pattern in the whole record lets the memcmp after the loop notice a write by one of
    // the refused polls.
    std::memset(event.get(), 0x5a, sizeof *event);
    // One less than the 65804 accepted further down. It must be set before the copy is taken, or
    // the copy would differ from the record without any write.
    event->size = 65803;
    const auto before = std::make_unique<RtcEvent>(*event);
    RtcFrameInfo info{};
    RtcVideoFrame frame{};
    int size = 0;
    char byte = 0;
    const CodecTable good = full_table();
    CodecTable v2 = good;
    v2.version = 2;
    CodecTable small = good;
    // 168 - 8: one pointer slot short. Each of the three bad tables differs from the good one in a
    // single field, so a refusal can be put down to that field.
    small.size = 160;
    CodecTable hole = good;
    hole.vl_hevc_decode = nullptr;

    struct Case {
        const char* name;
        int result;
    };
    // The calls run here, in the order written and on the same peer; the loop afterwards just
    // compares results. Some rows give the address of a single byte with a greater length, so the
    // bridge has to refuse them before it reads the data.
    const Case cases[] = {
        {"poll null peer", vl_rtc_poll_event(nullptr, event.get())},
        {"poll null event", vl_rtc_poll_event(peer, nullptr)},
        {"poll size 65803", vl_rtc_poll_event(peer, event.get())},
        {"remote type Offer", vl_rtc_set_remote_sdp(peer, "Offer", "v=0")},
        {"remote type pranswer", vl_rtc_set_remote_sdp(peer, "pranswer", "v=0")},
        {"remote null sdp", vl_rtc_set_remote_sdp(peer, "offer", nullptr)},
        {"remote null peer", vl_rtc_set_remote_sdp(nullptr, "offer", "v=0")},
        {"ice index -1", vl_rtc_add_ice(peer, "0", -1, "candidate:1 1 UDP 1 1.2.3.4 1 typ host")},
        {"ice null mid", vl_rtc_add_ice(peer, nullptr, 0, "candidate:1")},
        {"ice null candidate", vl_rtc_add_ice(peer, "0", 0, nullptr)},
        {"offer null", vl_rtc_create_offer(nullptr)},
        {"answer null", vl_rtc_create_answer(nullptr)},
        {"bgra null buffer, capacity 1", vl_rtc_read_bgra(peer, nullptr, 1, &info)},
        {"bgra null info", vl_rtc_read_bgra(peer, &byte, 1, nullptr)},
        {"bgra null peer", vl_rtc_read_bgra(nullptr, nullptr, 0, &info)},
        {"video null out", vl_rtc_read_video(peer, nullptr)},
        {"video null peer", vl_rtc_read_video(nullptr, &frame)},
        {"audio null size", vl_rtc_read_audio(peer, &byte, 1, nullptr)},
        {"audio null peer", vl_rtc_read_audio(nullptr, &byte, 1, &size)},
        {"audio null buffer, capacity 1", vl_rtc_read_audio(peer, nullptr, 1, &size)},
        {"enable audio null", vl_rtc_enable_audio(nullptr)},
        {"push audio 15", vl_rtc_push_audio(peer, &byte, 15)},
        {"push audio 65537", vl_rtc_push_audio(peer, &byte, 65537)},
        {"push audio null", vl_rtc_push_audio(peer, nullptr, 16)},
        {"codec 3", vl_rtc_set_video_codec(peer, 3)},
        {"codec on receive-only peer", vl_rtc_set_video_codec(peer, 1)},
        {"limits fps 45", vl_rtc_set_video_limits(peer, 45, 5000000)},
        {"limits 99999", vl_rtc_set_video_limits(peer, 60, 99999)},
        {"limits on receive-only peer", vl_rtc_set_video_limits(peer, 30, 40000000)},
        {"push texture null", vl_rtc_push_texture(peer, nullptr, 0, 1920, 1080)},
        {"push texture without source", vl_rtc_push_texture(peer, &frame, 0, 1920, 1080)},
        {"push bgra without source", vl_rtc_push_bgra(peer, &byte, 4, 1, 1, 4, 0)},
        {"push bgra fit null", vl_rtc_push_bgra_fit(peer, nullptr, 4, 1, 1, 4, 0, 2, 2)},
        {"set codecs null", vl_rtc_set_codecs(nullptr)},
        {"set codecs version 2", vl_rtc_set_codecs(&v2)},
        {"set codecs size 160", vl_rtc_set_codecs(&small)},
        {"set codecs null entry", vl_rtc_set_codecs(&hole)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, -2) << c.name;
    EXPECT_EQ(std::memcmp(event.get(), before.get(), sizeof *event), 0)
        << "a refused poll wrote into the record";

    // Any peer may open the audio channel once; nothing is sent before it
    // is open.
    EXPECT_EQ(vl_rtc_push_audio(peer, &byte, 16), 1);
    // The push above gave 1 and not -2, because 16 bytes is a valid length and just the open
    // channel is lacking. Opening it twice is a failure (-1), not a bad argument.
    EXPECT_EQ(vl_rtc_enable_audio(peer), 0);
    EXPECT_EQ(vl_rtc_enable_audio(peer), -1);
    char packet[16] = {};
    EXPECT_EQ(vl_rtc_push_audio(peer, packet, 16), 1);
    // Nothing received yet.
    event->size = 65804;
    EXPECT_EQ(vl_rtc_poll_event(peer, event.get()), 1);
    EXPECT_EQ(vl_rtc_read_video(peer, &frame), 1);
    // A null buffer is fine with capacity 0, whereas the same call with capacity 1 was refused
    // above.
    EXPECT_EQ(vl_rtc_read_bgra(peer, nullptr, 0, &info), 1);
    EXPECT_EQ(vl_rtc_read_audio(peer, nullptr, 0, &size), 1);
    EXPECT_EQ(size, 0);
    vl_rtc_destroy(peer);
    vl_rtc_destroy(nullptr);
}

TEST(BridgeAbi, RefusedTableKeepsThePreviousOne) {
    // No table and no plug-in beside the library: H.264 only.
    EXPECT_EQ(vl_rtc_receiver_codecs(), 1);
    EXPECT_EQ(vl_rtc_sender_codecs(), 1);
    // A registered table lasts for the process: the rest runs in a child so
    // that the other cases keep a library without one. The child is a fresh
    // run of this binary, not a fork: GLib's pooled threads left by earlier
    // cases may hold a lock at the moment of a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, since a failed expectation inside it would not
    // reach the parent: codes 2 to 7 each name one failed step, and 0 means that both refusals
    // left the codec answers as they were. In the threadsafe style the child runs this case from
    // its start, so the two checks above are repeated there before a table is set.
    EXPECT_EXIT(
        {
            CodecTable good = full_table();
            good.vl_hevc_create = &working_create;
            good.vl_hevc_destroy = &working_destroy;
            if (vl_rtc_set_codecs(&good) != 0) std::_Exit(2);
            const int receiver = vl_rtc_receiver_codecs();
            const int sender = vl_rtc_sender_codecs();
            // The table adds H.265: a refusal that dropped it would show.
            if (receiver == 1) std::_Exit(3);
            CodecTable bad = full_table();
            bad.version = 2;
            if (vl_rtc_set_codecs(&bad) != -2) std::_Exit(4);
            CodecTable hole = full_table();
            hole.vl_hevc_decode = nullptr;
            if (vl_rtc_set_codecs(&hole) != -2) std::_Exit(5);
            if (vl_rtc_receiver_codecs() != receiver) std::_Exit(6);
            if (vl_rtc_sender_codecs() != sender) std::_Exit(7);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
