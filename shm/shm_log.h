/*
 * Levelled log shared by the daemon's master and worker.
 *
 * One line per message: "<local time> [<LEVEL>]: <message>\n". Several
 * processes may append to the same file; every line is written while the
 * writer holds an exclusive flock() on the file, so lines never interleave.
 * A message is written only when a stream is open and its level is not
 * above log_level.
 */
#pragma once

#include <cstdio>

enum log_levels : int {
    L_CRIT = 1,
    L_ERROR = 2,
    L_WARN = 3,
    L_INFO = 4,
    L_DEBUG = 5,
};

extern FILE *log_fp;   /* open log stream (unbuffered) or nullptr */
extern int log_level;  /* highest level written; L_WARN by default */

void log_msg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_open(const char *path);   /* exits with status 1 when it cannot */
void log_setfp(FILE *stream);
void log_close(void);

/* Name of a level, "CRIT" .. "DEBUG"; nullptr outside 1..5. */
const char *log_level_name(int level);

/*
 * Internal consistency checks. A failed check writes a newline to standard
 * output, logs "BUG! <condition> (<unit>, line <n>)" at CRIT and aborts.
 */
[[noreturn]] void shm_bug(const char *condition, const char *unit, int line);

#define SHM_BUG_ON(cond, unit)                      \
    do {                                            \
        if (__builtin_expect(!!(cond), 0))          \
            shm_bug(#cond, unit, __LINE__);         \
    } while (0)
