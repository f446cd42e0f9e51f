#pragma once
// Names and publishing of received files: the safe local name of an offered
// file, the time-stamped name of a received text, and the move of a finished
// staging file into the receive folder that never replaces an existing file.
//
// Threads: no state of their own; any thread. text_item_name reads the
// process's time zone (localtime_r).
//
// Errors: publish_received_file throws velvane::Error ("SAVE_FAILED", "Too
// many files with the same name") and ("SAVE_FAILED", "Cannot publish
// received file without replacing existing files"); the others do not throw
// beyond allocation.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velvane {

// Bytes a sanitised name keeps (a reserved device name may add one "_").
inline constexpr std::size_t kReceivedNameBudget = 180;

// The offered name as one safe path component: walked as strict UTF-8; a
// control character (U+0000-U+001F, U+007F), one of < > : " / \ | ? * or a
// byte that starts no valid sequence becomes "_"; a valid sequence cut off
// by the end of the name is dropped; at most 180 bytes; trailing "." and " "
// removed; "file" when nothing is left; "_" before a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9 before the first "."). Never empty,
// never "." or "..", never holds a separator, NUL, control byte or broken
// UTF-8.
std::string sanitize_received_name(std::string_view offered);

// "%Y%m%d_%H%M%S_" in local time, the milliseconds as three digits, ".txt".
std::string text_item_name(std::chrono::system_clock::time_point when);

// Stem and extension of a name taken as a path: the extension runs from the
// last "." unless that dot is the first character ("archive.tar.gz" ->
// "archive.tar", ".gz"; ".profile" -> ".profile", "").
std::pair<std::string, std::string> split_stem_extension(const std::string& name);

// The rename step of move_file_no_replace: renames without replacing and
// returns 0 or the errno value of the failure (EEXIST when the target
// exists). The default is renameat2 with RENAME_NOREPLACE.
using NoReplaceRename = std::function<int(const char* source, const char* target)>;

// Moves source to target in one step and never over an existing entry.
// Returns an empty code on success, std::errc::file_exists (generic
// category) when the target exists, else the system error. When the file
// system cannot rename without replacing (EINVAL, ENOSYS, EOPNOTSUPP) it
// links the target and then unlinks the source; it never falls back to a
// replacing rename. `rename_step` replaces the first step for tests.
std::error_code move_file_no_replace(const std::filesystem::path& source,
                                     const std::filesystem::path& target,
                                     const NoReplaceRename& rename_step = {});

// Moves the finished staging file into receive_directory under name, or
// name_1 ... name_9999 (before the extension) when those exist; returns the
// target path. The target's parent must be receive_directory itself.
std::filesystem::path publish_received_file(const std::filesystem::path& source,
                                            const std::filesystem::path& receive_directory,
                                            const std::string& name,
                                            const NoReplaceRename& rename_step = {});

}  // namespace velvane
