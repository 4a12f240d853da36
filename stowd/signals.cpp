/*
 * Signal flags (see signals.h). Nothing but a flag store happens in the
 * handler, so it is async-signal-safe.
 */
#include "signals.h"

// Each flag is set to 1 by signal_handler and cleared only by the loops that act on it, so a
// signal that arrives twice before a check is seen once.
volatile sig_atomic_t got_sighup = 0;
volatile sig_atomic_t got_sigint = 0;
volatile sig_atomic_t got_sigquit = 0;
volatile sig_atomic_t got_sigterm = 0;
volatile sig_atomic_t got_sigusr1 = 0;
volatile sig_atomic_t got_sigpipe = 0;

void signal_handler(int signo)
{
    switch (signo) {
    case SIGHUP:
        got_sighup = 1;
        break;
    case SIGTERM:
        got_sigterm = 1;
        break;
    case SIGINT:
        got_sigint = 1;
        break;
    case SIGQUIT:
        got_sigquit = 1;
        break;
    case SIGPIPE:
        got_sigpipe = 1;
        break;
    case SIGUSR1:
        got_sigusr1 = 1;
        break;
    // A signal outside the six that init_signals installs sets no flag.
    default:
        break;
    }
}

int init_signals(void)
{
    static const int signals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGPIPE, SIGUSR1};
    struct sigaction sa = {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART resumes interrupted slow calls instead of failing them with EINTR, so only waits
    // that ignore it, such as poll, return early.
    sa.sa_flags = SA_RESTART;
    for (int s : signals)
        if (sigaction(s, &sa, nullptr) != 0)
            return -1;
    return 0;
}

// Reading does not clear these flags, so once set, every later call returns true.
bool got_terminating_signal(void) { return got_sigterm || got_sigint || got_sigquit; }
