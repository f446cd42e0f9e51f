/*
 * Exercises the AirPlay receiver from both sides: its public calls go in from the tests, and its
 * callbacks are invoked by the tests as a server would invoke them. A fake table of glue functions
 * keeps the creation arguments and the callback table in one global record, which the fixture
 * resets before it builds a receiver. The callbacks exist only once start has run, so tests start
 * the receiver before they send events, media or photos. Results are then read back through
 * take_events, the stored playback status, returned paths and the files on disk. The last test
 * swaps the fake for the real server and talks to it over TCP.
 */
#include "receivers/airplay_receiver.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "receivers/airplay_glue.hpp"
#include "receivers/airplay_receiver_options.hpp"
#include "tests/support/harness.hpp"
#include "tests/receivers/rtsp_info.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A glue that runs no server: it keeps what the receiver gave it, so the
// test calls the receiver's callbacks as the server's threads would.
struct GlueRecord {
    int creates = 0;
    int destroys = 0;
    // When set, fake_create still records its arguments but returns null, so a failed attempt
    // counts in creates.
    bool fail = false;
    std::string name;
    std::vector<std::uint8_t> address;
    std::string key_file;
    std::uint32_t width = 0, height = 0, max_fps = 0;
    // Starts at -1 so that neither 0 nor 1 can match unless creation really passed a value.
    int hevc = -1;
    AirPlayCallbacks callbacks;
};

// Global because the fake functions get no argument that leads back to the fixture.
GlueRecord glue;
// Only the address of this int matters: it serves as a non-null handle and is never read as a real
// glue object.
int glue_object;

AirPlayGlue* fake_create(const char* name, const std::uint8_t* hw_addr, const char* key_file,
                         std::uint32_t width, std::uint32_t height, std::uint32_t max_fps,
                         int hevc, const AirPlayCallbacks* callbacks) {
    ++glue.creates;
    glue.name = name;
    // Copies the six bytes now, so the record doesn't depend on how long the receiver keeps its
    // array.
    glue.address.assign(hw_addr, hw_addr + 6);
    glue.key_file = key_file;
    glue.width = width;
    glue.height = height;
    glue.max_fps = max_fps;
    glue.hevc = hevc;
    // A copy of the whole table, context pointer included. It outlives fake_destroy, which lets a
    // test ask for the playback status after stop.
    glue.callbacks = *callbacks;
    if (glue.fail) return nullptr;
    return reinterpret_cast<AirPlayGlue*>(&glue_object);
}

void fake_destroy(AirPlayGlue* object) {
    // The receiver must hand back the very handle that creation gave it; a null or stale pointer
    // fails here.
    EXPECT_EQ(object, reinterpret_cast<AirPlayGlue*>(&glue_object));
    ++glue.destroys;
}

std::uint16_t fake_port(AirPlayGlue*) { return 7000; }

AirPlayGlueEntries fake_entries() {
    AirPlayGlueEntries entries;
    entries.create = fake_create;
    entries.destroy = fake_destroy;
    entries.port = fake_port;
    return entries;
}

// Settings that pass validation as they stand; tests change one or two fields to reach a
// particular case. The leading digits a1b2c3d4e5f6 become the hardware address a2:b2:c3:d4:e5:f6.
AirPlayConfig valid_config(const fs::path& directory) {
    AirPlayConfig config;
    config.name = "Living room";
    config.deviceId = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    config.directory = directory;
    config.width = 1920;
    config.height = 1080;
    config.maxFps = 60;
    config.hevc = true;
    return config;
}

unsigned mode_of(const fs::path& path) {
    // Zero-initialised, so a failed stat reports a failure and yields mode 0 rather than garbage.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The receiver picks the image type from the leading bytes. FF D8 FF is enough for JPEG, while PNG
// needs more than its first four signature bytes. What follows the signatures here is filler, not
// a decodable picture.
const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4};
const Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};

class AirPlayReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears counters, the fail switch and the callbacks left by the previous test, whose
        // context pointed at a receiver that is gone.
        glue = GlueRecord{};
        receiver = make_airplay_receiver(fake_entries());
    }

    // A failed assertion here returns from this helper only, so the calling test carries on.
    void start() { ASSERT_EQ(receiver->start(valid_config(dir.path())), 7000); }

    void event(int code, int p1 = 0, int p2 = 0, int p3 = 0) {
        glue.callbacks.on_event(glue.callbacks.context, code, p1, p2, p3);
    }
    // The codec number comes out as params[0] of the queued record and pts as ptsUs.
    void media(bool video, const Bytes& data, std::int64_t pts = 0, int codec = 1) {
        glue.callbacks.on_media(glue.callbacks.context, video ? 1 : 0, data.data(),
                                static_cast<int>(data.size()), pts, codec);
    }
    // The photo path, or "" for a refusal.
    std::string photo(const std::string& action, const std::string& key, const Bytes& data,
                      const std::string& session = "session-1") {
        // The callback returns a C string that the caller owns and must release with free, so the
        // text is copied first.
        char* path = glue.callbacks.on_photo(glue.callbacks.context, action.c_str(), key.c_str(),
                                             session.c_str(),
                                             reinterpret_cast<const char*>(data.data()),
                                             static_cast<int>(data.size()));
        if (path == nullptr) return "";
        std::string text = path;
        std::free(path);
        return text;
    }
    AirPlayPlaybackStatus stored_status() {
        AirPlayPlaybackStatus status;
        // A value the tests don't expect, so a callback that wrote nothing can't pass for state 0.
        status.state = -1;
        glue.callbacks.playback_status(glue.callbacks.context, &status);
        return status;
    }
    // Lists every name in the folder, not just photos. The fake glue writes no key file, so other
    // names appear only where a test put them there.
    std::set<std::string> photo_files() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path() / "airplay")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Declared before the receiver and therefore destroyed after it, so the folder still exists
    // while the fixture lets go of the receiver.
    testing::TempDir dir;
    std::shared_ptr<AirPlayReceiver> receiver;
};

TEST_F(AirPlayReceiverTest, StartMakesAPrivateFolderAndHandsTheGlueItsSettings) {
    fs::create_directories(dir.path() / "airplay");
    // The folder exists beforehand with wider permissions, so the 0700 check proves that start
    // tightens an existing folder and doesn't merely create a private one.
    fs::permissions(dir.path() / "airplay", fs::perms(0755));
    start();
    EXPECT_EQ(mode_of(dir.path() / "airplay"), 0700u);
    EXPECT_EQ(glue.creates, 1);
    EXPECT_EQ(glue.name, "Living room (AirPlay)");
    EXPECT_EQ(glue.key_file, (dir.path() / "airplay" / "identity.key").string());
    EXPECT_EQ(glue.width, 1920u);
    EXPECT_EQ(glue.height, 1080u);
    EXPECT_EQ(glue.max_fps, 60u);
    EXPECT_EQ(glue.hevc, 1);
    // A restart destroys the old server first.
    start();
    EXPECT_EQ(glue.destroys, 1);
    receiver->stop();
    EXPECT_EQ(glue.destroys, 2);
    // A second stop has nothing left to destroy, so the count stays at 2.
    receiver->stop();
    EXPECT_EQ(glue.destroys, 2);
}

TEST_F(AirPlayReceiverTest, InvalidSettingsAreRefusedBeforeTheFolderExists) {
    struct Case {
        const char* name;
        std::string id;
        std::uint32_t height;
        std::uint32_t fps;
    };
    // Each row breaks one rule and keeps the rest valid. "0123-4567-89a" has 13 characters but
    // only 11 hex digits without its dashes, one short of the 12 that six address bytes need.
    const Case cases[] = {
        {"11 characters", "a1b2c3d4e5f", 1080, 60},
        {"an upper-case letter", "A1b2c3d4e5f60718", 1080, 60},
        {"too few hex digits once the dashes go", "0123-4567-89a", 1080, 60},
        {"dashes only", "------------", 1080, 60},
        {"height 900", "a1b2c3d4e5f6", 900, 60},
        {"frame rate 50", "a1b2c3d4e5f6", 720, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AirPlayConfig config = valid_config(dir.path());
        config.deviceId = c.id;
        config.height = c.height;
        config.maxFps = c.fps;
        try {
            receiver->start(config);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid AirPlay identity or display settings");
        }
        // Validation comes before any change on disk, so a refused start leaves no folder behind.
        EXPECT_FALSE(fs::exists(dir.path() / "airplay"));
    }
    EXPECT_EQ(glue.creates, 0);
}

TEST_F(AirPlayReceiverTest, AFailedServerCreationLeavesTheReceiverStopped) {
    glue.fail = true;
    try {
        receiver->start(valid_config(dir.path()));
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "AirPlay receiver unavailable");
    }
    // There is no handle after a failed creation, so stop must not call destroy.
    receiver->stop();
    EXPECT_EQ(glue.destroys, 0);
}

