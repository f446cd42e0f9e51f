#pragma once
// File-system layer: the exclusive lock file, atomic replace of small state
// files, and private folders.
//
// All functions are safe to call from any thread on distinct paths; callers
// serialise writers of one path themselves.

#include <atomic>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace velvane::platform {

// An exclusive advisory lock held for the object's lifetime: the file is
// opened with O_RDWR | O_CREAT | O_CLOEXEC and mode 0600, then locked with
// flock(LOCK_EX | LOCK_NB). flock belongs to the open file description, so
// the lock neither drops when another descriptor of the file closes nor
// passes to a program started with exec.
//
// The constructor throws std::system_error: with
// std::errc::resource_unavailable_try_again when another holder has the lock,
// with the system category and errno for any other failure. Destruction
// unlocks and closes. Movable, not copyable.
class LockFile {
public:
    explicit LockFile(const std::filesystem::path& path);
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    int descriptor() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// Replaces `path` by `bytes` so that a reader sees either the old or the new
// content whole: writes the sibling "<name>.tmp" (created with `mode`, e.g.
// 0600 for secrets), fsyncs it, checks close, renames it over `path` and
// fsyncs the folder. The ".tmp" is opened without following a link. On any
// failure before the rename the ".tmp" is removed and the old file is left as
// it was.
//
// Returns true when the folder sync succeeded; false when the file holds the
// new content but the folder could not be opened or synced (the replace may
// not survive a crash; callers log it, the save itself succeeded).
// Throws std::system_error (system category) when the temporary file cannot
// be opened, written, synced or closed; std::filesystem::filesystem_error
// when the rename fails.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode);

namespace files_testing {
// Test seam: when set, the folder sync after the rename fails.
extern std::atomic<bool> fail_folder_sync;
}

// Creates `path` with its missing parents (default mode) and makes the last
// component mode 0700 whatever the umask. An existing folder is accepted and
// set to 0700. Throws std::filesystem::filesystem_error.
void create_private_directory(const std::filesystem::path& path);

}  // namespace velvane::platform
