/*
 * Runs a control channel between two devices: JSON messages over a WebSocket inside TLS, where
 * both ends show a certificate. call() posts each operation to the io thread and waits for the
 * result; what happens on the network comes back as queued events that "poll" collects. A link
 * passes through hello, trust, approve, ready and ready_ack before it may carry data. An accepted
 * link waits in accepting, or in pending if its device is a stranger, and becomes active when
 * established; an outgoing link is active from the start. The Impl must outlive its links, which
 * refer back to it.
 */
#include "transport/control_transport.hpp"

// Everything below runs on the one io thread, except ControlTransport's own
// members (call and the destructor, on the caller's thread) and the flags
// marked atomic. There are no locks: the io thread owns the private state.

#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/random_hex.hpp"
#include "transport/address_text.hpp"
#include "transport/control_transport_testing.hpp"
#include "transport/identity.hpp"

namespace velvane {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// Data messages are refused from 240 queued events on, which leaves 16 places for connection and
// pairing events before raise() starts to drop the oldest at 256.
constexpr std::size_t kMaxEvents = 256;
// A full queue of 256 events therefore takes four polls to empty.
constexpr std::size_t kPollBatch = 64;
constexpr std::size_t kDataRefusalLevel = 240;
// Applies to both directions: the size of the read buffer and the longest text send() accepts.
constexpr std::size_t kMaxMessageBytes = 16384;
// Counted for each link, including the text that is being written.
constexpr std::size_t kMaxQueuedTexts = 64;
// Without an explicit port a "dst" device tries 49628 to 49638, eleven ports in all.
constexpr std::uint16_t kDefaultPort = 49628;
constexpr std::uint16_t kLastDstPort = 49638;
// A start timeout below this counts as short: once a user has to decide, the longer pairing
// deadline replaces it. connect() accepts at most 15000 ms, so only exactly that value is not
// short for an outgoing link.
constexpr std::chrono::milliseconds kShortTimeoutBound{15000};
constexpr std::chrono::milliseconds kAcceptPause{100};
// Accepted links that hold no slot yet: before their hello, or already
// trusted and on their way to the active slot.
constexpr std::size_t kMaxAccepting = 8;

// Strict mode throws on text that is not valid UTF-8 instead of replacing characters, so altered
// names or bodies are not sent.
std::string serialise(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// Only a missing member gives the fallback. A present one of another type, null included, is an
// error.
bool read_optional_bool(const Json& object, const char* key, bool fallback) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fallback;
    }
    if (!found->is_boolean()) {
        throw Error("INVALID_ARGUMENT", std::string("Expected boolean: ") + key);
    }
    return found->get<bool>();
}

// Thrown while a message is handled, this ends in receive(), which closes the link with the code
// as its reason.
[[noreturn]] void not_allowed() {
    throw Error("UNAUTHORIZED_PACKET", "Message is not allowed in this state");
}

}  // namespace

struct ControlTransport::Impl {
    struct Link;

    explicit Impl(const TransportTimings& t) : timings(t) {}

    // --- immutable after construction --------------------------------------
    TransportTimings timings;
    std::string directory;

    // --- the io machinery. The TLS context comes before the io context, and
    // the io context before every socket and timer, so queued handlers that
    // still hold links are destroyed while what they use exists.
    ssl::context tls{ssl::context::tls};
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending; shut_down() releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    // Lets run_on_io() recognise a call from the io thread, which would otherwise wait for itself.
    std::thread::id io_thread_id;      // set before the thread starts running handlers
    std::atomic<bool> running{false};  // written by the io thread when it ends

    // --- owned by the io thread --------------------------------------------
    Json config;
    // Maps a device id to the fingerprint of the certificate it was paired with.
    Json peers;
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    // An outgoing link sits here from connect() on, still unauthenticated; an accepted one only
    // after it is established. Code that needs a working connection must check established as
    // well.
    std::shared_ptr<Link> active;
    std::shared_ptr<Link> pending;  // a stranger whose hello passed, until established
    std::vector<std::shared_ptr<Link>> accepting;  // at most kMaxAccepting
    std::deque<Json> events;
    // When a stranger last took or left the pending slot: the next stranger
    // waits the accept interval after it.
    std::chrono::steady_clock::time_point last_accept{};

    // -----------------------------------------------------------------------
    void configure_tls(const DeviceIdentity& identity);
    void start_thread();
    void shut_down();
    Json run_on_io(std::function<Json()> step);
    Json dispatch(const std::string& operation, const Json& arguments);

    // A missing channel, or one that is not a string, counts as "cast".
    bool files_channel() const {
        const auto found = config.find("channel");
        return found != config.end() && found->is_string() && *found == "files";
    }
    std::string own_channel() const { return files_channel() ? "files" : "cast"; }
    std::string own_role() const { return config.value("role", std::string()); }

    void raise(const std::string& type, Json data);
    void trust_peer(const std::string& device_id, const std::string& fingerprint) {
        trust_peer_in(directory, peers, device_id, fingerprint);
    }

    Json listen(const Json& arguments);
    void start_accept();
    void on_accept(const error_code& ec, tcp::socket socket);
    bool admit_stranger(const std::shared_ptr<Link>& link);
    Json connect(const Json& arguments);
    Json confirm(const Json& arguments);
    Json send(const Json& arguments);
    void close_links();
    Json status() const;
    Json poll();
};

// One control connection: TCP, TLS with both certificates, a WebSocket on
// "/control", then the hello/trust/approve/ready exchange and data messages.
// Every asynchronous step holds a shared_ptr, so a closed link lives until its
// cancelled operations completed.
struct ControlTransport::Impl::Link : std::enable_shared_from_this<Link> {
    // Selects the reason when the time runs out: TIMEOUT or PAIRING_TIMEOUT.
    enum class Deadline { begin, pairing };

