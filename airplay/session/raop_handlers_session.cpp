// The RTSP handlers that make, steer and end a RAOP session, and GET /info.
// Server thread only. Property lists are read with libplist 2.2: every node's
// type is checked before its value is taken (a wrong type counts as absent),
// every getter's output is initialised first (2.2 leaves it untouched on a
// mismatch), and plist_to_bin gets a null output pointer on entry (2.2 writes
// nothing otherwise).
#include "airplay/session/raop_internal.h"

#include "airplay/base/plist_util.h"
#include "airplay/base/utils.h"
#include "airplay/crypto/crypto.h"
#include "airplay/crypto/pairing_pin.h"
#include "airplay/discovery/dnssd.h"

#include <openssl/crypto.h>
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Serves in both directions: write_body sends it as the reply type, and raop_handler_info looks
// for it inside the request's Content-Type, where parameters may follow it.
constexpr const char *kBinaryPlist = "application/x-apple-binary-plist";
// Reason phrase shared by all refusals made through refuse_setup, so a wrong key size or a failed
// timing client also shows it to the sender; the log line tells the cases apart.
constexpr const char *kUnsupportedAudio = "Unsupported audio setup";
// Senders of this token hand over the audio key unhashed.
constexpr const char *kOldClientToken = "AirMyPC";
// Stream entries one SETUP may list (audio and mirror, with room to spare).
constexpr uint32_t kMaxStreams = 8;

using plist_util::owned;

// The request body as a binary property list dictionary, or null.
owned parse_dict(rtsp_msg *request) {
    // The body is passed on with its length and need not end in a NUL. The handlers use the result
    // without a null test and rely on the lookups below finding nothing in a null dictionary.
    size_t size = 0;
    const char *data = rtsp_msg_body(request, &size);
    return plist_util::parse_dict(data, size);
}

// Every lookup by key in this file goes through here, so a getter below never sees a node of
// another type. Callers may pass a null dict or a node that is not a dictionary, and the helper
// has to answer null for both.
plist_t typed(plist_t dict, const char *key, plist_type type) {
    return plist_util::item(dict, key, type);
}

// Text value (heap, free()), or null when absent, not a text or holding a NUL.
char *get_string(plist_t dict, const char *key) {
    const char *text = plist_util::text(typed(dict, key, PLIST_STRING));
    return text != nullptr ? strdup(text) : nullptr;
}

// The output is written on every path, 0 when the key is absent or not an unsigned number, so
// callers that can live with 0 ignore the result.
bool get_uint(plist_t dict, const char *key, uint64_t *out) {
    *out = 0;
    plist_t item = typed(dict, key, PLIST_UINT);
    if (item == nullptr) return false;
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    *out = value;
    return true;
}

// A port: absent, wrongly typed or above 65535 all give 0.
uint16_t get_port(plist_t dict, const char *key) {
    uint64_t value = 0;
    // 0 doubles as "not supplied": 7011 is returned as it is, while 70000 gives 0 instead of being
    // cut to its low 16 bits, which would name a wrong port.
    return get_uint(dict, key, &value) && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// Absent and wrongly typed values both read as false, so a caller cannot tell them from an
// explicit false.
bool get_bool(plist_t dict, const char *key) {
    uint8_t value = 0;
    if (plist_t item = typed(dict, key, PLIST_BOOLEAN)) {
        plist_get_bool_val(item, &value);
    }
    return value != 0;
}

// Data value: the bytes into `bytes` and true, or false when absent / not data.
bool get_data(plist_t dict, const char *key, std::string *bytes) {
    plist_t item = typed(dict, key, PLIST_DATA);
    if (item == nullptr) return false;
    // Read in place: a heap copy of the wrapped key would be freed unwiped.
    uint64_t length = 0;
    // The pointer belongs to the tree and holds only as long as the dictionary lives. The bytes
    // assigned to the string are a second copy, which raop_handler_setup wipes along with the
    // tree's own.
    const char *value = plist_get_data_ptr(item, &length);
    // An empty data node may come back as a null pointer, and std::string must not be given one;
    // the result is then an empty string and still true, so callers have to check the size.
    bytes->assign(value != nullptr ? value : "", value != nullptr ? length : 0);
    return true;
}

// Writes `root` as a binary list into the handler's body; false when it
// cannot be written.
bool write_body(plist_t root, rtsp_reply *reply, char **body, int *length) {
    char *bin = nullptr;
    uint32_t size = 0;
    plist_to_bin(root, &bin, &size);
    if (bin == nullptr || size == 0) {
        std::free(bin);
        return false;
    }
    // The handler's body is released with free(), while libplist's buffer has its own release
    // function, so the bytes move into a malloc block instead of handing over the pointer.
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, bin, size);
        // A body set earlier is released only once the new copy exists; if malloc fails, the old
        // body, length and headers stay as they were.
        std::free(*body);
        *body = copy;
        *length = static_cast<int>(size);
        rtsp_reply_header(reply, "Content-Type", kBinaryPlist);
    }
    plist_to_bin_free(bin);
    return copy != nullptr;
}

// Sets the status and asks for the connection to close after the reply, but does not stop the
// caller, which still has to return by itself.
void refuse_setup(rtsp_reply *reply) {
    rtsp_reply_status(reply, "RTSP/1.0", 400, kUnsupportedAudio);
    rtsp_reply_close_after(reply, 1);
}

