/*
 * Queues commands on a recording renderer, lets the adapter's poll() work them off against a
 * recording player, and compares what comes out. The evidence is the adapter's JSON status, the
 * loads, volumes and updates the doubles kept, and a call log. Renderer and player write to that
 * same log, so a test can check the order of calls across the two. State carries over from one
 * poll to the next within a test, above all the generation of the current item, which decides
 * whether a command still applies.
 */
#include "receivers/dlna_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/receivers/recording_doubles.hpp"

namespace velvane {
namespace {

using testing::CallLog;

// What value means goes with the type: a level for SET_VOLUME, 0 or 1 for SET_MUTE, a position for
// SEEK. The other commands leave it at 0.
DlnaCommand command(std::string type, std::uint64_t generation, std::int64_t value = 0) {
    DlnaCommand c;
    c.type = std::move(type);
    c.generation = generation;
    c.value = value;
    return c;
}

// An empty mime makes the adapter work out the type from the URI. The fixed title is what a test
// later looks for in the status.
DlnaCommand set_uri(std::uint64_t generation, std::string uri, std::string mime = {}) {
    DlnaCommand c = command("SET_URI", generation);
    c.uri = std::move(uri);
    c.mime_type = std::move(mime);
    c.title = "Song";
    return c;
}

class DlnaAdapterTest : public ::testing::Test {
protected:
    // Replaces the double's commands instead of adding to them, so one call is exactly one batch,
    // handled in the order given.
    Json poll_with(std::vector<DlnaCommand> commands) {
        renderer->commands = std::move(commands);
        return adapter.poll();
    }
    Json status() { return adapter.status(); }
    // Counts whole entries, so "player.play" does not match a longer entry that begins with it.
    int count(const std::string& call) const {
        return static_cast<int>(std::count(log.begin(), log.end(), call));
    }

