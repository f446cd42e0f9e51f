// The sending role's remote-storage batches. The receiver reads the storage
// itself: each item command carries the endpoint with its credentials, so
// events are built from the current item alone, which never holds
// "storage". All state belongs to the facade's thread; time comes from
// steady_now(), so tests move it.
#include "files/remote_storage_tasks.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/control_packet.hpp"
#include "core/error.hpp"
#include "core/random_hex.hpp"
#include "files/storage.hpp"

namespace velvane {
namespace {

constexpr std::size_t kMaxItems = 28;
constexpr std::uint64_t kMaxSigned64 = 9223372036854775807ULL;
constexpr auto kCommandDeadline = std::chrono::seconds(15);
// The time allowed from an item's ack to its first status, and then between two file statuses.
// During playback it is lifted once the item plays or is paused.
constexpr auto kProgressDeadline = std::chrono::seconds(150);

constexpr std::array<std::string_view, 28> kCastableTypes = {
    "video/mp4",  "video/x-matroska", "video/quicktime", "video/x-msvideo", "video/webm",
    "video/x-ms-wmv", "video/mpeg",   "video/mp2t",      "video/x-flv",     "video/3gpp",
    "audio/mpeg", "audio/mp4",        "audio/aac",       "audio/wav",       "audio/flac",
    "audio/ogg",  "audio/x-ms-wma",   "audio/amr",       "audio/ac3",       "audio/eac3",
    "image/jpeg", "image/png",        "image/gif",       "image/webp",      "image/bmp",
    "image/tiff", "image/heic",       "image/avif"};

// The comparison is exact, so a type with parameters or upper-case letters is not accepted.
bool castable(const std::string& type) {
    for (const auto candidate : kCastableTypes) {
        if (candidate == type) return true;
    }
    return false;
}

// A missing key, a value of another type and a body that is no object all read as empty, so
// on_message can compare fields of a malformed message without throwing.
std::string string_or_empty(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// The payload of one item command: the item plus the endpoint, rewritten by
// the SMB share rule when the endpoint names no share (the first segment of
// root + path becomes the share).
Json item_payload(const Json& endpoint, const Json& item) {
    Json payload = item;
    payload["storage"] = endpoint;
    if (endpoint.at("protocol") == "smb" && endpoint.at("share") == "") {
        const std::string joined = normalize_remote_path(endpoint.at("root").get<std::string>() + "/" +
                                                         item.at("path").get<std::string>());
        // The search starts at 1 to skip the leading slash. For "/media/films/a.mkv" slash is 6,
        // which gives the share "media", the root "/" and the path "/films/a.mkv". With no second
        // slash the payload keeps its empty share.
        const auto slash = joined.find('/', 1);
        if (slash != std::string::npos) {
            payload["storage"]["share"] = joined.substr(1, slash - 1);
            payload["storage"]["root"] = "/";
            payload["path"] = joined.substr(slash);
        }
    }
    return payload;
}

}  // namespace

// The batch as a state machine. start enters "probe"; an accepted probe sends the first item and
// enters "ack"; an accepted item enters "active"; and each finished item returns to "ack" with the
// next one, until the items run out.
struct RemoteStorageTasks::Impl {
    Call call;
    Json session = Json::object();
    Json endpoint;  // null when idle
    Json items;     // null when idle
    Json current;   // null when no item is under way
    Json events = Json::array();
    std::string batch_id;  // a batch runs exactly while non-empty
    std::string request_id;
    std::string phase;  // "", "probe", "ack" or "active"
    std::uint64_t index = 0;
    bool download = false;
    std::uint64_t failures = 0;
    // SteadyTime::max() means that no timeout applies.
    SteadyTime deadline = SteadyTime::max();

    bool running() const { return !batch_id.empty(); }

