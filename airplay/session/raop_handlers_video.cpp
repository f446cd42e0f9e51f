// URL video, photos, /server-info and the reverse-channel events. Server
// thread only (see raop_video.h).
#include "airplay/session/raop_video.h"

#include "airplay/base/plist_util.h"
#include "airplay/base/utils.h"
#include "airplay/discovery/dnssd.h"
#include "platform/host_addresses.hpp"

#include <plist/plist.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The 256-byte fields filled by copy_id hold 255 characters and a NUL, so an id within this limit
// is stored whole and later compares equal with strcmp. A longer one would be cut and could never
// match its own session again.
constexpr size_t max_session_id = 255;
constexpr size_t max_item_id = 255;
constexpr size_t max_url = 8192;
constexpr size_t max_photo_key = 256;
// The limit is well below the largest int, which the cast of the photo size to int in
// photo_request relies on.
constexpr size_t max_photo = 8388608;
constexpr size_t max_plist_body = 65536;
// Upper bound in seconds for a start position, and the ceiling video_number puts on the numbers it
// reads.
constexpr double max_seconds = 1000000000.0;

// substr clamps to the length of the text, so a text shorter than the prefix simply compares
// unequal: "/pl" against "/play" gives false.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Writes only the status line and leaves the body null; http_handler_video then adds the zero
// length. The caller must return afterwards, since nothing here stops the request.
void refuse(rtsp_reply *reply, int code, const char *reason) {
    rtsp_reply_status(reply, "HTTP/1.1", code, reason);
}

using plist_util::owned;

// A binary property list that must be a dictionary; null otherwise. The
// magic is checked first so that other bodies never reach the parser.
owned parse_dictionary(const char *data, size_t size) {
    // The order matters: memcmp reads eight bytes, so the null and length tests have to come
    // before it.
    if (data == nullptr || size < 8 || size > max_plist_body || std::memcmp(data, "bplist00", 8) != 0) {
        return nullptr;
    }
    return plist_util::parse_dict(data, size, max_plist_body);
}

// A text item of a dictionary; a missing item, another type or a text
// holding a NUL gives false.
bool dict_text(plist_t dict, const char *key, std::string_view &out) {
    return plist_util::dict_text(dict, key, out);
}

// A real or integer item. 1 read, 0 absent, -1 present with another type.
// libplist has no signed reader: a negative integer reads as a huge value,
// which every range check here then refuses.
int dict_number(plist_t dict, const char *key, double &out) {
    // The item is borrowed from the dictionary and must not be freed here. On 0 and -1 the output
    // keeps its old value, so callers use it only after a result of 1.
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr) {
        return 0;
    }
    if (plist_get_node_type(item) == PLIST_REAL) {
        double value = 0;
        plist_get_real_val(item, &value);
        out = value;
        return 1;
    }
    if (plist_get_node_type(item) == PLIST_UINT) {
        uint64_t value = 0;
        plist_get_uint_val(item, &value);
        // Above 2^53 the conversion to double rounds, which does no harm because values over
        // max_seconds are refused anyway. An integer of -1 arrives as about 1.8e19.
        out = static_cast<double>(value);
        return 1;
    }
    return -1;
}

// The XML text of a property list as a malloc'd body; its length or 0.
int xml_body(plist_t root, char **body) {
    *body = nullptr;
    char *xml = nullptr;  // must be null on entry, or libplist writes nothing
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (xml == nullptr || length == 0) {
        if (xml != nullptr) {
            plist_to_xml_free(xml);
        }
        return 0;
    }
    // The XML is copied because libplist's buffer has its own release function, while reply bodies
    // are released with free(), as set_body does. The copy has exactly length bytes and no
    // terminating NUL.
    char *copy = static_cast<char *>(std::malloc(length));
    if (copy != nullptr) {
        std::memcpy(copy, xml, length);
    }
    plist_to_xml_free(xml);
    *body = copy;
    // A failed allocation returns 0 together with a null body, which set_body takes as having
    // nothing to send.
    return copy != nullptr ? static_cast<int>(length) : 0;
}

// Takes ownership of text: it is either freed here or becomes the reply body. A body set earlier
// is freed first, so *body must be null or malloc'd on entry. Without usable text neither the old
// body nor the headers change.
void set_body(rtsp_reply *reply, const char *type, char *text, int text_length, char **body,
              int *length) {
    if (text == nullptr || text_length <= 0) {
        std::free(text);
        return;
    }
    std::free(*body);
    *body = text;
    *length = text_length;
    rtsp_reply_header(reply, "Content-Type", type);
}

// Cuts at 255 bytes and terminates the field in any case. An empty id writes just the NUL, which
// is how a /play without an item id clears the previous media_item_id.
void copy_id(char (&field)[256], std::string_view id) {
    const size_t n = id.size() < sizeof field - 1 ? id.size() : sizeof field - 1;
    std::memcpy(field, id.data(), n);
    field[n] = '\0';
}

