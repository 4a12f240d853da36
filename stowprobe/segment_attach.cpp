/*
 * Attaching the daemon's segment (see segment_attach.h).
 */
#include "segment_attach.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "shm_log.h"

int attach_memory(const char *data_path, void **paddr, uint64_t size)
{
    // ftok needs the data file to exist, and it combines the file's identity with the project id.
    key_t key = ftok(data_path, SEGMENT_PROJECT_ID);
    if (key == -1) {
        log_msg(L_ERROR, "Could not get key for %s: %s", data_path, strerror(errno));
        return -1;
    }
    // Without IPC_CREAT nothing is created. A size larger than the existing segment makes shmget
    // fail.
    int shmid = shmget(key, size, 0600);
    if (shmid == -1) {
        log_msg(L_ERROR, "Could not get shared memory: %s", strerror(errno));
        return -1;
    }
    void *base = shmat(shmid, nullptr, 0);
    // shmat reports failure with (void *)-1, not nullptr.
    if (base == (void *)-1) {
        log_msg(L_ERROR, "Could not attach shared memory: %s", strerror(errno));
        return -1;
    }
    *paddr = base;
    return shmid;
}

int detach_memory(int shmid, void *paddr)
{
    (void)shmid;
    if (shmdt(paddr) == -1) {
        log_msg(L_ERROR, "Could not detach shared memory: %s", strerror(errno));
        return -1;
    }
    return 0;
}
