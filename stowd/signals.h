/*
 * Signal flags of the daemon. The handler only raises a flag; the master's
 * supervision loop and the worker's socket loop read and clear them. Each
 * process has its own copy (a worker starts with the master's values at
 * the moment of the fork).
 */
#pragma once

#include <csignal>

extern volatile sig_atomic_t got_sighup;
extern volatile sig_atomic_t got_sigint;
extern volatile sig_atomic_t got_sigquit;
extern volatile sig_atomic_t got_sigterm;
extern volatile sig_atomic_t got_sigusr1;
extern volatile sig_atomic_t got_sigpipe;

void signal_handler(int signo);
/* Installs signal_handler for SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGPIPE and
 * SIGUSR1, restarting interrupted calls; 0, or -1 when one failed. */
int init_signals(void);
/* SIGTERM, SIGINT or SIGQUIT has arrived. */
bool got_terminating_signal(void);
