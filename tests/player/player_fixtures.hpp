#pragma once
// Media of the player tests, made by ffmpeg at test time and cached in the
// build tree (a temporary sibling renamed into place, so parallel test
// binaries never see half a file). A byte source over a local file stands in
// for the peer media reader.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "player/media_stream.hpp"
#include "player/player.hpp"

namespace velvane::testing {

enum class PlayerFixture {
    Clip3s,        // 3 s 640x360 testsrc2 with AAC sine, faststart mp4
    Split,         // 2 s 1280x720, left half red, right half blue, mp4
    SplitRotated,  // the same tagged with a 90 degree rotation
    SplitRotated270,  // the same tagged with a 270 degree rotation
    TwoTracks,     // 3 s mkv with eng "Main" and ger "Commentary" audio
    Still,         // 320x240 png
    Dated,         // 1 s 320x240 mp4 with creation_time 2024-03-05T10:11:12Z
    SplitTwoTracks,  // 10 s 1280x720 red|blue split mkv with the two audio tracks
};

std::filesystem::path player_fixture(PlayerFixture fixture);

// Reads a local file; read() waits while `stall` is set, until cancelled.
class FileStreamReader : public MediaStreamReader {
public:
    FileStreamReader(const std::filesystem::path& path, CancelFlag cancel,
                     std::shared_ptr<std::atomic<bool>> stall = nullptr);
    std::int64_t read(char* buffer, std::uint64_t count) override;
    std::uint64_t size() const override { return size_; }
    std::uint64_t position() const override { return position_; }
    void set_position(std::uint64_t position) override { position_ = position; }

private:
    std::string bytes_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    CancelFlag cancel_;
    std::shared_ptr<std::atomic<bool>> stall_;
};

// Opens every request's `url` as a local file path.
MediaReaderFactory file_reader_factory(std::shared_ptr<std::atomic<bool>> stall = nullptr);

// Polls status() (which digests libmpv's events) until `done` holds or the
// bound passes; returns the last status.
PlayerStatus wait_for_status(Player& player, const std::function<bool(const PlayerStatus&)>& done,
                             std::chrono::seconds bound = std::chrono::seconds(20));

}  // namespace velvane::testing