    Link(Impl& o, tcp::socket socket, bool is_accepted, std::string expected)
        : owner(o),
          ws(std::move(socket), o.tls),
          timer(o.io),
          accepted(is_accepted),
          expected_peer(std::move(expected)),
          connection_id(random_hex(16)) {}

    Impl& owner;
    websocket::stream<ssl::stream<tcp::socket>> ws;
    asio::steady_timer timer;
    // The message limit lives in the buffer: a message that outgrows it
    // fails the read, and the link closes as every other close does. The
    // stream's own limit would first send a close frame (1009).
    beast::flat_buffer buffer{kMaxMessageBytes};
    // The front text is the one being written. It stays here until its write completes, because
    // the write refers to its memory; adding at the back of a deque does not move it.
    std::deque<std::string> outgoing;

    bool accepted;
    bool locally_approved = false;
    bool peer_approved = false;
    bool established = false;
    // The peer's id is stored and its certificate matches the stored fingerprint.
    bool known = false;
    // On the connecting side this is the caller's wish; on the accepting side it is what the
    // peer's hello said.
    bool auto_pair = false;
    bool trust_received = false;
    bool short_timeout = false;
    bool closed = false;
    bool quiet = false;  // closed without a slot and without an event
    // Identifies the latest deadline, so that the handler of an older one can tell it is out of
    // date.
    std::uint64_t timer_generation = 0;

    // Set for outgoing links only; empty means that any device may answer.
    std::string expected_peer;
    std::string connection_id;
    std::string peer_id;
    std::string peer_name;
    std::string fingerprint;
    std::string code;
    std::string session_id;
    std::string host_value;
    // Goes from "connecting" to "pairing" if a user must decide, then "authorizing" and
    // "connected". confirm() accepts "pairing" only.
    std::string phase = "connecting";

    tcp::socket& socket() { return beast::get_lowest_layer(ws); }

    // Replaces the running deadline. Cancelling cannot call back a handler that is already queued
    // without an error, so each wait remembers its generation. If wait 1 has expired but not run
    // when wait 2 is armed, its handler sees 1 != 2 and does nothing.
    void arm(Deadline deadline, std::chrono::milliseconds after) {
        const std::uint64_t generation = ++timer_generation;
        timer.expires_after(after);
        timer.async_wait([self = shared_from_this(), generation, deadline](const error_code& ec) {
            if (ec || self->closed || generation != self->timer_generation) {
                return;
            }
            self->close(deadline == Deadline::begin ? "TIMEOUT" : "PAIRING_TIMEOUT");
        });
    }

    void cancel_timer() {
        // Needed besides cancel() for the same reason: an expired handler may already be queued.
        ++timer_generation;
        timer.cancel();
    }

    // Starts the deadline first, so that it also covers the connection and both handshakes. Host
    // and port matter for outgoing links only.
    void begin(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
        short_timeout = timeout < kShortTimeoutBound;
        arm(Deadline::begin, timeout);
        if (accepted) {
            handshake();
            return;
        }
        // An IPv6 literal needs brackets before the port: "fe80::1" and 49628 give
        // "[fe80::1]:49628".
        host_value = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                     std::to_string(port);
        error_code ec;
        // Accepts numeric addresses only; no name is looked up. The failure is reported as a
        // disconnected event, not as an exception from connect().
        const auto address = asio::ip::make_address(host, ec);
        if (ec) {
            close("INVALID_ADDRESS");
            return;
        }
        socket().async_connect(tcp::endpoint(address, port),
                               [self = shared_from_this()](const error_code& error) {
                                   if (self->closed) {
                                       return;
                                   }
                                   if (error) {
                                       self->close("CONNECT_FAILED");
                                       return;
                                   }
                                   self->handshake();
                               });
    }

    void handshake() {
        ws.next_layer().async_handshake(
            accepted ? ssl::stream_base::server : ssl::stream_base::client,
            [self = shared_from_this()](const error_code& error) {
                if (self->closed) {
                    return;
                }
                if (error) {
                    self->close("TLS_FAILED");
                    return;
                }
                self->upgrade();
            });
    }