bool is_old_client(const char *user_agent) {
    // A substring test, so a longer value such as "AirMyPC/2.0" matches too. The header may be
    // missing, hence the null test before any character is read.
    return user_agent != nullptr && user_agent[0] != '\0' &&
           std::strstr(user_agent, kOldClientToken) != nullptr;
}

// The audio key of the project's key transport: SHA-512 over the raw 16-byte
// "ekey" followed by the pair-verify secret, cut to 16 bytes. Senders that
// hand the key over unhashed are recognised by their User-Agent.
bool derive_audio_key(raop_conn *conn, rtsp_msg *request, const std::string &ekey,
                      uint8_t key[16]) {
    airlog *log = conn->raop->log;
    // Copies a fixed 16 bytes without looking at the size; setup_session has already refused an
    // ekey of any other length.
    std::memcpy(key, ekey.data(), 16);
    const char *user_agent = rtsp_msg_header(request, "User-Agent");
    if (user_agent != nullptr) {
        airlog_write(log, AIRLOG_INFO, "Client identified as User-Agent: %s", user_agent);
    }
    if (is_old_client(user_agent)) {
        airlog_write(log, AIRLOG_INFO,
                     "Client identifed as using old protocol (unhashed) AES audio key)");
        // The 16 raw bytes already in key are the result here, and the pair-verify secret is not
        // touched.
        return true;
    }
    uint8_t secret[32];
    // This call reports success with 1, unlike the sha functions below, which use 0. On failure
    // key still holds the raw bytes, and the caller wipes it.
    if (pair_shared_secret(conn->pairing, secret) != 1) {
        return false;
    }
    uint8_t digest[64];
    sha_ctx *sha = sha_init();
    // The chain stops at the first step that fails, so digest holds a value only when ok is true.
    // The order of the updates, key first and secret second, is part of the result: the sender
    // must hash the same way to reach the same key.
    const bool ok = sha != nullptr && sha_update(sha, key, 16) == 0 &&
                    sha_update(sha, secret, sizeof secret) == 0 && sha_final(sha, digest) == 0;
    sha_free(sha);
    if (ok) {
        // Overwrites the raw key with the first 16 of the 64 digest bytes; the other 48 are not
        // used.
        std::memcpy(key, digest, 16);
    }
    // Runs whether hashing worked or not. OPENSSL_cleanse is used because a plain memset of a
    // buffer that is about to go out of scope may be optimised away.
    OPENSSL_cleanse(secret, sizeof secret);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

// The keyed part of SETUP: checks, admission, key, timing client and stream
// objects, and the reply keys "timingPort" and "eventPort". False when the
// SETUP stops here (the reply is then already set).
bool setup_session(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, plist_t dict,
                   const std::string &ekey, const std::string &eiv, plist_t out) {
    raop_t *raop = conn->raop;
    airlog *log = raop->log;
    airlog_write(log, AIRLOG_DEBUG, "SETUP 1");
    // The raw key is only worth taking from a sender that completed
    // pair-verify: the hash with its secret is what keeps it from a listener.
    if (ekey.size() != 16 || eiv.size() != 16) {
        // Both sizes are checked before anything else happens, because the copies of key and iv
        // further down read exactly 16 bytes each. Only the lengths are logged, not the bytes.
        airlog_write(log, AIRLOG_ERR, "SETUP refused: ekey of %zu and eiv of %zu bytes", ekey.size(),
                     eiv.size());
        refuse_setup(reply);
        return false;
    }
    if (pair_session_state(conn->pairing) != 3) {
        airlog_write(log, AIRLOG_ERR, "SETUP refused: the connection did not complete pair-verify");
        refuse_setup(reply);
        return false;
    }
    char *device_id = get_string(dict, "deviceID");
    // The password step is skipped when the connection is already authenticated or the program set
    // no query_password callback. When raop_setup_access returns false the SETUP ends here, and
    // device_id is the one string that needs freeing, as model and name are read later.
    if (!conn->authenticated && raop->callbacks.query_password != nullptr &&
        !raop_setup_access(conn, request, reply)) {
        std::free(device_id);
        return false;
    }
    char *model = get_string(dict, "model");
    char *name = get_string(dict, "name");
    // Starts as true, so a program without an admit_client callback admits everyone, and so does a
    // callback that leaves the flag alone. The three strings given to it are null when the sender
    // did not supply them.
    bool admit = true;
    if (raop->callbacks.admit_client != nullptr) {
        raop->callbacks.admit_client(raop->callbacks.context, device_id, model, name, &admit);
    }
    // A client that completed PIN pairing under this device id is reported
    // with the key it paired with.
    if (admit && device_id != nullptr && name != nullptr &&
        raop->callbacks.on_client_known != nullptr) {
        // Both start as null so that the frees below are valid even when pair_client_info fails.
        // The id from pairing must equal the deviceID in this request; otherwise the key would be
        // reported for a device that did not pair with it.
        char *paired_id = nullptr, *key = nullptr;
        if (pair_client_info(conn->pairing, &paired_id, &key) == 0 && paired_id != nullptr &&
            key != nullptr && std::strcmp(paired_id, device_id) == 0) {
            raop->callbacks.on_client_known(raop->callbacks.context, device_id, key, name);
        }
        std::free(paired_id);
        std::free(key);
    }
    // Nothing below needs the strings, so they are freed ahead of the admission test and its early
    // return.
    std::free(device_id);
    std::free(model);
    std::free(name);
    if (!admit) {
        return false;
    }

    uint8_t key[16], iv[16];
    std::memcpy(iv, eiv.data(), 16);
    if (!derive_audio_key(conn, request, ekey, key)) {
        // derive_audio_key leaves the raw key in the buffer when it fails, so it is wiped on this
        // path too.
        OPENSSL_cleanse(key, sizeof key);
        airlog_write(log, AIRLOG_ERR, "SETUP refused: the audio key cannot be derived");
        refuse_setup(reply);
        return false;
    }

    // Only logged; the SETUP goes on with whatever timing values follow.
    if (get_bool(dict, "isRemoteControlOnly")) {
        airlog_write(log, AIRLOG_ERR,
                     "Client specified AirPlay2 \"Remote Control\" protocol\n"
                     " Only AirPlay v2 protocol using NTP and timing port is supported");
    }
    // 3 stands for no timingProtocol at all, 0 for "NTP", 1 for "None" and 2 for any other text.
    // "PTP", for example, ends up as 2 with an error in the log, and the number goes on to
    // raop_ntp_init.
    int timing_mode = 3;
    if (char *protocol = get_string(dict, "timingProtocol")) {
        if (std::strcmp(protocol, "NTP") == 0) {
            timing_mode = 0;
        } else {
            timing_mode = std::strcmp(protocol, "None") == 0 ? 1 : 2;
            airlog_write(log, AIRLOG_ERR,
                         "Client specified timingProtocol=%s, but timingProtocol= NTP is required here",
                         protocol);
        }
        std::free(protocol);
    } else {
        airlog_write(log, AIRLOG_DEBUG,
                     "Client did not specify timingProtocol, old protocol without offset will be used");
    }
    // A missing, wrongly typed or too large port becomes 0. That is logged as an error, but the
    // timing client is still created with it.
    const uint16_t timing_rport = get_port(dict, "timingPort");
    if (timing_rport != 0) {
        airlog_write(log, AIRLOG_DEBUG, "timing_rport = %llu",
                     static_cast<unsigned long long>(timing_rport));
    } else {
        airlog_write(log, AIRLOG_ERR, "Client did not supply timing_rport, may be using unsupported "
                                      "AirPlay2 \"Remote Control\" protocol");
    }
    char remote[48];
    addr_to_text(conn->remote_length, conn->remote, conn->zone_id, remote, sizeof remote);
    // An empty text means the address could not be converted. The raw bytes go to the log in hex,
    // and hex_string's result is a heap block to be freed here.
    if (remote[0] == '\0') {
        char *hex = hex_string(conn->remote, static_cast<size_t>(conn->remote_length));
        airlog_write(log, AIRLOG_ERR, "failed to extract valid remote address: length %d, zone %u, %s",
                     conn->remote_length, conn->zone_id, hex != nullptr ? hex : "");
        std::free(hex);
    }

    // A second keyed SETUP replaces the session: the old objects go first, in
    // the order conn_destroy uses, so no thread of theirs outlives its timing
    // client.
    raop_conn_destroy_session(conn);
    // Comes before both stream objects because each of them is handed conn->ntp. They keep working
    // with it, which is why raop_conn_destroy_session releases it last.
    conn->ntp = raop_ntp_init(log, &raop->callbacks, remote, conn->remote_length, timing_rport,
                              timing_mode);
    if (conn->ntp == nullptr) {
        // Without a timing client the audio and mirror threads would have
        // nothing to map their times with: no stream object is made.
        airlog_write(log, AIRLOG_ERR, "failed to create the timing client");
        OPENSSL_cleanse(key, sizeof key);
        refuse_setup(reply);
        return false;
    }
    // Goes in as the configured port and is read again for the reply, so raop_ntp_start has to run
    // before "timingPort" is written.
    uint16_t timing_lport = raop->timing_port;
    raop_ntp_start(conn->ntp, &timing_lport);
    // Audio takes key and iv, the mirror object just the key. Either result may be null;
    // setup_stream tests for that before it starts a stream.
    conn->rtp = raop_rtp_init(log, &raop->callbacks, conn->ntp, remote, conn->remote_length, key, iv);
    conn->mirror = raop_rtp_mirror_init(log, &raop->callbacks, conn->ntp, remote,
                                        conn->remote_length, key);
    // Only now, after both init calls have read the key, can the local copy be wiped.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    // The dictionary takes over the new node, so nothing is freed here; the tree goes when the
    // caller's `out` does.
    plist_dict_set_item(out, "timingPort", plist_new_uint(timing_lport));
    plist_dict_set_item(out, "eventPort", plist_new_uint(0));
    airlog_write(log, AIRLOG_DEBUG, "eport = %d, tport = %d", 0, timing_lport);
    return true;
}

// One element of "streams"; adds its reply entry to `entries`.
void setup_stream(raop_conn *conn, rtsp_reply *reply, plist_t stream, plist_t entries) {
    raop_t *raop = conn->raop;
    airlog *log = raop->log;
    // A missing or wrongly typed "type" stays 0 and falls into the unknown type branch at the end.
    uint64_t type = 0;
    get_uint(stream, "type", &type);
    airlog_write(log, AIRLOG_DEBUG, "type = %llu", static_cast<unsigned long long>(type));
    if (type == 96) {
        const uint16_t control_rport = get_port(stream, "controlPort");
        uint64_t ct_value = 0;
        get_uint(stream, "ct", &ct_value);
        // conn->rtp is null when no keyed SETUP has succeeded on this connection. Only 1, 2, 4 and
        // 8 pass for ct, so 3 is refused, and the later cast to 8 bits cannot lose anything.
        if (conn->rtp == nullptr ||
            (ct_value != 1 && ct_value != 2 && ct_value != 4 && ct_value != 8)) {
            airlog_write(log, AIRLOG_ERR, "Unsupported audio setup: ct = %llu",
                         static_cast<unsigned long long>(ct_value));
            refuse_setup(reply);
            return;
        }
        // Taken only after the checks above, so a refused stream does not change who owns
        // playback.
        raop_set_playback_owner(raop, conn);
        uint8_t ct = static_cast<uint8_t>(ct_value);
        uint64_t spf_value = 0;
        get_uint(stream, "spf", &spf_value);
        // Above 65535 the value is passed on as 65535, which the program
        // refuses like every value above its own limit.
        uint16_t spf = static_cast<uint16_t>(spf_value > 65535 ? 65535 : spf_value);
        bool using_screen = get_bool(stream, "usingScreen");
        bool is_media = get_bool(stream, "isMedia");
        uint64_t audio_format = 0;
        get_uint(stream, "audioFormat", &audio_format);
        if (raop->callbacks.on_audio_format != nullptr) {
            // Runs before raop_rtp_start and gets the addresses of the locals; ct is read again
            // afterwards for the start call.
            raop->callbacks.on_audio_format(raop->callbacks.context, &ct, &spf, &using_screen,
                                            &is_media, &audio_format);
        }
        // Both carry the configured ports into raop_rtp_start and are sent to the client
        // afterwards, so the reply entry must be built after the start.
        uint16_t control_lport = raop->control_port, data_lport = raop->data_port;
        raop_rtp_start(conn->rtp, control_rport, &control_lport, &data_lport, ct, 44100);
        airlog_write(log, AIRLOG_DEBUG, "RAOP initialized success");
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "dataPort", plist_new_uint(data_lport));
        plist_dict_set_item(entry, "controlPort", plist_new_uint(control_lport));
        plist_dict_set_item(entry, "type", plist_new_uint(96));
        // The array takes over the entry, and the array itself later goes into the reply
        // dictionary, so neither is freed by hand.
        plist_array_append_item(entries, entry);
    } else if (type == 110) {
        uint64_t connection_id = 0;
        get_uint(stream, "streamConnectionID", &connection_id);
        // As with audio, the object exists only after a keyed SETUP. This path adds no entry and
        // closes the connection after the reply, but leaves the reply status alone.
        if (conn->mirror == nullptr) {
            airlog_write(log, AIRLOG_ERR, "Mirroring not initialized at SETUP, playing will fail!");
            rtsp_reply_close_after(reply, 1);
            return;
        }
        raop_set_playback_owner(raop, conn);
        // The key is set from this stream's connection id before the start call, so the stream
        // does not run without it. A missing id counts as 0.
        raop_rtp_mirror_set_key(conn->mirror, connection_id);
        unsigned short data_lport = raop->mirror_port;
        raop_rtp_mirror_start(conn->mirror, &data_lport, raop->client_fps_data ? 1 : 0);
        airlog_write(log, AIRLOG_DEBUG, "Mirroring initialized successfully");
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "dataPort", plist_new_uint(data_lport));
        plist_dict_set_item(entry, "type", plist_new_uint(110));
        plist_array_append_item(entries, entry);
    } else {
        // Ends only this element: the loop in raop_handler_setup goes on with the next one, and
        // the connection closes once the reply is sent.
        airlog_write(log, AIRLOG_ERR, "SETUP tries to setup stream of unknown type %llu",
                     static_cast<unsigned long long>(type));
        rtsp_reply_close_after(reply, 1);
    }
}

