/*
 * Checks the dialog that lists a media item's audio tracks, from the text of one row to the choice
 * that reaches the player. The tests set a fake player's tracks and current item, open the
 * chooser, emit the list's signals by hand, then look at the recorded calls and the host's toasts.
 * Tracks are offered while the item shown by the panel and the item in the player agree, so the
 * fixture gives both the same ids. The last test repeats the choice with a real mpv player and a
 * two-track file.
 */
#include "playback_ui/player_panel.hpp"

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/resources.hpp"
#include "playback_ui/file_playback.hpp"
#include "player/mpv_player.hpp"
#include "tests/playback_ui/playback_test_host.hpp"
#include "tests/player/player_fixtures.hpp"

namespace vlui {
namespace {

using testing::FrontFixture;
using velvane::AudioTrack;
using velvane::Json;

// The media and play ids are parameters because the chooser compares them with the player's
// current item.
Json item(const std::string& playId, const std::string& mediaId) {
    return Json{{"sessionId", "s1"},  {"playId", playId},  {"mediaId", mediaId},
                {"state", "playing"}, {"volume", 1.0},     {"mimeType", "video/x-matroska"},
                {"positionMs", 0},    {"durationMs", 3000}};
}

TEST(TrackChooserTest, RowTexts) {
    const QString sep = QStringLiteral(" · ");
    // Taken from QLocale, so the expected text follows the spelling used by the installed Qt.
    const QString english = QLocale(QLocale::English).nativeLanguageName();
    const QString six =
        localized("audio_track_channels").replace(QStringLiteral("{0}"), QStringLiteral("6"));
    struct Case {
        AudioTrack track;
        int row;
        QString expected;
    };
    const std::vector<Case> cases{
        {{"0:1", " Commentary ", "en_US", false, "ac3", 6},
         1,
         QStringLiteral("Commentary") + sep + english + QStringLiteral(" (en-US)") + sep +
             QStringLiteral("AC-3") + sep + six},
        {{"0:1", "", "", false, "", 0}, 1, QStringLiteral("Track 1")},
        {{"0:3", "", "xx", false, "aac", 0},
         3,
         QStringLiteral("Track 3") + sep + QStringLiteral("AAC")},
        {{"0:1", "", "", false, "pcm_s16le", 0},
         1,
         QStringLiteral("Track 1") + sep + QStringLiteral("PCM")},
        {{"0:1", "", "", false, "Opus", 0},
         1,
         QStringLiteral("Track 1") + sep + QStringLiteral("OPUS")},
        {{"0:1", "", "", false, "opus", 0},
         1,
         QStringLiteral("Track 1") + sep + QStringLiteral("Opus")},
        {{"0:1", "AAC", "", false, "aac", 0}, 1, QStringLiteral("AAC")},  // duplicates go
        {{"0:1", "Main\u202e", "ger", false, "eac3", 2},
         1,
         QStringLiteral("Main") + sep + QLocale(QLocale::German).nativeLanguageName() +
             QStringLiteral(" (ger)") + sep + QStringLiteral("E-AC-3") + sep +
             localized("audio_track_channels").replace(QStringLiteral("{0}"), QStringLiteral("2"))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(audioTrackRowText(c.track, c.row), c.expected) << c.expected.toStdString();
}

// Sets the fake player's current item to the ids sent in the event, so the chooser accepts the two
// as the same item. Tests fill in the tracks themselves before opening it.
struct ChooserFixture : FrontFixture {
    PlayerPanel* panel = nullptr;
    ChooserFixture() {
        panel = static_cast<PlayerPanel*>(front.panel());
        host.mount(panel);
        host.show();
        player->current.mediaId = "m1";
        player->current.playId = "p1";
        player->current.state = "playing";
        front.handle("playback.changed", item("p1", "m1"));
    }
    QListWidget* list() const {
        // Null both when no chooser is open and when the open one has no list, so a test for the
        // empty state must check trackChooser() first. Looked up afresh each time because every
        // opening makes a new dialog.
        return panel->trackChooser() ? panel->trackChooser()->findChild<QListWidget*>() : nullptr;
    }
};

TEST(TrackChooserTest, ListsTracksAndSendsTheChoice) {
    ChooserFixture f;
    f.player->tracks = {{"0:1", "Main", "eng", false, "aac", 2},
                        {"0:2", "Commentary", "ger", true, "aac", 2}};
    f.panel->findChild<QPushButton*>(QStringLiteral("file_tracks"))->click();
    QDialog* dialog = f.panel->trackChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), localized("audio_tracks"));
    QListWidget* list = f.list();
    ASSERT_NE(list, nullptr);
    // The Automatic row comes first, so track index i sits in row i + 1 and two tracks make three
    // rows.
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), localized("audio_track_auto"));
    // An invalid QVariant stands for automatic choice; the other rows carry their track id as a
    // string.
    EXPECT_FALSE(list->item(0)->data(Qt::UserRole).isValid());
    EXPECT_EQ(list->item(2)->data(Qt::UserRole).toString(), QStringLiteral("0:2"));
    // The second track is the selected one, so row 2 is current and is the track row with an icon.
    EXPECT_EQ(list->currentRow(), 2);
    EXPECT_FALSE(list->item(2)->icon().isNull());
    EXPECT_TRUE(list->item(1)->icon().isNull());
    // A second click while open does nothing.
    f.panel->openAudioTracks();
    EXPECT_EQ(f.panel->trackChooser(), dialog);

    emit list->itemClicked(list->item(1));
    EXPECT_TRUE(f.player->called("track 0:1"));
    // The dialog goes away once pending events have run. The dialog and list pointers must not be
    // used after this.
    testing::processEvents();
    EXPECT_EQ(f.panel->trackChooser(), nullptr);