// Makes the connection the owner, as a sender taking over playback does, and
// then leaves playback without an owner: after URL video or a photo no
// connection owns the RTSP streams until the next SETUP. Clearing is a plain
// reset, not a second owner change, so that the requesting connection is not
// closed and no further slot is called.
// When the connection already owns playback its streams end here, as a
// previous owner's do on a change: left running without an owner they would
// be out of reach of its own TEARDOWN and of the next sender's take-over.
void take_and_clear_owner(raop_conn *conn) {
    raop_t *raop = conn->raop;
    // The owner is cleared before the session is destroyed, so raop_set_playback_owner below meets
    // a change from no owner to this connection, not from the connection to itself.
    if (raop->playback_owner == conn) {
        airlog_write(raop->log, AIRLOG_INFO, "Playback owner leaves its streams for URL video or a photo");
        raop->playback_owner = nullptr;
        raop_conn_destroy_session(conn);  // the owner change below tells the program
    }
    raop_set_playback_owner(raop, conn);
    raop->playback_owner = nullptr;
}

// Returns one of its own literals and not the sender's text, so the log gets only known names. The
// whole remainder of the URL is compared: "volume" is found, but "volume=1" gives "other".
const char *property_name(std::string_view name) {
    static const char *const known[] = {"actionAtItemEnd",     "selectedMediaArray",
                                        "reverseEndTime",      "forwardEndTime",
                                        "interstitialEvents",  "textMarkupArray",
                                        "isInterestedInDateRange", "volume"};
    for (const char *k : known) {
        if (name == k) {
            return k;
        }
    }
    return "other";
}

// Brings a state into 0 to 5. Anything outside becomes 3, which is named "stopped" and has no
// reason, so a bad value from the program is not reported as an end or an error.
int map_state(int state) { return state >= 0 && state <= 5 ? state : 3; }

// The struct is value-initialised first, so a program without the callback yields default values,
// not leftover stack contents.
raop_playback_info query(raop_t *raop) {
    raop_playback_info info{};
    if (raop->callbacks.query_playback != nullptr) {
        raop->callbacks.query_playback(raop->callbacks.context, &info);
    }
    return info;
}

// ---- PUT /photo ----

void photo_request(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, const char *session) {
    raop_t *raop = conn->raop;
    const char *action_header = rtsp_msg_header(request, "X-Apple-AssetAction");
    const char *key_header = rtsp_msg_header(request, "X-Apple-AssetKey");
    // Without an action header the request is treated as "display". The key falls back to an empty
    // text, and key_header stays available to tell a missing key from an empty one.
    const std::string_view action = action_header != nullptr ? action_header : "display";
    const std::string_view key = key_header != nullptr ? key_header : "";
    size_t size = 0;
    const char *data = rtsp_msg_body(request, &size);
    // A null body counts as zero bytes, which makes has_body false and lets the size == 0 test of
    // displayCached hold.
    if (data == nullptr) {
        size = 0;
    }
    const bool has_body = size >= 1 && size <= max_photo;
    // An unknown action matches no branch, stays invalid and gets 400. "display" may come without
    // a key, "cacheOnly" needs both a key and a picture, and "displayCached" needs a key and must
    // not carry a body.
    bool valid = false;
    if (action == "display") {
        valid = key.size() <= max_photo_key && has_body;
    } else if (action == "cacheOnly") {
        valid = key_header != nullptr && !key.empty() && key.size() <= max_photo_key && has_body;
    } else if (action == "displayCached") {
        valid = key_header != nullptr && !key.empty() && key.size() <= max_photo_key && size == 0;
    }
    if (!valid) {
        refuse(reply, 400, "Invalid photo request");
        return;
    }
    // A displayCached request that is well formed but cannot be served gets 412, which the sender
    // can tell apart from the 400 of a malformed one.
    const bool cached = action == "displayCached";
    if (raop->callbacks.photo_request == nullptr) {
        refuse(reply, cached ? 412 : 400, "Photo unavailable");
        return;
    }
    const std::string action_text(action), key_text(key);
    // The callback hands back a path that is released with free() below, so it has to come from
    // malloc. For displayCached it receives an empty text and length 0 in place of picture bytes.
    char *path = raop->callbacks.photo_request(raop->callbacks.context, action_text.c_str(),
                                               key_text.c_str(), session, cached ? "" : data,
                                               cached ? 0 : static_cast<int>(size));
    if (path == nullptr) {
        refuse(reply, cached ? 412 : 400, "Photo unavailable");
        return;
    }
    airlog_write(raop->log, AIRLOG_INFO, "Photo request: action=%s bytes=%d", action_text.c_str(),
                 static_cast<int>(size));
    // A cacheOnly request skips this block: the owner, the active session and what is on screen
    // stay as they were.
    if (action == "display" || cached) {
        take_and_clear_owner(conn);
        copy_id(raop->video_session_id, session);
        // While this flag is set http_video_event_tick sends nothing; the next accepted /play
        // clears it.
        raop->photo_shown = true;
        // The path is freed right after this call, so the callback must copy it if it needs the
        // text later.
        if (raop->callbacks.show_photo != nullptr) {
            raop->callbacks.show_photo(raop->callbacks.context, path);
        }
    }
    std::free(path);
}

// ---- POST /play ----

struct play_request {
    std::string url;
    // Tells a request without a URL from one with an empty URL; play_acceptable refuses both.
    bool has_url = false;
    std::string item;
    double start = 0;
    // True when start is a share from 0 to 1, false when it is in seconds. The defaults together
    // mean playing from the beginning.
    bool fraction = true;
};

