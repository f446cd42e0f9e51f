// The renderer's device layer under what a hostile or careless peer sends:
// entity bodies, bodies over the cap, keep-alive misuse, subscription floods
// and callbacks aimed elsewhere. Each test runs the real renderer in a
// network namespace of its own and talks to it over raw sockets, curl and
// Python's http.client.
#include "receivers/dlna/dlna_backend.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "receivers/dlna_adapter.hpp"
#include "tests/receivers/dlna_peers.hpp"
#include "tests/receivers/recording_doubles.hpp"
#include "tests/support/netns.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Set only where the compiler defines __SANITIZE_ADDRESS__. It switches on the explicit leak check
// in the test of envelopes without their action; in other builds that test still checks the
// answers.
#define VL_HAVE_LSAN 1
#endif

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;
using testing::SoapClient;
using testing::SoapReply;

// Used for each renderer that a test here starts directly. The test that goes through DlnaAdapter
// passes a device id of its own instead.
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Counts directory entries whose name does not begin with a dot, and gives 0 when the folder
// cannot be opened. For /proc/self/fd the count includes the descriptor that opendir itself holds.
// That extra one is in each result, so the numbers are good for comparing with each other and not
// as absolute counts.
std::size_t count_entries(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}
std::size_t descriptors() { return count_entries("/proc/self/fd"); }

// TCP connections of this network namespace whose server end on `port` is
// still open: established, or closed by the peer but not yet by the server.
std::size_t server_ends_open(std::uint16_t port) {
    // The proc tables print a port as four upper-case hexadecimal digits after a colon, so port
    // 1900 is looked for as ":076C". Five characters and the terminator fit the buffer.
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    std::size_t open = 0;
    for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(name);
        std::string line;
        // The first line of each table holds column titles and is dropped.
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // Comparing the last five characters works for both tables, whose addresses differ in
            // length. The client ends of the same connections do not match, because there the
            // server's port stands in the remote column.
            const bool ours =
                local.size() > 5 && local.compare(local.size() - 5, 5, local_port) == 0;
            if (ours && (state == "01" || state == "08")) ++open;  // ESTABLISHED, CLOSE_WAIT
        }
    }
    return open;
}

// Resident set of this process in KiB.
std::size_t rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // std::stoul skips the blanks after the label and stops at the unit, so a line reading
        // "VmRSS: 5120 kB" gives 5120. The renderer runs in the test's own process, so its memory
        // is part of this number.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// A TCP client socket to 127.0.0.1:port, bound to `from` when given.
int connect_to(std::uint16_t port, const char* from = nullptr) {
    // The caller owns the returned descriptor and must close it; -1 stands for any failure, and
    // the paths that fail after this point close the socket first.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error; otherwise SIGPIPE would end the test process, and servers here do
// close in the middle of a body. False means that the peer stopped taking bytes, not that it sent
// no answer.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One response: headers and a Content-Length body. Empty on timeout or close
// before the headers ended.
std::string read_response(int fd, std::chrono::milliseconds limit = 5s) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Stays npos until the blank line after the headers has been seen, and then holds the total
    // number of bytes to wait for.
    std::size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // After the headers are complete, a timeout or a close returns what has arrived, so the
        // caller can still read the status from a body cut short.
        if (left.count() <= 0) return want == std::string::npos ? std::string() : data;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop's head, where the deadline
        // decides whether to go on.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return want == std::string::npos ? std::string() : data;
        data.append(buffer, static_cast<std::size_t>(n));
        const auto end = data.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            std::size_t length = 0;
            const auto at = data.find("Content-Length: ");
            // The position test ignores a Content-Length that appears in the body. With headers
            // ending at offset 120 and a length of 30, the response is complete at 120 + 4 + 30 =
            // 154 bytes. Without the header the body is taken to be empty.
            if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
            want = end + 4 + length;
        }
    }
    return data;
}

int status_of(const std::string& response) {
    // A status line such as "HTTP/1.1 200" has its three digits at offset 9 and needs 12
    // characters. Anything shorter or different, including the empty string read_response gives on
    // failure, yields -1.
    if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return -1;
    return std::stoi(response.substr(9, 3));
}

bool says_close(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    const auto at = response.find("Connection: close");
    // A match counts only before the blank line that ends the headers, so the same words in a body
    // do not pass. An empty response gives false.
    return at != std::string::npos && at < end;
}

// True when the peer closed (end of stream or reset) within `limit`.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Data still arriving is read and thrown away, since an end of stream is reported only after
    // it. The 50 ms slices keep the deadline checked while nothing happens. A caller that needs
    // the response must have read it before calling this.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

// The prolog goes between the XML declaration and the root element, the place where a document
// type is allowed. The inner text is inserted as it is, without escaping, so tests can put entity
// references and broken markup into it.
std::string envelope(const std::string& service, const std::string& action,
                     const std::string& inner, const std::string& prolog = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + prolog +
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + inner +
           "</u:" + action + "></s:Body></s:Envelope>";
}

// Ends right after the extra fields, without the blank line that closes the headers. The caller
// therefore chooses the framing itself and must supply that last line break, as post() does.
std::string post_head(std::uint16_t port, const std::string& service, const std::string& action,
                      const std::string& extra) {
    return "POST /" + service + "/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
           "\"urn:schemas-upnp-org:service:" +
           service + ":1#" + action + "\"\r\n" + extra;
}

// Frames the body with its true length. Extra fields must each end in CRLF, because Content-Length
// follows them directly.
std::string post(std::uint16_t port, const std::string& service, const std::string& action,
                 const std::string& body, const std::string& extra = "") {
    return post_head(port, service, action, extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A read-only request that queues no command, so it can be sent between hostile ones without
// disturbing what a test checks afterwards.
const std::string kTransportInfo = envelope("AVTransport", "GetTransportInfo",
                                            "<InstanceID>0</InstanceID>");

// Runs a step against a fresh renderer in a namespace of its own. A failed ASSERT inside the step
// returns from the step alone, so stop() still runs.
template <typename Step>
void with_renderer(Step step) {
    ASSERT_EQ(0, testing::run_in_new_netns([&] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        step(*renderer, port);
        renderer->stop();
    }));
}

// ---- XML bodies ----

TEST(DlnaHostile, DocumentTypesAndEntitiesAreRefusedBeforeAnyArgumentIsRead) {
    VL_REQUIRE_ROOT();
    // One 200 KB entity referenced 5,000 times: a gigabyte once expanded.
    const std::string big(200 * 1024, 'x');
    // The references add only 5,000 times 3, or 15,000, characters to the body. The size of the
    // request gives no hint of the expansion.
    std::string references;
    for (int i = 0; i < 5000; ++i) references += "&e;";
    // The last two cases refer to no entity at all: the declaration by itself has to be enough for
    // a refusal, whatever the argument contains.
    const struct {
        const char* what;
        std::string prolog;
        std::string metadata;
    } cases[] = {
        {"amplified entity", "<!DOCTYPE s:Envelope [<!ENTITY e \"" + big + "\">]>", references},
        {"one-level entity", "<!DOCTYPE s:Envelope [<!ENTITY e \"Title\">]>", "&e;"},
        {"external entity", "<!DOCTYPE s:Envelope [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>",
         "&e;"},
        {"parameter entity",
         "<!DOCTYPE s:Envelope [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]>", "&e;"},
        {"document type alone", "<!DOCTYPE s:Envelope>", "plain"},
        {"external subset", "<!DOCTYPE s:Envelope SYSTEM \"http://127.0.0.1:9/x.dtd\">", "plain"},
    };
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        for (const auto& c : cases) {
            const std::string body = envelope(
                "AVTransport", "SetAVTransportURI",
                "<InstanceID>0</InstanceID><CurrentURI>http://127.0.0.1/a.mp4</CurrentURI>"
                "<CurrentURIMetaData>" + c.metadata + "</CurrentURIMetaData>",
                c.prolog);
            // Being under the cap matters, because a larger body would be answered 413 for its
            // size alone. The largest case is 204,800 plus 15,000 characters and a small envelope,
            // so the 400 below is about the document type.
            ASSERT_LT(body.size(), 1024u * 1024u) << c.what;
            const std::size_t rss_before = rss_kib();
            const int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(send_all(fd, post(port, "AVTransport", "SetAVTransportURI", body)));
            const std::string response = read_response(fd);
            const auto took = std::chrono::steady_clock::now() - sent;
            ::close(fd);
            EXPECT_EQ(400, status_of(response)) << c.what << ": " << response.substr(0, 200);
            // A generous bound: the expansion took seconds.
            EXPECT_LT(took, 1s) << c.what;
            // rss_kib() counts KiB, so the allowance is 16 MiB. Expanding the first case would
            // need about sixty times that.
            EXPECT_LT(rss_kib(), rss_before + 16 * 1024) << c.what;
        }
        // The refusal must also leave no trace: no command is waiting for the adapter, and the
        // transport still reports that it has no media.
        EXPECT_TRUE(renderer.take_commands().empty());
        SoapClient soap(port);
        EXPECT_EQ("NO_MEDIA_PRESENT",
                  soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}})
                      .value("CurrentTransportState"));
    });
}

