/*
 * Runs file transfers in both directions over one peer session, driven by on_message() and poll().
 * A peer's command is put to the core, carried out and acknowledged; an accepted offer starts a
 * download that poll() follows until the file is published or fails. Sending walks a queue one
 * item at a time: each offer publishes its media, and the peer's "complete" report brings on the
 * next. Both directions share the session record and the event list that take_events() empties,
 * and each refuses to start while the other is busy. A session must be set before send(), and
 * replacing it ends whatever is running.
 */
#include "files/file_exchange.hpp"

// Everything below runs on the facade's thread under its lock; the
// controller has no lock of its own. A remote-storage download is reached
// only through its status() and its destructor.

#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/options.hpp"
#include "core/random_hex.hpp"
#include "core/utf8_path.hpp"
#include "files/file_messages.hpp"
#include "files/receive_naming.hpp"
#include "media/media_publisher.hpp"
#include "media/peer_media_url.hpp"
#include "platform/utf8.hpp"

namespace velvane {

namespace fm = file_messages;

namespace {

// Once this many answers are held, further ones are not stored; none is evicted before the
// session's state is cleared.
constexpr std::size_t kAnswersLimit = 1024;

// An empty object is the idle mark for session, incoming and outgoing alike, so ending a record
// means assigning Json::object().
bool is_active(const Json& record) { return record.is_object() && !record.empty(); }

// The waiting phase is left out: offer_next() sets it locally before the peer's first report, and
// a peer that sends it is refused.
bool is_known_phase(const std::string& phase) {
    return phase == fm::kReceiving || phase == fm::kSaving || phase == fm::kComplete ||
           phase == fm::kFailed;
}

[[noreturn]] void invalid_progress() { throw Error("INVALID_STATUS", "Invalid transfer progress"); }

// When this program started, taken while static objects are initialised:
// a ".part" file last written before it belongs to an earlier run.
const std::filesystem::file_time_type kProgramStart = std::filesystem::file_time_type::clock::now();

// 37 is 32 lowercase hex digits plus the 5 characters of ".part". Another program's "movie.part"
// does not match and is kept.
bool is_staging_name(const std::string& name) {
    if (name.size() != 37 || name.compare(32, 5, ".part") != 0) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Files some process holds open, among `paths` (from /proc/<pid>/fd).
std::set<std::filesystem::path> open_among(const std::set<std::filesystem::path>& paths) {
    std::set<std::filesystem::path> open;
    std::error_code error;
    // The error_code overloads turn a folder that cannot be opened, such as another user's fd
    // folder or that of a process that has just ended, into an empty loop.
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        std::error_code fd_error;
        for (const auto& fd :
             std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
            std::error_code link_error;
            const auto target = std::filesystem::read_symlink(fd.path(), link_error);
            // This compares path text, and /proc gives resolved absolute targets, which is why the
            // caller stores canonical paths.
            if (!link_error && paths.count(target) != 0) open.insert(target);
        }
    }
    return open;
}

// Removes the staging files a crash or a killed run left in `staging`:
// regular files named like ours, last written before this program started
// and open in no process. Nothing here may stop the start.
void sweep_stale_parts(const std::filesystem::path& staging) noexcept {
    try {
        std::set<std::filesystem::path> stale;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(staging, error)) {
            std::error_code entry_error;
            // is_regular_file() follows links, so links need their own test.
            if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error)) continue;
            if (!is_staging_name(entry.path().filename().string())) continue;
            const auto written = entry.last_write_time(entry_error);
            // A file whose time cannot be read is kept, as is one written since this program
            // started, which may belong to a running download.
            if (entry_error || written >= kProgramStart) continue;
            stale.insert(std::filesystem::weakly_canonical(entry.path(), entry_error));
        }
        // Usually nothing is stale, and this saves the walk through all of /proc.
        if (stale.empty()) return;
        const auto open = open_among(stale);
        for (const auto& path : stale) {
            if (open.count(path) == 0) std::filesystem::remove(path, error);
        }
    } catch (...) {
        // A folder that cannot be read keeps its files.
    }
}

}  // namespace

