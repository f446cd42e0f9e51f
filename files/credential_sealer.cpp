// The key never leaves this file's functions except inside a wiped buffer;
// every path out of a function that held it goes through KeyBytes' wipe.
#include "files/credential_sealer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/random_hex.hpp"
#include "platform/files.hpp"
#include "platform/secure_random.hpp"

namespace velvane {
namespace {

// AES-256 takes exactly this many bytes, and load_key() refuses a key file of any other length.
constexpr std::size_t kKeySize = 32;
// This is the nonce length OpenSSL assumes for GCM, so neither seal() nor unseal() sets one; a
// different value would need an extra control call in both.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kMagic = "VLS1";
// Authenticated but not stored in the blob: seal() and unseal() must feed the same bytes, and
// changing them makes every existing blob fail its tag check.
constexpr std::string_view kAad = "Velvane storage";

[[noreturn]] void unavailable(const char* message) {
    throw Error("CREDENTIAL_UNAVAILABLE", message);
}

// OPENSSL_cleanse is used because a plain fill just before the object dies may be optimised away.
struct KeyBytes {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Closes on every way out, including a throw. Code that closes the descriptor itself must set fd
// back to -1, as create_key() does.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Reads may come back short, so this loops until size bytes are in. An interrupted call is
// retried, and end of file counts as failure, so a half-filled key is never reported as read.
bool read_all(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Opens and checks the key file. Returns false when it does not exist;
// every other problem throws.
bool load_key(const std::filesystem::path& path, KeyBytes& key) {
    Fd file;
    // With O_NOFOLLOW a symbolic link as the last path component fails with an error other than
    // ENOENT, so it throws below and is not mistaken for a missing key.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        if (errno == ENOENT) return false;
        unavailable("Cannot open the credential key");
    }
    struct stat info {};
    // The checks use the open descriptor, not the path, so the file checked is the file read. For
    // the mode, 0600 & 077 is 0 and passes, while 0640 & 077 leaves 040 and is refused.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != static_cast<off_t>(kKeySize) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        unavailable("Credential key file is not private to this user");
    }
    if (!read_all(file.fd, key.bytes.data(), key.bytes.size())) {
        unavailable("Cannot read the credential key");
    }
    return true;
}

// Writes a fresh key beside the final name and links it into place; when
// another process linked first, its key is the one used.
void create_key(const std::filesystem::path& path) {
    try {
        platform::create_private_directory(path.parent_path());
    } catch (const std::exception&) {
        unavailable("Cannot create the credential key folder");
    }
    // The temporary file sits in the key's own folder because link() cannot cross file systems.
    const auto temporary = path.parent_path() / (path.filename().string() + "." + random_hex(16) + ".tmp");
    KeyBytes fresh;
    if (!platform::fill_secure_random(fresh.bytes.data(), fresh.bytes.size())) {
        unavailable("Cannot create the credential key");
    }
    Fd file;
    file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) unavailable("Cannot create the credential key");
    // The bytes are synced before the link, so the final name cannot appear after a power loss
    // with the contents still unwritten.
    const bool written = write_all(file.fd, fresh.bytes.data(), fresh.bytes.size()) &&
                         ::fsync(file.fd) == 0;
    // close() can report a late write error, so its result decides too. Setting fd to -1 keeps the
    // destructor from closing the number a second time.
    const int closed = ::close(file.fd);
    file.fd = -1;
    // link() never replaces an existing file, unlike rename(), so a key already in use survives.
    // errno is read only after link() has failed.
    const bool linked = written && closed == 0 &&
                        (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temporary.c_str());
    if (!linked) unavailable("Cannot create the credential key");
    Fd folder;
    folder.fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Makes the new directory entry durable. This is best effort: the key is already in place, so
    // a failure is ignored.
    if (folder.fd >= 0) ::fsync(folder.fd);
}

}  // namespace

std::filesystem::path CredentialSealer::default_key_path() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && data_home[0] == '/') {
        return std::filesystem::path(data_home) / "velvane" / "seal.key";
    }
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') unavailable("No home folder for the credential key");
    return std::filesystem::path(home) / ".local" / "share" / "velvane" / "seal.key";
}

CredentialSealer::CredentialSealer(std::filesystem::path key_path)
    : key_path_(std::move(key_path)) {}

SealedBytes CredentialSealer::seal(const std::vector<std::uint8_t>& plaintext) const {
    KeyBytes key;
    if (!load_key(key_path_, key)) {
        create_key(key_path_);
        // The key is read back from the file, not taken from create_key(), so the loser of a race
        // seals with the winner's key and the file checks run here too.
        if (!load_key(key_path_, key)) unavailable("Cannot read the credential key");
    }
    // For 100 bytes of plaintext this is 4 + 12 + 100 + 16 = 132 bytes: the nonce starts at 4, the
    // ciphertext at 16 and the tag at 116.
    SealedBytes out(kMagic.size() + kNonceSize + plaintext.size() + kTagSize);
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    std::uint8_t* nonce = out.data() + kMagic.size();
    std::uint8_t* body = nonce + kNonceSize;
    // Every blob needs a fresh nonce, since GCM loses its protection when one repeats under the
    // same key.
    if (!platform::fill_secure_random(nonce, kNonceSize)) unavailable("Cannot seal credentials");
    Cipher ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    // The order is fixed: key and nonce, additional data (null output), plaintext, final, and only
    // then the tag. GCM adds no padding, so the ciphertext is as long as the plaintext and the tag
    // follows it directly.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + length, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            body + plaintext.size()) != 1) {
        unavailable("Cannot seal credentials");
    }
    return out;
}

std::vector<std::uint8_t> CredentialSealer::unseal(const SealedBytes& sealed) const {
    const std::size_t overhead = kMagic.size() + kNonceSize + kTagSize;
    // The length test comes first: it keeps memcmp inside the buffer and the later subtraction of
    // overhead from wrapping. The shortest blob let through is 32 bytes, with no ciphertext.
    if (sealed.size() < overhead ||
        std::memcmp(sealed.data(), kMagic.data(), kMagic.size()) != 0) {
        unavailable("Sealed credentials have an unknown form");
    }
    KeyBytes key;
    if (!load_key(key_path_, key)) unavailable("No credential key for this user");
    const std::uint8_t* nonce = sealed.data() + kMagic.size();
    const std::uint8_t* body = nonce + kNonceSize;
    const std::size_t body_size = sealed.size() - overhead;
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), body + body_size, kTagSize);
    std::vector<std::uint8_t> plain(body_size);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    // DecryptUpdate writes plaintext before anything is verified; the tag, set beforehand, is
    // compared in DecryptFinal, so plain must not be used until the whole chain has succeeded.
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, body, static_cast<int>(body_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &final_length) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        unavailable("Sealed credentials do not verify");
    }
    return plain;
}

}  // namespace velvane
