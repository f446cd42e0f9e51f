/*
 * Feeds JSON events to a playback front and checks what the panel widget it owns then shows. Each
 * test builds its own fixture, so no state passes from one test to the next. State travels by two
 * paths: events go through front.handle and change the widgets at once, while pixel data goes
 * through the shared frame slot and is seen when the panel is grabbed as an image. Within a test
 * the order of events matters, because later checks compare against what earlier events left
 * behind.
 */
#include "playback_ui/player_panel.hpp"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "ui/resources.hpp"
#include "ui/settings_keys.hpp"
#include "playback_ui/file_playback.hpp"
#include "player/frames/playback_frames.hpp"
#include "tests/playback_ui/playback_test_host.hpp"

namespace vlui {
namespace {

using testing::FrontFixture;
using velvane::Json;

// Builds a complete playback.changed payload for session "s1", so that a test names just the
// fields it cares about.
Json item(const std::string& playId, const std::string& state, Json extra = Json::object()) {
    Json data{{"sessionId", "s1"}, {"playId", playId},  {"state", state},
              {"volume", 1.0},     {"name", "Clip"},    {"mimeType", "video/mp4"},
              {"positionMs", 0},   {"durationMs", 9000}};
    // update() overwrites keys that exist and adds new ones: {"volume", 0.5} replaces the default
    // 1.0, while {"details", ...} is added beside the defaults.
    data.update(extra);
    return data;
}

// Mounts and shows the panel before a test body runs, so that geometry checks work on a widget
// that has been laid out. The panel pointer is borrowed from the front and must not be deleted
// here.
struct PanelFixture : FrontFixture {
    PlayerPanel* panel = nullptr;
    PanelFixture() {
        // The cast is unchecked, so it relies on the front handing out a PlayerPanel.
        panel = static_cast<PlayerPanel*>(front.panel());
        host.mount(panel);
        host.show();
        testing::processEvents();
    }
    // Gives null when no child button has that name. The structure test uses this to prove that a
    // button is absent; other callers use the result directly and so need a name that exists.
    QPushButton* button(const char* name) const {
        return panel->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // Delivers a w × h frame whose left half is red and right half blue.
    void deliverSplit(int w, int h) {
        // Four bytes per pixel in tightly packed rows, which is why the stride passed below is w *
        // 4. The buffer is freed when this function returns.
        std::vector<unsigned char> pixels(static_cast<size_t>(w * h * 4));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                unsigned char* p = &pixels[static_cast<size_t>((y * w + x) * 4)];
                // Bytes run blue, green, red, alpha. For w = 64, columns 0 to 31 become (0, 0,
                // 255, 255), which is red, and columns 32 to 63 become blue.
                p[0] = x < w / 2 ? 0 : 255;  // blue
                p[1] = 0;
                p[2] = x < w / 2 ? 255 : 0;  // red
                p[3] = 255;
            }
        }
        // Writes through a sink built on the front's own shared frames, so the panel finds the
        // picture in the slot it paints from.
        make_frame_sink(front.sharedFrames())(pixels.data(), w, h, w * 4, 0);
    }
};

// The adjacent literals join into one string that is compared character for character, so even a
// changed space in the panel's sheet must be repeated here. Qt reads eight-digit colours as alpha
// first: #66000000 is black at 0x66 / 0xff, or 40 percent opacity.
QString expectedStyleSheet() {
    return QStringLiteral(
        "QWidget#player_header,QWidget#player_footer,QLabel#player_stats{background:#66000000;}"
        "QWidget#player_header QLabel,QWidget#player_footer "
        "QLabel{color:white;background:transparent;} "
        "QLabel#player_volume,QLabel#player_stats{color:white;}QWidget#player_footer "
        "QPushButton,QWidget#player_footer QSlider{background:transparent;border:2px solid "
        "transparent;border-radius:10px;padding:0;}QWidget#player_footer "
        "QPushButton:hover{background:#66000000;} QWidget#player_footer "
        "QPushButton:focus,QWidget#player_footer "
        "QSlider:focus{border-color:#246bfd;background:#66000000;}QWidget#player_footer "
        "QPushButton:pressed{background:#246bfd;} QWidget#player_footer "
        "QSlider::groove:horizontal{height:4px;background:#347bff;}QWidget#player_footer "
        "QSlider::sub-page:horizontal{background:white;} QWidget#player_footer "
        "QSlider::handle:horizontal{width:14px;margin:-5px 0;background:white;border-radius:7px;} "
        "QLabel#player_volume{background:#99000000;padding:8px 12px;}");
}

// Object names are part of the contract: the style sheet selects widgets by them and the tests
// find buttons by them, so a renamed widget would lose its style and its lookup.
TEST(PlayerPanelTest, StructureNamesAndStyleSheet) {
    PanelFixture f;
    PlayerPanel* panel = f.panel;
    EXPECT_EQ(panel->objectName(), QStringLiteral("media_preview"));
    EXPECT_EQ(panel->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(panel->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(panel->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(panel->styleSheet(), expectedStyleSheet());
    EXPECT_EQ(panel->header()->objectName(), QStringLiteral("player_header"));
    EXPECT_EQ(panel->footer()->objectName(), QStringLiteral("player_footer"));
    EXPECT_EQ(panel->volumeLabel()->objectName(), QStringLiteral("player_volume"));
    EXPECT_EQ(panel->statisticsLabel()->objectName(), QStringLiteral("player_stats"));
    EXPECT_EQ(panel->statisticsLabel()->margin(), 8);
    EXPECT_EQ(panel->seekSlider()->objectName(), QStringLiteral("playback_seek"));
    // The slider works in thousandths of the duration, not in milliseconds.
    EXPECT_EQ(panel->seekSlider()->maximum(), 1000);
    // Without tracking, a QSlider holds back valueChanged until the handle is released, so a drag
    // does not report every position on the way.
    EXPECT_FALSE(panel->seekSlider()->hasTracking());
    // Clicks on the header fall through to the widget beneath it. The labels below need the same,
    // as they lie over the picture too.
    EXPECT_TRUE(panel->header()->testAttribute(Qt::WA_TransparentForMouseEvents));
    for (QLabel* label : {panel->titleLabel(), panel->dateLabel(), panel->statusLabel(),
                          panel->volumeLabel(), panel->statisticsLabel()}) {
        // Plain text keeps a media name that happens to contain markup from being rendered as rich
        // text.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->wordWrap());
        EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
    // isHidden() reports the widget's own hidden flag, so the result does not depend on whether
    // its parents are on screen.
    EXPECT_TRUE(panel->volumeLabel()->isHidden());
    EXPECT_TRUE(panel->statisticsLabel()->isHidden());

    // Footer row order and button make-up; no local mute in this role.
    const std::vector<const char*> order{"file_play_pause", "file_stop", "file_tracks", "file_tile",
                                         "file_fullscreen"};
    // The third entry of the footer layout must be a nested layout. For a plain widget layout()
    // gives null, which the assertion catches before row is used.
    auto* row = panel->footer()->layout()->itemAt(2)->layout();
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->count(), static_cast<int>(order.size()));
    for (size_t i = 0; i < order.size(); ++i) {
        // Null for a spacer or another kind of widget, so a foreign entry in the row stops the
        // test here.
        auto* button = qobject_cast<QPushButton*>(row->itemAt(static_cast<int>(i))->widget());
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->objectName(), QString::fromLatin1(order[i]));
        EXPECT_EQ(button->height(), 48);
        EXPECT_EQ(button->iconSize(), QSize(24, 24));
        EXPECT_EQ(button->toolTip(), button->accessibleName());
    }
    EXPECT_EQ(f.button("file_local_mute"), nullptr);
    // No item has been sent yet, so the button offers play. The fill and fullscreen buttons
    // likewise name the action that a click would start.
    EXPECT_EQ(f.button("file_play_pause")->accessibleName(), localized("control_play"));
    EXPECT_EQ(f.button("file_tile")->accessibleName(), localized("fill_window"));
    EXPECT_EQ(f.button("file_fullscreen")->accessibleName(), localized("enter_fullscreen"));
}

TEST(PlayerPanelTest, IdleRefreshHidesOverlays) {
    PanelFixture f;
    // The details give a date, so the label is first seen visible. Without this step the hidden
    // check at the end would prove nothing.
    f.front.handle("playback.changed", item("p1", "playing", {{"details", "2024:03:05 10:11:12"}}));
    EXPECT_FALSE(f.panel->dateLabel()->isHidden());
    f.front.handle("playback.changed", item("p1", "ended"));
    f.front.handle("transport.disconnected", Json{{"sessionId", "s1"}});
    // No play id, no image, no artwork, no MIME type: idle.
    EXPECT_TRUE(f.panel->dateLabel()->isHidden());
    EXPECT_TRUE(f.panel->statisticsLabel()->isHidden());
    EXPECT_TRUE(f.panel->volumeLabel()->isHidden());
    EXPECT_EQ(f.panel->statusLabel()->text(), QString());
}

// One fixture runs through playing, volume changes, a new item, a stop and a cast. The first event
// sets the volume baseline of 1.0 for the checks that follow.
TEST(PlayerPanelTest, RefreshStateRules) {
    PanelFixture f;
    f.front.handle("playback.changed", item("p1", "playing"));
    EXPECT_EQ(f.button("file_play_pause")->accessibleName(), localized("control_pause"));
    EXPECT_TRUE(f.button("file_play_pause")->isEnabled());
    EXPECT_TRUE(f.button("file_stop")->isEnabled());
    EXPECT_TRUE(f.panel->seekSlider()->isEnabled());

    // Volume changes of the same item show the overlay; a new item adopts
    // its volume silently.
    f.front.handle("playback.changed", item("p1", "playing", {{"volume", 0.995}}));
    // From 1.0 to 0.995 is half a percentage point, too small a change to raise the overlay.
    EXPECT_TRUE(f.panel->volumeLabel()->isHidden());
    f.front.handle("playback.changed", item("p1", "playing", {{"volume", 0.5}}));
    EXPECT_FALSE(f.panel->volumeLabel()->isHidden());
    EXPECT_EQ(f.panel->volumeLabel()->text(),
              localized("volume_percent").replace(QStringLiteral("{0}"), QStringLiteral("50")));
    // Hidden by hand so that the next check can tell whether the p2 event raised it again. The
    // drop from 0.5 to 0.1 would be large enough if the item were the same.
    f.panel->volumeLabel()->hide();
    f.front.handle("playback.changed", item("p2", "playing", {{"volume", 0.1}}));
    EXPECT_TRUE(f.panel->volumeLabel()->isHidden());

    f.front.handle("playback.changed", item("p2", "stopped"));
    // A stopped item turns off play, tracks and seeking but keeps stop usable. The controls are
    // disabled here, whereas a cast hides them.
    EXPECT_FALSE(f.button("file_play_pause")->isEnabled());
    EXPECT_FALSE(f.button("file_tracks")->isEnabled());
    EXPECT_TRUE(f.button("file_stop")->isEnabled());
    EXPECT_FALSE(f.panel->seekSlider()->isEnabled());

    // A live cast hides the transport controls and the stop button.
    f.front.handle("cast.changed", Json{{"state", "receiving"}, {"streamId", "st"}});
    EXPECT_TRUE(f.button("file_stop")->isHidden());
    EXPECT_TRUE(f.button("file_play_pause")->isHidden());
    EXPECT_TRUE(f.panel->seekSlider()->isHidden());
    EXPECT_TRUE(f.panel->statusLabel()->isHidden());
}

TEST(PlayerPanelTest, StillImageControlsFollowTheImageDuration) {
    {
        // A peer's still image keeps the 5000 ms image duration: controls shown.
        PanelFixture f;
        f.front.handle("playback.changed", item("img", "playing", {{"mimeType", "image/png"}}));
        // The event said 9000 ms, so the 5000 does not come from the payload's durationMs.
        ASSERT_EQ(f.front.imageDurationMs(), 5000u);
        EXPECT_FALSE(f.button("file_play_pause")->isHidden());
        EXPECT_FALSE(f.panel->seekSlider()->isHidden());
        EXPECT_FALSE(f.button("file_tracks")->isHidden());
        EXPECT_FALSE(f.panel->statusLabel()->isHidden());
    }
    {
        // A renderer's image: duration 0, no transport controls.
        PanelFixture f;
        // The dlna payload carries no play id, so one is put into the player's status before the
        // event is sent.
        f.player->current.playId = "dlna-1";
        f.front.handle("dlna.changed", Json{{"state", "playing"},
                                            {"generation", 1},
                                            {"mimeType", "image/jpeg"},
                                            {"positionMs", 0},
                                            {"durationMs", 0}});
        ASSERT_EQ(f.front.imageDurationMs(), 0u);
        EXPECT_TRUE(f.button("file_play_pause")->isHidden());
        EXPECT_TRUE(f.panel->seekSlider()->isHidden());
        EXPECT_TRUE(f.button("file_tracks")->isHidden());
        EXPECT_TRUE(f.panel->statusLabel()->isHidden());
        // Stop remains, so an image without a duration can still be ended from the panel.
        EXPECT_FALSE(f.button("file_stop")->isHidden());
    }
}

TEST(PlayerPanelTest, StatusTextAndSlider) {
    PanelFixture f;
    f.front.handle("playback.changed",
                   item("p1", "paused", {{"positionMs", 3723000}, {"durationMs", 5400000}}));
    // 3723000 ms is 3723 s, or 62 * 60 + 3. Minutes keep counting past 59 and do not roll over
    // into hours.
    EXPECT_EQ(f.panel->statusLabel()->text(), QStringLiteral("Paused  62:03 / 90:00"));
    EXPECT_TRUE(f.panel->seekSlider()->isEnabled());
    // 3723000 * 1000 / 5400000 is 689.4, which is stored as 689.
    EXPECT_EQ(f.panel->seekSlider()->value(), 689);
    // rfind with position 0 is a starts-with test. empty() is checked first because back() needs
    // at least one recorded call.
    EXPECT_TRUE(f.player->calls.empty() ||
                f.player->calls.back().rfind("resize", 0) == 0);  // the refresh sent no seek

    // Part seconds are cut off, not rounded: 59999 ms gives 0:59. 4504000 ms is 75 * 60 + 4
    // seconds, hence 75:04.
    const std::vector<std::pair<std::int64_t, QString>> times{{0, QStringLiteral("0:00")},
                                                              {4504000, QStringLiteral("75:04")},
                                                              {59999, QStringLiteral("0:59")},
                                                              {7201000, QStringLiteral("120:01")}};
    for (const auto& [ms, text] : times) EXPECT_EQ(formatPlaybackTime(ms), text) << ms;

    // A duration of 0 gives no position to work out, so the slider must go from 689 back to 0 and
    // refuse input.
    f.front.handle("playback.changed", item("p1", "loading", {{"durationMs", 0}}));
    EXPECT_TRUE(f.panel->statusLabel()->text().startsWith(localized("media_loading")));
    EXPECT_FALSE(f.panel->seekSlider()->isEnabled());
    EXPECT_EQ(f.panel->seekSlider()->value(), 0);
}

// The wording depends on where the date came from. A bare date in the details reads "Taken on"; a
// "media-date:" prefix or the player's creation date reads "Media date". Month 13, free text and a
// trailing "x" are rejected whole, which hides the label.
TEST(PlayerPanelTest, MediaDateLine) {
    struct Case {
        const char* details;
        const char* creation;
        QString expected;  // empty: hidden
    };
    const std::vector<Case> cases{
        {"2024:03:05 10:11:12", "", QStringLiteral("Taken on March 5, 2024")},
        {"media-date:2024-03-05", "", QStringLiteral("Media date: March 5, 2024")},
        {"", "2024-03-05T10:11:12.000000Z", QStringLiteral("Media date: March 5, 2024")},
        {"20240305", "", QStringLiteral("Taken on March 5, 2024")},
        {"2024:13:05 10:11:12", "", QString()},
        {"holiday 2024", "", QString()},
        {"2024-03-05x", "", QString()},
    };
    for (const Case& c : cases) {
        PanelFixture f;
        // Set before the event, because handling the event is what fills the label. A new fixture
        // for each case keeps an earlier date from showing through.
        f.player->info.creationDate = c.creation;
        f.front.handle("playback.changed", item("p1", "playing", {{"details", c.details}}));
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(f.panel->dateLabel()->isHidden()) << c.details;
        } else {
            EXPECT_FALSE(f.panel->dateLabel()->isHidden()) << c.details;
            EXPECT_EQ(f.panel->dateLabel()->text(), c.expected) << c.details;
        }
    }
}

TEST(PlayerPanelTest, StatisticsOverlay) {
    PanelFixture f;
    f.player->info.width = 1280;
    f.player->info.height = 720;
    f.player->info.fps = 30;
    f.player->info.videoFormat = "h264";
    f.front.handle("playback.changed", item("p1", "playing"));
    EXPECT_TRUE(f.panel->statisticsLabel()->isHidden());  // setting off by default

    // The setting is switched on between two items, and the p2 event then brings the panel up to
    // date.
    f.host.settings().setValue(QString::fromLatin1(settings::castStatistics), true);
    f.front.handle("playback.changed", item("p2", "playing"));
    QLabel* stats = f.panel->statisticsLabel();
    ASSERT_FALSE(stats->isHidden());
    EXPECT_EQ(stats->text(), statisticsText(1280, 720, 30, localized("cast_codec_h264")));
    EXPECT_EQ(stats->y(), 12);
    // The label keeps 12 pixels from the right edge: a 200 pixel label in a 640 pixel panel starts
    // at 640 - 200 - 12 = 428.
    EXPECT_EQ(stats->x(), f.panel->width() - stats->width() - 12);

    f.panel->setLayoutDirection(Qt::RightToLeft);
    // No event is sent in between, so the change of direction alone must move the label to the
    // left edge.
    EXPECT_EQ(stats->x(), 12);
    EXPECT_EQ(stats->y(), 12);
    EXPECT_TRUE(f.panel->titleLabel()->alignment() & Qt::AlignRight);
    f.panel->setLayoutDirection(Qt::LeftToRight);

    // Audio items and images never show statistics.
    f.front.handle("playback.changed", item("p3", "playing", {{"mimeType", "audio/mp4"}}));
    // The setting is still on and the player still reports 1280 × 720 h264, so the audio MIME type
    // alone has to hide the label.
    EXPECT_TRUE(stats->isHidden());
}

TEST(PlayerPanelTest, ArtworkIsPaintedForAudio) {
    PanelFixture f;
    f.host.resize(960, 800);
    testing::processEvents();
    f.front.handle("playback.changed", item("song", "playing", {{"mimeType", "audio/mp4"}}));
    EXPECT_TRUE(f.front.artwork());
    // A frame that arrives for an audio item stays in the slot.
    f.deliverSplit(64, 36);
    const QImage shot = f.panel->grab().toImage();
    // Checked after the grab, since painting is the moment at which a waiting frame could have
    // been taken from the slot.
    EXPECT_TRUE(f.front.displayImage().isNull());
    ASSERT_FALSE(shot.isNull());
    int bright = 0;
    // Samples every eighth pixel both ways; a 640 × 360 image would give 80 * 45 = 3600 probes.
    // More than 20 must be clearly brighter than black.
    for (int y = 0; y < shot.height(); y += 8)
        for (int x = 0; x < shot.width(); x += 8)
            if (qGray(shot.pixel(x, y)) > 24) ++bright;
    EXPECT_GT(bright, 20);
    // The centre holds the disc, not pure red or blue.
    const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
    EXPECT_FALSE(centre.red() > 200 && centre.blue() < 50);
}

TEST(PlayerPanelTest, PictureIsTopAlignedInNormalAndCentredWhenFilling) {
    PanelFixture f;
    f.front.handle("playback.changed", item("p1", "playing"));
    f.deliverSplit(160, 90);
    f.host.resize(800, 600);
    testing::processEvents();

    // Normal: 16:9 and top-aligned.
    f.panel->resize(640, 480);
    QImage shot = f.panel->grab().toImage();
    // The full width of 640 gives a height of 640 * 9 / 16 = 360, leaving 120 black rows below.
    EXPECT_EQ(f.panel->fittedRect(QSize(160, 90)), QRect(0, 0, 640, 360));
    // Probes sit between the header and the footer overlays.
    EXPECT_GT(shot.pixelColor(160, 200).red(), 200);
    EXPECT_GT(shot.pixelColor(480, 200).blue(), 200);
    EXPECT_LT(qGray(shot.pixel(160, 390)), 10);  // black below (a centred picture reaches 420)

    // FillWindow: the whole central area, picture centred vertically.
    f.panel->setDisplayMode(PlayerPanel::FillWindow);
    // The mode change moves the panel within the host, so layout has to settle before its size is
    // read.
    testing::processEvents();
    ASSERT_EQ(f.host.stack()->currentWidget(), f.panel);
    shot = f.panel->grab().toImage();
    const int W = f.panel->width();
    const int H = f.panel->height();
    // Cross-multiplied form of H / W > 9 / 16, which avoids integer division. If it failed, there
    // would be no black bands to probe.
    ASSERT_GT(H * 16, W * 9) << "the host must be taller than 16:9";
    const QRect fitted = f.panel->fittedRect(QSize(160, 90));
    EXPECT_EQ(fitted.width(), W);
    // Integer centring as QRect does it. For W = 800 and H = 600 the picture is 450 high, and 299
    // - 224 puts its top at 75.
    EXPECT_EQ(fitted.top(), (H - 1) / 2 - (fitted.height() - 1) / 2);
    // Leaves room for the probes at row 2 and row H - 3, which must fall outside the picture.
    EXPECT_GT(fitted.top(), 4);
    EXPECT_LT(qGray(shot.pixel(W / 4, 2)), 10);  // black above
    EXPECT_GT(shot.pixelColor(W / 4, H / 2).red(), 200);
    EXPECT_GT(shot.pixelColor(3 * W / 4, H / 2).blue(), 200);
    EXPECT_LT(qGray(shot.pixel(W / 2, H - 3)), 10);  // black below

    // Sideways fit: centred horizontally.
    f.panel->resize(800, 300);
    // Height now limits the fit: 300 * 16 / 9 gives 533, and 399 - 266 gives the left edge 133.
    EXPECT_EQ(f.panel->fittedRect(QSize(160, 90)), QRect(133, 0, 533, 300));
}

}  // namespace
}  // namespace vlui