// Each body is sent with a SOAPACTION header naming Play while containing no Play element. The
// answer has to be UPnP error 401 inside an HTTP 500, and the tree parsed from the body has to be
// freed on each of these early exits.
TEST(DlnaHostile, AnEnvelopeWithoutItsActionIsAFaultAndLeaksNothing) {
    VL_REQUIRE_ROOT();
    // Makes each body 64 KiB larger without adding an element, so a document that was not freed
    // would be a sizeable leak.
    const std::string filler(64 * 1024, ' ');
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"another action", envelope("AVTransport", "GetTransportInfo",
                                    "<InstanceID>0</InstanceID>" + filler)},
        {"empty body", "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
                       "soap/envelope/\"><s:Body>" + filler + "</s:Body></s:Envelope>"},
        {"no body", "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
                    "soap/envelope/\">" + filler + "</s:Envelope>"},
        {"not an envelope", "<Play>" + filler + "</Play>"},
    };
    with_renderer([&](DlnaReceiver&, std::uint16_t port) {
        // Warm-up: the process-wide state of the XML parser is made once.
        const int warm = connect_to(port);
        ASSERT_TRUE(send_all(warm, post(port, "AVTransport", "GetTransportInfo", kTransportInfo)));
        EXPECT_EQ(200, status_of(read_response(warm)));
        ::close(warm);
        for (int i = 0; i < 500; ++i) {
            // The four shapes take turns, so each one is sent 125 times in the 500 rounds.
            const auto& c = cases[i % std::size(cases)];
            const int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, post(port, "AVTransport", "Play", c.body)));
            const std::string response = read_response(fd);
            ::close(fd);
            ASSERT_EQ(500, status_of(response)) << c.what;
            ASSERT_NE(std::string::npos, response.find("<errorCode>401</errorCode>")) << c.what;
        }
#ifdef VL_HAVE_LSAN
        // Runs while the renderer is still serving, so memory released only at shutdown would show
        // up too, if nothing points to it any more.
        EXPECT_EQ(0, __lsan_do_recoverable_leak_check());
#endif
    });
}

// One start tag <x .../> with `count` attributes: name_prefix + a base-36
// number, each with `value`.
std::string wide_element(std::size_t count, const std::string& name_prefix,
                         const std::string& value) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag = "<x";
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        // The test for an empty name makes the loop run once for zero. Number 0 becomes "0", 35
        // becomes "z" and 36 becomes "10". The names must differ, because a repeated attribute
        // would make the element malformed and end the parse early.
        for (std::size_t n = i; name.empty() || n > 0; n /= 36) {
            name.insert(name.begin(), digits[n % 36]);
        }
        tag += " " + name_prefix + name + "=\"" + value + "\"";
    }
    return tag + "/>";
}

// A GetTransportInfo whose one argument besides InstanceID is `filler`.
std::string transport_info_with(const std::string& filler) {
    // The filler sits in an argument the action does not define, so it has to pass through the
    // parser although the action has no use for it.
    return envelope("AVTransport", "GetTransportInfo",
                    "<InstanceID>0</InstanceID><Filler>" + filler + "</Filler>");
}

// Elements made by `element` until the body would pass `size`.
template <typename Element>
std::string filled(std::size_t size, Element element) {
    // The size of the envelope around the filler is measured from an empty one, so the limit
    // applies to the finished body. An element that came back empty would never fill the space,
    // and the loop would not end.
    const std::size_t around = transport_info_with("").size();
    std::string filler;
    for (int i = 0;; ++i) {
        const std::string next = element(i);
        if (around + filler.size() + next.size() > size) break;
        filler += next;
    }
    return transport_info_with(filler);
}

struct Timed {
    // Stays -1 when connecting or sending failed or no valid status line came back, which the
    // callers treat as not answered.
    int status = -1;
    std::chrono::steady_clock::duration took{};
};

// One request on a fresh connection, timed from the first byte sent to the
// whole response read.
Timed timed_request(std::uint16_t port, const std::string& request,
                    std::chrono::milliseconds limit = 5s) {
    Timed out;
    const int fd = connect_to(port);
    if (fd < 0) return out;
    const auto sent = std::chrono::steady_clock::now();
    // When the server closes before the whole request has been taken, the response is not read and
    // the status remains -1. The time is recorded either way, so a fast time alone does not show
    // that the request was answered.
    if (send_all(fd, request)) out.status = status_of(read_response(fd, limit));
    out.took = std::chrono::steady_clock::now() - sent;
    ::close(fd);
    return out;
}

// The hostile bodies, each under the 1 MiB cap: counts far beyond the
// gate's per-element bounds (the parser compares every attribute of an
// element with every other: 100,000 of them held the io thread for
// minutes), and the shapes that pass the gate and cost the parser most.
std::vector<std::pair<std::string, std::string>> hostile_bodies() {
    constexpr std::size_t kCap = 1024 * 1024;
    std::vector<std::pair<std::string, std::string>> out;
    // 36 to the fourth power is 1,679,616, so four digits are enough to number 100,000 attributes.
    // Each then takes at most 9 bytes, as in a leading space, a255r and two quotes with the equals
    // sign, which makes no more than 900,000 bytes.
    out.emplace_back("100,000 attributes", transport_info_with(wide_element(100000, "a", "")));
    out.emplace_back("60,000 namespace declarations",
                     transport_info_with(wide_element(60000, "xmlns:p", "u")));
    out.emplace_back("256 attributes on every element",
                     filled(kCap, [](int) { return wide_element(256, "a", "v"); }));
    out.emplace_back("64 declarations on every element", filled(kCap, [](int) {
                         // wide_element returns a closed tag. Cutting off its last two characters
                         // and adding > reopens it, so that a child can use the first two of the
                         // 64 prefixes and make the parser look them up.
                         std::string tag = wide_element(64, "xmlns:p", "urn:x");
                         return tag.substr(0, tag.size() - 2) + "><p0:y p1:z='1'/></x>";
                     }));
    out.emplace_back("references in values",
                     filled(kCap, [](int) {
                         // Each value mixes two named entities with a decimal and a hexadecimal
                         // character reference. These need no document type, so the rule against
                         // declarations does not stop them.
                         return wide_element(16, "a", "&amp;&lt;&#65;&#x42;");
                     }));
    out.emplace_back("long names", filled(kCap, [](int) {
                         // One element takes 80,008 bytes, so thirteen of them fit under the cap
                         // together with the envelope.
                         return "<" + std::string(40000, 'n') + " " + std::string(40000, 'm') +
                                "='1'/>";
                     }));
    out.emplace_back("nesting to the limit", filled(kCap, [](int) {
                         std::string open;
                         std::string close;
                         // Envelope, Body, the action and Filler are already open around these, so
                         // 28 more levels make 32. Each level declares the prefix q again and uses
                         // it at once.
                         for (int level = 0; level < 28; ++level) {
                             open += "<d xmlns:q='u' q:a='1'>";
                             close += "</d>";
                         }
                         return open + close;
                     }));
    for (const auto& [what, body] : out) {
        // Guards the table itself: a body over the cap would be refused by its length and would no
        // longer test the parser or the gate in front of it.
        if (body.size() > kCap) throw std::logic_error(what + " is over the cap");
    }
    return out;
}

TEST(DlnaHostile, BodiesAtTheCapAreAnsweredAtOnceWhileOthersAreServed) {
    VL_REQUIRE_ROOT();
    const auto bodies = hostile_bodies();
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        const std::string transport_info =
            post(port, "AVTransport", "GetTransportInfo", kTransportInfo);
        ASSERT_EQ(200, timed_request(port, transport_info).status);  // the parser's set-up
        for (const auto& [what, body] : bodies) {
            Timed hostile;
            // The body is captured as a pointer to the element bound by the loop, not as a copy of
            // up to a megabyte. The thread writes hostile, and the test reads it only after
            // join().
            std::thread sender([&, body = &body] {
                hostile = timed_request(port, post(port, "AVTransport", "GetTransportInfo", *body));
            });
            // Another controller while the body is on its way or being read.
            std::this_thread::sleep_for(20ms);
            // Timed separately from the hostile request: a single thread stuck in one body would
            // delay this small one as well, and the 1 s bound would catch that.
            const Timed other = timed_request(port, transport_info);
            sender.join();
            // Answered: refused by the gate (400), or read and answered.
            EXPECT_TRUE(hostile.status == 400 || hostile.status == 200 || hostile.status == 500)
                << what << ": " << hostile.status;
            // A megabyte read and refused or parsed: under the sanitizers on a
            // loaded machine that alone can pass a second. A stalled one runs
            // into the request's 5 s limit.
            EXPECT_LT(hostile.took, 3s) << what;
            EXPECT_EQ(200, other.status) << what;
            EXPECT_LT(other.took, 1s) << what;
        }
        EXPECT_TRUE(renderer.take_commands().empty());
    });
}

// Four threads keep sending costly bodies while stop() is called from the test's thread. It has to
// return within 2 s and leave no thread behind, even with requests half read.
TEST(DlnaHostile, StopDuringHostileBodiesEndsAtOnce) {
    VL_REQUIRE_ROOT();
    // The program's SIGTERM ends its event loop and the window stops the
    // renderer this way: the bound here is the bound on the signal.
    const auto bodies = hostile_bodies();
    ASSERT_EQ(0, testing::run_in_new_netns([&] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        renderer->start("Den (DLNA)", kUuid);
        renderer->stop();  // GLib's process-wide state is made once
        // Taken after a complete start and stop, so threads that the libraries keep for the life
        // of the process belong to the baseline and are not mistaken for leftovers.
        const std::size_t threads_idle = testing::thread_count();
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        std::atomic<bool> done{false};
        std::atomic<int> answered{0};
        std::vector<std::thread> senders;
        for (int s = 0; s < 4; ++s) {
            senders.emplace_back([&, s] {
                for (std::size_t i = static_cast<std::size_t>(s); !done; ++i) {
                    // Each sender begins at a different body, namely its own number, and then
                    // walks round the list, so several shapes are in progress at the same moment.
                    const auto& body = bodies[i % bodies.size()].second;
                    if (timed_request(port, post(port, "AVTransport", "GetTransportInfo", body), 3s)
                            .status > 0)
                        ++answered;
                }
            });
        }
        // Waits for eight answers so that stop() comes in the middle of real traffic. This is an
        // EXPECT on purpose: an ASSERT would leave the function with joinable threads, and
        // destroying those terminates the process.
        EXPECT_TRUE(testing::wait_until([&] { return answered >= 8; }, 10s)) << answered;
        const auto before = std::chrono::steady_clock::now();
        renderer->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        // Set only after stop() has returned, so new requests keep arriving during the shutdown.
        // The joins that follow are needed before the locals the threads refer to go away.
        done = true;
        for (std::thread& sender : senders) sender.join();
        EXPECT_TRUE(testing::threads_back_to(threads_idle))
            << testing::thread_count() << " threads, " << threads_idle << " before";
    }));
}

