#pragma once
// The message bodies, command payloads, transfer records and events of the
// file exchange, as constants and small builders shared by the exchange's two
// halves and the remote-storage batches.
//
// Bodies travel as the "body" of "transport.send" and arrive as the "body"
// of a "transport.message" event; every body has a "kind". The packet limit
// (8 KiB) and the link's message limit (16384 bytes) are enforced by the core
// and the transport, not here.
//
// Header only; every function is pure and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace velvane::file_messages {

// Body kinds and the limit "kind" is read with.
inline constexpr std::size_t kKindLimit = 32;
inline constexpr const char* kCommand = "command";
inline constexpr const char* kAck = "ack";
inline constexpr const char* kFileStatus = "fileStatus";

// Command types.
inline constexpr const char* kFileOffer = "FILE_OFFER";
inline constexpr const char* kFileRemote = "FILE_REMOTE";
inline constexpr const char* kFileCancel = "FILE_CANCEL";

// Event types.
inline constexpr const char* kStatusEvent = "file.status";
inline constexpr const char* kBatchCompleteEvent = "file.batchComplete";

// Transfer phases. "waiting" is written only by the sending side; "saving"
// only by peers that report it.
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kReceiving = "receiving";
inline constexpr const char* kSaving = "saving";
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kFailed = "failed";

// Reasons of a "failed" record; "complete" carries the empty reason.
inline constexpr const char* kCancelled = "CANCELLED";
inline constexpr const char* kRejected = "REJECTED";
inline constexpr const char* kReceiveFailed = "RECEIVE_FAILED";
inline constexpr const char* kDisconnected = "DISCONNECTED";
inline constexpr const char* kDownloadFailed = "DOWNLOAD_FAILED";
inline constexpr const char* kSaveFailed = "SAVE_FAILED";

// Limits of the fields read from the peer.
inline constexpr std::size_t kIdLimit = 128;    // requestId, transferId, batchId
inline constexpr std::size_t kPhaseLimit = 16;  // "state" of a fileStatus record
inline constexpr std::uint64_t kMaxBatchItems = 28;
inline constexpr std::uint64_t kMaxSize = 9223372036854775807ULL;

// {"kind": "command", "packet": packet}.
inline Json command_body(const Json& packet) {
    return Json{{"kind", kCommand}, {"packet", packet}};
}

// {"kind": "ack", "requestId", "sessionId", "ok"}.
inline Json ack_body(const std::string& request_id, const Json& session_id, bool ok) {
    return Json{{"kind", kAck}, {"requestId", request_id}, {"sessionId", session_id}, {"ok", ok}};
}

// {"kind": "fileStatus", "sessionId", "state": the receiving side's record}.
inline Json file_status_body(const Json& session_id, const Json& record) {
    return Json{{"kind", kFileStatus}, {"sessionId", session_id}, {"state", record}};
}

// FILE_CANCEL payload.
inline Json cancel_payload(const Json& transfer_id) { return Json{{"transferId", transfer_id}}; }

// The incoming record at acceptance: received 0, state "receiving".
inline Json incoming_record(const Json& transfer_id, const Json& size, const std::string& name,
                            const Json& mime_type, const Json& session_id) {
    return Json{{"transferId", transfer_id}, {"size", size}, {"received", 0},
                {"state", kReceiving},       {"name", name}, {"mimeType", mime_type},
                {"sessionId", session_id}};
}

// {"type": "file.status", "data": record with "direction"}.
inline Json status_event(Json record, bool incoming) {
    record["direction"] = incoming ? "incoming" : "outgoing";
    return Json{{"type", kStatusEvent}, {"data", std::move(record)}};
}

// {"type": "file.batchComplete", "data": {"batchId", "count"}}.
inline Json batch_complete_event(const std::string& batch_id, std::uint64_t count) {
    return Json{{"type", kBatchCompleteEvent}, {"data", {{"batchId", batch_id}, {"count", count}}}};
}

}  // namespace velvane::file_messages
