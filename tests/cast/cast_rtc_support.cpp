/*
 * Supplies the network, the peer process and the recording session that the WebRTC tests run on.
 * RtcNetns prepares two namespaces, Identities makes the key pairs, and Sender starts cast_sender
 * and learns its port, which source_for turns into a source. The negotiate functions play the
 * receiver's side of the opening dialogue by hand on a channel. TestSession then gathers the
 * frames and audio it is handed, behind mutexes so that a test can read them while a session runs.
 * read_counter and tone_share turn the decoded picture and sound into numbers to check.
 */
#include "tests/cast/cast_rtc_support.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "cast/wire/cast_wire.hpp"

namespace velvane::rtc_testing {

namespace {

using namespace std::chrono_literals;

// Takes every frame at once and keeps the samples.
class RecordingOutput final : public PcmOutput {
public:
    // The samples and their mutex are shared with TestSession, so the recording stays readable
    // after the playback has destroyed this output.
    RecordingOutput(std::shared_ptr<std::vector<std::int16_t>> samples,
                    std::shared_ptr<std::mutex> mutex)
        : samples_(std::move(samples)), mutex_(std::move(mutex)) {}
    std::uint32_t write(const std::int16_t* frames, std::uint32_t count) override {
        std::lock_guard lock(*mutex_);
        // count is in stereo frames, so twice as many samples are copied: 441 frames give 882
        // values.
        samples_->insert(samples_->end(), frames, frames + 2 * static_cast<std::size_t>(count));
        return count;
    }

private:
    std::shared_ptr<std::vector<std::int16_t>> samples_;
    std::shared_ptr<std::mutex> mutex_;
};

}  // namespace

RtcNetns::RtcNetns() {
    using testing::NetnsPair;
    // Both ends get the same interface name, which is possible because each lives in its own
    // namespace.
    for (auto side : {NetnsPair::A, NetnsPair::B}) {
        const std::string ns = pair.name(side);
        const std::string dev = pair.interface_name(side);
        // The link goes down first because Linux has traditionally refused to rename an interface
        // that is up.
        testing::run_command({"ip", "-n", ns, "link", "set", "dev", dev, "down"});
        testing::run_command({"ip", "-n", ns, "link", "set", "dev", dev, "name", "rtc0"});
        testing::run_command({"ip", "-n", ns, "link", "set", "dev", "rtc0", "up"});
        for (const char* key :
             {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}) {
            // Run through the pair's command so that the setting lands in the namespace and not on
            // the host.
            testing::run_command(pair.command(side, {"sysctl", "-qw", key}));
        }
        // The namespace may have no default route, and multicast needs some route to leave by.
        // This comes after the link is up, since a route through a downed device is refused.
        testing::run_command({"ip", "-n", ns, "route", "replace", "224.0.0.0/4", "dev", "rtc0"});
    }
}

// Both identities are created in dir, so dir must be initialised before them; C++ follows the
// declaration order of the members, not this list.
Identities::Identities()
    : receiver(cast_testing::make_identity(dir, "receiver")),
      sender(cast_testing::make_identity(dir, "sender")) {}

// The prefix comes first in the command line so that it can wrap the program, for instance to
// enter a namespace. The constructor returns once the port is known, so port() can be used at
// once.
Sender::Sender(const Identities& ids, const std::string& host, std::vector<std::string> extra,
               std::vector<std::string> prefix) {
    std::vector<std::string> argv = std::move(prefix);
    // The sender holds its own key and pins the receiver's fingerprint; source_for sets up the
    // mirror image.
    for (const std::string& a : std::vector<std::string>{
             VL_CAST_SENDER, "--identity", ids.sender.pem.string(), "--peer-pin",
             ids.receiver.fingerprint, "--host", host, "--mode", "webrtc"}) {
        argv.push_back(a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ =
        std::make_unique<testing::Process>(testing::ProcessOptions{argv, {}, {}, "cast_sender"});
    if (!process_->wait_for_line("PORT ", 60s)) {
        throw std::runtime_error("cast_sender did not start: " + process_->output());
    }
    for (const std::string& line : process_->lines()) {
        const auto at = line.find("PORT ");
        // The number starts five characters after the match: "PORT 41234" gives 41234.
        if (at != std::string::npos)
            port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 5)));
    }
}

// Counts the lines printed so far, so the result can grow between two calls.
int Sender::heartbeats() const {
    int n = 0;
    for (const std::string& line : process_->lines()) {
        if (line.find("HEARTBEAT ") != std::string::npos) ++n;
    }
    return n;
}

