/*
 * These end-to-end tests run the receiving side of a cast session in one network namespace against
 * a real sender process in another. run_case starts the sender, negotiates over a channel, and
 * calls receive_rtc with a bridge that counts peers, while a watcher thread decides when to stop.
 * It then compares the error text, the peer counts and the answer file with what the E2eCase
 * expects. The success test also checks pictures, tones, heartbeats and the SDP trace; the fault
 * test goes through a table of broken offers and streams. The counters and stop hook are globals,
 * so cases must run one after another.
 */
#include "cast/cast_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "cast/codec_table.hpp"
#include "cast/audio/pcm_output.hpp"
#include "tests/cast/cast_rtc_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using cast_session::CastTimeouts;
using cast_session::RtcBridge;
using rtc_testing::TestSession;
using testing::NetnsPair;

// Expected both for malformed offers and messages and for video that stops arriving.
constexpr const char* kInvalid = "Invalid cast wire data";

using rtc_testing::RtcNetns;

// The first call builds the identities and later calls share them. The object is deliberately left
// allocated, so no destructor runs at exit. Both tests call this before they create their
// namespaces.
rtc_testing::Identities& identities() {
    static auto* shared = new rtc_testing::Identities();
    return *shared;
}

// The real bridge with its peers counted; a case may have the stop flag set
// right after the answer was asked for (so the stop lands in gathering).
std::atomic<int> real_creates{0};
// Must equal real_creates once receive_rtc has returned, whether it ended normally or by an
// exception.
std::atomic<int> real_destroys{0};
// Null means no stop is injected. Otherwise it points at the stop flag of the session local to
// run_case, which has to clear it before that session goes away.
std::atomic<bool>* stop_on_answer = nullptr;
// Written by the create_answer hook or by the watcher when a case is done. A case that ends by its
// own error writes nothing here, so its since_stop has no meaning.
std::chrono::steady_clock::time_point stopped_at;

const RtcBridge& counting_bridge() {
    static const RtcBridge table = [] {
        RtcBridge t = cast_session::real_rtc_bridge();
        t.create = [](const RtcConfig* config, RtcPeer** out, char* error, std::uint32_t n) {
            const int result = cast_session::real_rtc_bridge().create(config, out, error, n);
            // Counts by the peer handed out and not by the result code, so a create that fails but
            // still yields a peer must also be matched by a destroy.
            if (*out != nullptr) ++real_creates;
            return result;
        };
        t.destroy = [](RtcPeer* peer) {
            cast_session::real_rtc_bridge().destroy(peer);
            ++real_destroys;
        };
        t.create_answer = [](RtcPeer* peer) {
            const int result = cast_session::real_rtc_bridge().create_answer(peer);
            // The flag is set only after the real call has returned, so the session sees the stop
            // while it waits for gathering and not before the answer was requested.
            if (stop_on_answer != nullptr) {
                stopped_at = std::chrono::steady_clock::now();
                *stop_on_answer = true;
            }
            return result;
        };
        return t;
    }();
    return table;
}