// ---- framing ----

struct Exchange {
    std::string received;  // everything the server sent
    bool closed = false;   // and then closed
};

// Sends `bytes` on a fresh connection and reads until the server closes or
// `limit` passes.
Exchange send_and_read(std::uint16_t port, const std::string& bytes,
                  std::chrono::milliseconds limit = 3s) {
    Exchange out;
    const int fd = connect_to(port);
    if (fd < 0) return out;
    // The result is ignored because a server that refuses a request from its headers may close
    // before the rest is sent. What it answered until then can still be read.
    send_all(fd, bytes);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // An end of stream and a reset both count as closed, since a server that closes with
            // unread input makes the kernel send a reset.
            out.closed = true;
            break;
        }
        out.received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Counts status lines, which shows how many requests on one connection were answered. It relies on
// the bodies of these answers not containing the text "HTTP/1.1 " themselves.
std::size_t responses_in(const std::string& received) {
    std::size_t count = 0;
    for (auto at = received.find("HTTP/1.1 "); at != std::string::npos;
         at = received.find("HTTP/1.1 ", at + 1)) {
        ++count;
    }
    return count;
}

// Pairs each questionable framing with a second, valid request on the same connection. If the
// server guessed wrong about where the first body ends, the leftover bytes or the second request
// would be read as something they are not, so the connection has to end with the first answer.
TEST(DlnaHostile, ATransferCodingThatDoesNotEndInChunkedIsRefusedAndCloses) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        const std::string body = kTransportInfo;
        const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        char size[16];
        // A chunk begins with its length in hexadecimal: 255 bytes would be announced as "ff". The
        // body goes out as one chunk, followed by the zero-length chunk and the blank line that
        // end it.
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        const std::string chunked_body = size + body + "\r\n0\r\n\r\n";
        // A second request behind the first on the same connection: served
        // only when the first one's framing holds.
        const std::string next = post(port, "AVTransport", "GetTransportInfo", body);
        // Adds the blank line that closes the headers, so the fields passed in must each bring
        // their own CRLF.
        const auto head = [&](const std::string& fields) {
            return post_head(port, "AVTransport", "GetTransportInfo", fields + "\r\n");
        };
        // There are three outcomes. A transfer coding that is unknown, repeated or not ended by
        // chunked gives 400. Proper chunked framing gives 413, as its size is not known
        // beforehand. A Content-Length together with chunked, or placed before a Transfer-Encoding
        // field, closes the connection without an answer. The order of the fields therefore
        // matters: xchunked before the length gives 400, and after it nothing.
        const struct {
            const char* what;
            std::string request;
            int status;  // -1: closed without an answer
        } cases[] = {
            {"xchunked with a length", head("Transfer-Encoding: xchunked\r\n" + length) + body,
             400},
            {"gzip with a length", head("Transfer-Encoding: gzip\r\n" + length) + body, 400},
            {"gzip alone", head("Transfer-Encoding: gzip\r\n") + body, 400},
            {"chunked then gzip", head("Transfer-Encoding: chunked, gzip\r\n") + chunked_body, 400},
            {"chunked twice", head("Transfer-Encoding: chunked, chunked\r\n") + chunked_body, 400},
            {"identity", head("Transfer-Encoding: identity\r\n" + length) + body, 400},
            {"empty coding", head("Transfer-Encoding: \r\n" + length) + body, 400},
            {"upper-case xCHUNKED", head("Transfer-Encoding: xCHUNKED\r\n" + length) + body, 400},
            {"length then xchunked", head(length + "Transfer-Encoding: xchunked\r\n") + body, -1},
            {"length then chunked (CL.TE)", head(length + "Transfer-Encoding: chunked\r\n") +
                                                chunked_body, -1},
            {"chunked then length (TE.CL)", head("Transfer-Encoding: chunked\r\n" + length) +
                                                chunked_body, -1},
            // Valid chunked: still refused from its headers, unread.
            {"chunked", head("Transfer-Encoding: chunked\r\n") + chunked_body, 413},
            {"gzip then chunked in two fields",
             head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunked_body, 413},
            {"Chunked in capitals", head("Transfer-Encoding: CHUNKED\r\n") + chunked_body, 413},
        };
        for (const auto& c : cases) {
            const Exchange result = send_and_read(port, c.request + next);
            EXPECT_TRUE(result.closed) << c.what;
            if (c.status < 0) {
                // For these requests silence is the expected result, so there is no status to
                // check and the loop moves on.
                EXPECT_EQ(0u, responses_in(result.received)) << c.what << ": " << result.received;
                continue;
            }
            EXPECT_EQ(c.status, status_of(result.received)) << c.what << ": " << result.received;
            EXPECT_TRUE(says_close(result.received)) << c.what;
            // The request behind it is never answered.
            EXPECT_EQ(1u, responses_in(result.received)) << c.what << ": " << result.received;
        }
        // A plain length keeps the connection and serves what follows.
        const Exchange plain = send_and_read(port, head(length) + body + next, 1s);
        // The control case: the same two requests with ordinary framing give two answers. Without
        // it, a server that closed after each request would pass everything above. Reading ends at
        // the 1 s limit if the connection stays open.
        EXPECT_EQ(2u, responses_in(plain.received)) << plain.received;
        EXPECT_EQ(200, status_of(plain.received));
        EXPECT_TRUE(renderer.take_commands().empty());
    });
}

// ---- bodies over the cap ----

struct Flood {
    // Counts the head as well as the body. A total of 0 is therefore already exceeded once the
    // head is out, and no piece follows it.
    std::size_t sent = 0;
    std::string response;
    bool closed = false;
};

// Sends `head`, then up to `total` bytes of `piece` repeated while reading
// whatever comes back; stops at the first send failure.
Flood flood(std::uint16_t port, const std::string& head, const std::string& piece,
            std::size_t total) {
    Flood out;
    const int fd = connect_to(port);
    if (fd < 0) return out;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string pending = head;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !out.closed) {
        // Refills only when the previous piece has gone out completely, so a chunk is never
        // interrupted by the next one. The last piece may carry the count past the total by less
        // than one piece.
        if (pending.empty() && out.sent < total) pending = piece;
        // POLLOUT is asked for only while something is waiting to be sent. An idle socket is
        // nearly always writable, and poll would otherwise return at once and the loop would spin.
        pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (pending.empty()) break;  // nothing more to send, nothing arriving
            continue;
        }
        if (p.revents & POLLIN) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) out.closed = true;
            else out.response.append(buffer, static_cast<std::size_t>(n));
        }
        // A hang-up is acted on only when nothing is left to read, so a response that arrived just
        // before the close is collected first.
        if ((p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLIN)) out.closed = true;
        if (!out.closed && !pending.empty() && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            // On a non-blocking socket EAGAIN means only that the send buffer is full, and the
            // same bytes are tried again later. Any other error is taken as a close.
            if (n < 0 && errno != EAGAIN) out.closed = true;
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                out.sent += static_cast<std::size_t>(n);
            }
        }
    }
    // Everything was sent, or the time ran out, without a close being seen. The server gets
    // another 3 s to end the connection.
    if (!out.closed) out.closed = closed_by_server(fd, 3s);
    ::close(fd);
    return out;
}

// The announced or chunked body is too large in each case, so a 413 with Connection: close has to
// come from the headers alone. Both the bytes the server took and the growth of its memory are
// limited, to tell a refusal from reading everything first.
TEST(DlnaHostile, BodiesOverTheCapAreRefusedFromTheirHeadersAndNeverRead) {
    VL_REQUIRE_ROOT();
    const std::string piece(64 * 1024, 'a');
    std::string chunk;
    {
        char size[16];
        // 65,536 bytes are announced as "10000" in hexadecimal. The same finished chunk is
        // repeated and no zero-length chunk ever follows, so the server cannot wait for the end of
        // the body.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunk = size + piece + "\r\n";
    }
    with_renderer([&](DlnaReceiver&, std::uint16_t port) {
        const struct {
            const char* what;
            std::string head;
            // A reference, so the table does not copy the 64 KiB strings; they are locals of the
            // test and outlive it.
            const std::string& piece;
            std::size_t total;
        } cases[] = {
            {"Content-Length 500 MB, no Expect",
             post_head(port, "AVTransport", "SetAVTransportURI",
                       "Content-Length: 524288000\r\n\r\n"),
             piece, 500u * 1024 * 1024},
            {"400 MB chunked",
             post_head(port, "AVTransport", "SetAVTransportURI",
                       "Transfer-Encoding: chunked\r\n\r\n"),
             chunk, 400u * 1024 * 1024},
            {"2 MiB announced, nothing sent",
             post_head(port, "AVTransport", "SetAVTransportURI", "Content-Length: 2097152\r\n\r\n"),
             piece, 0},
            {"a SUBSCRIBE with 500 MB",
             "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Length: 524288000\r\n\r\n",
             piece, 500u * 1024 * 1024},
        };
        for (const auto& c : cases) {
            const std::size_t before = rss_kib();
            const Flood result = flood(port, c.head, c.piece, c.total);
            EXPECT_EQ(413, status_of(result.response)) << c.what << ": " << result.response;
            EXPECT_TRUE(says_close(result.response)) << c.what;
            EXPECT_TRUE(result.closed) << c.what;
            // What the kernel's buffers and the bounded drain take, no more.
            EXPECT_LT(result.sent, 32u * 1024 * 1024) << c.what;
            EXPECT_LT(rss_kib(), before + 16 * 1024) << c.what;
        }
        // After all these refusals the renderer must still serve an ordinary request on a new
        // connection.
        SoapClient soap(port);
        EXPECT_EQ(200, soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}}).http);
    });
}

// ---- keep-alive ----

