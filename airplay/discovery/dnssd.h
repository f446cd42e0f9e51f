#pragma once
/* The service advertisement: the receiver's name, hardware address, feature
 * mask and the TXT records of "_raop._tcp" and "_airplay._tcp", published by
 * the library's own mDNS responder on UDP port 5353.
 *
 * Ownership: advert_new creates the object with its responder stopped;
 * advert_free stops the responder and frees everything (null accepted).
 * Threads: every function is called from the program's owner thread; the
 * responder runs its own thread while a service is published, and the
 * server thread (GET /info) reads the name, hardware address and public key,
 * which stay fixed after registration, and the feature mask and TXT records
 * through advert_features and advert_copy_txt, which hold the
 * advertisement's lock against a registration rewriting them. Nothing throws
 * across these functions. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dnssd_s dnssd_t;

/* The receiver name is `name` up to its first ".local".
 * Errors written to *error: 0 success; 6 the name's length differs from
 * name_length, the name is exactly ".local" or nothing comes before its
 * first ".local"; 2 out of memory or no
 * responder; 1 the hardware address does not fit 12 hex digits, a built name
 * is longer than 255 characters or the name is longer than 63 bytes; 5 a
 * feature text does not parse. */
dnssd_t *advert_new(const char *name, int name_length, const char *hw_addr, int hw_addr_length,
                    int password, int *error);
void advert_free(dnssd_t *advert);

/* Bit 0..63, value 0 or 1; anything else is ignored. */
void advert_set_feature(dnssd_t *advert, int bit, int value);
uint64_t advert_features(const dnssd_t *advert);
const char *advert_name(const dnssd_t *advert, int *length);
const char *advert_hw_addr(const dnssd_t *advert, int *length);
/* The 64 lower-case hex digits of the "pk" items. */
void advert_set_pk(dnssd_t *advert, const char *pk);
/* The TXT record bytes (length-prefixed items) and their length, filled by
 * the registration of that service (empty before). Owner thread only: the
 * bytes change when the service is registered again. */
const char *advert_raop_txt(const dnssd_t *advert, int *length);
const char *advert_airplay_txt(const dnssd_t *advert, int *length);
/* A copy of one service's TXT record (`airplay` 1 "_airplay._tcp", 0
 * "_raop._tcp") into `out`, taken under the lock, for any thread: its
 * length, or -1 when it does not fit `capacity` or an argument is null. */
int advert_copy_txt(const dnssd_t *advert, int airplay, char *out, int capacity);
/* The largest TXT record a service has. */
enum { ADVERT_TXT_SIZE = 512 };

/* Fills the service's TXT record, publishes it and announces both services
 * once. 0, -1 when a TXT item does not fit, or the responder's start error
 * (then the service stays unpublished). */
int advert_register_raop(dnssd_t *advert, unsigned short port);
int advert_register_airplay(dnssd_t *advert, unsigned short port);
/* A published service's goodbye (TTL 0); the last withdrawal stops the
 * responder and releases port 5353. */
void advert_withdraw_raop(dnssd_t *advert);
void advert_withdraw_airplay(dnssd_t *advert);

#ifdef __cplusplus
}
#endif
