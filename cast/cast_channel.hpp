#pragma once
// cast_transport::Channel: the pinned TLS connection of one cast session.
//
// The receiver is the TLS client: it connects to the sender's cast port,
// presents its own device identity and accepts only a sender certificate whose
// SHA-256 (DER) equals CastSource::fingerprint. The listening role is the
// sender's side: it binds to a chosen address on a system-chosen port,
// requires the connecting peer's certificate and pins it the same way.
//
// Every operation is synchronous. It runs the channel's own io context on the
// caller's thread in steps of `step` (10 ms): between steps it checks the stop
// flag, the operation's `timeout` and runs `wait_callback`. A stop, a timeout
// or an exception from the callback cancels and closes the connection;
// the callback's exception is rethrown unchanged, otherwise the operation
// throws std::runtime_error "Cast operation cancelled or timed out". A
// connection or transfer error throws std::runtime_error "Cast TLS connection
// or transfer failed: " followed by the error text. A channel whose operation
// failed is closed and every later operation fails.
//
// Errors of the set-up (constructor): std::runtime_error "Invalid cast wire
// data" for a fingerprint that is not 64 lower-case hex digits (checked before
// anything else, so no connection is made) and for an identity file that
// cannot be read or does not hold 1..65536 bytes; boost::system::system_error
// from the TLS context ("use_certificate_chain", "use_private_key") and from
// the address parser when the host is not an IP literal (no name is ever
// resolved); then the operation errors above for connect and handshake.
//
// Threads: one owner thread uses a channel; only the stop flag is shared,
// read between steps. Not copyable. Destruction closes the socket without a
// TLS shutdown exchange.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cast/cast_types.hpp"

namespace velvane::cast_transport {

// The operation limit used until the owner sets another one.
inline constexpr std::chrono::milliseconds default_timeout{std::chrono::seconds(15)};
// Data moves in pieces of at most this many bytes.
inline constexpr std::size_t max_piece = 65536;
// The identity file holds at most this many bytes.
inline constexpr std::size_t max_identity_bytes = 65536;

class Channel {
public:
    // Client role (listen false): builds the TLS context from
    // source.identityFile, connects to source.remoteHost:source.port and
    // completes the pinned handshake before returning, each step bounded by
    // `connect_timeout`. Listening role (listen true): opens an acceptor on
    // `bindHost` with a system-chosen port (address reuse, largest backlog);
    // call accept() next. `stop` must outlive the channel.
    Channel(const CastSource& source, std::atomic<bool>& stop, bool listen,
            const std::string& bindHost,
            std::chrono::milliseconds connect_timeout = default_timeout);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Listening role: the port the acceptor is bound to.
    std::uint16_t port() const;
    // Listening role: accepts one connection and runs the server handshake,
    // which fails when the peer presents no certificate or one that does not
    // match the pin. Timed like every operation.
    void accept();

    void write_u32(std::uint32_t value);
    std::uint32_t read_u32();
    // Writes the whole buffer.
    void write_all(const std::vector<std::uint8_t>& bytes);
    // Fills the whole buffer; its size is the number of bytes to read.
    void read_exact(std::vector<std::uint8_t>& bytes);

    // Set by the owner between operations.
    std::function<void()> wait_callback;                 // run between steps; empty by default
    std::chrono::milliseconds step{10};                  // one run of the io context
    std::chrono::milliseconds timeout{default_timeout};  // limit of each operation

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when `fingerprint` is exactly 64 characters from "0123456789abcdef".
bool valid_fingerprint(const std::string& fingerprint);

}  // namespace velvane::cast_transport
