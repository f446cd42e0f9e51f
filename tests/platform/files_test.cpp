/*
 * Runs LockFile, write_file_atomically and create_private_directory against the real file system.
 * The util-linux flock command in other processes serves as an independent judge of the lock, and
 * a forked child with a tiny tmpfs produces a genuine lack of space. Tests that change the umask
 * or the folder sync switch put them back, since both apply to the whole process.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/harness.hpp"

namespace velvane::platform {
namespace {

using velvane::testing::Process;
using velvane::testing::read_file;
using velvane::testing::run_command;
using velvane::testing::TempDir;

// Returns the permission bits with setuid, setgid and sticky, without the file type. If stat
// fails, the failure is recorded and the result is 0.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Probes with a second LockFile, which is released again on return if it got the lock. This works
// within one process because flock belongs to the open file description, not to the process.
bool lock_is_busy(const std::filesystem::path& path) {
    try {
        LockFile again(path);
        return false;
    } catch (const std::system_error& e) {
        // Any other error is recorded as a test failure, so a missing folder cannot pass as a busy
        // lock.
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        return true;
    }
}

TEST(LockFile, HeldByUtilLinuxFlockInAnotherProcessIsRefusedHere) {
    TempDir dir;
    const auto path = dir / "application.lock";
    {
        // flock runs the shell only once it has the lock, so the line "locked" proves that it is
        // held. Leaving the scope ends the holder.
        Process holder({{"flock", "-n", path.string(), "sh", "-c", "echo locked; sleep 30"},
                        {},
                        std::nullopt,
                        "flock"});
        ASSERT_TRUE(holder.wait_for_line("locked"));
        EXPECT_TRUE(lock_is_busy(path));
    }
    // The holder is gone: the lock is free again.
    LockFile mine(path);
    // And util-linux flock now sees it held by us.
    EXPECT_EQ(run_command({"flock", "-n", path.string(), "true"}).status, 1);
}

TEST(LockFile, ChildStartedWithExecDoesNotInheritTheLock) {
    TempDir dir;
    const auto path = dir / "application.lock";
    // Held by pointer so that it can be released while the child is still running.
    auto lock = std::make_unique<LockFile>(path);
    EXPECT_EQ(mode_of(path), 0600u);
    // The child keeps running after we drop our lock: it must not hold the
    // descriptor (O_CLOEXEC), so the lock is free once we release it.
    Process child({{"sh", "-c", "ls -l /proc/$$/fd; echo started; sleep 30"},
                   {},
                   std::nullopt,
                   "child"});
    ASSERT_TRUE(child.wait_for_line("started"));
    // Entries in /proc/<pid>/fd are links that ls prints with their targets, so an inherited lock
    // file would show up by name.
    EXPECT_EQ(child.output().find(path.filename().string()), std::string::npos)
        << child.output();
    EXPECT_TRUE(lock_is_busy(path));  // another open file description in this process
    lock.reset();
    // An inherited descriptor would share the lock and keep it alive in the sleeping child; flock
    // would then exit with 1.
    EXPECT_EQ(run_command({"flock", "-n", path.string(), "true"}).status, 0);
}

TEST(LockFile, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
    TempDir dir;
    const auto path = dir / "application.lock";
    LockFile lock(path);
    // fcntl record locks would drop here; flock must not.
    { std::ifstream reader(path); }
    // With -n, flock exits with 1 instead of waiting when the lock is held.
    EXPECT_EQ(run_command({"flock", "-n", path.string(), "true"}).status, 1);
}

TEST(LockFile, ReportsOtherFailuresWithErrno) {
    try {
        // The lock file's folder is not created on demand, hence ENOENT.
        LockFile lock("/nonexistent-folder/application.lock");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(e.code().category(), std::system_category());
    }
}

TEST(WriteFileAtomically, ReplacesWholeWithTheGivenMode) {
    TempDir dir;
    const auto path = dir / "peers.json";
    struct Case {
        std::string content;
        mode_t mode;
    };
    // The rows replace the same file one after another: longer content over shorter, then empty
    // content, and a mode going from 0644 to 0600.
    const Case cases[] = {{"first\n", 0644}, {"second, longer content\n", 0600}, {"", 0600}};
    // This umask would cut 0644 down to 0600 if the mode were only passed to open, so the first
    // row shows that it is set explicitly.
    const mode_t old_umask = ::umask(077);
    for (const auto& c : cases) {
        write_file_atomically(path, c.content, c.mode);
        EXPECT_EQ(read_file(path), c.content);
        EXPECT_EQ(mode_of(path), c.mode);
        EXPECT_FALSE(std::filesystem::exists(dir / "peers.json.tmp"));
    }
    ::umask(old_umask);
}

TEST(WriteFileAtomically, FailedFolderSyncAfterTheRenameIsNoFailedSave) {
    TempDir dir;
    const auto path = dir / "peers.json";
    write_file_atomically(path, "old", 0600);
    // The switch is global and must be cleared right after the call, or later saves would report a
    // failed sync too.
    velvane::platform::files_testing::fail_folder_sync = true;
    // Starts as true, so the false checked below can only come from the call.
    bool durable = true;
    EXPECT_NO_THROW(durable = write_file_atomically(path, "new", 0600));
    velvane::platform::files_testing::fail_folder_sync = false;
    EXPECT_FALSE(durable);
    EXPECT_EQ(read_file(path), "new") << "the file holds the new content";
    EXPECT_TRUE(write_file_atomically(path, "again", 0600));
}

TEST(WriteFileAtomically, LinkAtTheTemporaryNameIsNotFollowed) {
    TempDir dir;
    const auto victim = dir / "elsewhere";
    velvane::testing::write_file(victim, "untouched");
    // The temporary name is the target plus ".tmp". Following this link would put the content into
    // the other file.
    std::filesystem::create_symlink(victim, dir / "identity.pem.tmp");
    EXPECT_THROW(write_file_atomically(dir / "identity.pem", "secret", 0600), std::system_error);
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_FALSE(std::filesystem::exists(dir / "identity.pem"));
}

TEST(WriteFileAtomically, StaleTemporaryIsOverwritten) {
    TempDir dir;
    // The old temporary is much longer than the new content. Without truncation, 998 of its
    // characters would remain after "{}".
    velvane::testing::write_file(dir / "device.json.tmp", std::string(1000, 'x'));
    write_file_atomically(dir / "device.json", "{}", 0600);
    EXPECT_EQ(read_file(dir / "device.json"), "{}");
}

TEST(WriteFileAtomically, FailedRenameLeavesOldFileAndNoTemporary) {
    TempDir dir;
    const auto target = dir / "identity.pem";
    std::filesystem::create_directory(target);  // a folder cannot be replaced by a file
    try {
        write_file_atomically(target, "new", 0600);
        FAIL();
    } catch (const std::filesystem::filesystem_error&) {
    }
    EXPECT_TRUE(std::filesystem::is_directory(target));
    // The temporary was already written when the rename failed, so it has to be removed on that
    // path as well.
    EXPECT_FALSE(std::filesystem::exists(dir / "identity.pem.tmp"));
}

TEST(WriteFileAtomically, UnwritableFolderIsASystemError) {
    TempDir dir;
    // filesystem_error derives from system_error, so its handler must come first to tell the two
    // apart.
    try {
        write_file_atomically(dir / "missing" / "f", "x", 0600);
        FAIL();
    } catch (const std::filesystem::filesystem_error&) {
        FAIL() << "open failures are system errors, not rename errors";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(WriteFileAtomically, FullFileSystemLeavesOldFileWhole) {
    // Unsharing the mount namespace and mounting need root.
    VL_REQUIRE_ROOT();
    TempDir dir;
    // A private mount namespace with a 64 KiB tmpfs: the write runs out of
    // space for real.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, because test failures recorded in its copy of the
    // memory would be lost. It leaves with _exit so that it does not run the destructor of the
    // parent's TempDir.
    if (pid == 0) {
        int code = 0;
        try {
            // The mounts are made private before the tmpfs is added, so that it does not spread to
            // the parent's namespace.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
                ::_exit(10);
            }
            const auto path = dir / "device.json";
            write_file_atomically(path, "old content\n", 0600);
            try {
                // 1 MiB is sixteen times the size of the tmpfs.
                write_file_atomically(path, std::string(1 << 20, 'n'), 0600);
                code = 11;
            } catch (const std::system_error& e) {
                if (e.code().value() != ENOSPC) code = 12;
            }
            // A later check overwrites an earlier code, so the highest failing number is the one
            // reported.
            if (read_file(path) != "old content\n") code = 13;
            if (std::filesystem::exists(dir / "device.json.tmp")) code = 14;
        } catch (...) {
            code = 15;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Tells a child that crashed from one that returned a code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CreatePrivateDirectory, LastComponentIs0700WhateverTheUmask) {
    TempDir dir;
    // With umask 0 nothing is masked off, so 0700 must come from the function itself.
    const mode_t old_umask = ::umask(0);
    const auto path = dir / "a" / "b" / "identity";
    create_private_directory(path);
    EXPECT_EQ(mode_of(path), 0700u);
    std::filesystem::permissions(path, std::filesystem::perms::all);
    create_private_directory(path);  // existing folder: accepted, tightened
    EXPECT_EQ(mode_of(path), 0700u);
    ::umask(old_umask);
}

}  // namespace
}  // namespace velvane::platform