// Compares by length, so the body needs no closing NUL, and a body shorter than the prefix is
// rejected before memcmp could read past its end.
bool body_starts(const char *data, size_t size, const char *prefix) {
    const size_t n = std::strlen(prefix);
    return data != nullptr && size >= n && std::memcmp(data, prefix, n) == 0;
}

// The text after a prefix up to the end, without one trailing line break.
std::string parameter_value(const char *data, size_t size, size_t prefix) {
    // Needs prefix <= size, or the subtraction wraps around. Callers ensure it by calling
    // body_starts first with a text of that very length: 8 for "volume: " and 10 for "progress: ".
    std::string value(data + prefix, size - prefix);
    // The line feed has to go first so that the carriage return before it becomes the last
    // character: "-20.0\r\n" loses both and gives "-20.0". A second line break would stay in the
    // value.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
}

// A volume in dB: an optional minus sign, then the strict decimal grammar.
bool parse_volume(const std::string &text, float *out) {
    // The sign is handled here and the parser gets the rest. "-20.5" is parsed as 20.5 and
    // negated; a lone "-" hands it an empty text.
    const bool negative = !text.empty() && text[0] == '-';
    double value = 0;
    if (parse_decimal_number(text.c_str() + (negative ? 1 : 0), &value) != 0) {
        return false;
    }
    value = negative ? -value : value;
    // Must precede the clamp: a NaN compares false with both limits and would pass through it
    // unchanged. For finite values the clamp turns 5 into 0 and -200 into -144.
    if (!std::isfinite(value)) {
        return false;
    }
    // The program multiplies by 100 and converts to int: keep it in range.
    value = value > 0.0 ? 0.0 : value < -144.0 ? -144.0 : value;
    *out = static_cast<float>(value);
    return true;
}

