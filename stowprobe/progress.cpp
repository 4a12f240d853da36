/*
 * Progress lines (see progress.h).
 */
#include "progress.h"

#include <cstdio>

int progress_percent(u128 i, u128 last)
{
    if (last == 0)
        return 100;
    // Truncated, so i 1 with last 3 gives 33, and i equal to last gives 100.
    return (int)((double)i * 100.0 / (double)last);
}

static long long timeval_ms(const struct timeval *tv)
{
    return (long long)tv->tv_sec * 1000 + tv->tv_usec / 1000;
}

bool progress_due(const struct timeval *last_print)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Both times are compared in whole milliseconds.
    return timeval_ms(&now) - timeval_ms(last_print) > PROGRESS_INTERVAL_MS;
}

void progress_print(struct timeval *last_print, int percent, int width, const char *text)
{
    printf("\r[%3d%%] %*s", percent, width, text);
    // Taken after printing, so the next interval counts from this line.
    gettimeofday(last_print, nullptr);
}

void progress_pass(bool final)
{
    if (final)
        putchar('\n');
    else
        fflush(stdout);
}
