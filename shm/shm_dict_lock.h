/*
 * Lock steps of the dictionary operations with their log lines.
 *
 * Every operation that takes the segment lock reports a failed acquisition
 * as "<name>: could not get read|write lock" (ERROR, the operation then
 * gives up with -3) and a failed release as "<name>: could not remove
 * read|write lock" (WARN, the operation's result stands). The lock word is
 * the segment's first field, so the segment base is the lock address.
 */
#pragma once

#include "shm_log.h"
#include "shm_rwlock.h"

/* true when the read lock is held */
inline bool dict_rlock(void *paddr, const char *name)
{
    if (rwlock_rlock(paddr) == 0)
        return true;
    log_msg(L_ERROR, "%s: could not get read lock", name);
    return false;
}

inline void dict_runlock(void *paddr, const char *name)
{
    if (rwlock_unlock(paddr) != 0)
        log_msg(L_WARN, "%s: could not remove read lock", name);
}

/* true when the write lock is held */
inline bool dict_wlock(void *paddr, const char *name)
{
    if (rwlock_wlock(paddr) == 0)
        return true;
    log_msg(L_ERROR, "%s: could not get write lock", name);
    return false;
}

inline void dict_wunlock(void *paddr, const char *name)
{
    if (rwlock_unlock(paddr) != 0)
        log_msg(L_WARN, "%s: could not remove write lock", name);
}
