/*
 * Ends control links in many ways and compares the reason the observing side reports with the
 * expected text. A Side runs our transport and is driven by calls and events; at the far end sits
 * another Side, a PythonPeer, an openssl command or a bare socket. A link goes through listen,
 * connect, a confirmed prompt and the connected event, and a case breaks it at one of these
 * stages. The tests after the table check what the peer sees on the wire, the limits of the send
 * and event queues, and that a close is reported once.
 */
#include "transport/control_transport.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/harness.hpp"
#include "tests/transport/python_peer.hpp"
#include "tests/transport/transport_sides.hpp"
#include "transport/control_transport_testing.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::PeerCertificate;
using testing::Process;
using testing::ProcessOptions;
using testing::PythonPeer;
using testing::Side;

// Made on first use and kept until the program ends, so the Python peers and the openssl commands
// of all tests here present the same certificate.
const PeerCertificate& peer_certificate() {
    static const PeerCertificate certificate;
    return certificate;
}

// Port 0 lets the kernel choose a free port, and the reply of the call carries the chosen one.
// Every connect must therefore come after this call.
std::uint16_t listen_local(Side& dst) {
    return static_cast<std::uint16_t>(
        dst.call("listen", Json{{"bind", "127.0.0.1"}, {"port", 0}})["port"].get<int>());
}

// The default peer is the id that the dst sides in this file are made with. Connecting while
// expecting another id ends in PEER_MISMATCH, as one row of the table shows.
Json connect_args(std::uint16_t port, const std::string& peer = "dst-device") {
    return Json{{"host", "127.0.0.1"}, {"port", port}, {"peerId", peer}};
}

// Confirms the next prompt on `side`.
void confirm_next(Side& side, bool accept = true) {
    // Waits for the prompt, because its connectionId is needed to answer it. A failed ASSERT
    // leaves only this helper: the caller goes on and fails later, at its own next wait.
    const auto prompt = side.next("transport.pairing");
    ASSERT_TRUE(prompt);
    side.call("confirm", Json{{"connectionId", (*prompt)["connectionId"]}, {"accept", accept}});
}

// Both users have to confirm before either side reports connected. Each wait takes the event of
// its own side, so on return both ends are established and their prompts are used up.
void pair(Side& src, Side& dst, std::uint16_t port) {
    src.call("connect", connect_args(port, dst.id()));
    confirm_next(src);
    confirm_next(dst);
    ASSERT_TRUE(src.next("transport.connected"));
    ASSERT_TRUE(dst.next("transport.connected"));
}

// A python peer against a fresh dst; returns the dst's close reason.
std::string python_case(const std::vector<std::string>& args,
                        TransportTimings timings = testing::quick_timings(),
                        const std::string& channel = "cast", const std::string& role = "dst") {
    // The listening side is named dst but takes whatever role the caller passes; one row makes it
    // a src on the files channel. It is declared before the peer, so the peer is destroyed first,
    // after the reason has been read.
    Side dst(role, "dst-device", channel, timings);
    const auto port = listen_local(dst);
    PythonPeer peer(peer_certificate(), port, args);
    return dst.next_reason(30s);
}

// A python peer that pairs first (the dst user confirms), then runs its case.
std::string python_paired_case(const std::string& name, Side& dst, std::uint16_t port,
                               std::vector<std::string> extra = {}) {
    // The case name goes in front of the extra arguments: "stop-reading" with no extras gives
    // --case stop-reading.
    extra.insert(extra.begin(), {"--case", name});
    PythonPeer peer(peer_certificate(), port, extra);
    confirm_next(dst);
    return dst.next_reason(30s);
}

// One way to end a link. Each run builds its own sides and tears them down before the next row
// starts, so rows do not share links or stored peers. A run may also return a text that is no
// reason, such as "pairing raised", which then shows up in the failed comparison.
struct CloseRow {
    const char* reason;
    const char* provoked_by;
    std::function<std::string()> run;  // the reason the observing side reported
};

