#include "platform/files.hpp"

#include <atomic>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velvane::platform {

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::system_category(), what);
}

// Retries on EINTR so that a signal cannot turn into a spurious failure.
bool write_all(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw_errno(errno, "Cannot open lock file");
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK || error == EAGAIN) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "Lock file is held by another process");
        }
        throw_errno(error, "Cannot lock lock file");
    }
    fd_ = fd;
}

LockFile::~LockFile() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

namespace files_testing {
std::atomic<bool> fail_folder_sync{false};
}

bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";

    // O_TRUNC: a ".tmp" left behind by a crash is stale and must not leak
    // into the new content. fchmod sets the mode exactly, whatever the umask
    // or the stale file's mode was.
    // O_NOFOLLOW: a link planted at the ".tmp" name must not redirect the
    // write (and the secret in it) elsewhere.
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        throw_errno(errno, "Cannot create temporary file");
    }
    const auto fail = [&tmp](int error, const char* what) {
        ::unlink(tmp.c_str());
        throw_errno(error, what);
    };
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, "Cannot set file mode");
    }
    if (!write_all(fd, bytes)) {
        const int error = errno;
        ::close(fd);
        fail(error, "Cannot write temporary file");
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error, "Cannot sync temporary file");
    }
    if (::close(fd) != 0) {
        fail(errno, "Cannot close temporary file");
    }

    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        ::unlink(tmp.c_str());
        throw std::filesystem::filesystem_error("Cannot replace file", tmp, path, ec);
    }

    // Without syncing the folder the rename itself may not survive a crash.
    // The file already holds the new content, so a failure here is no failed
    // save: the caller learns that the replace may not be durable.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    const bool synced = !files_testing::fail_folder_sync && ::fsync(dir) == 0;
    ::close(dir);
    return synced;
}

void create_private_directory(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    // Made 0700 by mkdir itself, so that no other user can open the folder
    // between its creation and the chmod below.
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int error = errno;
        if (error != EEXIST || !std::filesystem::is_directory(path)) {
            throw std::filesystem::filesystem_error(
                "Cannot create directory", path,
                std::error_code(error == EEXIST ? ENOTDIR : error, std::system_category()));
        }
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

}  // namespace velvane::platform
