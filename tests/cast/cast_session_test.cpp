/*
 * Tests the receiving side of a WebRTC cast session in two layers. The text helpers that build the
 * answer and format the trace are compared with literal strings. The session itself runs against a
 * real sender process on loopback, while a table of scripted functions takes the place of the
 * WebRTC bridge. A case fills a bridge object with events and media, points one global at it, runs
 * the session to an error or a stop, then checks the error text, the peer counts and the frame
 * references. Because that global is shared, cases must run one after another.
 */
#include "cast/cast_session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "cast/wire/cast_wire.hpp"
#include "cast/rtc_sdp/rtc_sdp.hpp"
#include "tests/cast/cast_rtc_support.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using cast_session::CastTimeouts;
using cast_session::RtcBridge;
using rtc_testing::TestSession;

// Many unrelated faults end in this same text, so a match alone does not show which check fired.
// The cases therefore also compare peer counts and keep other causes, such as timeouts, out of the
// way.
constexpr const char* kInvalid = "Invalid cast wire data";

// ---------------------------------------------------------------- answer

TEST(CastRtcAnswer, CandidatesCloseTheirOwnSectionAndEveryLineEndsInCrlf) {
    // The map key is the zero-based position of an m= line in the answer. The strings carry
    // neither the "a=" prefix nor a line end, since compose_answer adds both.
    struct Case {
        const char* name;
        std::string answer;
        std::map<int, std::vector<std::string>> candidates;
        std::string expected;
    };
    // In the first case the candidates of section 0 must land after a=mid:0 and before
    // m=application, and those of section 1 at the very end. In the CR case "v=0\r\r\n" loses its
    // LF and one CR, keeps the other CR as content, and gets a new CRLF, so it comes out
    // unchanged.
    const Case cases[] = {
        {"two sections with LF line ends",
         "v=0\ns=-\nm=video 9 X 96\na=mid:0\nm=application 9 Y\na=mid:1\n",
         {{0, {"candidate:1 a", "candidate:2 b"}}, {1, {"candidate:3 c"}}},
         "v=0\r\ns=-\r\nm=video 9 X 96\r\na=mid:0\r\na=candidate:1 a\r\na=candidate:2 b\r\n"
         "m=application 9 Y\r\na=mid:1\r\na=candidate:3 c\r\n"},
        {"CRLF kept single, last line without line end",
         "v=0\r\nm=video 9 X 96\r\na=mid:0",
         {{0, {"candidate:1 a"}}},
         "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=candidate:1 a\r\n"},
        {"only one CR removed", "v=0\r\r\nm=video 9 X\n", {}, "v=0\r\r\nm=video 9 X\r\n"},
        {"a candidate for a missing section is left out",
         "v=0\nm=video 9 X\n",
         {{0, {"candidate:1 a"}}, {1, {"candidate:2 b"}}},
         "v=0\r\nm=video 9 X\r\na=candidate:1 a\r\n"},
        {"no section, no candidates", "v=0\ns=-\n", {{0, {"candidate:1 a"}}}, "v=0\r\ns=-\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cast_session::compose_answer(c.answer, c.candidates), c.expected);
    }
}

// ---------------------------------------------------------------- trace

TEST(CastRtcTrace, ShowsTheChosenLinesAndOnlyTheLengthOfIceSecrets) {
    // The lines end in CRLF except the last, which has a bare LF, so both endings must be stripped
    // from the trace. The candidate line repeats the ufrag, which must not get out that way
    // either.
    const std::string sdp =
        "v=0\r\n"
        "o=- 123 2 IN IP4 127.0.0.1\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Abcd\r\n"
        "a=ice-pwd:SecretPassword123456789\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1\r\n"
        "a=mid:video0\r\n"
        "a=setup:active\r\n"
        "a=group:BUNDLE video0\r\n"
        "a=fingerprint:sha-256 AA:BB\r\n"
        "a=candidate:1 1 UDP 2015363327 192.0.2.2 40000 typ host ufrag Abcd generation 0\n";
    // The head is the first five bytes in hex: "v=0" plus CRLF gives 763D300D0A. "Abcd" is shown
    // as 4 bytes and the password as 23. The v=, o= and fingerprint lines are left out, and the
    // candidate is cut before " ufrag".
    const std::string expected =
        "[cast-sdp] sent answer bytes=" + std::to_string(sdp.size()) +
        " head=763D300D0A\n"
        "[cast-sdp] m=video 9 UDP/TLS/RTP/SAVPF 96\n"
        "[cast-sdp] c=IN IP4 0.0.0.0\n"
        "[cast-sdp] a=ice-ufrag:<4 bytes>\n"
        "[cast-sdp] a=ice-pwd:<23 bytes>\n"
        "[cast-sdp] a=rtpmap:96 H264/90000\n"
        "[cast-sdp] a=fmtp:96 packetization-mode=1\n"
        "[cast-sdp] a=mid:video0\n"
        "[cast-sdp] a=setup:active\n"
        "[cast-sdp] a=group:BUNDLE video0\n"
        "[cast-sdp] a=candidate:1 1 UDP 2015363327 192.0.2.2 40000 typ host\n";
    EXPECT_EQ(cast_session::format_sdp_trace("sent answer", sdp), expected);
    // Input shorter than the five-byte head shows just the bytes it has: "ab" gives 6162. No line
    // of it is of a chosen kind, so the summary stands alone.
    EXPECT_EQ(cast_session::format_sdp_trace("received offer", "ab"),
              "[cast-sdp] received offer bytes=2 head=6162\n");
}

// ---------------------------------------------------------------- fake bridge

// A bridge stand-in whose events, frames and audio messages a case scripts.
// Events of `gathering` are handed out first; once they are used up and one
// poll found none, `streaming` events and media follow.
struct FakeEvent {
    // The type decides what value means: for a candidate it is the section index, for gathering,
    // connection and audio channel events a state number. Events that need no value carry 0.
    int type;
    int value;
    std::string text;
};

// Holds both the script of one case and what the session did with it. The script part must be
// filled before the session starts, because the table functions read it with no lock.
struct FakeBridge {
    int abi = 1;
    int create_result = 0;
    std::deque<FakeEvent> gathering;
    std::deque<FakeEvent> streaming;
    // Set by the first poll that finds the gathering queue empty. Audio and frames are withheld
    // until then, so media cannot show up while the answer is still being gathered.
    bool streaming_phase = false;
    // When set, every frame request in the streaming phase yields a frame. When left false no
    // frame comes at all, which is how a case lets the no-video wait run out.
    bool endless_frames = false;
    int frame_width = 640;
    int frame_height = 360;
    std::deque<std::vector<std::uint8_t>> audio;
    // Observed.
    int creates = 0, destroys = 0, answers = 0, remote_sets = 0;
    RtcConfig config{};
    std::uint32_t error_capacity = 0;
    // All frames of a case share this one counter. It rises when a frame is handed out or gets an
    // extra reference and falls on release, so it must be back at 0 at the end.
    std::atomic<int> frame_references{0};
};

// The table's lambdas capture nothing and reach the current case through this pointer. It does not
// own the bridge, and it must be set before any table function runs.
FakeBridge* fake = nullptr;

// The bridge's own address serves as an opaque peer handle. It is never read as an RtcPeer here;
// it only lets the destroy function check that it got back the handle that was created.
RtcPeer* fake_peer() { return reinterpret_cast<RtcPeer*>(fake); }

void fake_addref(void* handle) { ++*static_cast<std::atomic<int>*>(handle); }
void fake_release(void* handle) { --*static_cast<std::atomic<int>*>(handle); }
void fake_nothing(void*) {}
// Writes stride times frame height bytes, taking the height from the current case, so the
// destination must hold that many. At 640x360 with a stride of 2560 that is 921600 bytes.
int fake_read_bgra(void*, void* destination, std::uint32_t stride) {
    std::memset(destination, 0x80, static_cast<std::size_t>(stride) * fake->frame_height);
    return 0;
}

// The entries are matched to the RtcBridge members by position, so their order must follow that
// struct. The table holds no state of its own, which lets all cases share one static copy.
const RtcBridge& fake_table() {
    static const RtcBridge table{
        [] { return fake->abi; },
        [](const CodecTable*) { return 0; },
        [](const RtcConfig* config, RtcPeer** out, char* error, std::uint32_t capacity) {
            // Counted before the result is looked at, so a refused creation still counts as one
            // create, though no destroy may follow it.
            ++fake->creates;
            fake->config = *config;
            fake->error_capacity = capacity;
            if (fake->create_result != 0) {
                // The refusal case expects the general error text, so this message must not become
                // the session's error.
                std::snprintf(error, capacity, "refused");
                *out = nullptr;
                return fake->create_result;
            }
            *out = fake_peer();
            return 0;
        },
        [](RtcPeer* peer) {
            EXPECT_EQ(peer, fake_peer());
            ++fake->destroys;
        },
        [] { return 3; },
        [](RtcPeer*) {
            ++fake->answers;
            return 0;
        },
        [](RtcPeer*, const char* type, const char*) {
            // Only the type is checked. The SDP text is ignored, so what the session sees as local
            // SDP comes purely from the scripted events.
            EXPECT_STREQ(type, "offer");
            ++fake->remote_sets;
            return 0;
        },
        [](RtcPeer*, RtcEvent* event) {
            // The caller has to fill in the size before each poll.
            EXPECT_EQ(event->size, VL_RTC_EVENT_SIZE);
            std::deque<FakeEvent>* queue = &fake->gathering;
            if (queue->empty()) {
                // Exactly one poll reports "nothing pending" between the two queues. That gives
                // the session an empty poll after gathering, before the streaming events become
                // visible to the next one.
                if (!fake->streaming_phase) {
                    fake->streaming_phase = true;
                    return 1;
                }
                queue = &fake->streaming;
            }
            if (queue->empty()) return 1;
            // Copied, because a reference to the front element would dangle after the pop.
            const FakeEvent e = queue->front();
            queue->pop_front();
            event->type = e.type;
            event->value = e.value;
            std::snprintf(event->text, sizeof event->text, "%s", e.text.c_str());
            return 0;
        },
        [](RtcPeer*, void* buffer, std::uint32_t capacity, int* size) {
            *size = 0;
            if (!fake->streaming_phase || fake->audio.empty()) return 1;
            const auto message = fake->audio.front();
            *size = static_cast<int>(message.size());
            // The needed size is already stored and the message stays queued, so a second call
            // with a larger buffer would still get it.
            if (message.size() > capacity) return 2;
            std::memcpy(buffer, message.data(), message.size());
            fake->audio.pop_front();
            return 0;
        },
        [](RtcPeer*, RtcVideoFrame* out) {
            if (!fake->streaming_phase || !fake->endless_frames) return 1;
            *out = RtcVideoFrame{};
            // The handle is the counter itself, which is what fake_addref and fake_release cast it
            // back to.
            out->handle = &fake->frame_references;
            out->width = fake->frame_width;
            out->height = fake->frame_height;
            // Every frame has the same timestamp, so cases can count frames but not tell them
            // apart by time.
            out->timestamp = 1;
            out->addref = fake_addref;
            out->release = fake_release;
            out->lock = fake_nothing;
            out->unlock = fake_nothing;
            out->read_bgra = fake_read_bgra;
            // The receiver starts out owning one reference and has to release it, even for a frame
            // it rejects.
            ++fake->frame_references;
            return 0;
        },
    };
    return table;
}

std::vector<std::uint8_t> audio_message(std::uint32_t kind, std::int64_t timestamp,
                                        std::uint32_t header_length, std::size_t payload) {
    // The header length is written as given and not derived from the payload, so a case can make
    // them disagree. A length of 20 with a payload of 21 gives a message whose header is one byte
    // short of what follows.
    std::vector<std::uint8_t> out;
    cast_wire_put_header(out, {kind, timestamp, header_length});
    out.resize(out.size() + payload, 0x11);
    return out;
}

const std::string kVideoAnswer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\na=mid:0\r\n";
const std::string kAudioAnswer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";
const std::string kVideoOffer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=rtpmap:96 H264/90000\r\n";
const std::string kAudioOffer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";

// Answer, candidates and completed gathering: what a working peer reports.
void good_gathering(FakeBridge& f, bool audio_only, int candidates = 1) {
    // Cases edit this queue by position: the remote SDP is at 0, the local SDP at 1, candidates
    // start at 2 and the completion event is last. Changing the order here breaks those edits.
    f.gathering.push_back({VL_RTC_EVENT_REMOTE_SDP, 0, ""});
    f.gathering.push_back({VL_RTC_EVENT_LOCAL_SDP, 0, audio_only ? kAudioAnswer : kVideoAnswer});
    for (int i = 0; i < candidates; ++i) {
        f.gathering.push_back(
            {VL_RTC_EVENT_ICE_CANDIDATE, 0,
             "candidate:" + std::to_string(i) + " 1 UDP 2015363327 192.0.2.2 40000 typ host"});
    }
    f.gathering.push_back({VL_RTC_EVENT_GATHERING, 2, ""});
}

// The gathering, no-video and audio-open waits are the ones cases let expire. At 1.5 s they end
// such a case long before the watcher's 30 s deadline, which would stop it without the expected
// error.
CastTimeouts short_timeouts() {
    CastTimeouts t;
    t.offer = 20s;
    t.streaming = 5s;
    t.gathering = 1500ms;
    t.no_video = 1500ms;
    t.audio_open = 1500ms;
    t.heartbeat = 200ms;
    return t;
}

// Created on first use, shared by all cases and never deleted, so nothing is torn down at process
// exit.
struct Identities {
    static rtc_testing::Identities& get() {
        static auto* shared = new rtc_testing::Identities();
        return *shared;
    }
};

// The error reads "(no exception)" when the session returned normally. The answer stays empty when
// the sender wrote no answer file.
struct Outcome {
    std::string error;
    std::string answer;
    bool callback_left = false;
};

struct FakeCase {
    const char* name;
    bool audio_only;
    std::function<void(FakeBridge&, TestSession&)> script;
    std::string error;  // empty: runs until stopped
    // Expected calls to the create function: 0 where the session must fail before a peer is made,
    // 1 even when creation is refused.
    int creates = 1;
    std::string offer = "";  // default: a valid offer of the session kind
    std::function<void(const Outcome&, FakeBridge&, TestSession&)> check = nullptr;
    bool create_peer_checks = true;
    std::vector<std::string> sender_args = {};
    // The no-echo case lowers this to 1, since it is stopped while an echo is still outstanding.
    int heartbeats = 2;  // echoed heartbeats seen before a working session is stopped
};

// One session over a fake bridge against cast_sender on loopback (the
// sender sends `offer` from a file and starts no peer of its own).
Outcome run_fake_case(const FakeCase& c, TestSession& session) {
    auto& ids = Identities::get();
    testing::TempDir dir;
    const auto offer_file = dir / "offer.sdp";
    const auto answer_file = dir / "answer.sdp";
    // Has to be written before the sender starts, as its path goes on the command line.
    testing::write_file(offer_file,
                        !c.offer.empty() ? c.offer : (c.audio_only ? kAudioOffer : kVideoOffer));
    std::vector<std::string> args = {"--offer-file",  offer_file.string(),
                                     "--answer-file", answer_file.string(),
                                     "--width",       "640",
                                     "--height",      "360"};
    args.insert(args.end(), c.sender_args.begin(), c.sender_args.end());
    rtc_testing::Sender sender(ids, "127.0.0.1", args);
    std::atomic<bool> channel_stop{false};
    cast_transport::Channel channel(rtc_testing::source_for(ids, "127.0.0.1", sender.port()),
                                    channel_stop, false, "");
    // The hellos and the negotiation must be finished on this channel, for the same kind of
    // session, before receive_rtc takes it over for the offer.
    if (c.audio_only) {
        rtc_testing::negotiate_audio_only(channel);
    } else {
        rtc_testing::negotiate_video(channel, true);
    }
    // Success cases end with a stop once media flowed and the sender echoed
    // two heartbeats; a bounded wait stops them in any case.
    std::atomic<bool> done{false};
    // Captures locals by reference, so it must be joined before this function returns.
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // Three pushes is exactly what the timestamp case yields: five messages, of which two
            // are dropped.
            const bool media = c.audio_only ? session.audio_pushes >= 3 : session.frames >= 20;
            // A case that expects an error is never stopped for good progress, as that could hide
            // the missing error.
            if (c.error.empty() && media && sender.heartbeats() >= c.heartbeats) break;
            std::this_thread::sleep_for(10ms);
        }
        // Reached on every way out of the loop, including the deadline, so a session that should
        // have failed is asked to stop too.
        session.stop = true;
    });
    const CastTimeouts timeouts = short_timeouts();
    Outcome outcome;
    outcome.error = rtc_testing::error_of(
        [&] { cast_session::receive_rtc(session, channel, c.audio_only, timeouts, fake_table()); });
    // Must come before the join, or a failing case would wait out the watcher's full 30 s.
    done = true;
    watcher.join();
    // Read while the channel still lives, to show whether the session left its callback behind on
    // a channel that outlasts it.
    outcome.callback_left = static_cast<bool>(channel.wait_callback);
    if (std::filesystem::exists(answer_file)) outcome.answer = testing::read_file(answer_file);
    return outcome;
}

