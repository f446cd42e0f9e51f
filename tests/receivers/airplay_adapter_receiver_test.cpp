/*
 * Puts the adapter on top of the receiver from make_airplay_receiver, with three stub entries
 * below it instead of a server. The receiver hands its callback table to capture when the adapter
 * starts, and the tests then call those callbacks themselves. After that, adapter->poll() carries
 * what the receiver took in to the recording player and mirror. The table is a global, so the
 * fixture's start must have run before a test touches it.
 */
#include "receivers/airplay_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "receivers/airplay_glue.hpp"
#include "receivers/airplay_receiver_options.hpp"
#include "tests/receivers/recording_doubles.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using testing::CallLog;

// The real receiver under the real adapter, over a glue that runs no
// server: the test plays the server's threads through the receiver's
// callbacks, so both sides' conventions meet (paths, generations, codes).
AirPlayCallbacks server;
int glue_token;

AirPlayGlue* capture(const char*, const std::uint8_t*, const char*, std::uint32_t,
                     std::uint32_t, std::uint32_t, int, const AirPlayCallbacks* callbacks) {
    // Copied by value, so the callbacks stay usable after create has returned.
    server = *callbacks;
    // The receiver only needs a non-null handle. The stubs below ignore it, so the address of an
    // int will do.
    return reinterpret_cast<AirPlayGlue*>(&glue_token);
}
void release(AirPlayGlue*) {}
std::uint16_t port(AirPlayGlue*) { return 7000; }

// The adapter is declared last and so destroyed first, while the folder, the log and the backends
// it was given still exist.
class AirPlayAdapterOverReceiver : public ::testing::Test {
protected:
    AirPlayAdapterOverReceiver() {
        AirPlayGlueEntries entries;
        entries.create = capture;
        entries.destroy = release;
        entries.port = port;
        receiver = make_airplay_receiver(entries);
        adapter = std::make_unique<AirPlayAdapter>(receiver, player, mirror, [this] { ++takeovers; });
        adapter->start(testing::screen_config(dir.path()));
        log.clear();
    }

    std::string photo(const std::string& action, const std::string& key, const std::string& data) {
        // The returned path is a C string that the caller must free. A null result becomes an
        // empty string, and free accepts null.
        char* path = server.on_photo(server.context, action.c_str(), key.c_str(), "session",
                                     data.data(), static_cast<int>(data.size()));
        std::string text = path != nullptr ? path : "";
        std::free(path);
        return text;
    }

    testing::TempDir dir;
    CallLog log;
    int takeovers = 0;
    std::shared_ptr<testing::RecordingPlayer> player =
        std::make_shared<testing::RecordingPlayer>(log);
    std::shared_ptr<testing::RecordingMirror> mirror =
        std::make_shared<testing::RecordingMirror>(log);
    std::shared_ptr<AirPlayReceiver> receiver;
    std::unique_ptr<AirPlayAdapter> adapter;
};

TEST_F(AirPlayAdapterOverReceiver, TheReceiversPhotoPathPassesTheAdaptersCheck) {
    const std::string path = photo("display", "asset", "\xFF\xD8\xFF\xE0 jpeg");
    ASSERT_NE(path, "");
    server.on_video(server.context, 4, path.c_str(), 0.0, 0);
    adapter->poll();
    ASSERT_EQ(player->loaded.size(), 1u);
    EXPECT_EQ(player->loaded[0].localPath, path);
    EXPECT_EQ(player->loaded[0].mimeType, "image/jpeg");
    EXPECT_EQ(adapter->status().value("url", Json("")), path);
    EXPECT_EQ(takeovers, 1);
}

TEST_F(AirPlayAdapterOverReceiver, ANewSessionsMirrorReachesTheMirrorPlayback) {
    const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
    // The same unit is sent before and after event 10. The count of 1 below proves that only the
    // one of the new session reaches the mirror.
    server.on_media(server.context, 1, unit, 5, 100, 1);  // of the old session
    server.on_event(server.context, 10, 0, 0, 0);
    server.on_event(server.context, 1, 1, 1920, 1080);
    server.on_media(server.context, 1, unit, 5, 200, 1);
    adapter->poll();
    EXPECT_EQ(std::count(log.begin(), log.end(), "mirror.push video 1"), 1);
    EXPECT_EQ(adapter->status().at("kind"), "mirror");
    // A stop of the receiver starts a new generation: the adapter's old
    // status must not reach it.
    receiver->stop();
    AirPlayPlaybackStatus status;
    server.playback_status(server.context, &status);
    EXPECT_EQ(status.state, 3);
    adapter->poll();
    // Read again after a poll, because that is when the adapter reports its status; state 3 must
    // survive it.
    server.playback_status(server.context, &status);
    EXPECT_EQ(status.state, 3);
}

}  // namespace
}  // namespace velvane