TEST(DlnaHostile, ConnectionCloseIsAnsweredWithCloseAndIdleConnectionsAreClosed) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver&, std::uint16_t port) {
        const struct {
            const char* what;
            std::string request;
            bool close;
        } cases[] = {
            {"HTTP/1.1 with close",
             post(port, "AVTransport", "GetTransportInfo", kTransportInfo, "Connection: close\r\n"),
             true},
            {"HTTP/1.1 keep-alive", post(port, "AVTransport", "GetTransportInfo", kTransportInfo),
             false},
            {"HTTP/1.0", [&] {
                 std::string r = post(port, "AVTransport", "GetTransportInfo", kTransportInfo);
                 // The first match is the one in the request line, and both versions have eight
                 // characters, so nothing else moves. HTTP/1.0 closes by default, which is why
                 // this case expects a close without sending a Connection field.
                 r.replace(r.find("HTTP/1.1"), 8, "HTTP/1.0");
                 return r;
             }(),
             true},
            {"a GET with close",
             "GET /description.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nConnection: close\r\n\r\n",
             true},
        };
        for (const auto& c : cases) {
            const int fd = connect_to(port);
            ASSERT_TRUE(send_all(fd, c.request));
            const std::string response = read_response(fd);
            EXPECT_EQ(200, status_of(response)) << c.what;
            EXPECT_EQ(c.close, says_close(response)) << c.what << ": " << response;
            if (c.close) {
                // The header alone is not enough: the server has to end the connection itself,
                // without waiting for the client to do so.
                EXPECT_TRUE(closed_by_server(fd, 2s)) << c.what;
            } else {
                // Reusable: a second request on the same connection.
                ASSERT_TRUE(send_all(fd, c.request));
                EXPECT_EQ(200, status_of(read_response(fd))) << c.what;
                // And closed by the server once idle (a generous bound).
                EXPECT_TRUE(closed_by_server(fd, 15s)) << c.what;
            }
            ::close(fd);
        }
    });
}

// Sends two thousand requests on separate connections, the first half closed by the client and the
// second half by request of its header. Both ends live in this process, so a descriptor the server
// forgot shows up in its own /proc/self/fd.
TEST(DlnaHostile, ClosedConnectionsLeaveNoDescriptorBehind) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver&, std::uint16_t port) {
        // One request on one connection, closed by this side after the answer. A failure to
        // connect or send gives -1, which no caller accepts.
        const auto one = [&](const std::string& extra) {
            const int fd = connect_to(port);
            if (fd < 0) return -1;
            const bool ok = send_all(fd, post(port, "AVTransport", "GetTransportInfo",
                                              kTransportInfo, extra));
            const int status = ok ? status_of(read_response(fd)) : -1;
            ::close(fd);
            return status;
        };
        ASSERT_EQ(200, one(""));
        // The baseline is taken once the server has closed its end of that
        // first connection, or its descriptor would count as the server's own.
        ASSERT_TRUE(testing::wait_until([&] { return server_ends_open(port) == 0; }, 5s))
            << server_ends_open(port) << " connections still open at the server";
        // No connection is open at this point, so the number covers the listening sockets and
        // whatever else the renderer needs to serve.
        const std::size_t baseline = descriptors();
        const std::size_t threads_serving = testing::thread_count();
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(200, one("")) << i;  // keep-alive, closed by us
        // Counted while it still serves: no descriptor per closed connection.
        EXPECT_TRUE(testing::wait_until([&] { return descriptors() <= baseline + 2; }, 5s))
            << descriptors() << " descriptors, " << baseline << " before";
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(200, one("Connection: close\r\n")) << i;
        EXPECT_TRUE(testing::wait_until([&] { return descriptors() <= baseline + 2; }, 5s))
            << descriptors() << " descriptors, " << baseline << " before";
        EXPECT_TRUE(testing::threads_back_to(threads_serving))
            << testing::thread_count() << " threads, " << threads_serving << " while serving";
        EXPECT_EQ(200, one(""));
    });
}

// Runs a complete controller session from Python's http.client, a client written independently of
// the raw sockets used elsewhere here, and checks from its printed records that one connection
// carried the whole flow.
TEST(DlnaHostile, AKeepAliveControllerCompletesItsFlowWithASubscriptionOpen) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver&, std::uint16_t port) {
        Process controller(ProcessOptions{{testing::debian_python3(), "-u",
                                           testing::peer_script("keepalive_controller.py"),
                                           "127.0.0.1", std::to_string(port)},
                                          {}, {}, "keepalive"});
        // The line with the event count is the last thing waited for; the records of the single
        // actions are then read back together.
        ASSERT_TRUE(controller.wait_for_line("\"events\"", 30s)) << controller.output();
        std::vector<std::string> done;
        int reused = 0;
        for (const std::string& line : controller.lines()) {
            const Json record = Json::parse(line, nullptr, false);
            ASSERT_FALSE(record.contains("error")) << line;
            if (record.contains("action")) {
                EXPECT_EQ(200, record["status"]) << line;
                done.push_back(record["action"]);
                if (record["reused"] == true) ++reused;
            }
            if (record.contains("events")) {
                // At least two events must have come in during the session, so the open keep-alive
                // connection did not hold up eventing.
                EXPECT_GE(record["events"].get<int>(), 2) << line;
            }
        }
        const std::vector<std::string> expected = {
            "SUBSCRIBE", "SetAVTransportURI", "Play",  "Pause",      "Seek",
            "GetPositionInfo", "SetVolume",   "Stop",  "close",      "after close"};
        EXPECT_EQ(expected, done);
        // Every request but the first and the one after close reused the connection.
        EXPECT_EQ(static_cast<int>(expected.size()) - 2, reused) << controller.output();
    });
}

// ---- eventing ----

struct Subscribed {
    int status = -1;
    std::string sid;
};

// Sends a SUBSCRIBE whose source address can be chosen, which curl-free access to several loopback
// hosts depends on. A refusal gives its status and an empty SID, and a failed connection gives -1.
Subscribed subscribe_raw(std::uint16_t port, const std::string& callback,
                         const char* from = nullptr, const std::string& path = "/AVTransport/event") {
    Subscribed out;
    const int fd = connect_to(port, from);
    if (fd < 0) return out;
    const std::string request = "SUBSCRIBE " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\nCALLBACK: <" + callback +
                                ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n"
                                "Content-Length: 0\r\n\r\n";
    if (send_all(fd, request)) {
        const std::string response = read_response(fd);
        out.status = status_of(response);
        const auto at = response.find("SID: ");
        if (at != std::string::npos)
            out.sid = response.substr(at + 5, response.find("\r\n", at) - at - 5);
    }
    ::close(fd);
    return out;
}

// A GENA request by SID (a renewal or an UNSUBSCRIBE) from `from`; its status.
int by_sid(std::uint16_t port, const std::string& method, const std::string& sid,
           const char* from = nullptr, const std::string& timeout = "Second-300") {
    const int fd = connect_to(port, from);
    if (fd < 0) return -1;
    // The request carries a SID but neither CALLBACK nor NT, which is how GENA tells a renewal
    // from a new subscription. The path is fixed to AVTransport, so a SID of another service would
    // not be found through this helper.
    std::string request = method + " /AVTransport/event HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nSID: " + sid + "\r\n";
    // Only a renewal has a duration to ask for. An UNSUBSCRIBE is sent without the field.
    if (method == "SUBSCRIBE") request += "TIMEOUT: " + timeout + "\r\n";
    request += "Content-Length: 0\r\n\r\n";
    const int status = send_all(fd, request) ? status_of(read_response(fd)) : -1;
    ::close(fd);
    return status;
}

// A sink that answers 200, or with `silent` one that reads each NOTIFY and
// never answers.
std::unique_ptr<Process> start_sink(std::uint16_t port, const std::vector<std::string>& prefix = {},
                                    const std::string& address = "127.0.0.1", bool silent = false) {
    std::vector<std::string> argv = prefix;
    for (const std::string& arg : {std::string(testing::debian_python3()), std::string("-u"),
                                   testing::peer_script("notify_sink.py"), address,
                                   std::to_string(port)}) {
        argv.push_back(arg);
    }
    // Goes last, after the address and port the script takes by position. The sink still prints
    // what it receives, so tests can see messages that it leaves unanswered.
    if (silent) argv.push_back("--silent");
    auto sink = std::make_unique<Process>(ProcessOptions{argv, {}, {}, "sink"});
    // Returning before the sink listens would let the first NOTIFY meet a closed port, which is a
    // case of its own in another test.
    if (!sink->wait_for_line("ready")) throw std::runtime_error("sink did not start");
    return sink;
}

// The NOTIFY bodies a sink has printed.
std::vector<std::string> notify_bodies(const Process& sink) {
    std::vector<std::string> out;
    for (const std::string& line : sink.lines()) {
        const Json record = Json::parse(line, nullptr, false);
        // The body is kept as it came over the wire. The LastChange document inside is still
        // escaped, so searches in it have to look for &quot; where the document has a quote.
        if (record.is_object() && record.contains("body")) out.push_back(record["body"]);
    }
    return out;
}

struct Received {
    std::string sid;
    std::string seq;
    std::string body;
};

// The NOTIFYs a sink has printed, in order.
std::vector<Received> received(const Process& sink) {
    std::vector<Received> out;
    for (const std::string& line : sink.lines()) {
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_object() || !record.contains("body")) continue;
        out.push_back({record.value("sid", ""), record.value("seq", ""), record["body"]});
    }
    return out;
}

// The NOTIFYs of one subscription.
std::vector<Received> received(const Process& sink, const std::string& sid) {
    std::vector<Received> out = received(sink);
    // Removes the other subscriptions and keeps the order of arrival, so the index of an element
    // is also its place in this subscription's sequence.
    std::erase_if(out, [&](const Received& r) { return r.sid != sid; });
    return out;
}