// "start/current/end", three decimal numbers of 32 bits.
bool parse_progress(const std::string &text, uint32_t values[3]) {
    size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        // The first two numbers end at a slash and the third at the end of the text. For
        // "100/200/300" the ends are 3, 7 and 11. `at` never passes the end of the text while it
        // is still used, so substr cannot throw.
        const size_t end = k < 2 ? text.find('/', at) : text.size();
        if (end == std::string::npos) return false;
        const long long value = parse_decimal(text.substr(at, end - at).c_str());
        // One test covers a part the parser reports as negative and a number above 4294967295. The
        // caller must ignore values on false, since earlier elements may already be filled.
        if (value < 0 || value > UINT32_MAX) return false;
        values[k] = static_cast<uint32_t>(value);
        at = end + 1;
    }
    return true;
}

plist_t info_extras(raop_t *raop, plist_t dict) {
    // Without a query_volume callback the client is told 0.0, which is also the upper limit
    // parse_volume allows.
    const double volume = raop->callbacks.query_volume != nullptr
                              ? raop->callbacks.query_volume(raop->callbacks.context)
                              : 0.0;
    plist_dict_set_item(dict, "initialVolume", plist_new_real(volume));
    plist_t latencies = plist_new_array();
    plist_t formats = plist_new_array();
    // Each type gets one entry in both lists. The arrays are filled first and attached after the
    // loop, at which point the dictionary owns them.
    for (uint64_t type : {100u, 101u}) {
        plist_t latency = plist_new_dict();
        plist_dict_set_item(latency, "type", plist_new_uint(type));
        plist_dict_set_item(latency, "audioType", plist_new_string("default"));
        plist_dict_set_item(latency, "inputLatencyMicros", plist_new_uint(0));
        plist_dict_set_item(latency, "outputLatencyMicros", plist_new_bool(0));
        plist_array_append_item(latencies, latency);
        plist_t format = plist_new_dict();
        plist_dict_set_item(format, "type", plist_new_uint(type));
        plist_dict_set_item(format, "audioInputFormats", plist_new_uint(67108860));
        plist_dict_set_item(format, "audioOutputFormats", plist_new_uint(67108860));
        plist_array_append_item(formats, format);
    }
    plist_dict_set_item(dict, "audioLatencies", latencies);
    plist_dict_set_item(dict, "audioFormats", formats);
    plist_t display = plist_new_dict();
    plist_dict_set_item(display, "uuid", plist_new_string("e0ff8a27-6738-3d56-8a16-cc53aacee925"));
    plist_dict_set_item(display, "widthPhysical", plist_new_uint(0));
    plist_dict_set_item(display, "heightPhysical", plist_new_uint(0));
    plist_dict_set_item(display, "width", plist_new_uint(raop->width));
    plist_dict_set_item(display, "height", plist_new_uint(raop->height));
    plist_dict_set_item(display, "widthPixels", plist_new_uint(raop->width));
    plist_dict_set_item(display, "heightPixels", plist_new_uint(raop->height));
    plist_dict_set_item(display, "rotation", plist_new_bool(0));
    // The rate is sent as its reciprocal, so 60 becomes about 0.0167. The test keeps a rate of 0
    // from turning into a division by zero and sends 0.0 instead.
    plist_dict_set_item(display, "refreshRate",
                        plist_new_real(raop->refresh_rate != 0 ? 1.0 / raop->refresh_rate : 0.0));
    plist_dict_set_item(display, "maxFPS", plist_new_uint(raop->max_fps));
    plist_dict_set_item(display, "overscanned", plist_new_bool(raop->overscanned ? 1 : 0));
    plist_dict_set_item(display, "features", plist_new_uint(14));
    plist_t displays = plist_new_array();
    plist_array_append_item(displays, display);
    plist_dict_set_item(dict, "displays", displays);
    return dict;
}

