/*
 * Feeds event names with JSON data to a FilePlayback and commands to its control(), then compares
 * its getters, its panel, the host's counters and toasts, and the calls the player double
 * recorded. Playback, cast, dlna and airplay events all compete for one shown item, so several
 * tests check which event may replace or clear it. For dlna and airplay items the player double's
 * current play id is set first, since it has to agree with the event's generation. Commands reach
 * the player only while an item is shown, so the control test sends an event before it expects any
 * calls.
 */
#include "playback_ui/file_playback.hpp"

#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "player/frames/playback_frames.hpp"
#include "playback_ui/player_panel.hpp"
#include "tests/playback_ui/playback_test_host.hpp"

namespace vlui {
namespace {

using testing::FrontFixture;
using velvane::Json;

// The media id is derived from the play id, so "p1" gives "m-p1", which is the id the track
// commands have to name. The name carries U+202E, a right-to-left override, so a title equal to
// "Clip.mp4" shows that the character was taken out.
Json played(const std::string& playId, const std::string& state, std::int64_t position = 0,
            const std::string& mime = "video/mp4") {
    return Json{{"sessionId", "s1"}, {"playId", playId}, {"mediaId", "m-" + playId},
                {"state", state},    {"volume", 0.5},    {"name", "Clip\u202e.mp4"},
                {"details", ""},     {"mimeType", mime}, {"positionMs", position},
                {"durationMs", 9000}};
}

Json cast(const std::string& state, const std::string& streamId, Json extra = Json::object()) {
    Json data{{"state", state}, {"streamId", streamId}, {"mode", "webrtc"}, {"width", 1280},
              {"height", 720},  {"decodedFps", 29.5},   {"codec", 1}};
    // update() overwrites keys that are present and adds the rest: {"width", 1920} replaces the
    // default 1280, while {"audioOnly", true} is a new key.
    data.update(extra);
    return data;
}

TEST(FilePlaybackTest, MetaObjectAndSignals) {
    FrontFixture f;
    const QMetaObject* meta = f.front.metaObject();
    EXPECT_STREQ(meta->className(), "vlui::FilePlayback");
    // methodOffset() skips what the base classes declare, so the difference counts only this
    // class's own signals, slots and invokable methods. The index checks below also fix the order
    // of declaration: putting another signal in front of queueChanged would fail them.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 3);
    EXPECT_EQ(meta->method(meta->methodOffset()).name(), "queueChanged");
    EXPECT_EQ(meta->method(meta->methodOffset() + 1).name(), "audioForwardChanged");
    EXPECT_EQ(meta->method(meta->methodOffset() + 2).name(), "screenCastChanged");
}

TEST(FilePlaybackTest, PeerItemIsShownAndEndKeepsTexts) {
    FrontFixture f;
    auto* panel = static_cast<PlayerPanel*>(f.front.panel());
    f.host.mount(panel);
    f.host.show();
    // isHidden() tells whether the widget itself is hidden, whatever its ancestors do. The panel
    // stays hidden although the host is shown, because no item has arrived yet.
    EXPECT_TRUE(panel->isHidden());
    // The spy starts before the first event, so the count of 1 further down covers both the start
    // and the end of the item.
    QSignalSpy queue(&f.front, &FilePlayback::queueChanged);

    f.front.handle("playback.changed", played("p1", "playing", 1000));
    EXPECT_EQ(f.front.playId(), "p1");
    EXPECT_EQ(f.front.sessionKey(), "s1");
    EXPECT_EQ(f.front.controlSessionId(), "s1");
    // Bidi controls of a peer's name are removed.
    EXPECT_EQ(f.front.title(), QStringLiteral("Clip.mp4"));
    EXPECT_TRUE(f.front.hasMedia());
    EXPECT_FALSE(panel->isHidden());
    EXPECT_EQ(f.host.transferHides, 1);
    // The counter is raised by the clicked signal of the host's "tab_receive" button, so showing a
    // peer's item has to activate that button exactly once.
    EXPECT_EQ(f.host.receiveClicks, 1);

    // The end of an item clears its ids and turns the state into "stopped", not "ended", but keeps
    // the title and leaves the panel visible.
    f.front.handle("playback.changed", played("p1", "ended", 9000));
    EXPECT_EQ(f.front.playId(), "");
    EXPECT_EQ(f.front.sessionKey(), "");
    EXPECT_EQ(f.front.state(), "stopped");
    EXPECT_EQ(f.front.title(), QStringLiteral("Clip.mp4"));
    EXPECT_EQ(queue.count(), 1);
    EXPECT_FALSE(panel->isHidden());
}

TEST(FilePlaybackTest, NewItemStoppedIsIgnoredAndErrorToasts) {
    FrontFixture f;
    // A "stopped" event for an item that was never shown must not show it, so the transfer list
    // stays open as well.
    f.front.handle("playback.changed", played("p1", "stopped"));
    EXPECT_EQ(f.front.playId(), "");
    EXPECT_EQ(f.host.transferHides, 0);

    // An error for an unknown item is still reported to the user, but it leaves no item behind:
    // the play id stays empty and the state reads "stopped".
    f.front.handle("playback.changed", played("p2", "error"));
    ASSERT_EQ(f.host.toasts.size(), 1);
    EXPECT_EQ(f.host.toasts[0], localized("media_failed"));
    EXPECT_EQ(f.front.playId(), "");
    EXPECT_EQ(f.front.state(), "stopped");
}

TEST(FilePlaybackTest, RequiredFieldsAreChecked) {
    // Each row gives one required field a value of the wrong type; 1.5 for durationMs shows that a
    // fraction is refused where a whole number is needed.
    const std::vector<std::pair<const char*, Json>> broken{{"playId", nullptr},
                                                           {"positionMs", "1"},
                                                           {"durationMs", 1.5},
                                                           {"volume", "loud"},
                                                           {"sessionId", 3}};
    for (const auto& [key, value] : broken) {
        // A new fixture for each row keeps one rejected event from affecting the next.
        FrontFixture f;
        Json data = played("p1", "playing");
        data[key] = value;
        EXPECT_ANY_THROW(f.front.handle("playback.changed", data)) << key;
        // The play id must still be empty after the exception, so a rejected event may not leave
        // its item half shown.
        EXPECT_EQ(f.front.playId(), "") << key;
        // The same key is then left out altogether, since a missing field has to fail just like a
        // mistyped one.
        Json missing = played("p1", "playing");
        missing.erase(key);
        EXPECT_ANY_THROW(f.front.handle("playback.changed", missing)) << key;
    }
}

TEST(FilePlaybackTest, CastRepeatShowsOnceAndUpdatesStatistics) {
    FrontFixture f;
    int frames = 0;
    // The counter tells a first showing, which announces a frame, from a repeat, which must not.
    // It is read right after handle() without running the event loop, so the signal has to arrive
    // during the call.
    QObject::connect(&f.front.frames(), &PlaybackFrames::castFrameReady, [&] { ++frames; });
    f.front.handle("cast.changed", cast("receiving", "st1"));
    EXPECT_EQ(f.front.sessionKey(), "live");
    EXPECT_EQ(f.front.playId(), "st1");
    EXPECT_EQ(f.front.mimeType(), "video/live");
    EXPECT_EQ(f.front.state(), "playing");
    EXPECT_EQ(f.front.title(), localized("vlp_cast_start"));
    EXPECT_EQ(f.host.transferHides, 1);
    EXPECT_EQ(frames, 1);

    // The stream id is unchanged, so this only refreshes the statistics: width goes from 1280 to
    // 1920 and codec 2 reads as "hevc", while neither the frame counter nor the transfer list
    // counter moves. The frame rate is still the 29.5 that cast() puts into each event.
    f.front.handle("cast.changed", cast("receiving", "st1", {{"width", 1920}, {"codec", 2}}));
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(f.host.transferHides, 1);
    EXPECT_EQ(f.front.liveInfo().width, 1920);
    EXPECT_EQ(f.front.liveInfo().videoFormat, "hevc");
    EXPECT_DOUBLE_EQ(f.front.liveInfo().fps, 29.5);

    // Sizes out of range read as 0; a mistyped optional field is an error.
    f.front.handle("cast.changed", cast("receiving", "st1", {{"width", 1e20}, {"height", -5}}));
    EXPECT_EQ(f.front.liveInfo().width, 0);
    // The range meant here is that of the integer type, not of sensible sizes: 1e20 does not fit
    // and becomes 0, while -5 fits and is kept.
    EXPECT_EQ(f.front.liveInfo().height, -5);
    EXPECT_ANY_THROW(f.front.handle("cast.changed", cast("receiving", "st1", {{"width", "wide"}})));
}

TEST(FilePlaybackTest, CastStopResetsOnlyALiveSession) {
    {
        FrontFixture f;
        // A cast that is still connecting is already the shown session, with the state "loading",
        // so a stop at this stage has something to reset.
        f.front.handle("cast.changed", cast("connecting", "st1"));
        EXPECT_EQ(f.front.state(), "loading");
        f.front.handle("cast.changed", cast("stopped", "st1"));
        EXPECT_EQ(f.front.sessionKey(), "");
        EXPECT_EQ(f.front.state(), "stopped");
    }
    {
        FrontFixture f;
        f.front.handle("cast.changed", cast("receiving", "st1"));
        // An "idle" event ends the cast as "stopped" does, and it is accepted without a stream id
        // or any of the statistics.
        f.front.handle("cast.changed", Json{{"state", "idle"}});
        EXPECT_EQ(f.front.sessionKey(), "");
    }
    {
        FrontFixture f;
        // The id is "dlna-" followed by the generation, so "dlna-4" lets the event with generation
        // 4 below be shown.
        f.player->current.playId = "dlna-4";
        f.front.handle("dlna.changed", Json{{"state", "playing"},
                                            {"generation", 4},
                                            {"positionMs", 0},
                                            {"durationMs", 0},
                                            {"title", "Song"},
                                            {"url", "http://h/x"}});
        // The rest of this case means something only if the dlna item is really shown, so the test
        // ends here if it is not.
        ASSERT_EQ(f.front.sessionKey(), "dlna");
        // This stop belongs to a cast that is not on show. It must leave the dlna item alone, or
        // the late end of a cast would close whatever replaced it.
        f.front.handle("cast.changed", cast("stopped", "st1"));
        EXPECT_EQ(f.front.sessionKey(), "dlna");
        EXPECT_EQ(f.front.playId(), "dlna-4");
    }
}

TEST(FilePlaybackTest, AirPlayAudioIsAudioLive) {
    FrontFixture f;
    // No video frames together with playing audio make this an audio session, hence "audio/live"
    // where the webrtc cast above gives "video/live".
    f.front.handle("cast.changed", Json{{"state", "receiving"},
                                        {"mode", "airplay"},
                                        {"streamId", "air"},
                                        {"frames", 0},
                                        {"audioState", "playing"}});
    EXPECT_EQ(f.front.mimeType(), "audio/live");
    EXPECT_EQ(f.front.title(), QStringLiteral("AirPlay"));
    EXPECT_EQ(f.front.controlSessionId(), "");
    // Artwork is demanded only if there is a current panel; this test never asks for one with
    // panel().
    EXPECT_TRUE(f.front.artwork() || !f.front.currentPanel());
}

TEST(FilePlaybackTest, AudioOnlyCastFailureToastsWithDetail) {
    FrontFixture f;
    // The added keys mark the cast as audio-only and carry a detail, which the toast shows on a
    // second line below the localized text.
    f.front.handle("cast.changed", cast("error", "st1", {{"audioOnly", true}, {"error", "boom"}}));
    ASSERT_EQ(f.host.toasts.size(), 1);
    EXPECT_EQ(f.host.toasts[0], localized("audio_forward_failed") + QStringLiteral("\nboom"));
    f.front.handle("cast.changed", cast("error", "st1", {{"error", "video"}}));
    EXPECT_EQ(f.host.toasts.size(), 1);  // only audio-only casts toast here
}

TEST(FilePlaybackTest, RendererEventsFollowThePlayersItem) {
    FrontFixture f;
    // The play id stands for generation 7 while the event says 6, so the first event counts as
    // stale and shows nothing. With the generation changed to 7 the same data is accepted.
    f.player->current.playId = "dlna-7";
    f.player->current.volume = 0.25;
    const Json event{{"state", "playing"},
                     {"generation", 6},
                     {"mimeType", "video/mp4"},
                     {"positionMs", 10},
                     {"durationMs", 20},
                     {"title", "Holiday"},
                     {"url", "http://h/Holiday.mkv"}};
    f.front.handle("dlna.changed", event);
    EXPECT_EQ(f.front.playId(), "");  // generation mismatch: not shown
    Json current = event;
    current["generation"] = 7;
    f.front.handle("dlna.changed", current);
    EXPECT_EQ(f.front.playId(), "dlna-7");
    EXPECT_EQ(f.front.sessionKey(), "dlna");
    EXPECT_EQ(f.front.title(), QStringLiteral("Holiday.mkv"));
    // The event carries no volume, so the 0.25 can only come from the player's status set above.
    EXPECT_DOUBLE_EQ(f.front.volume(), 0.25);
    EXPECT_EQ(f.front.imageDurationMs(), 0u);

    current["state"] = "error";
    // An error of the shown item does two things: it raises a toast and it clears the session.
    f.front.handle("dlna.changed", current);
    EXPECT_EQ(f.host.toasts.back(), localized("media_failed"));
    EXPECT_EQ(f.front.sessionKey(), "");

    // A required generation must be there.
    Json noGeneration = event;
    noGeneration.erase("generation");
    EXPECT_ANY_THROW(f.front.handle("dlna.changed", noGeneration));
}

TEST(FilePlaybackTest, AirPlayMediaOnly) {
    FrontFixture f;
    f.player->current.playId = "airplay-2";
    // There is no "kind" here, which makes it a mirroring event. Although the generation fits
    // "airplay-2", it must not be shown as a media item; only the copy with the kind "media" is.
    const Json mirror{
        {"state", "playing"}, {"generation", 2}, {"positionMs", 0}, {"durationMs", 0}};
    f.front.handle("airplay.changed", mirror);
    EXPECT_EQ(f.front.playId(), "");
    Json media = mirror;
    media["kind"] = "media";
    f.front.handle("airplay.changed", media);
    EXPECT_EQ(f.front.playId(), "airplay-2");
    EXPECT_EQ(f.front.title(), QStringLiteral("AirPlay"));
    f.front.handle("airplay.changed", mirror);  // mirroring again: reset
    EXPECT_EQ(f.front.sessionKey(), "");
    // The session was reset just before, yet a media error with the fitting generation still has
    // to reach the user as a toast.
    media["state"] = "error";
    f.front.handle("airplay.changed", media);
    EXPECT_EQ(f.host.toasts.back(), localized("airplay_play_failed"));
}

TEST(FilePlaybackTest, DlnaTitles) {
    struct Case {
        const char* title;
        const char* url;
        const char* mime;
        QString expected;
    };
    // A title made only of digits, such as "12345", gives way to the file name in the url.
    // "Holiday" borrows the suffix .mkv from the url, while " Holiday.MP4 " is trimmed and keeps
    // its own suffix although the url ends in .mkv. When the title is unusable and the url offers
    // only "20240305.mp4" or "notes.xyz", the MIME type picks a localized generic name.
    // "My%20Song.FLAC?x=1" is percent-decoded and loses its query.
    const std::vector<Case> cases{
        {"12345", "http://h/media/Holiday.mkv", "video/x-matroska", QStringLiteral("Holiday.mkv")},
        {"Holiday", "http://h/media/Holiday.mkv", "video/x-matroska",
         QStringLiteral("Holiday.mkv")},
        {" Holiday.MP4 ", "http://h/media/x.mkv", "video/mp4", QStringLiteral("Holiday.MP4")},
        {"Holiday", "http://h/stream", "video/mp4", QStringLiteral("Holiday")},
        {"", "http://h/media/20240305.mp4", "video/mp4", localized("dlna_video_name")},
        {"", "http://h/media/notes.xyz", "audio/mpeg", localized("dlna_audio_name")},
        {"-7", "http://h/media/notes.xyz", "image/png", localized("dlna_image_name")},
        {"", "http://h/media/My%20Song.FLAC?x=1", "audio/flac", QStringLiteral("My Song.FLAC")},
        {"Live", "http://h/live/index.m3u8", "video/mp2t", QStringLiteral("Live.m3u8")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dlnaTitle(QString::fromUtf8(c.title), QString::fromUtf8(c.url),
                            QString::fromUtf8(c.mime)),
                  c.expected)
            << c.title << " " << c.url;
    }
    // The suffix is given without a dot, and upper case counts as known too.
    EXPECT_TRUE(knownMediaSuffix(QStringLiteral("AVIF")));
    EXPECT_FALSE(knownMediaSuffix(QStringLiteral("txt")));
}

TEST(FilePlaybackTest, DisconnectOfAnotherSessionIsIgnored) {
    FrontFixture f;
    f.front.handle("playback.changed", played("p1", "playing"));
    // Only a disconnect that names the shown item's session may clear it. Another id, or no id at
    // all as in the next event, changes nothing.
    f.front.handle("transport.disconnected", Json{{"sessionId", "other"}});
    EXPECT_EQ(f.front.playId(), "p1");
    f.front.handle("transport.disconnected", Json::object());
    EXPECT_EQ(f.front.playId(), "p1");
    f.front.handle("transport.disconnected", Json{{"sessionId", "s1"}});
    EXPECT_EQ(f.front.playId(), "");
    // Unlike a normal end, which keeps the texts, losing the session wipes the title, MIME type
    // and duration too.
    EXPECT_EQ(f.front.title(), QString());
    EXPECT_EQ(f.front.mimeType(), "");
    EXPECT_EQ(f.front.durationMs(), 0);
    EXPECT_EQ(f.front.controlSessionId(), "");
}

TEST(FilePlaybackTest, ControlDrivesThePlayer) {
    FrontFixture f;
    f.front.control("PLAY", Json::object());  // nothing shown: nothing done
    EXPECT_TRUE(f.player->calls.empty());
    f.front.handle("playback.changed", played("p1", "playing"));
    // Both ids are made to agree with the item shown above, because a track command naming a
    // different media id is refused further down.
    f.player->current.mediaId = "m-p1";
    f.player->current.playId = "p1";
    f.front.control("SEEK", Json{{"positionMs", 5000}});
    f.front.control("PAUSE", Json::object());
    f.front.control("SET_VOLUME", Json{{"volume", 0.3}});
    f.front.control("SET_AUDIO_TRACK", Json{{"mediaId", "m-p1"}, {"trackId", "0:2"}});
    // A null track id asks for automatic choice; the player double records the empty optional as
    // "track auto".
    f.front.control("SET_AUDIO_TRACK", Json{{"mediaId", "m-p1"}, {"trackId", nullptr}});
    f.front.control("STOP", Json::object());
    // The list is compared whole, so order counts. SEEK alone yields two entries, "seek 5000" and
    // then "play", while the event that showed the item yields none. The volume has six decimals
    // because std::to_string writes it.
    const std::vector<std::string> expected{"seek 5000", "play",       "pause", "volume 0.300000",
                                            "track 0:2", "track auto", "stop"};
    EXPECT_EQ(f.player->calls, expected);
    EXPECT_TRUE(f.host.toasts.isEmpty());

    f.front.control("SET_AUDIO_TRACK", Json{{"mediaId", "other"}, {"trackId", "0:2"}});
    EXPECT_EQ(f.host.toasts.back(), localized("audio_track_failed"));
    // The media id is right this time, but the player refuses the track; that too has to end in a
    // toast, the second one.
    f.player->selectResult = false;
    f.front.control("SET_AUDIO_TRACK", Json{{"mediaId", "m-p1"}, {"trackId", "0:9"}});
    EXPECT_EQ(f.host.toasts.size(), 2);
    // A malformed command becomes a toast, never an exception.
    f.front.control("SEEK", Json{{"positionMs", "soon"}});
    EXPECT_EQ(f.host.toasts.size(), 3);

    f.front.handle("playback.changed", played("p1", "ended"));
    // Earlier calls are dropped so that the empty list below proves the SEEK after the end never
    // reached the player.
    f.player->calls.clear();
    f.front.control("SEEK", Json{{"positionMs", 5000}});
    EXPECT_TRUE(f.player->calls.empty());
}

TEST(FilePlaybackTest, PanelTwiceGivesTwoPanelsAndTheFirstReturnsToNormal) {
    FrontFixture f;
    f.host.show();
    auto* first = static_cast<PlayerPanel*>(f.front.panel());
    f.host.mount(first);
    f.front.handle("playback.changed", played("p1", "playing"));
    // Filling the window makes the panel the current widget of the host's central stack, away from
    // its place in the page layout. The checks after the second panel() call show that this move
    // is undone.
    first->setDisplayMode(PlayerPanel::FillWindow);
    ASSERT_EQ(f.host.stack()->currentWidget(), first);
    // Asking again while the first panel fills the window must bring that one back to its page
    // before the new one takes over; otherwise the stack would keep a page for a panel the front
    // no longer drives.
    auto* second = static_cast<PlayerPanel*>(f.front.panel());
    EXPECT_NE(first, second);
    EXPECT_EQ(f.front.currentPanel(), second);
    EXPECT_EQ(first->displayMode(), PlayerPanel::Normal);
    EXPECT_EQ(first->parentWidget(), f.host.page);
    EXPECT_EQ(f.host.stack()->currentIndex(), 0);
    EXPECT_EQ(f.host.stack()->count(), 1);
    // The new panel is brought up to date at once.
    EXPECT_FALSE(second->isHidden());
    EXPECT_EQ(second->titleLabel()->text(), QStringLiteral("Clip.mp4"));
}

TEST(FilePlaybackTest, ClearPlayerHidesUntilANewItem) {
    FrontFixture f;
    auto* panel = static_cast<PlayerPanel*>(f.front.panel());
    f.host.mount(panel);
    f.host.show();
    f.front.handle("playback.changed", played("p1", "playing"));
    // Created after the item is shown, so it counts only what clearPlayer() emits.
    QSignalSpy queue(&f.front, &FilePlayback::queueChanged);
    f.front.clearPlayer();
    EXPECT_EQ(queue.count(), 1);
    EXPECT_TRUE(panel->isHidden());
    EXPECT_FALSE(f.front.hasMedia());
    // Another event for the cleared item must not bring the panel back; only a different play id,
    // "p2" below, does.
    f.front.handle("playback.changed", played("p1", "paused"));
    EXPECT_TRUE(panel->isHidden());
    f.front.handle("playback.changed", played("p2", "playing"));
    EXPECT_FALSE(panel->isHidden());
}

TEST(FilePlaybackTest, FullscreenSetting) {
    const std::vector<std::pair<QString, bool>> cases{{QStringLiteral("true"), true},
                                                      {QStringLiteral("maybe"), false},
                                                      {QStringLiteral("0"), false}};
    for (const auto& [value, full] : cases) {
        FrontFixture f;
        // The value is stored as text before the panel exists and the item arrives, so it is in
        // place whenever it is read. Only "true" turns full screen on; the unknown word "maybe"
        // counts as off, like "0".
        f.host.settings().setValue(QString::fromLatin1(settings::playbackFullscreen), value);
        auto* panel = static_cast<PlayerPanel*>(f.front.panel());
        f.host.mount(panel);
        f.host.show();
        f.front.handle("playback.changed", played("p1", "playing"));
        EXPECT_EQ(panel->displayMode() == PlayerPanel::FullScreen, full) << value.toStdString();
        // resetView() has to end in the normal mode from either start, full screen or not.
        panel->resetView();
        EXPECT_EQ(panel->displayMode(), PlayerPanel::Normal);
    }
}

TEST(FilePlaybackTest, FramesAndNotificationOutliveTheFront) {
    // Both are declared outside the block so that they are still held when the fixture, and the
    // front with it, is destroyed at the closing brace.
    std::function<void()> notify;
    std::shared_ptr<PlaybackFrames> frames;
    {
        FrontFixture f;
        notify = f.front.cast_frame_notification();
        frames = f.front.sharedFrames();
        // Two rows of two pixels with four bytes each: 2 * 4 gives the stride of 8 passed to the
        // sink, and 2 * 8 the 16 bytes of the array.
        const unsigned char pixels[16] = {0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0};
        velvane::FrameSink sink = make_frame_sink(frames);
        sink(pixels, 2, 2, 8, 0);
        f.front.handle("playback.changed", played("p1", "playing"));
        // The sink only delivered the frame; takeFrame() is the step after which displayImage()
        // returns it, until clearFrames() empties it again.
        EXPECT_TRUE(f.front.takeFrame());
        EXPECT_EQ(f.front.displayImage().size(), QSize(2, 2));
        f.front.clearFrames();
        EXPECT_TRUE(f.front.displayImage().isNull());
    }
    notify();  // no receivers left; must not crash
    // Anything that notify() queued is delivered here, so a late call into the destroyed front
    // would show up within this test.
    testing::processEvents();
}

}  // namespace
}  // namespace vlui
