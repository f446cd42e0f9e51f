#pragma once
// FileReceiver: writes one incoming file at a time into a staging file
// "<32 hex digits>.part" in a caller's directory, chunk by chunk, with strict
// offset, size and state rules. The core owns one (the "file.receive."
// operations); every pinned HTTPS download owns a private one.
//
// A handle: its public operations and one private Impl (file descriptor,
// path, transferId, size, received, finished, in that order).
//
// The staging file is created exclusively (never over anything already at its
// name, never through a link) and bytes go straight to its descriptor, so
// "finish" has nothing to flush and reports a failing close. abort() deletes
// only a file this receiver created.
//
// Threads: none of its own; its owner serialises every call.
//
// Errors: velvane::Error (the readers' "INVALID_ARGUMENT" messages, "BUSY",
// "FILE_IO", "STALE_TRANSFER", "INVALID_OFFSET", "INVALID_SIZE",
// "INVALID_DATA", "INCOMPLETE", "UNKNOWN_OPERATION"). "begin" with a
// "directory" that is not valid UTF-8 throws std::filesystem::filesystem_error
// (illegal byte sequence) before touching the disk, and a folder that cannot
// be made throws the file-system library's own error; neither is an Error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace velvane {

class FileReceiver {
public:
    FileReceiver();
    // Runs abort().
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // operation "begin", "write", "finish" or "abort" with its arguments;
    // any other name: ("UNKNOWN_OPERATION", "Unknown receive operation").
    Json handle(const std::string& operation, const Json& arguments);

    // Appends raw bytes at the received offset (used by HttpsDownload).
    void write(const std::uint8_t* bytes, std::size_t length);

    // Closes and deletes a partial file and returns to idle; never fails.
    void abort() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velvane