void info_description(raop_t *raop, plist_t dict) {
    if (raop->dnssd != nullptr) {
        int length = 0;
        const char *hw = advert_hw_addr(raop->dnssd, &length);
        // Sized for the longest address accepted below: 16 bytes need 32 hex digits, 15 colons and
        // a NUL, 48 characters in all. An address that is longer or cannot be converted leaves out
        // both keys.
        char text[3 * 16];
        if (hw != nullptr && length > 0 && length <= 16 &&
            hex_colon(text, sizeof text, reinterpret_cast<const uint8_t *>(hw),
                      static_cast<size_t>(length)) == 0) {
            plist_dict_set_item(dict, "deviceID", plist_new_string(text));
            plist_dict_set_item(dict, "macAddress", plist_new_string(text));
        }
    }
    uint8_t pk[32];
    // Without an identity, or when its public key cannot be read, "pk" is left out, so the
    // uninitialised buffer is never sent.
    if (raop->identity != nullptr && pair_public_key(raop->identity, pk) == 0) {
        plist_dict_set_item(dict, "pk", plist_new_data(reinterpret_cast<const char *>(pk), 32));
    }
    if (raop->dnssd != nullptr) {
        plist_dict_set_item(dict, "features", plist_new_uint(advert_features(raop->dnssd)));
        int length = 0;
        const char *name = advert_name(raop->dnssd, &length);
        if (name != nullptr && length >= 0) {
            // The name comes with a length and is not assumed to end in a NUL; the temporary
            // string adds one for plist_new_string, which copies the text before the temporary is
            // gone.
            plist_dict_set_item(dict, "name",
                                plist_new_string(std::string(name, static_cast<size_t>(length)).c_str()));
        }
    }
    plist_dict_set_item(dict, "pi", plist_new_string("4d577920-44dd-1223-7e50-16ce5d37b651"));
    plist_dict_set_item(dict, "vv", plist_new_uint(2));
    plist_dict_set_item(dict, "statusFlags", plist_new_uint(68));
    plist_dict_set_item(dict, "keepAliveLowPower", plist_new_bool(1));
    plist_dict_set_item(dict, "sourceVersion", plist_new_string("220.68"));
    plist_dict_set_item(dict, "keepAliveSendStatsAsBody", plist_new_bool(1));
    plist_dict_set_item(dict, "model", plist_new_string("AppleTV3,2"));
}