// The TransportState a NOTIFY body's LastChange carries; empty when none.
std::string transport_state(const std::string& body) {
    // Works on the escaped body directly: in TransportState val=&quot;PLAYING&quot; the value is
    // what stands between the two entities. A value without its closing entity is treated like a
    // missing one.
    const std::string open = "TransportState val=&quot;";
    const auto at = body.find(open);
    if (at == std::string::npos) return {};
    const auto end = body.find("&quot;", at + open.size());
    return end == std::string::npos ? std::string() : body.substr(at + open.size(), end - at - open.size());
}

std::string loopback_callback(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// A listener that lets the kernel accept connections and never reads them.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4096);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        // The accepted peers are closed only here. Until then their connections look alive to the
        // renderer, which is what makes the listener silent and not merely gone.
        for (const int peer : kept_) ::close(peer);
        ::close(fd_);
    }
    // The object owns descriptors, and a copy would close the same ones a second time.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }
    // Connections made to it so far (taking them off the queue).
    int accepted() {
        // Counts what this call takes off the queue, so a second call reports only connections
        // made since the first.
        int count = 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        // The listening socket was made non-blocking above, so accept returns -1 once the queue is
        // empty and the loop ends. Each peer is kept open, because closing it would tell the
        // renderer that the connection is over.
        for (int peer; (peer = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) kept_.push_back(peer);
        return count;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> kept_;
};

// Fills the service with subscribers whose connections succeed but never bring an answer, then
// measures how fast a normal subscriber is told of a change. Threads and memory are compared with
// values from before the flood, so neither may grow with the number of unanswered messages.
TEST(DlnaHostile, SilentSubscribersNeitherDelayOthersNorGrowMemory) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        const std::uint16_t sink_port = testing::free_tcp_port();
        auto sink = start_sink(sink_port);
        const Subscribed legitimate =
            subscribe_raw(port, "http://127.0.0.1:" + std::to_string(sink_port) + "/");
        ASSERT_EQ(200, legitimate.status);
        ASSERT_TRUE(testing::wait_until([&] { return !notify_bodies(*sink).empty(); }, 5s));
        const std::size_t threads_before = testing::thread_count();
        const std::size_t rss_before = rss_kib();

        SilentListener silent;
        int accepted = 0;
        for (int i = 0; i < 300; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i % 30);
            const Subscribed hostile = subscribe_raw(
                port, "http://" + from + ":" + std::to_string(silent.port()) + "/", from.c_str());
            if (hostile.status == 200) ++accepted;
            else EXPECT_EQ(503, hostile.status) << i;
        }
        // Bounded per service: the legitimate one holds a place.
        EXPECT_LE(accepted, 31);
        // The lower bound makes sure that the flood took place. If nearly all attempts were
        // refused, the timing below would be measured without any load.
        EXPECT_GE(accepted, 8);

        // Each change reaches the legitimate subscriber on time while the
        // silent ones hold their NOTIFYs open.
        const char* states[] = {"playing", "paused", "playing", "paused", "playing", "paused"};
        const char* shown[] = {"PLAYING", "PAUSED_PLAYBACK"};
        for (int round = 0; round < 6; ++round) {
            const std::string expected = std::string("TransportState val=&quot;") +
                                         shown[round % 2] + "&quot;";
            // Taken before the update. The states alternate, so an event from an earlier round
            // would otherwise satisfy the search for this one.
            const std::size_t seen = notify_bodies(*sink).size();
            renderer.update(0, states[round], round * 1000, 60000, 100);
            const auto changed = std::chrono::steady_clock::now();
            EXPECT_TRUE(testing::wait_until(
                [&] {
                    const auto bodies = notify_bodies(*sink);
                    for (std::size_t i = seen; i < bodies.size(); ++i) {
                        if (bodies[i].find(expected) != std::string::npos) return true;
                    }
                    return false;
                },
                2s))
                << round;
            // Stricter than the 2 s the wait allows: the longer limit lets a late event still be
            // found, so the failure reads as slowness and not as a lost event.
            EXPECT_LT(std::chrono::steady_clock::now() - changed, 1s) << round;
            // Longer than the 200 ms the renderer keeps between events, so the next change is not
            // held back by that spacing and its time is measured fairly.
            std::this_thread::sleep_for(250ms);
        }
        // The allowance is 32 MiB, for the subscriptions and the messages waiting on them
        // together.
        EXPECT_LT(rss_kib(), rss_before + 32 * 1024);
        // A design with a thread for each unanswered NOTIFY would fail here.
        EXPECT_TRUE(testing::threads_back_to(threads_before))
            << testing::thread_count() << " threads, " << threads_before << " before";
        EXPECT_GT(silent.accepted(), 0);  // the NOTIFYs did go to the silent ones
    });
}

// A control point that reads its NOTIFYs and never answers them (as some
// casting libraries do) still sees every change, each message abandoned at
// its deadline, while an answering one beside it is not held up.
TEST(DlnaHostile, ASubscriberThatNeverAnswersStillReceivesEveryChange) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        const std::uint16_t answering_port = testing::free_tcp_port();
        auto answering = start_sink(answering_port);
        const std::uint16_t reading_port = testing::free_tcp_port();
        auto reading = start_sink(reading_port, {}, "127.0.0.1", true);
        const Subscribed normal = subscribe_raw(port, loopback_callback(answering_port));
        const Subscribed silent = subscribe_raw(port, loopback_callback(reading_port));
        ASSERT_EQ(200, normal.status);
        ASSERT_EQ(200, silent.status);
        ASSERT_TRUE(testing::wait_until([&] {
            return !received(*answering, normal.sid).empty() && !received(*reading, silent.sid).empty();
        }, 5s));
        // The first message to the silent one is abandoned after its 2 s.
        std::this_thread::sleep_for(2500ms);

        SoapClient soap(port);
        // Each state differs from the one before it, so each step is a real change and brings one
        // event. The first goes through SOAP and the others through the adapter's side, which
        // covers both sources of changes.
        const struct {
            const char* state;  // reported by the adapter; null: SetAVTransportURI
            const char* shown;
        } changes[] = {{nullptr, "STOPPED"},          {"loading", "TRANSITIONING"},
                       {"playing", "PLAYING"},        {"paused", "PAUSED_PLAYBACK"},
                       {"playing", "PLAYING"},        {"stopped", "STOPPED"}};
        for (const auto& change : changes) {
            SCOPED_TRACE(change.shown);
            const std::size_t seen_normal = received(*answering, normal.sid).size();
            const std::size_t seen_silent = received(*reading, silent.sid).size();
            const auto changed = std::chrono::steady_clock::now();
            if (!change.state) {
                ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI",
                                         {{"InstanceID", "0"}, {"CurrentURI", "http://127.0.0.1/a.mp4"},
                                          {"CurrentURIMetaData", ""}})
                                   .http);
            } else {
                renderer.update(1, change.state, 0, 60000, 100);
            }
            // Looks only at events after the given index, since PLAYING and STOPPED both occur
            // twice in the list and an old one must not count.
            const auto arrived = [&](const Process& sink, const std::string& sid, std::size_t seen) {
                const auto all = received(sink, sid);
                for (std::size_t i = seen; i < all.size(); ++i) {
                    if (transport_state(all[i].body) == change.shown) return true;
                }
                return false;
            };
            EXPECT_TRUE(testing::wait_until([&] { return arrived(*answering, normal.sid, seen_normal); }, 2s));
            EXPECT_LT(std::chrono::steady_clock::now() - changed, 1s);
            // The silent subscriber gets a longer wait than the answering one, because it may have
            // to wait for an earlier message to be given up first.
            EXPECT_TRUE(testing::wait_until([&] { return arrived(*reading, silent.sid, seen_silent); }, 2500ms))
                << reading->output();
            // Three seconds after the change, the unanswered message has passed its 2 s limit.
            // Going on sooner could join two changes in one message, and the sequence numbers
            // below would no longer match one to one.
            std::this_thread::sleep_until(changed + 3s);
        }
        // One message per change, numbered as sent; the subscription stays.
        std::vector<std::string> seqs;
        for (const Received& r : received(*reading, silent.sid)) seqs.push_back(r.seq);
        // The initial event is 0 and the six changes are 1 to 6. A gap or a repeated number would
        // mean that an abandoned message was dropped or sent again.
        const std::vector<std::string> expected = {"0", "1", "2", "3", "4", "5", "6"};
        EXPECT_EQ(expected, seqs);
        EXPECT_EQ(200, by_sid(port, "SUBSCRIBE", silent.sid));
        EXPECT_EQ(200, by_sid(port, "SUBSCRIBE", normal.sid));
    });
}

// A message whose connection is refused was never sent: what it carried
// goes with the next change, under the same SEQ.
TEST(DlnaHostile, AMessageRefusedAtConnectGoesWithTheNextChange) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        // A change before anyone subscribes: later changes carry only themselves.
        renderer.update(0, "stopped", 0, 0, 100);
        std::this_thread::sleep_for(100ms);
        // The port is only reserved as a number and nothing listens on it yet, so the connection
        // of the first message is refused.
        const std::uint16_t sink_port = testing::free_tcp_port();
        const Subscribed sub = subscribe_raw(port, loopback_callback(sink_port));
        ASSERT_EQ(200, sub.status);
        std::this_thread::sleep_for(500ms);  // the first message meets a closed port
        auto sink = start_sink(sink_port);
        // Reports a single change. The sink is listening now, so this is the first message that
        // can be delivered.
        renderer.update(0, "playing", 0, 0, 100);
        ASSERT_TRUE(testing::wait_until([&] { return !received(*sink, sub.sid).empty(); }, 5s));
        const Received first = received(*sink, sub.sid).front();
        // A number is used up by sending and not by trying. Had the refused attempt counted, the
        // subscriber would begin at 1 and have to assume that it missed an event.
        EXPECT_EQ("0", first.seq);
        EXPECT_EQ("PLAYING", transport_state(first.body));
        // The whole first message is in it, not only the change.
        EXPECT_NE(std::string::npos,
                  first.body.find("CurrentTransportActions val=&quot;Play,Pause,Stop,Seek&quot;"))
            << first.body;
        renderer.update(0, "paused", 0, 0, 100);
        ASSERT_TRUE(testing::wait_until([&] { return received(*sink, sub.sid).size() >= 2; }, 5s));
        // The second message delivered carries 1, so numbering goes on normally from the delayed
        // first one.
        EXPECT_EQ("1", received(*sink, sub.sid)[1].seq);
        EXPECT_EQ("PAUSED_PLAYBACK", transport_state(received(*sink, sub.sid)[1].body));
    });
}