TEST_F(AirPlayReceiverTest, TheAdvertisedNameIsCutOnACharacterBoundary) {
    const std::string ascii60(60, 'n');
    // Bytes 52 and 53 (1-based) are one two-byte character.
    const std::string split = std::string(51, 'x') + "\xC3\xA9" + "tail";
    // A three-byte character over the cut.
    const std::string three = std::string(52, 'y') + "\xE2\x82\xAC";
    struct Case {
        std::string name;
        std::string expected;
    };
    // A name keeps at most 53 bytes before the 10-byte suffix, 63 in all, which is the longest DNS
    // label. In the three-byte case 52 + 3 = 55 bytes, and a plain cut at 53 would leave one stray
    // byte of the character, so the whole character goes and 52 bytes remain. An empty name is
    // accepted.
    const Case cases[] = {
        {ascii60, ascii60.substr(0, 53) + " (AirPlay)"},
        {split, std::string(51, 'x') + " (AirPlay)"},
        {three, std::string(52, 'y') + " (AirPlay)"},
        {std::string(53, 'z'), std::string(53, 'z') + " (AirPlay)"},
        {"", " (AirPlay)"},
    };
    for (const auto& c : cases) {
        AirPlayConfig config = valid_config(dir.path());
        config.name = c.name;
        receiver->start(config);
        EXPECT_EQ(glue.name, c.expected);
    }
}

TEST_F(AirPlayReceiverTest, TheHardwareAddressComesFromTheDeviceId) {
    struct Case {
        const char* id;
        std::vector<std::uint8_t> address;
    };
    // Dashes are dropped and the first 12 hex digits give six bytes; later digits are ignored. In
    // the first byte bit 0x02 is set and bit 0x01 cleared, marking a locally administered unicast
    // address: A1 becomes A2, 00 and 01 both become 02, and FF becomes FE.
    const Case cases[] = {
        {"a1b2c3d4e5f60718", {0xA2, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
        {"00112233445566", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"0123-4567-89ab", {0x02, 0x23, 0x45, 0x67, 0x89, 0xAB}},
        {"ff-ee-dd-cc-bb-aa-99", {0xFE, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        AirPlayConfig config = valid_config(dir.path());
        config.deviceId = c.id;
        receiver->start(config);
        EXPECT_EQ(glue.address, c.address);
    }
}

TEST_F(AirPlayReceiverTest, ANewSessionStartsAGenerationAheadOfEarlierRecords) {
    start();
    // One video and one audio record wait in the queue so that code 10 has something of both kinds
    // to discard.
    media(true, {0, 0, 0, 1}, 100, 1);
    media(false, {1, 2}, 200, 4);
    event(10);
    event(1, 1, 1920, 1080);
    const auto events = receiver->take_events();
    // Four callbacks but two records: code 10 emptied the queue before adding its own record, and
    // the later event joined the same generation.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, 0);
    EXPECT_EQ(events[0].code, 10);
    EXPECT_EQ(events[1].code, 1);
    EXPECT_EQ(events[1].params, (std::array<std::int32_t, 3>{1, 1920, 1080}));
    EXPECT_EQ(events[1].generation, events[0].generation);

    media(true, {7}, 300, 2);
    const auto more = receiver->take_events();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].generation, events[0].generation);
    EXPECT_EQ(more[0].params[0], 2);
    EXPECT_EQ(more[0].ptsUs, 300);
    EXPECT_EQ(more[0].bytes, Bytes{7});
    // Code 10 raised the generation above the media's (which were dropped).
    event(10);
    EXPECT_EQ(receiver->take_events().at(0).generation, events[0].generation + 1);
    // take_events drains the queue, so a second call straight after finds nothing.
    EXPECT_TRUE(receiver->take_events().empty());
}

TEST_F(AirPlayReceiverTest, OverflowLeavesExactlyOneErrorRecord) {
    start();
    // Exactly 256 records fit. The 257th in the next round discards all that are waiting and
    // leaves a single code 9 record in their place.
    for (int i = 0; i < 256; ++i) event(8, -i);
    EXPECT_EQ(receiver->take_events().size(), 256u);
    for (int i = 0; i < 257; ++i) event(8, -i);
    auto events = receiver->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 0);
    EXPECT_EQ(events[0].code, 9);
    EXPECT_EQ(events[0].params, (std::array<std::int32_t, 3>{0, 0, 0}));

    // 16 MiB of payload: the record that would pass the bound overflows.
    const Bytes eight(8 * 1024 * 1024, 0x55);
    media(true, eight);
    media(true, eight);
    EXPECT_EQ(receiver->take_events().size(), 2u);
    // Two payloads of 8 MiB reach 16777216 bytes, which is still allowed; the single byte that
    // follows passes the bound and triggers the overflow, although only three records are
    // involved.
    media(true, eight);
    media(true, eight);
    media(true, {1});
    events = receiver->take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 9);
    EXPECT_TRUE(events[0].bytes.empty());
    // The byte count restarts after take_events.
    media(true, eight);
    media(true, eight);
    EXPECT_EQ(receiver->take_events().size(), 2u);
}