// The invariant to keep is that a non-empty queue means a batch is being sent and an active
// incoming means a file is being received; accept_offer() and send() test both, so they never hold
// together.
struct FileExchange::Impl {
    // Receiving half and shared state.
    Call call;
    CommandHandler command_handler;
    desktop::Options options;
    std::filesystem::path receive_directory;
    Json session = Json::object();
    Json events = Json::array();
    Json incoming = Json::object();
    std::unique_ptr<StagedDownload> download;  // remote-storage item only
    // The result given for each request id, so that a repeated packet gets the same answer without
    // running again.
    std::map<std::string, bool> answers;
    std::string incoming_batch_id;
    std::uint32_t incoming_batch_count = 0;
    // Also serves as the batchIndex the next offer must carry when options.files is set.
    std::uint32_t incoming_completed = 0;
    std::optional<SteadyTime> last_report;  // empty: never reported

    // Sending half.
    std::shared_ptr<desktop::MediaPublisher> publisher;
    // A publisher passed in is shared with others, so withdrawing all its items and setting its
    // session are left to its owner.
    bool owns_publisher = false;
    std::vector<TransferSource> queue;
    // Index of the item on offer; it moves on only after the peer reports that item complete.
    std::size_t batch_index = 0;
    std::string batch_id;
    std::string last_request_id;
    Json outgoing = Json::object();
    // The time by which the peer must show progress on the outgoing item; poll() cancels once it
    // is reached.
    SteadyTime deadline{};

    FileExchangeSettings settings;

    SteadyTime now() const {
        return settings.steady_clock ? settings.steady_clock() : steady_now();
    }
    std::chrono::system_clock::time_point wall_now() const {
        return settings.wall_clock ? settings.wall_clock() : std::chrono::system_clock::now();
    }
    // Worked out on each call, so it follows set_receive_directory().
    std::filesystem::path staging_directory() const { return receive_directory / ".incoming"; }

    void send_to_peer(const Json& body);
    void emit_status(const Json& record, bool is_incoming);

    void answer_command(const Json& body);
    bool carry_out(const Json& packet);
    bool accept_offer(const Json& payload);
    void poll_incoming();
    void publish(const Json& status);
    void finish_incoming(const std::string& state, const std::string& reason, bool notify);
    void release_download() noexcept;
    void disconnect_steps();

    void offer_next();
    void send_request(const std::string& type, const Json& payload);
    void on_ack(const Json& body);
    void on_file_status(const Json& body);
    void finish_outgoing(const std::string& state, const std::string& reason);
    void cancel();
};

// ---------------------------------------------------------------------------
// Shared helpers

void FileExchange::Impl::send_to_peer(const Json& body) {
    // at() throws when the session is empty, so nothing reaches the transport without a connection
    // id.
    call("transport.send", Json{{"connectionId", session.at("connectionId")}, {"body", body}});
}

void FileExchange::Impl::emit_status(const Json& record, bool is_incoming) {
    events.push_back(fm::status_event(record, is_incoming));
}

// ---------------------------------------------------------------------------
// Commands from the peer

void FileExchange::Impl::answer_command(const Json& body) {
    const Json& packet = body.at("packet");
    // Read outside the try: without a usable id there is nothing to acknowledge, so the error goes
    // to the caller of on_message().
    const std::string request_id = read_string(packet, "requestId", fm::kIdLimit);
    bool ok = false;
    bool store = false;
    try {
        const Json received = call("session.receive", Json{{"packet", packet}});
        const bool accepted = received.at("accepted").get<bool>();
        // The stored answer takes precedence over the core's verdict. If an accepted offer is sent
        // again, it gets true once more, although running it again would be refused because a file
        // is now being received.
        const auto known = answers.find(request_id);
        if (known != answers.end()) {
            ok = known->second;
        } else if (accepted) {
            // Only packets the core took as new are remembered, so refused
            // packets cannot fill the memory and let a repeat run twice.
            store = true;
            ok = carry_out(packet);
        }
    } catch (const std::exception&) {
        // Any failure becomes a negative acknowledgement. As store is set before carry_out(), a
        // command that threw is remembered as refused and a repeat does not retry it.
        ok = false;
    }
    if (store && answers.size() < kAnswersLimit) answers.emplace(request_id, ok);
    send_to_peer(fm::ack_body(request_id, session.at("sessionId"), ok));
}

