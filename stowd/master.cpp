/*
 * Master process (see master.h). Start-up messages go to standard error
 * until the log is open; from then on to the log. The master attaches the
 * segment but never reads or writes its contents: the worker is its only
 * writer.
 */
#include "master.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "config.h"
#include "shm_log.h"
#include "shm_proctitle.h"
#include "shm_segment.h"
#include "shm_slab.h"
#include "signals.h"
#include "worker.h"

namespace {

// ftok mixes this value with the identity of the data file, so the same data file gives the same
// key, and thus the same segment, on every start. The file must exist first, which
// create_data_file ensures.
constexpr int SHM_PROJECT_ID = 98;   /* 'b' */
// Pause between waitpid polls in watch_worker: 100000 microseconds, so signal flags are acted on
// within about a tenth of a second.
constexpr useconds_t SUPERVISE_TICK_US = 100000;

// name is a heap copy owned by the holder and released with free; uid and gid are copied out of
// the password entry.
struct account {
    char *name;
    uid_t uid;
    gid_t gid;
};

// id comes from shmget and base from shmat; a forked worker inherits the attachment at base.
struct segment {
    int id;
    void *base;
};

/* Looks the configured user up; false after the message on stderr. */
bool resolve_user(const char *name, account *out)
{
    // sysconf may give -1 when there is no fixed limit; 16384 bytes are used then.
    long max = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf((size_t)(max > 0 ? max : 16384), '\0');
    passwd pw, *found = nullptr;
    int err = getpwnam_r(name, &pw, buf.data(), buf.size(), &found);
    // getpwnam_r leaves found null both when the user does not exist (err 0) and on a lookup error
    // (err set); the two cases get different messages.
    if (found == nullptr) {
        if (err != 0)
            fprintf(stderr, "Error while resolving user\n");
        else
            fprintf(stderr, "No such user: %s\n", name);
        return false;
    }
    // The strings of pw live in buf, which ends with this function, so the name is copied. A
    // failed copy returns false without a message.
    out->name = strdup(name);
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
    return out->name != nullptr;
}

bool create_data_file(const char *path, const account *user)
{
    // O_EXCL lets only a newly created file reach the chown below; an existing file keeps its
    // owner and mode.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return true;   /* an existing file is left untouched */
        fprintf(stderr, "Could not create data file %s: %s\n", path, strerror(errno));
        return false;
    }
    close(fd);
    if (user && chown(path, user->uid, user->gid) != 0) {
        fprintf(stderr, "Could not chown %s to %s: %s\n", path, user->name, strerror(errno));
        return false;
    }
    return true;
}

bool drop_privileges(const account *user)
{
    // Groups come first: once setuid leaves root, initgroups and setgid would no longer be
    // allowed.
    if (initgroups(user->name, user->gid) != 0 || setgid(user->gid) != 0) {
        fprintf(stderr, "Could not drop group: %s\n", strerror(errno));
        return false;
    }
    if (setuid(user->uid) != 0) {
        fprintf(stderr, "Could not drop to %s: %s\n", user->name, strerror(errno));
        return false;
    }
    return true;
}

bool write_pid_file(const char *path)
{
    // Truncated, so a PID shorter than the previous one leaves no old digits behind.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_msg(L_ERROR, "Could not open %s for writing PID: %s", path, strerror(errno));
        return false;
    }
    char text[24];
    int n = snprintf(text, sizeof(text), "%ld", (long)getpid());
    // A partial write counts as failure too.
    if (write(fd, text, (size_t)n) != n) {
        log_msg(L_ERROR, "Error while reading PID to file: %s", strerror(errno));
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        log_msg(L_ERROR, "Could not close PID file %s: %s", path, strerror(errno));
        return false;
    }
    return true;
}

