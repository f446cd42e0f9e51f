// Storage profiles: one small file per profile whose name, protocol and host
// stay readable for listing, and whose endpoint (with its password) is only
// ever on disk sealed. The store keeps nothing between calls.
#include <openssl/crypto.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/error.hpp"
#include "core/random_hex.hpp"
#include "files/credential_sealer.hpp"
#include "files/storage.hpp"
#include "platform/files.hpp"

namespace velvane {
namespace {

// The limit counts bytes, not characters: 125 two-byte UTF-8 characters already reach it.
constexpr std::size_t kMaxProfileName = 250;

// Wipes a plaintext copy of an endpoint when it goes out of scope.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};
// The destructor body runs before the vector frees its buffer, so the bytes are still there to
// wipe, also when an exception unwinds the caller.
struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Failures are plain runtime errors for the caller to translate: load turns them into its
// credential error, list skips the file. An empty file gives an empty string, which the JSON
// parser then rejects.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read");
    return text.str();
}

}  // namespace

// The ID becomes a file name, so allowing just 32 lower-case hex digits also keeps slashes and
// dots out of the path. Upper-case hex is refused.
void check_profile_id(const std::string& id) {
    bool ok = id.size() == 32;
    for (const char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) throw Error("INVALID_ARGUMENT", "Invalid storage profile ID");
}

// Both directions share one error, so a caller cannot tell a key that failed to load from data
// that failed to unseal. The sealer is built anew on each call.
std::vector<std::uint8_t> protect_credentials(const std::vector<std::uint8_t>& bytes, bool seal) {
    try {
        CredentialSealer sealer(CredentialSealer::default_key_path());
        return seal ? sealer.seal(bytes) : sealer.unseal(bytes);
    } catch (const std::exception&) {
        throw Error("CREDENTIAL_UNAVAILABLE", "Storage credentials unavailable for this user");
    }
}

struct StorageProfileStore::Impl {
    std::filesystem::path directory;  // immutable

    // Joins the ID into a path unchecked, so callers run check_profile_id first.
    std::filesystem::path file_of(const std::string& id) const { return directory / (id + ".json"); }
};

StorageProfileStore::StorageProfileStore(std::filesystem::path directory)
    : impl_(std::make_unique<Impl>()) {
    impl_->directory = std::move(directory);
    // The directory is made here because list iterates over it, and iterating over a missing
    // directory throws.
    platform::create_private_directory(impl_->directory);
}

StorageProfileStore::~StorageProfileStore() = default;

// An empty given_id creates a profile under a new ID; a valid one writes that ID's file, replacing
// the profile already there.
std::string StorageProfileStore::save(const std::string& given_id, const std::string& name,
                                      const Json& endpoint_input) {
    // The parsed form, not the caller's input, supplies the readable fields and the sealed text,
    // so the two agree.
    const Json endpoint = parse_storage_endpoint(endpoint_input);
    if (name.empty() || name.size() > kMaxProfileName) {
        throw Error("INVALID_ARGUMENT", "Invalid profile name");
    }
    // Sixteen random bytes make 32 hex digits, the length the check below demands of generated and
    // given IDs alike.
    const std::string id = given_id.empty() ? random_hex(16) : given_id;
    check_profile_id(id);

    Json doc{{"name", name}, {"protocol", endpoint.at("protocol")}, {"host", endpoint.at("host")}};
    // The bytes must outlive the inner block for sealing, while the text copy is wiped as soon as
    // that block ends.
    WipedBytes plain;
    {
        WipedText text{endpoint.dump()};
        plain.bytes.assign(text.text.begin(), text.text.end());
    }
    const auto sealed = protect_credentials(plain.bytes, true);
    Json bytes = Json::array();
    // Each sealed byte becomes a JSON number, so the bytes 00 ff are stored as [0,255], the form
    // load reads back.
    for (const auto b : sealed) bytes.push_back(static_cast<unsigned>(b));
    doc["protected"] = std::move(bytes);

    std::string text;
    try {
        text = doc.dump();  // a name that is not UTF-8 fails here
    } catch (const std::exception&) {
        throw Error("CONFIG_IO", "Cannot save storage profile");
    }
    // filesystem_error derives from std::exception, so its handler has to come first or it would
    // never be reached.
    try {
        platform::write_file_atomically(impl_->file_of(id), text, 0600);
    } catch (const std::filesystem::filesystem_error&) {
        throw Error("CONFIG_IO", "Cannot publish storage profile");
    } catch (const std::exception&) {
        throw Error("CONFIG_IO", "Cannot save storage profile");
    }
    return id;
}

// A malformed ID is an invalid argument; a missing file, bad JSON and a failed unseal all end in
// the same credential error.
Json StorageProfileStore::load(const std::string& id) {
    check_profile_id(id);
    try {
        const Json doc = Json::parse(read_file(impl_->file_of(id)));
        const Json& stored = doc.at("protected");
        if (!stored.is_array()) throw std::runtime_error("not an array");
        WipedBytes sealed;
        for (const auto& element : stored) {
            if (!element.is_number_integer()) throw std::runtime_error("not a byte");
            sealed.bytes.push_back(static_cast<std::uint8_t>(
                element.is_number_unsigned() ? element.get<std::uint64_t>()
                                             : static_cast<std::uint64_t>(element.get<std::int64_t>())));
        }
        WipedBytes plain{protect_credentials(sealed.bytes, false)};
        WipedText text{std::string(plain.bytes.begin(), plain.bytes.end())};
        // The unsealed endpoint passes the same parser as in save, so stored data gets no
        // exemption from validation.
        return parse_storage_endpoint(Json::parse(text.text));
    } catch (const std::exception&) {
        throw Error("CREDENTIAL_UNAVAILABLE", "Cannot read storage profile credentials");
    }
}

// Reads just the readable fields, so listing works without the sealing key. The order is whatever
// the directory iteration gives.
Json StorageProfileStore::list() {
    Json result = Json::array();
    for (const auto& entry : std::filesystem::directory_iterator(impl_->directory)) {
        if (entry.path().extension() != ".json") continue;
        try {
            const Json doc = Json::parse(read_file(entry.path()));
            const std::string id = entry.path().stem().string();
            // The file name is the ID, so a stray notes.json is skipped here and each listed ID is
            // one that load and remove accept.
            check_profile_id(id);
            result.push_back(Json{{"id", id},
                                  {"name", doc.at("name")},
                                  {"protocol", doc.at("protocol")},
                                  {"host", doc.at("host")}});
        } catch (const std::exception&) {
            // A file that is not a profile is not listed.
        }
    }
    return result;
}

// Removing a profile that does not exist succeeds, so the call can be repeated; other failures
// throw with the path.
void StorageProfileStore::remove(const std::string& id) {
    check_profile_id(id);
    std::error_code error;
    std::filesystem::remove(impl_->file_of(id), error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("Cannot remove storage profile", impl_->file_of(id),
                                                error);
    }
}

}  // namespace velvane