    // Runs when TLS is up and does everything that depends on the session before the WebSocket
    // starts: it checks the protocol, takes the fingerprint and derives the pairing code. A
    // failure closes the link before any message is sent.
    void upgrade() {
        if (closed) {
            return;
        }
        SSL* ssl = ws.next_layer().native_handle();
        // Without the extended master secret a man in the middle can make the
        // exported keying material of two TLS 1.2 sessions equal, and with it
        // the code both users compare.
        if (SSL_version(ssl) == TLS1_2_VERSION && SSL_get_extms_support(ssl) != 1) {
            close("TLS_FAILED");
            return;
        }
        {
            // The call returns a counted reference, which the smart pointer gives back.
            std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl),
                                                             &X509_free);
            fingerprint = certificate_fingerprint(peer.get());
        }
        // The fingerprint is what trust is later compared by, so a link without one of the full 64
        // characters cannot go on.
        if (fingerprint.size() != 64) {
            close("TLS_FAILED");
            return;
        }
        unsigned char material[8] = {};
        // Both ends of one TLS session export the same bytes for the same label, so both users see
        // the same code without it being sent. The length leaves out the closing zero of the
        // label.
        if (SSL_export_keying_material(ssl, material, sizeof material, kPairingLabel,
                                       sizeof kPairingLabel - 1, nullptr, 0, 0) != 1) {
            close("TLS_FAILED");
            return;
        }
        unsigned value = 0;
        for (const unsigned char b : material) {
            // Takes the eight bytes as one big number modulo 10000. Six zero bytes followed by 12
            // 34 (hex) give 18, then 18 * 256 + 52 = 4660. Reducing at each step keeps the value
            // below 2560000, so it cannot overflow.
            value = (value * 256 + b) % 10000;
        }
        char digits[5];
        // Padded to four digits, so 7 becomes "0007" and both screens show the same length.
        std::snprintf(digits, sizeof digits, "%04u", value);
        code = digits;

        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = owner.timings.ws_handshake;
        timeout.idle_timeout = owner.timings.ws_idle;
        // Pings keep a quiet but living connection open; one that no longer answers fails its read
        // after the idle timeout.
        timeout.keep_alive_pings = true;
        ws.set_option(timeout);
        ws.read_message_max(0);  // no limit of the stream's own: see `buffer`
        // The receiving side refuses binary frames.
        ws.text(true);

        // Shared by both roles. After a successful upgrade each side sends its hello at once,
        // without waiting for the other.
        auto done = [self = shared_from_this()](const error_code& error) {
            if (self->closed) {
                return;
            }
            if (error) {
                self->close("WEBSOCKET_FAILED");
                return;
            }
            self->send_hello();
        };
        if (accepted) {
            ws.async_accept(std::move(done));
        } else {
            ws.async_handshake(host_value, "/control", std::move(done));
        }
    }

    void send_hello() {
        if (closed) {
            return;
        }
        // An accepted link keeps its begin timeout until the peer's hello has
        // passed its checks: a silent stranger must not hold a place for the
        // whole pairing deadline.
        if (!short_timeout && !accepted) {
            arm(Deadline::pairing, owner.timings.pairing);
        }
        // This runs in a completion handler, so an exception would reach the io thread's loop and
        // leave the link open. It is turned into a close here.
        try {
            send(Json{{"kind", "hello"},
                      {"version", 1},
                      {"deviceId", owner.config.value("deviceId", std::string())},
                      {"name", owner.config.value("name", std::string())},
                      {"role", owner.own_role()},
                      {"channel", owner.own_channel()},
                      {"autoPair", accepted ? false : auto_pair}});
        } catch (const Error& e) {
            close(e.code());
            return;
        } catch (...) {
            close("INTERNAL_ERROR");
            return;
        }
        // The first read starts only here; on_read() starts each later one, so no two reads
        // overlap.
        read();
    }

    void read() {
        ws.async_read(buffer, [self = shared_from_this()](const error_code& error, std::size_t) {
            self->on_read(error);
        });
    }

    void on_read(const error_code& error) {
        if (closed) {
            return;
        }
        if (error) {
            // Covers each way a read can end: the peer closed, the idle timeout passed, or a
            // message outgrew the buffer.
            close("DISCONNECTED");
            return;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        // Must be emptied before the next read, because the size limit counts what is still in the
        // buffer.
        buffer.consume(buffer.size());
        // May close the link; in that case no further read is started.
        receive(text, ws.got_text());
        if (!closed) {
            read();
        }
    }

    // One received message; any failure closes the link with its reason.
    void receive(const std::string& text, bool text_frame) {
        try {
            if (!text_frame) {
                throw Error("INVALID_PACKET", "Text messages required");
            }
            handle(parse_json(text));
        } catch (const Error& e) {
            close(e.code());
        } catch (...) {
            // Missing members, wrong JSON types and text that is not JSON.
            close("INVALID_PACKET");
        }
    }

    // Each kind is allowed in one state only, which the flags describe. Anything out of order
    // throws and so closes the link.
    void handle(const Json& message) {
        const std::string kind = read_string(message, "kind", 32);
        if (kind == "hello") {
            on_hello(message);
        } else if (kind == "trust") {
            on_trust(message);
        } else if (kind == "approve") {
            // Accepted once, and only after the peer's trust message.
            if (!trust_received || peer_approved || established) {
                not_allowed();
            }
            peer_approved = true;
            try_send_ready();
        } else if (kind == "ready") {
            // Only the connecting side receives this, once, after both sides approved. The empty
            // session id shows that none was received before.
            if (accepted || !locally_approved || !peer_approved || !session_id.empty()) {
                not_allowed();
            }
            session_id = read_string(message, "sessionId", 128);
            // Stored before the answer goes out: if storing throws, the link closes and the peer
            // gets no ready_ack.
            owner.trust_peer(peer_id, fingerprint);
            // Queued before any data, so the accepting side is established by the time the first
            // data message arrives.
            send(Json{{"kind", "ready_ack"}, {"sessionId", session_id}});
            establish();
        } else if (kind == "ready_ack") {
            // The counterpart on the accepting side. It must return the session id that this side
            // chose in try_send_ready().
            if (!accepted || !locally_approved || !peer_approved || established ||
                session_id.empty()) {
                not_allowed();
            }
            if (read_string(message, "sessionId", 128) != session_id) {
                not_allowed();
            }
            owner.trust_peer(peer_id, fingerprint);
            establish();
        } else if (kind == "data") {
            if (!established) {
                not_allowed();
            }
            const auto body = message.find("body");
            const auto session = message.find("sessionId");
            // The session id is repeated in each data message and must match the one agreed during
            // the exchange.
            if (body == message.end() || !body->is_object() || session == message.end() ||
                !session->is_string() || *session != session_id) {
                throw Error("INVALID_PACKET", "Invalid control payload");
            }
            // The sender finds out by losing the connection: the throw closes the link.
            if (owner.events.size() >= kDataRefusalLevel) {
                throw Error("EVENT_QUEUE_FULL", "Consumer is too slow");
            }
            owner.raise(
                "transport.message",
                Json{{"connectionId", connection_id}, {"sessionId", session_id}, {"body", *body}});
        } else {
            not_allowed();
        }
    }

    void on_hello(const Json& message) {
        // A filled peer id marks that a hello was already handled.
        if (!peer_id.empty()) {
            not_allowed();
        }
        const Json& version = message.at("version");
        // Checked before the other members, so that a different version is reported as such and
        // not as a malformed packet.
        if (!version.is_number_integer() || version != 1) {
            throw Error("VERSION_MISMATCH", "Unsupported control transport version");
        }
        peer_id = read_string(message, "deviceId", 128);
        peer_name = read_string(message, "name", 256);
        const std::string role = read_string(message, "role", 16);
        const std::string channel = message.value("channel", std::string("cast"));
        // On the files channel both ends are "src". On the cast channel the accepting side expects
        // "src" and the connecting side expects "dst".
        const std::string expected_role =
            owner.files_channel() ? "src" : (accepted ? "src" : "dst");
        // Refuses a link to the own device, an answer from another device than the one asked for,
        // and a mismatch of channel or role.
        if (peer_id == owner.config.value("deviceId", std::string()) ||
            (!expected_peer.empty() && expected_peer != peer_id) ||
            channel != owner.own_channel() || role != expected_role) {
            throw Error("PEER_MISMATCH", "Unexpected device identity or role");
        }
        const auto stored = owner.peers.find(peer_id);
        if (stored != owner.peers.end()) {
            // A known id with another certificate ends the link; it is not treated as a new device
            // to pair with.
            if (*stored != fingerprint) {
                throw Error("CERTIFICATE_CHANGED", "Paired device certificate changed");
            }
            known = true;
        }
        // admit_stranger() has already closed the link when it returns false, so there is nothing
        // to throw and nothing to send.
        if (accepted && !known && !owner.admit_stranger(shared_from_this())) {
            return;
        }
        if (accepted) {
            // Only reported back in the trust message: this side never
            // approves on the peer's say.
            // A member of the wrong type throws the JSON library's type error,
            // which closes the link with INVALID_PACKET.
            auto_pair = message.value("autoPair", false);
            // With a short timeout the begin deadline keeps running until on_trust() knows whether
            // a user has to decide.
            if (!short_timeout) {
                arm(Deadline::pairing, owner.timings.pairing);
            }
        }
        // Tells the peer whether this side has it stored. The accepting side returns the peer's
        // autoPair value; the connecting side sends its own.
        send(Json{{"kind", "trust"}, {"known", known}, {"autoPair", auto_pair}});
    }

    void on_trust(const Json& message) {
        if (peer_id.empty() || trust_received) {
            not_allowed();
        }
        trust_received = true;
        const Json& peer_known = message.at("known");
        if (!peer_known.is_boolean()) {
            throw Error("INVALID_PACKET", "Invalid trust message");
        }
        // Both sides must know each other to skip pairing. If only one has the other stored, both
        // raise a pairing event.
        if (known && peer_known.get<bool>()) {
            approve();
            return;
        }
        // Only the connecting side approves by itself, and only if the other side returned the
        // flag. The accepting side still asks its user.
        if (!accepted && auto_pair && message.value("autoPair", false)) {
            approve();
            if (short_timeout) {
                // The other user now needs time to decide, which the short connection timeout
                // would not allow.
                arm(Deadline::pairing, owner.timings.pairing);
            }
            return;
        }
        // Set before the event is raised, since confirm() accepts the link only in this phase.
        phase = "pairing";
        if (short_timeout) {
            arm(Deadline::pairing, owner.timings.pairing);
        }
        owner.raise("transport.pairing", Json{{"connectionId", connection_id},
                                              {"peerId", peer_id},
                                              {"name", peer_name},
                                              {"code", code}});
    }

    // Reached from confirm() and from on_trust(). The same exception is an error for the caller in
    // the first case and closes the link in the second.
    void approve() {
        if (closed || peer_id.empty() || established || locally_approved) {
            throw Error("INVALID_STATE", "Pairing is not pending");
        }
        locally_approved = true;
        phase = "authorizing";
        send(Json{{"kind", "approve"}});
        // The peer may have approved first, in which case this approval completes the pair.
        try_send_ready();
    }

    // Called after each of the two approvals, and only the later one gets past the test. On the
    // accepting side it then chooses the session id, whose presence prevents a second ready.
    void try_send_ready() {
        if (!accepted || !locally_approved || !peer_approved || !session_id.empty()) {
            return;
        }
        session_id = random_hex(16);
        send(Json{{"kind", "ready"}, {"sessionId", session_id}});
    }

    void establish() {
        if (closed) {
            return;
        }
        auto self = shared_from_this();
        if (accepted) {
            if (owner.active && owner.active != self) {
                // A copy, because close() empties owner.active while it runs.
                auto old = owner.active;
                old->close("REPLACED_BY_NEW_CONNECTION");
            }
            if (owner.pending == self) {
                // Frees the slot, so that another stranger can ask for pairing.
                owner.pending.reset();
            }
            std::erase(owner.accepting, self);
            owner.active = self;
        }
        established = true;
        phase = "connected";
        // From here on no deadline applies; the WebSocket's idle timeout detects a lost peer.
        cancel_timer();
        error_code local_error;
        error_code remote_error;
        // The socket may have failed already. The event is raised all the same, with an empty host
        // for the side that could not be read.
        const auto local = socket().local_endpoint(local_error);
        const auto remote = socket().remote_endpoint(remote_error);
        owner.raise(
            "transport.connected",
            Json{{"connectionId", connection_id},
                 {"peerId", peer_id},
                 {"name", peer_name},
                 {"sessionId", session_id},
                 {"fingerprint", fingerprint},
                 {"localHost", local_error ? std::string() : address_text(local.address())},
                 {"remoteHost", remote_error ? std::string() : address_text(remote.address())}});
    }

    void send(const Json& message) {
        if (closed) {
            throw Error("NOT_CONNECTED", "Connection is closed");
        }
        // Serialised before the queue is touched, so a message that cannot be written as JSON
        // leaves nothing behind.
        std::string text = serialise(message);
        if (text.size() > kMaxMessageBytes || outgoing.size() >= kMaxQueuedTexts) {
            throw Error("LIMIT_EXCEEDED", "Control send queue is full");
        }
        outgoing.push_back(std::move(text));
        // Starts a write only when none is running, because the stream allows one at a time.
        // Otherwise the completion of the current write picks up the new text.
        if (outgoing.size() == 1) {
            write();
        }
    }

    void write() {
        ws.async_write(asio::buffer(outgoing.front()),
                       [self = shared_from_this()](const error_code& error, std::size_t) {
                           if (self->closed) {
                               return;
                           }
                           if (error) {
                               self->close("SEND_FAILED");
                               return;
                           }
                           // Removed only now that the write no longer refers to it.
                           self->outgoing.pop_front();
                           if (!self->outgoing.empty()) {
                               self->write();
                           }
                       });
    }

    // The one way a link ends. A second call does nothing, so there is at most one disconnected
    // event for each link.
    void close(const std::string& reason) {
        if (closed) {
            return;
        }
        auto self = shared_from_this();  // the slots below may hold the last reference
        // Set before the socket is cancelled: the completions that follow see it and return
        // without another close.
        closed = true;
        cancel_timer();
        // No close frame and no close_notify: the peer sees its read fail.
        error_code ignored;
        socket().cancel(ignored);
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        if (!quiet) {
            owner.raise("transport.disconnected", Json{{"connectionId", connection_id},
                                                       {"peerId", peer_id},
                                                       {"sessionId", session_id},
                                                       {"reason", reason}});
        }
        // Each slot is compared first, so a link that holds none leaves the others alone.
        if (owner.active == self) {
            owner.active.reset();
        }
        if (owner.pending == self) {
            owner.pending.reset();
            // A stranger rejected or timed out waits like any other.
            owner.last_accept = std::chrono::steady_clock::now();
        }
        std::erase(owner.accepting, self);
    }
};