bool attach_segment(const daemon_settings *cfg, segment *seg)
{
    key_t key = ftok(cfg->data_path, SHM_PROJECT_ID);
    if (key == -1) {
        log_msg(L_ERROR, "Could not get key for %s: %s", cfg->data_path, strerror(errno));
        log_msg(L_ERROR, "Could not have attached memory");
        return false;
    }
    // IPC_CREAT without IPC_EXCL reuses a segment that already exists under this key instead of
    // failing.
    seg->id = shmget(key, (size_t)cfg->data_size, IPC_CREAT | 0600);
    if (seg->id == -1) {
        log_msg(L_ERROR, "Could not get shared memory: %s", strerror(errno));
        log_msg(L_ERROR, "Could not have attached memory");
        return false;
    }
    // Attached once, in the master; each worker forked later inherits this mapping at the same
    // address.
    seg->base = shmat(seg->id, nullptr, 0);
    if (seg->base == reinterpret_cast<void *>(-1)) {
        log_msg(L_ERROR, "Could not attach shared memory: %s", strerror(errno));
        log_msg(L_ERROR, "Could not have attached memory");
        return false;
    }
    log_msg(L_DEBUG, "Shared memory successfully attached.");
    return true;
}

/* "master" and every argument as started, each behind one blank. */
std::string master_title(int argc, char **argv)
{
    // Example: a process started as "stowd -D -c /x.conf" gets the title "master stowd -D -c
    // /x.conf".
    std::string title = "master";
    for (int i = 0; i < argc; i++)
        title.append(" ").append(argv[i]);
    return title;
}

// The log is closed and opened again by path, so after a rotation it writes to the file now at
// log_path. This is also done in the master after each fork.
void reopen_log(const char *path)
{
    log_close();
    log_open(path);
}

/* Handles the flags once; true when the list must start again at once. */
bool supervise_flags(pid_t worker, bool *sigsent, bool *gone)
{
    // USR1 is passed on to the worker and returns true, so watch_worker reopens the master's own
    // log as well.
    if (got_sigusr1) {
        log_msg(L_DEBUG, "Sending SIGUSR1 to the child: %d", (int)worker);
        if (kill(worker, SIGUSR1) != 0)
            log_msg(L_WARN, "Could not send USR1 signal to the worker: %s", strerror(errno));
        got_sigusr1 = 0;
        return true;   /* the caller reopens its log */
    }
    // SIGHUP is only cleared and logged; returning true makes the caller check the flags once more
    // before waiting.
    if (got_sighup) {
        log_msg(L_WARN, "Got SIGHUP. Currently unused");
        got_sighup = 0;
        return true;
    }
    // sigsent limits TERM to one send per worker; the master then keeps polling until the worker
    // ends. If the kill fails, gone makes watch_worker go straight to shutdown without waiting.
    if (got_terminating_signal() && !*sigsent) {
        log_msg(L_WARN, "Master got terminating signal. Exiting...");
        if (kill(worker, SIGTERM) != 0) {
            log_msg(L_WARN, "Could not send TERM signal to the worker: %s", strerror(errno));
            *gone = true;
            return false;
        }
        *sigsent = true;
    }
    return false;
}

enum supervise_end { WORKER_ENDED, GO_TO_SHUTDOWN };

/* Waits for the worker, acting on signals; *status is its wait status. */
supervise_end watch_worker(pid_t worker, const daemon_settings *cfg, bool *sigsent, int *status)
{
    for (;;) {
        bool gone = false;
        // Read before supervise_flags clears it: a true result comes from either USR1 or HUP, and
        // only USR1 should reopen the log.
        bool usr1 = got_sigusr1;
        if (supervise_flags(worker, sigsent, &gone)) {
            if (usr1)
                reopen_log(cfg->log_path);
            continue;
        }
        if (gone)
            return GO_TO_SHUTDOWN;
        // WNOHANG returns 0 while the worker runs, so the loop sleeps one tick and checks the
        // flags again; an interrupted wait is simply repeated.
        pid_t r = waitpid(worker, status, WNOHANG);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            log_msg(L_ERROR, "Error while waiting the child: %s", strerror(errno));
            return GO_TO_SHUTDOWN;
        }
        if (r == worker)
            return WORKER_ENDED;
        usleep(SUPERVISE_TICK_US);
    }
}