// Four addresses of one machine take every AVTransport slot; a controller
// from a fifth still gets in, at the cost of the subscription that went
// longest unanswered, or, when all answer, of the oldest of a host holding
// most. The host that lost it cannot take it back.
TEST(DlnaHostile, AFullServiceMakesRoomForAHostHoldingNone) {
    VL_REQUIRE_ROOT();
    // With everyone answering, all hosts hold eight subscriptions, and the oldest of those belongs
    // to host 2. In the other case host 5 is the youngest holder, yet it loses one because its
    // messages stand unanswered.
    const struct {
        const char* name;
        int silent_host;  // 127.0.0.N whose callbacks never answer; 0: none
        int victim_host;  // whose first subscription makes room
    } cases[] = {{"every subscriber answers", 0, 2}, {"one host never answers", 5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        with_renderer([&](DlnaReceiver&, std::uint16_t port) {
            const std::uint16_t answering_port = testing::free_tcp_port();
            auto answering = start_sink(answering_port);
            const std::uint16_t reading_port = testing::free_tcp_port();
            auto reading = start_sink(reading_port, {}, "127.0.0.1", true);
            std::vector<std::pair<int, std::string>> held;  // host, SID; oldest first
            for (int host = 2; host <= 5; ++host) {
                const std::string from = "127.0.0." + std::to_string(host);
                // Four hosts with eight subscriptions each make 32, the whole capacity of the
                // service.
                for (int k = 0; k < 8; ++k) {
                    const Subscribed sub = subscribe_raw(
                        port, loopback_callback(host == c.silent_host ? reading_port : answering_port),
                        from.c_str());
                    ASSERT_EQ(200, sub.status) << from << " " << k;
                    held.emplace_back(host, sub.sid);
                }
            }
            // Host 2 already holds some, so it is refused and nobody is removed for it.
            EXPECT_EQ(503, subscribe_raw(port, loopback_callback(answering_port), "127.0.0.2").status);
            // With one silent host, 32 - 8 = 24 first messages go to the answering sink and 8 to
            // the other. Waiting for all of them makes sure that every subscription has been tried
            // before the newcomer arrives.
            const std::size_t answered = c.silent_host ? 24 : 32;
            ASSERT_TRUE(testing::wait_until([&] {
                return received(*answering).size() >= answered &&
                       received(*reading).size() >= 32 - answered;
            }, 10s));
            // Past the deadline of the first messages: the silent ones stand unanswered.
            std::this_thread::sleep_for(2500ms);

            const auto asked = std::chrono::steady_clock::now();
            const Subscribed newcomer =
                subscribe_raw(port, loopback_callback(answering_port), "127.0.0.6");
            ASSERT_EQ(200, newcomer.status);
            // Being accepted is not enough: the newcomer must also receive its initial event
            // promptly, although the service is full.
            EXPECT_TRUE(testing::wait_until([&] { return !received(*answering, newcomer.sid).empty(); },
                                            2s));
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

            bool first_of_victim = true;
            for (const auto& [host, sid] : held) {
                const std::string from = "127.0.0." + std::to_string(host);
                // The list is ordered by age, so the first entry of the victim's host is its
                // oldest. That renewal alone must fail with 412, and the other 31 must succeed.
                const bool taken = host == c.victim_host && first_of_victim;
                if (host == c.victim_host) first_of_victim = false;
                EXPECT_EQ(taken ? 412 : 200, by_sid(port, "SUBSCRIBE", sid, from.c_str()))
                    << from << " " << sid;
            }
            const std::string victim = "127.0.0." + std::to_string(c.victim_host);
            // The victim now holds seven, and the service is full again with the newcomer in it.
            // Holding something, it cannot push another host out in return.
            EXPECT_EQ(503, subscribe_raw(port, loopback_callback(answering_port), victim.c_str()).status);
        });
    }
}

// A SID names a subscription, not its owner: renewal and UNSUBSCRIBE come
// from the subscriber's own host or are refused without effect.
TEST(DlnaHostile, OnlyTheSubscribersHostRenewsOrCancels) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        const std::uint16_t sink_port = testing::free_tcp_port();
        auto sink = start_sink(sink_port);
        const Subscribed sub = subscribe_raw(port, loopback_callback(sink_port), "127.0.0.2");
        ASSERT_EQ(200, sub.status);
        ASSERT_TRUE(testing::wait_until([&] { return !received(*sink, sub.sid).empty(); }, 5s));

        const struct {
            const char* method;
            const char* from;
            int status;
        } cases[] = {
            {"SUBSCRIBE", "127.0.0.3", 412},
            {"UNSUBSCRIBE", "127.0.0.3", 412},
            {"UNSUBSCRIBE", "127.0.0.1", 412},
            {"SUBSCRIBE", "127.0.0.2", 200},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.status, by_sid(port, c.method, sub.sid, c.from)) << c.method << " " << c.from;
            // Still evented after each.
            const std::size_t seen = received(*sink, sub.sid).size();
            // Static, so it counts on from case to case and the state alternates between playing
            // and paused. A repeated state would be no change and bring no event.
            static int round = 0;
            renderer.update(0, ++round % 2 ? "playing" : "paused", 0, 0, 100);
            EXPECT_TRUE(testing::wait_until([&] { return received(*sink, sub.sid).size() > seen; }, 5s))
                << c.method << " " << c.from;
        }
        // A refused renewal does not extend the subscription: one of 2 s
        // renewed from elsewhere lapses on time.
        const Subscribed brief = [&] {
            const int fd = connect_to(port, "127.0.0.2");
            Subscribed out;
            const std::string request =
                "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nCALLBACK: <" + loopback_callback(sink_port) +
                ">\r\nNT: upnp:event\r\nTIMEOUT: Second-2\r\nContent-Length: 0\r\n\r\n";
            if (fd >= 0 && send_all(fd, request)) {
                const std::string response = read_response(fd);
                out.status = status_of(response);
                const auto at = response.find("SID: ");
                if (at != std::string::npos)
                    out.sid = response.substr(at + 5, response.find("\r\n", at) - at - 5);
            }
            if (fd >= 0) ::close(fd);
            return out;
        }();
        ASSERT_EQ(200, brief.status);
        // This renewal asks for 300 s by default. If it had any effect in spite of the 412, the
        // subscription would still be alive at the later check.
        EXPECT_EQ(412, by_sid(port, "SUBSCRIBE", brief.sid, "127.0.0.3"));
        // Half a second more than the 2 s that were asked for, so the owner's own renewal comes
        // too late and is refused as well.
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(412, by_sid(port, "SUBSCRIBE", brief.sid, "127.0.0.2"));

        EXPECT_EQ(200, by_sid(port, "UNSUBSCRIBE", sub.sid, "127.0.0.2"));
        // The second cancellation finds nothing to cancel, which shows that the first one removed
        // the subscription and did not merely answer 200.
        EXPECT_EQ(412, by_sid(port, "UNSUBSCRIBE", sub.sid, "127.0.0.2"));
    });
}

// SIDs are 128 random bits in the uuid: form: distinct, and no bit fixed.
TEST(DlnaHostile, SidsAreDistinctAndCarry128RandomBits) {
    VL_REQUIRE_ROOT();
    with_renderer([&](DlnaReceiver&, std::uint16_t port) {
        // Nothing listens on this port. The test is about the SIDs, and the events may be lost.
        const std::uint16_t nobody = testing::free_tcp_port();
        std::set<std::string> sids;
        // Counts for each bit position how many SIDs have it set. A usual random UUID has fixed
        // version and variant bits, whose counts would stand at 0 or 1000, so such a generator
        // fails this test.
        std::array<int, 128> ones{};
        for (int i = 0; i < 1000; ++i) {
            const Subscribed sub = subscribe_raw(port, loopback_callback(nobody));
            ASSERT_EQ(200, sub.status) << i;
            // Cancelled at once to free the place again; 1,000 open subscriptions would run into
            // the limit of the service.
            ASSERT_EQ(200, by_sid(port, "UNSUBSCRIBE", sub.sid)) << i;
            // Five characters for "uuid:", 32 digits and 4 hyphens make 41.
            ASSERT_EQ(41u, sub.sid.size()) << sub.sid;
            ASSERT_EQ("uuid:", sub.sid.substr(0, 5)) << sub.sid;
            std::string hex;
            for (std::size_t at = 5; at < sub.sid.size(); ++at) {
                const char ch = sub.sid[at];
                // In a UUID the hyphens stand at 8, 13, 18 and 23; the prefix moves each of them
                // by five.
                if (at == 13 || at == 18 || at == 23 || at == 28) {
                    ASSERT_EQ('-', ch) << sub.sid;
                    continue;
                }
                ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << sub.sid;
                hex += ch;
            }
            ASSERT_EQ(32u, hex.size());
            for (int bit = 0; bit < 128; ++bit) {
                // Bit 0 is the highest bit of the first digit. Bit 5 is in digit 5 / 4 = 1 and is
                // reached by a shift of 3 - 1 = 2, so in the digit c, binary 1100, it is 1.
                const int digit = std::stoi(hex.substr(static_cast<std::size_t>(bit / 4), 1), nullptr, 16);
                ones[static_cast<std::size_t>(bit)] += (digit >> (3 - bit % 4)) & 1;
            }
            sids.insert(sub.sid);
        }
        EXPECT_EQ(1000u, sids.size());
        for (int bit = 0; bit < 128; ++bit) {
            // Fair bits: 500 expected; 400 or 600 lie over six deviations out.
            EXPECT_GT(ones[static_cast<std::size_t>(bit)], 400) << bit;
            EXPECT_LT(ones[static_cast<std::size_t>(bit)], 600) << bit;
        }
    });
}

