/*
 * The worker: the one process that changes the shared dictionary. It lays
 * the segment out (first start) or only clears the lock word (restart),
 * loads the data file, serves the UNIX socket one connection at a time,
 * purges expired entries every 10 * expired_check_interval + 1 counted
 * passes of 100 ms when enable_clean is set, and saves the dictionary
 * when a terminating signal ends its loop.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "config.h"

/* Whose connections are served: this user and group id, or 0. */
struct peer_identity {
    uid_t uid;
    gid_t gid;
};

/* Result of run_workloop when a first start could not lay the segment
 * out; the master then starts a fresh first worker. */
constexpr int WORKLOOP_LAYOUT_FAILED = -5;
/* Exit status of a worker process after WORKLOOP_LAYOUT_FAILED. */
constexpr int WORKER_STATUS_LAYOUT_FAILED = 3;

/*
 * Body of the worker. auth: the authorised identity, or null for the
 * process's own effective ids. Returns process_cycle's result, or
 * WORKLOOP_LAYOUT_FAILED.
 */
int run_workloop(const peer_identity *auth, void *paddr, int is_restart,
                 const daemon_settings *cfg);

/* The socket loop: 0 after a terminating signal, -1 when the socket cannot
 * be set up or a connection not accepted, -4 when waiting fails. */
int process_cycle(void *paddr, const peer_identity *auth, const daemon_settings *cfg);

/* Peer check of the socket: uid and gid each the authorised one or 0. */
bool peer_authorised(const peer_identity *auth, uid_t uid, gid_t gid);

/* One expiry purge: collect under a read lock, remove one by one. */
void purge_expired(void *paddr);
