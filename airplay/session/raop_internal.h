#pragma once
/* The front object's fields, for the library's modules and tests. The
 * fields below the server are read and written on the server thread only
 * once the server runs; before that, by the owner thread. */
#include "airplay/base/logger.h"
#include "airplay/crypto/pairing.h"
#include "airplay/net/httpd.h"
#include "airplay/session/raop.h"
#include "airplay/streams/raop_ntp.h"
#include "airplay/streams/raop_rtp.h"
#include "airplay/streams/raop_rtp_mirror.h"

#ifdef __cplusplus

enum { RAOP_AUTH_CLIENTS = 16, RAOP_AUTH_FREE_FAILURES = 5, RAOP_AUTH_SHARED_FREE_FAILURES = 10 };

/* One client's failed access-control answers (server thread only). */
struct raop_auth_client {
    uint8_t address[16] = {};
    int length = 0;              // 0: the slot is free
    unsigned failures = 0;       // since its last success
    int64_t not_before_ms = 0;   // steady clock: no try is checked before this
    int64_t last_ms = 0;         // the last failure, for reuse of the oldest slot
};

struct raop_s {
    raop_callbacks callbacks{};  // immutable after raop_init
    airlog *log = nullptr;
    pair_identity *identity = nullptr;
    srv *server = nullptr;
    dnssd_t *dnssd = nullptr;  // not owned; set before the server starts
    void *playback_owner = nullptr;  // a connection record, or none
    char video_session_id[256] = "";
    int64_t last_tick_second = 0;
    char media_item_id[256] = "";
    bool photo_shown = false;
    uint16_t port = 0;
    uint16_t timing_port = 0, control_port = 0, data_port = 0, mirror_port = 0;
    uint16_t width = 1920, height = 1080;
    uint8_t refresh_rate = 60, max_fps = 30;
    bool overscanned = false, client_fps_data = false;
    uint32_t audio_delay_micros = 250000;
    uint16_t pin = 0;
    bool pin_set = false;
    char pk_hex[65] = "";
    bool hls = false;
    // Access control of SETUP (raop_access.cpp); outlives connections.
    char digest_nonce[33] = "";     // the last challenge's nonce, "" when none
    char pin_password[5] = "";      // PIN mode: the PIN being shown, "" when none
    char pin_device_id[65] = "";    // the "deviceID" it was drawn for
    unsigned auth_count = 0;        // PIN displays, or failures with a password
    // Failed answers per client address: after RAOP_AUTH_FREE_FAILURES of
    // them the client waits before its next try (and a PIN is renewed).
    raop_auth_client auth_clients[RAOP_AUTH_CLIENTS]{};
    // In PIN mode the failures of all addresses together, and the PIN
    // draws of /pair-pin-start: a guesser with many addresses (more than
    // the table holds) is held up all the same. The address field is unused.
    raop_auth_client auth_shared{};
};


/* One connection's record (server thread only). */
struct raop_conn_s {
    raop_t *raop = nullptr;
    pair_session *pairing = nullptr;
    uint8_t local[16] = {};
    int local_length = 0;
    uint8_t remote[16] = {};
    int remote_length = 0;
    uint32_t zone_id = 0;
    int kind = SRV_KIND_UNKNOWN;
    char *session_id = nullptr;  // "X-Apple-Session-ID" of an AirPlay connection
    int last_event_state = -1;
    uint64_t reverse_serial = 0;  // the order of its POST /reverse, 0 before
    bool authenticated = false;
    bool remote_headers_reported = false;
    // The session objects, owned by the record (server thread only): made by
    // a keyed SETUP, destroyed by TEARDOWN, an owner change or conn_destroy.
    raop_ntp_t *ntp = nullptr;
    raop_rtp_t *rtp = nullptr;
    raop_rtp_mirror_t *mirror = nullptr;
};
typedef struct raop_conn_s raop_conn;

/* The server operations (httpd.h) of the library. */
void *conn_init(void *raop, const uint8_t *local, int local_length, const uint8_t *remote,
                int remote_length, uint32_t zone_id);
void conn_request(void *conn, rtsp_msg *request, rtsp_reply **reply);
void conn_destroy(void *conn);

/* RTSP handlers of the session (server thread): they may replace the reply's
 * status, add headers and leave a malloc'd body in *body / *length. */
void raop_handler_options(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                          int *length);
void raop_handler_get_parameter(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply,
                                char **body, int *length);
/* The Content-Type of a GET_PARAMETER or SET_PARAMETER request; without one
 * the reply becomes 451 "Parameter not understood" and the result is null. */
const char *raop_parameter_type(rtsp_msg *request, rtsp_reply *reply);

void raop_handler_setup(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                        int *length);
void raop_handler_set_parameter(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply,
                                char **body, int *length);
void raop_handler_record(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                         int *length);
void raop_handler_flush(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                        int *length);
void raop_handler_teardown(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                           int *length);
void raop_handler_info(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                       int *length);
void raop_handler_feedback(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                           int *length);
void raop_handler_audio_mode(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply, char **body,
                             int *length);

/* Access control of a keyed SETUP on a connection not yet authenticated,
 * called only when `query_password` is set. True lets the SETUP go on; false
 * means the reply was set (status, close) and the SETUP stops there. From
 * the RAOP_AUTH_FREE_FAILURES-th failed answer of one remote address on,
 * that address is answered 503 "Service Unavailable" with "Retry-After" until
 * its wait (1 s, doubled by each further failure, at most 120 s) is over; in
 * PIN mode every RAOP_AUTH_FREE_FAILURES-th failure renews and shows the PIN.
 * In PIN mode the failures of all addresses also count together: from the
 * RAOP_AUTH_SHARED_FREE_FAILURES-th on, every address waits the same way
 * (and the PIN is renewed at each multiple of RAOP_AUTH_FREE_FAILURES).
 * A success forgets the address's failures (in PIN mode the shared ones too). */
bool raop_setup_access(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply);

/* The same records for PIN pairing (server thread). raop_auth_wait_left:
 * milliseconds before `conn`'s address may try again, 0 when it may, the
 * shared wait included when `shared`. raop_auth_count_failure counts one
 * failure (or PIN draw) of the address, and of all addresses when `shared`;
 * true when a PIN is due to be renewed. raop_auth_forget forgets the
 * address's failures, and the shared ones when `shared`. raop_auth_busy sets
 * the 503 reply with its "Retry-After" in whole seconds. */
int64_t raop_auth_wait_left(raop_t *raop, const raop_conn *conn, bool shared);
bool raop_auth_count_failure(raop_t *raop, const raop_conn *conn, bool shared);
void raop_auth_forget(raop_t *raop, const raop_conn *conn, bool shared);
void raop_auth_busy(rtsp_reply *reply, int64_t left_ms);

/* Destroys the connection's audio stream, then its mirror stream, then its
 * timing client (the order their threads depend on each other), leaving the
 * fields null. Server thread. */
void raop_conn_destroy_session(raop_conn *conn);

/* PIN pairing (raop_handlers_pin.cpp): POST /pair-pin-start, /pair-setup-pin. */
void raop_handler_pair_pin_start(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply,
                                 char **body, int *length);
void raop_handler_pair_setup_pin(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply,
                                 char **body, int *length);
/* Makes `conn` the playback owner (server thread). */
void raop_set_playback_owner(raop_t *raop, raop_conn *conn);

#endif
