/*
 * Exercises the stream functions through which libmpv reads peer media, first over file-backed and
 * throwing readers, then over loopback HTTPS servers, and at the end through a whole player. A
 * failed open throws, while a failed read or seek returns -1, because those calls are made from C
 * code. A refused seek or a failed read leaves the reader's position alone, so the stream can go
 * on afterwards. A cancel is final: it ends a blocked read and makes later reads and seeks return
 * -1.
 */
#include "player/media_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "player/mpv_player.hpp"
#include "tests/player/pinned_media_server.hpp"
#include "tests/player/scripted_media_server.hpp"
#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

struct OpenStream {
    MediaStreamCookie* cookie = nullptr;
    // Closes the stream when the scope ends, also when an ASSERT returns early. If the open
    // throws, no OpenStream exists and there is nothing to close.
    ~OpenStream() {
        if (cookie != nullptr) {
            media_stream_close(cookie);
        }
    }
};

// A reader that fails while `failing` is set, like a range answer whose
// length changed; works again once it is cleared.
class FlakyReader : public MediaStreamReader {
public:
    explicit FlakyReader(std::shared_ptr<bool> failing) : failing_(std::move(failing)) {}
    std::int64_t read(char* buffer, std::uint64_t count) override {
        // Throws before position_ moves, which is what lets a test see that a failed read keeps
        // its place.
        if (*failing_) {
            throw std::runtime_error("Media range or length changed");
        }
        // Reads are cut at the end of the ten bytes: at position 4 a request for 16 gives 6, and
        // at position 10 it gives 0. The subtraction is unsigned, so the position must not exceed
        // 10.
        const auto n = std::min<std::uint64_t>(count, 10 - position_);
        std::fill(buffer, buffer + n, 'x');
        position_ += n;
        return static_cast<std::int64_t>(n);
    }
    std::uint64_t size() const override { return 10; }
    std::uint64_t position() const override { return position_; }
    void set_position(std::uint64_t position) override { position_ = position; }

private:
    // Shared with the test, because the stream owns the reader and the test still has to flip the
    // flag after the open.
    std::shared_ptr<bool> failing_;
    std::uint64_t position_ = 0;
};

class MediaStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "item.bin";
        // The last 24 bytes differ from the rest, so a read at offset 1000 shows by its content
        // that the seek took effect.
        testing::write_file(path_, std::string(1000, 'a') + std::string(24, 'b'));
        request_.url = path_.string();
    }

    testing::TempDir dir_;
    std::filesystem::path path_;
    MediaRequest request_;
};

TEST_F(MediaStreamTest, SeekToTheSizeReadsTheEndAndBeyondIsRefused) {
    OpenStream stream{open_media_stream(request_, nullptr, testing::file_reader_factory())};
    EXPECT_EQ(media_stream_size(stream.cookie), 1024);
    char buffer[64];
    // 1024 - 1000 leaves 24 bytes, so the 64-byte buffer is only partly filled and the read
    // reports 24.
    EXPECT_EQ(media_stream_seek(stream.cookie, 1000), 1000);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 24);
    EXPECT_EQ(buffer[0], 'b');
    // The size itself is a valid target. The read there returns 0 for end of file, which is
    // distinct from -1 for an error.
    EXPECT_EQ(media_stream_seek(stream.cookie, 1024), 1024);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 0);

    // Moves to a place that none of the refused offsets could produce, so the position check below
    // proves that nothing moved.
    EXPECT_EQ(media_stream_seek(stream.cookie, 10), 10);
    EXPECT_EQ(media_stream_seek(stream.cookie, 1025), -1);
    EXPECT_EQ(media_stream_seek(stream.cookie, -1), -1);
    EXPECT_EQ(stream.cookie->reader->position(), 10u);  // unchanged by the refusals
}