CastSource source_for(const Identities& ids, const std::string& host, std::uint16_t port) {
    CastSource source;
    source.mode = "webrtc";
    source.streamId = "stream-1";
    source.sessionId = "session-1";
    source.remoteHost = host;
    source.fingerprint = ids.sender.fingerprint;
    source.identityFile = ids.receiver.pem;
    source.port = port;
    return source;
}

// Performs the receiver's half in the fixed wire order: hello, echoed magic, profiles, audio
// offer, choice, audio confirmation. Reads and writes must keep that order, or both ends wait for
// each other or misread the stream.
Negotiated negotiate_video(cast_transport::Channel& channel, bool audio_ready) {
    std::vector<std::uint8_t> hello;
    cast_wire_put_u32(hello, cast_magic_webrtc);
    cast_wire_put_u32(hello, cast_version_webrtc);
    cast_wire_put_string(hello, "session-1");
    cast_wire_put_string(hello, "stream-1");
    channel.write_all(hello);
    cast_wire_require(channel.read_u32() == cast_magic_webrtc);
    const std::uint32_t count = channel.read_u32();
    // Checked before the loop so that a bad count cannot make it read on for records that do not
    // exist.
    cast_wire_require(count >= 1 && count <= cast_wire_max_profiles);
    Negotiated result;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> record(cast_profile_size);
        // Every record is read although the first alone is kept; skipping one would leave its
        // bytes to be taken for the audio offer.
        channel.read_exact(record);
        const CastProfile profile = cast_wire_get_profile(record.data());
        if (i == 0) result.profile = profile;
    }
    const std::uint32_t wanted = channel.read_u32();
    cast_wire_require(wanted <= 1);
    std::vector<std::uint8_t> choice;
    // Picks the first profile. The index is signed because -1 stands for no match.
    cast_wire_put_i32(choice, 0);
    // Audio is ready when the caller wants it and the sender offered it; with wanted at 0 the
    // answer is 0 even if audio_ready is true.
    cast_wire_put_u32(choice, audio_ready && wanted == 1 ? 1 : 0);
    channel.write_all(choice);
    const std::uint32_t confirm = channel.read_u32();
    cast_wire_require(confirm <= 1);
    // The sender's confirmation decides, not the readiness sent above.
    result.audio = confirm == 1;
    return result;
}

// Shorter than the video dialogue: there are no profiles and no choice, and audio is mandatory, so
// an offer or confirmation other than 1 is an error.
void negotiate_audio_only(cast_transport::Channel& channel) {
    std::vector<std::uint8_t> hello;
    cast_wire_put_u32(hello, cast_magic_audio);
    cast_wire_put_u32(hello, cast_version_audio);
    cast_wire_put_string(hello, "session-1");
    cast_wire_put_string(hello, "stream-1");
    cast_wire_put_u8(hello, 1);  // WebRTC transport
    channel.write_all(hello);
    cast_wire_require(channel.read_u32() == cast_magic_audio);
    cast_wire_require(channel.read_u32() == 1);  // audio offer
    channel.write_u32(1);                        // audio ready
    cast_wire_require(channel.read_u32() == 1);  // audio confirm
}

TestSession::TestSession(bool audio_negotiated, bool with_playback, PcmOutputFactory output)
    : negotiated(audio_negotiated),
      recorded_(std::make_shared<std::vector<std::int16_t>>()),
      recorded_mutex_(std::make_shared<std::mutex>()) {
    // A given output wins over the recorder, and then recorded() stays empty. Without
    // with_playback there is no playback, whatever output holds.
    if (with_playback && output) {
        playback_ = make_audio_playback(kAudioFormatAacLc, false, std::move(output));
    } else if (with_playback) {
        // Local copies let the factory lambda share ownership without holding a pointer to this
        // session.
        auto samples = recorded_;
        auto mutex = recorded_mutex_;
        playback_ = make_audio_playback(kAudioFormatAacLc, false, [samples, mutex] {
            return std::make_unique<RecordingOutput>(samples, mutex);
        });
    }
}

TestSession::~TestSession() = default;

// An unreadable frame is logged as -1 instead of being dropped, so counters() has one entry per
// delivered frame. Pixels are read and decoded before the lock is taken, which keeps readers from
// waiting on that work.
void TestSession::deliver(CastFrame frame) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(frame.width) * frame.height * 4);
    std::int64_t counter = -1;
    if (frame.storage && frame.storage->read_bgra(pixels.data(), frame.width * 4)) {
        counter = read_counter(pixels, frame.width);
    }
    std::lock_guard lock(mutex_);
    counters_.push_back(counter);
    width_ = frame.width;
    height_ = frame.height;
    // Raised after the counter is stored, so a test that has seen n frames finds at least n
    // counters.
    ++frames;
}

