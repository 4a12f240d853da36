/*
 * Reader/writer spin lock on the segment's first 64-bit word.
 *
 * Every change of the word is a sequentially consistent compare-and-swap
 * (a locked cmpxchg on x86: a full barrier); the writer's release is a
 * release store. Acquisition makes RWLOCK_PASSES passes: one attempt, then
 * (with more than one processor) 11 spin steps of 1, 2, 4 .. 1024 pause
 * hints each followed by another attempt, then a 1 us sleep.
 */
#include "shm_rwlock.h"

#include <unistd.h>

#include "shm_segment.h"

static inline void rwlock_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

static inline uint64_t rwlock_load(uint64_t *w)
{
    return __atomic_load_n(w, __ATOMIC_ACQUIRE);
}

static inline bool rwlock_cas(uint64_t *w, uint64_t expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

static bool try_write(uint64_t *w)
{
    return rwlock_load(w) == 0 && rwlock_cas(w, 0, RWLOCK_WRITER);
}

static bool try_read(uint64_t *w)
{
    uint64_t v = rwlock_load(w);
    return v != RWLOCK_WRITER && rwlock_cas(w, v, v + 1);
}

template <bool (*attempt)(uint64_t *)>
static int64_t rwlock_acquire(void *lock)
{
    uint64_t *w = static_cast<uint64_t *>(lock);
    for (int pass = 0; pass < RWLOCK_PASSES; pass++) {
        if (attempt(w))
            return 0;
        if (cpu_count > 1) {
            for (uint64_t n = 1; n <= 1024; n <<= 1) {
                for (uint64_t i = 0; i < n; i++)
                    rwlock_pause();
                if (attempt(w))
                    return 0;
            }
        }
        usleep(1);
    }
    return -3;
}

int64_t rwlock_wlock(void *lock) { return rwlock_acquire<try_write>(lock); }

int64_t rwlock_rlock(void *lock) { return rwlock_acquire<try_read>(lock); }

int64_t rwlock_unlock(void *lock)
{
    uint64_t *w = static_cast<uint64_t *>(lock);
    uint64_t v = rwlock_load(w);
    if (v == RWLOCK_WRITER) {
        __atomic_store_n(w, 0, __ATOMIC_RELEASE);
        return 0;
    }
    for (int i = 0; i < RWLOCK_PASSES; i++) {
        /* A free word has no lock of ours to release: never wrap it to "writer". */
        if (v == 0)
            return -4;
        if (rwlock_cas(w, v, v - 1))
            return 0;
        v = rwlock_load(w);
    }
    return -3;
}

int64_t force_unlock(void *lock)
{
    uint64_t *w = static_cast<uint64_t *>(lock);
    if (rwlock_load(w) == 0)
        return -4;
    __atomic_store_n(w, 0, __ATOMIC_SEQ_CST);
    return 0;
}
