/*
 * Executes the core's JSON operations, one request string in and one reply string out.
 * Core::handle parses the request and passes the operation name and arguments to dispatch, which
 * works on the state held in Core::Impl; exceptions thrown on the way become error replies. The
 * session gates file transfers and supplies the id that media grants are tied to. Some operations
 * also queue events, which stay in memory until "events.poll" takes them, so a caller that stops
 * polling eventually has its event-producing operations refused.
 */
#include "facade/core.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/device_registry.hpp"
#include "core/error.hpp"
#include "core/random_hex.hpp"
#include "core/session.hpp"
#include "files/file_receiver.hpp"
#include "files/https_download.hpp"
#include "media/https_server.hpp"
#include "media/media_store.hpp"
#include "transport/control_transport.hpp"

// Lock order: Core::Impl::mutex is the only lock of this file. It is taken by
// Core::handle and held for one whole operation; the transport, the download
// and the media catalog take their own locks below it.

namespace velvane {
namespace {

constexpr std::uint64_t kMaxSigned64 = 9223372036854775807ULL;
constexpr std::uint64_t kMaxUnsigned64 = 18446744073709551615ULL;
// Largest piece one "media.read" returns. The bytes travel as base64 inside the reply, so a full
// 65536-byte chunk becomes roughly 87,000 characters.
constexpr std::uint64_t kMaxMediaChunk = 65536;

// substr clamps the length, so a text shorter than the prefix just compares unequal and nothing
// throws.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string channel_of(const Json& configuration) {
    const auto channel = configuration.find("channel");
    // A configuration without a channel counts as "cast".
    if (channel == configuration.end()) return "cast";
    // A channel that is not a string matches neither name and is refused
    // after the other checks.
    return channel->is_string() ? channel->get<std::string>() : std::string();
}

std::string role_of(const Json& configuration) { return read_string(configuration, "role", 16); }

// Failure responses must always serialise, whatever text an error carries.
std::string failure_response(const std::string& request_id, const std::string& code,
                             const std::string& message) {
    // The id is empty when the request failed before its "requestId" could be read.
    const Json response{{"requestId", request_id},
                        {"ok", false},
                        {"error", Json{{"code", code}, {"message", message}}}};
    // The replace handler substitutes invalid UTF-8 in the message; the default strict handler
    // would throw here, outside the try block of Core::handle.
    return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct Core::Impl {
    // Declaration order is construction order; destruction runs in reverse
    // after ~Core has released download, transport and server explicitly.
    std::mutex mutex;
    // Holds the whole configuration, not just id and name. "core.info" returns it, "core.rename"
    // edits its name, and a transport started later is built from it.
    Json device_record;                           // guarded by mutex
    Session session;                              // guarded by mutex
    FileReceiver file_receiver;                   // guarded by mutex
    // The single download slot, null when free. A finished download still occupies it until it is
    // released, the session is closed or the transport is stopped.
    std::shared_ptr<HttpsDownload> download;      // guarded by mutex
    DeviceRegistry registry;                      // guarded by mutex
    // Shared with the HTTPS server, which is handed this same catalog; replacing the pointer would
    // leave a running server on the old one.
    std::shared_ptr<MediaStore> media_store;      // the pointer is immutable
    std::shared_ptr<HttpsServer> server;          // guarded by mutex
    std::shared_ptr<ControlTransport> transport;  // guarded by mutex
    // The size limit is enforced by check_event_capacity, not by push_event.
    std::deque<Json> events;                      // guarded by mutex

    // The role is read in the initializer list, so a bad role fails before the id, name and
    // channel are looked at. The two discarded read_string results matter only for the errors they
    // raise. The "files" channel is accepted with role "src" alone: "files" with "dst" is refused,
    // as is a channel given as a number, which channel_of turns into an empty string.
    explicit Impl(const Json& configuration)
        : device_record(configuration),
          session(role_of(configuration), channel_of(configuration) == "files"),
          media_store(std::make_shared<MediaStore>()) {
        read_string(configuration, "deviceId", 128);
        read_string(configuration, "name", 256);
        const auto channel = channel_of(configuration);
        const bool valid = channel == "cast" || (channel == "files" && session.role() == "src");
        if (!valid) throw Error("INVALID_ARGUMENT", "Invalid channel or role");
    }
};

Core::Core(const Json& configuration) : impl_(std::make_unique<Impl>(configuration)) {}

// Plain member destruction would release the transport and server first and the download after
// them; these resets put the download first. The mutex is not taken, so no handle call may still
// be running.
Core::~Core() {
    impl_->download.reset();
    impl_->transport.reset();
    impl_->server.reset();
}

// Called before an operation changes anything, so a full queue refuses the operation as a whole
// instead of changing state whose event could not be queued.
void Core::check_event_capacity() const {
    if (impl_->events.size() >= kEventCapacity) {
        throw Error("EVENT_QUEUE_FULL", "Poll events before submitting more operations");
    }
}

void Core::push_event(const std::string& type, const Json& data) {
    impl_->events.push_back(Json{{"type", type}, {"data", data}});
}

namespace {

// Overwrites secret text before its memory goes back to the heap.
void wipe_text(std::string& secret) {
    // Writing through volatile keeps the compiler from dropping stores to memory that is not read
    // again.
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

// The PEM members a request may carry ("server.start"): the parsed copy is
// wiped when the request is done.
struct PemScrub {
    // A reference, so the parsed request must be declared before the scrub and outlive it.
    Json& request;
    // Runs for rejected requests too, hence the tolerance for missing or mistyped members. get_ref
    // yields the stored string itself; a copy would leave the original text in place.
    ~PemScrub() {
        auto args = request.find("args");
        if (args == request.end() || !args->is_object()) return;
        for (const char* key : {"privateKeyPem", "certificatePem"}) {
            auto member = args->find(key);
            if (member != args->end() && member->is_string()) {
                wipe_text(member->get_ref<std::string&>());
            }
        }
    }
};

}  // namespace

std::string Core::handle(const std::string& request) {
    std::string request_id;
    try {
        Json parsed = parse_json(request);
        PemScrub scrub{parsed};
        // Read ahead of the other members so that later failures can be matched to their request.
        request_id = read_string(parsed, "requestId", 128);
        const auto op = read_string(parsed, "op", 64);
        // Stands in for absent arguments, so dispatch always receives an object.
        static const Json empty_args = Json::object();
        const Json* args = &empty_args;
        if (const auto member = parsed.find("args"); member != parsed.end()) {
            if (!member->is_object()) throw Error("INVALID_ARGUMENT", "args must be an object");
            args = &*member;
        }
        // Taken only after parsing, so malformed requests do not wait for a running operation.
        // Being declared after the scrub, the lock is released before the wipe runs.
        std::lock_guard lock(impl_->mutex);
        Json response{{"requestId", request_id}, {"ok", true}, {"data", dispatch(op, *args)}};
        return response.dump();
    } catch (const Error& error) {
        // JSON exceptions derive from std::exception, so their handler has to stay above the
        // general one or they would be reported as INTERNAL_ERROR.
        return failure_response(request_id, error.code(), error.what());
    } catch (const nlohmann::json::exception&) {
        return failure_response(request_id, "INVALID_JSON", "Malformed JSON or invalid field type");
    } catch (const std::exception&) {
        // The exception's text may carry request data; it is neither logged
        // nor returned.
        spdlog::warn("Velvane operation failed");
        return failure_response(request_id, "INTERNAL_ERROR", "Operation failed");
    }
}

// Expects the mutex to be held. Prefixed families are tested first, then exact names, and a name
// that matches nothing reaches the final throw. Checks come before the state changes they protect,
// and new objects are stored only once they work.
Json Core::dispatch(const std::string& op, const Json& args) {
    Impl& s = *impl_;
    const bool has_session = s.session.attached();

    if (starts_with(op, "file.download.")) {
        // A receiver needs just a session; a sender needs a session and the "files" channel. A
        // "src" core on "cast" is therefore refused even while attached.
        const bool allowed =
            s.session.role() == "dst" ? has_session : s.session.files() && has_session;
        if (!allowed) throw Error("NO_SESSION", "File receive requires a receiver session");
        if (op == "file.download.start") {
            if (s.download) throw Error("BUSY", "A download is already active");
            // Stored only after construction and the first status succeed, so a failed start
            // leaves the slot free.
            auto download = std::make_shared<HttpsDownload>(args);
            Json status = download->status();
            s.download = std::move(download);
            return status;
        }
        if (!s.download) throw Error("STALE_TRANSFER", "Unknown file transfer");
        const auto transfer_id = read_string(args, "transferId", 128);
        Json status = s.download->status();
        // The id must match the current download, so a late request for an earlier transfer cannot
        // read or release its successor.
        const auto current = status.find("transferId");
        if (current == status.end() || !current->is_string() ||
            current->get_ref<const std::string&>() != transfer_id) {
            throw Error("STALE_TRANSFER", "Unknown file transfer");
        }
        if (op == "file.download.status") return status;
        if (op == "file.download.release") {
            s.download.reset();
            return Json::object();
        }
        throw Error("UNSUPPORTED", "Unknown download operation");
    }

    if (starts_with(op, "file.receive.")) {
        if (s.session.role() != "dst" && !s.session.files()) {
            throw Error("WRONG_ROLE", "Only receivers receive files");
        }
        if (!has_session) throw Error("NO_SESSION", "No active session");
        // The receiver sees the bare verb: "file.receive.x" arrives as "x".
        return s.file_receiver.handle(op.substr(std::string_view("file.receive.").size()), args);
    }

    if (op == "core.rename") {
        auto name = read_string(args, "name", 250);
        // The transport goes first: if it throws, the record keeps the old name and the two still
        // agree.
        if (s.transport) s.transport->call("rename", Json{{"name", name}});
        s.device_record["name"] = std::move(name);
        return Json::object();
    }

    if (starts_with(op, "transport.")) {
        if (op == "transport.start") {
            if (s.transport) throw Error("INVALID_STATE", "Transport already started");
            const auto directory = read_string(args, "directory", 4096);
            auto transport = std::make_shared<ControlTransport>(s.device_record, directory);
            // A failed listen leaves no transport behind, so the start can be tried again.
            Json result = transport->call("listen", args);
            s.transport = std::move(transport);
            return result;
        }
        if (!s.transport) throw Error("INVALID_STATE", "Transport is not started");
        if (op == "transport.stop") {
            // The transfers end before the transport goes, and grants are revoked by session id
            // before the session is reset. Unpolled events are dropped, and unlike "session.close"
            // no closing event is queued.
            s.download.reset();
            s.file_receiver.abort();
            s.transport.reset();
            s.media_store->revoke_session(s.session.session_id());
            s.session.reset_playback();
            s.events.clear();
            return Json::object();
        }
        // Remaining names are forwarded without their prefix and unchecked here; the call runs
        // with the core's mutex held.
        return s.transport->call(op.substr(std::string_view("transport.").size()), args);
    }

    if (op == "core.info") {
        return Json{{"version", "0.6.0"},
                    {"protocolVersion", 1},
                    {"device", s.device_record},
                    {"httpsMedia", true}};
    }
    if (op == "device.upsert") {
        s.registry.upsert(args, steady_now());
        return Json::object();
    }
    if (op == "device.list") return s.registry.list(steady_now());
    if (op == "device.remove") {
        s.registry.remove(read_string(args, "deviceId", 128));
        return Json::object();
    }

    if (op == "session.attach") {
        check_event_capacity();
        const auto peer_id = read_string(args, "peerId", 128);
        // The caller may supply the session id; otherwise a random one is made.
        const auto session_id =
            args.contains("sessionId") ? read_string(args, "sessionId", 128) : random_hex(16);
        if (peer_id == s.device_record.at("deviceId").get_ref<const std::string&>()) {
            throw Error("INVALID_ARGUMENT", "Cannot attach to the local device");
        }
        Json status = s.session.attach(peer_id, session_id);
        push_event("session.attached", status);
        return status;
    }
    if (op == "session.close") {
        // Needs no attached session and no capacity check: the queue is emptied first, so the
        // closing event has room. The transport and the media server keep running.
        s.download.reset();
        s.file_receiver.abort();
        s.media_store->revoke_session(s.session.session_id());
        s.session.reset_playback();
        s.events.clear();
        push_event("session.closed", Json::object());
        return s.session.status();
    }
    if (op == "session.status") return s.session.status();
    if (op == "session.request") return s.session.create_request(args);
    if (op == "session.receive") {
        check_event_capacity();
        // A missing packet makes at() throw a JSON exception, which the caller sees as
        // INVALID_JSON.
        const Json& packet = args.at("packet");
        const bool accepted = s.session.receive_request(packet);
        // A packet that is not accepted is no error: the reply says so and no event is queued.
        if (accepted) push_event("control.request", packet);
        return Json{{"accepted", accepted}};
    }
    if (op == "playback.update") {
        check_event_capacity();
        s.session.report_player_state(args);
        Json status = s.session.status();
        push_event("playback.changed", status);
        return status;
    }
    if (op == "events.poll") {
        const auto limit = args.contains("limit") ? read_integer(args, "limit", 64) : 32;
        Json drained = Json::array();
        // Oldest events leave first. With 40 queued and no limit given, one poll returns 32 and
        // the next the other 8; a limit of 0 returns an empty array.
        while (drained.size() < limit && !s.events.empty()) {
            drained.push_back(std::move(s.events.front()));
            s.events.pop_front();
        }
        return drained;
    }

    if (op == "media.registerFile" || op == "media.registerFd") {
        if (s.session.role() != "src") throw Error("WRONG_ROLE", "Only a sender publishes media");
        const auto mime_type = read_string(args, "mimeType", 128);
        const auto name = read_string(args, "name", 512);
        if (op == "media.registerFile") {
            const auto path = read_string(args, "path", 4096);
            return s.media_store->register_media(make_file_source(path), mime_type, name);
        }
        // Results are discarded: malformed numbers get their own argument error, while a
        // well-formed request ends in the refusal below.
        read_integer(args, "length", kMaxSigned64);
        read_integer(args, "offset", kMaxSigned64);
        read_integer(args, "fd", 2147483647);
        // Publishing a raw descriptor would expose any open file of the
        // process (lock file, sockets, keys), so this stays refused.
        throw Error("UNSUPPORTED", "POSIX file descriptors are unavailable on Windows");
    }
    if (op == "media.remove") {
        s.media_store->remove(read_string(args, "mediaId", 128));
        return Json::object();
    }
    if (op == "media.grant") {
        const auto ttl = read_integer(args, "ttlSeconds", 86400);
        const auto media_id = read_string(args, "mediaId", 128);
        // Tied to the current session id, which is how closing the session can revoke the grant.
        // The limit of 86400 seconds is one day.
        return s.media_store->grant(media_id, s.session.session_id(), ttl, steady_now());
    }
    if (op == "media.read") {
        const auto media_id = read_string(args, "mediaId", 128);
        const auto token = read_string(args, "token", 64);
        const std::string range = args.contains("range") ? args.at("range").get<std::string>() : "";
        const MediaResponse response = s.media_store->open(media_id, token, range, steady_now());
        const auto offset =
            args.contains("offset") ? read_integer(args, "offset", kMaxUnsigned64) : 0;
        const auto max_bytes = args.contains("maxBytes")
                                   ? read_integer(args, "maxBytes", kMaxMediaChunk)
                                   : kMaxMediaChunk;
        // Rejecting offsets beyond the length keeps the unsigned subtraction below from wrapping.
        // An offset equal to the length passes and asks for zero bytes.
        if (max_bytes == 0 || offset > response.length) {
            throw Error("INVALID_RANGE", "Invalid chunk offset or size");
        }
        const auto count = std::min(max_bytes, response.length - offset);
        // The caller's offset counts from the start of the opened range, not of the file. For a
        // range at 1000 with length 100000, the first full chunk reads 65536 bytes at 1000; the
        // next call, with offset 65536, reads 34464 bytes at 66536 and reports done.
        const auto bytes = s.media_store->read(media_id, token, response.offset + offset, count);
        // Counts the bytes actually returned, so after a short read the caller can continue from
        // the right place.
        const auto next_offset = offset + bytes.size();
        return Json{{"status", response.status},
                    {"contentRange", response.contentRange},
                    {"contentLength", response.length},
                    {"mimeType", response.mimeType},
                    {"bodyBase64", encode_base64(bytes)},
                    {"nextOffset", next_offset},
                    {"done", next_offset == response.length}};
    }
    if (op == "server.start") {
        if (s.session.role() != "src") {
            throw Error("WRONG_ROLE", "Only a sender starts a media server");
        }
        if (s.server) throw Error("SERVER_RUNNING", "Media server is already running");
        auto server = std::make_shared<HttpsServer>(s.media_store);
        auto private_key = read_string(args, "privateKeyPem", 16384);
        auto certificate = read_string(args, "certificatePem", 16384);
        // Wipes these local copies when the block is left, also when a later step throws; PemScrub
        // covers only the parsed request.
        struct Wipe {
            std::string& a;
            std::string& b;
            ~Wipe() {
                wipe_text(a);
                wipe_text(b);
            }
        } wipe_copies{private_key, certificate};
        const auto port = static_cast<std::uint16_t>(read_integer(args, "port", 65535));
        const auto bind = read_string(args, "bind", 256);
        const auto bound = server->start(bind, port, certificate, private_key);
        // Kept only after a successful start, so a failure does not block the next attempt with
        // SERVER_RUNNING.
        s.server = std::move(server);
        return Json{{"port", bound}};
    }
    if (op == "server.stop") {
        // Harmless when no server runs; registered media and the session are untouched.
        s.server.reset();
        return Json::object();
    }
    throw Error("UNKNOWN_OPERATION", "Unknown core operation");
}

}  // namespace velvane
