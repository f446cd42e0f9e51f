/*
 * Pins down which control packets validate_control_packet accepts, and with which code and message
 * it refuses the others. Small builders produce the packets, and several apply the caller's
 * changes as a JSON merge patch, so a row states just what differs from a good packet. The rows of
 * cases() go through one loop in TableOfPackets, and rows with two faults fix the order in which
 * the checks run. The other two tests check the padding helper and that each of the sixteen
 * command types has a passing packet.
 */
#include "core/control_packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velvane {
namespace {

// A valid packet of `type` whose payload is `payload`.
Json packet(const std::string& type, Json payload) {
    // Each inner pair starts with a string, so the JSON library builds an object here rather than
    // an array of arrays.
    return Json{{"version", 1},
                {"sessionId", "s1"},
                {"requestId", "r1"},
                {"type", type},
                {"payload", std::move(payload)}};
}

// Valid in every member, so a row that patches one of them fails for that member alone. Both
// remote builders embed it.
Json storage() {
    return Json{{"protocol", "smb"}, {"host", "nas.local"}, {"port", 445},
                {"username", "u"},   {"password", "p"},     {"root", "/share"}};
}

// The defaults pass validation as they stand; `changes` is laid over the payload, not over the
// whole packet, so top-level members need with_top instead.
Json load_remote(Json changes = Json::object()) {
    Json payload{{"storage", storage()}, {"path", "/movies/a.mkv"},        {"mediaId", "m1"},
                 {"name", "a.mkv"},      {"mimeType", "video/x-matroska"}, {"size", 10},
                 {"playId", "p1"}};
    // Merge patch rules apply: a null deletes the member, an object merges into the existing one,
    // and anything else replaces it. {"playId", nullptr} therefore tests a missing playId, not a
    // null one, and {"storage", []} swaps the whole storage object for an array.
    payload.merge_patch(changes);
    return packet("LOAD_REMOTE", payload);
}

// Differs from load_remote in carrying a transferId instead of a playId, and in its text/plain
// type, which passes here but is refused for LOAD_REMOTE.
Json file_remote(Json changes = Json::object()) {
    Json payload{{"storage", storage()}, {"path", "/docs/a.txt"},    {"mediaId", "m1"},
                 {"name", "a.txt"},      {"mimeType", "text/plain"}, {"size", 10},
                 {"transferId", "t1"}};
    payload.merge_patch(changes);
    return packet("FILE_REMOTE", payload);
}

// Nests the changes one level deeper so that they merge into the storage object. With {"port", 0}
// the host, protocol, credentials and root keep their valid values, and only the port can cause
// the refusal.
Json with_storage(Json changes) { return load_remote(Json{{"storage", changes}}); }

// Only the URL varies, so a refusal in the LOAD rows comes from the URL rule.
Json load(const std::string& url) {
    return packet("LOAD", Json{{"mediaId", "m1"}, {"url", url}, {"mimeType", "video/mp4"}});
}

// Rows that break two members at once use this builder to show the order of checks: url, then
// mimeType, then transferId, then size.
Json file_offer(Json changes = Json::object()) {
    Json payload{{"mediaId", "m1"},   {"url", "https://192.0.2.1:1/media/x"},
                 {"mimeType", "a/b"}, {"transferId", "t1"},
                 {"name", "a.bin"},   {"size", 5}};
    payload.merge_patch(changes);
    return packet("FILE_OFFER", payload);
}

// The width sits exactly on its upper limit: 1280 passes, while a row with 1281 is refused. The
// defaults are mode "media" with mediaVersion 1; the rows that drop the codec also change the
// version or the mode.
Json cast_start(Json changes = Json::object()) {
    Json payload{{"streamId", "c1"}, {"mediaVersion", 1}, {"mode", "media"}, {"port", 5000},
                 {"codec", "h264"},  {"width", 1280},     {"height", 720},   {"fps", 30}};
    payload.merge_patch(changes);
    return packet("CAST_START", payload);
}

Json open_url(const std::string& url) { return packet("OPEN_URL", Json{{"url", url}}); }
// The playId is fixed and valid, so these rows reach the URL rule. The row that needs a missing
// playId builds its packet by hand.
Json open_stream(const std::string& url) {
    return packet("OPEN_STREAM", Json{{"url", url}, {"playId", "p1"}});
}
// Takes Json rather than a string so that rows can send null or a number. The null is placed
// directly, not through a merge patch, so it stays in the payload: a null trackId is accepted,
// while an absent one is refused as missing.
Json track(Json id) { return packet("SET_AUDIO_TRACK", Json{{"mediaId", "m1"}, {"trackId", id}}); }
// Takes Json so that a string or a bool can stand in for the number; both must be refused, even
// though true might look like 1.
Json volume(Json value) { return packet("SET_VOLUME", Json{{"volume", value}}); }

// Patches the packet itself, for faults in version, ids or unknown top-level members. `base` is
// taken by value, so the caller's packet stays as it was.
Json with_top(Json base, Json changes) {
    base.merge_patch(changes);
    return base;
}

// Removes a top-level member; a key that is not there leaves the packet unchanged.
Json without(Json base, const std::string& key) {
    base.erase(key);
    return base;
}

// The packet must already hold an object payload: on a packet without one, operator[] would insert
// a null, and erase would then throw inside the helper instead of in the code under test.
Json without_payload_member(Json base, const std::string& key) {
    base["payload"].erase(key);
    return base;
}

// A PLAY packet whose compact form has exactly `bytes` bytes (ignored member
// "pad" at the top level).
Json padded(std::size_t bytes, int version = 1) {
    // The empty "pad" goes in before measuring, so its key, quotes and comma are already counted
    // and only the filler's length is left to work out.
    Json p = with_top(packet("PLAY", Json::object()), Json{{"version", version}, {"pad", ""}});
    const auto base = p.dump().size();
    // An 'x' needs no escaping, so each one adds exactly one byte. For version 1 the packet
    // measures 83 bytes with an empty pad, so 8192 takes 8109 filler characters. `bytes` must not
    // be below the measured size, or the unsigned subtraction wraps round to a huge length.
    p["pad"] = std::string(bytes - base, 'x');
    return p;
}

// One row of the table: a packet and what validation must do with it. The text members are plain
// pointers, so they must refer to string literals or other storage that outlives the vector.
struct Case {
    // Shown in the failure trace, so it should identify the row on its own.
    const char* name;
    Json packet;
    const char* code;  // "" passes; "json" is the JSON library's key-not-found
    // Compared in full, but only when `code` names an error of ours; rows with "" or "json" leave
    // it empty.
    const char* message;
};

const char* kArg = "INVALID_ARGUMENT";

// When adding a row, break one thing only, unless the row is there to fix an order. For example,
// 8193 bytes with version 2 must report the size, and a LOAD_REMOTE with a bad host and a relative
// path must report the endpoint.
std::vector<Case> cases() {
    // Limits are tested on both sides where it matters: positionMs 9223372036854775807 is the
    // largest signed 64-bit value and passes, and one more is refused. Similar commands do not
    // share every rule: a TAB inside the URL passes for LOAD and FILE_OFFER but is refused for
    // OPEN_URL and OPEN_STREAM. A wrong number can also fail in two ways: mediaVersion 4 exceeds
    // the integer limit, while 0 is read and then refused as an unsupported configuration.
    return {
        // Size comes first, whatever else is wrong.
        {"exactly 8192 bytes", padded(8192), "", ""},
        {"8193 bytes", padded(8193), "LIMIT_EXCEEDED", "Control packet exceeds 8 KiB"},
        {"8193 bytes with version 2", padded(8193, 2), "LIMIT_EXCEEDED",
         "Control packet exceeds 8 KiB"},
        // Version.
        {"version 1.0", with_top(packet("PLAY", Json::object()), {{"version", 1.0}}), kArg,
         "Expected integer: version"},
        {"version -1", with_top(packet("PLAY", Json::object()), {{"version", -1}}), kArg,
         "Negative integer: version"},
        {"version 4294967296",
         with_top(packet("PLAY", Json::object()), {{"version", 4294967296ULL}}), kArg,
         "Integer exceeds limit: version"},
        {"version 2", with_top(packet("PLAY", Json::object()), {{"version", 2}}),
         "PROTOCOL_VERSION", "Unsupported protocol version"},
        {"no version", without(packet("PLAY", Json::object()), "version"), kArg,
         "Expected integer: version"},
        // Ids and type, in order.
        {"empty sessionId",
         with_top(packet("PLAY", Json::object()), {{"sessionId", ""}, {"requestId", ""}}), kArg,
         "Invalid string: sessionId"},
        {"empty requestId", with_top(packet("PLAY", Json::object()), {{"requestId", ""}}), kArg,
         "Invalid string: requestId"},
        {"129-byte requestId",
         with_top(packet("PLAY", Json::object()), {{"requestId", std::string(129, 'a')}}), kArg,
         "Invalid string: requestId"},
        {"33-byte type", packet(std::string(33, 'A'), Json::object()), kArg,
         "Invalid string: type"},
        {"lower-case type", packet("play", Json::object()), "UNKNOWN_COMMAND",
         "Unsupported control command"},
        {"unknown type without payload", without(packet("JUMP", Json::object()), "payload"),
         "UNKNOWN_COMMAND", "Unsupported control command"},
        {"no payload", without(packet("PLAY", Json::object()), "payload"), kArg,
         "Command payload must be an object"},
        {"array payload", packet("PLAY", Json::array()), kArg, "Command payload must be an object"},
        {"PLAY", packet("PLAY", Json::object()), "", ""},
        {"PAUSE", packet("PAUSE", Json::object()), "", ""},
        {"STOP with extra members", with_top(packet("STOP", {{"x", 1}}), {{"extra", true}}), "",
         ""},
        // SET_VOLUME.
        {"volume 0", volume(0), "", ""},
        {"volume 1", volume(1), "", ""},
        {"volume 0.5", volume(0.5), "", ""},
        {"volume 1.5", volume(1.5), kArg, "Volume must be between zero and one"},
        {"volume -0.1", volume(-0.1), kArg, "Volume must be between zero and one"},
        {"volume string", volume("1"), kArg, "Expected numeric volume"},
        {"volume bool", volume(true), kArg, "Expected numeric volume"},
        {"volume missing", packet("SET_VOLUME", Json::object()), kArg, "Expected numeric volume"},
        // SET_AUDIO_TRACK.
        {"track null", track(nullptr), "", ""},
        {"track 0:3", track("0:3"), "", ""},
        {"track :3", track(":3"), kArg, "Invalid audio track selection"},
        {"track 0:", track("0:"), kArg, "Invalid audio track selection"},
        {"track 1:2:3", track("1:2:3"), kArg, "Invalid audio track selection"},
        {"track a:1", track("a:1"), kArg, "Invalid audio track selection"},
        {"track 12", track("12"), kArg, "Invalid audio track selection"},
        {"track number", track(3), kArg, "Expected string: trackId"},
        {"track missing", packet("SET_AUDIO_TRACK", Json{{"mediaId", "m1"}}), kArg,
         "Missing audio track selection"},
        {"track without mediaId", packet("SET_AUDIO_TRACK", Json{{"trackId", nullptr}}), kArg,
         "Expected string: mediaId"},
        // SEEK.
        {"seek", packet("SEEK", Json{{"positionMs", 9223372036854775807LL}}), "", ""},
        {"seek over limit", packet("SEEK", Json{{"positionMs", 9223372036854775808ULL}}), kArg,
         "Integer exceeds limit: positionMs"},
        // LOAD and FILE_OFFER URLs.
        {"LOAD 9 bytes", load("https://a"), "", ""},
        {"LOAD https:// alone", load("https://"), kArg, "LOAD requires an HTTPS URL"},
        {"LOAD upper-case prefix", load("HTTPS://a"), kArg, "LOAD requires an HTTPS URL"},
        {"LOAD with TAB", load("https://a\tb"), "", ""},
        {"LOAD with space", load("https://a b"), kArg, "LOAD requires an HTTPS URL"},
        {"LOAD with LF", load("https://a\nb"), kArg, "LOAD requires an HTTPS URL"},
        {"FILE_OFFER", file_offer(), "", ""},
        {"FILE_OFFER http", file_offer({{"url", "http://a/b"}}), kArg,
         "LOAD requires an HTTPS URL"},
        {"FILE_OFFER with TAB", file_offer({{"url", "https://a\tb"}}), "", ""},
        {"FILE_OFFER broken url and name", file_offer({{"url", "ftp://x"}, {"name", ""}}), kArg,
         "LOAD requires an HTTPS URL"},
        {"FILE_OFFER broken mimeType and transferId",
         file_offer({{"mimeType", nullptr}, {"transferId", nullptr}}), kArg,
         "Expected string: mimeType"},
        {"FILE_OFFER broken transferId and size", file_offer({{"transferId", ""}, {"size", -1}}),
         kArg, "Invalid string: transferId"},
        {"FILE_OFFER broken size", file_offer({{"size", -1}}), kArg, "Negative integer: size"},
        {"FILE_OFFER 513-byte name", file_offer({{"name", std::string(513, 'n')}}), kArg,
         "Invalid string: name"},
        {"FILE_CANCEL", packet("FILE_CANCEL", Json{{"transferId", "t1"}}), "", ""},
        {"FILE_CANCEL without id", packet("FILE_CANCEL", Json::object()), kArg,
         "Expected string: transferId"},
        // OPEN_URL.
        {"OPEN_URL https", open_url("https://example.test/x"), "", ""},
        {"OPEN_URL http", open_url("http://a"), "", ""},
        {"OPEN_URL http:// alone", open_url("http://"), kArg,
         "OPEN_URL requires an HTTP or HTTPS URL"},
        {"OPEN_URL ftp", open_url("ftp://a/b"), kArg, "OPEN_URL requires an HTTP or HTTPS URL"},
        {"OPEN_URL space", open_url("https://a b"), kArg, "OPEN_URL requires an HTTP or HTTPS URL"},
        {"OPEN_URL TAB", open_url("https://a\tb"), kArg, "OPEN_URL requires an HTTP or HTTPS URL"},
        // OPEN_STREAM: both members are read before the URL rule.
        {"OPEN_STREAM rtsp", open_stream("rtsp://cam.local/live"), "", ""},
        {"OPEN_STREAM rtmp", open_stream("rtmp://a/b"), "", ""},
        {"OPEN_STREAM RTSP", open_stream("RTSP://cam.local/live"), kArg,
         "OPEN_STREAM requires an HTTP, HTTPS, RTMP or RTSP URL"},
        {"OPEN_STREAM bare host", open_stream("cam.local"), kArg,
         "OPEN_STREAM requires an HTTP, HTTPS, RTMP or RTSP URL"},
        {"OPEN_STREAM nothing after scheme", open_stream("http://"), kArg,
         "OPEN_STREAM requires an HTTP, HTTPS, RTMP or RTSP URL"},
        {"OPEN_STREAM TAB", open_stream("http://a\tb"), kArg,
         "OPEN_STREAM requires an HTTP, HTTPS, RTMP or RTSP URL"},
        {"OPEN_STREAM bad url and no playId", packet("OPEN_STREAM", Json{{"url", "bad"}}), kArg,
         "Expected string: playId"},
        // CAST_START and CAST_STOP.
        {"CAST_START media 1", cast_start(), "", ""},
        {"CAST_START media 2 without codec",
         cast_start({{"mediaVersion", 2}, {"codec", nullptr}, {"width", nullptr}}), "", ""},
        {"CAST_START webrtc 1", cast_start({{"mode", "webrtc"}, {"codec", nullptr}}), "", ""},
        {"CAST_START webrtc 2", cast_start({{"mode", "webrtc"}, {"mediaVersion", 2}}), kArg,
         "Unsupported cast configuration"},
        {"CAST_START version 0", cast_start({{"mediaVersion", 0}}), kArg,
         "Unsupported cast configuration"},
        {"CAST_START version 4", cast_start({{"mediaVersion", 4}}), kArg,
         "Integer exceeds limit: mediaVersion"},
        {"CAST_START other mode", cast_start({{"mode", "Media"}}), kArg,
         "Unsupported cast configuration"},
        {"CAST_START port 0", cast_start({{"port", 0}}), kArg, "Unsupported cast configuration"},
        {"CAST_START width 15", cast_start({{"width", 15}}), kArg,
         "Unsupported cast configuration"},
        {"CAST_START width 1281", cast_start({{"width", 1281}}), kArg,
         "Integer exceeds limit: width"},
        {"CAST_START height 15", cast_start({{"height", 15}}), kArg,
         "Unsupported cast configuration"},
        {"CAST_START fps 0", cast_start({{"fps", 0}}), kArg, "Unsupported cast configuration"},
        {"CAST_START codec h265", cast_start({{"codec", "h265"}}), kArg,
         "Unsupported cast configuration"},
        {"CAST_START without port", cast_start({{"port", nullptr}}), kArg,
         "Expected integer: port"},
        {"CAST_STOP", packet("CAST_STOP", Json{{"streamId", "c1"}}), "", ""},
        {"CAST_STOP without stream", packet("CAST_STOP", Json::object()), kArg,
         "Expected string: streamId"},
        // Storage group.
        {"STORAGE_PROBE", packet("STORAGE_PROBE", Json{{"protocol", "smb"}}), "", ""},
        {"STORAGE_PROBE upper case", packet("STORAGE_PROBE", Json{{"protocol", "SMB"}}), kArg,
         "Unsupported storage protocol"},
        {"LOAD_REMOTE", load_remote(), "", ""},
        {"LOAD_REMOTE root /", with_storage({{"root", "/"}}), "", ""},
        {"LOAD_REMOTE no storage", without_payload_member(load_remote(), "storage"), "json", ""},
        {"FILE_REMOTE no storage", without_payload_member(file_remote(), "storage"), "json", ""},
        {"LOAD_REMOTE storage array", load_remote({{"storage", Json::array()}}), kArg,
         "Expected string: protocol"},
        {"LOAD_REMOTE ftps", with_storage({{"protocol", "ftps"}}), "", ""},
        {"LOAD_REMOTE http protocol", with_storage({{"protocol", "http"}}), kArg,
         "Unsupported storage protocol"},
        {"LOAD_REMOTE host with at", with_storage({{"host", "u@nas"}}), kArg,
         "Invalid storage endpoint"},
        {"LOAD_REMOTE host with slash", with_storage({{"host", "nas/x"}}), kArg,
         "Invalid storage endpoint"},
        {"LOAD_REMOTE host with TAB", with_storage({{"host", "nas\tx"}}), kArg,
         "Invalid storage endpoint"},
        {"LOAD_REMOTE port 0", with_storage({{"port", 0}}), kArg, "Invalid storage endpoint"},
        {"LOAD_REMOTE port 65536", with_storage({{"port", 65536}}), kArg,
         "Integer exceeds limit: port"},
        {"LOAD_REMOTE empty username", with_storage({{"username", ""}}), "", ""},
        {"LOAD_REMOTE 1024-byte password", with_storage({{"password", std::string(1024, 'p')}}), "",
         ""},
        {"LOAD_REMOTE 1025-byte password", with_storage({{"password", std::string(1025, 'p')}}),
         kArg, "Invalid storage credentials"},
        {"LOAD_REMOTE missing password", with_storage({{"password", nullptr}}), kArg,
         "Invalid storage credentials"},
        {"LOAD_REMOTE numeric username", with_storage({{"username", 7}}), kArg,
         "Invalid storage credentials"},
        {"LOAD_REMOTE root ..", with_storage({{"root", "/a/.."}}), kArg, "Invalid remote path"},
        {"LOAD_REMOTE path /../", load_remote({{"path", "/a/../b"}}), kArg, "Invalid remote path"},
        {"LOAD_REMOTE path ends /..", load_remote({{"path", "/a/.."}}), kArg,
         "Invalid remote path"},
        {"LOAD_REMOTE path ends /.", load_remote({{"path", "/a/."}}), kArg, "Invalid remote path"},
        {"LOAD_REMOTE path /./", load_remote({{"path", "/./a"}}), kArg, "Invalid remote path"},
        {"LOAD_REMOTE path relative", load_remote({{"path", "a/b"}}), kArg, "Invalid remote path"},
        {"LOAD_REMOTE path backslash", load_remote({{"path", "/a\\b"}}), kArg,
         "Invalid remote path"},
        {"LOAD_REMOTE path ... and //", load_remote({{"path", "/.../a//b"}}), "", ""},
        {"LOAD_REMOTE text/plain", load_remote({{"mimeType", "text/plain"}}), kArg,
         "Unsupported remote media type"},
        {"LOAD_REMOTE text/plain without playId",
         load_remote({{"mimeType", "text/plain"}, {"playId", nullptr}}), kArg,
         "Expected string: playId"},
        {"LOAD_REMOTE image", load_remote({{"mimeType", "image/png"}}), "", ""},
        {"FILE_REMOTE text/plain", file_remote(), "", ""},
        {"FILE_REMOTE without transferId", file_remote({{"transferId", nullptr}}), kArg,
         "Expected string: transferId"},
        {"storage before path", load_remote({{"storage", {{"host", "a@b"}}}, {"path", "x"}}), kArg,
         "Invalid storage endpoint"},
    };
}

// Uses EXPECT checks throughout, so one failing row does not hide the results of the rows after
// it.
TEST(ControlPacket, TableOfPackets) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Copied into a std::string so that the comparisons below look at the text and not at
        // pointer values.
        const std::string code = c.code;
        if (code.empty()) {
            EXPECT_NO_THROW(validate_control_packet(c.packet));
        } else if (code == "json") {
            // Only the exception type is checked, since the message text belongs to the JSON
            // library. This is the case of a payload with no "storage" member at all.
            EXPECT_THROW(validate_control_packet(c.packet), nlohmann::json::out_of_range);
        } else {
            // Written out by hand because EXPECT_THROW checks just the type, while these rows also
            // need the code and the message. An exception of another type is not caught here and
            // ends the whole test as a failure.
            try {
                validate_control_packet(c.packet);
                // Reached only when validation returns normally. It records the failure without
                // throwing, so the loop goes on.
                ADD_FAILURE() << "accepted";
            } catch (const Error& error) {
                EXPECT_EQ(error.code(), code);
                // Compares characters, not pointers. The message includes the member's name, which
                // is how rows with two faults tell which check came first.
                EXPECT_STREQ(error.what(), c.message);
            }
        }
    }
}

