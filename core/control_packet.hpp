#pragma once
// The check of one peer control packet (format version 1): size, version,
// ids, command type, payload object, then the members of the type's payload.
//
// Pure and stateless; may run on any thread at once. It throws at the first
// rule the packet breaks, in a fixed order (the order is part of the contract:
// peers and callers see the first failing rule):
//   1. compact serialisation at most 8192 bytes, else
//      ("LIMIT_EXCEEDED", "Control packet exceeds 8 KiB");
//   2. "version" an integer <= 4294967295, and 1, else
//      ("PROTOCOL_VERSION", "Unsupported protocol version");
//   3. "sessionId", "requestId" (strings <= 128), "type" (string <= 32);
//   4. type one of the 16 command names, else
//      ("UNKNOWN_COMMAND", "Unsupported control command");
//   5. "payload" an object, else
//      ("INVALID_ARGUMENT", "Command payload must be an object");
//   6. the payload groups: storage, OPEN_STREAM, OPEN_URL, HTTPS media,
//      transfer, cast, SET_AUDIO_TRACK, SEEK, SET_VOLUME.
// Failures are velvane::Error, with the typed readers' messages for members
// that are missing, of the wrong type or out of their bounds. One exception
// is not an Error: a LOAD_REMOTE or FILE_REMOTE payload without "storage"
// fails with the JSON library's key-not-found error (nlohmann out_of_range).
// Serialising a value built in code that holds invalid UTF-8 also throws the
// library's own type error; values parsed from text never do.

#include "core/json.hpp"

namespace velvane {

// Largest compact size of a control packet, in bytes.
inline constexpr std::size_t kMaxControlPacketBytes = 8192;

void validate_control_packet(const Json& packet);

}  // namespace velvane