// Fills play from a dictionary body. Texts are copied with assign, so play does not depend on the
// tree that root frees on return. A result of false may leave play half filled; the caller must
// then drop it.
bool parse_binary_play(const char *data, size_t size, play_request &play) {
    owned root(parse_dictionary(data, size));
    if (root.get() == nullptr) {
        return false;
    }
    std::string_view text;
    if (dict_text(root.get(), "Content-Location", text)) {
        play.url.assign(text);
        play.has_url = true;
    }
    // The item id is optional, but one that is present and unusable refuses the whole request. The
    // length limit keeps copy_id from cutting it, so that a later playlistRemove can match it
    // exactly.
    if (plist_dict_get_item(root.get(), "uuid") != nullptr) {
        if (!dict_text(root.get(), "uuid", text) || text.empty() || text.size() > max_item_id ||
            text.find('\0') != std::string_view::npos) {
            return false;
        }
        play.item.assign(text);
    }
    double value = 0;
    // Seconds win over the share: when both items are present, Start-Position is not even looked
    // at. Start-Position-Seconds of 90 gives start 90 with fraction false; Start-Position of 0.25
    // alone gives 0.25 with fraction true.
    const int seconds = dict_number(root.get(), "Start-Position-Seconds", value);
    if (seconds < 0) {
        return false;
    }
    if (seconds > 0) {
        play.start = value;
        play.fraction = false;
        return true;
    }
    const int fraction = dict_number(root.get(), "Start-Position", value);
    if (fraction < 0) {
        return false;
    }
    play.start = fraction > 0 ? value : 0.0;
    play.fraction = true;
    return true;
}

// Reads "Name: value" lines with case-sensitive names. Unknown lines are ignored, and of repeated
// lines the last one wins.
bool parse_text_play(const char *data, size_t size, play_request &play) {
    const std::string_view body(data, size);
    if (body.find('\0') != std::string_view::npos) {
        return false;
    }
    size_t at = 0;
    // CR and LF each end a line, so CRLF adds an empty line that matches nothing. For "A\r\nB" the
    // starts are 0, 2 and 3; the last line has no line end, end becomes 4 and at becomes 5, past
    // the size, which ends the loop.
    while (at <= body.size()) {
        size_t end = body.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        std::string_view line = body.substr(at, end - at);
        at = end + 1;
        // The argument is the length of the matched name with its colon, 17 or 15 below. Only
        // leading spaces are dropped; a trailing space stays in the value, and
        // video_url_acceptable then refuses such a URL.
        const auto value_of = [&line](size_t prefix) {
            std::string_view value = line.substr(prefix);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return std::string(value);
        };
        if (starts_with(line, "Content-Location:")) {
            play.url = value_of(17);
            play.has_url = true;
        } else if (starts_with(line, "Start-Position:")) {
            double value = 0;
            // video_number returns 0 on success and accepts up to max_seconds; the tighter limit
            // of 1.0 for a share is applied in play_acceptable.
            if (video_number(value_of(15).c_str(), &value) != 0) {
                return false;
            }
            play.start = value;
            play.fraction = true;
        }
    }
    return true;
}

bool play_acceptable(const play_request &play) {
    // The NUL test has to precede c_str(): the URL check would see only the part before the NUL
    // and pass judgement on a shortened text.
    if (!play.has_url || play.url.find('\0') != std::string::npos ||
        !video_url_acceptable(play.url.c_str())) {
        return false;
    }
    if (!std::isfinite(play.start) || play.start < 0) {
        return false;
    }
    // The unit decides the limit: a start of 1.5 is refused as a share but accepted as seconds.
    return play.fraction ? play.start <= 1.0 : play.start <= max_seconds;
}

// Used for the log line only, so that the URL itself is not written there. The text may stand
// anywhere in the URL, and one holding both ".m3u8" and ".mp4" counts as "hls".
const char *media_kind(const std::string &url) {
    if (url.find(".m3u8") != std::string::npos) return "hls";
    if (url.find(".mp4") != std::string::npos) return "mp4";
    return "other";
}