TEST_F(MediaStreamTest, CancelDuringAStalledReadEndsItAndLaterCallsFail) {
    // Two separate flags: `stall` holds the file reader inside read(), `cancel` is the one handed
    // to the stream.
    auto stall = std::make_shared<std::atomic<bool>>(true);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    OpenStream stream{open_media_stream(request_, cancel, testing::file_reader_factory(stall))};
    // Written by the reader thread and looked at only after join(), so it needs no atomic.
    std::int64_t result = 0;
    std::thread reader([&] {
        char buffer[16];
        result = media_stream_read(stream.cookie, buffer, sizeof buffer);
    });
    // Gives the thread time to get into the stalled read, so that the cancel has something to
    // interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    media_stream_cancel(stream.cookie);
    reader.join();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(cancel->load());  // the flag is the one the player shares
    // With the stall lifted, the -1 results below can only come from the cancel.
    stall->store(false);
    char buffer[16];
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), -1);
    EXPECT_EQ(media_stream_seek(stream.cookie, 0), -1);
}

TEST_F(MediaStreamTest, AFailingReadKeepsThePositionAndRecovers) {
    auto failing = std::make_shared<bool>(true);
    MediaReaderFactory factory = [failing](const MediaRequest&, CancelFlag) {
        return std::make_unique<FlakyReader>(failing);
    };
    OpenStream stream{open_media_stream(request_, nullptr, factory)};
    char buffer[4];
    // Seeking works while reads fail, because set_position() never looks at the flag. It also
    // gives the failed read a position other than 0 to keep.
    EXPECT_EQ(media_stream_seek(stream.cookie, 4), 4);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), -1);
    EXPECT_EQ(stream.cookie->reader->position(), 4u);
    *failing = false;
    EXPECT_EQ(media_stream_seek(stream.cookie, 0), 0);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 4);
}

TEST_F(MediaStreamTest, NonStandardExceptionsDoNotEscapeARead) {
    // Not derived from std::exception, so a handler for that type alone would miss it. An
    // exception must not travel through libmpv's C frames, so the stream has to turn this into -1
    // as well.
    struct Odd {};
    class Throwing : public FlakyReader {
    public:
        Throwing() : FlakyReader(std::make_shared<bool>(false)) {}
        std::int64_t read(char*, std::uint64_t) override { throw Odd{}; }
    };
    MediaReaderFactory factory = [](const MediaRequest&, CancelFlag) {
        return std::make_unique<Throwing>();
    };
    OpenStream stream{open_media_stream(request_, nullptr, factory)};
    char buffer[4];
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), -1);
}

TEST_F(MediaStreamTest, FailedOpensThrowAndTheDefaultReaderIsThePinnedOne) {
    request_.url = (dir_.path() / "missing").string();
    EXPECT_THROW(open_media_stream(request_, nullptr, testing::file_reader_factory()),
                 std::runtime_error);
    // The program's reader never opens a local path: it wants a pinned peer.
    try {
        open_media_stream(request_, nullptr, default_media_reader_factory());
        ADD_FAILURE() << "opened a local path as peer media";
    } catch (const std::runtime_error& error) {
        // The exact text matters: it shows that the request was refused for its missing identity
        // and not because the file is absent.
        EXPECT_STREQ(error.what(), "Invalid pinned peer identity");
    }
}

// --- over the media service's HTTPS server on 127.0.0.1 ---------------------

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    // An empty string means nothing was thrown, so a comparison with an expected message then
    // fails. Exceptions of other types pass on to gtest.
    return "";
}

class PinnedStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_ = std::string(4096, '\0');
        for (std::size_t i = 0; i < bytes_.size(); ++i) {
            // The pattern repeats every 251 bytes, which does not divide the 1000-byte steps used
            // below, so data from a wrong offset shows. Offsets 0, 1000 and 2000 hold 3, 226 and
            // 198.
            bytes_[i] = static_cast<char>((i * 7 + 3) % 251);
        }
        file_ = dir_.path() / "item.bin";
        testing::write_file(file_, bytes_);
        url_ = server_.publish(file_);
    }

    MediaStreamCookie* open(CancelFlag cancel = nullptr) {
        return open_media_stream(server_.request(url_), std::move(cancel),
                                 default_media_reader_factory());
    }

    // Rewrites the bytes in place: the server keeps the file open, so a
    // replacement by rename would never reach it.
    void overwrite_in_place(const std::string& bytes) {
        // Sets the new length first, then writes over the same file. Opening with in and out but
        // without trunc keeps the contents until they are overwritten.
        std::filesystem::resize_file(file_, bytes.size());
        std::fstream out(file_, std::ios::binary | std::ios::in | std::ios::out);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    testing::TempDir dir_;
    // Declared after dir_ and so destroyed before it: the server is gone when its directory is
    // removed.
    testing::PinnedMediaServer server_;
    std::string bytes_;
    std::filesystem::path file_;
    std::string url_;
};

TEST_F(PinnedStreamTest, ReadsSeeksAndStopsAtTheSize) {
    OpenStream stream{open()};
    ASSERT_EQ(media_stream_size(stream.cookie), 4096);
    char buffer[512];
    ASSERT_EQ(media_stream_read(stream.cookie, buffer, 100), 100);
    EXPECT_EQ(std::string(buffer, 100), bytes_.substr(0, 100));

    EXPECT_EQ(media_stream_seek(stream.cookie, 4096), 4096);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 0);
    EXPECT_EQ(media_stream_seek(stream.cookie, 4000), 4000);
    EXPECT_EQ(media_stream_seek(stream.cookie, 4097), -1);
    EXPECT_EQ(media_stream_seek(stream.cookie, -1), -1);
    EXPECT_EQ(stream.cookie->reader->position(), 4000u);  // kept by the refusals
    // 4096 - 4000 = 96 bytes remain, which also shows that reading resumes where the last accepted
    // seek left it.
    ASSERT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 96);
    EXPECT_EQ(std::string(buffer, 96), bytes_.substr(4000));
}

TEST_F(PinnedStreamTest, AChangedLengthFailsTheReadAndASeekBackRecovers) {
    OpenStream stream{open()};
    char buffer[1000];
    ASSERT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 1000);

    overwrite_in_place(bytes_.substr(0, 2000));
    // The file now has 2000 bytes, yet the seek to 3000 succeeds: seeks are checked against the
    // size learned at the open, 4096. The change is noticed only by the read.
    ASSERT_EQ(media_stream_seek(stream.cookie, 3000), 3000);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), -1);
    EXPECT_EQ(stream.cookie->reader->position(), 3000u);

    overwrite_in_place(bytes_);
    ASSERT_EQ(media_stream_seek(stream.cookie, 1000), 1000);
    ASSERT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 1000);
    EXPECT_EQ(std::string(buffer, 1000), bytes_.substr(1000, 1000));
    // No seek in between: the second read must carry on at 2000, so the recovered stream also
    // advances properly.
    ASSERT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 1000);
    EXPECT_EQ(std::string(buffer, 1000), bytes_.substr(2000, 1000));
}

TEST_F(PinnedStreamTest, APinMismatchFailsTheOpen) {
    MediaRequest request = server_.request(url_);
    // Well formed, so the open gets past the identity check and fails on the comparison with the
    // server's certificate.
    request.fingerprint = testing::TestIdentity().fingerprint;  // a real, other certificate
    EXPECT_EQ(error_of([&] {
                  OpenStream stream{
                      open_media_stream(request, nullptr, default_media_reader_factory())};
              }),
              "Pinned HTTPS read failed");
}

