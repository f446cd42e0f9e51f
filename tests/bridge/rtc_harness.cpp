/*
 * Runs the far end of a WebRTC test as a child process and drives the local peer by polling. A
 * reader thread cuts the child's output into messages and queues them under a mutex, and the test
 * thread takes them out by kind. The driver has no thread: peer events move only while one of its
 * waits or drain is polling, and each polled event is also logged. Building an answer depends on
 * that log, since candidates and the end of gathering can turn up while another event is awaited.
 */
#include "tests/bridge/rtc_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bridge/peer.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {

RtcNetns::RtcNetns() {
    for (auto side : {NetnsPair::A, NetnsPair::B}) {
        // libnice skips interfaces named veth*, so each side's end gets a
        // plain name of its own (names are per namespace).
        const std::string ns = pair.name(side);
        const std::string dev = pair.interface_name(side);
        // The interface goes down first because Linux may refuse to rename one that is up.
        run_command({"ip", "-n", ns, "link", "set", "dev", dev, "down"});
        run_command({"ip", "-n", ns, "link", "set", "dev", dev, "name", "rtc0"});
        run_command({"ip", "-n", ns, "link", "set", "dev", "rtc0", "up"});
        // With IPv6 off, both sides are left with IPv4 addresses to gather as candidates.
        for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1",
                                "net.ipv6.conf.default.disable_ipv6=1"}) {
            run_command(pair.command(side, {"sysctl", "-qw", key}));
        }
        // Sends the IPv4 multicast range out of rtc0. This comes last because a route needs its
        // interface up and is lost when the interface goes down.
        run_command({"ip", "-n", ns, "route", "replace", "224.0.0.0/4", "dev", "rtc0"});
    }
}

