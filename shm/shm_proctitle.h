/*
 * Process title: "stowd: <title>" written over the process's own argument
 * area. The environment strings that follow the arguments are moved to the
 * heap first so the whole contiguous area can be reused.
 */
#pragma once

extern int shm_argc;
extern char **shm_argv;   /* saved by main() before shm_init_setproctitle() */

int shm_init_setproctitle(void);   /* 0, or -1 when the copy cannot be allocated */
void shm_setproctitle(const char *title);
