#pragma once
// Paired mode of the scripted control transport: transports made in one
// process find each other by the port their "listen" reported. "connect"
// gives both ends "transport.pairing" with one 4-digit code; "confirm" true
// on both gives both "transport.connected" (one session id, each end its own
// connection id, the peer's fixed fingerprint, hosts "127.0.0.1"); "confirm"
// false closes with PAIRING_REJECTED on that end and DISCONNECTED on the
// other; "send" arrives as the other end's "transport.message"; "disconnect"
// gives LOCAL_DISCONNECT here and DISCONNECTED there. Nothing is trusted or
// stored, so every connection asks for pairing.
//
// Threads: one process-wide mutex guards every endpoint and link.

#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane::testing {

struct PairedEndpoint;

std::shared_ptr<PairedEndpoint> open_paired_endpoint(const Json& configuration);
// Ends the endpoint's links (DISCONNECTED at the other end) and forgets it.
void close_paired_endpoint(const std::shared_ptr<PairedEndpoint>& endpoint);
Json paired_call(const std::shared_ptr<PairedEndpoint>& endpoint, const std::string& operation,
                 const Json& arguments);

// The fingerprint a paired transport reports for a device: its id written
// twice (64 hex digits for a 32-digit id).
std::string paired_fingerprint(const std::string& device_id);

}  // namespace velvane::testing
