#pragma once
// The media type table: lower-case file extensions (without the dot) and
// their MIME types, in the order senders and the interface list them. Shared
// by the facade, the interface, the remote-storage tasks and the DLNA
// adapter. Immutable; any thread.

#include <array>
#include <string_view>
#include <utility>

namespace velvane {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kMediaTypes{{
    {"mp4", "video/mp4"},        {"m4v", "video/mp4"},        {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},  {"avi", "video/x-msvideo"},  {"webm", "video/webm"},
    {"wmv", "video/x-ms-wmv"},   {"mpg", "video/mpeg"},       {"mpeg", "video/mpeg"},
    {"ts", "video/mp2t"},        {"m2ts", "video/mp2t"},      {"mts", "video/mp2t"},
    {"flv", "video/x-flv"},      {"3gp", "video/3gpp"},       {"mp3", "audio/mpeg"},
    {"mp2", "audio/mpeg"},       {"m4a", "audio/mp4"},        {"aac", "audio/aac"},
    {"wav", "audio/wav"},        {"flac", "audio/flac"},      {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},       {"wma", "audio/x-ms-wma"},   {"amr", "audio/amr"},
    {"ac3", "audio/ac3"},        {"eac3", "audio/eac3"},      {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},      {"png", "image/png"},        {"gif", "image/gif"},
    {"webp", "image/webp"},      {"bmp", "image/bmp"},        {"tif", "image/tiff"},
    {"tiff", "image/tiff"},      {"heic", "image/heic"},      {"avif", "image/avif"},
}};

// True when mime equals one of the table's MIME types (case-sensitive).
constexpr bool is_media_mime_type(std::string_view mime) {
    for (const auto& entry : kMediaTypes) {
        if (entry.second == mime) return true;
    }
    return false;
}

}  // namespace velvane