TEST(PinnedStream, CancelEndsAReadTheStallingPeerNeverAnswers) {
    testing::TestIdentity identity;
    testing::ScriptedMediaServer peer("stall", 100000, identity);
    MediaRequest request;
    request.url = peer.url();
    request.remoteHost = "127.0.0.1";
    request.fingerprint = identity.fingerprint;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    OpenStream stream{open_media_stream(request, cancel, default_media_reader_factory())};
    // The size is already known here, so this peer answers enough for the open and stalls on the
    // data.
    ASSERT_EQ(media_stream_size(stream.cookie), 100000);

    // Waits until the peer has logged the GET, so the cancel hits a request under way and not one
    // still to be sent. The read stays on the main thread, where its duration is measured.
    std::thread canceller([&] {
        peer.wait_for("REQUEST GET");
        media_stream_cancel(stream.cookie);
    });
    char buffer[256];
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t result = media_stream_read(stream.cookie, buffer, sizeof buffer);
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_EQ(result, -1);
    // Well inside the reader's 15 s transfer limit, which is what would end
    // the read without the cancel.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(cancel->load());
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), -1);
    EXPECT_EQ(media_stream_seek(stream.cookie, 0), -1);
}

TEST(PinnedStream, APlayerWhoseReadHangsIsDestroyedPromptly) {
    testing::TestIdentity identity;
    testing::ScriptedMediaServer peer("stall", 1000000, identity);
    MediaRequest request;
    request.mediaId = "m";
    request.playId = "p";
    request.mimeType = "video/mp4";
    request.url = peer.url();
    request.remoteHost = "127.0.0.1";
    request.fingerprint = identity.fingerprint;

    MpvPlayerHooks hooks;
    hooks.extra_options = {{"ao", "null"}};
    auto player = make_mpv_player({}, false, hooks);
    player->load(request);
    ASSERT_TRUE(peer.wait_for("REQUEST GET"));  // libmpv's first read now hangs
    EXPECT_EQ(player->status().state, "loading");
    const auto started = std::chrono::steady_clock::now();
    // The test holds no cancel flag for this stream, so the destructor itself has to interrupt the
    // hanging read. Two seconds is far below the reader's own transfer limit.
    player.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A peer item whose bytes are a playlist: libmpv must open neither the local
// file nor the http URL it names.
TEST(PinnedStream, APlaylistServedAsPeerMediaIsNotFollowed) {
    const auto clip = testing::player_fixture(testing::PlayerFixture::Clip3s);
    const auto port = testing::free_tcp_port();
    // A real server offers the clip, so the URL in the playlist would play if libmpv followed it.
    // A dead address would let the test pass for the wrong reason.
    testing::Process http(testing::loopback_http_server(clip.parent_path(), port));
    ASSERT_TRUE(http.wait_for_port("127.0.0.1", port));

    testing::TempDir dir;
    testing::PinnedMediaServer server;
    const std::string remote = "http://127.0.0.1:" + std::to_string(port) + "/clip3s.mp4";
    int index = 0;
    // Both entries get a turn at being first, once below an #EXTM3U header and once as bare lines,
    // so the result depends neither on the order nor on the header.
    for (const std::string& body :
         {"#EXTM3U\n" + clip.string() + "\n" + remote + "\n", remote + "\n" + clip.string() + "\n"}) {
        SCOPED_TRACE(body);
        const auto playlist = dir.path() / ("list" + std::to_string(index++) + ".m3u");
        testing::write_file(playlist, body);
        MpvPlayerHooks hooks;
        hooks.extra_options = {{"ao", "null"}};
        auto player = make_mpv_player({}, false, hooks);
        player->load(server.request(server.publish(playlist)));
        bool played = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            // Latches, so that even a short spell of "playing" counts. The loop runs its full
            // three seconds because an absence cannot be waited for.
            played = played || player->status().state == "playing";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(played);
        // The load must also have come to a result; one that merely hangs would satisfy the check
        // above.
        EXPECT_NE(player->status().state, "loading");
    }
    // Only logged GET requests count here; the port probe above need not send one.
    for (const auto& line : http.lines()) {
        EXPECT_EQ(line.find("GET /"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace velvane
