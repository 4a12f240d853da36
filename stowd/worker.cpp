/*
 * Worker process (see worker.h).
 *
 * Signals only raise flags (signals.h); the loop looks at them once per
 * pass, and poll() is interrupted by them, so a signal is acted on within
 * 100 ms, or after the connection being served is closed. A peer that is
 * refused is closed without a byte read from it.
 */
#include "worker.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dispatch.h"
#include "shm_data.h"
#include "shm_init.h"
#include "shm_llist.h"
#include "shm_log.h"
#include "shm_rwlock.h"
#include "shm_walk.h"
#include "signals.h"

namespace {

// Poll timeout: an idle pass of the loop lasts about this long, and the purge counter counts
// passes.
constexpr int POLL_MS = 100;
constexpr int LISTEN_BACKLOG = 128;

int open_listener(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "Socket creation error!\n");
        return -1;
    }
    // A socket file left by an earlier worker would make bind fail, so it is removed first; ENOENT
    // only means there was none.
    if (unlink(path) != 0 && errno != ENOENT) {
        fprintf(stderr, "failed to remove %s\n", path);
        close(fd);
        return -1;
    }
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    /* at most 107 bytes: a longer path is cut, the address stays terminated */
    strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        log_msg(L_ERROR, "Could not bind to %s\n", path);
        close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        log_msg(L_ERROR, "Could not start listening!");
        close(fd);
        return -1;
    }
    return fd;
}

/* Serves or refuses one accepted connection; closes it either way. */
void serve_connection(int conn, void *paddr, const peer_identity *auth,
                      const daemon_settings *cfg)
{
    ucred cred;
    socklen_t len = sizeof(cred);
    // SO_PEERCRED gives the pid, uid and gid the peer had when it connected, not its ids now.
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log_msg(L_ERROR, "Failed to retrieve credentials from peer: %s", strerror(errno));
        log_msg(L_ERROR, "Failed to check peer credentials. Connection refused");
        close(conn);
        return;
    }
    // With auth {1000, 1000}, a peer with uid 0 and gid 1000 is served, and one with uid 1001 is
    // refused before any byte is read.
    bool ok = peer_authorised(auth, cred.uid, cred.gid);
    log_msg(ok ? L_INFO : L_WARN, "Connected peer creds: PID=%ld, EUID=%ld, EGID=%ld",
            (long)cred.pid, (long)cred.uid, (long)cred.gid);
    if (!ok) {
        log_msg(L_WARN, "Unauthorized connection attempt. Connection refused");
        close(conn);
        return;
    }
    handle_request(conn, paddr, cfg->data_path);
}

/* Flags looked at once per pass; true when the loop must end. */
bool handle_flags(const daemon_settings *cfg)
{
    // The stop is checked first, so a stopping worker neither reopens the log nor clears other
    // flags.
    if (got_terminating_signal()) {
        log_msg(L_WARN, "Worker: got terminating signal. Exiting...");
        return true;
    }
    if (got_sighup) {
        log_msg(L_WARN, "Worker: got SIGHUP signal. Currenty no action.");
        got_sighup = 0;
    }
    if (got_sigusr1) {
        // SIGUSR1 closes the log and opens cfg->log_path again.
        log_close();
        log_open(cfg->log_path);
        got_sigusr1 = 0;
    }
    return false;
}

}  // namespace

bool peer_authorised(const peer_identity *auth, uid_t uid, gid_t gid)
{
    // uid and gid are checked apart, so uid 0 with gid 5 is refused when auth->gid is 1000.
    return (uid == auth->uid || uid == 0) && (gid == auth->gid || gid == 0);
}

