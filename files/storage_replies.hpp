#pragma once
// The storage client's readers of server replies, as pure functions so the
// client, its tests and the fuzzers share them: directory entries, MLSD and
// SFTP long listings, and WebDAV multistatus replies.
//
// Errors: velvane::Error "STORAGE_FAILED" / "STORAGE_PATH" with the client's
// messages; a malformed number fails with std::invalid_argument or
// std::out_of_range, an unreadable XML reply with the XML reader's error.
// A WebDAV reply the XML gate refuses (a document type or entities, nesting
// deeper than 64, more than 262144 elements, truncated markup) fails with
// "STORAGE_FAILED" and the reply's usual message before it is read.

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace velvane::storage {

constexpr std::size_t kMaxListingEntries = 10000;

// normalize_remote_path(root + normalize_remote_path(path)).
std::string resolve_path(const std::string& root, const std::string& path);

// A remote path percent-encoded for a URL, in upper-case hex, keeping only
// letters, digits and "-._~/" (the storage URLs and libsmbclient's, which
// percent-decodes what it is given).
std::string percent_encode_path(const std::string& path);

// {"path", "name", "directory", "size", "modifiedMs"}.
Json make_entry_json(const std::string& path, bool directory, std::uint64_t size,
                     std::uint64_t modified_ms);

// Appends the entry for `name` in directory p to listing (skipping "", "."
// and ".."), or fails on a bad name or the 10001st entry.
void add_directory_entry(Json& listing, const std::string& p, const std::string& name,
                         bool directory, std::uint64_t size, std::uint64_t modified_ms);

// A body split at line feeds (one trailing carriage return removed, empty
// lines skipped), each line read as MLSD facts or as a long listing line.
// now_seconds decides the year of long-listing dates that give a time.
Json parse_mlsd_listing(const std::string& p, const std::string& body);
Json parse_sftp_listing(const std::string& p, const std::string& body, std::int64_t now_seconds);

// The digits at the start of text (after white space) as an unsigned number;
// std::invalid_argument when none start it, std::out_of_range when too big.
std::uint64_t leading_number(const std::string& text);

// WebDAV PROPFIND replies. endpoint: canonical; p: the normalised request
// path; effective_url: where libcurl sent the request.
Json webdav_stat_reply(const Json& endpoint, const std::string& p, long status,
                       const std::string& effective_url, const std::string& body);
Json webdav_list_reply(const Json& endpoint, const std::string& p, long status,
                       const std::string& body);

}  // namespace velvane::storage
