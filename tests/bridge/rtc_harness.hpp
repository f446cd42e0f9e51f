#pragma once
// Helpers of the bridge tests: the namespace pair with IPv6 off, the test
// sender (rtc_sender or the aiortc script) as a child in namespace A that
// speaks framed messages over its stdin and stdout, and a poller of a
// bridge peer's events with bounded waits.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/vl_webrtc.h"
#include "tests/support/netns.hpp"

namespace velvane::testing {

// A NetnsPair whose two sides have IPv6 switched off.
class RtcNetns {
public:
    RtcNetns();
    NetnsPair pair;
};

struct Message {
    std::string kind;
    std::string data;
};

// A child process started with `argv`; framed messages "<kind> <len>\n<data>"
// in both directions. Killed by pid and reaped on destruction.
class FramedChild {
public:
    explicit FramedChild(const std::vector<std::string>& argv);
    ~FramedChild();
    FramedChild(const FramedChild&) = delete;
    FramedChild& operator=(const FramedChild&) = delete;

    void send(const std::string& kind, const std::string& data);
    // The next message of that kind (others of other kinds stay queued).
    std::optional<Message> wait_for(const std::string& kind,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int count(const std::string& kind) const;
    std::vector<Message> take_all(const std::string& kind);

private:
    void read_loop();

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;  // guards messages_, closed_
    std::condition_variable changed_;
    std::deque<Message> messages_;
    bool closed_ = false;
};

std::string rtc_sender_path();

// Starts rtc_sender in side A with the given options.
std::unique_ptr<FramedChild> start_sender(const RtcNetns& net, std::vector<std::string> options);

// A bridge peer and its polled events.
class PeerDriver {
public:
    explicit PeerDriver(const RtcConfig* config = nullptr);
    ~PeerDriver();
    PeerDriver(const PeerDriver&) = delete;
    PeerDriver& operator=(const PeerDriver&) = delete;

    RtcPeer* peer() const { return peer_; }
    void destroy();

    // Polls until an event matches; every event polled is kept in events().
    std::optional<RtcEvent> wait_event(const std::function<bool(const RtcEvent&)>& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<RtcEvent> wait_type(int type,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void drain();
    const std::vector<RtcEvent>& events() const { return *events_; }

    // Whether gathering completed: the events polled from index `since` on
    // are looked at first (it may complete before the local description's
    // event is polled), then new ones are polled until `timeout`.
    bool wait_gathering_complete(std::size_t since = 0,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The local candidates polled so far, as (m-line index, candidate).
    std::vector<std::pair<int, std::string>> local_candidates() const;

    // For pushing pictures no faster than the encoder takes them: waits up
    // to `timeout` until the sending peer's encoder has taken (or its sender
    // dropped) all but `behind` of the `pushed` pictures; repeats of a still
    // picture do not count. x265's second frame thread holds one back.
    // False on the timeout.
    bool wait_encoder(std::uint64_t pushed, std::uint64_t behind = 2,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Offer in, answer out, candidates written into the answer once
    // gathering completed. Returns the answer with candidates.
    std::string answer_offer(const std::string& offer);

    // Waits for a frame through read_bgra; returns its pixels.
    std::optional<std::vector<std::uint8_t>> wait_bgra(RtcFrameInfo* info,
                                                       std::chrono::milliseconds timeout =
                                                           std::chrono::seconds(20));

private:
    RtcPeer* peer_ = nullptr;
    std::unique_ptr<RtcEvent> scratch_;
    std::unique_ptr<std::vector<RtcEvent>> events_;
};

// Writes "a=candidate:" lines into the m-sections of an SDP.
std::string with_candidates(const std::string& sdp,
                            const std::vector<std::pair<int, std::string>>& candidates);

// Number of "m=" lines.
int section_count(const std::string& sdp);

// BGRA pixel at (x, y) of a width x 4 stride picture.
struct Bgra {
    int b, g, r, a;
};
Bgra pixel(const std::vector<std::uint8_t>& picture, int width, int x, int y);
bool near_colour(const Bgra& p, int r, int g, int b, int tolerance = 40);

// Runs `step` in side B and expects it to succeed.
void run_in_b(const RtcNetns& net, const std::function<void()>& step);

}  // namespace velvane::testing