void TestSession::check_audio() {
    if (!playback_) return;
    const AudioPlaybackStatus status = playback_->status();
    {
        std::lock_guard lock(mutex_);
        audio_status_ = status;
    }
    // The status is saved first, so the error stays readable through audio_status() once the
    // playback is gone. From then on has_audio() depends on pretend_audio.
    if (!status.error.empty()) playback_.reset();
}

// pretend_audio makes the session claim audio without a playback; push_audio then still logs the
// timestamps.
bool TestSession::has_audio() const { return playback_ != nullptr || pretend_audio; }

void TestSession::push_audio(std::vector<std::uint8_t> payload, std::int64_t timestamp) {
    {
        std::lock_guard lock(mutex_);
        audio_timestamps_.push_back(timestamp);
    }
    ++audio_pushes;
    if (playback_) playback_->push(std::move(payload), timestamp);
}

void TestSession::stop_audio() {
    // Saves the final status, which would be lost with the reset on the next line.
    check_audio();
    playback_.reset();
    pretend_audio = false;
    std::lock_guard lock(mutex_);
    stopped_audio_ = true;
}

std::vector<std::int64_t> TestSession::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<std::int64_t> TestSession::audio_timestamps() const {
    std::lock_guard lock(mutex_);
    return audio_timestamps_;
}

std::uint32_t TestSession::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

std::uint32_t TestSession::height() const {
    std::lock_guard lock(mutex_);
    return height_;
}

AudioPlaybackStatus TestSession::audio_status() const {
    std::lock_guard lock(mutex_);
    return audio_status_;
}

std::vector<std::int16_t> TestSession::recorded() const {
    // The samples have their own mutex, shared with RecordingOutput; mutex_ does not protect them.
    std::lock_guard lock(*recorded_mutex_);
    return *recorded_;
}

bool TestSession::stopped_audio() const {
    std::lock_guard lock(mutex_);
    return stopped_audio_;
}

// Reads a 32-bit number drawn as a row of 16-pixel cells along the top edge, highest bit first,
// dark for 1 and bright for 0. A result of -1 means unreadable and cannot clash with a real value,
// which lies between 0 and 4294967295.
std::int64_t read_counter(const std::vector<std::uint8_t>& bgra, std::uint32_t width) {
    // 32 cells need 512 pixels of width and 16 full rows.
    if (width < 32 * 16 || bgra.size() < static_cast<std::size_t>(width) * 16 * 4) return -1;
    std::int64_t value = 0;
    for (int bit = 0; bit < 32; ++bit) {
        // Samples the middle of a cell, where scaling and compression blur the edges least. At
        // width 640, bit 0 is pixel 8 of row 8, byte offset 20512.
        const std::size_t at = (static_cast<std::size_t>(8) * width + bit * 16 + 8) * 4;
        const int green = bgra[at + 1];
        // A middling green could be either value, so the whole counter is given up instead of
        // guessing one bit.
        if (green > 80 && green < 170) return -1;
        value = (value << 1) | (green < 128 ? 1 : 0);
    }
    return value;
}

// Returns the share of a channel's energy that lies at the frequency, averaged over the blocks
// that are not silent. A pure tone gives about 1 whatever its volume, and two equally loud tones
// about 0.5 each.
double tone_share(const std::vector<std::int16_t>& stereo, int channel, double frequency) {
    // Goertzel over 100 ms blocks (whole cycles of both test tones), so a
    // dropped packet only disturbs its own block; silent blocks are skipped.
    constexpr std::size_t block = 4410;
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / 44100.0);
    double total = 0.0;
    int blocks = 0;
    const std::size_t frames = stereo.size() / 2;
    // A remainder shorter than one block is ignored, so less than 100 ms of sound gives 0.
    for (std::size_t start = 0; start + block <= frames; start += block) {
        double s1 = 0.0, s2 = 0.0, energy = 0.0;
        for (std::size_t i = start; i < start + block; ++i) {
            const double x = stereo[2 * i + static_cast<std::size_t>(channel)] / 32768.0;
            const double s0 = x + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += x * x;
        }
        // The limit is a mean square of 0.001, a sine of roughly 4.5 percent of full scale. It
        // also keeps the division below away from zero energy.
        if (energy < 1e-3 * block) continue;
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        // A pure tone of the frequency gives power = energy * block / 2.
        total += power / (energy * static_cast<double>(block) / 2.0);
        ++blocks;
    }
    // All-silent input gives 0 and so fails a check for a present tone instead of dividing by
    // zero.
    return blocks == 0 ? 0.0 : total / blocks;
}

// Returns the message so that a test can compare it directly; exceptions not derived from
// std::exception pass through to the caller.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace velvane::rtc_testing