// The result becomes the "ok" of the acknowledgement. Types not handled here go to the command
// handler, and are refused when there is none.
bool FileExchange::Impl::carry_out(const Json& packet) {
    const std::string type = packet.at("type").get<std::string>();
    if (type == fm::kFileOffer) return accept_offer(packet.at("payload"));
    if (type == fm::kFileRemote) {
        // The handler must agree first; only then is the payload treated as an ordinary offer.
        if (command_handler && command_handler(packet)) return accept_offer(packet.at("payload"));
        return false;
    }
    if (type == fm::kFileCancel) {
        if (is_active(incoming) &&
            incoming.at("transferId") == packet.at("payload").at("transferId")) {
            finish_incoming(fm::kFailed, fm::kCancelled, true);
        }
        // A cancel for a transfer that has already ended, or was never active, still succeeds,
        // because the state the peer asked for holds.
        return true;
    }
    return command_handler ? command_handler(packet) : false;
}

// Returning false and throwing both reach the peer as a refusal. The incoming state is not changed
// until the download has started and its record is built.
bool FileExchange::Impl::accept_offer(const Json& payload) {
    if (is_active(incoming) || !queue.empty()) return false;
    const bool text = payload.contains("text") && payload.at("text").get<bool>();
    if (text && payload.at("mimeType").get<std::string>() != "text/plain") return false;

    std::string batch_id_read;
    std::uint64_t batch_count = 0;
    if (options.files) {
        batch_id_read = read_string(payload, "batchId", fm::kIdLimit);
        batch_count = read_integer(payload, "batchCount", fm::kMaxBatchItems);
        const auto batch_index_read = read_integer(payload, "batchIndex", fm::kMaxBatchItems - 1);
        // Items must arrive in order without gaps. With batchCount 3 and one file complete, only
        // index 1 is taken; 0 and 2 are refused.
        if (batch_count == 0 || batch_index_read >= batch_count ||
            batch_index_read != incoming_completed) {
            return false;
        }
        // The first accepted offer fixes the batch id and count, and later ones must match. They
        // are cleared only by disconnect_steps(), so in this mode a session receives a single
        // batch.
        if (!incoming_batch_id.empty() &&
            (batch_id_read != incoming_batch_id || batch_count != incoming_batch_count)) {
            return false;
        }
    }

    const bool remote = payload.contains("storage");
    Json arguments = Json::object();
    std::uint64_t remote_size = 0;
    if (remote) {
        if (options.files) return false;
        if (!settings.start_remote_download) {
            throw Error("STORAGE_FAILED", "Remote storage is not available");
        }
        if (!payload.at("path").is_string()) return false;
        remote_size = read_integer(payload, "size", fm::kMaxSize);
    } else {
        // The URL is checked together with the session's remote host, and the object returned
        // becomes the base of the core's start arguments.
        arguments = validate_peer_media_url(payload.at("url").get<std::string>(),
                                            session.at("remoteHost").get<std::string>());
    }

    // The name has no side effects: taken before anything starts, so a bad
    // name cannot leave a download running behind a refusal.
    const std::string name = text ? text_item_name(wall_now())
                                  : sanitize_received_name(payload.at("name").get<std::string>());
    const Json& transfer_id = payload.at("transferId");
    const Json& size = payload.at("size");
    const Json& mime_type = payload.at("mimeType");
    const Json& session_id = session.at("sessionId");

    const auto staging = staging_directory();
    std::filesystem::create_directories(staging);
    // These arguments serve the core's download only; a remote-storage download gets its values as
    // parameters.
    arguments["directory"] = utf8_path(staging);
    arguments["transferId"] = transfer_id;
    arguments["size"] = size;
    arguments["fingerprint"] = session.at("fingerprint");

    // Held here until the offer is taken on, so a refusal after the start
    // leaves nothing running.
    std::unique_ptr<StagedDownload> started;
    if (remote) {
        started = settings.start_remote_download(payload.at("storage"), payload.at("path"),
                                                 remote_size, staging);
        if (!started) throw Error("STORAGE_FAILED", "Remote storage is not available");
    } else {
        call("file.download.start", arguments);
    }
    try {
        Json record = fm::incoming_record(transfer_id, size, name, mime_type, session_id);
        incoming = std::move(record);
    } catch (...) {
        // A remote download is stopped by the destructor of started as the exception leaves; the
        // core's has no such owner and must be released by its id.
        if (!remote) {
            try {
                call("file.download.release", Json{{"transferId", transfer_id}});
            } catch (const std::exception&) {
                // The refusal is what the peer hears of; the core's download
                // is released with the session at the latest.
            }
        }
        throw;
    }
    // Stays null for a download run by the core; poll_incoming() and finish_incoming() use that to
    // tell the two kinds apart.
    download = std::move(started);
    incoming_batch_id = batch_id_read;
    incoming_batch_count = static_cast<std::uint32_t>(batch_count);
    // With no last report, the first poll reports at once instead of waiting out an interval.
    last_report.reset();
    emit_status(incoming, true);
    return true;
}

