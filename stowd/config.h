/*
 * Settings of stowd: three command-line options and a plain-text file of
 * key = value lines.
 *
 * daemon_settings owns every text it holds (released by
 * daemon_settings_free). Numbers left at 0 mean "not configured": the
 * master applies the defaults of data_size, log_level and
 * expired_check_interval, and of the three paths, at its own start-up
 * points (daemon_settings_apply_defaults, daemon_settings_default_paths).
 * Failures are reported on standard error, since the log is not open yet;
 * callers end the process with the status the functions hand back.
 */
#pragma once

#include <cstdint>

constexpr char STOWD_NAME[] = "stowd";
constexpr char STOWD_DEFAULT_CONFIG[] = "/etc/corvane-ramparo/shdict.conf";
constexpr int32_t STOWD_DEFAULT_DATA_SIZE = 10485760;
constexpr int STOWD_DEFAULT_LOG_LEVEL = 3;
constexpr int32_t STOWD_DEFAULT_CHECK_INTERVAL = 60;
constexpr int STOWD_CONFIG_LINE = 512;   /* 511 characters and the terminator */

struct daemon_settings {
    char *config_path;
    bool no_daemon;
    char *log_path;
    char *pid_path;
    char *socket_path;
    char *data_path;
    char *user;
    int32_t data_size;
    int log_level;
    int32_t expired_check_interval;
    uint8_t no_save_restore;
    uint8_t enable_clean;
};

/* What the caller does after option parsing. */
enum config_verdict : int {
    CONFIG_GO_ON = 0,
    CONFIG_EXIT_OK = 1,     /* help printed: status 0 */
    CONFIG_EXIT_FAIL = 2,   /* bad option: help printed, status 1 */
};

void print_help(void);
/* Fills config_path and no_daemon from argv. */
config_verdict parse_options(int argc, char **argv, daemon_settings *cfg);
/* Reads cfg->config_path; 0, or -1 after a message on standard error. */
int read_config(daemon_settings *cfg);
/* Interprets one line of the file (without the 512-byte limit). */
void config_apply_line(daemon_settings *cfg, const char *line);
/* Fills log_path, socket_path and pid_path when the file gave none; 0 or -1. */
int daemon_settings_default_paths(daemon_settings *cfg);
/* data_size, log_level and expired_check_interval: 0 becomes the default. */
void daemon_settings_apply_defaults(daemon_settings *cfg);
void daemon_settings_free(daemon_settings *cfg);