    // Must stay above the doubles and the adapter: members are initialised in this order, and both
    // doubles are built on the log.
    CallLog log;
    int takeovers = 0;
    std::shared_ptr<testing::RecordingDlnaReceiver> renderer =
        std::make_shared<testing::RecordingDlnaReceiver>(log);
    std::shared_ptr<testing::RecordingPlayer> player =
        std::make_shared<testing::RecordingPlayer>(log);
    DlnaAdapter adapter{renderer, player, [this] { ++takeovers; }};
};

TEST(DlnaAdapterConstruction, ReceiverAndPlayerAreRequired) {
    CallLog log;
    auto renderer = std::make_shared<testing::RecordingDlnaReceiver>(log);
    auto player = std::make_shared<testing::RecordingPlayer>(log);
    // Round 0 leaves out the receiver and round 1 the player; both must end in the same message.
    for (int missing = 0; missing < 2; ++missing) {
        try {
            DlnaAdapter adapter(missing == 0 ? nullptr : renderer, missing == 1 ? nullptr : player,
                                [] {});
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "DLNA requires a receiver and player");
        }
    }
}

TEST_F(DlnaAdapterTest, DeviceIdsOfThirtyTwoDigitsBecomeUuids) {
    adapter.start("Screen", "0123456789abcdef0123456789abcdef");
    // With 31 digits the id does not fit the 8-4-4-4-12 split and goes through unchanged. The
    // exact log also shows that a second start adds no stop of its own.
    adapter.start("Screen", std::string(31, 'a'));
    EXPECT_EQ(log, (CallLog{"renderer.start Screen (DLNA) 01234567-89ab-cdef-0123-456789abcdef",
                            "renderer.start Screen (DLNA) " + std::string(31, 'a')}));
    EXPECT_EQ(status().at("port"), 49152);
}

TEST_F(DlnaAdapterTest, MimeTypeFromTheControllerOrTheUri) {
    struct Case {
        std::string uri;
        std::string given;
        std::string expected;
    };
    // The extension is read without regard to case and without query or fragment:
    // movie.MKV?x=1.mp3 is Matroska, not MP3. A supported type from the controller beats the
    // extension, as audio/flac does for song.mp3; text/html is not taken, and an unknown extension
    // ends at video/mp4.
    const std::vector<Case> cases{
        {"http://h/movie.MKV?x=1.mp3", "", "video/x-matroska"},
        {"http://h/live/index.m3u8#t", "", "application/vnd.apple.mpegurl"},
        {"http://h/stream", "", "video/mp4"},
        {"http://h/song.mp3", "audio/flac", "audio/flac"},
        {"http://h/list.m3u8", "Application/X-MpegURL", "application/vnd.apple.mpegurl"},
        {"http://h/list", "application/x-mpegurl", "application/x-mpegurl"},
        {"http://h/a.unknown", "text/html", "video/mp4"},
        {"https://h/photo.jpg", "", "image/jpeg"},
    };
    // Each case needs a generation of its own, because a repeated one is ignored and the status
    // would still show the previous case.
    std::uint64_t generation = 1;
    for (const auto& c : cases) {
        poll_with({set_uri(generation++, c.uri, c.given)});
        EXPECT_EQ(status().at("mimeType"), c.expected) << c.uri;
        EXPECT_EQ(status().at("state"), "stopped");
    }
}

TEST_F(DlnaAdapterTest, UnsupportedUrlsAreErrorsUntilTheNextItem) {
    poll_with({set_uri(1, "rtsp://h/a.mp4")});
    EXPECT_EQ(status().at("state"), "error");
    EXPECT_EQ(status().at("error"), "Unsupported DLNA URL");
    // The prefix has 9 bytes, so 9 + 8184 = 8193, one more than 8192.
    poll_with({set_uri(2, "http://h/" + std::string(8184, 'a'))});
    EXPECT_EQ(status().at("error"), "Unsupported DLNA URL") << "8193 bytes";
    // The URL is fine here; the error the command brings along is enough to refuse the item.
    DlnaCommand refused = set_uri(3, "http://h/a.mp4");
    refused.error = "Invalid DIDL-Lite metadata";
    poll_with({refused});
    EXPECT_EQ(status().at("error"), "Invalid DIDL-Lite metadata");
    // The byte c3 opens a two-byte UTF-8 sequence, but a dot follows, so the URL is not valid
    // UTF-8.
    poll_with({set_uri(4, "http://h/\xc3.mp4")});
    EXPECT_EQ(status().at("state"), "error");
    poll_with({set_uri(5, "http://h/a.mp4")});
    EXPECT_EQ(status().at("error"), "");
    EXPECT_EQ(status().at("state"), "stopped");
    EXPECT_EQ(status().at("title"), "Song");
    // The same generation again is ignored.
    poll_with({set_uri(5, "http://h/b.mp4")});
    EXPECT_EQ(status().at("url"), "http://h/a.mp4");
}

TEST_F(DlnaAdapterTest, PlayLoadsOnceAndControlsNeedALoadedItem) {
    poll_with({command("PLAY", 0), command("PAUSE", 1), command("SEEK", 1, 5000)});
    EXPECT_TRUE(log.empty()) << "no item yet";
    poll_with({set_uri(1, "http://h/a.mp4"), command("PAUSE", 1), command("SEEK", 1, 5000)});
    EXPECT_TRUE(log.empty()) << "nothing loaded before the first PLAY";
    // The PLAY for generation 2 does not match the item, so two of the three reach the player and
    // only one loads. The seek to -3 is raised to 0.
    poll_with({command("PLAY", 1), command("PLAY", 1), command("PLAY", 2), command("SEEK", 1, -3)});
    EXPECT_EQ(count("player.load dlna-1"), 1);
    EXPECT_EQ(count("player.play"), 2);
    EXPECT_EQ(count("player.seek 0"), 1);
    EXPECT_EQ(takeovers, 1);
    EXPECT_EQ(status().at("state"), "loading");
    ASSERT_EQ(player->loaded.size(), 1u);
    EXPECT_EQ(player->loaded[0].imageDurationMs, 3600000u);
    EXPECT_TRUE(player->loaded[0].external);

    // The player ends the item: the next PLAY loads it again.
    player->current = PlayerStatus{"dlna-1", "dlna-1", "ended", 9000, 9000, 1.0};
    adapter.poll();
    EXPECT_EQ(status().at("state"), "ended");
    // The generation is unchanged; the ended state alone causes the second load, and with it a
    // second takeover.
    poll_with({command("PLAY", 1)});
    EXPECT_EQ(count("player.load dlna-1"), 2);
    EXPECT_EQ(takeovers, 2);
}

TEST_F(DlnaAdapterTest, VolumeIsClampedAndMuteWins) {
    poll_with({set_uri(1, "http://h/a.mp4"), command("PLAY", 1)});
    // Drops the volumes recorded up to here, so the list below holds only what the volume and mute
    // commands cause.
    player->volumes.clear();
    poll_with({command("SET_VOLUME", 0, 150)});
    EXPECT_EQ(status().at("volume"), 100);
    // Generation 7 belongs to no item, yet the command counts: volume is not tied to the current
    // item.
    poll_with({command("SET_VOLUME", 7, -5)});
    EXPECT_EQ(status().at("volume"), 0);
    poll_with(
        {command("SET_VOLUME", 0, 40), command("SET_MUTE", 0, 1), command("SET_VOLUME", 0, 80)});
    // In order: 150 clamped to 1.0, -5 to 0.0, 40 as 0.4, the mute as 0.0, and 80 while muted
    // still 0.0. The 80 is kept and returns as 0.8 on unmuting.
    EXPECT_EQ(player->volumes, (std::vector<double>{1.0, 0.0, 0.4, 0.0, 0.0}));
    EXPECT_EQ(status().at("muted"), true);
    poll_with({command("SET_MUTE", 0, 0)});
    EXPECT_DOUBLE_EQ(player->volumes.back(), 0.8);
}

TEST_F(DlnaAdapterTest, FailedCommandsLetThePlayerGo) {
    poll_with({set_uri(1, "http://h/a.mp4"), command("PLAY", 1)});
    log.clear();
    player->load_error = "Media load failed";
    poll_with({command("STOP", 1), command("PLAY", 1)});
    EXPECT_EQ(status().at("state"), "error");
    EXPECT_EQ(status().at("error"), "Media load failed");
    EXPECT_EQ(count("player.stop"), 2) << "STOP, then the failed load's clean-up";
}

TEST_F(DlnaAdapterTest, ChangesReachTheRendererOnlyWhenTheStatusChanged) {
    const Json first = poll_with({set_uri(1, "http://h/a.mp4")});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].at("type"), "dlna.changed");
    EXPECT_EQ(first[0].at("data"), status());
    EXPECT_EQ(renderer->updates, (std::vector<std::string>{"1 stopped 0 100"}));
    // With nothing new, poll gives an empty array, not null, and the renderer gets no second
    // update.
    EXPECT_EQ(adapter.poll(), Json::array());
    EXPECT_EQ(renderer->updates.size(), 1u);
}