    // The Automatic row sends null.
    f.panel->openAudioTracks();
    ASSERT_NE(f.list(), nullptr);
    // Activation, the signal sent for the keyboard, must lead to the same result as a click.
    emit f.list()->itemActivated(f.list()->item(0));
    EXPECT_TRUE(f.player->called("track auto"));
    EXPECT_TRUE(f.host.toasts.isEmpty());
}

TEST(TrackChooserTest, EmptyStates) {
    {
        ChooserFixture f;  // no tracks
        f.panel->openAudioTracks();
        ASSERT_NE(f.panel->trackChooser(), nullptr);
        // With no tracks a label takes the place of the list.
        EXPECT_EQ(f.list(), nullptr);
        auto* label = f.panel->trackChooser()->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), localized("audio_tracks_empty"));
        f.panel->trackChooser()->reject();
        testing::processEvents();
        EXPECT_EQ(f.panel->trackChooser(), nullptr);
    }
    {
        ChooserFixture f;  // the player plays another item
        f.player->tracks = {{"0:1", "Main", "eng", true, "aac", 2}};
        // The track exists and the media id still matches, so the differing play id alone must
        // keep it from being listed.
        f.player->current.playId = "other";
        f.panel->openAudioTracks();
        ASSERT_NE(f.panel->trackChooser(), nullptr);
        EXPECT_EQ(f.list(), nullptr);
    }
}

TEST(TrackChooserTest, StaleItemToastsAndSendsNothing) {
    ChooserFixture f;
    f.player->tracks = {{"0:1", "Main", "eng", true, "aac", 2},
                        {"0:2", "Commentary", "ger", false, "aac", 2}};
    f.panel->openAudioTracks();
    ASSERT_NE(f.list(), nullptr);
    QListWidget* list = f.list();
    // The player moves on without an event to the front, so the dialog stays open with old rows.
    // The ids therefore have to be compared again when a row is chosen.
    f.player->current.mediaId = "m2";
    f.player->current.playId = "p2";
    emit list->itemClicked(list->item(2));
    EXPECT_FALSE(f.player->called("track 0:2"));
    // Must hold before toasts[0] is read.
    ASSERT_EQ(f.host.toasts.size(), 1);
    EXPECT_EQ(f.host.toasts[0], localized("audio_track_failed"));
    testing::processEvents();
    EXPECT_EQ(f.panel->trackChooser(), nullptr);
}

TEST(TrackChooserTest, ItemChangeRejectsTheChooser) {
    ChooserFixture f;
    f.player->tracks = {{"0:1", "Main", "eng", true, "aac", 2}};
    f.panel->openAudioTracks();
    ASSERT_NE(f.panel->trackChooser(), nullptr);
    // Here the front is told of the new item, so the chooser closes without a choice being made.
    f.front.handle("playback.changed", item("p9", "m9"));
    testing::processEvents();
    EXPECT_EQ(f.panel->trackChooser(), nullptr);
}

// The real player: the two-track mkv switches to the second track.
TEST(TrackChooserTest, RealPlayerSwitches) {
    testing::TestPlaybackHost host;
    // Declared before the front because the factory lambda stores into it by reference. It shares
    // ownership of the player, which lets the test call the player directly.
    std::shared_ptr<velvane::Player> real;
    FilePlayback front(host, [&](velvane::FrameSink sink, bool preview) {
        velvane::MpvPlayerHooks hooks;
        // mpv's null audio output lets the test run on a machine with no sound device.
        hooks.extra_options = {{"ao", "null"}};
        real = velvane::make_mpv_player(std::move(sink), preview, std::move(hooks));
        return real;
    });
    auto* panel = static_cast<PlayerPanel*>(front.panel());
    host.mount(panel);
    host.show();

    velvane::MediaRequest request;
    request.mediaId = "m1";
    request.playId = "p1";
    request.mimeType = "video/x-matroska";
    request.localPath =
        velvane::testing::player_fixture(velvane::testing::PlayerFixture::TwoTracks).string();
    // Loaded straight into the player; the front learns of the item from the event sent further
    // down, with the same ids.
    real->load(request);
    velvane::testing::wait_for_status(
        *real, [](const velvane::PlayerStatus& s) { return s.state == "playing"; });
    // Paused so that the short clip cannot reach its end while the test waits.
    real->pause();
    front.handle("playback.changed", item("p1", "m1"));
    std::vector<AudioTrack> tracks;
    // Polls for up to 10 seconds with the Qt event loop running, since both tracks may not be
    // listed at once.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            tracks = real->audio_tracks();
            return tracks.size() == 2;
        },
        10000));
    // A pause update without mediaId or mimeType. The chooser must still match the item and list
    // its tracks afterwards.
    front.handle("playback.changed", Json{{"sessionId", "s1"},
                                          {"playId", "p1"},
                                          {"state", "paused"},
                                          {"volume", 1.0},
                                          {"positionMs", 0},
                                          {"durationMs", 3000}});
    panel->openAudioTracks();
    auto* list = panel->trackChooser()->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3);
    EXPECT_TRUE(list->item(2)->text().startsWith(QStringLiteral("Commentary")));
    emit list->itemClicked(list->item(2));
    EXPECT_TRUE(host.toasts.isEmpty()) << host.toasts.join('|').toStdString();
    // The emitted click just asks for the switch, so the player's own track list is polled until
    // it marks 0:2 as selected.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const AudioTrack& t : real->audio_tracks())
                if (t.id == "0:2") return t.selected;
            return false;
        },
        10000));
}

}  // namespace
}  // namespace vlui