void play_request_handler(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply,
                          const char *session) {
    // The checks come before the first change of state, so a refused /play leaves the current
    // session, its channels and its playback untouched.
    raop_t *raop = conn->raop;
    size_t size = 0;
    const char *data = rtsp_msg_body(request, &size);
    if (data == nullptr || size < 1 || size > max_plist_body) {
        refuse(reply, 400, "Unsupported media request");
        return;
    }
    play_request play;
    // The form is chosen by the first eight bytes of the body, not by a header. A size above 7 is
    // what memcmp needs to read them.
    const bool binary = size > 7 && std::memcmp(data, "bplist00", 8) == 0;
    const bool parsed = binary ? parse_binary_play(data, size, play) : parse_text_play(data, size, play);
    if (!parsed || !play_acceptable(play)) {
        refuse(reply, 400, "Unsupported media request");
        return;
    }
    // The player would connect to this host's own loopback services on a
    // remote sender's word; only a sender on this host may name them.
    if (velvane::names_loopback_host(velvane::url_host(play.url)) &&
        !velvane::is_this_host_address(conn->remote, static_cast<size_t>(conn->remote_length))) {
        refuse(reply, 400, "Unsupported media request");
        return;
    }
    // A new session playing closes the reverse channels of any other one;
    // the channels of this session report its new item from the start.
    const int channels = srv_count_connections(raop->server, SRV_KIND_EVENT);
    for (int n = 1; n <= channels; ++n) {
        auto *channel = static_cast<raop_conn *>(srv_find_connection(raop->server, SRV_KIND_EVENT, n));
        if (channel == nullptr || channel->session_id == nullptr) {
            continue;
        }
        if (std::strcmp(channel->session_id, session) == 0) {
            // -1 lies outside the 0 to 5 that map_state can return, so the next tick finds a
            // difference and sends the current state even if it equals the last one reported.
            channel->last_event_state = -1;
        } else {
            srv_drop_connection_later(raop->server, channel);
        }
    }
    airlog_write(raop->log, AIRLOG_INFO,
                 "URL play: connection_type=%d saved_session=%d reverse_count=%d media=%s "
                 "start=%.3f fraction=%d",
                 conn->kind, conn->session_id != nullptr ? 1 : 0, channels, media_kind(play.url),
                 play.start, play.fraction ? 1 : 0);
    // Former ownership ends before the new session is recorded, and the program is told last, when
    // the session, item and photo flag already describe the new playback.
    take_and_clear_owner(conn);
    copy_id(raop->video_session_id, session);
    // Without an item id this stores an empty text, so a playlistRemove for the previous item no
    // longer matches.
    copy_id(raop->media_item_id, play.item);
    raop->photo_shown = false;
    if (raop->callbacks.on_url_play != nullptr) {
        // The URL belongs to the local play object and is gone after this handler returns, so the
        // pointer holds only during the call.
        raop->callbacks.on_url_play(raop->callbacks.context, play.url.c_str(), play.start,
                                    play.fraction);
    }
}

// ---- POST /reverse ----

// A session's reverse channels are kept open while it plays, whatever the
// idle limit: a session keeps only its newest few, and a new one closes the
// oldest, so that repeated POST /reverse cannot pile up exempt connections.
constexpr int kReverseChannelsPerSession = 2;
// The first channel gets serial 1 and later ones get higher numbers, so a larger serial means a
// newer channel, whatever order the server lists them in.
std::atomic<uint64_t> reverse_serials{0};

void close_older_reverse_channels(raop_conn *conn) {
    raop_t *raop = conn->raop;
    // Without a session id there is nothing to group by, so the limit does not apply to such a
    // connection.
    if (conn->session_id == nullptr) {
        return;
    }
    std::vector<raop_conn *> same;
    const int channels = srv_count_connections(raop->server, SRV_KIND_EVENT);
    for (int n = 1; n <= channels; ++n) {
        auto *channel = static_cast<raop_conn *>(srv_find_connection(raop->server, SRV_KIND_EVENT, n));
        if (channel != nullptr && channel != conn && channel->session_id != nullptr &&
            std::strcmp(channel->session_id, conn->session_id) == 0) {
            same.push_back(channel);
        }
    }
    // Newest first, so the tail of the list holds the channels to close.
    std::sort(same.begin(), same.end(),
              [](const raop_conn *a, const raop_conn *b) { return a->reverse_serial > b->reverse_serial; });
    // The new connection takes one of the places and is not in the list, hence the minus one. With
    // a limit of 2 and existing serials 9, 7 and 4, index 0 (serial 9) is kept and 7 and 4 are
    // closed, leaving two with the new one.
    for (size_t k = kReverseChannelsPerSession - 1; k < same.size(); ++k) {
        airlog_write(raop->log, AIRLOG_INFO, "Closing an older reverse channel of the same session");
        srv_drop_connection_later(raop->server, same[k]);
    }
}

void reverse_request(raop_conn *conn, rtsp_reply *reply) {
    raop_t *raop = conn->raop;
    airlog_write(raop->log, AIRLOG_INFO, "Video reverse: connection_type=%d saved_session=%d",
                 conn->kind, conn->session_id != nullptr ? 1 : 0);
    close_older_reverse_channels(conn);
    conn->reverse_serial = ++reverse_serials;
    // Marks that no state has been reported yet, so a channel opened in mid-playback gets the
    // current state at the next tick that sends for its session.
    conn->last_event_state = -1;
    // The kind is kept in two places and both must change: http_video_keep_when_idle reads this
    // field, while the channel loops find connections through the kind given to the server.
    conn->kind = SRV_KIND_EVENT;
    srv_set_connection_kind(raop->server, conn, SRV_KIND_EVENT);
    // http_handler_video recognises this status at the start of the reply and leaves out
    // Content-Length, so the version and code must stay as they are written here.
    rtsp_reply_status(reply, "HTTP/1.1", 101, "Switching Protocols");
    rtsp_reply_header(reply, "Connection", "Upgrade");
    rtsp_reply_header(reply, "Upgrade", "PTTH/1.0");
}

// ---- POST /action ----

const char *action_name(std::string_view type) {
    // As with property_name, the log gets one of these literals or "other", not the sender's text.
    static const char *const known[] = {"playlistRemove", "playlistInsert", "playlistAdd",
                                        "unhandledURLResponse"};
    for (const char *k : known) {
        if (type == k) {
            return k;
        }
    }
    return "other";
}