// ---------------------------------------------------------------------------
// Progress, publishing and the end of a received file

void FileExchange::Impl::poll_incoming() {
    if (!is_active(incoming)) return;
    const Json status =
        download ? download->status()
                 : call("file.download.status", Json{{"transferId", incoming.at("transferId")}});
    incoming["received"] = status.at("received");
    incoming["speed"] = status.at("speed");
    const std::string state = status.at("state").get<std::string>();
    if (state == fm::kFailed) {
        finish_incoming(fm::kFailed, fm::kDownloadFailed, true);
        return;
    }
    if (state == fm::kComplete) {
        publish(status);
        return;
    }
    const SteadyTime current = now();
    // Only plain progress is held back; the end of a file has returned above. With an interval of
    // 1 s, polls at 0.0, 0.4 and 1.1 s report at 0.0 and 1.1.
    if (last_report && current - *last_report < settings.report_interval) return;
    emit_status(incoming, true);
    send_to_peer(fm::file_status_body(session.at("sessionId"), incoming));
    last_report = current;
}

// Takes the finished staging file to the receive folder. The download is still held at this point
// and is released by finish_incoming(), whichever way this ends.
void FileExchange::Impl::publish(const Json& status) {
    try {
        const std::string name = incoming.at("name").get<std::string>();
        const std::string source = status.at("path").get<std::string>();
        const auto target = publish_received_file(source, receive_directory, name);
        incoming["path"] = utf8_path(target);
    } catch (const std::exception&) {
        finish_incoming(fm::kFailed, fm::kSaveFailed, true);
        return;
    }
    finish_incoming(fm::kComplete, "", true);
}

// The single end of a received file, for success, failure, cancel and disconnect. It works on a
// copy, since incoming is emptied before the event and the message go out.
void FileExchange::Impl::finish_incoming(const std::string& state, const std::string& reason,
                                         bool notify) {
    Json record = incoming;
    record["state"] = state;
    record["reason"] = reason;
    // The record ends even when the release fails, so a failing core cannot
    // leave a transfer that blocks every later offer; the failure is still
    // reported to the caller once the end is queued.
    std::exception_ptr release_error;
    if (download) {
        download.reset();
    } else {
        try {
            call("file.download.release", Json{{"transferId", incoming.at("transferId")}});
        } catch (const std::exception&) {
            release_error = std::current_exception();
        }
    }
    // Emptied before the send below, so a transport that throws leaves the controller ready for
    // the next offer.
    incoming = Json::object();
    emit_status(record, true);
    // The event just queued keeps the local path; the peer is not told where the file lies.
    record.erase("path");
    // A failed item does not count, so the peer may offer it again under the same batchIndex.
    if (state == fm::kComplete) ++incoming_completed;
    if (notify) send_to_peer(fm::file_status_body(session.at("sessionId"), record));
    if (release_error) std::rethrow_exception(release_error);
}

// The quiet release for the destructor: it queues no event, sends no message and lets no error
// out.
void FileExchange::Impl::release_download() noexcept {
    if (download) {
        download.reset();
        return;
    }
    if (!is_active(incoming)) return;
    try {
        call("file.download.release", Json{{"transferId", incoming.at("transferId")}});
    } catch (const std::exception&) {
        // Going away: the core releases its download when it goes too.
    }
}