// --- construction and the io thread -----------------------------------------

void ControlTransport::Impl::configure_tls(const DeviceIdentity& identity) {
    tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
    tls.use_private_key(asio::buffer(identity.private_key_pem), ssl::context::pem);
    SSL_CTX* ctx = tls.native_handle();
    // Ensures that the key belongs to the certificate and that nothing older than TLS 1.2 is
    // negotiated.
    if (SSL_CTX_check_private_key(ctx) != 1 ||
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        throw Error("IDENTITY_FAILED", "Invalid device certificate or key");
    }
    // Every handshake is a full one and always carries the peer certificate.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);  // TLS 1.3 sends tickets despite SSL_OP_NO_TICKET
    SSL_CTX_set_max_cert_list(ctx, 16384);
    // Asked of both roles, since each side needs the other's certificate for its fingerprint.
    tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Self-signed device certificates pass here; trust is decided afterwards
    // by fingerprint and pairing.
    tls.set_verify_callback([](bool, ssl::verify_context& context) {
        // The result of the normal chain check is ignored; only the depth counts, and 0 to 4 pass.
        return X509_STORE_CTX_get_error_depth(context.native_handle()) < 5;
    });
}

void ControlTransport::Impl::start_thread() {
    // Set before the thread exists, so that a call made right after this function is not refused.
    running = true;
    std::promise<void> started;
    auto ready = started.get_future();
    thread = std::thread([this, &started] {
        io_thread_id = std::this_thread::get_id();
        started.set_value();
        // An exception from a handler leaves io.run(), which may simply be called again. A normal
        // return means that the context was stopped or has no work left.
        for (;;) {
            try {
                io.run();
                break;
            } catch (...) {
                // No exception text: JSON errors quote the input they refused.
                spdlog::warn("Control transport: a handler failed; the io thread goes on");
            }
        }
        // Tells callers waiting in run_on_io() that their step will not run any more.
        running = false;
    });
    // io_thread_id is set before this returns, so callers can compare with it without a lock.
    ready.wait();
}