TEST_F(AirPlayReceiverTest, MediaAndUrlCallbacksFillTheirRecords) {
    start();
    // A negative size drops the call, while size 0 with null data is a valid empty record. That is
    // why four calls give three records.
    glue.callbacks.on_media(glue.callbacks.context, 1, nullptr, -1, 5, 1);  // dropped
    glue.callbacks.on_media(glue.callbacks.context, 0, nullptr, 0, 5, 1);   // empty payload
    glue.callbacks.on_video(glue.callbacks.context, 0, "http://127.0.0.1/a.mp4", 0.25, 1);
    glue.callbacks.on_video(glue.callbacks.context, 3, nullptr, 0.0, 0);
    const auto events = receiver->take_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, 2);
    EXPECT_TRUE(events[0].bytes.empty());
    EXPECT_EQ(events[1].kind, 3);
    EXPECT_EQ(events[1].code, 0);
    EXPECT_EQ(events[1].text, "http://127.0.0.1/a.mp4");
    EXPECT_EQ(events[1].value, 0.25);
    EXPECT_TRUE(events[1].flag);
    EXPECT_EQ(events[2].code, 3);
    // A null URL is stored as empty text.
    EXPECT_EQ(events[2].text, "");
}

TEST_F(AirPlayReceiverTest, StatusOfAnOldGenerationIsIgnored) {
    start();
    event(10);
    // The generation is read from the record that code 10 queued; updates must carry this number
    // to be accepted.
    const std::uint64_t generation = receiver->take_events().at(0).generation;
    AirPlayPlaybackStatus playing;
    playing.duration = 10;
    playing.position = 2;
    playing.state = 1;
    receiver->update_status(generation - 1, playing);
    // The stale update left the initial state 0 in place.
    EXPECT_EQ(stored_status().state, 0);
    receiver->update_status(generation, playing);
    EXPECT_EQ(stored_status().position, 2);
    EXPECT_EQ(stored_status().state, 1);

    receiver->stop();
    // The same generation was accepted a moment ago, but after stop it no longer counts: the
    // status stays at state 3 with duration and position zero.
    receiver->update_status(generation, playing);
    const AirPlayPlaybackStatus stopped = stored_status();
    EXPECT_EQ(stopped.state, 3);
    EXPECT_EQ(stopped.duration, 0);
    EXPECT_EQ(stopped.position, 0);
}