// Uses two namespaces joined by a link, so that subscriber and renderer have distinct addresses.
// The renderer has to compare the callback with the address the request came from, and take it
// only when both are the same.
TEST(DlnaHostile, CallbacksMustPointAtTheSubscriberItself) {
    VL_REQUIRE_ROOT();
    testing::NetnsPair pair;
    // No sink is started on this port, so messages sent to it in namespace B fail at the
    // connection.
    const std::uint16_t closed_port = testing::free_tcp_port();
    ASSERT_EQ(0, testing::run_command(pair.command(testing::NetnsPair::A,
                                                   {"ip", "route", "add", "default", "via",
                                                    "192.0.2.2"}))
                     .status);
    // Gives B a second address that A reaches over its default route. Subscriptions from that
    // address can be answered, and a refusal of it as a callback is a decision about the address
    // and not a lack of a route.
    ASSERT_EQ(0, testing::run_command(pair.command(testing::NetnsPair::B,
                                                   {"ip", "addr", "add", "198.51.100.7/24", "dev",
                                                    pair.interface_name(testing::NetnsPair::B)}))
                     .status);
    ASSERT_EQ(0, pair.run_in(testing::NetnsPair::A, [&] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{pair.interface_name(testing::NetnsPair::A)});
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        const std::string url = "http://192.0.2.1:" + std::to_string(port) + "/AVTransport/event";
        // The --interface option fixes the source address, which is the half of the comparison
        // that the callback does not show. A curl run without an HTTP answer leaves the status at
        // -1.
        const auto subscribe_from_b = [&](const std::string& callback, const std::string& bind) {
            const auto result = testing::run_command(pair.command(
                testing::NetnsPair::B,
                {"curl", "-s", "-S", "--max-time", "10", "--noproxy", "*", "--interface", bind,
                 "-D", "-", "-o", "/dev/null", "-X", "SUBSCRIBE", "-H",
                 "CALLBACK: <" + callback + ">", "-H", "NT: upnp:event", url}));
            Subscribed out;
            if (result.output.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(result.output.substr(9, 3));
            const auto at = result.output.find("SID: ");
            if (at != std::string::npos)
                out.sid = result.output.substr(at + 5, result.output.find("\r\n", at) - at - 5);
            return out;
        };
        // A 200 says only that the callback was accepted; nothing needs to listen on port 9. The
        // hexadecimal 0xc0 equals 192, so some address parsers would read that entry as the
        // subscriber's own address, but the unusual spelling is refused. Host names, https, port
        // 0, a blank in the path and a missing scheme are refused too.
        const struct {
            const char* callback;
            int status;
        } cases[] = {
            {"http://192.0.2.2:9/", 200},
            {"http://192.0.2.2/notify?x=1", 200},
            {"http://198.51.100.7:9/", 412},   // another host of the same peer machine
            {"http://192.0.2.1:9/", 412},      // the renderer itself
            {"http://127.0.0.1:9/", 412},
            {"http://10.9.9.9:80/", 412},
            {"https://192.0.2.2:9/", 412},
            {"http://localhost:9/", 412},
            {"http://192.0.2.2:0/", 412},
            {"http://0xc0.0.2.2:9/", 412},
            {"http://192.0.2.2:9/a b", 412},
            {"192.0.2.2:9", 412},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.status, subscribe_from_b(c.callback, "192.0.2.2").status) << c.callback;
        }
        // From the peer's second address, its own address is fine.
        EXPECT_EQ(200, subscribe_from_b("http://198.51.100.7:9/", "198.51.100.7").status);

        // A callback that keeps failing is dropped: its renewal is refused.
        const Subscribed failing = subscribe_from_b(
            "http://192.0.2.2:" + std::to_string(closed_port) + "/", "192.0.2.2");
        ASSERT_EQ(200, failing.status);
        // Five changes 300 ms apart exceed the 200 ms spacing, so they are tried as separate
        // messages and each of them fails. The states alternate, so no update is without effect.
        for (int i = 0; i < 5; ++i) {
            renderer->update(0, i % 2 ? "playing" : "paused", 0, 0, 100);
            std::this_thread::sleep_for(300ms);
        }
        const auto renewal = testing::run_command(pair.command(
            testing::NetnsPair::B, {"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w",
                                    "%{http_code}", "-X", "SUBSCRIBE", "-H", "SID: " + failing.sid,
                                    "-H", "TIMEOUT: Second-300", url}));
        EXPECT_EQ(412, testing::curl_status(renewal.output));
        renderer->stop();
    }));
}

// Points the proxy variables at a listener that records connections. The events must reach the
// sink directly, and the listener must see none.
TEST(DlnaHostile, EventsNeverGoThroughTheDesktopProxy) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, testing::run_in_new_netns([] {
        SilentListener proxy;
        const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
        // Libraries differ in which of these names they read, so all four are set. This comes
        // before the renderer is made, since a client may read them once when it is created.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            ::setenv(name, proxy_url.c_str(), 1);
        ::setenv("no_proxy", "", 1);
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        const std::uint16_t sink_port = testing::free_tcp_port();
        auto sink = start_sink(sink_port);
        // Subscribes to RenderingControl, so that a volume can serve as the mark to look for in
        // the events.
        ASSERT_EQ(200, subscribe_raw(port, "http://127.0.0.1:" + std::to_string(sink_port) + "/",
                                     nullptr, "/RenderingControl/event")
                           .status);
        EXPECT_TRUE(testing::wait_until([&] { return !notify_bodies(*sink).empty(); }, 5s));
        renderer->update(0, "playing", 0, 0, 40);
        EXPECT_TRUE(testing::wait_until(
            [&] {
                for (const std::string& body : notify_bodies(*sink)) {
                    // The body is still escaped, so the attribute's quotes appear as entities. The
                    // volume 40 was reported after the subscription was made, which proves that a
                    // change came through and not only an initial event.
                    if (body.find("val=&quot;40&quot;") != std::string::npos) return true;
                }
                return false;
            },
            5s));
        // Not even a connection attempt may have been made, so this holds also if a client tried
        // the proxy first and then fell back to going direct.
        EXPECT_EQ(0, proxy.accepted());
        renderer->stop();
    }));
}

// ---- what controllers send ----

TEST(DlnaHostile, TransportUrlsAreJudgedAsWritten) {
    VL_REQUIRE_ROOT();
    // The accepted half includes %E4 and %FF, which are valid escapes although the bytes they
    // stand for are not UTF-8, and 65535, the highest port. The refused half has blanks in the
    // middle and at the end, a tab, ports just outside the range, and escapes without two
    // hexadecimal digits.
    const struct {
        const char* uri;
        bool accepted;
    } cases[] = {
        {"http://192.168.1.5/music/B%E4r.mp3", true},
        {"http://192.168.1.5/a.mp4?sig=%FF%10", true},
        {"https://media.example:8443/v/%C3%A9t%C3%A9.mkv", true},
        {"http://[fe80::1]:8080/a.mp4", true},
        {"http://h:65535/a.mp4", true},
        {"http://h/a b.mp4", false},
        {"http://h/a\tb.mp4", false},
        {"http://h/a.mp4 ", false},
        {"http://h:0/a.mp4", false},
        {"http://h:65536/a.mp4", false},
        {"http://h/a%zz.mp4", false},
        {"http://h/a%4.mp4", false},
    };
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        SoapClient soap(port);
        for (const auto& c : cases) {
            const SoapReply reply = soap.call("AVTransport", "SetAVTransportURI",
                                              {{"InstanceID", "0"}, {"CurrentURI", c.uri},
                                               {"CurrentURIMetaData", ""}});
            if (c.accepted) {
                EXPECT_EQ(200, reply.http) << c.uri << ": " << reply.body;
                // The URI must come back character for character. Decoding an escape and encoding
                // it again could change the address that the media server expects.
                EXPECT_EQ(c.uri, soap.call("AVTransport", "GetMediaInfo", {{"InstanceID", "0"}})
                                     .value("CurrentURI"));
            } else {
                EXPECT_EQ(716, reply.code) << c.uri << ": " << reply.body;
                EXPECT_EQ("Unsupported resource", reply.description) << c.uri;
            }
        }
        std::size_t queued = 0;
        for (const DlnaCommand& command : renderer.take_commands()) {
            if (command.type == "SET_URI") ++queued;
        }
        // The five accepted URIs are queued and the seven refused ones are not, so a refusal
        // leaves nothing for the adapter to act on.
        EXPECT_EQ(5u, queued);
    });
}

// Tries InstanceID values that a loose number parser might take for 0, across actions of both
// services, and expects error 718 before the action has any effect.
TEST(DlnaHostile, OnlyInstanceZeroExists) {
    VL_REQUIRE_ROOT();
    // The value 4294967296 is 2 to the power of 32 and becomes 0 when cut to 32 bits. "-0" and "
    // 0" are 0 to functions such as strtol, and so is "zero" when a failed conversion goes
    // unnoticed.
    const struct {
        const char* service;
        const char* action;
        std::vector<std::pair<std::string, std::string>> args;
    } cases[] = {
        {"AVTransport", "GetTransportInfo", {{"InstanceID", "7"}}},
        {"AVTransport", "Play", {{"InstanceID", "7"}, {"Speed", "1"}}},
        {"AVTransport", "Stop", {{"InstanceID", "1"}}},
        {"AVTransport", "GetPositionInfo", {{"InstanceID", "-0"}}},
        {"AVTransport", "GetMediaInfo", {{"InstanceID", " 0"}}},
        {"AVTransport", "GetMediaInfo", {{"InstanceID", "zero"}}},
        {"AVTransport", "SetAVTransportURI",
         {{"InstanceID", "4294967296"}, {"CurrentURI", "http://h/a.mp4"}, {"CurrentURIMetaData", ""}}},
        {"RenderingControl", "GetVolume", {{"InstanceID", "7"}, {"Channel", "Master"}}},
        {"RenderingControl", "SetVolume",
         {{"InstanceID", "7"}, {"Channel", "Master"}, {"DesiredVolume", "5"}}},
    };
    with_renderer([&](DlnaReceiver& renderer, std::uint16_t port) {
        SoapClient soap(port);
        for (const auto& c : cases) {
            const SoapReply reply = soap.call(c.service, c.action, c.args);
            EXPECT_EQ(500, reply.http) << c.action << " " << c.args[0].second;
            EXPECT_EQ(718, reply.code) << c.action << " " << c.args[0].second << ": " << reply.body;
            EXPECT_EQ("Invalid InstanceID", reply.description) << c.action;
        }
        EXPECT_TRUE(renderer.take_commands().empty());
        EXPECT_EQ(200, soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}}).http);
        // Leading zeros are still plain digits with the value 0, so this spelling is accepted. The
        // check is on the number and not on the exact text "0".
        EXPECT_EQ(200, soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "00"}}).http);
    });
}