// Only playlistRemove is carried out. The shape is checked before the type, so an action without a
// params dictionary gets 400 even if its type is unsupported, and 501 is left for well-formed
// actions. The nodes read below belong to root and are not freed separately.
void action_request(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply) {
    raop_t *raop = conn->raop;
    size_t size = 0;
    const char *data = rtsp_msg_body(request, &size);
    owned root(parse_dictionary(data, data != nullptr ? size : 0));
    if (root.get() == nullptr) {
        airlog_write(raop->log, AIRLOG_INFO, "Video action: type=%s params=%d", "other", 0);
        refuse(reply, 400, "Invalid action");
        return;
    }
    std::string_view type;
    const bool has_type = dict_text(root.get(), "type", type);
    plist_t params = plist_dict_get_item(root.get(), "params");
    const bool params_dict = params != nullptr && plist_get_node_type(params) == PLIST_DICT;
    airlog_write(raop->log, AIRLOG_INFO, "Video action: type=%s params=%d",
                 has_type ? action_name(type) : "other", params_dict ? 1 : 0);
    if (!has_type || !params_dict) {
        refuse(reply, 400, "Invalid action");
        return;
    }
    if (type != "playlistRemove") {
        refuse(reply, 501, "Unsupported action");
        return;
    }
    plist_t item = plist_dict_get_item(params, "item");
    std::string_view uuid;
    if (item == nullptr || plist_get_node_type(item) != PLIST_DICT || !dict_text(item, "uuid", uuid) ||
        uuid.empty() || uuid.size() > max_item_id) {
        refuse(reply, 400, "Invalid media item");
        return;
    }
    // An empty media_item_id means that no item is known. Removing an item other than the current
    // one is only logged and is not an error.
    const bool current = raop->media_item_id[0] != '\0' && uuid == raop->media_item_id;
    airlog_write(raop->log, AIRLOG_INFO, "Video item removed: current=%d", current ? 1 : 0);
    if (current) {
        // Cleared before the stop, so a repeated removal of the same item does not stop playback
        // twice. The session id is kept, so the session still receives its state events.
        raop->media_item_id[0] = '\0';
        if (raop->callbacks.on_url_stop != nullptr) {
            raop->callbacks.on_url_stop(raop->callbacks.context);
        }
    }
}

// ---- /scrub, /rate, /playback-info ----

bool playback_value(const char *url, double &value) {
    // Takes what follows the first equals sign: "/scrub?position=12.5" yields 12.5. The url must
    // be NUL-terminated, which is why callers pass the original text and not a view.
    const char *equals = std::strchr(url, '=');
    return equals != nullptr && video_number(equals + 1, &value) == 0;
}

// Answers /scrub with two text lines and anything else with the property list. If a body cannot be
// built, none is set and the sender gets an empty answer.
void playback_query(raop_conn *conn, const char *url, rtsp_reply *reply, char **body, int *length) {
    const raop_playback_info info = query(conn->raop);
    if (std::strcmp(url, "/scrub") == 0) {
        // Room for the longest "%.6f" of a double (about 317 characters) twice.
        char text[768];
        const int n = std::snprintf(text, sizeof text, "duration: %.6f\r\nposition: %.6f\r\n",
                                    info.duration, info.position);
        // snprintf returns the length it wanted to write, so a value of sizeof text or more means
        // the text was cut.
        if (n <= 0 || n >= static_cast<int>(sizeof text)) {
            return;
        }
        const int used = n;
        char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(used)));
        if (copy != nullptr) {
            std::memcpy(copy, text, static_cast<size_t>(used));
        }
        set_body(reply, "text/parameters", copy, used, body, length);
        return;
    }
    char *xml = nullptr;
    const int n = http_playback_info(&info, &xml);
    set_body(reply, "text/x-apple-plist+xml", xml, n, body, length);
}

// libplist containers take ownership of what is put into them: the numbers belong to range and
// range to the array, so freeing the root releases them.
void append_range(plist_t array, double start, double duration) {
    plist_t range = plist_new_dict();
    plist_dict_set_item(range, "duration", plist_new_real(duration));
    plist_dict_set_item(range, "start", plist_new_real(start));
    plist_array_append_item(array, range);
}

}  // namespace

// Reads a number from 0 to max_seconds. Returns 0 on success and -1 on failure, and writes the
// output only on success.
int video_number(const char *text, double *out) {
    double value = 0;
    if (text == nullptr || out == nullptr || text[0] == '\0' || parse_decimal_number(text, &value) != 0 ||
        !std::isfinite(value) || value < 0 || value > max_seconds) {
        return -1;
    }
    *out = value;
    return 0;
}

