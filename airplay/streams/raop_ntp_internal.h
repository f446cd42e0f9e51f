#pragma once
/* The timing client's sample filter and its internal seams, for the library's
 * modules and tests. */
#include "airplay/streams/raop_ntp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RAOP_NTP_SAMPLES = 8 };

typedef struct {
    uint64_t time;        /* local receive time of the reply, NTP 32.32; 0 unused */
    double dispersion;    /* seconds; 16.0 at creation */
    double delay;         /* seconds; 16.0 at creation (never filled) */
    double offset;        /* seconds */
    uint64_t sent;        /* transmit time of its request until the reply matched */
    uint64_t t3;          /* the sender's raw transmit timestamp of the reply */
} raop_ntp_sample;

typedef struct {
    int taken;            /* samples that took part; 0: nothing else is valid */
    double offset;        /* of the sample with the smallest delay, seconds */
    double delay;
    double root_distance; /* seconds */
    bool synced;          /* root distance at most 1.5 s */
} raop_ntp_filter_result;

/* A fresh ring: receive times 0, dispersion and delay 16.0, the rest 0. */
void raop_ntp_samples_reset(raop_ntp_sample samples[RAOP_NTP_SAMPLES]);
/* One sample from the four times (NTP 32.32; t2, t3 already on the local
 * clock): receive time t4, dispersion (t4 - t1) * 1.5e-5 + 0.002, delay
 * max(0.001, (t4 - t1) - (t3 - t2)), offset ((t2 - t1) + (t3 - t4)) / 2. */
void raop_ntp_compute_sample(raop_ntp_sample *sample, uint64_t t1, uint64_t t2, uint64_t t3,
                             uint64_t t4);
/* Ages every filled sample's dispersion by 1.5e-5 s per second since its
 * receive time (stored back; 16.0 and above leaves the sample out), sorts the
 * rest by delay and gives delay[0] / 2 + sum dispersion[k] / 2^(k+1). */
raop_ntp_filter_result raop_ntp_filter(raop_ntp_sample samples[RAOP_NTP_SAMPLES], uint64_t t4);

typedef struct {
    int64_t offset_ns;       /* filtered offset */
    bool synced;             /* root distance at most 1.5 s */
    double delay;            /* of the best sample, seconds */
    uint64_t root_distance_ns;
    bool fixed_offset_set;
    int64_t fixed_offset;    /* NTP 32.32 units */
    int requests;            /* requests sent */
    int evaluated;           /* replies that gave a sample */
    int woken;               /* waits (for a reply or the next request) a stop cut short */
} raop_ntp_status;

/* A consistent copy of the filter results and counters; any thread. */
void raop_ntp_get_status(raop_ntp_t *ntp, raop_ntp_status *out);

/* How long each request waits for its reply, for every timing client from
 * the next request on; 0 or less restores the default of 300 ms. Any thread. */
void raop_ntp_set_reply_timeout_ms(int ms);

/* Makes the next `count` raop_ntp_init calls fail (null), as if the address
 * could not be used. 0 clears it. Any thread. */
void raop_ntp_fail_next_inits(int count);

#ifdef __cplusplus
}
#endif