// Runs a step on the io thread and waits for it. The result, or the exception it threw, reaches
// the caller through the future, so operations can report errors by throwing.
Json ControlTransport::Impl::run_on_io(std::function<Json()> step) {
    if (std::this_thread::get_id() == io_thread_id) {
        throw Error("INTERNAL_ERROR", "Control transport called from its own thread");
    }
    if (!running) {
        throw Error("INTERNAL_ERROR", "Control transport is not running");
    }
    // Shared, because the caller may give up while the step is still queued and would otherwise
    // take the promise with it.
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    asio::post(io, [promise, step = std::move(step)] {
        try {
            promise->set_value(step());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    // Waits in short slices: if the io thread ends first, the queued step never runs and a plain
    // wait would not return.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        // The future is asked once more, since the step may have finished between the wait and the
        // end of the thread.
        if (!running && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            throw Error("INTERNAL_ERROR", "Control transport is not running");
        }
    }
    return future.get();
}

void ControlTransport::Impl::shut_down() {
    // Nothing to do if the thread was never started or has already been joined.
    if (!thread.joinable()) {
        return;
    }
    if (running && std::this_thread::get_id() != io_thread_id) {
        try {
            // The sockets belong to the io thread, so they are closed there.
            run_on_io([this] {
                close_links();
                error_code ignored;
                acceptor.close(ignored);
                accept_pause.cancel();
                return Json::object();
            });
        } catch (...) {
            // The thread ended meanwhile; stopping the context below suffices.
        }
    }
    // Lets io.run() return by itself once the remaining handlers have run.
    work.reset();
    // The links closed their sockets synchronously, so the peer already saw
    // the end; what is left are cancelled completions. Give them a moment,
    // then stop the context so that no timer can hold the caller.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io.stop();
    thread.join();
}

// --- events -------------------------------------------------------------------

void ControlTransport::Impl::raise(const std::string& type, Json data) {
    // Keeps the newest records: with 256 queued, the oldest one goes and the new one takes the
    // last place.
    while (events.size() >= kMaxEvents) {
        // Only the type: data may hold peer names, codes or message bodies.
        spdlog::warn("Control transport: event queue full, dropped the oldest {} record",
                     events.front().value("type", std::string("unknown")));
        events.pop_front();
    }
    events.push_back(Json{{"type", type}, {"data", std::move(data)}});
}

// Hands out the oldest events first and removes them. A result of 64 may mean that more are
// waiting.
Json ControlTransport::Impl::poll() {
    Json result = Json::array();
    while (!events.empty() && result.size() < kPollBatch) {
        result.push_back(std::move(events.front()));
        events.pop_front();
    }
    return result;
}

// --- operations ------------------------------------------------------------------

Json ControlTransport::Impl::listen(const Json& arguments) {
    const bool listens = own_role() == "dst" || files_channel();
    // Repeating the call is harmless and returns the port in use. A cast "src" does not listen and
    // gets 0.
    if (!listens || acceptor.is_open()) {
        return Json{{"port", acceptor.is_open() ? acceptor.local_endpoint().port() : 0}};
    }
    const bool explicit_port = arguments.is_object() && arguments.contains("port");
    // The upper limit keeps the conversion to 16 bits exact. An explicit 0 lets the system choose,
    // and the result then reports the chosen port.
    auto port = static_cast<std::uint16_t>(explicit_port ? read_integer(arguments, "port", 65535)
                                                         : kDefaultPort);
    const bool explicit_bind = arguments.is_object() && arguments.contains("bind");
    const std::string bind = explicit_bind ? read_string(arguments, "bind", 256) : "::";
    auto address = asio::ip::make_address(bind);  // throws for a malformed literal

    try {
        error_code ec;
        acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
        if (!ec && address.is_v6()) {
            // One socket then serves IPv6 and IPv4 clients.
            acceptor.set_option(asio::ip::v6_only(false), ec);
        }
        if (ec) {
            error_code ignored;
            acceptor.close(ignored);
            // A chosen address is not replaced by another one; only the default "::" falls back to
            // IPv4 on hosts without IPv6.
            if (explicit_bind) {
                throw boost::system::system_error(ec, "listen");
            }
            address = asio::ip::address_v4::any();
            acceptor.open(tcp::v4());
        }
        // Linux refuses a port with connections in TIME_WAIT without this; it
        // does not let two live listeners share a port.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        const std::uint16_t bound = own_role() == "dst" ? kLastDstPort : 65535;
        for (;;) {
            acceptor.bind(tcp::endpoint(address, port), ec);
            if (!ec) {
                break;
            }
            // Moves on only when the default port is taken: 49628 in use leads to 49629. An
            // explicit port, or another error, fails at once.
            if (ec == asio::error::address_in_use && !explicit_port && port < bound) {
                ++port;
                continue;
            }
            throw boost::system::system_error(ec, "bind");
        }
        acceptor.listen(4);
    } catch (...) {
        error_code ignored;
        // Leaves the acceptor closed, since an open one would make the next listen() report that
        // it is already listening.
        acceptor.close(ignored);
        throw;
    }
    start_accept();
    return Json{{"port", acceptor.local_endpoint().port()}};
}

// One accept is outstanding at a time; on_accept() starts the next, directly or after a pause.
void ControlTransport::Impl::start_accept() {
    acceptor.async_accept(
        [this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void ControlTransport::Impl::on_accept(const error_code& ec, tcp::socket socket) {
    // The acceptor was closed on purpose, so no new accept is started.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        const int value = ec.value();
        if (ec.category() == boost::system::system_category() &&
            (value == EMFILE || value == ENFILE || value == ENOBUFS)) {
            // A full descriptor table would fail every accept at once.
            accept_pause.expires_after(kAcceptPause);
            accept_pause.async_wait([this](const error_code& error) {
                if (!error && acceptor.is_open()) {
                    start_accept();
                }
            });
            return;
        }
        start_accept();
        return;
    }
    // Who the peer is shows only after TLS and its hello, so a connection
    // takes no slot yet: a silent or slow one holds one of a few places
    // until its begin timeout, and a paired sender is never refused because
    // a stranger's pairing is pending.
    const bool take = accepting.size() < kMaxAccepting && !(files_channel() && active);
    if (!take) {
        error_code ignored;
        socket.close(ignored);
    } else {
        std::shared_ptr<Link> link;
        try {
            link = std::make_shared<Link>(*this, std::move(socket), true, std::string());
            // Listed before it begins, so that close() finds and removes it if the start fails at
            // once.
            accepting.push_back(link);
            link->begin(std::string(), 0, timings.accepted_begin);
        } catch (...) {
            if (link) {
                link->close("INTERNAL_ERROR");
            }
        }
    }
    start_accept();
}

// A stranger's hello passed its checks: it takes the one pending slot, unless
// another stranger holds it or one took or left it less than the accept
// interval ago. A refused stranger is closed as a refused connection always
// was: without a message or an event.
bool ControlTransport::Impl::admit_stranger(const std::shared_ptr<Link>& link) {
    const auto now = std::chrono::steady_clock::now();
    // A difference equal to the interval still counts as too early.
    if (pending || now - last_accept <= timings.accept_interval) {
        // Must come before close(), which raises the event unless this is set.
        link->quiet = true;
        link->close("LOCAL_DISCONNECT");
        return false;
    }
    // Moving to pending gives back the place among the accepted links.
    std::erase(accepting, link);
    pending = link;
    last_accept = now;
    return true;
}

Json ControlTransport::Impl::connect(const Json& arguments) {
    // An outgoing link fills the active slot while it is still connecting, so a second attempt is
    // refused too. On the files channel an incoming stranger blocks it as well.
    if (own_role() != "src" || active || (files_channel() && pending)) {
        throw Error("INVALID_STATE", "Only an idle sender can connect");
    }
    const std::string host = read_string(arguments, "host", 256);
    const std::string peer = read_string(arguments, "peerId", 128);
    const auto port = read_integer(arguments, "port", 65535);
    if (port == 0) {
        throw Error("INVALID_ARGUMENT", "Invalid port");
    }
    // Five seconds by default; the caller may choose from 1 to 15000 ms.
    std::uint64_t timeout = 5000;
    if (arguments.contains("timeoutMs")) {
        timeout = read_integer(arguments, "timeoutMs", 15000);
        if (timeout == 0) {
            throw Error("INVALID_ARGUMENT", "Invalid connection timeout");
        }
    }
    const bool auto_pair = read_optional_bool(arguments, "autoPair", false);
    auto link = std::make_shared<Link>(*this, tcp::socket(io), false, peer);
    link->auto_pair = auto_pair;
    // Done before begin(), which may close the link at once, for example for a malformed address;
    // close() then empties the slot again.
    active = link;
    const std::string id = link->connection_id;
    link->begin(host, static_cast<std::uint16_t>(port), std::chrono::milliseconds(timeout));
    // Returned even if the attempt has already failed; the caller matches the disconnected event
    // by this id.
    return Json{{"connectionId", id}};
}

// Finds the link by id among pending, active and accepting links, since pairing may be asked on
// any of them. An approved link has left the "pairing" phase, so a second confirm is refused as
// expired.
Json ControlTransport::Impl::confirm(const Json& arguments) {
    const std::string id = read_string(arguments, "connectionId", 128);
    auto link = pending && pending->connection_id == id ? pending : active;
    for (const auto& other : accepting) {
        // A trusted device that does not trust this one back asks too.
        if (other->connection_id == id) link = other;
    }
    if (!link || link->connection_id != id || link->phase != "pairing") {
        throw Error("STALE_CONNECTION", "Pairing request expired");
    }
    const auto accept = arguments.find("accept");
    if (accept == arguments.end() || !accept->is_boolean()) {
        throw Error("INVALID_ARGUMENT", "Expected boolean: accept");
    }
    if (accept->get<bool>()) {
        link->approve();
    } else {
        link->close("PAIRING_REJECTED");
    }
    return Json::object();
}

Json ControlTransport::Impl::send(const Json& arguments) {
    const std::string id = read_string(arguments, "connectionId", 128);
    if (!active || !active->established || active->connection_id != id) {
        throw Error("NOT_CONNECTED", "No authenticated connection");
    }
    const auto body = arguments.find("body");
    if (body == arguments.end() || !body->is_object()) {
        throw Error("INVALID_ARGUMENT", "Expected object payload");
    }
    // A full queue or a message that is too long throws to the caller here and leaves the
    // connection open.
    active->send(Json{{"kind", "data"}, {"sessionId", active->session_id}, {"body", *body}});
    return Json::object();
}

void ControlTransport::Impl::close_links() {
    if (auto link = pending) {
        link->close("LOCAL_DISCONNECT");
    }
    // Iterates over a copy, because close() removes the link from the original list.
    for (auto link : std::vector<std::shared_ptr<Link>>(accepting)) {
        link->close("LOCAL_DISCONNECT");
    }
    if (auto link = active) {
        link->close("LOCAL_DISCONNECT");
    }
}

Json ControlTransport::Impl::status() const {
    // Accepted links that have no slot yet are not shown, so the phase may be "idle" while one is
    // in its handshake.
    const auto& link = active ? active : pending;
    if (!link) {
        return Json{{"phase", "idle"}, {"peerId", ""}, {"connectionId", ""}, {"sessionId", ""}};
    }
    return Json{{"phase", link->phase},
                {"peerId", link->peer_id},
                {"connectionId", link->connection_id},
                {"sessionId", link->session_id}};
}

// Runs on the io thread, as a step of run_on_io(), so the operations may use the state directly.
// Errors are thrown and reach the caller of call().
Json ControlTransport::Impl::dispatch(const std::string& operation, const Json& arguments) {
    if (operation == "rename") {
        // The name goes out with the hello, so links that have already sent theirs keep showing
        // the old one.
        config["name"] = read_string(arguments, "name", 250);
        return Json::object();
    }
    if (operation == "listen") {
        return listen(arguments);
    }
    if (operation == "connect") {
        return connect(arguments);
    }
    if (operation == "confirm") {
        return confirm(arguments);
    }
    if (operation == "send") {
        return send(arguments);
    }
    // Leaves the acceptor open, so new connections still come in; "stop" ends that too.
    if (operation == "disconnect") {
        close_links();
        return Json::object();
    }
    if (operation == "stop") {
        close_links();
        error_code ignored;
        acceptor.close(ignored);
        accept_pause.cancel();
        return Json::object();
    }
    if (operation == "forget") {
        // A link that is still completing its exchange could store the peer again right after it
        // was removed.
        if (active || pending || !accepting.empty()) {
            throw Error("INVALID_STATE", "Disconnect before removing trust");
        }
        forget_peer_in(directory, peers, read_string(arguments, "peerId", 128));
        return Json::object();
    }
    if (operation == "peers") {
        Json ids = Json::array();
        for (const auto& item : peers.items()) {
            ids.push_back(item.key());
        }
        return ids;
    }
    if (operation == "status") {
        return status();
    }
    if (operation == "poll") {
        return poll();
    }
    throw Error("UNKNOWN_OPERATION", "Unknown transport operation");
}

// --- the public handle -----------------------------------------------------------

ControlTransport::ControlTransport(const Json& configuration, const std::string& directory)
    : ControlTransport(configuration, directory, TransportTimings{}) {}

// Throws if the configuration, the identity or the stored peers cannot be used. The thread starts
// last, so it finds the state complete and no failure above leaves it running.
ControlTransport::ControlTransport(const Json& configuration, const std::string& directory,
                                   const TransportTimings& timings)
    : impl_(std::make_unique<Impl>(timings)) {
    // Read only for their checks; the values are taken from the configuration later.
    read_string(configuration, "deviceId", 128);
    read_string(configuration, "name", 250);
    read_string(configuration, "role", 16);
    {
        // The key text is wiped once the TLS context holds the key.
        DeviceIdentity identity = load_or_create_identity(directory);
        struct Wipe {
            DeviceIdentity& identity;
            // Runs when the block is left, also by an exception from configure_tls(). The object
            // is declared after identity and so is destroyed before it, while the texts still
            // exist.
            ~Wipe() {
                for (std::string* text : {&identity.certificate_pem, &identity.private_key_pem}) {
                    // A plain overwrite just before destruction could be optimised away; this call
                    // is not.
                    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
                }
            }
        } wipe{identity};
        impl_->configure_tls(identity);
    }
    impl_->config = configuration;
    impl_->directory = directory;
    impl_->peers = load_trusted_peers(directory);
    impl_->start_thread();
}

// Ends and joins the io thread before the members it uses are destroyed.
ControlTransport::~ControlTransport() { impl_->shut_down(); }

Json ControlTransport::call(const std::string& operation, const Json& arguments) {
    Impl* impl = impl_.get();
    // The arguments are captured by value, because the step may stay queued after run_on_io() has
    // given up.
    return impl->run_on_io(
        [impl, operation, arguments] { return impl->dispatch(operation, arguments); });
}

// --- test hooks --------------------------------------------------------------------

void ControlTransportTestAccess::post_raw(ControlTransport& transport, std::function<void()> step) {
    // Does not wait. An exception from the step reaches the io thread's loop, which is how a test
    // can make a handler fail.
    asio::post(transport.impl_->io, std::move(step));
}

void ControlTransportTestAccess::end_io_thread(ControlTransport& transport) {
    auto* impl = transport.impl_.get();
    // Stops the context from inside and then waits, so that later calls meet a transport that is
    // no longer running.
    asio::post(impl->io, [impl] { impl->io.stop(); });
    while (impl->running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ControlTransportTestAccess::raise(ControlTransport& transport, const std::string& type,
                                       const Json& data) {
    auto* impl = transport.impl_.get();
    impl->run_on_io([impl, type, data] {
        impl->raise(type, data);
        return Json();
    });
}

void ControlTransportTestAccess::close_link_twice(ControlTransport& transport,
                                                  const std::string& reason) {
    auto* impl = transport.impl_.get();
    impl->run_on_io([impl, reason] {
        auto link = impl->active ? impl->active : impl->pending;
        if (link) {
            link->close(reason);
            // The second call must do nothing: one event and no further change to the slots.
            link->close(reason);
        }
        return Json();
    });
}

std::string ControlTransportTestAccess::feed(ControlTransport& transport, bool accepted,
                                             const std::vector<std::string>& texts) {
    auto* impl = transport.impl_.get();
    const Json result = impl->run_on_io([impl, accepted, &texts] {
        // Every input is the first stranger in a while: the accept interval
        // of the inputs before does not refuse its hello.
        impl->last_accept = {};
        // A link that never connected: its writes fail harmlessly later.
        auto link = std::make_shared<ControlTransport::Impl::Link>(
            *impl, tcp::socket(impl->io), accepted, accepted ? std::string() : "dst-peer");
        // Filled in by hand, since upgrade() normally sets both from the TLS session.
        link->fingerprint = std::string(64, '0');
        link->code = "0000";
        for (const auto& text : texts) {
            if (link->closed) {
                break;
            }
            link->receive(text, true);
        }
        // Noted before the close below, which would make each link look closed.
        std::string reason = link->closed ? std::string() : "open";
        link->close("LOCAL_DISCONNECT");
        for (const auto& event : impl->events) {
            // Takes the first reason found. It stays empty for a link that was refused without an
            // event.
            if (event["type"] == "transport.disconnected" && reason.empty()) {
                reason = event["data"]["reason"].get<std::string>();
            }
        }
        // Leaves an empty queue, so that the next input cannot find the events of this one.
        impl->events.clear();
        return Json(reason);
    });
    return result.get<std::string>();
}

std::pair<int, std::string> ControlTransportTestAccess::queue_sends(ControlTransport& transport,
                                                                    int count) {
    auto* impl = transport.impl_.get();
    // The whole loop is a single step on the io thread, so no write can complete in between and
    // the queue really fills. On an established link with nothing queued, 64 messages are taken
    // and the next one is refused.
    const Json result = impl->run_on_io([impl, count] {
        int taken = 0;
        std::string refusal;
        for (; taken < count; ++taken) {
            try {
                Json args{{"connectionId", impl->active ? impl->active->connection_id : ""},
                          {"body", Json{{"n", taken}}}};
                impl->send(args);
            } catch (const Error& e) {
                refusal = e.what();
                break;
            }
        }
        return Json{{"taken", taken}, {"refusal", refusal}};
    });
    return {result["taken"].get<int>(), result["refusal"].get<std::string>()};
}

}  // namespace velvane