    // Reads batch_id and items, so it has to run before clear_batch; afterwards the event would
    // carry an empty id and a count of 0.
    void emit_batch(const std::string& state) {
        events.push_back(Json{{"type", "storage.batch"},
                              {"data",
                               {{"batchId", batch_id},
                                {"index", index},
                                {"count", items.is_array() ? items.size() : 0},
                                {"download", download},
                                {"state", state}}}});
    }

    // Emptying batch_id is what stops the batch, since on_message and check_timeout return early
    // without it. The events stay, so the final state can still be fetched.
    void clear_batch() {
        batch_id.clear();
        endpoint = nullptr;
        items = nullptr;
        current = nullptr;
        phase.clear();
    }

    // Remembers the id of the latest command, the one whose ack counts. A cancel command replaces
    // it as well, so a late ack for the item it stops no longer matches.
    void send_command(const std::string& type, const Json& payload) {
        const Json packet = call("session.request", Json{{"type", type}, {"payload", payload}});
        call("transport.send", Json{{"connectionId", session.at("connectionId")},
                                    {"body", {{"kind", "command"}, {"packet", packet}}}});
        request_id = packet.at("requestId").get<std::string>();
        deadline = steady_now() + kCommandDeadline;
    }

    void send_item_cancel() {
        if (download) {
            send_command("FILE_CANCEL", Json{{"transferId", current.at("transferId")}});
        } else {
            send_command("STOP", Json::object());
        }
    }

    void send_next() {
        if (index < items.size()) {
            current = items[index];
            // A fresh id for each item lets the status handlers tell it from the one before: a
            // late status carries the old id and is dropped.
            const auto media_id = random_hex(16);
            current["mediaId"] = media_id;
            current[download ? "transferId" : "playId"] = media_id;
            const Json payload = item_payload(endpoint, current);
            phase = "ack";
            send_command(download ? "FILE_REMOTE" : "LOAD_REMOTE", payload);
            emit_batch("waiting");
            return;
        }
        // Reached when index equals the item count. One failed item makes the whole batch
        // "failed", although the items after it were still tried: with three items and the second
        // refused, index is 3 and failures is 1.
        emit_batch(failures > 0 ? "failed" : "complete");
        clear_batch();
    }

    // Replaces current or clears the batch, so a caller must take what it needs from current
    // first.
    void finish_item(bool succeeded) {
        if (!succeeded) ++failures;
        ++index;
        send_next();
    }

    void cancel() {
        if (!running()) return;
        // While probing no item has been sent, so there is nothing for the receiver to stop. The
        // command needs current and therefore goes out before clear_batch.
        if (!current.is_null() && phase != "probe") send_item_cancel();
        emit_batch("cancelled");
        clear_batch();
        request_id.clear();
    }

    void on_file_status(const Json& body, const Json& st) {
        if (string_or_empty(body, "kind") != "fileStatus") return;
        // Statuses of other transfers, such as an earlier item's, are ignored without renewing the
        // deadline.
        if (string_or_empty(st, "transferId") != current.at("transferId").get<std::string>()) return;
        const auto size = current.at("size").get<std::uint64_t>();
        const auto received = read_integer(st, "received", size);
        // The size is compared with the one offered, so a transfer cannot reach "complete" against
        // a different length.
        if (read_integer(st, "size", kMaxSigned64) != size) {
            throw Error("INVALID_STATUS", "Remote transfer size changed");
        }
        const auto state = read_string(st, "state", 16);
        if (state != "receiving" && state != "saving" && state != "complete" && state != "failed") {
            throw Error("INVALID_STATUS", "Invalid remote transfer state");
        }
        if (state == "complete" && received != size) {
            throw Error("INVALID_STATUS", "Remote transfer incomplete");
        }
        // Built on a copy of current, which carries the item's name, path and ids but no endpoint.
        Json data = current;
        data["received"] = received;
        data["state"] = state;
        data["direction"] = "outgoing";
        data["batchId"] = batch_id;
        events.push_back(Json{{"type", "file.status"}, {"data", std::move(data)}});
        // Must come before finish_item, which sends the next item with a 15 s deadline of its own;
        // set afterwards, this would stretch that to 150 s.
        deadline = steady_now() + kProgressDeadline;
        if (state == "complete") finish_item(true);
        if (state == "failed") finish_item(false);
    }