// Runs each step even when an earlier one failed, clears all state tied to the session, and only
// then rethrows the first error. Callers can count on a clean controller whether or not it throws.
void FileExchange::Impl::disconnect_steps() {
    std::exception_ptr first_error;
    const auto keep = [&first_error] {
        if (!first_error) first_error = std::current_exception();
    };
    if (is_active(incoming)) {
        try {
            // The peer is gone, so notify is false and only the local event is produced.
            finish_incoming(fm::kFailed, fm::kDisconnected, false);
        } catch (const std::exception&) {
            keep();
        }
    }
    if (is_active(outgoing)) {
        try {
            finish_outgoing(fm::kFailed, fm::kDisconnected);
        } catch (const std::exception&) {
            keep();
        }
    }
    if (owns_publisher) {
        try {
            publisher->unpublish_all();
        } catch (const std::exception&) {
            keep();
        }
    }
    queue.clear();
    batch_index = 0;
    batch_id.clear();
    last_request_id.clear();
    incoming_batch_id.clear();
    incoming_batch_count = 0;
    incoming_completed = 0;
    // Request ids belong to the session; an old answer must not be given to a new peer.
    answers.clear();
    session = Json::object();
    if (first_error) std::rethrow_exception(first_error);
}

// ---------------------------------------------------------------------------
// Sending half

void FileExchange::Impl::send_request(const std::string& type, const Json& payload) {
    const Json packet = call("session.request", Json{{"type", type}, {"payload", payload}});
    send_to_peer(fm::command_body(packet));
    // on_ack() compares against this id, so acknowledgements of earlier requests are ignored.
    last_request_id = packet.at("requestId").get<std::string>();
}

// Offers the item at batch_index, or closes the batch when the index has passed the last one.
// send() calls it for the first item and on_file_status() after each completed one.
void FileExchange::Impl::offer_next() {
    if (batch_index < queue.size()) {
        const TransferSource& item = queue[batch_index];
        // The publisher's record is the base of the outgoing record; url, size and mediaId are
        // read from it here and later.
        outgoing = publisher->publish(item);
        outgoing["transferId"] = random_hex(16);
        outgoing["received"] = 0;
        outgoing["state"] = fm::kWaiting;
        outgoing["batchId"] = batch_id;
        outgoing["batchIndex"] = batch_index;
        // Copied before the erase below, or the offer would go out without its URL.
        Json payload = outgoing;
        // The URL carries the access token: only the offer itself holds it.
        outgoing.erase("url");
        payload["text"] = item.text;
        if (options.files) {
            payload["batchCount"] = queue.size();
        } else {
            // Without options.files the batch fields stay in the local record and its events but
            // are not sent.
            payload.erase("batchId");
            payload.erase("batchIndex");
        }
        send_request(fm::kFileOffer, payload);
        deadline = now() + settings.progress_deadline;
        emit_status(outgoing, false);
        return;
    }
    // Queued before the queue is emptied, since it reports the number of items. In a batch of 3
    // this is reached with batch_index 3.
    events.push_back(fm::batch_complete_event(batch_id, queue.size()));
    queue.clear();
    // In this mode the connection serves one batch and ends with it.
    if (options.files) call("transport.disconnect", Json::object());
}

void FileExchange::Impl::on_ack(const Json& body) {
    if (!is_active(outgoing)) return;
    // Late messages are expected, so one for another session or another request is dropped without
    // an error.
    if (body.at("sessionId") != session.at("sessionId")) return;
    if (body.at("requestId") != Json(last_request_id)) return;
    const bool ok = body.at("ok").get<bool>();
    // Acceptance changes nothing here: the phase and the deadline move only with the peer's file
    // status reports.
    if (ok) return;
    // A refusal ends the whole batch, because finish_outgoing() empties the queue for every state
    // but complete.
    finish_outgoing(fm::kFailed, fm::kRejected);
    if (options.files) call("transport.disconnect", Json::object());
}

