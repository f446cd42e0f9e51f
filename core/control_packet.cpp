/*
 * Accepts or refuses a control packet by running it through checks that throw at the first broken
 * rule and return nothing on success. validate_control_packet proves the envelope first, then
 * picks the payload checks by command type. These read members through the typed readers of
 * core/json, often only for the reader's throw, and drop the value. Some call find on the payload
 * directly, relying on the envelope step having proved that it is an object.
 */
#include "core/control_packet.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velvane {
namespace {

constexpr std::uint64_t kMaxSigned64 = 9223372036854775807ULL;
constexpr std::size_t kMaxCredentialBytes = 1024;

// Does not return, so code after a failed test may rely on the condition: check_audio_track uses
// its iterator right after such a test.
[[noreturn]] void invalid(const char* message) { throw Error("INVALID_ARGUMENT", message); }

const std::set<std::string, std::less<>>& command_types() {
    static const std::set<std::string, std::less<>> types{
        "LOAD",        "PLAY",          "PAUSE",
        "SEEK",        "SET_VOLUME",    "SET_AUDIO_TRACK",
        "STOP",        "FILE_OFFER",    "FILE_CANCEL",
        "CAST_START",  "CAST_STOP",     "OPEN_URL",
        "OPEN_STREAM", "STORAGE_PROBE", "LOAD_REMOTE",
        "FILE_REMOTE"};
    return types;
}

bool contains_any(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: for a text shorter than the suffix the subtraction would wrap
    // and substr would throw out_of_range.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_storage_protocol_name(std::string_view protocol) {
    static constexpr std::array<std::string_view, 5> protocols{"smb", "webdav", "ftp", "ftps",
                                                               "sftp"};
    for (auto known : protocols) {
        if (protocol == known) return true;
    }
    return false;
}

// A segment that is exactly "." or ".." is refused wherever it stands; since
// the path begins with a slash, every segment follows one.
void check_remote_path(const std::string& path) {
    // The two searches catch a dot segment in the middle, the suffix tests one at the end:
    // "/a/../b" and "/a/.." fail, while "/a..b" and "/..." pass.
    if (!starts_with(path, "/") || contains_any(path, std::string_view("\\\r\n\t", 4)) ||
        path.find("/./") != std::string::npos || path.find("/../") != std::string::npos ||
        ends_with(path, "/.") || ends_with(path, "/..")) {
        invalid("Invalid remote path");
    }
}

void check_protocol(const Json& object) {
    if (!is_storage_protocol_name(read_string(object, "protocol", 16))) {
        invalid("Unsupported storage protocol");
    }
}

// Credentials may be empty, so they are not read with read_string.
void check_credential(const Json& storage, const char* key) {
    const auto member = storage.find(key);
    if (member == storage.end() || !member->is_string() ||
        member->get_ref<const std::string&>().size() > kMaxCredentialBytes) {
        invalid("Invalid storage credentials");
    }
}

void check_storage(const Json& storage) {
    check_protocol(storage);
    const auto host = read_string(storage, "host", 253);
    // These characters would bring a path, user part, query, fragment or blank into the host. A
    // colon is not among them, so an IPv6 literal such as "::1" passes.
    if (contains_any(host, std::string_view("/\\@?# \r\n\t", 9)))
        invalid("Invalid storage endpoint");
    if (read_integer(storage, "port", 65535) == 0) invalid("Invalid storage endpoint");
    check_credential(storage, "username");
    check_credential(storage, "password");
    check_remote_path(read_string(storage, "root", 4096));
}

void check_storage_group(const std::string& type, const Json& payload) {
    // A probe carries its protocol directly in the payload and needs no "storage" member, so it
    // must leave before the at() below.
    if (type == "STORAGE_PROBE") {
        check_protocol(payload);
        return;
    }
    // A missing "storage" is the library's key-not-found error of at().
    // A "storage" that is not an object fails in the first reader.
    check_storage(payload.at("storage"));
    check_remote_path(read_string(payload, "path", 4096));
    read_string(payload, "mediaId", 128);
    read_string(payload, "name", 512);
    const auto mime_type = read_string(payload, "mimeType", 128);
    read_integer(payload, "size", kMaxSigned64);
    // LOAD_REMOTE is tied to a playId and limited to video, audio and image types; FILE_REMOTE is
    // tied to a transferId and takes any MIME type string.
    if (type == "LOAD_REMOTE") {
        read_string(payload, "playId", 64);
        if (!starts_with(mime_type, "video/") && !starts_with(mime_type, "audio/") &&
            !starts_with(mime_type, "image/")) {
            invalid("Unsupported remote media type");
        }
    } else {
        read_string(payload, "transferId", 128);
    }
}

constexpr std::string_view kUrlBlanks("\r\n\t ", 4);

// True when something follows the first "://" and no blank appears.
bool has_body_after_scheme(const std::string& url, std::size_t& scheme_end) {
    scheme_end = url.find("://");
    return scheme_end != std::string::npos && url.size() > scheme_end + 3 &&
           !contains_any(url, kUrlBlanks);
}

void check_open_stream(const Json& payload) {
    const auto url = read_string(payload, "url", 4096);
    read_string(payload, "playId", 64);
    std::size_t scheme_end = 0;
    bool valid = has_body_after_scheme(url, scheme_end);
    if (valid) {
        const std::string_view scheme(url.data(), scheme_end);
        valid = scheme == "http" || scheme == "https" || scheme == "rtmp" || scheme == "rtsp";
    }
    if (!valid) invalid("OPEN_STREAM requires an HTTP, HTTPS, RTMP or RTSP URL");
}

void check_open_url(const Json& payload) {
    const auto url = read_string(payload, "url", 4096);
    std::size_t scheme_end = 0;
    if (!(starts_with(url, "https://") || starts_with(url, "http://")) ||
        !has_body_after_scheme(url, scheme_end)) {
        invalid("OPEN_URL requires an HTTP or HTTPS URL");
    }
}

// TAB stays accepted here: the receiver checks these URLs again against the
// authenticated peer before it reads from them.
void check_https_media(const Json& payload) {
    read_string(payload, "mediaId", 128);
    const auto url = read_string(payload, "url", 4096);
    if (!starts_with(url, "https://") || url.size() <= 8 ||
        contains_any(url, std::string_view("\r\n ", 3))) {
        invalid("LOAD requires an HTTPS URL");
    }
    read_string(payload, "mimeType", 128);
}

void check_transfer(const std::string& type, const Json& payload) {
    read_string(payload, "transferId", 128);
    // An offer has already passed check_https_media, which covers its mediaId, url and mimeType;
    // only the name and size are left.
    if (type == "FILE_OFFER") {
        read_string(payload, "name", 512);
        read_integer(payload, "size", kMaxSigned64);
    }
}

void check_cast(const std::string& type, const Json& payload) {
    read_string(payload, "streamId", 128);
    if (type != "CAST_START") return;
    const char* unsupported = "Unsupported cast configuration";
    const auto version = read_integer(payload, "mediaVersion", 3);
    const auto mode = read_string(payload, "mode", 16);
    // Mode "media" goes with versions 1 to 3, "webrtc" with version 1 only, and version 0 with
    // neither. Version 4 does not get this far: read_integer refuses it with its own limit
    // message.
    const bool media = mode == "media" && version >= 1;
    const bool webrtc = mode == "webrtc" && version == 1;
    if (!media && !webrtc) invalid(unsupported);
    if (read_integer(payload, "port", 65535) == 0) invalid(unsupported);
    // Only version 1 of "media" has its codec and picture members checked; the other accepted
    // combinations are done once the port is known to be nonzero.
    if (!(mode == "media" && version == 1)) return;
    if (read_string(payload, "codec", 16) != "h264") invalid(unsupported);
    // The upper bound sits in the reader and the lower one here: 1281 fails in read_integer, 15
    // fails in this test, and 16 to 1280 pass.
    if (read_integer(payload, "width", 1280) < 16) invalid(unsupported);
    if (read_integer(payload, "height", 1280) < 16) invalid(unsupported);
    if (read_integer(payload, "fps", 30) < 1) invalid(unsupported);
}

// Accepts digits, one colon, digits. "0:1" passes; ":1" and "1:" fail for an empty side, and
// "1:2:3" because the second colon is not a digit.
bool is_track_selection(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

void check_audio_track(const Json& payload) {
    read_string(payload, "mediaId", 128);
    const auto track = payload.find("trackId");
    if (track == payload.end()) invalid("Missing audio track selection");
    // An explicit null is a valid selection, unlike a missing member, which has just been refused.
    if (track->is_null()) return;
    if (!is_track_selection(read_string(payload, "trackId", 32))) {
        invalid("Invalid audio track selection");
    }
}

void check_volume(const Json& payload) {
    const auto volume = payload.find("volume");
    if (volume == payload.end() || !volume->is_number()) invalid("Expected numeric volume");
    const double value = volume->get<double>();
    // Written so that a NaN built in code is refused as well.
    if (!(value >= 0.0 && value <= 1.0)) invalid("Volume must be between zero and one");
}

}  // namespace

void validate_control_packet(const Json& packet) {
    if (packet.dump().size() > kMaxControlPacketBytes) {
        throw Error("LIMIT_EXCEEDED", "Control packet exceeds 8 KiB");
    }
    // Version 2 ends in PROTOCOL_VERSION, but a missing version or a packet that is not an object
    // fails inside read_integer with INVALID_ARGUMENT. The packet.find below depends on that
    // object test.
    if (read_integer(packet, "version", 4294967295ULL) != 1) {
        throw Error("PROTOCOL_VERSION", "Unsupported protocol version");
    }
    read_string(packet, "sessionId", 128);
    read_string(packet, "requestId", 128);
    const auto type = read_string(packet, "type", 32);
    if (command_types().find(type) == command_types().end()) {
        throw Error("UNKNOWN_COMMAND", "Unsupported control command");
    }
    const auto payload_member = packet.find("payload");
    if (payload_member == packet.end() || !payload_member->is_object()) {
        invalid("Command payload must be an object");
    }
    const Json& payload = *payload_member;

    // A type may match several groups or none: FILE_OFFER runs the media check and then the
    // transfer check, while PLAY, PAUSE and STOP pass with an empty payload object.
    if (type == "STORAGE_PROBE" || type == "LOAD_REMOTE" || type == "FILE_REMOTE") {
        check_storage_group(type, payload);
    }
    if (type == "OPEN_STREAM") check_open_stream(payload);
    if (type == "OPEN_URL") check_open_url(payload);
    if (type == "LOAD" || type == "FILE_OFFER") check_https_media(payload);
    if (type == "FILE_OFFER" || type == "FILE_CANCEL") check_transfer(type, payload);
    if (type == "CAST_START" || type == "CAST_STOP") check_cast(type, payload);
    if (type == "SET_AUDIO_TRACK") check_audio_track(payload);
    if (type == "SEEK") read_integer(payload, "positionMs", kMaxSigned64);
    if (type == "SET_VOLUME") check_volume(payload);
}

}  // namespace velvane