    void on_playback(const Json& body, const Json& st) {
        if (string_or_empty(body, "kind") != "playback") return;
        // Both ids have to match, so a late "ended" from the item before cannot finish this one.
        if (string_or_empty(st, "playId") != current.at("playId").get<std::string>() ||
            string_or_empty(st, "mediaId") != current.at("mediaId").get<std::string>()) {
            return;
        }
        const auto state = read_string(st, "state", 16);
        Json data{{"mediaId", current.at("mediaId")},
                  {"playId", current.at("playId")},
                  {"state", state},
                  {"positionMs", read_integer(st, "positionMs", kMaxSigned64)},
                  {"durationMs", read_integer(st, "durationMs", kMaxSigned64)},
                  {"sessionId", session.at("sessionId")},
                  {"volume", st.contains("volume") ? st.at("volume").get<double>() : 1.0}};
        events.push_back(Json{{"type", "playback.changed"}, {"data", std::move(data)}});
        // A long film or a pause has no time limit. States not named in this chain leave the
        // deadline as it was.
        if (state == "playing" || state == "paused") {
            deadline = SteadyTime::max();
        } else if (state == "ended") {
            finish_item(true);
        } else if (state == "error") {
            finish_item(false);
        } else if (state == "stopped") {
            // Stopping ends the whole batch: the items left are not sent, unlike after "ended" or
            // "error".
            emit_batch("stopped");
            clear_batch();
        }
    }
};

RemoteStorageTasks::RemoteStorageTasks(Call call) : impl_(std::make_unique<Impl>()) {
    impl_->call = std::move(call);
}

RemoteStorageTasks::~RemoteStorageTasks() = default;

// Sorts a message by phase: an ack moves the batch on from "probe" or "ack", and a state is read
// in "active" alone. Messages that arrive when no batch runs or that name another session are
// dropped.
void RemoteStorageTasks::on_message(const Json& body) {
    auto& s = *impl_;
    if (!s.running()) return;
    if (string_or_empty(body, "sessionId") != string_or_empty(s.session, "sessionId")) return;
    const auto kind = string_or_empty(body, "kind");
    // The ack has to name the latest command. One that comes again after the item is active falls
    // through to the state check below.
    if (kind == "ack" && string_or_empty(body, "requestId") == s.request_id &&
        (s.phase == "probe" || s.phase == "ack")) {
        const bool ok = body.at("ok").get<bool>();
        if (s.phase == "probe") {
            if (ok) {
                s.send_next();
            } else {
                s.emit_batch("rejected");
                s.clear_batch();
            }
        } else if (ok) {
            s.phase = "active";
            s.deadline = steady_now() + kProgressDeadline;
            s.emit_batch("active");
        } else {
            // A refused item costs only itself and the batch goes on, whereas a refused probe ends
            // the batch.
            s.finish_item(false);
        }
        return;
    }
    if (s.phase != "active" || !body.is_object() || !body.contains("state")) return;
    const Json& st = body.at("state");
    if (s.download) {
        s.on_file_status(body, st);
    } else {
        s.on_playback(body, st);
    }
}

// Does nothing until it is called, so the owner has to call it repeatedly. A probe that gets no
// answer ends the batch; an item that runs out of time is cancelled, counted as failed and
// followed by the next.
void RemoteStorageTasks::check_timeout() {
    auto& s = *impl_;
    if (!s.running() || steady_now() < s.deadline) return;
    if (s.phase == "probe") {
        s.emit_batch("timeout");
        s.cancel();
        return;
    }
    // The cancel reads the id from current, which finish_item replaces, so the order matters.
    s.send_item_cancel();
    s.finish_item(false);
}

Json RemoteStorageTasks::take_events() {
    // Leaves an empty array behind, so an event is handed out once.
    return std::exchange(impl_->events, Json::array());
}

// The running batch belongs to the old session and is dropped before the new one is stored, as
// cancel_all also empties the session.
void RemoteStorageTasks::set_session(Json session) {
    cancel_all();
    impl_->session = std::move(session);
}

// Unlike cancel, this sends no command to the receiver and forgets the session, so start throws
// NOT_CONNECTED until set_session supplies another.
void RemoteStorageTasks::cancel_all() {
    auto& s = *impl_;
    if (s.running()) s.emit_batch("cancelled");
    s.clear_batch();
    s.request_id.clear();
    s.session = Json::object();
}

void RemoteStorageTasks::cancel() { impl_->cancel(); }

// Input is checked in full before the running batch is touched, so a refused call leaves that
// batch going. The items are sent later, from on_message, once the probe is accepted.
std::string RemoteStorageTasks::start(Json endpoint_input, Json items_input, bool download) {
    auto& s = *impl_;
    if (s.session.is_null() || s.session.empty()) {
        throw Error("NOT_CONNECTED", "Remote storage requires an authenticated receiver");
    }
    Json endpoint = parse_storage_endpoint(endpoint_input);
    if (!items_input.is_array() || items_input.empty() || items_input.size() > kMaxItems) {
        throw Error("INVALID_ARGUMENT", "Invalid remote batch size");
    }
    Json items = Json::array();
    // Each item is rebuilt from these four fields, so other keys in the input do not reach the
    // receiver.
    for (const auto& input : items_input) {
        Json item;
        item["path"] = normalize_remote_path(input.at("path").get<std::string>());
        item["name"] = read_string(input, "name", 512);
        item["size"] = read_integer(input, "size", kMaxSigned64);
        item["mimeType"] = read_string(input, "mimeType", 128);
        if (!download && !castable(item["mimeType"].get<std::string>())) {
            throw Error("INVALID_ARGUMENT", "Remote media requires a standalone audio, video or image");
        }
        items.push_back(std::move(item));
    }
    // An item command too large for one control packet would only fail once
    // the batch reached it, deep inside a message handler, and cost the
    // link: measure each one now, as send_next will build it.
    const std::string session_id = string_or_empty(s.session, "sessionId");
    for (const auto& item : items) {
        Json current = item;
        // Stands in for an id of random_hex(16), which has 32 digits too, so the measured packet
        // is as long with it as with the real id.
        const auto id = std::string(32, 'f');
        current["mediaId"] = id;
        current[download ? "transferId" : "playId"] = id;
        const Json packet{{"version", 1},
                          {"sessionId", session_id},
                          {"requestId", id},
                          {"type", download ? "FILE_REMOTE" : "LOAD_REMOTE"},
                          {"payload", item_payload(endpoint, current)}};
        if (packet.dump().size() > kMaxControlPacketBytes) {
            throw Error("LIMIT_EXCEEDED", "Control packet exceeds 8 KiB");
        }
    }

    // From here the new batch replaces the old one, whose "cancelled" event comes out first under
    // its own id.
    s.cancel();
    s.endpoint = std::move(endpoint);
    s.items = std::move(items);
    s.current = nullptr;
    s.index = 0;
    s.download = download;
    s.failures = 0;
    s.batch_id = random_hex(16);
    s.phase = "probe";
    // If the probe cannot be sent, the batch is dropped without an event and the caller gets the
    // exception; "probing" is reported after the send.
    try {
        s.send_command("STORAGE_PROBE", Json{{"protocol", s.endpoint.at("protocol")}});
    } catch (...) {
        s.clear_batch();
        throw;
    }
    s.emit_batch("probing");
    return s.batch_id;
}

}  // namespace velvane
