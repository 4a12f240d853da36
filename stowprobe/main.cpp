/*
 * stowprobe: changes the shared dictionary through the daemon if asked,
 * then checks one key, or the addresses of a network, in the daemon's
 * segment or through the proxy. Exit status 0 when the test passed.
 */
#include <curl/curl.h>

#include <csignal>
#include <cstdio>

#include "control_client.h"
#include "direct_check.h"
#include "options.h"
#include "segment_attach.h"
#include "shm_log.h"
#include "shm_segment.h"
#include "shm_slab.h"

/* The one change through the daemon that the options ask for, if any. */
static int change_dictionary(const probe_options *o)
{
    const char *what = o->is_address ? "address" : "key";
    if (o->insert) {
        printf("* Inserting %s to shared memory\n", what);
        if (send_message(o->socket_path, o->key, o->value, o->lifetime, o->is_address, true,
                         false) != 0)
            return -1;
    } else if (o->purge) {
        printf("* Removing %s from shared memory\n", what);
        if (send_message(o->socket_path, o->key, nullptr, 0, o->is_address, false, false) != 0)
            return -1;
    } else if (o->clear) {
        printf("* Purging everything from shared memory\n");
        if (send_message(o->socket_path, nullptr, nullptr, 0, false, false, true) != 0)
            return -1;
    } else {
        return 0;
    }
    printf("\n");
    return 0;
}

int main(int argc, char **argv)
{
    shm_process_init();
    slab_sizes_init();
    log_level = L_DEBUG;
    log_setfp(stderr);

    probe_options o;
    switch (options_parse(argc, argv, &o)) {
    case OPTIONS_OK: break;
    case OPTIONS_HELP: return 0;
    case OPTIONS_ERROR: return 1;
    }

    void *paddr = nullptr;
    int shmid = attach_memory(o.data_path, &paddr, o.seg_size);
    if (shmid == -1) {
        log_msg(L_ERROR, "Could not have attached memory");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    /* A proxy that drops a connection must fail that request, not end the
     * tool; libcurl is told not to handle the signal itself. */
    signal(SIGPIPE, SIG_IGN);

    int rc = change_dictionary(&o);
    if (rc == 0) {
        bool absent = o.purge || o.clear;
        rc = o.is_address ? test_subnet(paddr, o.key, o.value, absent, o.url, o.count, o.resolve,
                                        o.quit_on_error)
                          : test_string(paddr, o.key, o.value, absent, o.url, o.resolve);
    }
    fflush(stdout);
    curl_global_cleanup();
    if (detach_memory(shmid, paddr) != 0) {
        log_msg(L_ERROR, "Could not detach memory");
        return 1;
    }
    return rc == 0 ? 0 : 1;
}
