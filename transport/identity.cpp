/*
 * Keeps one device's self-signed certificate and key, and the fingerprints of the peers it trusts,
 * as files in a folder the caller names. Both files go through the same bounded read and atomic
 * write, which report storage trouble as IDENTITY_IO errors. An identity is created only when its
 * file is absent, and is saved before it is returned. Changes to the peer list are made on a copy
 * that reaches the disk before the caller's JSON is replaced.
 */
#include "transport/identity.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <spdlog/spdlog.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/random_hex.hpp"
#include "platform/files.hpp"

namespace velvane {

namespace {

constexpr std::size_t kIdentityLimit = 16384;
// Room for a full list: 128 peers with 128-byte keys that need no escaping take 128 * (128 + 64 +
// 6) + 1 = 25345 bytes of compact JSON.
constexpr std::size_t kPeersLimit = 65536;
constexpr std::size_t kMaxPeers = 128;
constexpr std::size_t kMaxPeerIdLength = 128;
constexpr std::size_t kFingerprintLength = 64;

// These deleters let a throw halfway through create_identity free the OpenSSL objects built up to
// then.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct AsnIntegerFree {
    void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};

// The char8_t string makes std::filesystem read the bytes as UTF-8. A plain char string would be
// taken in the platform's narrow encoding, which on Windows depends on the code page.
std::filesystem::path native_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied while the
// BIO still lives. An empty BIO gives empty text, which create_identity treats as a failure.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
}

[[noreturn]] void creation_failed() {
    throw Error("IDENTITY_FAILED", "Cannot create device identity");
}

[[noreturn]] void signing_failed() {
    throw Error("IDENTITY_FAILED", "Cannot sign device identity");
}

DeviceIdentity create_identity() {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
    if (!key || !cert || !cert_bio || !key_bio) {
        creation_failed();
    }
    const std::string serial_hex = random_hex(16);
    // Given a null pointer, BN_hex2bn allocates the number itself; `serial` takes ownership of it
    // right after the check.
    BIGNUM* serial_raw = nullptr;
    if (BN_hex2bn(&serial_raw, serial_hex.c_str()) == 0) {
        creation_failed();
    }
    std::unique_ptr<BIGNUM, BnFree> serial(serial_raw);
    std::unique_ptr<ASN1_INTEGER, AsnIntegerFree> serial_asn(
        BN_to_ASN1_INTEGER(serial.get(), nullptr));
    // Version value 2 means X.509 v3. Validity starts 86400 s (one day) back, so a clock slightly
    // behind still accepts the certificate, and ends 3650 days ahead (3650 * 86400 = 315360000).
    if (!serial_asn || X509_set_version(cert.get(), 2) != 1 ||
        X509_set_serialNumber(cert.get(), serial_asn.get()) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 315360000L) == nullptr ||
        X509_set_pubkey(cert.get(), key.get()) != 1) {
        creation_failed();
    }

    X509_NAME* name = X509_get_subject_name(cert.get());
    static const unsigned char kCommonName[] = "Velvane";
    // `name` belongs to the certificate and must not be freed; using it as issuer too makes the
    // certificate self-signed. Signing comes after every field is set, because the signature
    // covers them. X509_sign returns the signature's size, hence the test against 0 and not 1.
    if (name == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kCommonName, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
        PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        signing_failed();
    }
    DeviceIdentity identity{bio_text(cert_bio.get()), bio_text(key_bio.get())};
    if (identity.certificate_pem.empty() || identity.private_key_pem.empty()) {
        signing_failed();
    }
    return identity;
}

}  // namespace

