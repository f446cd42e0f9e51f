#pragma once
// CredentialSealer: seals the storage profiles' endpoints for the current
// user. AES-256-GCM with a 32-byte key kept in a file that only this user
// may read: "$XDG_DATA_HOME/velvane/seal.key" when XDG_DATA_HOME is an
// absolute path, else "$HOME/.local/share/velvane/seal.key". The key lives
// outside the application data directory, so a copied data directory does
// not carry it.
//
// Sealed form: "VLS1", a 12-byte random nonce, the ciphertext, the 16-byte
// tag; the additional data is "Velvane storage".
//
// The key file is created on the first seal: its folder with mode 0700, the
// key in a temporary file created with mode 0600, synced and published with
// link(), so two first seals racing agree on one key and nobody reads half
// of one. Before every use the file is opened without following a link and
// must be a regular file of 32 bytes owned by the effective user with no
// group or other permission bits. Keys and plaintexts are wiped after use.
//
// Threads: stateless between calls; any thread.
//
// Errors: Error ("CREDENTIAL_UNAVAILABLE", ...) for every failure: no home
// folder, a key file that fails its checks, a tag that does not verify, a
// blob of the wrong form. The message says which step failed and never
// carries key or plaintext bytes.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velvane {

using SealedBytes = std::vector<std::uint8_t>;

class CredentialSealer {
public:
    // The key file named by the environment as above; Error
    // ("CREDENTIAL_UNAVAILABLE", ...) when neither variable gives one.
    static std::filesystem::path default_key_path();

    explicit CredentialSealer(std::filesystem::path key_path);

    // Creates the key file when it is missing.
    SealedBytes seal(const std::vector<std::uint8_t>& plaintext) const;
    // Never creates a key.
    std::vector<std::uint8_t> unseal(const SealedBytes& sealed) const;

private:
    std::filesystem::path key_path_;
};

}  // namespace velvane