FramedChild::FramedChild(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("FramedChild needs a command");
    // Everything the child needs is made here: between fork and exec it must
    // not allocate (another thread may hold an allocator lock at the fork).
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which therefore have to stay unchanged until the
    // exec. execvp needs the closing null to find the end of the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile. A stray copy of a
    // write end would stop the reader from ever seeing the end of the stream. dup2 clears the flag
    // on the child's own 0 and 1.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    const ChildSetup setup = child_setup();
    // read_loop holds the same gate while it allocates, so no reader can be inside the allocator
    // at the moment of the fork. The child never unlocks it, as it either execs or exits.
    std::unique_lock gate(fork_gate());
    pid_ = ::fork();
    if (pid_ == 0) {
        enter_child_setup(setup);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    gate.unlock();
    if (pid_ < 0) {
        // The destructor does not run when a constructor throws, so all four ends are closed here.
        for (const int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        throw std::runtime_error("fork failed");
    }
    ::setpgid(pid_, pid_);
    reap_group_on_abort(pid_);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent has dropped its copies of the child's ends. If it kept the write end of the
    // output pipe, read would never report the end of the stream.
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    // Started last, because the loop reads from_child_ as soon as it runs.
    reader_ = std::thread([this] { read_loop(); });
}

FramedChild::~FramedChild() {
    // pid_ turns to -1 once the child is reaped, but the group number is still needed after that.
    const pid_t group = pid_;
    if (to_child_ >= 0) {
        const std::string quit = "quit 0\n";
        (void)!::write(to_child_, quit.data(), quit.size());
        ::close(to_child_);
    }
    // Half a second of grace, then the signal.
    int status = 0;
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Marks the child as reaped, so that the code below does not signal a number the
            // system may already have given to another process.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    // What the child started in its group ends with it.
    kill_group_of_reaped(group);
    forget_group(group);
    // The join follows the killing of the group, because a surviving process with the write end
    // open would keep the reader blocked. The descriptor is closed after the join, so the reader
    // never uses a closed one.
    if (reader_.joinable()) reader_.join();
    ::close(from_child_);
}

void FramedChild::send(const std::string& kind, const std::string& data) {
    // A message is its kind, the byte count, a newline and the data, so "answer" with "v=0" goes
    // out as "answer 3", a newline and "v=0". The kind must not contain spaces, while the data may
    // hold anything, newlines included.
    const std::string message = kind + " " + std::to_string(data.size()) + "\n" + data;
    std::size_t done = 0;
    // A pipe may take only part of a message, so the rest follows in further rounds. A failed
    // write ends the send without telling the caller.
    while (done < message.size()) {
        const ssize_t n = ::write(to_child_, message.data() + done, message.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void FramedChild::read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
        if (n <= 0) break;
        // Taken after the read returns, so a reader waiting for data does not hold up forks. The
        // gate always comes before mutex_ in this loop.
        std::lock_guard gate(fork_gate());
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (;;) {
            const auto newline = buffer.find('\n');
            if (newline == std::string::npos) break;
            std::istringstream header(buffer.substr(0, newline));
            Message m;
            std::size_t size = 0;
            header >> m.kind >> size;
            // The data is not complete yet, so the header stays in the buffer and is parsed again
            // after the next read. With "offer 1200" the newline is at 10, so 1211 bytes are
            // needed before the message is taken.
            if (buffer.size() < newline + 1 + size) break;
            m.data = buffer.substr(newline + 1, size);
            buffer.erase(0, newline + 1 + size);
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(m));
            changed_.notify_all();
        }
    }
    // End of stream or a read error. Waiters are woken so that they return at once instead of
    // sitting out their time.
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<Message> FramedChild::wait_for(const std::string& kind,
                                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Takes the oldest message of the kind and leaves the others queued, so kinds may be
        // awaited in another order than they arrived.
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
            if (it->kind == kind) {
                Message m = std::move(*it);
                messages_.erase(it);
                return m;
            }
        }
        // Checked after the search, so messages that came in before the child closed its output
        // can still be taken.
        if (closed_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

// Counts what is still queued, not what has ever arrived, since wait_for and take_all remove what
// they return.
int FramedChild::count(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& m : messages_) n += m.kind == kind ? 1 : 0;
    return n;
}

std::vector<Message> FramedChild::take_all(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<Message> out;
    for (auto it = messages_.begin(); it != messages_.end();) {
        if (it->kind == kind) {
            out.push_back(std::move(*it));
            // erase gives the next element, so the loop must not advance here as well. Order of
            // arrival is kept in the result.
            it = messages_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::string rtc_sender_path() {
    // Without VL_BUILD_DIR the sender is looked up relative to the current directory.
    const char* build = std::getenv("VL_BUILD_DIR");
    return std::string(build ? build : ".") + "/tests/bridge/rtc_sender";
}

std::unique_ptr<FramedChild> start_sender(const RtcNetns& net, std::vector<std::string> options) {
    std::vector<std::string> argv = {rtc_sender_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    // The sender runs on side A, opposite to run_in_b, so the media has to cross the link between
    // the namespaces.
    return std::make_unique<FramedChild>(net.pair.command(NetnsPair::A, argv));
}

PeerDriver::PeerDriver(const RtcConfig* config)
    : scratch_(std::make_unique<RtcEvent>()), events_(std::make_unique<std::vector<RtcEvent>>()) {
    // Used when no configuration is passed: all zero except for the size field.
    RtcConfig fallback{};
    fallback.size = sizeof(RtcConfig);
    char error[256] = {};
    const int rc = vl_rtc_create(config ? config : &fallback, &peer_, error, sizeof error);
    if (rc != 0) throw std::runtime_error(std::string("vl_rtc_create failed: ") + error);
}

PeerDriver::~PeerDriver() { destroy(); }

void PeerDriver::destroy() {
    if (peer_ != nullptr) vl_rtc_destroy(peer_);
    // Clearing the pointer makes a second call harmless, including the one from the destructor.
    // The logged events stay readable.
    peer_ = nullptr;
}

std::optional<RtcEvent> PeerDriver::wait_event(const std::function<bool(const RtcEvent&)>& match,
                                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Set before each poll, because the scratch event is reused and still holds the previous
        // one.
        scratch_->size = VL_RTC_EVENT_SIZE;
        if (vl_rtc_poll_event(peer_, scratch_.get()) == 0) {
            // Events that do not match are logged too. A later wait will not be given them again,
            // so whoever needs one must look in the log.
            events_->push_back(*scratch_);
            if (match(*scratch_)) return *scratch_;
            // Goes on without sleeping while events are queued; the 5 ms pause is only for an
            // empty queue.
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::optional<RtcEvent> PeerDriver::wait_type(int type, std::chrono::milliseconds timeout) {
    return wait_event([type](const RtcEvent& e) { return e.type == type; }, timeout);
}

void PeerDriver::drain() {
    for (;;) {
        scratch_->size = VL_RTC_EVENT_SIZE;
        if (vl_rtc_poll_event(peer_, scratch_.get()) != 0) return;
        events_->push_back(*scratch_);
    }
}

std::string PeerDriver::answer_offer(const std::string& offer) {
    // Marks the log before negotiation starts. Gathering may finish while the answer is still
    // awaited, and that event would then be found only in the log.
    const std::size_t first = events_->size();
    if (vl_rtc_set_remote_sdp(peer_, "offer", offer.c_str()) != 0) {
        ADD_FAILURE() << "set_remote_sdp refused the offer";
        return {};
    }
    if (!wait_type(VL_RTC_EVENT_REMOTE_SDP)) {
        ADD_FAILURE() << "no remote-description event";
        return {};
    }
    EXPECT_EQ(vl_rtc_create_answer(peer_), 0);
    // An error event matches as well, so a failed answer is reported at once with its text instead
    // of as a time-out.
    auto answer = wait_event([](const RtcEvent& e) {
        return e.type == VL_RTC_EVENT_LOCAL_SDP || e.type == VL_RTC_EVENT_ERROR;
    });
    if (!answer || answer->type != VL_RTC_EVENT_LOCAL_SDP) {
        ADD_FAILURE() << "no answer: " << (answer ? answer->text : "(time-out)");
        return {};
    }
    if (!wait_gathering_complete(first)) {
        ADD_FAILURE() << "gathering did not complete";
        return {};
    }
    return with_candidates(answer->text, local_candidates());
}

bool PeerDriver::wait_gathering_complete(std::size_t since, std::chrono::milliseconds timeout) {
    auto complete = [](const RtcEvent& e) {
        return e.type == VL_RTC_EVENT_GATHERING && e.value == 2;
    };
    // Clamped so that the search cannot start past the end of the log. Events already logged are
    // checked first, and polling starts only if none of them fits.
    since = std::min(since, events_->size());
    return std::any_of(events_->begin() + static_cast<std::ptrdiff_t>(since), events_->end(),
                       complete) ||
           wait_event(complete, timeout).has_value();
}

std::vector<std::pair<int, std::string>> PeerDriver::local_candidates() const {
    std::vector<std::pair<int, std::string>> candidates;
    // Goes through the whole log, so candidates from an earlier negotiation on this driver are
    // included.
    for (const auto& e : *events_) {
        if (e.type == VL_RTC_EVENT_ICE_CANDIDATE) candidates.emplace_back(e.value, e.text);
    }
    return candidates;
}

bool PeerDriver::wait_encoder(std::uint64_t pushed, std::uint64_t behind,
                              std::chrono::milliseconds timeout) const {
    const auto& video = peer_->sender();
    return wait_until(
        [&] {
            // A pushed frame counts as taken whether it was encoded, dropped or over the rate.
            // Repeats are subtracted because they encode without a new push: 95 encoded, 3
            // repeated, 4 dropped and 2 over rate make 98.
            const std::uint64_t taken = video->frames_encoded() - video->frames_repeated() +
                                        video->frames_dropped() + video->frames_over_rate();
            // With 100 pushed and 2 allowed behind, 98 is enough. Adding on the left avoids an
            // unsigned wrap when behind is larger than pushed.
            return taken + behind >= pushed;
        },
        timeout, std::chrono::milliseconds(2));
}

std::optional<std::vector<std::uint8_t>> PeerDriver::wait_bgra(RtcFrameInfo* info,
                                                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        RtcFrameInfo probe{};
        // An empty buffer asks for the size without using up the frame. If a larger frame takes
        // its place before the second read, that read fails and the loop starts over with the new
        // size.
        const int rc = vl_rtc_read_bgra(peer_, nullptr, 0, &probe);
        if (rc == 2) {
            std::vector<std::uint8_t> pixels(static_cast<std::size_t>(probe.size));
            if (vl_rtc_read_bgra(peer_, pixels.data(), pixels.size(), info) == 0) return pixels;
        }
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::string with_candidates(const std::string& sdp,
                            const std::vector<std::pair<int, std::string>>& candidates) {
    // The first entry holds the session lines before any media line, so media section n is stored
    // at n + 1.
    std::vector<std::string> sections(1);
    std::size_t i = 0;
    while (i < sdp.size()) {
        std::size_t end = sdp.find('\n', i);
        // A last line without a newline runs to the end of the text.
        if (end == std::string::npos) end = sdp.size() - 1;
        const std::string line = sdp.substr(i, end - i + 1);
        if (line.rfind("m=", 0) == 0) sections.emplace_back();
        sections.back() += line;
        i = end + 1;
    }
    std::string out = sections[0];
    for (std::size_t s = 1; s < sections.size(); ++s) {
        out += sections[s];
        for (const auto& [index, candidate] : candidates) {
            // Candidate indexes count media sections from 0, so index 0 goes to the end of
            // sections[1]. A candidate whose index has no section is left out.
            if (index == static_cast<int>(s - 1)) out += "a=" + candidate + "\r\n";
        }
    }
    return out;
}

int section_count(const std::string& sdp) {
    int n = 0;
    std::size_t pos = 0;
    // A media line at the very start has no newline before it, so the search below would miss it.
    if (sdp.rfind("m=", 0) == 0) ++n;
    while ((pos = sdp.find("\nm=", pos)) != std::string::npos) {
        ++n;
        ++pos;
    }
    return n;
}

Bgra pixel(const std::vector<std::uint8_t>& picture, int width, int x, int y) {
    // Rows are taken as packed, four bytes a pixel: (10, 10) in a picture 320 wide is at (3200 +
    // 10) * 4 = 12840. The position is not checked, so it must lie inside the picture.
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {picture[at], picture[at + 1], picture[at + 2], picture[at + 3]};
}

bool near_colour(const Bgra& p, int r, int g, int b, int tolerance) {
    // Each channel has to be within the tolerance by itself; alpha is not compared.
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
           std::abs(p.b - b) <= tolerance;
}

void run_in_b(const RtcNetns& net, const std::function<void()>& step) {
    // Only a status comes back from the step, and anything but 0 fails the test that called it.
    EXPECT_EQ(net.pair.run_in(NetnsPair::B, step), 0);
}

}  // namespace velvane::testing
