#pragma once
// Test stand-ins for the neighbours that the core constructs itself: the
// control transport (scripted), the file receiver, the media store, the file
// download and the HTTPS media server. A test binary links velvane_fakes in
// place of the owners' libraries; nothing here reaches a program.
//
// Every fake appends to one shared, ordered call log ("FileReceiver::abort",
// "MediaStore::revoke_session:<id>", "ControlTransport::~ControlTransport")
// and reads its behaviour from a per-class control block. reset_fakes()
// clears the log and every block; call it at the start of each test.
//
// The fakes come as one static library per neighbour (velvane_fake_transport,
// velvane_fake_media, velvane_fake_files, ...) over velvane_fake_base;
// velvane_fakes links them all. A test of a real neighbour links the real
// library and the fake libraries of the others.
//
// Threads: the call log is guarded by its own mutex. Control blocks are set
// by the test while no core operation runs; instance counters are atomic.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velvane::testing {

// The shared ordered call log.
void log_call(const std::string& entry);
std::vector<std::string> call_log();
// Entries of the log that begin with prefix, in order.
std::vector<std::string> call_log(const std::string& prefix);
void clear_call_log();

struct TransportScript {
    // Behaviour. paired: every transport made from now on is an endpoint of
    // the paired mode (tests/fakes/paired_transport.hpp); the scripted
    // answers below then apply to none of them.
    bool paired = false;
    std::optional<Error> construct_error;
    std::optional<Error> listen_error;
    std::uint16_t listen_port = 0;
    std::deque<Json> pushed;  // records handed out by "poll", oldest first
    Json status = Json{{"phase", "idle"}, {"peerId", ""}, {"connectionId", ""}, {"sessionId", ""}};
    std::map<std::string, Json> results;            // per operation
    std::map<std::string, Error> errors;            // per operation, before results
    std::map<std::string, std::string> std_errors;  // std::runtime_error texts
    std::function<void()> on_destroy;               // run inside the destructor
    // What happened.
    Json configuration;
    std::string directory;
    std::vector<std::pair<std::string, Json>> calls;
    std::atomic<int> instances{0};
    int constructed = 0;
};
TransportScript& transport_script();

struct FileReceiverControl {
    std::map<std::string, Json> results;            // per operation, default {}
    std::map<std::string, Error> errors;            // per operation
    std::map<std::string, std::string> std_errors;  // std::runtime_error texts
    std::vector<std::pair<std::string, Json>> calls;
};
FileReceiverControl& file_receiver_control();

struct MediaStoreControl {
    std::vector<std::string> revoked;  // session ids, in order
    // Arguments of the last grant: {"mediaId", "sessionId", "ttlSeconds"}
    // and its time; the grant itself is then refused.
    Json last_grant;
    SteadyTime last_grant_time{};
};
MediaStoreControl& media_store_control();

struct HttpsDownloadControl {
    std::optional<Error> construct_error;
    std::string state = "receiving";
    std::vector<Json> constructed_with;
    std::atomic<int> instances{0};
};
HttpsDownloadControl& https_download_control();

struct HttpsServerControl {
    std::optional<Error> start_error;
    std::uint16_t port = 0;
    std::vector<Json> started_with;  // {"bind", "port", "certificatePem", "privateKeyPem"}
    std::atomic<int> instances{0};
};
HttpsServerControl& https_server_control();

// Clears the call log and every control block.
void reset_fakes();

// Each fake registers the reset of its own control block from a static
// registrar in its own file, so that a binary linking only some of the fake
// libraries (beside the real ones for the rest) resets just those it holds.
// Returns true, for use as a namespace-scope initialiser.
bool register_fake_reset(std::function<void()> reset);

}  // namespace velvane::testing