void FileExchange::Impl::on_file_status(const Json& body) {
    if (!is_active(outgoing)) return;
    if (body.at("sessionId") != session.at("sessionId")) return;
    const Json& st = body.at("state");
    if (st.at("transferId") != outgoing.at("transferId")) return;
    const std::uint64_t size = outgoing.at("size").get<std::uint64_t>();
    // The item's size is passed as the upper limit, so a peer cannot claim more bytes than were
    // offered.
    const std::uint64_t received = read_integer(st, "received", size);
    const std::string phase = read_string(st, "state", fm::kPhaseLimit);
    const std::uint64_t previous = outgoing.at("received").get<std::uint64_t>();
    const std::string current_phase = outgoing.at("state").get<std::string>();
    // All checks run before outgoing is changed, so a refused report leaves the progress and the
    // phase as they were.
    if (read_integer(st, "size", fm::kMaxSize) != size) invalid_progress();
    if (received < previous) invalid_progress();
    if (!is_known_phase(phase)) invalid_progress();
    if (phase == fm::kComplete && received != size) invalid_progress();
    if (current_phase == fm::kSaving && phase == fm::kReceiving) {
        throw Error("INVALID_STATUS", "Transfer phase moved backwards");
    }
    // Repeating the same numbers does not extend the deadline. If 500 of 1000 bytes is reported
    // twice in the same phase, only the first report moves it, so a stalled peer still times out.
    if (received > previous || phase != current_phase) {
        deadline = now() + settings.progress_deadline;
    }
    double speed = 0.0;
    const auto reported = st.find("speed");
    if (reported != st.end()) {
        if (!reported->is_number()) throw Error("INVALID_STATUS", "Invalid transfer progress");
        speed = reported->get<double>();
        // An unusable number becomes 0 instead of refusing the report, since no decision here
        // depends on the speed. The comparison is strict because the bound is 2 to the power 63,
        // one past the largest signed 64-bit integer.
        if (!std::isfinite(speed) || speed < 0.0 || !(speed < 9223372036854775808.0)) speed = 0.0;
    }
    outgoing["speed"] = speed;
    outgoing["received"] = received;
    outgoing["state"] = phase;
    if (phase == fm::kComplete) {
        // The order matters: the finished item is closed and its media withdrawn while outgoing
        // still describes it, then the index moves, then offer_next() fills outgoing anew.
        finish_outgoing(fm::kComplete, "");
        ++batch_index;
        offer_next();
    } else if (phase == fm::kFailed) {
        finish_outgoing(fm::kFailed, fm::kReceiveFailed);
        if (options.files) call("transport.disconnect", Json::object());
    } else {
        emit_status(outgoing, false);
    }
}

void FileExchange::Impl::finish_outgoing(const std::string& state, const std::string& reason) {
    outgoing["state"] = state;
    outgoing["reason"] = reason;
    emit_status(outgoing, false);
    // Copied out first, because the record holding it is emptied before the withdrawal.
    const std::string media_id = outgoing.at("mediaId").get<std::string>();
    // Cleared before the withdrawal, so a failing withdrawal cannot end the
    // same item twice.
    outgoing = Json::object();
    last_request_id.clear();
    // After a success the rest of the queue stays for offer_next(); any other end drops the
    // remaining items.
    if (state != fm::kComplete) queue.clear();
    publisher->unpublish(media_id);
}

void FileExchange::Impl::cancel() {
    if (is_active(outgoing)) {
        // Sent before finish_outgoing(), which empties the record that holds the transfer id.
        send_request(fm::kFileCancel, fm::cancel_payload(outgoing.at("transferId")));
        finish_outgoing(fm::kFailed, fm::kCancelled);
    }
    // Here no cancel command is needed: the failed status that finish_incoming() sends tells the
    // peer.
    if (is_active(incoming)) finish_incoming(fm::kFailed, fm::kCancelled, true);
    if (options.files && is_active(session)) call("transport.disconnect", Json::object());
}

// ---------------------------------------------------------------------------
// The handle

FileExchange::FileExchange(Call call, desktop::Options options, CommandHandler handler,
                           std::shared_ptr<desktop::MediaPublisher> publisher)
    : FileExchange(std::move(call), std::move(options), std::move(handler), std::move(publisher),
                   FileExchangeSettings{}) {}

FileExchange::FileExchange(Call call, desktop::Options options, CommandHandler handler,
                           std::shared_ptr<desktop::MediaPublisher> publisher,
                           FileExchangeSettings settings)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.call = std::move(call);
    s.command_handler = std::move(handler);
    s.options = std::move(options);
    s.settings = std::move(settings);
    const auto folder = s.options.receive_directory.empty() ? s.options.directory / "received"
                                                            : s.options.receive_directory;
    // Made absolute once, so a later change of the working directory does not move the folder.
    s.receive_directory = std::filesystem::absolute(folder);
    // Runs before any offer can be taken, so no download of this object is in the folder yet.
    sweep_stale_parts(s.staging_directory());
    if (publisher) {
        s.publisher = std::move(publisher);
    } else {
        // No publisher was given, so one is made on the same call channel, and this object must
        // then manage its session and its items.
        s.publisher = std::make_shared<desktop::MediaPublisher>(s.call, s.options.directory,
                                                                s.options.media_port);
        s.owns_publisher = true;
    }
}