// Returns 1 for an acceptable URL and 0 otherwise, the reverse of video_number's convention. It
// checks form only; whether the host may be reached is decided in play_request_handler.
int video_url_acceptable(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    const std::string_view url(text);
    if (url.size() > max_url) {
        return 0;
    }
    for (const char ch : url) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the test
        // against the space. Converted first, they pass.
        const auto byte = static_cast<unsigned char>(ch);
        // Spaces and control characters, line ends among them, are refused. A backslash is too,
        // since some URL parsers read it as a slash and would find a different host.
        if (byte <= ' ' || byte == 127 || byte == '\\') {
            return 0;
        }
    }
    size_t scheme = 0;
    if (starts_with(url, "http://")) {
        scheme = 7;
    } else if (starts_with(url, "https://")) {
        scheme = 8;
    } else {
        return 0;
    }
    const std::string_view rest = url.substr(scheme);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return 0;
    }
    std::string_view port;
    bool has_port = false;
    if (authority.front() == '[') {
        // A closing bracket at index 1 means empty brackets. For "[::1]:8080" it is at 4, the rest
        // is ":8080" and the port "8080".
        const size_t close = authority.find(']');
        if (close == std::string_view::npos || close < 2) {
            return 0;
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return 0;
            }
            port = after.substr(1);
            has_port = true;
        }
    } else {
        // Splitting at the first colon also refuses an IPv6 address without brackets: either it
        // starts with a colon, or the supposed port contains one and fails the digit test.
        const size_t colon = authority.find(':');
        if (colon == 0) {
            return 0;
        }
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            has_port = true;
        }
    }
    if (has_port) {
        // Five digits at most keep value at or below 99999, so the sum cannot overflow before the
        // range test. A colon with nothing after it is refused.
        if (port.empty() || port.size() > 5) {
            return 0;
        }
        long value = 0;
        for (const char ch : port) {
            if (ch < '0' || ch > '9') {
                return 0;
            }
            value = value * 10 + (ch - '0');
        }
        if (value < 1 || value > 65535) {
            return 0;
        }
    }
    return 1;
}

// States 3, 4 and 5 share the name "stopped"; video_state_reason tells them apart, with "ended"
// for 4, "error" for 5 and null for 3.
const char *video_state_name(int state) {
    switch (map_state(state)) {
    case 0:
        return "loading";
    case 1:
        return "playing";
    case 2:
        return "paused";
    default:
        return "stopped";
    }
}

const char *video_state_reason(int state) {
    switch (map_state(state)) {
    case 4:
        return "ended";
    case 5:
        return "error";
    default:
        return nullptr;
    }
}

void http_handler_server_info(raop_conn *conn, rtsp_msg *, rtsp_reply *reply, char **body,
                              int *length) {
    raop_t *raop = conn->raop;
    int hw_length = 0;
    // Without an advertiser there is no hardware address. The reply is still built, with an empty
    // text under both address keys.
    const char *hw = raop->dnssd != nullptr ? advert_hw_addr(raop->dnssd, &hw_length) : nullptr;
    // Each of up to 32 bytes takes two hex digits and a separator. The last needs no separator,
    // which leaves one place for the NUL: 64 + 31 + 1 = 96.
    char mac[3 * 32] = "";
    if (hw == nullptr || hw_length <= 0 || hw_length > 32 ||
        hex_colon(mac, sizeof mac, reinterpret_cast<const uint8_t *>(hw),
                  static_cast<size_t>(hw_length)) != 0) {
        mac[0] = '\0';
    }
    // root owns the nodes added to it, so they are released together when the handler returns.
    owned root(plist_new_dict());
    plist_dict_set_item(root.get(), "features", plist_new_uint(667));
    plist_dict_set_item(root.get(), "macAddress", plist_new_string(mac));
    plist_dict_set_item(root.get(), "model", plist_new_string("AppleTV3,2"));
    plist_dict_set_item(root.get(), "osBuildVersion", plist_new_string("12B435"));
    plist_dict_set_item(root.get(), "protovers", plist_new_string("1.0"));
    plist_dict_set_item(root.get(), "srcvers", plist_new_string("220.68"));
    plist_dict_set_item(root.get(), "vv", plist_new_uint(2));
    plist_dict_set_item(root.get(), "deviceid", plist_new_string(mac));
    char *xml = nullptr;
    const int n = xml_body(root.get(), &xml);
    set_body(reply, "text/x-apple-plist+xml", xml, n, body, length);
}

// Returns the body length, or 0 with a null body on failure. The caller owns the malloc'd body;
// playback_query hands it on to set_body.
int http_playback_info(const raop_playback_info *info, char **body) {
    if (body == nullptr) {
        return 0;
    }
    *body = nullptr;
    if (info == nullptr) {
        return 0;
    }
    owned root(plist_new_dict());
    plist_dict_set_item(root.get(), "duration", plist_new_real(info->duration));
    plist_dict_set_item(root.get(), "position", plist_new_real(info->position));
    plist_dict_set_item(root.get(), "rate", plist_new_real(static_cast<double>(info->rate)));
    plist_dict_set_item(root.get(), "readyToPlay", plist_new_uint(info->ready_to_play != 0 ? 1 : 0));
    plist_dict_set_item(root.get(), "playbackBufferEmpty",
                        plist_new_uint(info->playback_buffer_empty != 0 ? 1 : 0));
    plist_dict_set_item(root.get(), "playbackBufferFull",
                        plist_new_uint(info->playback_buffer_full != 0 ? 1 : 0));
    plist_dict_set_item(root.get(), "playbackLikelyToKeepUp",
                        plist_new_uint(info->playback_likely_to_keep_up != 0 ? 1 : 0));
    plist_t loaded = plist_new_array();
    // loaded_until is a position, not a length: at position 30 with loaded_until 42 the range
    // starts at 30 and lasts 12. If it is not ahead of the position, the array is sent empty, but
    // the key is still there.
    const double loaded_duration = info->loaded_until - info->position;
    if (loaded_duration > 0) {
        append_range(loaded, info->position, loaded_duration);
    }
    plist_dict_set_item(root.get(), "loadedTimeRanges", loaded);
    plist_t seekable = plist_new_array();
    if (info->seekable_duration > 0) {
        append_range(seekable, info->seekable_start, info->seekable_duration);
    }
    plist_dict_set_item(root.get(), "seekableTimeRanges", seekable);
    return xml_body(root.get(), body);
}