void pretend_open(FakeBridge& f) { f.streaming.push_back({VL_RTC_EVENT_AUDIO_CHANNEL, 1, ""}); }

TEST(CastRtcFakeBridge, FaultsEndTheSessionWithTheirTextAndTheRightPeerCount) {
    // The NUL is added as a counted string, because a literal would end at it and the rest of the
    // offer would be lost.
    const std::string nul_offer = kVideoOffer + std::string(1, '\0') + "a=x\r\n";
    const FakeCase cases[] = {
        // Offer checks, all before a peer exists.
        {"offer of 262145 bytes", false, nullptr, kInvalid, 0, std::string(262145, 'v')},
        {"offer holding a NUL", false, nullptr, kInvalid, 0, nul_offer},
        {"audio-only offer with video", true, nullptr, kInvalid, 0,
         kAudioOffer + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
        {"audio-only offer with audio", true, nullptr, kInvalid, 0,
         kAudioOffer + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"},
        {"audio-only offer with a rejected data channel", true, nullptr, kInvalid, 0,
         "v=0\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
        {"audio-only offer without a data channel", true, nullptr, kInvalid, 0, "v=0\r\ns=-\r\n"},
        {"interface version 2", false, [](FakeBridge& f, TestSession&) { f.abi = 2; }, kInvalid, 0},
        // Peer creation and gathering.
        {"peer creation fails", false, [](FakeBridge& f, TestSession&) { f.create_result = -1; },
         kInvalid},
        {"gathering never completes", false,
         [](FakeBridge& f, TestSession&) {
             good_gathering(f, false);
             // Takes off the completion event, so the gathering wait expires although an SDP and a
             // candidate are there.
             f.gathering.pop_back();
         },
         "WebRTC complete SDP gathering timed out or cancelled"},
        {"no candidate", false,
         [](FakeBridge& f, TestSession&) {
             f.gathering.push_back({VL_RTC_EVENT_REMOTE_SDP, 0, ""});
             f.gathering.push_back({VL_RTC_EVENT_LOCAL_SDP, 0, kVideoAnswer});
             f.gathering.push_back({VL_RTC_EVENT_GATHERING, 2, ""});
         },
         "WebRTC complete SDP gathering timed out or cancelled"},
        {"candidate index 16", false,
         [](FakeBridge& f, TestSession&) {
             good_gathering(f, false);
             // Placed right after the local SDP and ahead of the good candidate, so the bad index
             // is met before gathering can complete.
             f.gathering.insert(f.gathering.begin() + 2, {VL_RTC_EVENT_ICE_CANDIDATE, 16,
                                                          "candidate:9 1 UDP 1 h 1 typ host"});
         },
         kInvalid},
        {"257th candidate", false,
         [](FakeBridge& f, TestSession&) { good_gathering(f, false, 257); }, kInvalid},
        {"error event without text", false,
         [](FakeBridge& f, TestSession&) {
             f.gathering.push_back({VL_RTC_EVENT_REMOTE_SDP, 0, ""});
             // With an empty text the session must supply its own message; the next case shows
             // that a given text is passed on unchanged.
             f.gathering.push_back({VL_RTC_EVENT_ERROR, 0, ""});
         },
         "WebRTC SDP or ICE operation failed"},
        {"error event with text", false,
         [](FakeBridge& f, TestSession&) {
             f.gathering.push_back({VL_RTC_EVENT_ERROR, 0, "Failed to set remote offer"});
         },
         "Failed to set remote offer"},
        {"rejected video section", false,
         [](FakeBridge& f, TestSession&) {
             f.gathering.push_back({VL_RTC_EVENT_REMOTE_SDP, 0, ""});
             f.gathering.push_back(
                 {VL_RTC_EVENT_LOCAL_SDP, 0, "v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 0\r\n"});
         },
         "WebRTC has no compatible video codec"},
        // Streaming.
        {"connection failed", false,
         [](FakeBridge& f, TestSession&) {
             good_gathering(f, false);
             // Frames keep flowing here and in the later video cases, so the no-video wait, which
             // ends in the same text, cannot be the cause of the error.
             f.endless_frames = true;
             f.streaming.push_back({VL_RTC_EVENT_CONNECTION, 2, ""});
             f.streaming.push_back({VL_RTC_EVENT_CONNECTION, 4, ""});
         },
         kInvalid},
        {"error event while streaming", false,
         [](FakeBridge& f, TestSession&) {
             good_gathering(f, false);
             f.endless_frames = true;
             // Unlike during gathering, the event's own text must not come through once streaming
             // has begun.
             f.streaming.push_back({VL_RTC_EVENT_ERROR, 0, "late"});
         },
         kInvalid},
        {"no video frame", false, [](FakeBridge& f, TestSession&) { good_gathering(f, false); },
         kInvalid},
        {"frame wider than 1920", false,
         [](FakeBridge& f, TestSession&) {
             good_gathering(f, false);
             f.endless_frames = true;
             f.frame_width = 1922;
         },
         kInvalid},
        {"15-byte audio message", false,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, false);
             f.endless_frames = true;
             s.pretend_audio = true;
             // One byte less than the 16-byte packet header.
             f.audio.push_back(std::vector<std::uint8_t>(15, 0));
         },
         kInvalid},
        {"header length disagrees with the message", false,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, false);
             f.endless_frames = true;
             s.pretend_audio = true;
             f.audio.push_back(audio_message(3, 10, 20, 21));
         },
         kInvalid},
        {"configuration kind on the data channel", false,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, false);
             f.endless_frames = true;
             s.pretend_audio = true;
             // The lengths agree, which leaves the kind as the only thing to object to.
             f.audio.push_back(audio_message(1, 10, 20, 20));
         },
         kInvalid},
        {"AAC without negotiated audio", false,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, false);
             f.endless_frames = true;
             // The message itself is well formed; only the missing negotiation makes it an error.
             s.negotiated = false;
             f.audio.push_back(audio_message(3, 10, 20, 20));
         },
         kInvalid},
        {"audio-only channel never opens", true,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, true);
             s.pretend_audio = true;
         },
         kInvalid},
        {"audio-only channel closing", true,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, true);
             s.pretend_audio = true;
             pretend_open(f);
             f.streaming.push_back({VL_RTC_EVENT_AUDIO_CHANNEL, 2, ""});
         },
         kInvalid},
        {"audio-only stop message", true,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, true);
             s.pretend_audio = true;
             pretend_open(f);
             // Ends an audio-only session with an error, while the same message in a video session
             // just ends its audio.
             f.audio.push_back(audio_message(4, 0, 0, 0));
         },
         kInvalid},
        // Working sessions, stopped once media flowed and heartbeats were echoed.
        {"256 candidates go into the answer", false,
         [](FakeBridge& f, TestSession&) {
             // The largest accepted number; the 257 case above covers the first refused one.
             good_gathering(f, false, 256);
             f.endless_frames = true;
         },
         "", 1, "",
         [](const Outcome& o, FakeBridge& f, TestSession& s) {
             EXPECT_GE(s.frames.load(), 20);
             EXPECT_EQ(s.width(), 640U);
             EXPECT_EQ(f.remote_sets, 1);
             EXPECT_EQ(f.answers, 1);
             // All candidates belong to section 0, the only one, so they follow the answer text in
             // the order they were reported.
             std::string expected = kVideoAnswer;
             for (int i = 0; i < 256; ++i) {
                 expected += "a=candidate:" + std::to_string(i) +
                             " 1 UDP 2015363327 192.0.2.2 40000 typ host\r\n";
             }
             EXPECT_EQ(o.answer, expected);
         }},
        {"audio-only drops timestamps that are not newer", true,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, true);
             s.pretend_audio = true;
             pretend_open(f);
             // 100 and 200 pass, the second 200 equals the last one and 150 is older, so both are
             // dropped, and 300 passes.
             for (std::int64_t ts : {100, 200, 200, 150, 300}) {
                 f.audio.push_back(audio_message(3, ts, 20, 20));
             }
         },
         "", 1, "",
         [](const Outcome&, FakeBridge&, TestSession& s) {
             EXPECT_EQ(s.audio_timestamps(), (std::vector<std::int64_t>{100, 200, 300}));
         }},
        {"audio stop ends the audio of a video session", false,
         [](FakeBridge& f, TestSession& s) {
             good_gathering(f, false);
             f.endless_frames = true;
             s.pretend_audio = true;
             f.audio.push_back(audio_message(3, 10, 20, 20));
             f.audio.push_back(audio_message(4, 0, 0, 0));
             // Newer than the first message, so only the stop before it can keep it from being
             // played.
             f.audio.push_back(audio_message(3, 20, 20, 20));
         },
         "", 1, "",
         [](const Outcome&, FakeBridge&, TestSession& s) {
             EXPECT_EQ(s.audio_timestamps(), (std::vector<std::int64_t>{10}));
             EXPECT_TRUE(s.stopped_audio());
         }},
        {"stop while waiting for a heartbeat echo",
         false,
         [](FakeBridge& f, TestSession&) {
             good_gathering(f, false);
             f.endless_frames = true;
         },
         "",
         1,
         "",
         nullptr,
         true,
         {"--fault", "no-echo"},
         1},
        {"audio-only playback lost", true,
         [](FakeBridge& f, TestSession&) {
             good_gathering(f, true);
             // The channel opens, so the audio-open wait is not what ends this session. Unlike the
             // other audio-only cases, pretend_audio is left unset.
             pretend_open(f);
         },
         kInvalid},
    };
    for (const FakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBridge bridge;
        // Set before the script and the session run, and the bridge is declared first so that it
        // outlives both.
        fake = &bridge;
        TestSession session(true, false);
        if (c.script) c.script(bridge, session);
        const Outcome outcome = run_fake_case(c, session);
        EXPECT_EQ(outcome.error, c.error.empty() ? "(no exception)" : c.error);
        EXPECT_EQ(bridge.creates, c.creates);
        // Each created peer must be destroyed once, on error paths as well; a refused creation
        // leaves nothing to destroy.
        EXPECT_EQ(bridge.destroys, bridge.create_result == 0 ? bridge.creates : 0);
        if (c.create_peer_checks && bridge.creates > 0) {
            EXPECT_EQ(bridge.config.size, VL_RTC_CONFIG_SIZE);
            EXPECT_EQ(bridge.config.send_video, 0);
            EXPECT_EQ(bridge.config.ice_uri, nullptr);
            EXPECT_EQ(bridge.config.username, nullptr);
            EXPECT_EQ(bridge.config.password, nullptr);
            EXPECT_EQ(bridge.error_capacity, 256U);
        }
        if (c.check) c.check(outcome, bridge, session);
        EXPECT_FALSE(outcome.callback_left);
        // The session object is still alive here, so a frame it held on to would count as kept
        // too.
        EXPECT_EQ(bridge.frame_references.load(), 0) << "a frame reference was kept";
        // Cleared before the bridge leaves scope, so the pointer never refers to a destroyed
        // object between cases.
        fake = nullptr;
    }
}

}  // namespace
}  // namespace velvane
