#pragma once
/* The AirPlay library's logger: levels 3 error, 4 warning, 6 info, 7 debug.
 * A message is written when its level is at most the configured level (4
 * after creation), formatted into at most 4095 characters; a longer text is
 * cut and followed by a second call with the note
 * "---logger message is truncated from <full> to 4095 chars---\n".
 * Without a sink nothing is written.
 *
 * Repeats: most error and warning lines are caused by what a peer sends, so
 * a peer could otherwise write one line per request. Unless the configured
 * level is 7 (debug, when every line is wanted), a message of level 3 or 4
 * is written at most once per repeat window (60 s after creation) per kind,
 * the kind being its format string. Lines of a kind left out meanwhile are
 * counted, and the next line of that kind written after the window says how
 * many: "<message> (<n> more like this left out)". At most 64 kinds are
 * tracked; a new kind takes the place of the one seen least recently.
 *
 * Threads: airlog_write may be called from any thread. The level, the repeat
 * table and the sink each have their own lock and no two are held together;
 * the sink is called under the sink lock, so it must not call back into this
 * logger's setters. Messages never carry keys, IVs, shared secrets or PINs:
 * callers keep them out. */
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { AIRLOG_ERR = 3, AIRLOG_WARNING = 4, AIRLOG_INFO = 6, AIRLOG_DEBUG = 7 };

typedef void (*airlog_sink)(void *context, int level, const char *message);
typedef struct airlog_s airlog;

airlog *airlog_new(void);
void airlog_free(airlog *log);
void airlog_set_level(airlog *log, int level);
int airlog_level(airlog *log);
void airlog_set_sink(airlog *log, airlog_sink sink, void *context);
/* The repeat window in milliseconds; 0 writes every line. Forgets the kinds
 * seen so far. */
void airlog_set_repeat_window(airlog *log, int milliseconds);
void airlog_write(airlog *log, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