// Puts the adapter between the renderer and a recording player. SOAP calls are answered at once,
// while the adapter acts only in poll(), so the test can look at the transport state before and
// after each decision.
TEST(DlnaHostile, APlayOfARefusedItemEndsStoppedWithAnError) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, testing::run_in_new_netns([] {
        testing::CallLog log;
        auto player = std::make_shared<testing::RecordingPlayer>(log);
        DlnaAdapter adapter(make_dlna_backend(DlnaBackendOptions{"lo"}), player, [] {});
        adapter.start("Den", "device-1");
        // The adapter chooses the port itself, so it is read from the status after start().
        SoapClient soap(static_cast<std::uint16_t>(adapter.status()["port"].get<int>()));
        const auto transport = [&] {
            const SoapReply info = soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}});
            return info.value("CurrentTransportState") + "/" + info.value("CurrentTransportStatus");
        };
        // The adapter refuses this item (its metadata declares an entity).
        ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI",
                                 {{"InstanceID", "0"}, {"CurrentURI", "http://127.0.0.1:9/a.mp4"},
                                  {"CurrentURIMetaData",
                                   "<!DOCTYPE d [<!ENTITY e \"x\">]><DIDL-Lite>&e;</DIDL-Lite>"}})
                           .http);
        // The SetAVTransportURI above was already answered with 200. Only here does the adapter
        // take the command from the queue, look at the metadata and report the failure.
        adapter.poll();
        EXPECT_EQ("STOPPED/ERROR_OCCURRED", transport());
        // Two attempts show that the refusal lasts: the second Play passes through TRANSITIONING
        // as well and must not get stuck there.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_EQ(200, soap.call("AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}}).http);
            // rfind with position 0 tests for a prefix, so the status after the slash is left open
            // at this stage.
            EXPECT_EQ(0u, transport().rfind("TRANSITIONING/", 0)) << transport();
            adapter.poll();
            EXPECT_EQ("STOPPED/ERROR_OCCURRED", transport()) << attempt;
        }
        // The player was not asked to load anything in either attempt.
        EXPECT_TRUE(player->loaded.empty());
    }));
}

// Captures standard error at the level of the descriptor, so that messages from GLib and the other
// C libraries are caught along with those of C++ streams.
TEST(DlnaHostile, RequestsLeaveNoLogLines) {
    VL_REQUIRE_ROOT();
    testing::TempDir temp;
    with_renderer([&](DlnaReceiver&, std::uint16_t port) {
        // Standard error goes to a file while hostile requests arrive.
        const std::string path = (temp.path() / "stderr.txt").string();
        std::fflush(stderr);
        // Keeps the original descriptor so that it can be put back. Nothing between here and the
        // restoring dup2 may return early, which is why that stretch has no ASSERT: later failures
        // would otherwise be written into the file.
        const int saved = ::dup(2);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, 2);
        ::close(file);
        const std::vector<std::string> bodies = {
            envelope("AVTransport", "Play", "<InstanceID>0</InstanceID>"),  // no Speed
            envelope("RenderingControl", "SetVolume", ""),
            envelope("AVTransport", "Seek", "<Unit>REL_TIME</Unit>"),
            "<broken",
            envelope("AVTransport", "Play", "", "<!DOCTYPE x>"),
        };
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_to(port);
            const std::string& body = bodies[i % bodies.size()];
            // The service is chosen by looking into the body, so that the header and the namespace
            // in the envelope agree.
            const std::string service = body.find("RenderingControl") != std::string::npos
                                            ? "RenderingControl" : "AVTransport";
            // The second of the five bodies is the SetVolume one, so a remainder of 1 selects that
            // name. The Seek body is sent under Play on purpose or not, and lands among the
            // envelopes without their action.
            send_all(fd, post(port, service, i % 5 == 1 ? "SetVolume" : "Play", body));
            // Waiting for the answer makes sure that the server has dealt with the request before
            // standard error is put back.
            read_response(fd);
            ::close(fd);
        }
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        const std::string written = testing::read_file(path);
        // With 200 requests, one line for each, or even for each kind of body, would be far over
        // this limit.
        EXPECT_LE(std::count(written.begin(), written.end(), '\n'), 1) << written;

    });
}

// Linux lists the threads of a process as directories named by thread id, so comparing two such
// sets shows which threads were started in between.
std::set<std::string> thread_ids() {
    std::set<std::string> out;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') out.insert(entry->d_name);
        }
        ::closedir(dir);
    }
    return out;
}

// Adds up how often the given threads gave up the processor to wait, which rises each time a
// sleeping thread wakes and goes back to sleep. A thread that has ended has no file any more and
// adds nothing.
long voluntary_switches(const std::set<std::string>& ids) {
    long total = 0;
    for (const std::string& id : ids) {
        std::ifstream status("/proc/self/task/" + id + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The label has 24 characters, and the number follows it. Matching from the start of
            // the line leaves out the nonvoluntary counter, whose name contains this one.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    return total;
}

// Measures wake-ups and not processor time, since a short timer costs hardly any time and still
// keeps a machine from resting.
TEST(DlnaHostile, AnIdleRendererDoesNotWakeUp) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, testing::run_in_new_netns([] {
        const std::set<std::string> before_start = thread_ids();
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        SoapClient soap(port);
        ASSERT_EQ(200, soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}}).http);
        std::set<std::string> layer;
        for (const std::string& id : thread_ids()) {
            // Only threads that appeared after the first snapshot belong to the renderer, so the
            // waits of the test's own thread do not count.
            if (!before_start.count(id)) layer.insert(id);
        }
        ASSERT_FALSE(layer.empty());
        std::this_thread::sleep_for(1s);  // the announcements and the last reply settle
        const long before = voluntary_switches(layer);
        std::this_thread::sleep_for(2s);
        // A 50 ms timer alone would be 40.
        EXPECT_LT(voluntary_switches(layer) - before, 8);
        renderer->stop();
    }));
}

// Stops the renderer while idle connections and an unanswered NOTIFY are open, and compares
// threads, descriptors and the temporary folder with what was there before it started.
TEST(DlnaHostile, SilentConnectionsAreBoundedAndStopLeavesNothingBehind) {
    VL_REQUIRE_ROOT();
    testing::TempDir temp;
    ASSERT_EQ(0, testing::run_in_new_netns([&] {
        ::setenv("TMPDIR", temp.path().c_str(), 1);
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        // The first cycle lets GLib and GSSDP make their process-wide state.
        renderer->start("Den (DLNA)", kUuid);
        renderer->stop();
        std::this_thread::sleep_for(200ms);
        const std::size_t threads_idle = testing::thread_count();
        // Taken after one full cycle, so what the libraries keep for the whole process is already
        // in both baselines.
        const std::size_t descriptors_idle = descriptors();

        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        SoapClient soap(port);
        ASSERT_EQ(200, soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}}).http);
        // Includes the connection, if any, that the request before it left open, so the limit
        // below measures only what the silent connections add.
        const std::size_t serving = descriptors();
        // 200 connections from one peer that send nothing: the server keeps
        // a bounded number of them and still answers.
        std::vector<int> silent;
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_to(port);
            // The kernel completes a connection before the server looks at it, so this succeeds
            // also for those that the server closes right afterwards.
            ASSERT_GE(fd, 0);
            silent.push_back(fd);
        }
        EXPECT_EQ(200, soap.call("AVTransport", "GetTransportInfo", {{"InstanceID", "0"}}).http);
        // The 200 client ends are in this process and count as well. The server may add 16 of its
        // own, with 2 to spare; keeping all of them would add 200.
        EXPECT_TRUE(testing::wait_until(
            [&] { return descriptors() <= serving + silent.size() + 16 + 2; }, 5s))
            << descriptors() - silent.size() << " of ours, " << serving << " before";
        // NOTIFYs in flight to a callback that never answers, at stop.
        SilentListener callback;
        ASSERT_EQ(200, subscribe_raw(port, "http://127.0.0.1:" + std::to_string(callback.port()) + "/")
                           .status);
        renderer->update(0, "playing", 0, 0, 30);
        // Time for the NOTIFY to be sent and to be waiting for its answer, so that stop() meets it
        // in that condition.
        std::this_thread::sleep_for(300ms);
        const auto before = std::chrono::steady_clock::now();
        renderer->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        // Closed only after stop() has returned, so the server had to end its side of these
        // connections without help from the client.
        for (const int fd : silent) ::close(fd);
        EXPECT_TRUE(testing::threads_back_to(threads_idle))
            << testing::thread_count() << " threads, " << threads_idle << " before";
        // The silent callback listener is the only descriptor left over.
        EXPECT_EQ(descriptors_idle + 1, descriptors());
        // The device's served folder went with it.
        std::string left;
        // TMPDIR was pointed at this folder before the renderer was made, so what it creates for
        // serving its files can be found here. Entries with other names are not counted.
        for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("velvane-dlna-", 0) == 0) left += name + " ";
        }
        EXPECT_TRUE(left.empty()) << left;
    }));
}

}  // namespace
}  // namespace velvane
