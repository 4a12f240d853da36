/*
 * Option parsing and the configuration file reader.
 *
 * Line grammar: leading blanks, then '#' for a comment, else key '=' value.
 * The key runs up to the first '=' and loses trailing separator characters
 * (space, newline, tab and both quotes); the value is the first run of
 * non-separator characters after the '='. So quotes vanish and a value
 * never holds a blank. Text keys keep their first occurrence, numeric keys
 * their last.
 */
#include "config.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "shm_init.h"

namespace {

constexpr char SEPARATORS[] = " \n\t\"'";

bool is_separator(char c) { return c != '\0' && strchr(SEPARATORS, c) != nullptr; }

/* Decimal number from the start of text, sign allowed, wrapping like the
 * fixed-width field it lands in; no digits give 0. */
uint64_t leading_number(const char *text)
{
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        v = v * 10 + (uint64_t)(*text - '0');
    return negative ? 0 - v : v;
}

int level_by_name(const char *name)
{
    static const char *const names[] = {"CRIT", "ERROR", "WARN", "INFO", "DEBUG"};
    for (int i = 0; i < 5; i++)
        if (strcmp(name, names[i]) == 0)
            return i + 1;
    return 0;
}

/* Text keys: the first line that gives one wins. */
void keep_first(char **field, const char *value)
{
    if (*field == nullptr)
        *field = strdup(value);
}

void apply_key(daemon_settings *cfg, const char *key, const char *value)
{
    if (strcmp(key, "log_path") == 0)
        keep_first(&cfg->log_path, value);
    else if (strcmp(key, "pid_path") == 0)
        keep_first(&cfg->pid_path, value);
    else if (strcmp(key, "socket_path") == 0)
        keep_first(&cfg->socket_path, value);
    else if (strcmp(key, "data_path") == 0)
        keep_first(&cfg->data_path, value);
    else if (strcmp(key, "user") == 0)
        keep_first(&cfg->user, value);
    else if (strcmp(key, "data_size") == 0)
        cfg->data_size = (int32_t)(uint32_t)leading_number(value);
    else if (strcmp(key, "log_level") == 0) {
        int level = level_by_name(value);
        if (level != 0)
            cfg->log_level = level;
    } else if (strcmp(key, "expired_check_interval") == 0)
        cfg->expired_check_interval = (int32_t)(uint32_t)leading_number(value);
    else if (strcmp(key, "no_save_restore") == 0)
        cfg->no_save_restore = (uint8_t)leading_number(value);
    else if (strcmp(key, "enable_clean") == 0)
        cfg->enable_clean = (uint8_t)leading_number(value);
}

/* The header area and four data pages: what init_memory needs at least. */
int check_data_size(const daemon_settings *cfg)
{
    if (cfg->data_size == 0)
        return 0;   /* the default applies */
    uint64_t min = init_memory_min_size();
    if (cfg->data_size > 0 && (uint64_t)cfg->data_size >= min)
        return 0;
    fprintf(stderr,
            "data_size %d is too small: the shared memory needs at least %lu bytes. Exit.\n",
            cfg->data_size, (unsigned long)min);
    return -1;
}

char *default_path(const char *dir, const char *ext)
{
    size_t n = strlen(dir) + 2 * sizeof(STOWD_NAME) + strlen(ext) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p)
        snprintf(p, n, "%s/%s/%s%s", dir, STOWD_NAME, STOWD_NAME, ext);
    return p;
}

}  // namespace

void print_help(void)
{
    printf("\n"
           "-c | --config-path : path to config file. By default "
           "/etc/corvane-ramparo/shdict.conf is used.\n"
           "-D | --no-daemon   : do not go to background\n"
           "-h | --help        : show this help and exit\n");
}

config_verdict parse_options(int argc, char **argv, daemon_settings *cfg)
{
    static const option longs[] = {
        {"config-path", required_argument, nullptr, 'c'},
        {"no-daemon", no_argument, nullptr, 'D'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0;   /* full rescan, also when called more than once */
    opterr = 0;   /* the help text is the diagnostic */
    int c;
    while ((c = getopt_long(argc, argv, "c:Dh", longs, nullptr)) != -1) {
        switch (c) {
        case 'c':
            free(cfg->config_path);
            cfg->config_path = strdup(optarg);
            break;
        case 'D':
            cfg->no_daemon = true;
            break;
        case 'h':
            print_help();
            return CONFIG_EXIT_OK;
        default:
            print_help();
            return CONFIG_EXIT_FAIL;
        }
    }
    return CONFIG_GO_ON;
}

void config_apply_line(daemon_settings *cfg, const char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    if (*line == '#')
        return;
    const char *eq = strchr(line, '=');
    if (eq == nullptr)
        return;
    const char *key_end = eq;
    while (key_end > line && is_separator(key_end[-1]))
        key_end--;
    if (key_end == line)
        return;
    const char *value = eq + 1;
    while (is_separator(*value))
        value++;
    size_t value_len = 0;
    while (value[value_len] != '\0' && !is_separator(value[value_len]))
        value_len++;

    char *key = strndup(line, (size_t)(key_end - line));
    char *val = strndup(value, value_len);
    if (key && val)
        apply_key(cfg, key, val);
    free(key);
    free(val);
}

int read_config(daemon_settings *cfg)
{
    FILE *fp = fopen(cfg->config_path, "r");
    if (fp == nullptr) {
        fprintf(stderr, "Could not open config %s: %s\n", cfg->config_path, strerror(errno));
        return -1;
    }
    char line[STOWD_CONFIG_LINE];
    while (fgets(line, sizeof(line), fp) != nullptr)
        config_apply_line(cfg, line);
    if (fclose(fp) != 0) {
        fprintf(stderr, "Could not close config %s: %s\n", cfg->config_path, strerror(errno));
        return -1;
    }
    if (cfg->data_path == nullptr) {
        fprintf(stderr, "Data path is required. Exit.\n");
        return -1;
    }
    return check_data_size(cfg);
}

int daemon_settings_default_paths(daemon_settings *cfg)
{
    if (cfg->log_path == nullptr)
        cfg->log_path = default_path("/var/log", ".log");
    if (cfg->socket_path == nullptr)
        cfg->socket_path = default_path("/var/run", ".sock");
    if (cfg->pid_path == nullptr)
        cfg->pid_path = default_path("/var/run", ".pid");
    return cfg->log_path && cfg->socket_path && cfg->pid_path ? 0 : -1;
}

void daemon_settings_apply_defaults(daemon_settings *cfg)
{
    if (cfg->data_size == 0)
        cfg->data_size = STOWD_DEFAULT_DATA_SIZE;
    if (cfg->log_level == 0)
        cfg->log_level = STOWD_DEFAULT_LOG_LEVEL;
    if (cfg->expired_check_interval == 0)
        cfg->expired_check_interval = STOWD_DEFAULT_CHECK_INTERVAL;
}

void daemon_settings_free(daemon_settings *cfg)
{
    for (char **p : {&cfg->config_path, &cfg->log_path, &cfg->pid_path, &cfg->socket_path,
                     &cfg->data_path, &cfg->user}) {
        free(*p);
        *p = nullptr;
    }
}