TEST_F(DlnaAdapterTest, ReleaseAlwaysResetsTheRenderer) {
    adapter.release();
    // Without an item the player is left alone; with one, as below, it is stopped before the
    // renderer is reset.
    EXPECT_EQ(log, (CallLog{"renderer.reset"}));
    poll_with({set_uri(3, "http://h/a.mp4"), command("PLAY", 3)});
    log.clear();
    adapter.release();
    EXPECT_EQ(log, (CallLog{"player.stop", "renderer.reset"}));
    EXPECT_EQ(status().at("state"), "idle");
    EXPECT_EQ(status().at("generation"), 0);
    EXPECT_EQ(status().at("url"), "");
    poll_with({set_uri(1, "http://h/b.mp4")});
    EXPECT_EQ(status().at("url"), "http://h/b.mp4") << "any generation after a release";
}

}  // namespace
// A rename stops the renderer (its byebyes) and starts it again under the
// new name (the alives of the new description), with the same UUID.
TEST_F(DlnaAdapterTest, RenameRestartsTheRendererUnderTheNewName) {
    adapter.start("Desk", "0123456789abcdef0123456789abcdef");
    log.clear();
    adapter.rename("Kitchen", "0123456789abcdef0123456789abcdef");
    const auto stop = std::find(log.begin(), log.end(), "renderer.stop");
    const auto start = std::find(log.begin(), log.end(),
                                 "renderer.start Kitchen (DLNA) 01234567-89ab-cdef-0123-456789abcdef");
    // Both entries must exist before they are compared: a missing start would be end(), which lies
    // behind any stop, and the order check would pass.
    ASSERT_NE(stop, log.end());
    ASSERT_NE(start, log.end());
    EXPECT_LT(stop, start);
    EXPECT_EQ(status().at("port"), 49152);
    EXPECT_EQ(status().at("error"), "");
}

}  // namespace velvane
