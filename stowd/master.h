/*
 * The master process of stowd: start-up (single-instance check, options
 * and configuration, directories and data file, privilege drop, daemon
 * mode, log, PID file, shared segment), supervision of one worker
 * (log-reopen forwarding, restart of a worker that ended on its own, stop
 * on a terminating signal) and shutdown (segment marked for removal and
 * detached, PID file removed). With no_daemon the one process runs the
 * worker body itself and leaves the segment in place.
 */
#pragma once

#include <sys/types.h>

/* Exit status of stowd. */
int master_main(int argc, char **argv);

/* Flag bits of daemonize(). */
constexpr int DAEMON_KEEP_CWD = 1;
constexpr int DAEMON_KEEP_FDS = 2;
constexpr int DAEMON_KEEP_STDIO = 4;
constexpr int DAEMON_KEEP_UMASK = 8;

/* 0 in the process that goes on, -1 on failure; the parents end. */
int daemonize(int flags);

/* Creates every missing directory above path (not path itself), given to
 * user when it is not null; 0 or -1 after a message on standard error. */
int makedirs(const char *path, const char *user);

/* Pid of another process whose title starts with "stowd:", 0 when there
 * is none, -1 when /proc cannot be listed. */
long find_running_instance(void);