std::string certificate_fingerprint(X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1 || length != 32) {
        return {};
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 gives kHex[10] and kHex[7], "a7".
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

std::string read_storage_file(const std::string& path, std::size_t limit) {
    std::ifstream in(native_path(path), std::ios::binary);
    if (!in) {
        throw Error("IDENTITY_IO", "Cannot read identity storage");
    }
    // The extra byte tells a full file from one that is too long without asking for the size
    // first. With limit 16384, a file of 16384 bytes yields got = 16384 and passes; a longer one
    // fills all 16385 bytes and is refused.
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A short read sets failbit together with eofbit; only badbit, or failbit
    // without end of file, is a real read error.
    if (in.bad() || (in.fail() && !in.eof()) || got > limit) {
        throw Error("IDENTITY_IO", "Invalid identity storage");
    }
    bytes.resize(got);
    return bytes;
}

void write_storage_file(const std::string& path, const std::string& bytes) {
    try {
        if (!platform::write_file_atomically(native_path(path), bytes, 0600)) {
            spdlog::warn("Identity storage saved, but its folder could not be synced");
        }
    } catch (const std::filesystem::filesystem_error&) {
        throw Error("IDENTITY_IO", "Cannot replace identity storage");
    } catch (const std::system_error&) {
        throw Error("IDENTITY_IO", "Cannot save identity storage");
    }
}

DeviceIdentity load_or_create_identity(const std::string& directory) {
    const std::filesystem::path folder = native_path(directory);
    const std::filesystem::path file = folder / "identity.pem";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        throw Error("IDENTITY_IO", "Identity directory must exist");
    }
    const auto status = std::filesystem::status(file, ec);
    const std::string file_text = (folder / "identity.pem").string();
    // Only a definite "not found" leads to a new identity. When the status cannot be determined,
    // the read is tried and throws, so an existing key is not replaced because of a passing access
    // error.
    if (status.type() != std::filesystem::file_type::not_found) {
        std::string text = read_storage_file(file_text, kIdentityLimit);
        // Braced initialisers are evaluated left to right, so the copy is made before the move
        // empties `text`.
        DeviceIdentity identity{text, std::move(text)};  // one copy: the caller wipes both
        return identity;
    }
    DeviceIdentity identity = create_identity();
    std::string joined = identity.certificate_pem + identity.private_key_pem;
    // Declared after `joined`, so it is destroyed first and wipes the key text while the string
    // still owns it, whether the write returns or throws.
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{joined};
    write_storage_file(file_text, joined);
    return identity;
}

Json load_trusted_peers(const std::string& directory) {
    const std::filesystem::path file = native_path(directory) / "peers.json";
    std::error_code ec;
    // As with the identity, only a missing file counts as an empty list; an unreadable one throws
    // from the read below.
    if (std::filesystem::status(file, ec).type() == std::filesystem::file_type::not_found) {
        return Json::object();
    }
    Json peers = parse_json(read_storage_file(file.string(), kPeersLimit));
    if (peers.size() > kMaxPeers) {
        throw Error("IDENTITY_IO", "Too many trusted peers");
    }
    for (const auto& [key, value] : peers.items()) {
        if (key.size() > kMaxPeerIdLength || !value.is_string() ||
            value.get_ref<const std::string&>().size() != kFingerprintLength) {
            throw Error("IDENTITY_IO", "Invalid trusted peer storage");
        }
    }
    return peers;
}

void save_trusted_peers(const std::string& directory, const Json& peers) {
    if (peers.size() > kMaxPeers) {
        throw Error("LIMIT_EXCEEDED", "Too many trusted peers");
    }
    const std::string text = peers.dump(-1, ' ', false, Json::error_handler_t::strict);
    write_storage_file((native_path(directory) / "peers.json").string(), text);
}

bool trust_peer_in(const std::string& directory, Json& peers, const std::string& device_id,
                   const std::string& fingerprint) {
    const auto found = peers.find(device_id);
    // A known device with a different fingerprint falls through and its entry is overwritten. That
    // leaves the count alone, so it works with 128 peers stored, while a 129th device is refused
    // by the save.
    if (found != peers.end() && found->is_string() && *found == fingerprint) {
        return false;
    }
    Json copy = peers;
    copy[device_id] = fingerprint;
    save_trusted_peers(directory, copy);
    peers = std::move(copy);
    return true;
}

void forget_peer_in(const std::string& directory, Json& peers, const std::string& device_id) {
    Json copy = peers;
    copy.erase(device_id);
    save_trusted_peers(directory, copy);
    peers = std::move(copy);
}

}  // namespace velvane