namespace {

// Chooses the handler in an order that matters: /server-info needs no session, /photo, /play and
// /reverse need a valid session id, and the rest need the id of the active session. Paths without
// a parameter are compared whole.
void video_request(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                   int *length) {
    raop_t *raop = conn->raop;
    const char *method_text = rtsp_msg_method(request);
    const char *url_text = rtsp_msg_url(request);
    if (method_text == nullptr || url_text == nullptr) {
        return;
    }
    const std::string_view method(method_text), url(url_text);
    // Property requests are only logged here and then go on through the checks below, ending in
    // 501 for the active session. Both prefixes are 13 characters long, so one offset serves both.
    if (starts_with(url, "/setProperty?") || starts_with(url, "/getProperty?")) {
        airlog_write(raop->log, AIRLOG_INFO, "Video property: name=%s",
                     property_name(url.substr(13)));
    }
    if (method == "GET" && url == "/server-info") {
        http_handler_server_info(conn, request, reply, body, length);
        return;
    }
    const char *session = rtsp_msg_header(request, "X-Apple-Session-ID");
    if (session == nullptr || session[0] == '\0' || std::strlen(session) > max_session_id) {
        refuse(reply, 400, "Invalid session");
        return;
    }
    // These three come before the active-session test because a new session has to be able to
    // begin: /play and a displayed photo make it the active one, and a reverse channel may be
    // opened ahead of them.
    if (method == "PUT" && url == "/photo") {
        photo_request(conn, request, reply, session);
        return;
    }
    if (method == "POST" && url == "/play") {
        play_request_handler(conn, request, reply, session);
        return;
    }
    if (method == "POST" && url == "/reverse") {
        reverse_request(conn, reply);
        return;
    }
    // An empty stored id means that no session has begun, and the request gets the same 409 as one
    // from a replaced session.
    if (raop->video_session_id[0] == '\0' || std::strcmp(session, raop->video_session_id) != 0) {
        refuse(reply, 409, "Inactive session");
        return;
    }
    if (method == "POST" && url == "/action") {
        action_request(conn, request, reply);
        return;
    }
    if (method == "POST" && url == "/stop") {
        // Only the program is told; the session stays active, so the resulting state can still be
        // reported on its reverse channels.
        if (raop->callbacks.on_url_stop != nullptr) {
            raop->callbacks.on_url_stop(raop->callbacks.context);
        }
        return;
    }
    if (method == "POST" && starts_with(url, "/scrub?position=")) {
        double value = 0;
        if (!playback_value(url_text, value)) {
            refuse(reply, 400, "Unsupported playback value");
            return;
        }
        if (raop->callbacks.on_url_seek != nullptr) {
            raop->callbacks.on_url_seek(raop->callbacks.context, static_cast<float>(value));
        }
        return;
    }
    if (method == "POST" && starts_with(url, "/rate?value=")) {
        double value = 0;
        // Only pause (0) and normal speed (1) are passed on; a value such as 2 or 0.5 gets 400.
        if (!playback_value(url_text, value) || (value != 0.0 && value != 1.0)) {
            refuse(reply, 400, "Unsupported playback value");
            return;
        }
        if (raop->callbacks.on_url_rate != nullptr) {
            raop->callbacks.on_url_rate(raop->callbacks.context, static_cast<float>(value));
        }
        return;
    }
    if (method == "GET" && (url == "/playback-info" || url == "/scrub")) {
        playback_query(conn, url_text, reply, body, length);
        return;
    }
    refuse(reply, 501, "Not Implemented");
}

}  // namespace

// Entry point for these requests. *body must be null or malloc'd on entry, because it is read
// after the handler ran and set_body may free it.
void http_handler_video(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                        int *length) {
    video_request(conn, request, reply, body, length);
    // An HTTP/1.1 reply without a length is read until the connection closes;
    // a sender would wait on every empty answer. The upgrade has no body.
    size_t size = 0;
    const char *data = rtsp_reply_data(reply, &size);
    // The status is read back from the reply itself, so the upgrade is recognised without a
    // separate flag. The size is tested before the twelve characters are compared.
    const bool upgrade = data != nullptr && size >= 12 && std::strncmp(data, "HTTP/1.1 101", 12) == 0;
    if (*body == nullptr && !upgrade) {
        rtsp_reply_header(reply, "Content-Length", "0");
    }
}

namespace {

// The sender's address as an HTTP Host value: dotted IPv4, or IPv6 in
// brackets (without a zone); empty when the address is neither.
std::string sender_host(const raop_conn *conn) {
    // The address length chooses the family, 4 bytes for IPv4 and 16 for IPv6. The buffer has the
    // size needed for the longer text form.
    char text[INET6_ADDRSTRLEN] = {};
    if (conn->remote_length == 4 && ::inet_ntop(AF_INET, conn->remote, text, sizeof text) != nullptr) {
        return text;
    }
    if (conn->remote_length == 16 && ::inet_ntop(AF_INET6, conn->remote, text, sizeof text) != nullptr) {
        return std::string("[") + text + "]";
    }
    return {};
}

}  // namespace

