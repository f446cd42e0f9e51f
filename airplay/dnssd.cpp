// Placeholder until the advertisement and its responder land: nothing can be
// created, so nothing is published.
#include "airplay/dnssd.h"

#include <cstddef>

extern "C" {

// Reports code 2 when `error` is given and returns null, so a caller takes its failure path and
// holds no object to pass to the functions below.
dnssd_t *advert_new(const char *, int, const char *, int, int, int *error) {
    if (error != nullptr) {
        *error = 2;
    }
    return nullptr;
}
void advert_free(dnssd_t *) {}
void advert_set_feature(dnssd_t *, int, int) {}
uint64_t advert_features(const dnssd_t *) { return 0; }
// The length is zeroed together with the null result, so a caller that copies by length reads
// nothing.
const char *advert_name(const dnssd_t *, int *length) {
    if (length != nullptr) *length = 0;
    return nullptr;
}
const char *advert_hw_addr(const dnssd_t *, int *length) {
    if (length != nullptr) *length = 0;
    return nullptr;
}
void advert_set_pk(dnssd_t *, const char *) {}
const char *advert_raop_txt(const dnssd_t *, int *length) {
    if (length != nullptr) *length = 0;
    return nullptr;
}
const char *advert_airplay_txt(const dnssd_t *, int *length) {
    if (length != nullptr) *length = 0;
    return nullptr;
}
// Fails whatever the arguments, so a caller never counts the service as registered.
int advert_register_raop(dnssd_t *, unsigned short) { return -1; }
int advert_register_airplay(dnssd_t *, unsigned short) { return -1; }
void advert_withdraw_raop(dnssd_t *) {}
void advert_withdraw_airplay(dnssd_t *) {}

}  // extern "C"