// Tests the helper itself. If padded(8193) produced, say, 9000 bytes, the table would still pass,
// yet it would no longer test the limit.
TEST(ControlPacket, PaddedPacketsHaveTheIntendedSize) {
    EXPECT_EQ(padded(8192).dump().size(), 8192u);
    EXPECT_EQ(padded(8193).dump().size(), 8193u);
}

TEST(ControlPacket, EveryCommandTypeHasAPassingPacket) {
    // Guards the 16-name set against a dropped or misspelt name.
    const std::vector<Json> valid{load("https://a"),
                                  packet("PLAY", Json::object()),
                                  packet("PAUSE", Json::object()),
                                  packet("SEEK", {{"positionMs", 1}}),
                                  volume(0.5),
                                  track("1:1"),
                                  packet("STOP", Json::object()),
                                  file_offer(),
                                  packet("FILE_CANCEL", {{"transferId", "t"}}),
                                  cast_start(),
                                  packet("CAST_STOP", {{"streamId", "c"}}),
                                  open_url("https://a"),
                                  open_stream("https://a"),
                                  packet("STORAGE_PROBE", {{"protocol", "webdav"}}),
                                  load_remote(),
                                  file_remote()};
    // Stops the test if an entry was dropped. The count does not show that the types differ, so
    // keep exactly one packet per command when the set changes, and update the number with it.
    ASSERT_EQ(valid.size(), 16u);
    for (const auto& p : valid) {
        // These packets have no row name, so the JSON text identifies the one that failed.
        SCOPED_TRACE(p.dump());
        EXPECT_NO_THROW(validate_control_packet(p));
    }
}

}  // namespace
}  // namespace velvane