TEST(TransportClose, EveryReasonFromItsPeer) {
    const CloseRow rows[] = {
        {"INVALID_ADDRESS", "connect to a host name",
         [] {
             Side src("src", "src-device");
             // localhost would resolve, but a host name is refused all the same: the row expects
             // INVALID_ADDRESS and not a connection error from port 1. The refusal arrives as an
             // event; the call itself must not throw.
             src.call("connect", Json{{"host", "localhost"}, {"port", 1}, {"peerId", "x"}});
             return src.next_reason();
         }},
        {"CONNECT_FAILED", "a closed loopback port",
         [] {
             Side src("src", "src-device");
             src.call("connect", connect_args(testing::free_tcp_port()));
             return src.next_reason();
         }},
        {"TLS_FAILED", "s_client without a certificate",
         [] {
             Side dst("dst", "dst-device");
             const auto port = listen_local(dst);
             // The exit status of s_client does not matter, only what dst reports. The timeout
             // keeps a hanging client from blocking the test, since the reason is read after the
             // command has ended.
             const auto result = testing::run_command(
                 {"sh", "-c",
                  "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port)});
             (void)result;
             return dst.next_reason();
         }},
        {"TLS_FAILED", "python peer on TLS 1.2 without the extended master secret",
         [] {
             Side dst("dst", "dst-device");
             const auto port = listen_local(dst);
             PythonPeer peer(peer_certificate(), port, {"--tls", "1.2", "--no-ems"});
             const std::string reason = dst.next_reason();
             // The link must fail before the user is asked anything, so a prompt turns the result
             // into a text that matches no reason.
             return dst.count("transport.pairing") == 0 ? reason : "pairing raised";
         }},
        {"WEBSOCKET_FAILED", "s_client with a certificate sending plain HTTP",
         [] {
             Side dst("dst", "dst-device");
             const auto port = listen_local(dst);
             const auto& c = peer_certificate();
             // With a certificate the client gets through TLS, so the failure moves one layer up:
             // a plain GET without the upgrade headers is no WebSocket handshake.
             testing::run_command(
                 {"sh", "-c",
                  "(printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'; sleep 2) | timeout 10 "
                  "openssl s_client -quiet -cert '" +
                      c.cert().string() + "' -key '" + c.key().string() +
                      "' -connect 127.0.0.1:" + std::to_string(port)});
             return dst.next_reason();
         }},
        {"WEBSOCKET_FAILED", "our src against openssl s_server -www",
         [] {
             const auto port = testing::free_tcp_port();
             const auto& c = peer_certificate();
             // With -www the server answers a request with a status page instead of switching
             // protocols, so TLS succeeds and the WebSocket handshake fails. The -verify option
             // makes it ask for our certificate.
             Process server(ProcessOptions{{"openssl", "s_server", "-www", "-verify", "1",
                                            "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                            c.cert().string(), "-key", c.key().string()},
                                           {},
                                           {},
                                           "s_server"});
             // Connecting before the server listens would give CONNECT_FAILED and hide what the
             // row is about.
             if (!server.wait_for_line("ACCEPT")) {
                 return std::string("s_server did not start");
             }
             Side src("src", "src-device");
             src.call("connect", connect_args(port));
             return src.next_reason();
         }},
        {"TIMEOUT", "a TCP listener that never speaks",
         [] {
             // The socket listens but accept is never called. The kernel still completes the TCP
             // connection from the backlog, so src connects and then waits for a TLS answer that
             // does not come.
             const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             ::listen(fd, 4);
             // The address was bound with port 0, so the real port has to be read back, in network
             // byte order.
             socklen_t length = sizeof address;
             ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
             Side src("src", "src-device");
             Json args = connect_args(ntohs(address.sin_port));
             // Half a second for this one connect, so that the row does not wait for the normal
             // limit.
             args["timeoutMs"] = 500;
             src.call("connect", args);
             const std::string reason = src.next_reason();
             ::close(fd);
             return reason;
         }},
        {"TIMEOUT", "python peer that sends no hello (accepted begin timeout)",
         [] {
             TransportTimings timings = testing::quick_timings();
             // Only this deadline is changed. The link was accepted but got no hello, which counts
             // as TIMEOUT; PAIRING_TIMEOUT belongs to a prompt that nobody answers.
             timings.accepted_begin = 1500ms;
             return python_case({"--case", "no-hello"}, timings);
         }},
        {"PAIRING_TIMEOUT", "nobody confirms, shortened deadline",
         [] {
             TransportTimings timings = testing::quick_timings();
             timings.pairing = 1000ms;
             Side src("src", "src-device");
             // Only dst gets the short pairing deadline, so it gives up first and names the cause,
             // while src just sees the link end as DISCONNECTED.
             Side dst("dst", "dst-device", "cast", timings);
             src.call("connect", connect_args(listen_local(dst)));
             EXPECT_TRUE(dst.next("transport.pairing"));
             const std::string reason = dst.next_reason();
             EXPECT_EQ(src.next_reason(), "DISCONNECTED");
             return reason;
         }},
        {"DISCONNECTED", "the peer closes",
         [] {
             Side src("src", "src-device");
             Side dst("dst", "dst-device");
             pair(src, dst, listen_local(dst));
             src.call("disconnect");
             return dst.next_reason();
         }},
        {"DISCONNECTED", "a 16385-byte message",
         [] {
             return python_case({"--case", "big"});
         }},
        {"DISCONNECTED", "the python peer stops reading, no pong",
         [] {
             TransportTimings timings = testing::quick_timings();
             // The peer pairs normally and then stops reading, so it answers no ping. The idle
             // limit on an established link is reported as DISCONNECTED, not as TIMEOUT.
             timings.ws_idle = 1500ms;
             Side dst("dst", "dst-device", "cast", timings);
             return python_paired_case("stop-reading", dst, listen_local(dst));
         }},
        {"PAIRING_REJECTED", "confirm false",
         [] {
             Side src("src", "src-device");
             Side dst("dst", "dst-device");
             src.call("connect", connect_args(listen_local(dst)));
             // The src prompt is left unanswered: one refusal is enough to end the link. Only the
             // refusing side reports PAIRING_REJECTED.
             confirm_next(dst, false);
             EXPECT_EQ(src.next_reason(), "DISCONNECTED");
             return dst.next_reason();
         }},
        {"REPLACED_BY_NEW_CONNECTION", "a second src on the cast channel",
         [] {
             Side first("src", "src-one");
             Side second("src", "src-two");
             Side dst("dst", "dst-device");
             const auto port = listen_local(dst);
             pair(first, dst, port);
             // The second src has another device id and still takes the place of the first. The
             // side that made the choice knows the reason; the replaced one sees only a lost link.
             pair(second, dst, port);
             EXPECT_EQ(first.next_reason(), "DISCONNECTED");
             return dst.next_reason();
         }},
        {"INVALID_PACKET", "a binary frame",
         [] {
             return python_case({"--case", "binary"});
         }},
        {"INVALID_PACKET", "a hello without version",
         [] {
             return python_case({"--case", "no-version"});
         }},
        {"INVALID_PACKET", "text that is not JSON",
         [] {
             return python_case({"--case", "not-json"});
         }},
        {"INVALID_PACKET", "a hello whose autoPair is a string",
         [] {
             return python_case({"--case", "autopair-string"});
         }},
        {"INVALID_PACKET", "data with another session id",
         [] {
             Side dst("dst", "dst-device");
             return python_paired_case("other-session", dst, listen_local(dst));
         }},
        {"INVALID_REQUEST", "a duplicate key",
         [] {
             return python_case({"--case", "duplicate-key"});
         }},
        {"INVALID_REQUEST", "nesting of 33",
         [] {
             return python_case({"--case", "deep"});
         }},
        {"INVALID_REQUEST", "an array",
         [] {
             return python_case({"--case", "array"});
         }},
        {"INVALID_ARGUMENT", "a 257-byte name",
         [] {
             return python_case({"--case", "long-name"});
         }},
        {"INVALID_ARGUMENT", "a missing deviceId",
         [] {
             return python_case({"--case", "no-device-id"});
         }},
        {"VERSION_MISMATCH", "version 2",
         [] {
             return python_case({"--case", "version-2"});
         }},
        {"VERSION_MISMATCH", "version 1.0",
         [] {
             return python_case({"--case", "version-1.0"});
         }},
        {"PEER_MISMATCH", "the own device id",
         [] {
             // The peer announces the very id that the listening side uses for itself.
             return python_case({"--case", "hello-only", "--device-id", "dst-device"});
         }},
        {"PEER_MISMATCH", "another id than connect expected",
         [] {
             Side src("src", "src-device");
             Side dst("dst", "dst-device");
             src.call("connect", connect_args(listen_local(dst), "someone-else"));
             return src.next_reason();
         }},
        {"PEER_MISMATCH", "another channel",
         [] {
             return python_case({"--case", "hello-only", "--channel", "files"});
         }},
        {"PEER_MISMATCH", "the wrong role",
         [] {
             return python_case({"--case", "hello-only", "--role", "dst"});
         }},
        {"PEER_MISMATCH", "a dst peer on the files channel",
         [] {
             // Here the listening side is a src on the files channel, so the channels match and
             // the roles are opposite, yet the peer must still be refused.
             return python_case({"--case", "hello-only", "--role", "dst", "--channel", "files"},
                                testing::quick_timings(), "files", "src");
         }},
        {"UNAUTHORIZED_PACKET", "a second hello",
         [] {
             return python_case({"--case", "second-hello"});
         }},
        {"UNAUTHORIZED_PACKET", "trust before hello",
         [] {
             return python_case({"--case", "trust-first"});
         }},
        {"UNAUTHORIZED_PACKET", "ready sent to the accepting side",
         [] {
             return python_case({"--case", "ready-to-acceptor"});
         }},
        {"UNAUTHORIZED_PACKET", "ready_ack with another id",
         [] {
             Side dst("dst", "dst-device");
             return python_paired_case("ready-ack-other", dst, listen_local(dst));
         }},
        {"UNAUTHORIZED_PACKET", "data before establishment",
         [] {
             return python_case({"--case", "data-early"});
         }},
        {"EVENT_QUEUE_FULL", "240 events waiting",
         [] {
             Side dst("dst", "dst-device");
             const auto port = listen_local(dst);
             // 600 messages go well past the 240 waiting events at which the link is expected to
             // close.
             PythonPeer peer(peer_certificate(), port, {"--case", "flood", "--count", "600"});
             confirm_next(dst);
             // Not polling now: the records pile up until the link refuses.
             peer.event("closed", 30s);
             // Polling starts only after the peer has seen the close, as reading earlier would
             // empty the queue. The queue holds 256 events, so stopping at 240 leaves 16 places
             // and the reason still fits.
             return dst.next_reason();
         }},
        {"LIMIT_EXCEEDED", "128 other peers stored, then a new pairing",
         [] {
             Side src("src", "src-device");
             Side dst("dst", "dst-device");
             // The peer file is replaced while the transport is stopped, so that the next start
             // works from the new content.
             dst.stop();
             Json full = Json::object();
             for (int i = 0; i < 128; ++i) {
                 full["other-" + std::to_string(i)] = std::string(64, 'a');
             }
             testing::write_file(dst.dir() / "peers.json", full.dump());
             dst.start();
             src.call("connect", connect_args(listen_local(dst)));
             confirm_next(src);
             confirm_next(dst);
             const std::string reason = dst.next_reason();
             // The store was full and stays as it was: the new peer is not added, and no older one
             // is pushed out to make room.
             EXPECT_EQ(dst.call("peers").size(), 128u);
             return reason;
         }},
        {"IDENTITY_IO", "a folder in place of peers.json.tmp during a first pairing",
         [] {
             Side src("src", "src-device");
             Side dst("dst", "dst-device");
             // A folder under the name of the temporary file keeps that file from being opened for
             // writing, so saving the new peer fails even when the test runs as root.
             std::filesystem::create_directory(dst.dir() / "peers.json.tmp");
             src.call("connect", connect_args(listen_local(dst)));
             confirm_next(src);
             confirm_next(dst);
             const std::string reason = dst.next_reason();
             // The failed save must not leave a peer file behind.
             EXPECT_FALSE(std::filesystem::exists(dst.dir() / "peers.json"));
             return reason;
         }},
        {"CERTIFICATE_CHANGED", "a stored device with another certificate",
         [] {
             Side dst("dst", "dst-device");
             dst.stop();
             // The entry carries the id under which the Python peer announces itself, with a value
             // that its real certificate does not match.
             testing::write_file(dst.dir() / "peers.json",
                                 Json{{"python-src", std::string(64, 'b')}}.dump());
             dst.start();
             PythonPeer peer(peer_certificate(), listen_local(dst), {"--case", "pair"});
             const std::string reason = dst.next_reason();
             // A changed certificate has to end the link without a prompt, or the user could
             // simply confirm the new one.
             return dst.count("transport.pairing") == 0 ? reason : "pairing raised";
         }},
    };
    // The trace names the row in a failure message, and EXPECT lets the remaining rows run after
    // one has failed.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.reason) + ": " + row.provoked_by);
        EXPECT_EQ(row.run(), row.reason);
    }
}

TEST(TransportClose, LocalDisconnectEndsTheStreamWithoutCloseFrame) {
    const char* ways[] = {"disconnect", "stop", "destruction"};
    // Copying each entry into a std::string makes the comparison with "destruction" below compare
    // text, not pointers.
    for (const std::string way : ways) {
        SCOPED_TRACE(way);
        // Held by pointer so that one pass can destroy the side in the middle of the test while
        // the peer is still connected.
        auto dst = std::make_unique<Side>("dst", "dst-device");
        const auto port = listen_local(*dst);
        PythonPeer peer(peer_certificate(), port, {"--case", "pair"});
        confirm_next(*dst);
        ASSERT_TRUE(dst->next("transport.connected"));
        ASSERT_TRUE(peer.event("connected"));
        if (way == "destruction") {
            // The destructor must not wait for the peer or for a protocol deadline. After it there
            // is no side left to ask for a reason, so this pass checks only the time and what the
            // peer saw.
            const auto before = std::chrono::steady_clock::now();
            dst.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        } else {
            dst->call(way);
            EXPECT_EQ(dst->next_reason(), "LOCAL_DISCONNECT");
            EXPECT_EQ(dst->phase(), "idle");
        }
        const auto closed = peer.event("closed");
        ASSERT_TRUE(closed);
        // The peer sees the bare end of the stream: neither a WebSocket close frame nor a TLS
        // close_notify comes first.
        EXPECT_EQ((*closed)["closeFrame"], false);
        EXPECT_EQ((*closed)["closeNotify"], false);
    }
}

// The table checks the reason on our side for the same case; this test adds the peer's view.
// WebSocket has a close code for messages that are too big, 1009, but it must not be sent.
TEST(TransportClose, OversizeMessageIsAPlainClose) {
    Side dst("dst", "dst-device");
    PythonPeer peer(peer_certificate(), listen_local(dst), {"--case", "big"});
    EXPECT_EQ(dst.next_reason(30s), "DISCONNECTED");
    const auto closed = peer.event("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["closeFrame"], false) << "no close frame, as on every other close";
    EXPECT_EQ((*closed)["closeNotify"], false);
}

TEST(TransportClose, SendQueueLimitKeepsTheLinkOpen) {
    Side src("src", "src-device");
    Side dst("dst", "dst-device");
    pair(src, dst, listen_local(dst));
    // Of 65 sends the first 64 are taken and the last is refused, without harm to the link: the
    // loop below receives n from 0 to 63.
    const auto [taken, refusal] = ControlTransportTestAccess::queue_sends(src.transport(), 65);
    EXPECT_EQ(taken, 64);
    EXPECT_EQ(refusal, "Control send queue is full");
    EXPECT_EQ(src.phase(), "connected");
    for (int i = 0; i < 64; ++i) {
        const auto message = dst.next("transport.message");
        ASSERT_TRUE(message);
        EXPECT_EQ((*message)["body"]["n"], i);  // in queue order
    }
    // A text over 16384 bytes is refused the same way.
    const auto id = src.call("status")["connectionId"];
    // The queue has been drained by now, so this refusal comes from the size alone: 16400 letters
    // exceed 16384 even before the JSON around them. It carries the same message text as a full
    // queue.
    try {
        src.call("send", Json{{"connectionId", id}, {"body", {{"x", std::string(16400, 'x')}}}});
        ADD_FAILURE() << "an oversized message was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "LIMIT_EXCEEDED");
        EXPECT_EQ(std::string(e.what()), "Control send queue is full");
    }
    EXPECT_EQ(src.phase(), "connected");
}

TEST(TransportClose, ClosingTwiceRaisesOneEvent) {
    Side src("src", "src-device");
    Side dst("dst", "dst-device");
    pair(src, dst, listen_local(dst));
    // The second close finds the link already ending and must not raise another event.
    ControlTransportTestAccess::close_link_twice(src.transport(), "LOCAL_DISCONNECT");
    EXPECT_EQ(src.next_reason(), "LOCAL_DISCONNECT");
    // Disconnecting once more with no link left must neither throw nor add an event, so the count
    // stays at one.
    src.call("disconnect");
    EXPECT_EQ(src.count("transport.disconnected"), 1u);
}

TEST(TransportClose, EventQueueKeepsTheNewest256AndWarnsPerDrop) {
    // Declared before the sink that writes into it. The previous default logger is put back before
    // the test ends, so nothing logs into a destroyed stream.
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    {
        // The side lives in an inner scope, so whatever it logs while shutting down is captured
        // too.
        Side dst("dst", "dst-device");
        // Nothing polls during the loop, so 300 events meet a queue of 256 and the oldest 44, n
        // from 0 to 43, are dropped.
        for (int i = 0; i < 300; ++i) {
            ControlTransportTestAccess::raise(
                dst.transport(), "transport.message",
                Json{{"n", i}, {"body", {{"secret", "do-not-log-me"}}}});
        }
        const Json batch = dst.call("poll");
        ASSERT_EQ(batch.size(), 64u);
        for (int i = 0; i < 64; ++i) {
            // One poll returns at most 64 events, oldest first: the first batch runs from n = 44
            // to n = 107.
            EXPECT_EQ(batch[i]["data"]["n"], 44 + i);
        }
        std::size_t rest = 0;
        // An empty batch marks the end of the queue. The 192 events left after the first batch add
        // up over several polls.
        for (Json more = dst.call("poll"); !more.empty(); more = dst.call("poll")) {
            rest += more.size();
        }
        EXPECT_EQ(rest, 256u - 64u);
    }
    spdlog::set_default_logger(previous);
    const std::string text = log.str();
    std::size_t warnings = 0;
    // Searching again from at + 1 finds every occurrence, so the count equals the number of
    // warnings as long as each says "dropped" once.
    for (std::size_t at = text.find("dropped"); at != std::string::npos;
         at = text.find("dropped", at + 1)) {
        ++warnings;
    }
    // One warning for each lost event: 300 - 256 = 44.
    EXPECT_EQ(warnings, 44u);
    // A warning may name the type of the event but must not show its data, which can hold private
    // content.
    EXPECT_EQ(text.find("do-not-log-me"), std::string::npos);
    EXPECT_NE(text.find("transport.message"), std::string::npos);
}

}  // namespace
}  // namespace velvane