TEST_F(AirPlayReceiverTest, PhotosAreCachedByKindAndKey) {
    start();
    const fs::path folder = dir.path() / "airplay";
    struct Case {
        const char* name;
        const char* action;
        std::string key;
        Bytes data;
        const char* extension;  // null: refused
    };
    // Type is judged by content, and refused rows store nothing. Both "display" and "cacheOnly"
    // store a file, and a key may have up to 256 bytes inclusive.
    const Case cases[] = {
        {"JPEG", "display", "a", jpeg, ".jpg"},
        {"a bare JPEG header", "cacheOnly", "b", {0xFF, 0xD8, 0xFF}, ".jpg"},
        {"PNG", "cacheOnly", "c", png, ".png"},
        {"GIF", "display", "d", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, nullptr},
        {"two bytes", "display", "e", {0xFF, 0xD8}, nullptr},
        {"a short PNG signature", "display", "f", {0x89, 0x50, 0x4E, 0x47}, nullptr},
        {"a 257-byte key", "display", std::string(257, 'k'), jpeg, nullptr},
        {"a 256-byte key", "display", std::string(256, 'k'), jpeg, ".jpg"},
        {"an unknown action", "displaySlideshow", "g", jpeg, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = photo(c.action, c.key, c.data);
        if (c.extension == nullptr) {
            EXPECT_EQ(path, "");
            continue;
        }
        ASSERT_NE(path, "");
        const fs::path file(path);
        EXPECT_EQ(file.parent_path(), folder);
        EXPECT_EQ(file.extension(), c.extension);
        EXPECT_EQ(testing::read_file(file), std::string(c.data.begin(), c.data.end()));
        EXPECT_EQ(mode_of(file), 0600u);
    }
    // The session name has a length limit too: 257 bytes are refused.
    EXPECT_EQ(photo("display", "x", jpeg, std::string(257, 's')), "");
    // "displayCached" looks up an earlier photo and needs no data; an empty vector may even pass a
    // null pointer. The entry "c" was the third photo stored, hence photo-3. Session and key
    // together identify an entry, so the same key under another session misses.
    EXPECT_EQ(photo("displayCached", "c", {}), (folder / "photo-3.png").string());
    EXPECT_EQ(photo("displayCached", "c", {}, "session-2"), "");
    EXPECT_EQ(photo("displayCached", "never", {}), "");
    // A null argument is refused.
    EXPECT_EQ(glue.callbacks.on_photo(glue.callbacks.context, "display", nullptr, "s",
                                      reinterpret_cast<const char*>(jpeg.data()), 8),
              nullptr);
    EXPECT_EQ(glue.callbacks.on_photo(glue.callbacks.context, "display", "k", "s",
                                      reinterpret_cast<const char*>(jpeg.data()), -1),
              nullptr);
}

// The new image takes the next number even though the key is the same, and a lookup then returns
// only the new path. The type may change as well, here from JPEG to PNG.
TEST_F(AirPlayReceiverTest, AResentKeyGetsANewFileAndTheOldOneGoes) {
    start();
    const std::string first = photo("display", "a", jpeg);
    const std::string second = photo("display", "a", png);
    ASSERT_NE(second, "");
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(photo("displayCached", "a", {}), second);
    EXPECT_EQ(photo_files(), (std::set<std::string>{"photo-2.png"}));
}

TEST_F(AirPlayReceiverTest, EvictionKeepsTheBoundsAndTheShownPhoto) {
    start();
    const std::string shown = photo("display", "key-0", jpeg);
    // With key-0 already stored, these 15 fill the cache to its limit of 16.
    for (int i = 1; i < 16; ++i) {
        ASSERT_NE(photo("cacheOnly", "key-" + std::to_string(i), jpeg), "") << i;
    }
    // The 17th distinct key evicts the oldest that is not on screen: key-1.
    ASSERT_NE(photo("cacheOnly", "key-16", jpeg), "");
    EXPECT_EQ(photo_files().size(), 16u);
    EXPECT_EQ(photo("displayCached", "key-0", {}), shown);
    EXPECT_EQ(photo("displayCached", "key-1", {}), "");
    // A successful lookup also makes its photo the one on screen, which moves the protection from
    // key-0 to key-2. It doesn't renew an entry's age: key-0 was looked up just before, yet it is
    // still the oldest.
    EXPECT_NE(photo("displayCached", "key-2", {}), "");
    // key-2 is now the photo on screen, so the next evicts key-0, the oldest.
    ASSERT_NE(photo("cacheOnly", "key-17", jpeg), "");
    EXPECT_EQ(photo("displayCached", "key-0", {}), "");
    EXPECT_NE(photo("displayCached", "key-2", {}), "");
    // Re-sending a cached key at the limit replaces it without an eviction.
    ASSERT_NE(photo("cacheOnly", "key-17", png), "");
    EXPECT_EQ(photo_files().size(), 16u);
    // key-3 is now the oldest entry not on screen, so it would have been the victim had the
    // replacement evicted anything.
    EXPECT_NE(photo("displayCached", "key-3", {}), "");
}

TEST_F(AirPlayReceiverTest, FourTenMiBPhotosStayWithin32MiB) {
    start();
    Bytes big(10485760, 0x11);
    // These three bytes make the filler pass as a JPEG, so size alone decides the outcome.
    big[0] = 0xFF;
    big[1] = 0xD8;
    big[2] = 0xFF;
    for (int i = 0; i < 4; ++i) ASSERT_NE(photo("cacheOnly", "big-" + std::to_string(i), big), "");
    std::uintmax_t total = 0;
    for (const auto& name : photo_files()) total += fs::file_size(dir.path() / "airplay" / name);
    // Three photos take 31457280 bytes and fit; a fourth would bring the total to 41943040, so the
    // oldest, big-0, is evicted although the count is far below 16.
    EXPECT_LE(total, 33554432u);
    EXPECT_EQ(photo_files().size(), 3u);
    EXPECT_EQ(photo("displayCached", "big-0", {}), "");
    // One byte over the limit of 10485760 for a single photo, so it is refused.
    Bytes too_big(10485761, 0x11);
    too_big[0] = 0xFF;
    too_big[1] = 0xD8;
    too_big[2] = 0xFF;
    EXPECT_EQ(photo("display", "huge", too_big), "");
}

TEST_F(AirPlayReceiverTest, PhotosOfAnEarlierRunGoAtStartAndAllGoAtStop) {
    const fs::path folder = dir.path() / "airplay";
    fs::create_directories(folder);
    // Only photo-, digits, and .jpg or .png count as the receiver's own photos. The near misses
    // and the key file must survive both start and stop.
    for (const char* name : {"photo-1.jpg", "photo-77.png", "photo-x.jpg", "photo-2.gif",
                             "notes.txt", "identity.key"}) {
        testing::write_file(folder / name, "left");
    }
    start();
    EXPECT_EQ(photo_files(),
              (std::set<std::string>{"photo-x.jpg", "photo-2.gif", "notes.txt", "identity.key"}));
    ASSERT_NE(photo("display", "a", jpeg), "");
    ASSERT_NE(photo("cacheOnly", "b", png), "");
    receiver->stop();
    EXPECT_EQ(photo_files(),
              (std::set<std::string>{"photo-x.jpg", "photo-2.gif", "notes.txt", "identity.key"}));
    // The counter is never reset: names are not reused within a run.
    start();
    // The same receiver had already used numbers 1 and 2 before stop, so the next photo is number
    // 3 even though those files are gone.
    EXPECT_EQ(fs::path(photo("display", "a", jpeg)).filename(), "photo-3.jpg");
}

// The real server, in a namespace of its own (its responder multicasts).
TEST(AirPlayReceiverServer, StartsAndStopsTheRealServer) {
    VL_REQUIRE_ROOT();
    const int status = testing::run_in_new_netns([] {
        testing::TempDir dir;
        // Without an argument the receiver uses the real glue entries instead of the fake ones.
        auto receiver = make_airplay_receiver();
        AirPlayConfig config = valid_config(dir.path());
        const std::uint16_t port = receiver->start(config);
        ASSERT_NE(port, 0);
        EXPECT_EQ(mode_of(dir.path() / "airplay"), 0700u);
        // Here the server writes the key file itself, and only its owner may read or write it.
        EXPECT_EQ(mode_of(dir.path() / "airplay" / "identity.key"), 0600u);
        EXPECT_TRUE(testing::tcp_port_accepts("127.0.0.1", port));
        const std::string info = testing::rtsp_get_info(port);
        EXPECT_NE(info.find("macAddress"), std::string::npos);
        // The reply shows the derived address, with the first byte a1 turned into a2, so the value
        // reached the real server and not just the glue call.
        EXPECT_NE(info.find("a2:b2:c3:d4:e5:f6"), std::string::npos);
        receiver->stop();
        // Checked straight after stop, so the listening socket must be closed by the time stop
        // returns.
        EXPECT_FALSE(testing::tcp_port_accepts("127.0.0.1", port));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velvane
