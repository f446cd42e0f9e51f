#pragma once
// Device identity and trusted peers: the long-lived P-256 certificate and key
// in "identity.pem", the list of paired devices in "peers.json", the bounded
// read and atomic replace both files share, and the certificate fingerprint.
//
// Threads: no state and no locks; callers serialise writers of one folder
// (the control transport does all of it on its io thread).
//
// Errors: velvane::Error with code "IDENTITY_IO", "IDENTITY_FAILED" or
// "LIMIT_EXCEEDED" as stated per function; loading "peers.json" also passes
// parse_json's "INVALID_REQUEST" errors and the JSON library's parse_error
// through unchanged.

#include <cstddef>
#include <string>

#include <openssl/x509.h>

#include "core/json.hpp"

namespace velvane {

// The two halves handed to the TLS loader. A freshly created identity holds
// the certificate PEM and the key PEM separately; an identity read from disk
// holds the whole file text in both members, and the loader picks the right
// block out of each.
struct DeviceIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// SHA-256 of the certificate's DER encoding as 64 lower-case hex digits.
// Returns the empty string when `certificate` is null or cannot be encoded.
std::string certificate_fingerprint(X509* certificate);

// Reads at most `limit` bytes of the file at `path` (UTF-8 text).
// Throws ("IDENTITY_IO", "Cannot read identity storage") when it cannot be
// opened and ("IDENTITY_IO", "Invalid identity storage") when it is longer
// than `limit` or a read fails.
std::string read_storage_file(const std::string& path, std::size_t limit);

// Replaces the file at `path` (UTF-8 text) atomically with mode 0600 through
// the sibling "<name>.tmp". On failure the old file stays byte-identical and
// the ".tmp" is gone. Throws ("IDENTITY_IO", "Cannot save identity storage")
// when the temporary file cannot be written and ("IDENTITY_IO", "Cannot
// replace identity storage") when it cannot be moved over the target.
void write_storage_file(const std::string& path, const std::string& bytes);

// Loads "identity.pem" of `directory`, or creates a new identity there when
// the file does not exist. The folder itself must exist: ("IDENTITY_IO",
// "Identity directory must exist"). Creation failures are ("IDENTITY_FAILED",
// "Cannot create device identity") or ("IDENTITY_FAILED", "Cannot sign device
// identity"), then the storage errors above. The content of an existing file
// is checked later, by the TLS loader.
DeviceIdentity load_or_create_identity(const std::string& directory);

// Loads "peers.json" of `directory`: {} when it does not exist. More than 128
// members: ("IDENTITY_IO", "Too many trusted peers"); a key over 128 bytes or
// a value that is not a 64-character string: ("IDENTITY_IO", "Invalid trusted
// peer storage").
Json load_trusted_peers(const std::string& directory);

// Writes `peers` compactly with sorted keys to "peers.json" of `directory`.
// More than 128 members: ("LIMIT_EXCEEDED", "Too many trusted peers") and
// nothing is written; invalid UTF-8 in a key is refused by the serialiser
// (nlohmann::json::type_error) before anything is written.
void save_trusted_peers(const std::string& directory, const Json& peers);

// Store side of pairing: maps `device_id` to `fingerprint` in a copy of
// `peers`, saves the copy and only then replaces `peers` with it, so a failed
// save (the errors of save_trusted_peers and write_storage_file) leaves memory
// and file unchanged. Returns false, writing nothing, when `peers` already
// holds exactly that mapping.
bool trust_peer_in(const std::string& directory, Json& peers, const std::string& device_id,
                   const std::string& fingerprint);

// Store side of "forget": erases `device_id` (a missing one erases nothing),
// always rewrites the file, and only then replaces `peers`.
void forget_peer_in(const std::string& directory, Json& peers, const std::string& device_id);

}  // namespace velvane