// Adds the TXT record of one service under its key; nothing without an
// advertisement (the receiver is then not published either).
void info_txt(raop_t *raop, plist_t dict, bool airplay) {
    if (raop->dnssd == nullptr) {
        return;
    }
    // A copy: the owner thread rewrites the record when it registers again.
    char txt[ADVERT_TXT_SIZE];
    // A negative length means no record was copied. The key is then left out, and the unset buffer
    // is not read.
    const int length = advert_copy_txt(raop->dnssd, airplay ? 1 : 0, txt, sizeof txt);
    if (length >= 0) {
        plist_dict_set_item(dict, airplay ? "txtAirPlay" : "txtRAOP",
                            plist_new_data(txt, static_cast<uint64_t>(length)));
    }
}

}  // namespace

// Audio and mirror objects were created with conn->ntp, so they go before it. Each pointer is
// cleared at once because the other handlers treat null as "no session", and because a repeated
// call then passes only nulls, which the destroy functions have to accept, as they do on a first
// SETUP.
void raop_conn_destroy_session(raop_conn *conn) {
    if (conn == nullptr) return;
    raop_rtp_destroy(conn->rtp);
    conn->rtp = nullptr;
    raop_rtp_mirror_destroy(conn->mirror);
    conn->mirror = nullptr;
    raop_ntp_destroy(conn->ntp);
    conn->ntp = nullptr;
}

// Works in two parts that may come in one request or in separate ones: ekey and eiv create the
// session objects, "streams" starts streams on them. Both parts write into the same reply
// dictionary, which is sent at the end.
void raop_handler_setup(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                        int *length) {
    raop_t *raop = conn->raop;
    airlog *log = raop->log;
    const char *dacp_id = rtsp_msg_header(request, "DACP-ID");
    const char *active_remote = rtsp_msg_header(request, "Active-Remote");
    if (dacp_id != nullptr && active_remote != nullptr) {
        airlog_write(log, AIRLOG_DEBUG, "DACP-ID: %s", dacp_id);
        airlog_write(log, AIRLOG_DEBUG, "Active-Remote: %s", active_remote);
        // This is the audio object of an earlier SETUP, as the keyed part runs further down. On
        // the first SETUP it is null and the ids are just logged.
        if (conn->rtp != nullptr) {
            raop_rtp_queue_remote_ids(conn->rtp, dacp_id, active_remote);
        }
    }
    owned dict(parse_dict(request));
    owned out(plist_new_dict());
    if (out.get() == nullptr) {
        return;
    }
    std::string ekey, eiv;
    const bool has_ekey = get_data(dict.get(), "ekey", &ekey);
    const bool has_eiv = get_data(dict.get(), "eiv", &eiv);
    // Both values are required; with one or neither the keyed part is skipped and any existing
    // session is kept, which is what a SETUP carrying only streams needs.
    if (has_ekey && has_eiv) {
        const bool go_on = setup_session(conn, request, reply, dict.get(), ekey, eiv, out.get());
        // Wiped before go_on is looked at, so a refused SETUP leaves no copy of the wrapped key in
        // this string either.
        OPENSSL_cleanse(ekey.data(), ekey.size());
        // libplist's own copy of the wrapped key goes with the tree unwiped.
        uint64_t size = 0;
        if (const char *bytes = plist_get_data_ptr(typed(dict.get(), "ekey", PLIST_DATA), &size)) {
            OPENSSL_cleanse(const_cast<char *>(bytes), static_cast<size_t>(size));
        }
        if (!go_on) {
            return;
        }
    }
    if (plist_t streams = typed(dict.get(), "streams", PLIST_ARRAY)) {
        // A session has one audio and one mirror stream: a longer list is no
        // sender's, and each element would cost a callback and a restart.
        if (plist_array_get_size(streams) > kMaxStreams) {
            airlog_write(log, AIRLOG_ERR, "SETUP refused: %u stream entries",
                         static_cast<unsigned>(plist_array_get_size(streams)));
            refuse_setup(reply);
            return;
        }
        // Belongs to no tree until it is set as "streams" below; an early return added in between
        // would leak it.
        plist_t entries = plist_new_array();
        plist_util::each(streams, [&](plist_t stream) {
            // Elements of another type are skipped without a reply entry. Returning true keeps the
            // walk going even after setup_stream has refused one.
            if (plist_get_node_type(stream) == PLIST_DICT) {
                setup_stream(conn, reply, stream, entries);
            }
            return true;
        });
        plist_dict_set_item(out.get(), "streams", entries);
    }
    write_body(out.get(), reply, body, length);
}

