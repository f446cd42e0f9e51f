#pragma once
/* Byte-order helpers and text utilities of the AirPlay modules.
 *
 * Offsets are in bytes into the buffer; callers check the buffer is long
 * enough. Functions returning `char *` or `uint8_t *` give a new heap buffer
 * the caller releases with free(); null means the input was refused or memory
 * ran out (then a message such as "memory allocation failed (hex)" is printed
 * on standard error; the process goes on). Every function is safe to call from
 * any thread; none lets an exception escape. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t bytes_be16(const uint8_t *buffer, size_t offset);
uint32_t bytes_be32(const uint8_t *buffer, size_t offset);
uint64_t bytes_be64(const uint8_t *buffer, size_t offset);
void bytes_put_be64(uint8_t *buffer, size_t offset, uint64_t value);
/* NTP 32.32 big-endian: seconds + 2208988800 (modulo 2^32), fraction
 * (nanoseconds mod 10^9) * 2^32 / 10^9. */
void bytes_put_ntp(uint8_t *buffer, size_t offset, uint64_t nanoseconds_since_1970);
uint32_t bytes_le32(const uint8_t *buffer, size_t offset);
uint64_t bytes_le64(const uint8_t *buffer, size_t offset);
float bytes_le_float(const uint8_t *buffer, size_t offset);

/* An address as text into `out` (always terminated; returns `out`):
 * 4 bytes "a.b.c.d"; 16 bytes with zone 0: eight groups of four lower-case
 * hex digits joined by colons; 16 bytes with a zone: only for fe80::/64,
 * "fe80::" and four groups of the last eight bytes, "%" and the zone in
 * decimal; anything else (or too small an `out`) the empty text. */
char *addr_to_text(int length, const uint8_t *address, uint32_t zone_id, char *out,
                   size_t out_size);

/* Upper-case hex, 2n characters and a terminator; -1 when out_size < 2n + 1. */
int hex_upper(char *out, size_t out_size, const uint8_t *bytes, size_t n);
/* Lower-case pairs joined by colons (3n - 1 characters and a terminator);
 * -1 when out_size < 3n. */
int hex_colon(char *out, size_t out_size, const uint8_t *bytes, size_t n);
/* Bytes from hex digits of either case (an even count); null on any other
 * character or an odd length. */
uint8_t *hex_decode(const char *text, size_t length, size_t *out_length);
/* 2n lower-case hex digits. */
char *hex_string(const uint8_t *bytes, size_t n);
/* "%2.2x " groups, a line break after every `per_line` bytes and one at the end. */
char *hex_dump(const uint8_t *bytes, size_t n, size_t per_line);
/* A terminated copy of n bytes with every carriage return made a space. */
char *text_copy_no_cr(const uint8_t *bytes, size_t n);
/* Local "%Y-%m-%d %H:%M:%S.<nine digits>" into out (at least 30 bytes). */
void time_text(uint64_t nanoseconds_since_1970, char out[30]);
/* A complete non-negative decimal integer (digits only, at least one, no
 * sign or space, at most 2^63 - 1); -1 for anything else. */
long long parse_decimal(const char *text);
/* A strict decimal number: digits, optionally a point and digits, at least
 * one digit in all ("1", "1.5", ".5", "1."). No sign, exponent, hex, space,
 * "inf" or "nan". 0 and the value in *out, or -1 (then *out is untouched). */
int parse_decimal_number(const char *text, double *out);
/* The XML with the body of every <data> element spanning two or more lines
 * replaced by "        (%d lines data omitted, 64 chars/line)"; null when the
 * text holds no <data> element. */
char *plist_xml_shorten(const char *xml);
/* The system's text for an error number, cut at the first line break, in a
 * 256-byte buffer of the calling thread (valid until its next call). */
const char *system_error_text(int error_code);

#ifdef __cplusplus
}
#endif
