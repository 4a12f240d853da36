/*
 * Request dispatch: one connection's batch of SendInfo frames applied to
 * the dictionary, answered by one RecvInfo that sums the batch up.
 *
 * Counts: affected requests found, added, changed, deleted, cleared,
 * loaded or dumped something; unaffected ones were answered without error
 * and without effect (a missing key on GET or DEL, an ADD of a present
 * key, every INFO and HASH). Failed requests count nowhere. The first lock
 * failure of a connection forces the segment lock free and repeats the
 * request; later ones are given up.
 */
#pragma once

#include <cstdint>

#include "msg.pb-c.h"

struct dispatch_state {
    uint64_t affected_count;
    uint64_t unaffected_count;
    bool info_requested;
    bool hash_requested;
    bool forced_unlock_done;
};

/*
 * Serves one accepted connection on the segment at paddr: reads and applies
 * every frame until end of input, answers and closes conn. data_path is the
 * file LOAD and DUMP use when the request names none.
 */
void handle_request(int conn, void *paddr, const char *data_path);

/* Applies one decoded request, with the forced-unlock retry. */
void dispatch_request(void *paddr, const SharedDict__SendInfo *req, const char *data_path,
                      dispatch_state *st);

/* Sends the answer for the batch: statistics and hash taken now. */
void send_answer(int conn, void *paddr, const dispatch_state *st);
