/*
 * Command line of the test tool (see options.h).
 */
#include "options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// print_help prints these in order, one per line.
static const char *const help_lines[] = {
    "-d : Path to data file.",
    "-s : Path to socket file.",
    "-S : Shared memory size.",
    "-n : Number of iterations (default - all subnet).",
    "-v : Value to be checked for the subnet in LPC trie.",
    "-i : Insert (or update) value to stowd before testing.",
    "-e : Expires timeout (in seconds).",
    "-k : Key for the shared memory.",
    "-A : Treat the key as an IPv4/IPv6 address.",
    "-w : Ramparo address for testing with HTTP requests.",
    "-r : Provide a custom address for a specific host and port pair "
    "(format: host:port:address[,address]...).",
    "-p : Purge the value from stowd before testing.",
    "-c : Clear the stowd before testing.",
    "-q : Quit on first error.",
    "-h : Show this help and exit",
};

void print_help(const char *program)
{
    printf("\nUsage: %s <OPTIONS>\n-------------------------\n", program);
    for (const char *line : help_lines)
        printf("%s\n", line);
}

// There is no error check. Text that is not a number gives 0, which for -S counts as a missing
// size, and an overflowing value saturates at ULLONG_MAX.
static uint64_t decimal(const char *text) { return strtoull(text, nullptr, 10); }

/* Every required option present; otherwise one line per missing option. */
static bool options_complete(const probe_options *o)
{
    bool ok = true;
    if (o->data_path == nullptr) {
        fprintf(stderr, "A data path is expected! (-d option)\n");
        ok = false;
    }
    if (o->socket_path == nullptr) {
        fprintf(stderr, "A socket path is expected! (-s option)\n");
        ok = false;
    }
    if (o->seg_size == 0) {
        fprintf(stderr, "A size is expected to be set! (-S option)\n");
        ok = false;
    }
    return ok;
}

options_result options_parse(int argc, char **argv, probe_options *o)
{
    // Resetting optind lets a later call scan argv again from its first argument.
    optind = 1;
    int c;
    // A colon after a letter marks an option that takes an argument, read through optarg.
    while ((c = getopt(argc, argv, "d:s:S:k:v:e:n:ipcAw:r:qh")) != -1) {
        switch (c) {
        case 'd': o->data_path = optarg; break;
        case 's': o->socket_path = optarg; break;
        case 'S': o->seg_size = decimal(optarg); break;
        case 'k': o->key = optarg; break;
        case 'v': o->value = optarg; break;
        case 'e': o->lifetime = decimal(optarg); break;
        case 'n': o->count = decimal(optarg); break;
        case 'i': o->insert = true; break;
        case 'p': o->purge = true; break;
        case 'c': o->clear = true; break;
        case 'A': o->is_address = true; break;
        case 'w': o->url = optarg; break;
        case 'r': o->resolve = optarg; break;
        case 'q': o->quit_on_error = true; break;
        // -h returns at once, so options after it are neither read nor checked.
        case 'h':
            print_help(argv[0]);
            return OPTIONS_HELP;
        default: /* getopt has printed its message */
            print_help(argv[0]);
            return OPTIONS_ERROR;
        }
    }
    // Required options are checked before the other rules, so every missing one is reported in one
    // run.
    if (!options_complete(o))
        return OPTIONS_ERROR;
    // The bools add as 0 or 1, so any two of -i, -p and -c give at least 2.
    if ((int)o->insert + (int)o->purge + (int)o->clear > 1) {
        fprintf(stderr, "Only one of the options -i, -p and -c can be given\n");
        return OPTIONS_ERROR;
    }
    /* Every run tests a key; without one there is nothing to check. */
    if (o->key == nullptr) {
        fprintf(stderr, "A key is expected! (-k option)\n");
        return OPTIONS_ERROR;
    }
    return OPTIONS_OK;
}