// Runs in the forked child and never returns to supervise. It ends the process with
// WORKER_STATUS_LAYOUT_FAILED when the work loop reports a layout failure and with 0 otherwise,
// which lets supervise tell the two apart.
[[noreturn]] void worker_main(const account *user, const segment *seg, int is_restart,
                              daemon_settings *cfg)
{
    shm_setproctitle("worker");
    // With a configured user the loop gets its uid and gid; without one it gets null.
    peer_identity auth = user ? peer_identity{user->uid, user->gid} : peer_identity{};
    int rc = run_workloop(user ? &auth : nullptr, seg->base, is_restart, cfg);
    log_close();
    daemon_settings_free(cfg);
    exit(rc == WORKLOOP_LAYOUT_FAILED ? WORKER_STATUS_LAYOUT_FAILED : 0);
}

/* Returns 0 for a regular shutdown, 1 when no worker could be started. */
int supervise(const account *user, const segment *seg, daemon_settings *cfg)
{
    // 0 only for the first worker, and for the next one after a first worker that failed its
    // layout; every later worker starts with 1.
    int is_restart = 0;
    for (;;) {
        pid_t worker = fork();
        if (worker < 0) {
            log_msg(L_ERROR, "Could not start child: %s", strerror(errno));
            return 1;
        }
        if (worker == 0)
            worker_main(user, seg, is_restart, cfg);

        // Each turn opens a fresh log in the master after the fork.
        reopen_log(cfg->log_path);
        bool sigsent = false;
        int status = 0;
        if (watch_worker(worker, cfg, &sigsent, &status) == GO_TO_SHUTDOWN)
            return 0;
        if (WIFSIGNALED(status))
            log_msg(L_WARN, "Worker terminated by signal: %s", strsignal(WTERMSIG(status)));
        else if (WIFEXITED(status))
            log_msg(L_WARN, "Worker exited normally with status: %d", WEXITSTATUS(status));
        // The worker ended after the master sent TERM: this is a regular shutdown, not a crash to
        // restart from.
        if (sigsent) {
            log_msg(L_DEBUG, "Leaving loop because sigsent is set");
            return 0;
        }
        /* A first worker that could not lay the segment out leaves it
         * unusable: its successor must lay it out again, not reuse it. */
        bool layout_failed = WIFEXITED(status) && WEXITSTATUS(status) == WORKER_STATUS_LAYOUT_FAILED;
        // Example: the first worker exits with the layout status, so is_restart stays 0 and the
        // second worker lays the segment out again. Once any worker has ended any other way, every
        // successor gets 1.
        if (!(layout_failed && is_restart == 0))
            is_restart = 1;
    }
}

// IPC_RMID only marks the segment for removal; it goes away once the last attachment, here the
// master's own, is detached below.
int shutdown_segment(const segment *seg, const daemon_settings *cfg)
{
    if (shmctl(seg->id, IPC_RMID, nullptr) != 0) {
        log_msg(L_ERROR, "Could not close shared memory: %s", strerror(errno));
        log_msg(L_ERROR, "Could not remove attached memory...\n");
        return 1;
    }
    if (shmdt(seg->base) != 0) {
        log_msg(L_ERROR, "Could not detach shared memory: %s", strerror(errno));
        log_msg(L_ERROR, "Could not remove attached memory...\n");
        return 1;
    }
    log_msg(L_DEBUG, "Shared memory successfully detached.");
    // The PID file is removed last; a missing one is not treated as an error.
    if (unlink(cfg->pid_path) != 0 && errno != ENOENT)
        log_msg(L_ERROR, "Could not delete pid file: %s", strerror(errno));
    return 0;
}