FileExchange::~FileExchange() { impl_->release_download(); }

// Sorts a message by its kind. Unknown kinds are ignored, while a missing or malformed kind throws
// from read_string().
void FileExchange::on_message(const Json& body) {
    const std::string kind = read_string(body, "kind", fm::kKindLimit);
    if (kind == fm::kCommand) {
        impl_->answer_command(body);
    } else if (kind == fm::kAck) {
        impl_->on_ack(body);
    } else if (kind == fm::kFileStatus) {
        impl_->on_file_status(body);
    }
}

void FileExchange::poll() {
    Impl& s = *impl_;
    // Only sending has a deadline here. On expiry cancel() also tells the peer, and this poll does
    // nothing more.
    if (is_active(s.outgoing) && s.now() >= s.deadline) {
        s.cancel();
        return;
    }
    s.poll_incoming();
}

Json FileExchange::take_events() {
    Json taken = Json::array();
    // The swap leaves an empty array behind, so each event is handed out once.
    taken.swap(impl_->events);
    return taken;
}

void FileExchange::set_session(Json session) {
    Impl& s = *impl_;
    // The steps leave a clean controller even when one of them fails; the
    // new session is adopted all the same and the failure reported after.
    std::exception_ptr failure;
    // Transfers of the old session are ended before the new record is stored, so none of them can
    // carry on under the new connection.
    try {
        s.disconnect_steps();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    s.session = std::move(session);
    if (s.owns_publisher) s.publisher->set_session(s.session);
    if (failure) std::rethrow_exception(failure);
}

void FileExchange::on_disconnected() { impl_->disconnect_steps(); }

void FileExchange::set_receive_directory(const std::filesystem::path& directory) {
    // The active download's staging file and its final place both depend on this folder, so it
    // must not change until the file has ended.
    if (is_active(impl_->incoming)) throw Error("BUSY", "A file is being received");
    impl_->receive_directory = std::filesystem::absolute(directory);
}

void FileExchange::cancel() { impl_->cancel(); }

std::string FileExchange::send(const std::vector<TransferSource>& items) {
    Impl& s = *impl_;
    if (!is_active(s.session)) {
        throw Error("NOT_CONNECTED", "File transfer requires an authenticated session");
    }
    // The queue stays filled for the whole batch, including between two items, so it is the test
    // for a send in progress.
    if (!s.queue.empty() || is_active(s.incoming)) {
        throw Error("BUSY", "A transfer is already active");
    }
    if (items.empty() || items.size() > fm::kMaxBatchItems) {
        throw Error("INVALID_ARGUMENT", "A batch requires 1 to 28 files");
    }
    // Every item is checked before any state changes, so a single bad source refuses the batch
    // with nothing offered.
    for (const auto& item : items) {
        std::error_code error;
        bool usable = std::filesystem::is_regular_file(item.path, error) &&
                      (!item.text || item.mimeType == "text/plain");
        // A name that cannot become JSON text would otherwise stop the batch
        // half-way, when its turn comes.
        if (usable) {
            const auto absolute = std::filesystem::absolute(item.path, error);
            usable = !error && platform::is_valid_utf8(item.path.native()) &&
                     platform::is_valid_utf8(absolute.native());
        }
        if (!usable) throw Error("INVALID_ARGUMENT", "Invalid transfer source");
    }
    s.queue = items;
    s.batch_id = random_hex(16);
    s.batch_index = 0;
    try {
        s.offer_next();
    } catch (...) {
        // Saved because disconnect_steps() empties the session. A failed first offer undoes the
        // batch but does not end the connection, so the record is put back afterwards.
        Json kept = s.session;
        try {
            s.disconnect_steps();
        } catch (const std::exception&) {
            // The offer's own failure is the one the caller needs to see.
        }
        s.session = std::move(kept);
        // The clean-up withdrew everything from the owned publisher, so it is given the restored
        // session again for the next send().
        if (s.owns_publisher) {
            try {
                s.publisher->set_session(s.session);
            } catch (const std::exception&) {
                // As above.
            }
        }
        throw;
    }
    return s.batch_id;
}

}  // namespace velvane
