/*
 * Reader/writer spin lock living in the segment's first word.
 *
 * The word counts readers (1 .. 2^64-2); all ones means one writer; 0 is
 * free. No owner is recorded. Acquisition makes up to 1024 passes of
 * compare-and-swap attempts with exponential pause spins (on hosts with
 * more than one processor) and a 1 us sleep between passes; after that it
 * gives up with -3 and leaves the word as found. The lock is not fair and
 * not re-entrant. Callers pass the segment base: lock_word is at offset 0.
 */
#pragma once

#include <cstdint>

constexpr uint64_t RWLOCK_WRITER = ~0ULL;
constexpr int RWLOCK_PASSES = 1024;

int64_t rwlock_wlock(void *lock);    /* 0, or -3 */
int64_t rwlock_rlock(void *lock);    /* 0, or -3 */
int64_t rwlock_unlock(void *lock);   /* 0, -3, or -4 when the word was already free */
int64_t force_unlock(void *lock);    /* 0, or -4 when the word was already free */