/* Steps before the log is open; 0 to go on, else the exit status. */
int prepare(int argc, char **argv, daemon_settings *cfg, account *user, bool *have_user)
{
    // Checked before anything else, so a second start leaves the running daemon's files and
    // segment alone.
    long other = find_running_instance();
    if (other < 0) {
        fprintf(stderr, "Error while getting the PID of stowd. Exit\n");
        return 1;
    }
    if (other > 0) {
        fprintf(stderr, "Stowd is already running with pid: %ld. Exit\n", other);
        return 1;
    }
    if (shm_process_init() != 0) {
        fprintf(stderr, "Could not read the page size. Exit\n");
        return 1;
    }
    slab_sizes_init();

    /* Built before option parsing, which may reorder argv. */
    std::string title = master_title(argc, argv);
    switch (parse_options(argc, argv, cfg)) {
    case CONFIG_EXIT_OK:
        // -1 tells master_main to exit with status 0 after the help text.
        return -1;   /* status 0 */
    case CONFIG_EXIT_FAIL:
        return 1;
    case CONFIG_GO_ON:
        break;
    }
    if (init_signals() != 0) {
        fprintf(stderr, "Could not init signals. Exit\n");
        return 1;
    }
    // Set only after parsing, so a path given with -c takes precedence over the default.
    if (cfg->config_path == nullptr)
        cfg->config_path = strdup(STOWD_DEFAULT_CONFIG);

    /* The title overwrites the argument strings: cfg holds copies. */
    shm_argc = argc;
    shm_argv = argv;
    if (shm_init_setproctitle() != 0) {
        fprintf(stderr, "Could not init setproctitle. Exit\n");
        return 1;
    }
    shm_setproctitle(title.c_str());

    if (read_config(cfg) != 0)
        return 1;
    *have_user = cfg->user != nullptr;
    if (*have_user && !resolve_user(cfg->user, user))
        return 1;
    const account *owner = *have_user ? user : nullptr;
    if (daemon_settings_default_paths(cfg) != 0) {
        fprintf(stderr, "Could not create path: %s\n", strerror(ENOMEM));
        return 1;
    }
    // makedirs creates the parent directories of each path, owned by the configured user when
    // there is one, while the process may still be root.
    for (const char *path : {cfg->log_path, cfg->socket_path, cfg->pid_path}) {
        if (makedirs(path, owner ? owner->name : nullptr) != 0) {
            fprintf(stderr, "Could not create path: %s\n", path);
            return 1;
        }
    }
    if (!create_data_file(cfg->data_path, owner))
        return 1;
    // Privileges are dropped only after the directories and the data file exist, since creating
    // and chowning them may need root.
    if (owner && !drop_privileges(owner))
        return 1;
    // daemonize closes every descriptor, so it runs before master_main opens the log; from here
    // on, standard error is /dev/null.
    if (!cfg->no_daemon && daemonize(0) != 0)
        return 1;
    return 0;
}

}  // namespace