// Standard error of this process into a file while the object lives.
class CaptureStderr {
public:
    explicit CaptureStderr(const std::filesystem::path& file) {
        // Flushing first keeps text buffered earlier out of the capture file. The duplicate of
        // descriptor 2 is what the destructor later restores.
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CaptureStderr() {
        // Text still buffered belongs to the capture, so it has to be flushed before descriptor 2
        // points back to the saved target.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

// Splits at LF and leaves a CR at the end of each line. A final LF adds no empty line:
// "a\r\nb\r\n" gives "a\r" and "b\r".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every line ends in CRLF, and in every media section the candidate lines
// come last. Returns the number of candidates.
int check_answer_shape(const std::string& answer) {
    EXPECT_FALSE(answer.empty());
    EXPECT_TRUE(answer.size() >= 2 && answer.substr(answer.size() - 2) == "\r\n");
    // Visits each LF and requires a CR before it. The at > 0 test keeps an LF at the very start
    // from reading index -1.
    for (std::size_t at = answer.find('\n'); at != std::string::npos;
         at = answer.find('\n', at + 1)) {
        EXPECT_TRUE(at > 0 && answer[at - 1] == '\r') << "bare LF at " << at;
    }
    int candidates = 0;
    bool in_candidates = false;
    for (const std::string& raw : lines_of(answer)) {
        // Drops the CR that lines_of leaves behind; an empty line has nothing to drop.
        const std::string line = raw.substr(0, raw.size() - (raw.empty() ? 0 : 1));
        // rfind with position 0 can match only at the start, so this is a prefix test. A new media
        // section clears the flag, since its ordinary lines may follow the previous section's
        // candidates.
        if (line.rfind("m=", 0) == 0) {
            in_candidates = false;
        } else if (line.rfind("a=candidate:", 0) == 0) {
            in_candidates = true;
            ++candidates;
        } else {
            EXPECT_FALSE(in_candidates) << "\"" << line << "\" follows the candidates";
        }
    }
    return candidates;
}

// Returns the first password in the text, or an empty string if there is none. The 10 is the
// length of "a=ice-pwd:", so "a=ice-pwd:abcd\r\n" has its end at 14 and yields 14 - 0 - 10 = 4
// characters.
std::string ice_pwd_of(const std::string& sdp) {
    const auto at = sdp.find("a=ice-pwd:");
    if (at == std::string::npos) return {};
    const auto end = sdp.find_first_of("\r\n", at);
    return sdp.substr(at + 10, end - at - 10);
}

// A PulseAudio server of the test's own (unix socket only) with a null sink
// as the default, and a recorder on the sink's monitor. ALSA "default"
// reaches it through the pulse plug-in once env() is in the environment.
class NullSink {
public:
    // Brings the pieces up in the order they depend on each other: server, default sink, recorder.
    // A step that times out leaves ready_ false, and the caller has to check ready() before using
    // the sink.
    NullSink() {
        const auto runtime = dir_ / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const auto socket = runtime / "pulse-native";
        env_ = {{"XDG_RUNTIME_DIR", runtime.string()},
                {"HOME", (dir_ / "home").string()},
                {"PULSE_SERVER", "unix:" + socket.string()},
                {"PULSE_RUNTIME_PATH", (runtime / "pulse").string()}};
        pulse_ = std::make_unique<testing::Process>(testing::ProcessOptions{
            {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
             "--disable-shm=yes", "-L", "module-native-protocol-unix socket=" + socket.string(),
             "-L", "module-null-sink sink_name=testsink rate=44100 channels=2"},
            env_,
            std::nullopt,
            "pulseaudio"});
        // The socket file can exist before the server answers, so a successful "pactl info" is
        // awaited too. The short-circuit keeps the default sink from being set on a server that
        // never came up.
        ready_ = wait_until([&] { return std::filesystem::exists(socket); }) &&
                 wait_until([&] { return pactl({"info"}); }) &&
                 pactl({"set-default-sink", "testsink"});
        if (!ready_) return;
        // The shell is needed for the redirection. With exec, parec takes the shell's place, so
        // stopping this process stops the recorder itself.
        parec_ = std::make_unique<testing::Process>(testing::ProcessOptions{
            {"/bin/sh", "-c",
             "exec parec --latency-msec=20 -d testsink.monitor --format=s16le --rate=44100 "
             "--channels=2 --raw > '" +
                 raw().string() + "'"},
            env_,
            std::nullopt,
            "parec"});
        // Until a low-latency client is connected the null sink renders in
        // large blocks; let the recorder settle before anything plays.
        ready_ = wait_until([&] {
            return std::filesystem::exists(raw()) && std::filesystem::file_size(raw()) > 0;
        });
        std::this_thread::sleep_for(2s);
    }

    bool ready() const { return ready_; }
    const std::map<std::string, std::string>& env() const { return env_; }

    // Stops the recorder; the recorded interleaved stereo samples.
    std::vector<std::int16_t> stop() {
        // The recorder must have ended before the file is read, or the samples could be cut off
        // mid-write. stop() needs ready() to have been true, since parec_ is null if the server
        // failed to start.
        parec_->stop();
        const std::string bytes = testing::read_file(raw());
        // Integer division drops a trailing odd byte, so 7 bytes give 3 samples and the copy takes
        // 6.
        std::vector<std::int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

private:
    std::filesystem::path raw() const { return dir_ / "recording.raw"; }
    // Polls every 50 ms for up to 20 s. The deadline is checked between calls only, so a slow
    // condition such as pactl, which has its own 20 s wait, can run past it.
    static bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // True only if pactl exited in time with status 0, so a timeout counts as failure. The
    // argument list is taken by value because the program name is put in front of it.
    bool pactl(std::vector<std::string> argv) {
        argv.insert(argv.begin(), "pactl");
        testing::Process p({argv, env_, std::nullopt, "pactl"});
        const auto status = p.wait_for_exit(20s);
        return status.has_value() && *status == 0;
    }

    // Members are destroyed in reverse order: first the recorder, then the server, and last this
    // directory, which holds the socket and the recording they use.
    testing::TempDir dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testing::Process> pulse_;
    std::unique_ptr<testing::Process> parec_;
    bool ready_ = false;
};

struct SessionRun {
    std::string error;
    std::string answer;
    // Time from stopped_at to the return of receive_rtc; meaningful only for a case that was
    // actually stopped.
    std::chrono::milliseconds since_stop{0};
};

// Runs one receiver side in namespace B against cast_sender in A.
struct E2eCase {
    // Used as the trace label when a case fails.
    const char* name;
    bool audio_only;
    std::vector<std::string> sender_args;
    CastTimeouts timeouts;
    std::string error;  // empty: runs until `done` says so, then stops
    std::function<bool(TestSession&, rtc_testing::Sender&)> done = nullptr;
    // Runs after the session has ended and the common checks are done, while the sender and
    // session still exist to be asked.
    std::function<void(const SessionRun&, TestSession&, rtc_testing::Sender&)> check = nullptr;
    // Peers expected to be created. It is 0 where the offer must be refused before any peer is
    // made.
    int creates = 1;
    bool stop_in_gathering = false;
    bool alsa = false;  // audio through ALSA "default" instead of a recording output
};

// Limits of a few seconds let the fault cases end by the session's own timeout, well before the
// watcher's 60 s would stop them and change the error.
CastTimeouts short_timeouts() {
    CastTimeouts t;
    t.streaming = 3s;
    t.no_video = 3s;
    t.audio_open = 5s;
    t.heartbeat = 300ms;
    return t;
}

void run_case(const RtcNetns& net, const E2eCase& c, const testing::TempDir& dir) {
    // The counters are global, so what an earlier case left must be cleared before this one is
    // compared with its expected count.
    real_creates = 0;
    real_destroys = 0;
    const auto answer_file = dir / "answer.sdp";
    std::vector<std::string> args = {"--answer-file", answer_file.string()};
    args.insert(args.end(), c.sender_args.begin(), c.sender_args.end());
    rtc_testing::Sender sender(identities(), net.pair.address(NetnsPair::A), args,
                               net.pair.command(NetnsPair::A, {}));
    std::atomic<bool> channel_stop{false};
    cast_transport::Channel channel(
        rtc_testing::source_for(identities(), net.pair.address(NetnsPair::A), sender.port()),
        channel_stop, false, "");
    TestSession session(true, true, c.alsa ? PcmOutputFactory(make_pcm_output) : nullptr);
    if (c.audio_only) {
        rtc_testing::negotiate_audio_only(channel);
    } else {
        session.negotiated = rtc_testing::negotiate_video(channel, true).audio;
    }
    // Has to be set before receive_rtc starts, since the hook reads it as soon as the answer is
    // requested.
    stop_on_answer = c.stop_in_gathering ? &session.stop : nullptr;
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        // A safety limit: if the session neither ends nor satisfies done within 60 s, the stop
        // flag is set anyway, so the test fails on its checks and does not hang.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            if (c.done && c.done(session, sender)) {
                // Recorded before the flag is set, so the atomic store also makes the time visible
                // to the thread that sees the stop.
                stopped_at = std::chrono::steady_clock::now();
                session.stop = true;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        session.stop = true;
    });
    SessionRun run;
    run.error = rtc_testing::error_of([&] {
        cast_session::receive_rtc(session, channel, c.audio_only, c.timeouts, counting_bridge());
    });
    run.since_stop = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopped_at);
    // Lets the watcher leave its loop within about one 10 ms sleep; without it, join could wait
    // out the whole 60 s.
    finished = true;
    watcher.join();
    // The pointer refers to this function's session, so it must not survive into the next case.
    stop_on_answer = nullptr;
    EXPECT_FALSE(channel.wait_callback) << "the wait callback was left installed";
    EXPECT_EQ(run.error, c.error.empty() ? "(no exception)" : c.error);
    EXPECT_EQ(real_creates.load(), c.creates);
    EXPECT_EQ(real_destroys.load(), real_creates.load()) << "a peer was left behind";
    // A missing file leaves run.answer empty, which the gathering case relies on to show that no
    // answer was sent.
    if (std::filesystem::exists(answer_file)) run.answer = testing::read_file(answer_file);
    if (c.check) c.check(run, session, sender);
}

bool sender_said(rtc_testing::Sender& sender, const std::string& text) {
    for (const std::string& line : sender.process().lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A whole video session with AAC: frames with a rising counter, audio into
// a recording output with both tones, heartbeats every second, the answer's
// shape and the SDP trace.
void check_video_session(const SessionRun& run, TestSession& session, rtc_testing::Sender& sender) {
    EXPECT_GE(session.frames.load(), 60);
    EXPECT_EQ(session.width(), 640U);
    EXPECT_EQ(session.height(), 360U);
    std::vector<std::int64_t> counters;
    // Negative values are left out, so the rising check looks only at counters that were read.
    for (std::int64_t v : session.counters()) {
        if (v >= 0) counters.push_back(v);
    }
    EXPECT_GE(counters.size(), 30U) << "frame counters not readable";
    // Sorted order alone would accept 4, 4, 5. Ruling out equal neighbours as well makes the
    // requirement strictly rising, while gaps such as 4, 6 are still fine.
    EXPECT_TRUE(std::is_sorted(counters.begin(), counters.end()) &&
                std::adjacent_find(counters.begin(), counters.end()) == counters.end())
        << "frame counters do not rise";
    const AudioPlaybackStatus audio = session.audio_status();
    EXPECT_TRUE(audio.error.empty()) << audio.error;
    EXPECT_GT(audio.packets, 0U);
    EXPECT_GT(audio.frames, 0U);
    EXPECT_GT(audio.nonSilentFrames, 0U);
    // With nothing recorded the tone checks are skipped; the ALSA session's tones are checked from
    // the null sink's recording in the test itself.
    if (const auto pcm = session.recorded(); !pcm.empty()) {
        EXPECT_GT(rtc_testing::tone_share(pcm, 0, 440.0), 0.5);
        EXPECT_GT(rtc_testing::tone_share(pcm, 1, 1000.0), 0.5);
        // The right channel's tone must be nearly absent on the left, which catches channels that
        // were mixed or swapped.
        EXPECT_LT(rtc_testing::tone_share(pcm, 0, 1000.0), 0.1);
    }
    EXPECT_GE(sender.heartbeats(), 3);
    EXPECT_GE(check_answer_shape(run.answer), 1);
}

// Ends the session only when its minimums are met: 60 pictures, more than one second of audio at
// 44100 frames per second, and 3 heartbeats. The picture and heartbeat limits match those in
// check_video_session.
bool video_flowed(TestSession& s, rtc_testing::Sender& sender) {
    return s.frames >= 60 && s.audio_status().frames > 44100 && sender.heartbeats() >= 3;
}

TEST(CastWebrtcE2e, VideoSessionsWithAudioReachFramesSoundAndHeartbeats) {
    VL_REQUIRE_ROOT();
    identities();
    RtcNetns net;
    struct Codec {
        const char* name;
        const char* codec;
    };
    for (const Codec& codec : {Codec{"H.264", "1"}, Codec{"H.265", "2"}}) {
        SCOPED_TRACE(codec.name);
        // The H.264 session plays into a PulseAudio null sink through ALSA;
        // the H.265 one into a recording output.
        const bool alsa = std::string(codec.codec) == "1";
        // Declared outside the session's lambda so that the recording outlasts the session. A unix
        // socket with a path is reached through the file system, so namespace B can play into a
        // server started outside it.
        std::unique_ptr<NullSink> sink;
        if (alsa) {
            sink = std::make_unique<NullSink>();
            ASSERT_TRUE(sink->ready()) << "PulseAudio did not start";
        }
        testing::TempDir dir;
        const auto trace_file = dir / "stderr.txt";
        const E2eCase c{codec.name,
                        false,
                        {"--codec", codec.codec, "--width", "640", "--height", "360", "--fps", "30",
                         "--bitrate", "1500000", "--audio", "1"},
                        CastTimeouts{},
                        "",
                        video_flowed,
                        check_video_session,
                        1,
                        false,
                        alsa};
        EXPECT_EQ(net.pair.run_in(NetnsPair::B,
                                  [&] {
                                      // Done inside the callable, ahead of run_case, so the codecs
                                      // are registered where the session runs.
                                      register_codecs();
                                      if (sink) {
                                          for (const auto& [key, value] : sink->env()) {
                                              ::setenv(key.c_str(), value.c_str(), 1);
                                          }
                                      }
                                      ::setenv("VL_CAST_SDP_TRACE", "1", 1);
                                      // Created after the trace variable is set and destroyed when
                                      // the callable returns, so the file is complete before it is
                                      // read below.
                                      CaptureStderr capture(trace_file);
                                      run_case(net, c, dir);
                                  }),
                  0);
        if (sink) {
            // Both tones in the sink, past the first loud sample.
            std::vector<std::int16_t> pcm = sink->stop();
            // Skips the leading silence, which would otherwise lower the share of each tone.
            const auto loud = std::find_if(pcm.begin(), pcm.end(),
                                           [](std::int16_t v) { return std::abs(v) > 1000; });
            // Rounds the cut down to an even index to keep left and right in place: a first loud
            // sample at 7 removes 6. If nothing is loud, the recording is emptied and the length
            // check fails.
            pcm.erase(pcm.begin(), loud - (loud - pcm.begin()) % 2);
            // Interleaved stereo holds two samples per frame, so one second at 44100 Hz is 88200
            // samples.
            EXPECT_GT(pcm.size(), 2U * 44100U) << "less than a second of sound in the sink";
            EXPECT_GT(rtc_testing::tone_share(pcm, 0, 440.0), 0.5);
            EXPECT_GT(rtc_testing::tone_share(pcm, 1, 1000.0), 0.5);
            EXPECT_LT(rtc_testing::tone_share(pcm, 0, 1000.0), 0.1);
        }
        // The trace: both texts announced, the chosen lines shown, and the
        // ICE password only as its length.
        const std::string trace = testing::read_file(trace_file);
        const std::string answer = testing::read_file(dir / "answer.sdp");
        EXPECT_NE(trace.find("[cast-sdp] received offer bytes="), std::string::npos) << trace;
        EXPECT_NE(trace.find("[cast-sdp] sent answer bytes=" + std::to_string(answer.size()) +
                             " head=763D300D0A\n"),
                  std::string::npos);
        EXPECT_NE(trace.find("[cast-sdp] m=video "), std::string::npos);
        EXPECT_NE(trace.find("[cast-sdp] a=candidate:"), std::string::npos);
        EXPECT_NE(answer.find(std::string(codec.codec) == "2" ? "H265/90000" : "H264/90000"),
                  std::string::npos)
            << answer;
        const std::string pwd = ice_pwd_of(answer);
        // An empty search text is found at position 0 of any string, so the check that the
        // password is absent needs a real one.
        ASSERT_FALSE(pwd.empty());
        EXPECT_EQ(trace.find(pwd), std::string::npos) << "the ICE password was traced";
        EXPECT_NE(trace.find("[cast-sdp] a=ice-pwd:<" + std::to_string(pwd.size()) + " bytes>\n"),
                  std::string::npos);
        for (const std::string& line : lines_of(trace)) {
            // A closing bracket shows that the value was replaced by its length, in each media
            // section and not just the first.
            if (line.rfind("[cast-sdp] a=ice-pwd:", 0) == 0 ||
                line.rfind("[cast-sdp] a=ice-ufrag:", 0) == 0) {
                EXPECT_EQ(line.back(), '>') << line;
            }
            if (line.rfind("[cast-sdp] a=candidate:", 0) == 0) {
                // The user name fragment can also appear as a candidate attribute, so hiding it
                // only on its own line would not be enough.
                EXPECT_EQ(line.find(" ufrag "), std::string::npos) << line;
            }
        }
    }
}

TEST(CastWebrtcE2e, FaultsOfARealSenderEndTheSessionWithTheirText) {
    VL_REQUIRE_ROOT();
    identities();
    RtcNetns net;
    testing::TempDir files;
    const auto oversized = files / "oversized.sdp";
    // One byte more than 256 KiB (262144).
    testing::write_file(oversized, std::string(262145, 'v'));
    const auto with_nul = files / "nul.sdp";
    // The NUL is added as its own one-character string, because a string built from a literal
    // would end at an embedded NUL.
    testing::write_file(with_nul, std::string("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n") +
                                      std::string(1, '\0') + "\r\n");
    const std::vector<std::string> video = {"--codec",  "1",   "--width", "640",
                                            "--height", "360", "--audio", "1"};
    // Copies the common video arguments and appends the extra ones, leaving the shared list
    // unchanged for the next case.
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = video;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Fields left out keep their defaults: no done or check function, one peer created, no
    // injected stop. The three cases ending in 0 expect the offer to be refused before a peer
    // exists.
    const E2eCase cases[] = {
        {"missing heartbeat echo", false, with({"--fault", "no-echo"}), short_timeouts(),
         "Cast operation cancelled or timed out"},
        {"VP8-only offer", false, with({"--fault", "vp8"}), short_timeouts(),
         "WebRTC has no compatible video codec"},
        {"audio-only offer with video",
         true,
         {"--fault", "offer-with-video"},
         short_timeouts(),
         kInvalid,
         nullptr,
         nullptr,
         0},
        {"offer of 262145 bytes", false, with({"--offer-file", oversized.string()}),
         short_timeouts(), kInvalid, nullptr, nullptr, 0},
        {"offer holding a NUL", false, with({"--offer-file", with_nul.string()}), short_timeouts(),
         kInvalid, nullptr, nullptr, 0},
        {"audio message whose header length disagrees", false, with({"--fault", "length-mismatch"}),
         short_timeouts(), kInvalid},
        {"video stops", false, with({"--fault", "video-stops"}), short_timeouts(), kInvalid,
         nullptr,
         [](const SessionRun&, TestSession& s, rtc_testing::Sender&) {
             // Shows that the video had really started, so the error comes from its stopping and
             // not from a stream that never arrived.
             EXPECT_GT(s.frames.load(), 0);
         }},
        {"stop during gathering", false, video, short_timeouts(),
         "WebRTC complete SDP gathering timed out or cancelled", nullptr,
         [](const SessionRun& run, TestSession&, rtc_testing::Sender&) {
             // Measured from the hook in create_answer, so it covers leaving the gathering wait
             // and destroying the peer.
             EXPECT_LT(run.since_stop, 2000ms) << "tear-down took too long";
             EXPECT_TRUE(run.answer.empty()) << "an answer went out";
         },
         1, true},
        {"audio-only session drops a repeated timestamp",
         true,
         {"--fault", "repeat-timestamp"},
         short_timeouts(),
         "",
         [](TestSession& s, rtc_testing::Sender& sender) {
             // Waits until the sender reports the repeat, and also for enough pushes and
             // heartbeats that the session can be seen to go on.
             return sender_said(sender, "REPEATED ") && s.audio_pushes >= 20 &&
                    sender.heartbeats() >= 2;
         },
         [](const SessionRun&, TestSession& s, rtc_testing::Sender& sender) {
             // Takes the number after "REPEATED ", which is 9 characters long; if the sender
             // printed several, the last one counts. With no such line it stays -1 and the count
             // below fails.
             std::int64_t repeated = -1;
             for (const std::string& line : sender.process().lines()) {
                 const auto at = line.find("REPEATED ");
                 if (at != std::string::npos) repeated = std::stoll(line.substr(at + 9));
             }
             const auto timestamps = s.audio_timestamps();
             // Exactly one push: the first message with this timestamp was played and its repeat
             // was dropped.
             EXPECT_EQ(std::count(timestamps.begin(), timestamps.end(), repeated), 1);
             // Looks for a neighbouring pair where the earlier value is equal or larger, so both
             // 10, 20, 20 and 10, 20, 15 would fail.
             EXPECT_TRUE(std::adjacent_find(timestamps.begin(), timestamps.end(),
                                            std::greater_equal<>()) == timestamps.end())
                 << "a timestamp that is not newer was pushed";
             EXPECT_TRUE(!timestamps.empty() && timestamps.back() > repeated)
                 << "the session did not go on";
             EXPECT_GT(s.audio_status().nonSilentFrames, 0U);
         }},
    };
    for (const E2eCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so an answer file from an earlier one cannot be
        // mistaken for this one's.
        testing::TempDir dir;
        EXPECT_EQ(net.pair.run_in(NetnsPair::B,
                                  [&] {
                                      register_codecs();
                                      run_case(net, c, dir);
                                  }),
                  0);
    }
}

}  // namespace
}  // namespace velvane
