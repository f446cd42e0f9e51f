/*
 * Produces the small media files the player tests play, and supplies a byte reader and a polling
 * helper for driving a player with them. A fixture choice is turned into a file name and ffmpeg
 * arguments, and the resulting path can go straight into a request. The reader factory opens such
 * a path as an in-memory stream whose reads can be held back by a shared stall flag and ended by a
 * cancel flag. Tests then poll the player's status until their condition holds or time runs out.
 */
#include "tests/player/player_fixtures.hpp"

#include <unistd.h>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"

namespace velvane::testing {

std::filesystem::path player_fixture(PlayerFixture fixture) {
    // Without VL_BUILD_DIR the fixtures land in fixtures/player under the current directory.
    const char* build = std::getenv("VL_BUILD_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(build != nullptr ? build : ".") / "fixtures" / "player";
    std::filesystem::create_directories(dir);
    std::string name;
    std::vector<std::string> args;
    // Shared by the H.264 fixtures. The -g 30 setting allows at most 30 frames between keyframes,
    // which is one second at 30 frames per second, so seeks have nearby entry points.
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"};
    // Each case sets a name and the ffmpeg arguments, inputs first and output options last,
    // because ffmpeg applies options to the next file named after them.
    switch (fixture) {
        case PlayerFixture::Clip3s:
            name = "clip3s.mp4";
            args = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=3",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=48000"};
            args.insert(args.end(), x264.begin(), x264.end());
            args.insert(args.end(),
                        {"-c:a", "aac", "-shortest", "-movflags", "+faststart", "-f", "mp4"});
            break;
        case PlayerFixture::SplitRotated:
            // ffmpeg 5.1 writes the rotation tag only when it copies the stream.
            name = "split_rotated.mp4";
            // The nested call makes the Split clip first, so the input exists before this command
            // needs it. The streams are copied, not encoded again, so pixels stay 1280x720 and
            // only the tag differs.
            args = {"-i",
                    player_fixture(PlayerFixture::Split).string(),
                    "-c",
                    "copy",
                    "-metadata:s:v",
                    "rotate=90",
                    "-f",
                    "mp4"};
            break;
        case PlayerFixture::SplitRotated270:
            name = "split_rotated_270.mp4";
            // Same steps as for 90 degrees: the Split clip is the input and its stream is copied.
            args = {"-i", player_fixture(PlayerFixture::Split).string(), "-c", "copy",
                    "-metadata:s:v", "rotate=270", "-f", "mp4"};
            break;
        case PlayerFixture::Split:
            name = "split.mp4";
            // Two 640x720 colour sources are stacked side by side into one 1280x720 picture, red
            // for x below 640 and blue from there on. There is no audio input.
            args = {"-f",
                    "lavfi",
                    "-i",
                    "color=c=red:size=640x720:rate=30:duration=2",
                    "-f",
                    "lavfi",
                    "-i",
                    "color=c=blue:size=640x720:rate=30:duration=2",
                    "-filter_complex",
                    "[0:v][1:v]hstack=inputs=2[v]",
                    "-map",
                    "[v]"};
            args.insert(args.end(), x264.begin(), x264.end());
            args.insert(args.end(), {"-f", "mp4"});
            break;
        case PlayerFixture::TwoTracks:
            name = "two_tracks.mkv";
            // Inputs are numbered from 0 in order, so 1:a is the 440 Hz tone and 2:a the 880 Hz
            // one. The order of the -map options fixes the output order, and s:a:0 and s:a:1 in
            // the metadata refer to that.
            args = {"-f",   "lavfi", "-i",   "testsrc2=size=320x240:rate=25:duration=3",
                    "-f",   "lavfi", "-i",   "sine=frequency=440:duration=3",
                    "-f",   "lavfi", "-i",   "sine=frequency=880:duration=3",
                    "-map", "0:v",   "-map", "1:a",
                    "-map", "2:a"};
            args.insert(args.end(), x264.begin(), x264.end());
            args.insert(args.end(),
                        {"-c:a", "aac", "-metadata:s:a:0", "language=eng", "-metadata:s:a:0",
                         "title=Main", "-metadata:s:a:1", "language=ger", "-metadata:s:a:1",
                         "title=Commentary", "-f", "matroska"});
            break;
        case PlayerFixture::SplitTwoTracks:
            name = "split_two_tracks.mkv";
            // The colours are inputs 0 and 1, so the tones are 2 and 3 here. Once a filter output
            // is mapped by hand, the audio must be mapped too or it would be left out.
            args = {"-f",
                    "lavfi",
                    "-i",
                    "color=c=red:size=640x720:rate=30:duration=10",
                    "-f",
                    "lavfi",
                    "-i",
                    "color=c=blue:size=640x720:rate=30:duration=10",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:duration=10",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=880:duration=10",
                    "-filter_complex",
                    "[0:v][1:v]hstack=inputs=2[v]",
                    "-map",
                    "[v]",
                    "-map",
                    "2:a",
                    "-map",
                    "3:a"};
            args.insert(args.end(), x264.begin(), x264.end());
            args.insert(args.end(),
                        {"-c:a", "aac", "-metadata:s:a:0", "language=eng", "-metadata:s:a:0",
                         "title=Main", "-metadata:s:a:1", "language=ger", "-metadata:s:a:1",
                         "title=Commentary", "-f", "matroska"});
            break;
        case PlayerFixture::Dated:
            name = "dated.mp4";
            args = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1"};
            args.insert(args.end(), x264.begin(), x264.end());
            args.insert(args.end(),
                        {"-metadata", "creation_time=2024-03-05T10:11:12Z", "-f", "mp4"});
            break;
        case PlayerFixture::Still:
            name = "still.png";
            // The test source has no duration and would run forever; -frames:v 1 ends it after one
            // picture.
            args = {"-f",     "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1", "-f",
                    "image2", "-c:v",  "png"};
            break;
    }
    return ffmpeg_fixture(dir, name, args);
}

// The whole file is loaded here, so later reads touch no disk. size_ is taken from bytes_, which
// works because bytes_ is declared before it in the class.
FileStreamReader::FileStreamReader(const std::filesystem::path& path, CancelFlag cancel,
                                   std::shared_ptr<std::atomic<bool>> stall)
    : bytes_(read_file(path)),
      size_(bytes_.size()),
      cancel_(std::move(cancel)),
      stall_(std::move(stall)) {}

// Returns the number of bytes copied, 0 at the end of the data, or -1 once cancelled. It may
// return fewer than asked: with 1000 bytes, position 900 and count 300 it gives 100, and the next
// call gives 0.
std::int64_t FileStreamReader::read(char* buffer, std::uint64_t count) {
    // A null stall flag means no waiting. Cancellation is checked on every turn, so a stalled read
    // can still be ended, about 5 ms after the flag is set.
    while (stall_ && stall_->load()) {
        if (cancel_ && cancel_->load()) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked again because the loop may not have run at all, or may have ended just as the cancel
    // came.
    if (cancel_ && cancel_->load()) {
        return -1;
    }
    const std::uint64_t n = std::min<std::uint64_t>(count, size_ - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<std::int64_t>(n);
}

MediaReaderFactory file_reader_factory(std::shared_ptr<std::atomic<bool>> stall) {
    // The stall flag is captured by shared pointer, so a test can stall every reader of this
    // factory at once, while the cancel flag comes with each call.
    return [stall](const MediaRequest& request, CancelFlag cancel) {
        // A missing file or a directory is reported by an exception when opening, before any
        // reader exists.
        if (!std::filesystem::is_regular_file(request.url)) {
            throw std::runtime_error("no such file");
        }
        return std::make_unique<FileStreamReader>(request.url, std::move(cancel), stall);
    };
}

PlayerStatus wait_for_status(Player& player, const std::function<bool(const PlayerStatus&)>& done,
                             std::chrono::seconds bound) {
    // A steady clock keeps the bound correct if the system time is changed during a test.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    PlayerStatus status = player.status();
    // The condition is tested before the clock, so a status that already fits returns without
    // sleeping. On a timeout the last status comes back with no error, so callers must check it
    // themselves.
    while (!done(status) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = player.status();
    }
    return status;
}

}  // namespace velvane::testing