void raop_handler_set_parameter(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **,
                                int *) {
    raop_t *raop = conn->raop;
    airlog *log = raop->log;
    // A null type ends the request here; the helper is given the reply so that it can fill it in
    // for that case.
    const char *type = raop_parameter_type(request, reply);
    if (type == nullptr) {
        return;
    }
    size_t size = 0;
    const char *data = rtsp_msg_body(request, &size);
    const int bytes = static_cast<int>(size);
    if (std::strcmp(type, "text/parameters") == 0) {
        // Tested ahead of the conn->rtp check because a volume can also be applied without an
        // audio session, straight through the callback.
        if (body_starts(data, size, "volume: ")) {
            float volume = 0;
            if (!parse_volume(parameter_value(data, size, 8), &volume)) {
                airlog_write(log, AIRLOG_WARNING, "SET_PARAMETER volume ignored: not a number");
            } else if (raop_rtp_running(conn->rtp)) {
                // While audio is running, the change is queued on the audio object; otherwise the
                // callback is called directly from this thread. Only one of the two happens per
                // request.
                raop_rtp_queue_volume(conn->rtp, volume);
            } else if (raop->callbacks.on_volume != nullptr) {
                raop->callbacks.on_volume(raop->callbacks.context, volume);
            }
        } else if (conn->rtp == nullptr) {
            airlog_write(log, AIRLOG_WARNING, "RAOP not initialized at SET_PARAMETER");
        } else if (body_starts(data, size, "progress: ")) {
            uint32_t values[3] = {};
            // A malformed progress line is dropped without a log entry or an error status, and the
            // last queued progress stays in force.
            if (parse_progress(parameter_value(data, size, 10), values)) {
                raop_rtp_queue_progress(conn->rtp, values[0], values[1], values[2]);
            }
        }
    } else if (std::strcmp(type, "image/jpeg") == 0 || std::strcmp(type, "image/png") == 0) {
        airlog_write(log, AIRLOG_DEBUG, "Got image data of %d bytes", bytes);
        if (conn->rtp != nullptr) {
            // The body is binary and may contain NULs, so its length always travels with it;
            // metadata below is handled the same way.
            raop_rtp_queue_cover_art(conn->rtp, data, bytes);
        } else {
            airlog_write(log, AIRLOG_WARNING, "RAOP not initialized at SET_PARAMETER coverart");
        }
    } else if (std::strcmp(type, "application/x-dmap-tagged") == 0) {
        airlog_write(log, AIRLOG_DEBUG, "Got metadata of %d bytes", bytes);
        if (conn->rtp != nullptr) {
            raop_rtp_queue_metadata(conn->rtp, data, bytes);
        } else {
            airlog_write(log, AIRLOG_WARNING, "RAOP not initialized at SET_PARAMETER metadata");
        }
    }
}

void raop_handler_record(raop_conn *conn, rtsp_msg *, rtsp_reply *reply, char **, int *) {
    raop_t *raop = conn->raop;
    airlog_write(raop->log, AIRLOG_DEBUG, "raop_handler_record");
    // Converts microseconds to samples at 44100 Hz, rounding down: 250000 gives 11025. Widening to
    // 64 bits first matters, as 250000 * 44100 is about 11 billion and does not fit in 32 bits.
    const uint64_t latency = static_cast<uint64_t>(raop->audio_delay_micros) * 44100 / 1000000;
    rtsp_reply_header(reply, "Audio-Latency", std::to_string(latency).c_str());
    rtsp_reply_header(reply, "Audio-Jack-Status", "connected; type=analog");
}

void raop_handler_flush(raop_conn *conn, rtsp_msg *request, rtsp_reply *, char **, int *) {
    airlog *log = conn->raop->log;
    // -1 means that no usable sequence number came with the request; the flush is still requested
    // with it.
    int next_seq = -1;
    if (const char *info = rtsp_msg_header(request, "RTP-Info")) {
        airlog_write(log, AIRLOG_DEBUG, "Flush with RTP-Info: %s", info);
        if (const char *seq = std::strstr(info, "seq=")) {
            std::string digits;
            // Stops at the first character that is not a digit, so "seq=1234;rtptime=5" gives
            // "1234". The limit of six digits bounds the number yet leaves room to notice one that
            // is too large: 65536 is outside the 16-bit range and becomes -1 instead of wrapping
            // to 0.
            for (const char *p = seq + 4; *p >= '0' && *p <= '9' && digits.size() < 6; ++p) {
                digits += *p;
            }
            const long long value = parse_decimal(digits.c_str());
            next_seq = value >= 0 && value <= 65535 ? static_cast<int>(value) : -1;
        }
    }
    if (conn->rtp != nullptr) {
        raop_rtp_request_flush(conn->rtp, next_seq);
    } else {
        airlog_write(log, AIRLOG_WARNING, "RAOP not initialized at FLUSH");
    }
}

