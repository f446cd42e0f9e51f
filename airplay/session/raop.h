#pragma once
/* The AirPlay library's front object. The table through which it reaches the
 * program, `raop_callbacks`, and the records its slots carry are declared in
 * airplay/base/callbacks.h (included here), which states their rules: one
 * opaque `context`, 38 slots in a fixed order, only `on_audio_packet` and
 * `on_video_unit` mandatory, called from the server, audio and mirror threads
 * with no library lock held, safe against concurrent calls, never throwing.
 *
 * Ownership: raop_init copies the table; the `raop` object is released with
 * raop_destroy (null accepted). Functions on a `raop` are called from the
 * program's one owner thread. Nothing throws across these functions. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "airplay/base/callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct raop_s raop_t;
typedef struct dnssd_s dnssd_t; /* the service advertisement (dnssd.h) */

/* Null when a mandatory slot is empty or memory runs out. Defaults: width
 * 1920, height 1080, refreshRate 60, maxFPS 30, overscanned and clientFPSdata
 * false, audio_delay_micros 250000, no fixed PIN, hls off, ports 0. */
raop_t *raop_init(const raop_callbacks *callbacks);
void raop_set_log_level(raop_t *raop, int level);
void raop_set_log_callback(raop_t *raop, raop_log_callback callback, void *context);
/* 0 stored, 1 the value did not fit or was refused, -1 unknown name:
 * "width", "height" (u16), "refreshRate", "maxFPS" (u8), "overscanned",
 * "clientFPSdata" (0/1), "audio_delay_micros" (at most 10000000), "pin",
 * "hls". "pin" switches PIN mode on (10000 or more: a fixed PIN, else
 * random PINs); without it POST /pair-pin-start is refused (470) and
 * shows no PIN. */
int raop_set_plist(raop_t *raop, const char *name, unsigned int value);
/* Creates the pairing identity from the key file (see pairing.h) and the
 * server. 0, or -1 (logged; the object is then left without a server); a key
 * file that is there but does not load (encrypted, damaged) gives -1 and is
 * left unchanged. */
int raop_load_identity(raop_t *raop, const char *device_id, const char *key_file);
/* Starts the server on *port (0: system-chosen, written back): 1 started, 0
 * already running, -1 socket error (or no server), -2 listen error. */
int raop_start_httpd(raop_t *raop, uint16_t *port);
/* Gives the advertisement the public-key text of its "pk" items and keeps the
 * link: GET /info and GET /server-info read name, hardware address, features
 * and TXT records from it. The advertisement must outlive the server (the
 * program frees it after raop_destroy). */
void raop_set_dnssd(raop_t *raop, dnssd_t *advert);
void raop_set_port(raop_t *raop, uint16_t port);
uint16_t raop_get_port(raop_t *raop);
void raop_destroy(raop_t *raop);

#ifdef __cplusplus
}
#endif