long find_running_instance(void)
{
    // Returns the PID of another process whose command line starts with "stowd:", 0 when there is
    // none, and -1 when /proc cannot be listed.
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    long self = (long)getpid(), found = 0;
    while (dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Only all-digit names are processes; the own PID is skipped so the caller never finds
        // itself.
        if (*end != '\0' || end == e->d_name || pid == self)
            continue;
        char path[64], text[512];
        snprintf(path, sizeof(path), "/proc/%ld/cmdline", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, text, sizeof(text) - 1);
        close(fd);
        // n >= 6 makes sure all six compared bytes were actually read; processes that vanished or
        // cannot be read were skipped above.
        if (n >= 6 && memcmp(text, "stowd:", 6) == 0) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

int makedirs(const char *path, const char *user)
{
    // dirname may modify its argument, so it works on a copy.
    char *copy = strdup(path);
    if (copy == nullptr)
        return -1;
    std::string dir = dirname(copy);
    free(copy);
    // Stops at "/" or ".", which need no creating.
    if (dir.size() < 2)
        return 0;
    // Parents first. Example: for "/var/run/stowd/stowd.sock" the recursion reaches "/var", then
    // mkdir tries "/var", "/var/run" and "/var/run/stowd" in that order, and each step that finds
    // its directory already there returns 0.
    if (makedirs(dir.c_str(), user) != 0)
        return -1;
    if (mkdir(dir.c_str(), 0755) != 0) {
        // An existing directory is accepted as it is and is not chowned.
        if (errno == EEXIST)
            return 0;
        fprintf(stderr, "Could not create %s: %s\n", dir.c_str(), strerror(errno));
        return -1;
    }
    if (user == nullptr)
        return 0;
    account acc;
    // The user is looked up again for each directory created, and the name copy is freed right
    // after.
    if (!resolve_user(user, &acc))
        return -1;
    int rc = chown(dir.c_str(), acc.uid, acc.gid);
    free(acc.name);
    if (rc != 0) {
        fprintf(stderr, "Could not chown %s to %s: %s\n", dir.c_str(), user, strerror(errno));
        return -1;
    }
    return 0;
}

int daemonize(int flags)
{
    // First fork: the parent exits, so the child is not a process group leader and setsid can
    // succeed.
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        return -1;
    // Second fork: the session leader exits, so the remaining process can never acquire a
    // controlling terminal.
    pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    if (!(flags & DAEMON_KEEP_UMASK))
        umask(0);
    if (!(flags & DAEMON_KEEP_CWD) && chdir("/") != 0)
        return -1;
    if (!(flags & DAEMON_KEEP_FDS)) {
        rlimit rl;
        // Without a finite hard limit, descriptors 0 to 8191 are closed.
        unsigned limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY
                             ? (unsigned)rl.rlim_max
                             : 8192;
        close_range(0, limit - 1, 0);
    }
    if (!(flags & DAEMON_KEEP_STDIO)) {
        close(0);
        // Descriptor 0 was just closed, so open must return 0 as the lowest free descriptor; 1 and
        // 2 then become copies of it.
        if (open("/dev/null", O_RDWR) != 0)
            return -1;
        if (dup2(0, 1) != 1 || dup2(0, 2) != 2)
            return -1;
    }
    return 0;
}

int master_main(int argc, char **argv)
{
    daemon_settings cfg = {};
    account user = {};
    bool have_user = false;
    // A -1 from prepare means the help text was shown; it becomes exit status 0.
    int status = prepare(argc, argv, &cfg, &user, &have_user);
    if (status != 0) {
        daemon_settings_free(&cfg);
        free(user.name);
        return status < 0 ? 0 : status;
    }
    const account *owner = have_user ? &user : nullptr;

    /* Lines of the start-up steps below are logged at the configured level
     * (WARN by default), so a PID file failure is never silent. */
    log_level = cfg.log_level != 0 ? cfg.log_level : STOWD_DEFAULT_LOG_LEVEL;
    log_open(cfg.log_path);
    // Only a daemonized master writes a PID file, and daemonize has already moved it into its
    // final process.
    if (!cfg.no_daemon && !write_pid_file(cfg.pid_path)) {
        log_close();
        daemon_settings_free(&cfg);
        free(user.name);
        return 1;
    }
    daemon_settings_apply_defaults(&cfg);
    log_level = cfg.log_level;

    segment seg = {-1, nullptr};
    if (!attach_segment(&cfg, &seg)) {
        log_close();
        daemon_settings_free(&cfg);
        free(user.name);
        return 1;
    }
    // Without daemonizing there is no supervisor: the work loop runs in this process, once, with
    // is_restart 0, and the segment is not removed at the end.
    if (cfg.no_daemon) {
        peer_identity auth = owner ? peer_identity{owner->uid, owner->gid} : peer_identity{};
        int rc = run_workloop(owner ? &auth : nullptr, seg.base, 0, &cfg);
        status = rc == WORKLOOP_LAYOUT_FAILED ? 1 : 0;
    } else {
        status = supervise(owner, &seg, &cfg);
        if (status == 0)
            status = shutdown_segment(&seg, &cfg);
    }
    log_close();
    daemon_settings_free(&cfg);
    free(user.name);
    return status;
}
