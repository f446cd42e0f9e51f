#include "files/file_receiver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/random_hex.hpp"
#include "platform/utf8.hpp"

namespace velvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxSize = 9223372036854775807ULL;
constexpr std::size_t kMaxTransferId = 128;
constexpr std::size_t kMaxDirectory = 4096;
constexpr std::size_t kMaxHex = 32768;

Error stale_transfer() { return Error("STALE_TRANSFER", "Unknown file transfer"); }

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Writes everything or reports failure: a short write is retried for the
// rest, so only a real error (ENOSPC, EIO, ...) or a write of nothing ends it.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct FileReceiver::Impl {
    int file = -1;            // staging file descriptor while receiving
    std::string path;         // staging file (UTF-8); empty when idle
    std::string transfer_id;  // empty means idle
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    bool finished = false;

    bool idle() const noexcept { return transfer_id.empty(); }
};

FileReceiver::FileReceiver() : impl_(std::make_unique<Impl>()) {}

FileReceiver::~FileReceiver() { abort(); }

void FileReceiver::abort() noexcept {
    Impl& s = *impl_;
    if (s.file >= 0) {
        ::close(s.file);  // the file is deleted next; its close result no longer matters
        s.file = -1;
    }
    if (!s.path.empty()) ::unlink(s.path.c_str());  // nothing to do when it is already gone
    s.path.clear();
    s.transfer_id.clear();
    s.size = 0;
    s.received = 0;
    s.finished = false;
}

Json FileReceiver::handle(const std::string& operation, const Json& arguments) {
    Impl& s = *impl_;
    if (operation == "begin") {
        if (!s.idle()) throw Error("BUSY", "A file is already being received");
        try {
            s.transfer_id = read_string(arguments, "transferId", kMaxTransferId);
            s.size = read_integer(arguments, "size", kMaxSize);
            const std::string directory = read_string(arguments, "directory", kMaxDirectory);
            // Linux takes any bytes as a name; the receive folder must still be
            // text that the rest of the program can show and send.
            if (!platform::is_valid_utf8(directory)) {
                throw fs::filesystem_error("Cannot convert character sequence",
                                           std::make_error_code(std::errc::illegal_byte_sequence));
            }
            fs::create_directories(fs::path(directory));
            const std::string path = (fs::path(directory) / (random_hex(16) + ".part")).string();
            // Exclusive creation: never follow or reuse anything already at the
            // random name. The path is kept only once the file is ours, so a
            // refused name is never deleted by the abort below.
            const int fd =
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) throw Error("FILE_IO", "Cannot create receive file");
            s.file = fd;
            s.path = path;
            s.received = 0;
            s.finished = false;
        } catch (...) {
            abort();
            throw;
        }
        return Json{{"received", 0}};
    }

    // The transfer id is checked before anything else is read, and a mismatch
    // leaves a running transfer alone.
    if (s.idle()) throw stale_transfer();
    const std::string id = read_string(arguments, "transferId", kMaxTransferId);
    if (id != s.transfer_id) throw stale_transfer();

    try {
        if (operation == "abort") {
            abort();
            return Json::object();
        }
        if (operation == "write") {
            if (s.finished) throw Error("INVALID_OFFSET", "Unexpected file offset");
            const std::uint64_t offset = read_integer(arguments, "offset", kMaxSize);
            if (offset != s.received) throw Error("INVALID_OFFSET", "Unexpected file offset");
            const std::string hex = read_string(arguments, "hex", kMaxHex);
            if (hex.size() % 2 != 0 || hex.size() / 2 > s.size - s.received) {
                throw Error("INVALID_SIZE", "Unexpected file data size");
            }
            std::vector<std::uint8_t> bytes(hex.size() / 2);
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                const int high = hex_digit(hex[2 * i]);
                const int low = hex_digit(hex[2 * i + 1]);
                if (high < 0 || low < 0) throw Error("INVALID_DATA", "Invalid file bytes");
                bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
            }
            write(bytes.data(), bytes.size());
            return Json{{"received", s.received}, {"size", s.size}};
        }
        if (operation == "finish") {
            if (s.finished || s.received != s.size) {
                throw Error("INCOMPLETE", "File is incomplete");
            }
            // Bytes go straight to the descriptor, so there is nothing to
            // flush; close is where a delayed write error shows.
            const int fd = s.file;
            s.file = -1;
            if (::close(fd) != 0) throw Error("FILE_IO", "Cannot close receive file");
            s.finished = true;
            return Json{{"path", s.path}, {"size", s.size}};
        }
        throw Error("UNKNOWN_OPERATION", "Unknown receive operation");
    } catch (...) {
        abort();
        throw;
    }
}

void FileReceiver::write(const std::uint8_t* bytes, std::size_t length) {
    Impl& s = *impl_;
    if (s.idle() || s.finished || length > s.size - s.received) {
        abort();
        throw Error("INVALID_SIZE", "Unexpected file data");
    }
    if (!write_all(s.file, bytes, length)) {
        abort();
        throw Error("FILE_IO", "Cannot write receive file");
    }
    s.received += length;
}

}  // namespace velvane