// With a stream type listed, only that stream is stopped and its object kept; with neither 96 nor
// 110, both stream objects are destroyed. The timing client stays in all cases and is left to
// raop_conn_destroy_session.
void raop_handler_teardown(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **, int *) {
    raop_t *raop = conn->raop;
    const raop_callbacks &cb = raop->callbacks;
    bool audio = false, mirror = false;
    owned dict(parse_dict(request));
    // A missing body or list leaves both flags false, which selects the full teardown below.
    if (plist_t streams = typed(dict.get(), "streams", PLIST_ARRAY)) {
        plist_util::each(streams, [&](plist_t stream) {
            uint64_t type = 0;
            get_uint(stream, "type", &type);  // 0 for an element that is not a dictionary
            audio = audio || type == 96;
            mirror = mirror || type == 110;
            return true;
        });
    }
    airlog_write(raop->log, AIRLOG_DEBUG, "TEARDOWN request,  96=%d, 110=%d", audio ? 1 : 0,
                 mirror ? 1 : 0);
    rtsp_reply_header(reply, "Connection", "close");
    if (audio) {
        raop_rtp_stop(conn->rtp);
        if (cb.on_audio_ended != nullptr) cb.on_audio_ended(cb.context);
    } else if (mirror) {
        // Here the program is told before the mirror stops, while the audio branch stops first and
        // reports afterwards.
        if (cb.on_stream_torn_down != nullptr) cb.on_stream_torn_down(cb.context, 1);
        raop_rtp_mirror_stop(conn->mirror);
    } else {
        raop_rtp_destroy(conn->rtp);
        conn->rtp = nullptr;
        // Remembered before the pointer is cleared, so that the program hears of a mirror ending
        // only if there was one.
        const bool had_mirror = conn->mirror != nullptr;
        raop_rtp_mirror_destroy(conn->mirror);
        conn->mirror = nullptr;
        if (had_mirror && cb.on_stream_torn_down != nullptr) cb.on_stream_torn_down(cb.context, 1);
        // Reported on its own with 2, where the mirror uses 1, so one teardown can make two calls.
        // It depends on the server's HLS connections, not on this connection's streams.
        if (srv_count_connections(raop->server, SRV_KIND_HLS) > 0 && cb.on_stream_torn_down != nullptr) {
            cb.on_stream_torn_down(cb.context, 2);
        }
    }
}

// There are four outcomes. With CSeq, a Content-Type limits the reply to the requested TXT record,
// and its absence brings the full description with extras. Without CSeq, the URL picks the TXT
// records; a Content-Type ends the reply there, and otherwise the basic description is added.
void raop_handler_info(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                       int *length) {
    raop_t *raop = conn->raop;
    owned out(plist_new_dict());
    if (out.get() == nullptr) {
        return;
    }
    const bool cseq = rtsp_msg_header(request, "CSeq") != nullptr;
    const char *type = rtsp_msg_header(request, "Content-Type");
    if (cseq) {
        if (type != nullptr) {
            if (std::strstr(type, kBinaryPlist) != nullptr) {
                owned dict(parse_dict(request));
                if (plist_t qualifier = typed(dict.get(), "qualifier", PLIST_ARRAY)) {
                    // The first text names what is wanted; other elements are skipped.
                    plist_util::each(qualifier, [&](plist_t item) {
                        // True continues the walk and false ends it, so a first text that is
                        // neither of the two known names also stops the search and leaves the
                        // reply dictionary empty.
                        if (plist_get_node_type(item) != PLIST_STRING) return true;
                        const char *wanted = plist_util::text(item);
                        if (wanted != nullptr && std::strcmp(wanted, "txtAirPlay") == 0) {
                            info_txt(raop, out.get(), true);
                        } else if (wanted != nullptr && std::strcmp(wanted, "txtRAOP") == 0) {
                            info_txt(raop, out.get(), false);
                        }
                        return false;
                    });
                }
            }
            // Also reached when the body was no property list or had no qualifier; the client then
            // gets an empty dictionary.
            write_body(out.get(), reply, body, length);
            return;
        }
    } else {
        const char *url = rtsp_msg_url(request);
        // The two tests are independent, so a URL naming both records gets both.
        if (url != nullptr && std::strstr(url, "txtAirPlay") != nullptr) info_txt(raop, out.get(), true);
        if (url != nullptr && std::strstr(url, "txtRAOP") != nullptr) info_txt(raop, out.get(), false);
        if (type != nullptr) {
            write_body(out.get(), reply, body, length);
            return;
        }
    }
    info_description(raop, out.get());
    // The volume, audio and display entries go only to requests that carry a CSeq header.
    if (cseq) {
        info_extras(raop, out.get());
    }
    write_body(out.get(), reply, body, length);
}

void raop_handler_feedback(raop_conn *conn, rtsp_msg *, rtsp_reply *, char **, int *) {
    raop_t *raop = conn->raop;
    airlog_write(raop->log, AIRLOG_DEBUG, "raop_handler_feedback");
    if (raop->callbacks.on_feedback != nullptr) {
        (void)raop->callbacks.on_feedback(raop->callbacks.context);
    }
}

void raop_handler_audio_mode(raop_conn *conn, rtsp_msg *request, rtsp_reply *, char **, int *) {
    owned dict(parse_dict(request));
    char *mode = get_string(dict.get(), "audioMode");
    // Gives strstr and the log a text even when the body or the key is missing; it points into
    // mode, so mode may be freed only after the log call.
    const char *text = mode != nullptr ? mode : "(none)";
    // The mode is logged and not acted on. Any value containing "default" goes to the debug level;
    // others, including a missing one, are logged as information.
    airlog_write(conn->raop->log, std::strstr(text, "default") != nullptr ? AIRLOG_DEBUG : AIRLOG_INFO,
                 "Unhandled POST /audioMode request: audioMode = %s", text);
    std::free(mode);
}
