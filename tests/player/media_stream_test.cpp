#include "player/media_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/player/player_fixtures.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

struct OpenStream {
    MediaStreamCookie* cookie = nullptr;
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
        if (*failing_) {
            throw std::runtime_error("Media range or length changed");
        }
        const auto n = std::min<std::uint64_t>(count, 10 - position_);
        std::fill(buffer, buffer + n, 'x');
        position_ += n;
        return static_cast<std::int64_t>(n);
    }
    std::uint64_t size() const override { return 10; }
    std::uint64_t position() const override { return position_; }
    void set_position(std::uint64_t position) override { position_ = position; }

private:
    std::shared_ptr<bool> failing_;
    std::uint64_t position_ = 0;
};

class MediaStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "item.bin";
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
    EXPECT_EQ(media_stream_seek(stream.cookie, 1000), 1000);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 24);
    EXPECT_EQ(buffer[0], 'b');
    EXPECT_EQ(media_stream_seek(stream.cookie, 1024), 1024);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 0);

    EXPECT_EQ(media_stream_seek(stream.cookie, 10), 10);
    EXPECT_EQ(media_stream_seek(stream.cookie, 1025), -1);
    EXPECT_EQ(media_stream_seek(stream.cookie, -1), -1);
    EXPECT_EQ(stream.cookie->reader->position(), 10u);  // unchanged by the refusals
}

TEST_F(MediaStreamTest, CancelDuringAStalledReadEndsItAndLaterCallsFail) {
    auto stall = std::make_shared<std::atomic<bool>>(true);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    OpenStream stream{open_media_stream(request_, cancel, testing::file_reader_factory(stall))};
    std::int64_t result = 0;
    std::thread reader([&] {
        char buffer[16];
        result = media_stream_read(stream.cookie, buffer, sizeof buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    media_stream_cancel(stream.cookie);
    reader.join();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(cancel->load());  // the flag is the one the player shares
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
    EXPECT_EQ(media_stream_seek(stream.cookie, 4), 4);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), -1);
    EXPECT_EQ(stream.cookie->reader->position(), 4u);
    *failing = false;
    EXPECT_EQ(media_stream_seek(stream.cookie, 0), 0);
    EXPECT_EQ(media_stream_read(stream.cookie, buffer, sizeof buffer), 4);
}

TEST_F(MediaStreamTest, NonStandardExceptionsDoNotEscapeARead) {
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

TEST_F(MediaStreamTest, FailedOpensThrowAndTheDefaultReaderRefuses) {
    request_.url = (dir_.path() / "missing").string();
    EXPECT_THROW(open_media_stream(request_, nullptr, testing::file_reader_factory()),
                 std::runtime_error);
    try {
        open_media_stream(request_, nullptr, default_media_reader_factory());
        ADD_FAILURE() << "opened without a reader";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Peer media reader is not available");
    }
}

}  // namespace
}  // namespace velvane
