/*
 * Command line of the test tool.
 *
 * Options are read in the order given; a later repetition overrides an
 * earlier one. Text arguments point into argv. At most one of the change
 * options (-i insert, -p purge, -c clear) may be given.
 */
#pragma once

#include <cstdint>

struct probe_options {
    const char *data_path = nullptr;   /* -d */
    const char *socket_path = nullptr; /* -s */
    uint64_t seg_size = 0;             /* -S, 0 counts as missing */
    const char *key = nullptr;         /* -k */
    const char *value = "";            /* -v */
    uint64_t lifetime = 0;             /* -e, seconds; 0 for none */
    uint64_t count = 0;                /* -n, 0 = the whole network */
    bool insert = false;               /* -i */
    bool purge = false;                /* -p */
    bool clear = false;                /* -c */
    bool is_address = false;           /* -A */
    const char *url = nullptr;         /* -w */
    const char *resolve = nullptr;     /* -r */
    bool quit_on_error = false;        /* -q */
};

enum options_result {
    OPTIONS_OK,
    OPTIONS_HELP,  /* help printed: exit 0 */
    OPTIONS_ERROR, /* message printed: exit 1 */
};

void print_help(const char *program);

/*
 * Reads argv into *o. Unknown options and missing arguments get the
 * option reader's message and the help; missing required options get one
 * line each on standard error.
 */
options_result options_parse(int argc, char **argv, probe_options *o);