void purge_expired(void *paddr)
{
    shm_llist list = {nullptr, nullptr};
    // On -3 the locks are forced free, the partly filled list is emptied and the collection runs
    // once more.
    if (rbtree_collect(paddr, &list) == -3) {
        log_msg(L_WARN, "Forcibly removing all locks and repeating");
        force_unlock(paddr);
        shm_llist_clear(&list);   /* a collection starts from an empty list */
        rbtree_collect(paddr, &list);
    }
    // An empty list, or a single node counting 0 with nothing older, means nothing has expired, so
    // no removal pass runs.
    if (list.head == nullptr || (list.head->count == 0 && list.head->older == nullptr)) {
        shm_llist_clear(&list);
        return;
    }
    if (rbtree_clean(paddr, &list) == -3) {
        log_msg(L_WARN, "Forcibly removing all locks and repeating");
        force_unlock(paddr);
        // When even the second removal fails, the list is freed here.
        if (rbtree_clean(paddr, &list) != 0)
            shm_llist_clear(&list);
    }
}

int process_cycle(void *paddr, const peer_identity *auth, const daemon_settings *cfg)
{
    int listener = open_listener(cfg->socket_path);
    if (listener < 0)
        return -1;
    /* 32-bit period, as the setting itself */
    const uint32_t period = 10u * (uint32_t)cfg->expired_check_interval;
    uint32_t purge_ticks = 0;
    int result = 0;
    for (;;) {
        if (handle_flags(cfg))
            break;
        pollfd pfd = {listener, POLLIN | POLLHUP, 0};
        int ready = poll(&pfd, 1, POLL_MS);
        if (ready < 0) {
            // A signal cut the wait short; going back to the top lets handle_flags act on it at
            // once.
            if (errno == EINTR)
                continue;
            log_msg(L_ERROR, "Accept poll retrieved error: %s", strerror(errno));
            result = -4;
            break;
        }
        if (ready > 0) {
            // Any accept failure ends the loop with -1, and the worker returns.
            int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                log_msg(L_ERROR, "Failed to accept incoming request: %s", strerror(errno));
                result = -1;
                break;
            }
            // Served inline: no other connection is accepted until this one is closed.
            serve_connection(conn, paddr, auth, cfg);
        }
        // With cleaning off, the counter never moves.
        if (cfg->enable_clean == 0)
            continue;
        // The counter counts passes, not time: a pass that serves a connection can last longer
        // than 100 ms, and one cut short by a signal can last less.
        if (purge_ticks == period) {
            purge_expired(paddr);
            purge_ticks = 0;
        } else {
            purge_ticks++;
        }
    }
    /* The socket file stays: the next worker replaces it before binding. */
    close(listener);
    return result;
}

int run_workloop(const peer_identity *auth, void *paddr, int is_restart,
                 const daemon_settings *cfg)
{
    // Used only when no identity was given: then the worker's own effective ids are authorised.
    peer_identity own = {geteuid(), getegid()};
    if (auth == nullptr)
        auth = &own;

    if (init_memory(paddr, (uint64_t)cfg->data_size, is_restart != 0) != 0) {
        log_msg(L_ERROR, "Could not lay out the shared memory: the worker ends");
        return WORKLOOP_LAYOUT_FAILED;
    }
    // A pending SIGHUP forces a load even with no_save_restore set, and the flag is cleared so
    // that handle_flags does not log it again.
    if (got_sighup || cfg->no_save_restore == 0) {
        got_sighup = 0;
        int64_t loaded = load_data(paddr, cfg->data_path);
        // A negative count is not logged here.
        if (loaded >= 0)
            log_msg(L_INFO, "Loaded %ld entries", (long)loaded);
    }
    int result = process_cycle(paddr, auth, cfg);
    // The dump runs however the loop ended, even when the listener could not be opened.
    if (cfg->no_save_restore == 0) {
        int64_t dumped = rbtree_dump(paddr, cfg->data_path);
        if (dumped < 0)
            log_msg(L_ERROR, "Could not dump data");
        else
            log_msg(L_INFO, "Dumped %ld entries", (long)dumped);
    }
    return result;
}
