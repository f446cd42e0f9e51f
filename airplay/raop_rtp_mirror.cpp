// Placeholder until the mirror receiver lands: no receiver can be created.
#include "airplay/raop_rtp_mirror.h"

extern "C" {

raop_rtp_mirror_t *raop_rtp_mirror_init(airlog *, const raop_callbacks *, raop_ntp_t *,
                                        const char *, int, const unsigned char *) {
    return nullptr;
}
void raop_rtp_mirror_set_key(raop_rtp_mirror_t *, uint64_t) {}
void raop_rtp_mirror_start(raop_rtp_mirror_t *, unsigned short *, uint8_t) {}
void raop_rtp_mirror_stop(raop_rtp_mirror_t *) {}
void raop_rtp_mirror_destroy(raop_rtp_mirror_t *) {}

}  // extern "C"