void http_video_event_tick(raop_t *raop) {
    if (raop == nullptr || raop->photo_shown || raop->video_session_id[0] == '\0') {
        return;
    }
    const int64_t second = static_cast<int64_t>(std::time(nullptr));
    // The caller may tick more often than once a second; further calls within the same second end
    // here, before the program is queried.
    if (second == raop->last_tick_second) {
        return;
    }
    raop->last_tick_second = second;
    const int state = map_state(query(raop).state);
    const char *name = video_state_name(state);
    const char *reason = video_state_reason(state);
    const int channels = srv_count_connections(raop->server, SRV_KIND_EVENT);
    std::string xml_text;  // built once, for the first channel that needs it
    for (int n = 1; n <= channels; ++n) {
        auto *channel = static_cast<raop_conn *>(srv_find_connection(raop->server, SRV_KIND_EVENT, n));
        // Only channels of the active session whose last reported state differs get an event, so
        // an unchanged state is not sent again.
        if (channel == nullptr || channel->session_id == nullptr ||
            std::strcmp(channel->session_id, raop->video_session_id) != 0 ||
            channel->last_event_state == state) {
            continue;
        }
        if (xml_text.empty()) {
            owned root(plist_new_dict());
            plist_dict_set_item(root.get(), "category", plist_new_string("video"));
            plist_dict_set_item(root.get(), "state", plist_new_string(name));
            if (reason != nullptr) {
                plist_dict_set_item(root.get(), "reason", plist_new_string(reason));
            }
            char *xml = nullptr;
            const int xml_length = xml_body(root.get(), &xml);
            if (xml_length > 0) {
                xml_text.assign(xml, static_cast<size_t>(xml_length));
            }
            // xml is null when building failed, which free() accepts; xml_text then stays empty
            // and the check below reports the failure.
            std::free(xml);
        }
        // The request goes to the sender, which serves HTTP on this channel:
        // an HTTP/1.1 request needs its Host, the sender's address (its port
        // on this channel is not one it listens on).
        const std::string host = sender_host(channel);
        // An empty event is the one sign of failure for the whole chain below. The calls run in
        // the order the message needs, request line, headers, then body, and stop at the first
        // that fails.
        std::string event;
        rtsp_reply *message = rtsp_reply_new();
        if (!xml_text.empty() && !host.empty() && message != nullptr &&
            rtsp_reply_request_line(message, "POST", "/event", "HTTP/1.1") == 0 &&
            rtsp_reply_header(message, "Host", host.c_str()) == 0 &&
            rtsp_reply_header(message, "X-Apple-Session-ID", raop->video_session_id) == 0 &&
            rtsp_reply_header(message, "Content-Type", "text/x-apple-plist+xml") == 0 &&
            rtsp_reply_finish(message, xml_text.data(), xml_text.size()) == 0) {
            size_t size = 0;
            const char *data = rtsp_reply_data(message, &size);
            // The bytes belong to message, which is freed next, so they are copied first.
            event.assign(data, size);
        }
        rtsp_reply_free(message);
        if (event.empty()) {
            airlog_write(raop->log, AIRLOG_ERR, "Video event could not be built");
            // Gives up on the remaining channels too. Their last_event_state is unchanged, so the
            // tick of a later second tries again.
            return;
        }
        const int fd = srv_connection_socket(raop->server, channel);
        // One send that never waits: the server's sockets are non-blocking,
        // and a channel that cannot take a whole event is closed instead of
        // holding up the server thread.
        ssize_t sent = -1;
        if (fd >= 0) {
            do {
                // Without MSG_NOSIGNAL, writing to a channel closed by the sender would raise
                // SIGPIPE, which ends the process by default. EINTR means nothing was sent, so
                // repeating cannot duplicate data.
                sent = ::send(fd, event.data(), event.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (sent < 0 && errno == EINTR);
        }
        airlog_write(raop->log, AIRLOG_INFO, "Video event: socket=%d state=%s reason=%s sent=%d expected=%d",
                     fd, name, reason != nullptr ? reason : "none", static_cast<int>(sent),
                     static_cast<int>(event.size()));
        // A partial send counts as failure: after 200 of 350 bytes the sender would take the next
        // event for the rest of this one. A negative socket leaves sent at -1 and also ends in the
        // drop.
        if (sent == static_cast<ssize_t>(event.size())) {
            channel->last_event_state = state;
        } else {
            srv_drop_connection_later(raop->server, channel);
        }
    }
}

// Returns 1 only for a reverse channel of the active session; channels of other sessions remain
// under the idle limit. photo_shown plays no part, so the channels are also kept while a photo is
// displayed.
int http_video_keep_when_idle(raop_t *raop, raop_conn *conn) {
    return raop != nullptr && conn != nullptr && conn->kind == SRV_KIND_EVENT &&
                   conn->session_id != nullptr && raop->video_session_id[0] != '\0' &&
                   std::strcmp(conn->session_id, raop->video_session_id) == 0
               ? 1
               : 0;
}
