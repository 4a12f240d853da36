/*
 * Progress lines of a test run.
 *
 * A line is "\r[pct%] address": it overwrites the previous one until a
 * check fails or the last address is reached, so a run prints about ten
 * lines a second however many addresses it tests. Each printer (direct
 * checks, HTTP probe) keeps its own time of the last line it printed.
 */
#pragma once

#include <sys/time.h>

#include "test_progress.h"

/* Minimum spacing of two progress lines that are not forced. */
constexpr long PROGRESS_INTERVAL_MS = 100;

/* i * 100 / last, truncated; 100 when last is 0. */
int progress_percent(u128 i, u128 last);

/* true when more than PROGRESS_INTERVAL_MS passed since *last_print. */
bool progress_due(const struct timeval *last_print);

/* Prints "\r[%3d%%] %*s" and records the time in *last_print. */
void progress_print(struct timeval *last_print, int percent, int width, const char *text);

/* Ends a passed check's line: a line feed for the last one, else a flush. */
void progress_pass(bool final);
